"""A stand-in attestation service written independently in Python.

It signs compact JWS tokens with the `cryptography` package alone (EdDSA,
ES256 as raw R||S, RS256, PS256) and never calls our binaries, so the tests
prove that tokens from another JOSE implementation verify in the service. It
checks the request body the verifier sends and derives report data from it.
"""
import base64
import hashlib
import json
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from stub_http import JsonHandler, LoopbackStub


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _int_bytes(n: int, size: int = 0) -> bytes:
    size = size or (n.bit_length() + 7) // 8
    return n.to_bytes(size, "big")


class SigningKey:
    """One token signing key of the given JOSE algorithm."""

    def __init__(self, alg: str, kid: str = ""):
        self.alg, self.kid = alg, kid
        if alg == "EdDSA":
            self.key = ed25519.Ed25519PrivateKey.generate()
        elif alg == "ES256":
            self.key = ec.generate_private_key(ec.SECP256R1())
        elif alg == "ES384":
            self.key = ec.generate_private_key(ec.SECP384R1())
        elif alg in ("RS256", "PS256"):
            self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        else:
            raise ValueError(alg)

    def jwk(self) -> dict:
        pub = self.key.public_key()
        if self.alg == "EdDSA":
            from cryptography.hazmat.primitives import serialization
            raw = pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
            out = {"kty": "OKP", "crv": "Ed25519", "x": b64url(raw)}
        elif self.alg.startswith("ES"):
            nums = pub.public_numbers()
            size = 32 if self.alg == "ES256" else 48
            out = {"kty": "EC", "crv": "P-256" if size == 32 else "P-384",
                   "x": b64url(_int_bytes(nums.x, size)), "y": b64url(_int_bytes(nums.y, size))}
        else:
            nums = pub.public_numbers()
            out = {"kty": "RSA", "n": b64url(_int_bytes(nums.n)), "e": b64url(_int_bytes(nums.e))}
        if self.kid:
            out["kid"] = self.kid
        out["alg"] = self.alg
        return out

    def sign(self, data: bytes) -> bytes:
        if self.alg == "EdDSA":
            return self.key.sign(data)
        if self.alg.startswith("ES"):
            h, size = (hashes.SHA256(), 32) if self.alg == "ES256" else (hashes.SHA384(), 48)
            r, s = decode_dss_signature(self.key.sign(data, ec.ECDSA(h)))
            return _int_bytes(r, size) + _int_bytes(s, size)
        if self.alg == "RS256":
            return self.key.sign(data, padding.PKCS1v15(), hashes.SHA256())
        return self.key.sign(data, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())

    def token(self, claims: dict, header: dict = None) -> str:
        h = {"alg": self.alg, "typ": "JWT"}
        if self.kid:
            h["kid"] = self.kid
        h.update(header or {})
        signing_input = b64url(json.dumps(h).encode()) + "." + b64url(json.dumps(claims).encode())
        return signing_input + "." + b64url(self.sign(signing_input.encode()))


def rsa_e1_jwk(kid: str) -> dict:
    """An RSA JWK with a real 2048-bit modulus and e = 1: every PKCS#1 block
    is its own signature under it, so tokens need no private key at all."""
    n = rsa.generate_private_key(public_exponent=65537, key_size=2048).public_key().public_numbers().n
    return {"kty": "RSA", "kid": kid, "n": b64url(_int_bytes(n)), "e": b64url(b"\x01")}


def small_rsa_padded_jwk(kid: str) -> dict:
    """A 1024-bit modulus written with leading zero bytes to 256 bytes."""
    n = rsa.generate_private_key(public_exponent=65537, key_size=1024).public_key().public_numbers().n
    return {"kty": "RSA", "kid": kid, "n": b64url(_int_bytes(n, 256)), "e": "AQAB"}


def ed25519_identity_jwk(kid: str) -> dict:
    """The Ed25519 identity point: R = identity, S = 0 "signs" anything."""
    return {"kty": "OKP", "crv": "Ed25519", "kid": kid, "x": b64url(b"\x01" + bytes(31))}


class KeylessSigner:
    """Makes tokens for a degenerate public key without any private key: under
    RSA with e = 1 the PKCS#1 block is its own signature, and under the
    Ed25519 identity R = identity, S = 0 verifies over any message."""

    def __init__(self, kind: str, kid: str):
        self.kid = kid
        if kind == "rsa-e1":
            self.alg, self._jwk = "RS256", rsa_e1_jwk(kid)
        elif kind == "ed25519-identity":
            self.alg, self._jwk = "EdDSA", ed25519_identity_jwk(kid)
        else:
            raise ValueError(kind)

    def jwk(self) -> dict:
        return dict(self._jwk)

    def sign(self, data: bytes) -> bytes:
        if self.alg == "EdDSA":
            return b"\x01" + bytes(63)
        info = bytes.fromhex("3031300d060960864801650304020105000420") + hashlib.sha256(data).digest()
        return b"\x00\x01" + b"\xff" * (256 - 3 - len(info)) + b"\x00" + info

    token = SigningKey.token


