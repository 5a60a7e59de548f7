"""The workload side of tolvek-attest, written independently in Python.

It speaks the wire formats with the `cryptography` package alone and never
calls our binaries, so the end-to-end tests prove that an agent written
elsewhere interoperates with the service:

- the report-data binding SHA-512(nonce bytes || 32-byte ephemeral X25519 key);
- sample evidence: a JSON report signed with the dev Ed25519 key;
- opening a sealed envelope: X25519, HKDF-SHA256 (salt = sender ephemeral key ||
  own key, info "tolvek-attest-v1"), AES-256-GCM with the release or renewal
  associated data;
- the response signature: SHA-256 over length-framed fields, pure Ed25519.

Builders take keyword overrides so that tests can produce every kind of wrong
evidence from one place.
"""
import base64
import calendar
import hashlib
import json
import re
import struct
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SAMPLE_VERSION = "tolvek-sample-v1"
SEAL_INFO = b"tolvek-attest-v1"
RESPONSE_LABEL = b"tolvek-attest-response-v1"

_DEFAULT = object()


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def unb64(text) -> bytes:
    if text is None:
        return b""
    return base64.b64decode(text, validate=True)


def raw_public(key) -> bytes:
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


# --------------------------------------------------------------- binding --

def binding(nonce: str, ephemeral_pub: bytes) -> bytes:
    """The 64-byte value a workload puts into REPORT_DATA."""
    return hashlib.sha512(nonce.encode("utf-8") + ephemeral_pub).digest()


def release_aad(release_id: str) -> bytes:
    return b"tolvek-release:" + release_id.encode("utf-8")


def renewal_aad(renewal_id: str, challenge_nonce: str) -> bytes:
    return b"tolvek-renewal:" + renewal_id.encode("utf-8") + b":" + challenge_nonce.encode("utf-8")


# ------------------------------------------------------- ephemeral keys --

class EphemeralKey:
    """The workload's one-time X25519 key; the token is sealed to it."""

    def __init__(self):
        self.private = x25519.X25519PrivateKey.generate()
        self.public = raw_public(self.private.public_key())

    def open(self, envelope: dict, aad: bytes) -> bytes:
        """Opens a sealed envelope; raises cryptography.exceptions.InvalidTag
        when the envelope or the associated data do not match."""
        sender = unb64(envelope["ephemeralPub"])
        shared = self.private.exchange(x25519.X25519PublicKey.from_public_bytes(sender))
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=sender + self.public, info=SEAL_INFO).derive(shared)
        return AESGCM(key).decrypt(unb64(envelope["nonce"]), unb64(envelope["ciphertext"]), aad)


# ------------------------------------------------------- sample evidence --

def sample_payload(measurement: str, report_data: bytes, *, debug=False, svn=0, issued_at=None,
                   version=SAMPLE_VERSION) -> bytes:
    """The bytes of a sample report; the signature covers exactly these."""
    if issued_at is None:
        issued_at = int(time.time())
    return json.dumps({
        "version": version,
        "measurement": measurement,
        "debug": debug,
        "svn": svn,
        "reportData": b64(report_data),
        "issuedAt": issued_at,
    }, separators=(",", ":")).encode()


def signed_sample(key: ed25519.Ed25519PrivateKey, payload: bytes, *, signature=None) -> bytes:
    """The signed document carried in Evidence.report."""
    sig = key.sign(payload) if signature is None else signature
    return json.dumps({"payload": b64(payload), "signature": b64(sig)}).encode()


def sample_evidence(key, nonce: str, ephemeral_pub: bytes, measurement: str, *, debug=False, svn=0,
                    issued_at=None, version=SAMPLE_VERSION, tee_type="sample", runtime_nonce=None,
                    report_data=_DEFAULT, evidence_report_data=_DEFAULT, report=None, tamper_payload=False,
                    cert_chain=None) -> dict:
    """Evidence as a correct agent builds it, unless an override says otherwise.

    runtime_nonce: the nonce the evidence claims to answer (default `nonce`);
    report_data: REPORT_DATA inside the signed report (default: the binding of
      the runtime nonce and the key);
    evidence_report_data: the evidence's own reportData copy (default: the
      same binding; None leaves it out as null);
    report: raw bytes replacing the whole signed report;
    tamper_payload: change one byte of the payload after signing.
    """
    claimed_nonce = nonce if runtime_nonce is None else runtime_nonce
    bound = binding(claimed_nonce, ephemeral_pub)
    rd = bound if report_data is _DEFAULT else report_data
    if report is None:
        payload = sample_payload(measurement, rd, debug=debug, svn=svn, issued_at=issued_at, version=version)
        sig = key.sign(payload)
        if tamper_payload:
            payload = payload.replace(b'"svn":', b'"svn" :', 1)
        report = signed_sample(key, payload, signature=sig)
    ev = {
        "teeType": tee_type,
        "report": b64(report),
        "reportData": None,
        "runtimeData": {"ephemeralPubKey": b64(ephemeral_pub), "nonce": claimed_nonce},
    }
    erd = bound if evidence_report_data is _DEFAULT else evidence_report_data
    if erd is not None:
        ev["reportData"] = b64(erd)
    if cert_chain:
        ev["certChain"] = [b64(c) for c in cert_chain]
    return ev


