"""Interoperability of the attestation formats with an independent agent.

An agent written against the published formats, here in Python with the
`cryptography` package, must open the envelopes the service seals, rebuild
the response digest and check the service's Ed25519 signature, and produce
sample evidence the service's sample verifier accepts. The service side is
reached through the test-only `attest_interop` tool built beside it.
"""
import base64
import hashlib
import json
import os
import struct
import subprocess
import time
from datetime import datetime, timezone

import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from conftest import BUILD, write_ed25519

TOOL = BUILD / "attest_interop"

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason=f"{TOOL} is not built")

INFO = b"tolvek-attest-v1"
LABEL = b"tolvek-attest-response-v1"
NONCE = "release-nonce-0123456789abcdef"


def b64(b: bytes) -> str:
    return base64.b64encode(b).decode()


def unb64(s) -> bytes:
    return b"" if s is None else base64.b64decode(s, validate=True)


def run(*args, ok=True):
    p = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, timeout=60)
    if ok:
        assert p.returncode == 0, (args, p.stdout, p.stderr)
    else:
        assert p.returncode == 1, (args, p.returncode, p.stdout, p.stderr)
    return p.stdout.decode()


def raw_pub(key) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def raw_priv(key) -> bytes:
    return key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())


def derive(shared: bytes, eph_pub: bytes, recipient_pub: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=eph_pub + recipient_pub, info=INFO).derive(shared)


def py_open(env: dict, recipient: x25519.X25519PrivateKey, aad: bytes) -> bytes:
    eph = unb64(env["ephemeralPub"])
    shared = recipient.exchange(x25519.X25519PublicKey.from_public_bytes(eph))
    key = derive(shared, eph, raw_pub(recipient))
    return AESGCM(key).decrypt(unb64(env["nonce"]), unb64(env["ciphertext"]), aad)


def py_seal(recipient_pub: bytes, plaintext: bytes, aad: bytes) -> dict:
    eph = x25519.X25519PrivateKey.generate()
    shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(recipient_pub))
    key = derive(shared, raw_pub(eph), recipient_pub)
    nonce = os.urandom(12)
    return {"ephemeralPub": b64(raw_pub(eph)), "nonce": b64(nonce),
            "ciphertext": b64(AESGCM(key).encrypt(nonce, plaintext, aad))}


def rfc3339_utc(dt) -> str:
    """UTC RFC 3339 with the fraction's trailing zeros dropped ("" for none)."""
    if dt is None:
        return ""
    dt = dt.astimezone(timezone.utc)
    text = dt.strftime("%Y-%m-%dT%H:%M:%S")
    if dt.microsecond:
        text += "." + f"{dt.microsecond:06d}".rstrip("0")
    return text + "Z"


def response_digest(kind, rid, recipient_pub, nonce, env, renewal_id, renew_until) -> bytes:
    h = hashlib.sha256()
    for field in (LABEL, kind.encode(), rid.encode(), recipient_pub, nonce.encode(),
                  unb64(env["ephemeralPub"]), unb64(env["nonce"]), unb64(env["ciphertext"]),
                  renewal_id.encode(), rfc3339_utc(renew_until).encode()):
        h.update(struct.pack(">Q", len(field)) + field)
    return h.digest()


# ---------------------------------------------------------------- sealing --

@pytest.mark.parametrize("plaintext", ["t", "eyJhbGciOiJFZERTQSJ9.payload.signature", "x" * 5000],
                         ids=["one-byte", "jwt-like", "5000-bytes"])
@pytest.mark.parametrize("aad", ["tolvek-release:0123456789abcdef0123456789abcdef",
                                 "tolvek-renewal:" + "ab" * 32 + ":" + "n" * 43], ids=["release", "renewal"])
def test_agent_opens_what_we_seal(plaintext, aad):
    recipient = x25519.X25519PrivateKey.generate()
    env = json.loads(run("seal", b64(raw_pub(recipient)), aad, plaintext))
    assert len(unb64(env["ephemeralPub"])) == 32
    assert len(unb64(env["nonce"])) == 12
    assert len(unb64(env["ciphertext"])) == len(plaintext.encode()) + 16
    assert py_open(env, recipient, aad.encode()) == plaintext.encode()


