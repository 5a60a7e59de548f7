"""Attestation-gated release over HTTP: the Python agent against the real executable
and a test identity broker, and the agent tool against both."""
import json
import os
import re
import secrets
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest
from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives.asymmetric import ed25519

import agent as wire
from agent import Agent, EphemeralKey
from conftest import BUILD, EXE, MEASUREMENT, TOKEN, auth, http, self_signed_cert

pytestmark = pytest.mark.skipif(not EXE.exists(), reason="service not built")

AGENT_TOOL = BUILD / "tolvek-agent"

DENY_KEYS = ["time", "level", "msg", "decision", "releaseId", "reason", "detail"]
REQUEST_KEYS = ["namespace", "agent", "session", "tier"]
CLAIM_KEYS = ["tee", "measurement", "debug", "svn"]
RELEASE_KEYS = ["time", "level", "msg", "decision", "releaseId", "namespace", "agent", "session", "user", "tier",
                "tee", "measurement", "debug", "svn", "renewable", "remote"]
# Last on every decision record: the client's "ip:port".
REMOTE_KEYS = ["remote"]
CONSUMED = {"error": "release already consumed", "reason": "replay"}
BROKER_DOWN = {"error": "identity broker unavailable", "reason": "broker"}


# ------------------------------------------------------------------ helpers --

