"""The production verifier end to end: tolvek-attest with -verifier trustee
against attestation services on 127.0.0.1 - one written in Python that signs
tokens with another JOSE implementation, and the dev attestation service tool
driven by the agent tool."""
import base64
import json
import secrets
import subprocess
import time

import pytest

import agent as wire
from agent import EphemeralKey
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from conftest import BUILD, EXE, TOKEN, Service, auth, http, run_exe
from trustee_service import (KeylessSigner, SigningKey, TrusteeStub, ed25519_identity_jwk, rsa_e1_jwk,
                             small_rsa_padded_jwk)

pytestmark = pytest.mark.skipif(not EXE.exists(), reason="service not built")

MEASUREMENT = "5e" * 48
HOST_DATA = "4d" * 32
ISSUER_WARN = ("-trustee-issuer is not set: attestation tokens are accepted from any issuer whose key is in "
               "-trustee-jwks")


def write_trustee_files(d, keys):
    jwks = d / "jwks.json"
    jwks.write_text(json.dumps({"keys": [k.jwk() for k in keys]}))
    refs = d / "trustee-refs.json"
    refs.write_text(json.dumps({"allowedMeasurements": [MEASUREMENT], "teeTypes": ["snp"],
                                "snpHostData": [HOST_DATA], "minSvn": 1}))
    return jwks, refs


def start_service(tmp_path, broker_url, trustee_url, jwks, refs, extra=()):
    args = ["-verifier", "trustee", "-trustee-url", trustee_url, "-trustee-jwks", str(jwks),
            "-reference-values", str(refs), "-broker-url", broker_url] + list(extra)
    return Service(args, env={"TOLVEK_BROKER_TOKEN": TOKEN}, tmp=tmp_path).start()


def register(svc):
    body = {"namespace": "team-t", "agent": "builder", "session": "sess-t", "user": "alice", "scopes": ["read"],
            "tier": "gold", "ttlSeconds": 600, "nonce": secrets.token_hex(16)}
    st, _, data = http("POST", svc.url("/v1/releases"), body=body, headers=auth())
    assert st == 201, data
    return json.loads(data)["releaseId"], body["nonce"]


def snp_evidence(nonce, key):
    return {"evidence": {
        "teeType": "snp",
        "report": wire.b64(b"an SNP report the stand-in service does not examine"),
        "reportData": wire.b64(wire.binding(nonce, key.public)),
        "runtimeData": {"ephemeralPubKey": wire.b64(key.public), "nonce": nonce},
    }}


def attest(svc, release_id, body):
    st, _, data = http("POST", svc.url(f"/v1/releases/{release_id}/attest"), body=body,
                       headers={"Content-Type": "application/json"}, timeout=40)
    return st, json.loads(data)


@pytest.fixture
def setup(tmp_path, broker):
    """A Python attestation service signing with EdDSA, and the service trusting it."""
    key = SigningKey("EdDSA", kid="py-ed")
    stub = TrusteeStub(key, MEASUREMENT, HOST_DATA)
    jwks, refs = write_trustee_files(tmp_path, [key])
    svc = start_service(tmp_path, broker.url, stub.url + "/", jwks, refs,
                        extra=["-trustee-issuer", "https://trustee.test"])
    yield svc, stub
    svc.stop()
    stub.close()