def test_envelope_does_not_open_under_another_release():
    recipient = x25519.X25519PrivateKey.generate()
    env = json.loads(run("seal", b64(raw_pub(recipient)), "tolvek-release:aaaa", "token"))
    with pytest.raises(InvalidTag):
        py_open(env, recipient, b"tolvek-release:aaab")


def test_we_open_what_an_agent_seals():
    recipient = x25519.X25519PrivateKey.generate()
    env = py_seal(raw_pub(recipient), b"agent secret", b"tolvek-release:r1")
    assert run("open", b64(raw_priv(recipient)), "tolvek-release:r1", json.dumps(env)) == "agent secret"
    out = run("open", b64(raw_priv(recipient)), "tolvek-release:r2", json.dumps(env), ok=False)
    assert out.strip() == "attest: open: message authentication failed"


@pytest.mark.parametrize("key_hex", [
    "00" * 32,
    "01" + "00" * 31,
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
])
def test_low_order_recipient_keys_are_refused(key_hex):
    out = run("seal", b64(bytes.fromhex(key_hex)), "tolvek-release:r", "token", ok=False)
    assert out.startswith("attest: ecdh: ")


@pytest.mark.parametrize("length", [31, 33])
def test_recipient_keys_of_the_wrong_length_are_refused(length):
    out = run("seal", b64(b"\x09" * length), "tolvek-release:r", "token", ok=False)
    assert out.startswith("attest: recipient key: ")


# ---------------------------------------------------------------- binding --

def test_report_data_is_sha512_of_nonce_and_key():
    pub = raw_pub(x25519.X25519PrivateKey.generate())
    assert run("report-data", NONCE, b64(pub)).strip() == hashlib.sha512(NONCE.encode() + pub).hexdigest()


# ------------------------------------------------------ response signature --

SIGNING_CASES = [
    pytest.param("release", "0123456789abcdef0123456789abcdef", "", "", None, id="release-without-renewal"),
    pytest.param("release", "0123456789abcdef0123456789abcdef", "", "ab" * 32,
                 datetime(2030, 1, 2, 3, 4, 5, 500000, tzinfo=timezone.utc), id="release-with-renewal"),
    pytest.param("renewal", "cd" * 32, "challenge-nonce", "cd" * 32,
                 datetime.fromisoformat("2030-01-02T05:04:05.123+02:00"), id="renewal-in-another-offset"),
    pytest.param("renewal", "cd" * 32, "challenge-nonce", "cd" * 32,
                 datetime(2031, 6, 1, 0, 0, 0, tzinfo=timezone.utc), id="renewal-whole-second"),
]


def _signing_args(kind, rid, recipient_pub, nonce, env, renewal_id, renew_until):
    until = "" if renew_until is None else renew_until.isoformat()
    return [kind, rid, b64(recipient_pub), nonce, json.dumps(env), renewal_id, until]


@pytest.mark.parametrize("kind,rid,nonce,renewal_id,renew_until", SIGNING_CASES)
def test_agent_verifies_our_response_signature(tmp_path, kind, rid, nonce, renewal_id, renew_until):
    key, priv_pem, _ = write_ed25519(tmp_path, "signing")
    recipient = x25519.X25519PrivateKey.generate()
    aad = "tolvek-release:" + rid if kind == "release" else f"tolvek-renewal:{rid}:{nonce}"
    env = json.loads(run("seal", b64(raw_pub(recipient)), aad, "token"))
    args = _signing_args(kind, rid, raw_pub(recipient), nonce, env, renewal_id, renew_until)
    out = json.loads(run("sign", priv_pem, *args))

    digest = response_digest(kind, rid, raw_pub(recipient), nonce, env, renewal_id, renew_until)
    assert out["digest"] == digest.hex()
    sig = unb64(out["signature"])
    assert len(sig) == 64
    key.public_key().verify(sig, digest)  # raises on mismatch

    # The same digest over a response for another release does not verify.
    other = response_digest(kind, rid[:-1] + "0", raw_pub(recipient), nonce, env, renewal_id, renew_until)
    with pytest.raises(Exception):
        key.public_key().verify(sig, other)