def wait_for(cond, timeout=20, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def register(svc, context=None, **overrides):
    body = {"namespace": "team-a", "agent": "builder", "session": "sess-1", "user": "alice", "scopes": ["read"],
            "tier": "gold", "ttlSeconds": 600, "nonce": secrets.token_hex(16)}
    body.update(overrides)
    st, _, data = http("POST", svc.url("/v1/releases"), body=body, headers=auth(), context=context)
    assert st == 201, data
    return json.loads(data)["releaseId"], body["nonce"]


def attest(svc, release_id, body, timeout=30):
    """(status, headers, parsed body); `body` is a dict or exact bytes."""
    st, headers, data = http("POST", svc.url(f"/v1/releases/{release_id}/attest"), body=body,
                             headers={"Content-Type": "application/json"}, timeout=timeout)
    return st, headers, json.loads(data)


def state_of(svc, release_id, context=None):
    st, _, data = http("GET", svc.url(f"/v1/releases/{release_id}"), headers=auth(), context=context)
    assert st == 200, data
    return json.loads(data)


def records(svc, msg, release_id=None):
    return [r for r in svc.records() if r.get("msg") == msg and (release_id is None or r.get("releaseId") == release_id)]


def decision(svc, release_id):
    recs = records(svc, "attestation decision", release_id)
    assert len(recs) == 1, recs
    return recs[0]


def minted_token(broker):
    # The test broker numbers its tokens by request.
    return f"tok-{len(broker.requests)}-secret".encode()


@pytest.fixture
def svc(service_factory, broker):
    return service_factory(extra_args=["-broker-url", broker.url])


@pytest.fixture
def workload(dev_files):
    return Agent(dev_files.sample_key, MEASUREMENT)


# ------------------------------------------------------------------ success --

class TestRelease:
    def test_sealed_token_signed_and_opened(self, svc, broker, workload, dev_files):
        rid, nonce = register(svc)
        key, req = workload.request(nonce)
        st, headers, body = attest(svc, rid, req)
        assert st == 200, body
        assert headers["Content-Type"] == "application/json"
        assert headers["Cache-Control"] == "no-store"
        assert headers.get("Retry-After") is None
        # Not renewable: no renewal members.
        assert list(body) == ["releaseId", "sealed", "signature"]
        assert body["releaseId"] == rid
        assert len(wire.unb64(body["sealed"]["ephemeralPub"])) == 32
        assert len(wire.unb64(body["sealed"]["nonce"])) == 12
        assert len(wire.unb64(body["signature"])) == 64

        token = Agent.open_release(key, body, rid, dev_files.resp_key.public_key())
        assert len(broker.requests) == 1
        assert token == minted_token(broker)
        assert len(wire.unb64(body["sealed"]["ciphertext"])) == len(token) + 16

        # The signature binds the release, the recipient and the envelope.
        pub = dev_files.resp_key.public_key()
        other = EphemeralKey()
        for bad_id, bad_pub in ((rid[:-1] + "0" if rid[-1] != "0" else rid[:-1] + "1", key.public),
                                (rid, other.public)):
            with pytest.raises(InvalidSignature):
                wire.verify_release_response(pub, body, bad_id, bad_pub)
        # A token sealed for one release does not open as another's, nor with another key.
        with pytest.raises(InvalidTag):
            key.open(body["sealed"], wire.release_aad("0" * 32))
        with pytest.raises(InvalidTag):
            other.open(body["sealed"], wire.release_aad(rid))

        assert state_of(svc, rid)["state"] == "released"
        assert "reason" not in state_of(svc, rid)
        rec = decision(svc, rid)
        assert list(rec) == RELEASE_KEYS
        assert re.fullmatch(r"127\.0\.0\.1:\d+", rec["remote"]), rec
        assert {k: rec[k] for k in RELEASE_KEYS[3:-1]} == {
            "decision": "release", "releaseId": rid, "namespace": "team-a", "agent": "builder", "session": "sess-1",
            "user": "alice", "tier": "gold", "tee": "sample", "measurement": MEASUREMENT, "debug": False, "svn": 0,
            "renewable": False}
        assert rec["level"] == "INFO"
        # The token never reaches the log.
        assert b"secret" not in svc.out_path.read_bytes()

    def test_broker_request(self, svc, broker, workload):
        rid, nonce = register(svc, scopes=["read", "write"], groups=["g1"], principalVerified="pv",
                              inheritedTaints=["t1"], ttlSeconds=1234)
        st, _, body = attest(svc, rid, workload.request(nonce)[1])
        assert st == 200, body
        (r,) = broker.requests
        assert r["path"] == "/v1/token"
        assert r["headers"]["Authorization"] == f"Bearer {TOKEN}"
        assert r["headers"]["Content-Type"] == "application/json"
        assert json.loads(r["body"]) == {
            "namespace": "team-a", "agent": "builder", "session": "sess-1", "user": "alice",
            "scopes": ["read", "write"], "tier": "gold", "ttlSeconds": 1234, "groups": ["g1"],
            "principalVerified": "pv", "inheritedTaints": ["t1"]}
        assert nonce.encode() not in r["body"]

    @pytest.mark.parametrize("measurement,svn", [
        pytest.param("0x" + MEASUREMENT.upper(), 0, id="measurement-prefixed-upper-case"),
        pytest.param(" " + MEASUREMENT + " ", 7, id="measurement-with-spaces"),
    ])
    def test_measurement_is_compared_normalised(self, svc, broker, workload, dev_files, measurement, svn):
        rid, nonce = register(svc)
        key, req = workload.request(nonce, measurement=measurement, svn=svn)
        st, _, body = attest(svc, rid, req)
        assert st == 200, body
        assert Agent.open_release(key, body, rid, dev_files.resp_key.public_key()) == minted_token(broker)
        rec = decision(svc, rid)
        assert (rec["measurement"], rec["svn"]) == (MEASUREMENT, svn)

    def test_renewable_release_signs_the_renewal(self, svc, broker, workload, dev_files):
        # An offset other than Z: the digest frames the same instant in UTC.
        rid, nonce = register(svc, renewUntil="2999-06-01T14:30:05.25+02:00")
        key, req = workload.request(nonce)
        st, _, body = attest(svc, rid, req)
        assert st == 200, body
        assert list(body) == ["releaseId", "sealed", "renewalId", "renewUntil", "signature"]
        assert len(body["renewalId"]) == 64 and int(body["renewalId"], 16) >= 0
        assert body["renewalId"] == body["renewalId"].lower()
        assert wire.utc_text(body["renewUntil"]) == "2999-06-01T12:30:05.25Z"
        assert Agent.open_release(key, body, rid, dev_files.resp_key.public_key()) == minted_token(broker)
        stripped = dict(body, renewalId="", renewUntil="")
        with pytest.raises(InvalidSignature):
            wire.verify_release_response(dev_files.resp_key.public_key(), stripped, rid, key.public)
        assert decision(svc, rid)["renewable"] is True

    def test_unsigned_without_a_signing_key(self, service_factory, broker, workload):
        svc = service_factory(extra_args=["-broker-url", broker.url], signing=False)
        rid, nonce = register(svc)
        key, req = workload.request(nonce)
        st, _, body = attest(svc, rid, req)
        assert st == 200, body
        assert list(body) == ["releaseId", "sealed"]
        assert Agent.open_release(key, body, rid) == minted_token(broker)

    def test_extra_members_are_ignored(self, svc, broker, workload):
        rid, nonce = register(svc)
        key, req = workload.request(nonce, cert_chain=[b"\x30\x00"])
        req["somethingElse"] = {"x": 1}
        req["evidence"]["unknownMember"] = True
        req["evidence"]["runtimeData"]["more"] = "x"
        data = json.dumps(req).encode() + b" trailing text after the first value"
        st, _, body = attest(svc, rid, data)
        assert st == 200, body
        assert key.open(body["sealed"], wire.release_aad(rid)) == minted_token(broker)


# ---------------------------------------------------------------- refusals --

class TestClaimRefusals:
    def test_replay_after_release(self, svc, broker, workload):
        rid, nonce = register(svc)
        _, req = workload.request(nonce)
        assert attest(svc, rid, req)[0] == 200
        # The same evidence again, and fresh evidence: both refused, no new token.
        for again in (req, workload.request(nonce)[1]):
            st, headers, body = attest(svc, rid, again)
            assert (st, body) == (403, CONSUMED)
            assert headers.get("Retry-After") is None
        assert len(broker.requests) == 1
        assert state_of(svc, rid)["state"] == "released"
        denies = [r for r in records(svc, "attestation decision", rid) if r["decision"] == "deny"]
        assert len(denies) == 2
        assert list(denies[0]) == DENY_KEYS + REQUEST_KEYS + REMOTE_KEYS
        assert denies[0]["level"] == "WARN"
        assert (denies[0]["reason"], denies[0]["detail"], denies[0]["namespace"], denies[0]["tier"]) == (
            "replay", "release already consumed", "team-a", "gold")

    @pytest.mark.parametrize("release_id", ["0" * 32, "not-a-release", "A" * 32])
    def test_unknown_release(self, svc, broker, workload, release_id):
        _, req = workload.request("n" * 32)
        st, _, body = attest(svc, release_id, req)
        assert (st, body) == (403, {"error": "unknown or expired release", "reason": "unknown-release"})
        rec = decision(svc, release_id)
        assert list(rec) == DENY_KEYS + REMOTE_KEYS
        assert not broker.requests

    @pytest.mark.parametrize("data", [
        pytest.param(b"", id="empty"),
        pytest.param(b"not json", id="not-json"),
        pytest.param(b"{\"evidence\": ", id="cut-off"),
        pytest.param(b"[]", id="array"),
        pytest.param(b"{\"evidence\": \"x\"}", id="evidence-string"),
        pytest.param(b"{\"evidence\": {\"report\": \"%%%\"}}", id="bad-base64"),
        pytest.param(b"{\"evidence\": {\"runtimeData\": {\"nonce\": 5}}}", id="nonce-number"),
        pytest.param(b"{\"evidence\": {\"report\": \"" + b"A" * (1 << 20) + b"\"}}", id="over-1MiB"),
    ])
    def test_undecodable_body_leaves_the_release_pending(self, svc, broker, workload, dev_files, data):
        rid, nonce = register(svc)
        st, _, body = attest(svc, rid, data)
        assert (st, body) == (403, {"error": "invalid JSON", "reason": "malformed"})
        assert state_of(svc, rid)["state"] == "pending"
        rec = decision(svc, rid)
        assert list(rec) == DENY_KEYS + REMOTE_KEYS
        assert (rec["reason"], rec["detail"]) == ("malformed", "invalid JSON")
        # No claim was taken: valid evidence still succeeds.
        key, req = workload.request(nonce)
        st, _, body = attest(svc, rid, req)
        assert st == 200, body
        assert Agent.open_release(key, body, rid, dev_files.resp_key.public_key()) == minted_token(broker)

    def test_body_beyond_the_limit_after_a_complete_value_is_ignored(self, svc, broker, workload):
        rid, nonce = register(svc)
        key, req = workload.request(nonce)
        st, _, body = attest(svc, rid, json.dumps(req).encode() + b" " * (1 << 20))
        assert st == 200, body


def _other_signer(f, nonce):
    return {"signer": ed25519.Ed25519PrivateKey.generate()}


def _payload_not_json(f, nonce):
    return {"report": wire.signed_sample(f.sample_key, b"not json")}


def _report_binds_other_key(f, nonce):
    return {"report_data": wire.binding(nonce, EphemeralKey().public), "evidence_report_data": None}


def NOW():
    return int(time.time())


class Prefix(str):
    """An expected error text of which only the beginning is fixed."""


# (id, evidence overrides (dict or function of dev files and nonce), reason, error, claims logged)
REFUSALS = [
    ("nonce-mismatch", {"runtime_nonce": "z" * 32}, "nonce", "attest: nonce: nonce mismatch", False),
    ("nonce-other-case", lambda f, n: {"runtime_nonce": n.upper()}, "nonce", "attest: nonce: nonce mismatch", False),
    ("payload-changed-after-signing", {"tamper_payload": True}, "signature",
     "attest: signature: sample report signature invalid", False),
    ("signed-by-another-key", _other_signer, "signature", "attest: signature: sample report signature invalid", False),
    ("tee-snp", {"tee_type": "snp"}, "tee", 'attest: tee: sample verifier only accepts tee=sample, got "snp"', False),
    ("tee-upper-case", {"tee_type": "SAMPLE"}, "tee",
     'attest: tee: sample verifier only accepts tee=sample, got "SAMPLE"', False),
    ("ephemeral-key-31-bytes", {"ephemeral_pub": os.urandom(31)}, "malformed",
     "attest: malformed: ephemeral public key must be 32 bytes", False),
    ("ephemeral-key-33-bytes", {"ephemeral_pub": os.urandom(33)}, "malformed",
     "attest: malformed: ephemeral public key must be 32 bytes", False),
    ("empty-report", {"report": b""}, "malformed", "attest: malformed: empty report", False),
    ("report-not-json", {"report": b"<xml/>"}, "malformed", Prefix("attest: malformed: sample report: "), False),
    ("payload-not-json", _payload_not_json, "malformed", Prefix("attest: malformed: sample payload: "), False),
    ("unknown-version", {"version": "tolvek-sample-v2"}, "malformed",
     'attest: malformed: unknown sample report version "tolvek-sample-v2"', False),
    ("issued-6m-ago", lambda f, n: {"issued_at": NOW() - 360}, "expired", Prefix("attest: expired: sample report issued 6m"),
     False),
    ("issued-150s-ahead", lambda f, n: {"issued_at": NOW() + 150}, "expired",
     Prefix("attest: expired: sample report issued -2m"), False),
    ("evidence-report-data-wrong", {"evidence_report_data": b"\0" * 64}, "binding",
     "attest: binding: evidence reportData != SHA-512(nonce || ephemeralPubKey)", False),
    ("evidence-report-data-32-bytes", {"evidence_report_data": b"\0" * 32}, "binding",
     "attest: binding: evidence reportData != SHA-512(nonce || ephemeralPubKey)", False),
    ("report-binds-another-key", _report_binds_other_key, "binding",
     "attest: binding: report REPORT_DATA does not bind nonce and ephemeral key", False),
    ("report-without-report-data", {"report_data": b"", "evidence_report_data": None}, "binding",
     "attest: binding: report REPORT_DATA does not bind nonce and ephemeral key", False),
    ("measurement-not-allowed", {"measurement": "b2" * 48}, "measurement",
     f"attest: measurement: measurement {'b2' * 48} is not in allowedMeasurements", True),
    ("measurement-not-hex", {"measurement": "zz"}, "measurement",
     "attest: measurement: claims carry no valid measurement", True),
    ("debug-guest", {"debug": True}, "debug", "attest: debug: guest has debug enabled", True),
]


class TestVerificationRefusals:
    @pytest.mark.parametrize("overrides,reason,error,with_claims", [pytest.param(*r[1:], id=r[0]) for r in REFUSALS])
    def test_refusal_burns_the_release(self, svc, broker, workload, dev_files, overrides, reason, error,
                                       with_claims):
        rid, nonce = register(svc)
        kw = overrides(dev_files, nonce) if callable(overrides) else dict(overrides)
        _, req = workload.request(nonce, **kw)
        st, headers, body = attest(svc, rid, req)
        assert st == 403, body
        assert body["reason"] == reason
        if isinstance(error, Prefix):
            assert body["error"].startswith(error), body
        else:
            assert body["error"] == error
        assert list(body) == ["error", "reason"]
        assert headers.get("Retry-After") is None
        # Refused before a token was asked for.
        assert not broker.requests

        rec = decision(svc, rid)
        assert list(rec) == DENY_KEYS + REQUEST_KEYS + (CLAIM_KEYS if with_claims else []) + REMOTE_KEYS
        assert (rec["decision"], rec["reason"], rec["detail"]) == ("deny", reason, body["error"])
        if with_claims:
            assert rec["tee"] == "sample"

        status = state_of(svc, rid)
        assert (status["state"], status["reason"]) == ("failed", reason)
        # Burned: even valid evidence is refused now.
        st, _, body = attest(svc, rid, workload.request(nonce)[1])
        assert (st, body) == (403, CONSUMED)
        assert not broker.requests

    @pytest.mark.parametrize("refs,svn,reason,error", [
        pytest.param({"minSvn": 2}, 1, "svn", "attest: svn: svn 1 < minSvn 2", id="svn-below-minimum"),
        pytest.param({"teeTypes": ["snp", "tdx"]}, 0, "tee", 'attest: tee: TEE "sample" not in [snp tdx]',
                     id="sample-not-accepted"),
    ])
    def test_policy_refusals(self, service_factory, broker, workload, dev_files, refs, svn, reason, error):
        policy = json.loads(dev_files.refs.read_text())
        policy.update(refs)
        dev_files.refs.write_text(json.dumps(policy))
        svc = service_factory(extra_args=["-broker-url", broker.url])
        rid, nonce = register(svc)
        st, _, body = attest(svc, rid, workload.request(nonce, svn=svn)[1])
        assert (st, body) == (403, {"error": error, "reason": reason})
        rec = decision(svc, rid)
        assert list(rec) == DENY_KEYS + REQUEST_KEYS + CLAIM_KEYS + REMOTE_KEYS
        assert (rec["tee"], rec["measurement"], rec["debug"], rec["svn"]) == ("sample", MEASUREMENT, False, svn)
        assert state_of(svc, rid)["reason"] == reason
        assert not broker.requests

    @pytest.mark.parametrize("low_order_key", [
        pytest.param(bytes(32), id="all-zero"),
        pytest.param(b"\x01" + bytes(31), id="order-4-point"),
    ])
    def test_key_that_cannot_be_sealed_to(self, svc, broker, workload, low_order_key):
        # 32 bytes pass the binding check; the key agreement then yields the
        # all-zero secret, so the minted token cannot be sealed and is dropped.
        rid, nonce = register(svc)
        _, req = workload.request(nonce, ephemeral_pub=low_order_key)
        st, _, body = attest(svc, rid, req)
        assert st == 403, body
        assert body["reason"] == "malformed"
        assert body["error"].startswith("cannot seal to ephemeral key: attest: ecdh: "), body
        assert len(broker.requests) == 1
        assert (state_of(svc, rid)["state"], state_of(svc, rid)["reason"]) == ("failed", "malformed")
        assert list(decision(svc, rid)) == DENY_KEYS + REQUEST_KEYS + CLAIM_KEYS + REMOTE_KEYS
        st, _, body = attest(svc, rid, workload.request(nonce)[1])
        assert (st, body) == (403, CONSUMED)


# ----------------------------------------------------------- broker failures --

class TestBrokerFailures:
    @pytest.mark.parametrize("mode,err", [
        pytest.param("status:500", "broker status 500", id="5xx"),
        pytest.param("status:503", "broker status 503", id="503"),
        pytest.param("status:404", "broker status 404", id="404"),
        pytest.param("garbage", "broker response: ", id="not-json"),
        pytest.param("oversize", "broker response: ", id="over-1MiB"),
    ])
    def test_release_is_handed_back(self, svc, broker, workload, dev_files, mode, err):
        rid, nonce = register(svc)
        broker.mode = mode
        key, req = workload.request(nonce)
        st, headers, body = attest(svc, rid, req)
        assert (st, body) == (502, BROKER_DOWN)
        assert headers.get("Retry-After") is None
        assert state_of(svc, rid)["state"] == "pending"
        (logged,) = records(svc, "identity broker error", rid)
        assert list(logged) == ["time", "level", "msg", "releaseId", "err"]
        assert logged["level"] == "ERROR"
        assert logged["err"].startswith(err), logged
        assert not records(svc, "attestation decision", rid)

        # The same evidence again, with the broker back: released.
        broker.mode = "ok"
        st, _, body = attest(svc, rid, req)
        assert st == 200, body
        assert Agent.open_release(key, body, rid, dev_files.resp_key.public_key()) == minted_token(broker)
        assert len(broker.requests) == 2

    def test_hanging_broker_times_out(self, svc, broker, workload):
        # The one slow case: the service gives the broker 10 s.
        rid, nonce = register(svc)
        broker.mode = "hang"
        _, req = workload.request(nonce)
        st, _, body = attest(svc, rid, req, timeout=40)
        assert (st, body) == (502, BROKER_DOWN)
        assert state_of(svc, rid)["state"] == "pending"
        assert records(svc, "identity broker error", rid)
        broker.release_hang.set()
        broker.mode = "ok"
        assert attest(svc, rid, req)[0] == 200


# ------------------------------------------------------------- concurrency --

def _raw_attest_request(port, release_id, data, declared_length=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    head = (f"POST /v1/releases/{release_id}/attest HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: application/json\r\nContent-Length: {declared_length or len(data)}\r\n\r\n")
    s.sendall(head.encode() + data)
    return s


class TestConcurrency:
    def test_one_release_is_delivered_once(self, svc, broker, workload):
        rid, nonce = register(svc)
        broker.mode = "slow:0.5"
        n = 6
        barrier = threading.Barrier(n)
        results = []
        lock = threading.Lock()

        def go():
            key, req = workload.request(nonce)
            barrier.wait()
            r = attest(svc, rid, req)
            with lock:
                results.append((key, r))

        threads = [threading.Thread(target=go) for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert len(results) == n
        ok = [(k, r) for k, r in results if r[0] == 200]
        refused = [r for _, r in results if r[0] != 200]
        assert len(ok) == 1
        assert len(broker.requests) == 1
        for st, _, body in refused:
            assert st == 403 and body["reason"] == "replay", body
            assert body["error"] in ("release attestation already in progress", "release already consumed")
        key, (_, _, body) = ok[0]
        assert key.open(body["sealed"], wire.release_aad(rid)) == b"tok-1-secret"
        assert state_of(svc, rid)["state"] == "released"

    def test_releases_proceed_in_parallel_without_mixing_tokens(self, svc, broker, workload, dev_files):
        broker.mode = "slow:0.3"
        regs = [register(svc) for _ in range(4)]
        results = {}

        def go(rid, nonce):
            key, req = workload.request(nonce)
            results[rid] = (key, attest(svc, rid, req))

        threads = [threading.Thread(target=go, args=r) for r in regs]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        tokens = set()
        for rid, (key, (st, _, body)) in results.items():
            assert st == 200, body
            tokens.add(Agent.open_release(key, body, rid, dev_files.resp_key.public_key()))
        assert tokens == {f"tok-{i}-secret".encode() for i in range(1, 5)}

    def test_client_gone_during_the_token_request(self, svc, broker, workload, dev_files):
        rid, nonce = register(svc)
        broker.mode = "hang"
        key, req = workload.request(nonce)
        s = _raw_attest_request(svc.port, rid, json.dumps(req).encode())
        wait_for(lambda: len(broker.requests) == 1, what="the token request")
        assert state_of(svc, rid)["state"] == "attesting"
        s.close()
        # Cut short, the token request is a broker failure: the release is handed back.
        wait_for(lambda: state_of(svc, rid)["state"] != "attesting", timeout=30, what="the claim to close")
        broker.release_hang.set()
        assert state_of(svc, rid)["state"] == "pending"
        assert records(svc, "identity broker error", rid)
        assert not records(svc, "attestation decision", rid)

        broker.mode = "ok"
        st, _, body = attest(svc, rid, req)
        assert st == 200, body
        assert Agent.open_release(key, body, rid, dev_files.resp_key.public_key()) == minted_token(broker)

    def test_client_gone_before_the_body_arrived(self, svc, broker, workload):
        rid, nonce = register(svc)
        data = json.dumps(workload.request(nonce)[1]).encode()
        s = _raw_attest_request(svc.port, rid, data[:20], declared_length=len(data))
        time.sleep(0.2)
        s.close()
        # Nothing was claimed; a registration afterwards proves the service is serving.
        register(svc)
        assert state_of(svc, rid)["state"] == "pending"
        assert not broker.requests
        assert not records(svc, "attestation decision", rid)

    def test_sigterm_lets_an_attestation_in_progress_finish(self, svc, broker, workload, dev_files):
        rid, nonce = register(svc)
        broker.mode = "slow:2"
        key, req = workload.request(nonce)
        out = {}
        t = threading.Thread(target=lambda: out.update(r=attest(svc, rid, req)))
        t.start()
        wait_for(lambda: len(broker.requests) == 1, what="the token request")
        svc.proc.send_signal(signal.SIGTERM)
        t.join(30)
        st, _, body = out["r"]
        assert st == 200, body
        assert Agent.open_release(key, body, rid, dev_files.resp_key.public_key()) == minted_token(broker)
        assert svc.proc.wait(timeout=15) == 0


# ---------------------------------------------------------- the agent tool --

def run_tool(*args, timeout=60):
    r = subprocess.run([str(AGENT_TOOL)] + [str(a) for a in args], capture_output=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    lines = [json.loads(line) for line in r.stdout.decode().splitlines() if line.strip()]
    return r.returncode, lines, r.stderr.decode()


def step(lines, name):
    found = [line for line in lines if line["step"] == name]
    assert len(found) == 1, lines
    return found[0]


@pytest.mark.skipif(not AGENT_TOOL.exists(), reason="agent tool not built")
class TestAgentTool:
    @pytest.fixture
    def keys(self, tmp_path):
        out = tmp_path / "keys"
        rc, lines, err = run_tool("keygen", "-out", out, "-measurement", "0x" + MEASUREMENT.upper())
        assert rc == 0, (lines, err)
        return out, step(lines, "keygen")

    @pytest.fixture
    def tool_svc(self, service_factory, broker, keys):
        out, _ = keys
        return service_factory(extra_args=["-broker-url", broker.url, "-reference-values", out / "reference-values.json",
                                           "-sample-dev-pubkey", out / "sample-dev.pub.pem",
                                           "-response-signing-key", out / "response-signing.pem"])

    def attest_args(self, svc, keys, rid, nonce, *extra):
        out, _ = keys
        return ["attest", "-service", svc.url(""), "-release", rid, "-nonce", nonce, "-sample-key",
                out / "sample-dev.pem", "-measurement", MEASUREMENT, *extra]

    def test_keygen_files(self, keys):
        out, line = keys
        assert line["measurement"] == MEASUREMENT
        for name in ("sample-dev.pem", "response-signing.pem"):
            assert (out / name).stat().st_mode & 0o777 == 0o600
        assert out.stat().st_mode & 0o777 == 0o700
        refs = json.loads((out / "reference-values.json").read_text())
        assert refs == {"allowedMeasurements": [MEASUREMENT], "allowDebug": False, "minSvn": 0, "teeTypes": ["sample"]}
        # Existing keys are never overwritten.
        before = (out / "sample-dev.pem").read_bytes()
        rc, lines, _ = run_tool("keygen", "-out", out)
        assert rc == 1 and step(lines, "error")["error"].endswith("File exists")
        assert (out / "sample-dev.pem").read_bytes() == before

    def test_attest_verifies_and_opens(self, tool_svc, broker, keys):
        out, _ = keys
        rid, nonce = register(tool_svc)
        rc, lines, err = run_tool(*self.attest_args(tool_svc, keys, rid, nonce, "-attest-response-pubkey",
                                                    out / "response-signing.pub.pem", "-show-token"))
        assert rc == 0, (lines, err)
        assert [line["step"] for line in lines] == ["evidence", "attest", "signature", "opened"]
        assert step(lines, "attest")["status"] == 200
        assert step(lines, "signature") == {"step": "signature", "checked": True, "verified": True}
        opened = step(lines, "opened")
        assert opened["token"].encode() == minted_token(broker)
        assert opened["tokenBytes"] == len(minted_token(broker))
        assert state_of(tool_svc, rid)["state"] == "released"

    def test_token_is_shown_only_on_request(self, tool_svc, broker, keys):
        rid, nonce = register(tool_svc)
        r = subprocess.run([str(AGENT_TOOL)] + [str(a) for a in self.attest_args(tool_svc, keys, rid, nonce)],
                           capture_output=True, timeout=60)
        assert r.returncode == 0, r
        assert b"secret" not in r.stdout + r.stderr
        lines = [json.loads(x) for x in r.stdout.decode().splitlines()]
        assert step(lines, "signature") == {"step": "signature", "checked": False, "present": True}

    def test_wrong_response_key_fails(self, tool_svc, broker, keys, dev_files):
        rid, nonce = register(tool_svc)
        # dev_files holds another response key pair than the one the service signs with.
        rc, lines, _ = run_tool(*self.attest_args(tool_svc, keys, rid, nonce, "-attest-response-pubkey",
                                                  dev_files.resp_pub, "-show-token"))
        assert rc == 1
        assert "signature" in step(lines, "error")["error"]
        assert not [line for line in lines if line["step"] == "opened"]

    # The renewal members are part of what the signature covers: with a response key nothing of them is printed
    # before the signature verified; without one they are printed as before, beside an unchecked signature.
    @pytest.mark.parametrize("which_key,steps", [
        ("service's", ["evidence", "attest", "signature", "renewal", "opened"]),
        ("another", ["evidence", "attest", "error"]),
        ("none", ["evidence", "attest", "renewal", "signature", "opened"]),
    ])
    def test_renewal_is_printed_only_once_trusted(self, tool_svc, broker, keys, dev_files, which_key, steps):
        out, _ = keys
        rid, nonce = register(tool_svc, renewUntil="2999-06-01T14:30:05.25+02:00")
        extra = {"service's": ["-attest-response-pubkey", out / "response-signing.pub.pem"],
                 "another": ["-attest-response-pubkey", dev_files.resp_pub], "none": []}[which_key]
        rc, lines, err = run_tool(*self.attest_args(tool_svc, keys, rid, nonce, *extra))
        assert [line["step"] for line in lines] == steps, (lines, err)
        assert rc == (1 if "error" in steps else 0)
        if "renewal" in steps:
            renewal = step(lines, "renewal")
            assert len(renewal["renewalId"]) == 64
            assert wire.utc_text(renewal["renewUntil"]) == "2999-06-01T12:30:05.25Z"

    def test_refusal_is_reported(self, tool_svc, broker, keys):
        rid, nonce = register(tool_svc)
        args = self.attest_args(tool_svc, keys, rid, nonce, "-debug")
        rc, lines, _ = run_tool(*args)
        assert rc == 1
        assert step(lines, "attest")["status"] == 403
        assert step(lines, "error") == {"step": "error", "status": 403, "error": "attest: debug: guest has debug enabled",
                                        "reason": "debug"}

    def test_https_with_a_private_ca(self, service_factory, broker, keys, tmp_path):
        out, _ = keys
        cert, key = self_signed_cert(tmp_path)
        svc = service_factory(extra_args=["-broker-url", broker.url, "-tls-cert", cert, "-tls-key", key,
                                          "-reference-values", out / "reference-values.json",
                                          "-sample-dev-pubkey", out / "sample-dev.pub.pem"])
        svc.scheme = "https"
        ctx = ssl.create_default_context(cafile=str(cert))
        rid, nonce = register(svc, context=ctx)
        # Not trusted without the CA file: nothing is sent, the release stays pending.
        rc, lines, _ = run_tool(*self.attest_args(svc, keys, rid, nonce))
        assert rc == 1 and step(lines, "error")
        assert not broker.requests
        assert state_of(svc, rid, context=ctx)["state"] == "pending"
        rc, lines, err = run_tool(*self.attest_args(svc, keys, rid, nonce, "-cacert", cert))
        assert rc == 0, (lines, err)
        assert step(lines, "opened")["tokenBytes"] == len(minted_token(broker))
        assert state_of(svc, rid, context=ctx)["state"] == "released"

    def test_usage(self):
        rc, _, err = run_tool("attest", "-service", "http://127.0.0.1:1")
        assert rc == 2 and "-release" in err
        rc, _, err = run_tool("frobnicate")
        assert rc == 2
        rc, _, err = run_tool("renew", "-service", "http://127.0.0.1:1")
        assert rc == 2 and "-renewal-state" in err