@pytest.mark.parametrize("alg", ["EdDSA", "ES256", "ES384", "RS256", "PS256"])
def test_release_with_tokens_from_another_jose_implementation(tmp_path, broker, alg):
    key = SigningKey(alg, kid=f"py-{alg.lower()}")
    # A second key in the set that signs nothing: the kid picks the right one.
    other = SigningKey("ES256", kid="unused")
    stub = TrusteeStub(key, MEASUREMENT, HOST_DATA)
    jwks, refs = write_trustee_files(tmp_path, [other, key])
    svc = start_service(tmp_path, broker.url, stub.url, jwks, refs)
    try:
        release_id, nonce = register(svc)
        eph = EphemeralKey()
        st, body = attest(svc, release_id, snp_evidence(nonce, eph))
        assert st == 200, body
        assert eph.open(body["sealed"], wire.release_aad(release_id)) == f"tok-{len(broker.requests)}-secret".encode()

        # The request the attestation service saw, member by member and in order.
        assert len(stub.requests) == 1
        sent = stub.requests[0]
        assert sent["path"] == "/attestation"
        assert sent["headers"]["Content-Type"] == "application/json"
        doc = json.loads(sent["body"])
        assert list(doc) == ["evidence", "policy_ids", "runtime_data", "runtime_data_hash_algorithm", "tee"]
        assert doc["policy_ids"] == ["default"] and doc["tee"] == "snp"
        assert doc["runtime_data_hash_algorithm"] == "sha512"
        assert base64.urlsafe_b64decode(doc["runtime_data"]["raw"] + "==") == nonce.encode() + eph.public
        assert "=" not in doc["evidence"] + doc["runtime_data"]["raw"]

        recs = [r for r in svc.records() if r.get("msg") == "attestation decision"]
        assert recs[-1]["decision"] == "release" and recs[-1]["tee"] == "snp"
        assert recs[-1]["measurement"] == MEASUREMENT and recs[-1]["svn"] == 4
        # No issuer configured: the start-up says so, once.
        assert [r["level"] for r in svc.records() if r.get("msg") == ISSUER_WARN] == ["WARN"]
    finally:
        svc.stop()
        stub.close()


@pytest.mark.parametrize("form", ["bare", "json", "string"])
def test_answer_forms(setup, form):
    svc, stub = setup
    stub.form = form
    release_id, nonce = register(svc)
    st, body = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
    assert st == 200, body
    assert not [r for r in svc.records() if r.get("msg") == ISSUER_WARN]


def _edit(path, value):
    def hook(claims):
        obj = claims
        for p in path[:-1]:
            obj = obj[p]
        if value is None:
            obj.pop(path[-1], None)
        else:
            obj[path[-1]] = value
    return hook


@pytest.mark.parametrize("mode,hook,status,reason,error", [
    ("status:404", None, 403, "signature",
     'attestation service rejected evidence: status 404: {"error":"evidence rejected by policy"}'),
    ("status:502", None, 503, "verifier-unavailable", "verifier unavailable"),
    ("oversize", None, 403, "signature", "attestation token: not a compact JWS"),
    ("ok", _edit(["iss"], "https://elsewhere.test"), 403, "signature",
     'attestation token issuer "https://elsewhere.test" != "https://trustee.test"'),
    ("ok", _edit(["exp"], int(time.time()) - 10), 403, "expired", "attestation token expired"),
    ("ok", _edit(["iat"], int(time.time()) - 3600), 403, "expired", "attestation token older than 10m0s"),
    ("ok", _edit(["nbf"], int(time.time()) + 3600), 403, "expired", "attestation token not yet valid"),
    ("ok", _edit(["tee"], "tdx"), 403, "tee", 'token TEE "tdx" != evidence TEE "snp"'),
    ("ok", _edit(["tcb-status", "snp.policy_debug_allowed"], None), 403, "debug",
     "attestation token carries no debug claim (fail closed)"),
    ("ok", _edit(["tcb-status", "snp.policy_debug_allowed"], "yes"), 403, "debug", "guest has debug enabled"),
    # A debug claim in a form that does not read as yes or no closes the gate.
    ("ok", _edit(["tcb-status", "snp.policy_debug_allowed"], "enabled"), 403, "debug",
     "attestation token debug claim is not a yes/no value (fail closed)"),
    ("ok", _edit(["tcb-status", "snp.policy_debug_allowed"], "0x1"), 403, "debug",
     "attestation token debug claim is not a yes/no value (fail closed)"),
    ("ok", _edit(["tcb-status", "snp.policy_debug_allowed"], [True]), 403, "debug",
     "attestation token debug claim is not a yes/no value (fail closed)"),
    ("ok", _edit(["tcb-status", "snp.policy_debug_allowed"], {"enabled": True}), 403, "debug",
     "attestation token debug claim is not a yes/no value (fail closed)"),
    # Time claims that do not read are refused, not skipped.
    ("ok", _edit(["nbf"], "soon"), 403, "malformed", "attestation token nbf is not a time"),
    ("ok", _edit(["iat"], "soon"), 403, "malformed", "attestation token iat is not a time"),
    ("ok", _edit(["tcb-status", "snp.report_data"], "00" * 64), 403, "binding",
     "report REPORT_DATA does not bind nonce and ephemeral key"),
    ("ok", _edit(["tcb-status", "snp.measurement"], "77" * 48), 403, "measurement",
     "measurement " + "77" * 48 + " is not in allowedMeasurements"),
])
def test_refusals(setup, broker, mode, hook, status, reason, error):
    svc, stub = setup
    stub.mode, stub.claims_hook = mode, hook
    release_id, nonce = register(svc)
    st, body = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
    assert (st, body.get("reason")) == (status, reason), body
    assert body["error"] == (error if status == 503 else f"attest: {reason}: {error}")
    assert not broker.requests  # nothing was minted