def test_we_verify_an_agent_signed_response(tmp_path):
    key, _, pub_pem = write_ed25519(tmp_path, "signing")
    recipient = raw_pub(x25519.X25519PrivateKey.generate())
    env = py_seal(recipient, b"token", b"tolvek-release:r1")
    until = datetime(2030, 1, 2, 3, 4, 5, tzinfo=timezone.utc)
    sig = key.sign(response_digest("release", "r1", recipient, "", env, "w1", until))
    assert run("verify-response", pub_pem, b64(sig),
               *_signing_args("release", "r1", recipient, "", env, "w1", until)).strip() == "ok"
    out = run("verify-response", pub_pem, b64(sig),
              *_signing_args("release", "r2", recipient, "", env, "w1", until), ok=False)
    assert out.strip() == "attest: response signature invalid"


# ----------------------------------------------------------- sample reports --

def sample_evidence(signer, nonce, eph_pub, *, issued_at, measurement="0XAB01", svn=4, debug=False,
                    version="tolvek-sample-v1", report_data=None, tee="sample", tamper=False):
    rd = hashlib.sha512(nonce.encode() + eph_pub).digest() if report_data is None else report_data
    # Formatted differently from the service on purpose: the signature covers
    # the bytes as carried, whatever their layout.
    payload = json.dumps({"issuedAt": issued_at, "version": version, "measurement": measurement,
                          "svn": svn, "debug": debug, "reportData": b64(rd), "comment": "python agent"},
                         indent=1).encode()
    sig = signer.sign(payload)
    if tamper:
        payload = payload.replace(b'"svn": 4', b'"svn": 5')
    report = json.dumps({"payload": b64(payload), "signature": b64(sig)}).encode()
    return {"teeType": tee, "report": b64(report), "reportData": b64(rd),
            "runtimeData": {"ephemeralPubKey": b64(eph_pub), "nonce": nonce}}


def test_agent_sample_evidence_passes_our_verifier(tmp_path):
    signer, _, pub_pem = write_ed25519(tmp_path, "sample")
    eph = raw_pub(x25519.X25519PrivateKey.generate())
    now = int(time.time())
    ev = tmp_path / "evidence.json"
    ev.write_text(json.dumps(sample_evidence(signer, NONCE, eph, issued_at=now - 10)))
    claims = json.loads(run("verify-sample", pub_pem, NONCE, ev, now))
    assert claims == {"tee": "sample", "measurement": "ab01", "debugEnabled": False, "svn": 4,
                      "reportData": b64(hashlib.sha512(NONCE.encode() + eph).digest())}


NOW = 1_900_000_000
TAMPERED = [
    pytest.param({"tamper": True}, NONCE, "attest: signature: sample report signature invalid", id="payload-changed"),
    pytest.param({}, "another-nonce-0123456789abcdef", "attest: nonce: nonce mismatch", id="wrong-nonce"),
    pytest.param({"issued_at": NOW - 301}, NONCE, "attest: expired: sample report issued 5m1s ago", id="too-old"),
    pytest.param({"issued_at": NOW + 90}, NONCE, "attest: expired: sample report issued -1m30s ago", id="future"),
    pytest.param({"version": "tolvek-sample-v2"}, NONCE,
                 'attest: malformed: unknown sample report version "tolvek-sample-v2"', id="version"),
    pytest.param({"tee": "snp"}, NONCE, 'attest: tee: sample verifier only accepts tee=sample, got "snp"', id="tee"),
    pytest.param({"report_data": hashlib.sha512(b"other").digest()}, NONCE,
                 "attest: binding: evidence reportData != SHA-512(nonce || ephemeralPubKey)", id="binding"),
]


@pytest.mark.parametrize("changes,nonce,want", TAMPERED)
def test_tampered_agent_evidence_is_refused_with_its_reason(tmp_path, changes, nonce, want):
    signer, _, pub_pem = write_ed25519(tmp_path, "sample")
    eph = raw_pub(x25519.X25519PrivateKey.generate())
    args = {"issued_at": NOW, **changes}
    ev = tmp_path / "evidence.json"
    ev.write_text(json.dumps(sample_evidence(signer, NONCE, eph, **args)))
    assert run("verify-sample", pub_pem, nonce, ev, NOW, ok=False).strip() == want