# ----------------------------------------------------- response signature --

_RFC3339 = re.compile(r"^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$")


def parse_rfc3339(text: str):
    """(unix seconds, nanoseconds) of an RFC 3339 time, exact to the nanosecond."""
    m = _RFC3339.match(text)
    if not m:
        raise ValueError(f"not an RFC 3339 time: {text!r}")
    y, mo, d, h, mi, s = (int(m.group(i)) for i in range(1, 7))
    nanos = int((m.group(7) or "").ljust(9, "0"))
    secs = calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0))
    if not m.group(8):
        offset = (int(m.group(10)) * 60 + int(m.group(11))) * 60
        secs -= offset if m.group(9) == "+" else -offset
    return secs, nanos


def utc_text(text: str) -> str:
    """The same instant in UTC with a Z, up to nine fraction digits and
    trailing zeros dropped; the empty text stays empty (the zero time)."""
    if not text:
        return ""
    secs, nanos = parse_rfc3339(text)
    if (secs, nanos) == (-62135596800, 0):
        return ""
    out = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(secs))
    if nanos:
        out += "." + f"{nanos:09d}".rstrip("0")
    return out + "Z"


def _frame(data: bytes) -> bytes:
    return struct.pack(">Q", len(data)) + data


def response_digest(kind: str, ident: str, recipient_pub: bytes, nonce: str, sealed: dict, renewal_id: str = "",
                    renew_until: str = "") -> bytes:
    """The 32-byte digest the service signs; renew_until is RFC 3339 text
    in any offset, or empty."""
    parts = [
        RESPONSE_LABEL,
        kind.encode(),
        ident.encode(),
        recipient_pub,
        nonce.encode(),
        unb64(sealed["ephemeralPub"]),
        unb64(sealed["nonce"]),
        unb64(sealed["ciphertext"]),
        renewal_id.encode(),
        utc_text(renew_until).encode(),
    ]
    return hashlib.sha256(b"".join(_frame(p) for p in parts)).digest()


def verify_release_response(public_key: ed25519.Ed25519PublicKey, body: dict, release_id: str,
                            recipient_pub: bytes) -> None:
    """Checks the signature of an attestation answer against our own request;
    raises cryptography.exceptions.InvalidSignature when it does not verify."""
    digest = response_digest("release", release_id, recipient_pub, "", body["sealed"], body.get("renewalId", ""),
                             body.get("renewUntil", ""))
    public_key.verify(unb64(body["signature"]), digest)


def verify_renewal_response(public_key: ed25519.Ed25519PublicKey, body: dict, renewal_id: str,
                            recipient_pub: bytes, challenge_nonce: str) -> None:
    """Checks the signature of a renewal answer: both identifiers carry the
    renewal ID and the nonce is the challenge the evidence answered."""
    digest = response_digest("renewal", renewal_id, recipient_pub, challenge_nonce, body["sealed"], renewal_id,
                             body.get("renewUntil", ""))
    public_key.verify(unb64(body["signature"]), digest)


# -------------------------------------------------------------- the agent --

class Agent:
    """One workload with a dev sample key and a launch measurement."""

    def __init__(self, sample_key: ed25519.Ed25519PrivateKey, measurement: str):
        self.sample_key = sample_key
        self.measurement = measurement

    def request(self, nonce: str, key: EphemeralKey = None, **overrides):
        """(ephemeral key, AttestRequest body) for `nonce`."""
        key = key or EphemeralKey()
        pub = overrides.pop("ephemeral_pub", key.public)
        measurement = overrides.pop("measurement", self.measurement)
        signer = overrides.pop("signer", self.sample_key)
        ev = sample_evidence(signer, nonce, pub, measurement, **overrides)
        return key, {"evidence": ev}

    @staticmethod
    def open_release(key: EphemeralKey, body: dict, release_id: str, response_pub=None) -> bytes:
        """Checks an attestation answer as a careful agent does (signature
        first when a response key is known) and returns the opened token."""
        if body["releaseId"] != release_id:
            raise AssertionError(f"answer for release {body['releaseId']!r}, not {release_id!r}")
        if response_pub is not None:
            verify_release_response(response_pub, body, release_id, key.public)
        return key.open(body["sealed"], release_aad(release_id))

    def renew_request(self, key: EphemeralKey, challenge_nonce: str, **overrides):
        """RenewRequest body: new evidence binding the challenge and the same
        ephemeral key that the first attestation bound."""
        _, body = self.request(challenge_nonce, key=key, **overrides)
        return body

    @staticmethod
    def open_renewal(key: EphemeralKey, body: dict, renewal_id: str, challenge_nonce: str, response_pub=None) -> bytes:
        """Checks a renewal answer (signature first when a response key is
        known) and returns the opened token."""
        if body["renewalId"] != renewal_id:
            raise AssertionError(f"answer for renewal {body['renewalId']!r}, not {renewal_id!r}")
        if response_pub is not None:
            verify_renewal_response(response_pub, body, renewal_id, key.public, challenge_nonce)
        return key.open(body["sealed"], renewal_aad(renewal_id, challenge_nonce))