def test_critical_header_extension_is_refused(setup, broker):
    svc, stub = setup
    stub.extra_header = {"crit": ["x-policy-version"], "x-policy-version": 2}
    release_id, nonce = register(svc)
    st, body = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
    assert (st, body.get("reason")) == (403, "signature"), body
    assert body["error"] == ('attest: signature: attestation token: header: unsupported critical header parameter '
                             '"x-policy-version"')
    assert not broker.requests


def test_snp_claims_never_pass_for_tdx_evidence(tmp_path, broker):
    # The operator accepts both kinds and pins the SNP host data. A token of
    # SNP claims without a tee claim, sent back for evidence said to be TDX,
    # must not be read as TDX: its launch measurement is no MRTD, and the SNP
    # host-data pin must not fall away.
    key = SigningKey("EdDSA", kid="py-ed")
    stub = TrusteeStub(key, MEASUREMENT, "66" * 32)  # host data outside the pin
    stub.claims_hook = _edit(["tee"], None)
    jwks, _ = write_trustee_files(tmp_path, [key])
    refs = tmp_path / "both-kinds.json"
    refs.write_text(json.dumps({"allowedMeasurements": [MEASUREMENT], "teeTypes": ["snp", "tdx"],
                                "snpHostData": [HOST_DATA], "allowLaunchMeasurementOnly": True, "minSvn": 1}))
    svc = start_service(tmp_path, broker.url, stub.url, jwks, refs)
    try:
        release_id, nonce = register(svc)
        body = snp_evidence(nonce, EphemeralKey())
        body["evidence"]["teeType"] = "tdx"
        st, out = attest(svc, release_id, body)
        assert (st, out.get("reason")) == (403, "measurement"), out
        assert out["error"] == "attest: measurement: attestation token carries no measurement claim"
        assert json.loads(stub.requests[0]["body"])["tee"] == "tdx"

        # A measurement only in the workload's own customised claims is not evidence either.
        stub.claims_hook = lambda c: (c["tcb-status"].pop("snp.measurement"),
                                      c.update({"customized_claims": {"measurement": MEASUREMENT}}))
        release_id, nonce = register(svc)
        st, out = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
        assert (st, out.get("reason")) == (403, "measurement"), out
        assert not broker.requests
    finally:
        svc.stop()
        stub.close()


@pytest.mark.parametrize("kind,message", [
    ("rsa-e1", 'attest: jwk "forged": RSA exponent must be odd and at least 3'),
    ("ed25519-identity", 'attest: jwk "forged": small-order Ed25519 point'),
])
def test_degenerate_key_never_verifies_a_keyless_forgery(tmp_path, broker, kind, message):
    # The "attestation service" here holds no private key at all.
    forger = KeylessSigner(kind, "forged")
    stub = TrusteeStub(forger, MEASUREMENT, HOST_DATA)
    jwks, refs = write_trustee_files(tmp_path, [forger])
    svc = Service(["-verifier", "trustee", "-trustee-url", stub.url, "-trustee-jwks", str(jwks),
                   "-reference-values", str(refs), "-broker-url", broker.url],
                  env={"TOLVEK_BROKER_TOKEN": TOKEN}, tmp=tmp_path).start(wait=False)
    try:
        try:
            svc.wait_ready()
        except AssertionError:
            pass  # it refused to start, as it must
        if svc.proc.poll() is None:
            release_id, nonce = register(svc)
            st, out = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
            pytest.fail(f"the service started on a degenerate key; a keyless forgery was answered {st}: {out}")
        assert svc.proc.returncode == 1
        assert svc.stderr().strip().splitlines()[-1].endswith(message)
        assert not stub.requests and not broker.requests
    finally:
        svc.stop()
        stub.close()