def test_evidence_signed_by_another_key_is_refused(tmp_path):
    _, _, pub_pem = write_ed25519(tmp_path, "sample")
    other = ed25519.Ed25519PrivateKey.generate()
    eph = raw_pub(x25519.X25519PrivateKey.generate())
    ev = tmp_path / "evidence.json"
    ev.write_text(json.dumps(sample_evidence(other, NONCE, eph, issued_at=NOW)))
    out = run("verify-sample", pub_pem, NONCE, ev, NOW, ok=False)
    assert out.strip() == "attest: signature: sample report signature invalid"


def test_agent_checks_our_sample_evidence(tmp_path):
    key, priv_pem, _ = write_ed25519(tmp_path, "sample")
    eph = raw_pub(x25519.X25519PrivateKey.generate())
    ev = json.loads(run("sample-evidence", priv_pem, NONCE, b64(eph), "AB01", 3, "true", NOW))
    binding = hashlib.sha512(NONCE.encode() + eph).digest()
    assert ev["teeType"] == "sample"
    assert unb64(ev["reportData"]) == binding
    assert ev["runtimeData"] == {"ephemeralPubKey": b64(eph), "nonce": NONCE}
    signed = json.loads(unb64(ev["report"]))
    payload = unb64(signed["payload"])
    key.public_key().verify(unb64(signed["signature"]), payload)
    report = json.loads(payload)
    assert report == {"version": "tolvek-sample-v1", "measurement": "AB01", "debug": True, "svn": 3,
                      "reportData": b64(binding), "issuedAt": NOW}


# ------------------------------------------------- published test vectors --
# docs/test-vectors.json lets agent authors check their code without a running
# service; every vector must hold for the service's own code (through the
# interop tool) and for the independent Python agent.

import agent as py_agent  # noqa: E402
from conftest import ROOT  # noqa: E402

VECTORS = json.loads((ROOT / "docs" / "test-vectors.json").read_text())
VKEYS = VECTORS["keys"]


def fixed_ephemeral_key(private_hex: str) -> py_agent.EphemeralKey:
    k = py_agent.EphemeralKey.__new__(py_agent.EphemeralKey)
    k.private = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(private_hex))
    k.public = raw_pub(k.private)
    return k


def test_vector_keys_are_consistent():
    for priv, pub in (("workload_x25519_private", "workload_x25519_public"),
                      ("service_x25519_private", "service_x25519_public")):
        assert raw_pub(x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(VKEYS[priv]))).hex() == VKEYS[pub]
    for seed, pub, pem in (("response_signing_seed", "response_signing_public", "response_signing_private_pem"),
                           ("sample_dev_seed", "sample_dev_public", "sample_dev_private_pem")):
        key = ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(VKEYS[seed]))
        assert raw_pub(key).hex() == VKEYS[pub]
        assert raw_priv(serialization.load_pem_private_key(VKEYS[pem].encode(), None)).hex() == VKEYS[seed]


@pytest.mark.parametrize("v", VECTORS["binding"], ids=lambda v: v["nonce"][:12])
def test_binding_vectors(v):
    pub = bytes.fromhex(v["ephemeral_public"])
    assert v["nonce"].encode("utf-8").hex() == v["nonce_utf8"]
    assert run("report-data", v["nonce"], b64(pub)).strip() == v["report_data"]
    assert py_agent.binding(v["nonce"], pub).hex() == v["report_data"]
    raw = base64.urlsafe_b64decode(v["trustee_runtime_data_raw_b64url"] + "=" * (-len(v["trustee_runtime_data_raw_b64url"]) % 4))
    assert raw == v["nonce"].encode("utf-8") + pub
    assert hashlib.sha512(raw).hexdigest() == v["report_data"]