def snp_claims(report_data_hex: str, measurement: str, host_data: str, **extra) -> dict:
    now = int(time.time())
    claims = {
        "iss": "https://trustee.test", "iat": now, "nbf": now, "exp": now + 300, "tee": "snp",
        "tcb-status": {
            "snp.measurement": measurement,
            "snp.host_data": host_data,
            "snp.policy_debug_allowed": 0,
            "snp.reported_tcb_snp": 4,
            "snp.report_data": report_data_hex,
        },
    }
    claims.update(extra)
    return claims


class TrusteeStub(LoopbackStub):
    """Answers POST /attestation; `mode` switches the behaviour:
    ok | status:<n> (with `retry_after` as Retry-After when set) | redirect:<url> | hang | oversize; `claims_hook(claims)` edits the
    claims, `form` is bare | json | string.

    It also publishes its key set at GET /jwks: `jwks` is the list of JWK
    objects served (None: 404), `jwks_cache_control` the Cache-Control sent;
    `jwks_gets` counts the fetches. `rotate(key)` signs with `key` from now
    on and publishes only its JWK, as a routine key rotation does."""

    def __init__(self, key: SigningKey, measurement: str, host_data: str):
        super().__init__()
        self.key, self.measurement, self.host_data = key, measurement, host_data
        self.mode, self.form = "ok", "bare"
        self.claims_hook = None
        self.extra_header = {}  # members added to each token's JOSE header
        self.retry_after = ""  # Retry-After sent with status:<n> answers
        self.jwks = [key.jwk()]
        self.jwks_cache_control = "max-age=300"
        self.jwks_gets = 0
        stub = self

        class H(JsonHandler):
            def do_GET(self):
                if self.path != "/jwks":
                    self._send(404, b"{}")
                    return
                with stub.lock:
                    stub.jwks_gets += 1
                    keys, cache = stub.jwks, stub.jwks_cache_control
                if keys is None:
                    self._send(404, b'{"error":"no key set"}')
                    return
                body = json.dumps({"keys": keys}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/jwk-set+json")
                self.send_header("Content-Length", str(len(body)))
                if cache:
                    self.send_header("Cache-Control", cache)
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                body = self.read_body()
                with stub.lock:
                    stub.record(self, body)
                    mode = stub.mode
                if mode == "hang":
                    stub.release_hang.wait(60)
                    return
                if mode == "oversize":
                    self._send(200, b"x" * (2 << 20))
                    return
                if mode.startswith("status:"):
                    body = b'{"error":"evidence rejected by policy"}'
                    self.send_response(int(mode.split(":", 1)[1]))
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    if stub.retry_after:
                        self.send_header("Retry-After", stub.retry_after)
                    self.end_headers()
                    self.wfile.write(body)
                    return
                if mode.startswith("redirect:"):
                    self.send_response(307)
                    self.send_header("Location", mode.split(":", 1)[1])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                req = json.loads(body)
                raw = unb64url(req["runtime_data"]["raw"])
                claims = snp_claims(hashlib.sha512(raw).hexdigest(), stub.measurement, stub.host_data)
                if stub.claims_hook:
                    stub.claims_hook(claims)
                token = stub.key.token(claims, stub.extra_header)
                if stub.form == "json":
                    out = json.dumps({"token": token}).encode()
                elif stub.form == "string":
                    out = json.dumps(token).encode()
                else:
                    out = token.encode()
                self._send(200, out)

        self._serve(H)

    def rotate(self, key):
        with self.lock:
            self.key = key
            self.jwks = [key.jwk()]


class JwksTlsServer(LoopbackStub):
    """Publishes the key set of `stub` (its `jwks` list) at GET /jwks over
    HTTPS on 127.0.0.1 with the given certificate, as a real attestation
    service does; fetches count in `stub.jwks_gets` too."""

    def __init__(self, stub, cert, key):
        super().__init__()
        import ssl

        class H(JsonHandler):
            def do_GET(self):
                with stub.lock:
                    stub.jwks_gets += 1
                    keys = stub.jwks
                if self.path != "/jwks" or keys is None:
                    self._send(404, b"{}")
                    return
                self._send(200, json.dumps({"keys": keys}).encode())

        self._serve(H, cert, key, ssl)

    def _serve(self, handler_class, cert, key, ssl):
        from http.server import ThreadingHTTPServer
        import threading
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
        self.server.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(cert), str(key))
        # The handshake happens in the handler's thread, not in the accept loop.
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True, do_handshake_on_connect=False)
        self.port = self.server.server_address[1]
        self.url = f"https://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