def test_token_signed_by_an_unknown_key_is_refused(setup, broker):
    svc, stub = setup
    stub.key = SigningKey("EdDSA", kid="py-ed")  # same kid, another key
    release_id, nonce = register(svc)
    st, body = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
    assert (st, body["reason"]) == (403, "signature")
    assert body["error"] == 'attest: signature: attestation token: no key verifies EdDSA signature (kid "py-ed")'


def test_redirects_are_never_followed(setup, tmp_path, broker):
    svc, stub = setup
    # The redirect points at a service that would sign a good token.
    target = TrusteeStub(stub.key, MEASUREMENT, HOST_DATA)
    try:
        stub.mode = "redirect:" + target.url + "/attestation"
        release_id, nonce = register(svc)
        st, body = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
        # A redirect is no verdict on the evidence: unavailable, and the release is handed back.
        assert (st, body["reason"]) == (503, "verifier-unavailable")
        assert not target.requests
        rec = [r for r in svc.records() if r.get("msg") == "verifier unavailable"][-1]
        assert rec["err"] == "attest: verifier-unavailable: attestation service status 307"
        stub.mode = "ok"
        st, body = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
        assert st == 200, body
        assert not target.requests
    finally:
        target.close()


@pytest.mark.parametrize("status,retry_after,err", [
    (429, "30", "attest: verifier-unavailable: attestation service status 429 (retry after 30s)"),
    (408, "", "attest: verifier-unavailable: attestation service status 408"),
])
def test_timeouts_and_rate_limits_hand_the_release_back(setup, broker, status, retry_after, err):
    svc, stub = setup
    stub.mode, stub.retry_after = f"status:{status}", retry_after
    release_id, nonce = register(svc)
    st, hdrs, data = http("POST", svc.url(f"/v1/releases/{release_id}/attest"),
                          body=snp_evidence(nonce, EphemeralKey()), headers={"Content-Type": "application/json"},
                          timeout=40)
    body = json.loads(data)
    assert (st, body.get("reason")) == (503, "verifier-unavailable"), body
    assert body["error"] == "verifier unavailable"
    # The attestation service's own wait is passed on to the workload.
    assert hdrs.get("Retry-After") == (retry_after or None)
    assert not broker.requests
    rec = [r for r in svc.records() if r.get("msg") == "verifier unavailable"][-1]
    assert rec["err"] == err
    st, _, data = http("GET", svc.url(f"/v1/releases/{release_id}"), headers=auth())
    assert json.loads(data)["state"] == "pending"

    # Once the service answers again, the same release goes through.
    stub.mode = "ok"
    st, body = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
    assert st == 200, body
    assert len(broker.requests) == 1


def test_an_answer_that_never_comes_is_unavailable(setup, broker):
    # The client's own limit (15 s) ends the call; the release stays usable.
    svc, stub = setup
    stub.mode = "hang"
    release_id, nonce = register(svc)
    st, body = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
    assert (st, body["reason"]) == (503, "verifier-unavailable")
    stub.mode = "ok"
    st, body = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
    assert st == 200, body


def test_sample_evidence_never_reaches_the_service(setup):
    svc, stub = setup
    release_id, nonce = register(svc)
    eph = EphemeralKey()
    body = snp_evidence(nonce, eph)
    body["evidence"]["teeType"] = "sample"
    st, out = attest(svc, release_id, body)
    assert (st, out["reason"]) == (403, "tee")
    assert out["error"] == 'attest: tee: trustee verifier accepts snp|tdx, got "sample"'
    assert not stub.requests


def test_unreachable_service_is_unavailable_and_the_release_stays_usable(tmp_path, broker):
    key = SigningKey("EdDSA")
    jwks, refs = write_trustee_files(tmp_path, [key])
    stub = TrusteeStub(key, MEASUREMENT, HOST_DATA)
    url = stub.url
    stub.close()  # nothing listens there any more
    svc = start_service(tmp_path, broker.url, url, jwks, refs)
    try:
        release_id, nonce = register(svc)
        st, body = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
        assert (st, body["reason"]) == (503, "verifier-unavailable")
        st, _, data = http("GET", svc.url(f"/v1/releases/{release_id}"), headers=auth())
        assert json.loads(data)["state"] == "pending"
    finally:
        svc.stop()