@pytest.mark.parametrize("v", VECTORS["seal"], ids=lambda v: v["name"])
def test_seal_vectors(v):
    env = v["envelope"]
    assert unb64(env["ephemeralPub"]).hex() == v["sender_public"]
    assert unb64(env["nonce"]).hex() == v["gcm_nonce"]
    assert unb64(env["ciphertext"]).hex() == v["ciphertext_and_tag"]
    # The service's code opens it with the workload's key and only under its own associated data.
    assert run("open", b64(bytes.fromhex(VKEYS["workload_x25519_private"])), v["aad"], json.dumps(env)) == v["plaintext"]
    out = run("open", b64(bytes.fromhex(VKEYS["workload_x25519_private"])), v["aad"] + "x", json.dumps(env), ok=False)
    assert out.strip() == "attest: open: message authentication failed"
    # The independent agent opens it too.
    k = fixed_ephemeral_key(VKEYS["workload_x25519_private"])
    assert k.public.hex() == v["recipient_public"]
    assert k.open(env, v["aad"].encode()) == v["plaintext"].encode()
    # Every intermediate value follows from the fixed keys and nonce.
    sender = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(v["sender_private"]))
    shared = sender.exchange(x25519.X25519PublicKey.from_public_bytes(k.public))
    assert shared.hex() == v["shared_secret"]
    assert k.private.exchange(x25519.X25519PublicKey.from_public_bytes(raw_pub(sender))).hex() == v["shared_secret"]
    assert (raw_pub(sender) + k.public).hex() == v["hkdf_salt"]
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=bytes.fromhex(v["hkdf_salt"]),
               info=v["hkdf_info"].encode()).derive(shared)
    assert key.hex() == v["aes_key"]
    ct = AESGCM(key).encrypt(bytes.fromhex(v["gcm_nonce"]), v["plaintext"].encode(), v["aad"].encode())
    assert ct.hex() == v["ciphertext_and_tag"]


@pytest.mark.parametrize("v", VECTORS["response_signature"], ids=lambda v: v["name"])
def test_response_signature_vectors(tmp_path, v):
    pub = bytes.fromhex(v["recipient_public"])
    args = [v["kind"], v["id"], b64(pub), v["nonce"], json.dumps(v["envelope"]), v["renewal_id"], v["renew_until"]]
    assert hashlib.sha256(bytes.fromhex(v["framed_message"])).hexdigest() == v["digest"]
    assert run("digest", *args).strip() == v["digest"]
    key_file = tmp_path / "response-signing.pem"
    key_file.write_text(VKEYS["response_signing_private_pem"])
    signed = json.loads(run("sign", key_file, *args))
    assert signed == {"digest": v["digest"], "signature": b64(bytes.fromhex(v["signature"]))}
    # The independent agent rebuilds the same digest and accepts the signature.
    assert py_agent.response_digest(v["kind"], v["id"], pub, v["nonce"], v["envelope"], v["renewal_id"],
                                    v["renew_until"]).hex() == v["digest"]
    public = serialization.load_pem_public_key(VKEYS["response_signing_public_pem"].encode())
    answer = {"sealed": v["envelope"], "signature": b64(bytes.fromhex(v["signature"]))}
    if v["renewal_id"]:
        answer.update(renewalId=v["renewal_id"], renewUntil=v["renew_until"])
    if v["kind"] == "release":
        py_agent.verify_release_response(public, answer, v["id"], pub)
    else:
        py_agent.verify_renewal_response(public, answer, v["id"], pub, v["nonce"])
    framed = bytes.fromhex(v["framed_message"])
    assert framed.startswith(bytes.fromhex("0000000000000019") + b"tolvek-attest-response-v1")
    assert framed.endswith(struct.pack(">Q", len(v["renew_until_framed"])) + v["renew_until_framed"].encode())


@pytest.mark.parametrize("v", VECTORS["sample_evidence"], ids=lambda v: v["name"])
def test_sample_evidence_vectors(tmp_path, v):
    ev = v["evidence"]
    signed = json.loads(unb64(ev["report"]))
    assert unb64(signed["payload"]).decode() == v["payload"]
    assert unb64(signed["signature"]).hex() == v["payload_signature"]
    sample_pub = serialization.load_pem_public_key(VKEYS["sample_dev_public_pem"].encode())
    sample_pub.verify(bytes.fromhex(v["payload_signature"]), v["payload"].encode())
    key = ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(VKEYS["sample_dev_seed"]))
    assert key.sign(v["payload"].encode()).hex() == v["payload_signature"]
    pub_file, ev_file = tmp_path / "sample.pub.pem", tmp_path / "evidence.json"
    pub_file.write_text(VKEYS["sample_dev_public_pem"])
    ev_file.write_text(json.dumps(ev))
    assert json.loads(run("verify-sample", pub_file, v["nonce"], ev_file, v["issued_at"])) == v["claims"]
    # Five minutes and one second later the same evidence is too old.
    out = run("verify-sample", pub_file, v["nonce"], ev_file, v["issued_at"] + 301, ok=False)
    assert out.strip() == "attest: expired: sample report issued 5m1s ago"