def _pem(public_key) -> str:
    return public_key.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()


@pytest.mark.parametrize("content,message", [
    ('{"keys": []}', "attest: no verification keys found"),
    ('{"keys":[{"kty":"oct","kid":"h","k":"c2VjcmV0"}]}', 'attest: jwk "h": unsupported kty "oct"'),
    ('{"keys":[{"kty":"RSA","kid":"small","n":"' + "A" * 171 + '","e":"AQAB"}]}',
     'attest: jwk "small": RSA key too small'),
    (json.dumps({"keys": [small_rsa_padded_jwk("padded")]}), 'attest: jwk "padded": RSA key too small'),
    (json.dumps({"keys": [rsa_e1_jwk("e1")]}), 'attest: jwk "e1": RSA exponent must be odd and at least 3'),
    (json.dumps({"keys": [ed25519_identity_jwk("id")]}), 'attest: jwk "id": small-order Ed25519 point'),
    # PEM keys meet the same rules.
    (_pem(rsa.generate_private_key(public_exponent=65537, key_size=1024).public_key()),
     "attest: public key: RSA key too small"),
    (_pem(ec.generate_private_key(ec.SECP256K1()).public_key()),
     'attest: public key: unsupported curve "secp256k1"'),
])
def test_bad_key_sets_stop_the_start(tmp_path, content, message):
    jwks = tmp_path / "bad-jwks.json"
    jwks.write_text(content)
    refs = tmp_path / "refs.json"
    refs.write_text(json.dumps({"allowedMeasurements": [MEASUREMENT], "allowLaunchMeasurementOnly": True}))
    r = run_exe(["-listen", "127.0.0.1:0", "-reference-values", str(refs), "-trustee-url", "http://127.0.0.1:9",
                 "-trustee-jwks", str(jwks)], env={"TOLVEK_BROKER_TOKEN": TOKEN})
    assert r.returncode == 1
    assert r.stderr.decode().strip().splitlines()[-1].endswith(message)


DEV_TRUSTEE = BUILD / "tolvek-dev-trustee"
AGENT_TOOL = BUILD / "tolvek-agent"


@pytest.mark.skipif(not DEV_TRUSTEE.exists() or not AGENT_TOOL.exists(), reason="dev tools not built")
@pytest.mark.parametrize("alg,key_file,kid", [("EdDSA", "trustee-eddsa.pem", "dev-eddsa"),
                                              ("ES256", "trustee-es256.pem", "dev-es256")])
def test_dev_attestation_service_with_the_agent_tool(tmp_path, broker, dev_files, alg, key_file, kid):
    keys = tmp_path / "trustee"
    subprocess.run([str(DEV_TRUSTEE), "keygen", "-out", str(keys)], check=True, capture_output=True, timeout=30)
    assert (keys / key_file).stat().st_mode & 0o777 == 0o600
    claims = json.loads((keys / "trustee-claims.json").read_text())
    measurement = claims["tcb-status"]["snp.measurement"]

    from conftest import free_port
    port = free_port()
    out = open(tmp_path / "dev-trustee.out", "wb")
    dev = subprocess.Popen([str(DEV_TRUSTEE), "-listen", f"127.0.0.1:{port}", "-key", str(keys / key_file),
                            "-alg", alg, "-kid", kid, "-claims", str(keys / "trustee-claims.json"),
                            "-issuer", "https://dev-trustee.local"],
                           stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    svc = None
    try:
        import socket
        deadline = time.monotonic() + 10
        while True:
            assert dev.poll() is None, (tmp_path / "dev-trustee.out").read_text()
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                assert time.monotonic() < deadline, "dev attestation service did not start"
                time.sleep(0.05)
        svc = start_service(tmp_path, broker.url, f"http://127.0.0.1:{port}", keys / "trustee-jwks.json",
                            keys / "trustee-reference-values.json",
                            extra=["-trustee-issuer", "https://dev-trustee.local"])
        release_id, nonce = register(svc)
        r = subprocess.run([str(AGENT_TOOL), "attest", "-service", svc.url(""), "-release", release_id,
                            "-nonce", nonce, "-sample-key", str(dev_files.sample_priv), "-measurement",
                            measurement, "-tee", "snp", "-show-token"],
                           capture_output=True, timeout=60)
        lines = [json.loads(l) for l in r.stdout.decode().splitlines() if l.strip()]
        assert r.returncode == 0, (r.stdout, r.stderr)
        assert [l for l in lines if l.get("step") == "attest"][0]["status"] == 200
        opened = [l for l in lines if l.get("step") == "opened"][0]
        assert opened["token"] == f"tok-{len(broker.requests)}-secret"
        dec = [x for x in svc.records() if x.get("msg") == "attestation decision"][-1]
        assert dec["decision"] == "release" and dec["measurement"] == measurement
    finally:
        if svc:
            svc.stop()
        dev.terminate()
        dev.wait(timeout=15)
        out.close()


def start_service_by_url(tmp_path, broker_url, stub, refs, extra=()):
    args = ["-verifier", "trustee", "-trustee-url", stub.url, "-trustee-jwks-url", stub.url + "/jwks",
            "-trustee-issuer", "https://trustee.test", "-reference-values", str(refs),
            "-broker-url", broker_url] + list(extra)
    return Service(args, env={"TOLVEK_BROKER_TOKEN": TOKEN}, tmp=tmp_path).start()


def test_key_rotation_by_url_needs_no_restart(tmp_path, broker):
    old = SigningKey("EdDSA", kid="k-old")
    stub = TrusteeStub(old, MEASUREMENT, HOST_DATA)
    # A key of a kind the service does not take is skipped, not fatal.
    stub.jwks = [{"kty": "oct", "kid": "hmac", "k": "c2VjcmV0"}, old.jwk()]
    _, refs = write_trustee_files(tmp_path, [old])
    svc = start_service_by_url(tmp_path, broker.url, stub, refs)
    try:
        release_id, nonce = register(svc)
        st, body = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
        assert st == 200, body
        assert stub.jwks_gets == 1
        skipped = [r for r in svc.records() if r.get("msg") == "trustee key set: key skipped"]
        assert [(r["level"], r["kid"]) for r in skipped] == [("WARN", "hmac")]

        # The attestation service rotates: new signing key, new published set.
        stub.rotate(SigningKey("ES256", kid="k-new"))
        for _ in range(2):
            release_id, nonce = register(svc)
            st, body = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
            assert st == 200, body  # accepted at the first try: no release burns
        assert stub.jwks_gets == 2  # one fetch for the new kid, none for the second token
        assert len(broker.requests) == 3

        # A kid the published set never holds stays a signature refusal.
        stub.key = SigningKey("ES256", kid="k-rogue")
        release_id, nonce = register(svc)
        st, body = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
        assert (st, body.get("reason")) == (403, "signature"), body
        assert body["error"] == ('attest: signature: attestation token: no key verifies ES256 signature '
                                 '(kid "k-rogue")')
        assert len(broker.requests) == 3
    finally:
        svc.stop()
        stub.close()


def test_a_failing_key_set_url_keeps_the_last_good_set(tmp_path, broker):
    key = SigningKey("EdDSA", kid="k1")
    stub = TrusteeStub(key, MEASUREMENT, HOST_DATA)
    _, refs = write_trustee_files(tmp_path, [key])
    svc = start_service_by_url(tmp_path, broker.url, stub, refs)
    try:
        stub.jwks = None  # the key set is gone (404) from now on
        # A token under an unknown kid asks for a fetch, which fails: refused,
        # and the set that was good stays in force for the known kid.
        stub.key = SigningKey("EdDSA", kid="k2")
        release_id, nonce = register(svc)
        st, body = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
        assert (st, body.get("reason")) == (403, "signature"), body
        assert stub.jwks_gets == 2
        stub.key = key
        release_id, nonce = register(svc)
        st, body = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
        assert st == 200, body
        warns = [r for r in svc.records() if r.get("msg") == "trustee key set refresh failed; keeping the last good set"]
        assert [r["level"] for r in warns] == ["WARN"]
        assert warns[0]["err"].endswith("/jwks\": status 404")
    finally:
        svc.stop()
        stub.close()


def _no_usable_key(stub):
    stub.jwks = [{"kty": "oct", "kid": "hmac", "k": "c2VjcmV0"}]


@pytest.mark.parametrize("arrange,url,extra,message", [
    ("closed", "{base}/jwks", [], "-trustee-jwks-url: key set \"{base}/jwks\": "),
    ("404", "{base}/jwks", [], "-trustee-jwks-url: key set \"{base}/jwks\": status 404"),
    ("no-usable-key", "{base}/jwks", [], "-trustee-jwks-url: key set \"{base}/jwks\": attest: jwks: no usable key"),
    ("ok", "{base}/nothing", [], "-trustee-jwks-url: key set \"{base}/nothing\": status 404"),
    ("ok", "http://trustee.example/jwks", [],
     '-trustee-jwks-url "http://trustee.example/jwks": want an https:// URL (http:// only to a loopback host)'),
    ("ok", "http://127.0.0.1.trustee.example/jwks", [],
     '-trustee-jwks-url "http://127.0.0.1.trustee.example/jwks": want an https:// URL (http:// only to a loopback host)'),
    ("ok", "ftp://127.0.0.1/jwks", [],
     '-trustee-jwks-url "ftp://127.0.0.1/jwks": want an https:// URL (http:// only to a loopback host)'),
    ("ok", "{base}/jwks", ["-trustee-jwks-ca", "{jwks}.missing"], "-trustee-jwks-ca: open {jwks}.missing: "),
    ("ok", "{base}/jwks", ["-trustee-jwks", "{jwks}"],
     "-trustee-jwks and -trustee-jwks-url exclude each other: set one"),
    ("ok", "", ["-trustee-jwks", "{jwks}", "-trustee-jwks-ca", "{jwks}"],
     "-trustee-jwks-ca applies only with -trustee-jwks-url"),
])
def test_start_fails_without_a_usable_key_set_url(tmp_path, arrange, url, extra, message):
    key = SigningKey("EdDSA", kid="k1")
    stub = TrusteeStub(key, MEASUREMENT, HOST_DATA)
    jwks, refs = write_trustee_files(tmp_path, [key])
    base = stub.url
    if arrange == "closed":
        stub.close()
    elif arrange == "404":
        stub.jwks = None
    elif arrange == "no-usable-key":
        _no_usable_key(stub)
    try:
        args = ["-listen", "127.0.0.1:0", "-reference-values", str(refs), "-trustee-url", base]
        if url:
            args += ["-trustee-jwks-url", url.format(base=base)]
        args += [a.format(jwks=jwks) for a in extra]
        r = run_exe(args, env={"TOLVEK_BROKER_TOKEN": TOKEN})
        assert r.returncode == 1
        last = r.stderr.decode().strip().splitlines()[-1]
        assert message.format(base=base, jwks=jwks) in last, last
    finally:
        if arrange != "closed":
            stub.close()


def test_key_set_over_https_is_verified_with_the_ca_flag(tmp_path, broker):
    from conftest import self_signed_cert
    from trustee_service import JwksTlsServer
    key = SigningKey("EdDSA", kid="k1")
    stub = TrusteeStub(key, MEASUREMENT, HOST_DATA)
    cert, cert_key = self_signed_cert(tmp_path)
    tls = JwksTlsServer(stub, cert, cert_key)
    _, refs = write_trustee_files(tmp_path, [key])
    base = ["-listen", "127.0.0.1:0", "-reference-values", str(refs), "-trustee-url", stub.url,
            "-trustee-jwks-url", tls.url + "/jwks", "-broker-url", broker.url]
    try:
        # A certificate the system does not trust stops the start.
        r = run_exe(base, env={"TOLVEK_BROKER_TOKEN": TOKEN})
        assert r.returncode == 1
        last = r.stderr.decode().strip().splitlines()[-1]
        assert last.startswith(f'tolvek-attest: -trustee-jwks-url: key set "{tls.url}/jwks": '), last
        # Trusted through -trustee-jwks-ca, the set is fetched and tokens verify.
        svc = Service(["-verifier", "trustee"] + base[2:] + ["-trustee-jwks-ca", str(cert)],
                      env={"TOLVEK_BROKER_TOKEN": TOKEN}, tmp=tmp_path).start()
        try:
            release_id, nonce = register(svc)
            st, body = attest(svc, release_id, snp_evidence(nonce, EphemeralKey()))
            assert st == 200, body
            assert stub.jwks_gets == 1
        finally:
            svc.stop()
    finally:
        tls.close()
        stub.close()
