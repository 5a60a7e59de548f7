"""Renewals over HTTP with the independent Python agent, and /metrics as a
scraper sees it (promtool, a scraper that reads one byte a second)."""
import datetime
import json
import re
import shutil
import socket
import subprocess
import threading
import time

import pytest

import agent as wire
from agent import Agent, EphemeralKey
from conftest import BUILD, EXE, MEASUREMENT, auth, http
from test_attestation import attest, register, records, wait_for

pytestmark = pytest.mark.skipif(not EXE.exists(), reason="service not built")

INTERVAL = 1.0  # -renew-min-interval of these services, seconds
DENY_KEYS = ["time", "level", "msg", "decision", "reason", "detail"]
RECORD_KEYS = ["renewalId", "releaseId", "namespace", "agent", "session", "tier"]
CLAIM_KEYS = ["tee", "measurement", "debug", "svn"]
RENEW_KEYS = ["time", "level", "msg", "decision", "renewalId", "releaseId", "namespace", "agent", "session", "user",
              "tier", "tee", "measurement", "ttlSeconds", "renewUntil", "remote"]


def rfc3339(seconds_from_now):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


@pytest.fixture
def svc(service_factory, broker):
    return service_factory(extra_args=["-broker-url", broker.url, "-renew-min-interval", f"{int(INTERVAL)}s"])


@pytest.fixture
def workload(dev_files):
    return Agent(dev_files.sample_key, MEASUREMENT)


class Renewable:
    """One renewal: the ID, the ephemeral key the release was sealed to and
    the deadline."""

    def __init__(self, svc, workload, renew_in=3600, ttl=600):
        rid, nonce = register(svc, renewUntil=rfc3339(renew_in), ttlSeconds=ttl)
        key, body = workload.request(nonce)
        st, _, out = attest(svc, rid, body)
        assert st == 200, out
        self.svc, self.workload, self.key = svc, workload, key
        self.release_id = rid
        self.id = out["renewalId"]
        self.renew_until = out["renewUntil"]
        self.last_attempt = 0.0

    def challenge(self, renewal_id=None):
        st, headers, data = http("GET", self.svc.url(f"/v1/renewals/{renewal_id or self.id}/challenge"))
        return st, headers, json.loads(data)

    def fresh(self):
        st, _, out = self.challenge()
        assert st == 200, out
        return out["nonce"]

    def wait_interval(self):
        gap = self.last_attempt + INTERVAL + 0.05 - time.monotonic()
        if gap > 0:
            time.sleep(gap)

    def post(self, body, renewal_id=None, timeout=30):
        """(status, headers, parsed body); `body` is a dict or exact bytes."""
        self.last_attempt = time.monotonic()
        st, headers, data = http("POST", self.svc.url(f"/v1/renewals/{renewal_id or self.id}"), body=body,
                                 headers={"Content-Type": "application/json"}, timeout=timeout)
        return st, headers, json.loads(data)

    def renew(self, nonce, **overrides):
        return self.post(self.workload.renew_request(self.key, nonce, **overrides))


def metric(svc, name, reason=None):
    st, headers, data = http("GET", svc.url("/metrics"))
    assert st == 200
    label = "" if reason is None else '{reason="%s"}' % reason
    m = re.search(r"^%s%s (\d+)$" % (re.escape(name), re.escape(label)), data.decode(), re.M)
    return int(m.group(1)) if m else 0


# ------------------------------------------------------------------ success --

class TestRenewal:
    def test_challenge_then_renewal_delivers_a_fresh_sealed_token(self, svc, broker, workload, dev_files):
        r = Renewable(svc, workload, ttl=600)
        st, headers, ch = r.challenge()
        assert st == 200
        assert headers["Content-Type"] == "application/json"
        assert re.fullmatch(r"[A-Za-z0-9_-]{43}", ch["nonce"]), ch
        assert ch["expiresAt"].endswith("Z")

        st, headers, out = r.renew(ch["nonce"])
        assert st == 200, out
        assert "Retry-After" not in headers
        assert out["renewalId"] == r.id
        assert out["renewUntil"] == r.renew_until
        token = Agent.open_renewal(r.key, out, r.id, ch["nonce"], response_pub=dev_files.resp_key.public_key())
        assert token == f"tok-{len(broker.requests)}-secret".encode()
        # The broker is asked for the recorded principal, nonce never sent.
        asked = json.loads(broker.requests[-1]["body"])
        assert asked["ttlSeconds"] == 600 and asked["user"] == "alice" and "nonce" not in asked

        rec = [x for x in records(svc, "renewal decision") if x.get("renewalId") == r.id]
        assert len(rec) == 1 and list(rec[0].keys()) == RENEW_KEYS, rec
        assert rec[0]["decision"] == "renew" and rec[0]["ttlSeconds"] == 600

        # And again after the interval, with a new challenge and a new token.
        r.wait_interval()
        n2 = r.fresh()
        st, _, out2 = r.renew(n2)
        assert st == 200, out2
        assert Agent.open_renewal(r.key, out2, r.id, n2) == f"tok-{len(broker.requests)}-secret".encode()
        assert metric(svc, "tolvek_attest_renewal_success_total") == 2

    def test_lifetime_is_cut_to_the_renewal_period(self, svc, broker, workload):
        r = Renewable(svc, workload, renew_in=120, ttl=3600)
        st, _, out = r.renew(r.fresh())
        assert st == 200, out
        ttl = json.loads(broker.requests[-1]["body"])["ttlSeconds"]
        assert 100 <= ttl <= 119, ttl


# -------------------------------------------------------- the failure table --

def _malformed(r):
    return r.post(b'{"evidence":')


def _unknown(r):
    return r.post(r.workload.renew_request(r.key, "x"), renewal_id="f" * 64)


def _other_key(r):
    return r.renew(r.fresh(), ephemeral_pub=EphemeralKey().public)


def _no_challenge(r):
    return r.renew("no-challenge-was-fetched")


def _rate_limited(r):
    r.renew("first attempt without a challenge")
    return r.renew(r.fresh())


def _wrong_nonce(r):
    r.fresh()
    return r.renew("not-the-challenge-0123456789")


def _measurement(r):
    return r.renew(r.fresh(), measurement="b2" * 48)


def _debug(r):
    return r.renew(r.fresh(), debug=True)


def _bad_signature(r):
    return r.renew(r.fresh(), tamper_payload=True)


def _broker_down(r):
    r.svc_broker.mode = "status:500"
    return r.renew(r.fresh())


FAILURES = [
    # name, action, status, reason, error (exact, or a prefix ending in ...), Retry-After, logged with
    ("malformed body", _malformed, 400, "malformed", "invalid JSON", None, "deny"),
    ("unknown renewal", _unknown, 404, "unknown-renewal", "unknown renewal", None, "deny"),
    ("ephemeral key differs", _other_key, 403, "binding", "ephemeral key differs from the initially attested key",
     None, "record"),
    ("no challenge", _no_challenge, 403, "nonce", "no outstanding (unexpired) challenge; fetch a new one", None,
     "record"),
    ("previous attempt within the interval", _rate_limited, 429, "rate-limited", "at most one renewal per 1s", "1",
     "record"),
    ("evidence answers another nonce", _wrong_nonce, 403, "nonce", "attest: nonce: ...", None, "record"),
    ("report signature invalid", _bad_signature, 403, "signature", "attest: signature: ...", None, "record"),
    ("measurement changed", _measurement, 403, "measurement", "measurement differs from the initial attestation",
     None, "claims"),
    ("appraisal refused", _debug, 403, "debug", "attest: debug: guest has debug enabled", None, "claims"),
    ("identity broker fails", _broker_down, 502, "broker", "identity broker unavailable", None, "error"),
]


@pytest.mark.parametrize("name,action,status,reason,error,retry_after,logged", FAILURES, ids=[f[0] for f in FAILURES])
def test_failure_table(svc, broker, workload, name, action, status, reason, error, retry_after, logged):
    r = Renewable(svc, workload)
    r.svc_broker = broker
    before = metric(svc, "tolvek_attest_renewal_failure_total", reason)
    st, headers, out = action(r)
    assert st == status, out
    assert out["reason"] == reason
    if error.endswith("..."):
        assert out["error"].startswith(error[:-3]), out
    else:
        assert out["error"] == error
    assert headers.get("Retry-After") == retry_after
    assert metric(svc, "tolvek_attest_renewal_failure_total", reason) == before + 1

    denies = [x for x in records(svc, "renewal decision") if x.get("decision") == "deny" and x["reason"] == reason]
    if logged == "error":
        assert denies == []
        err = records(svc, "identity broker error")
        assert len(err) == 1 and err[0]["renewalId"] == r.id and err[0]["level"] == "ERROR"
    else:
        assert denies, records(svc, "renewal decision")
        keys = list(denies[-1].keys())
        want = DENY_KEYS + (RECORD_KEYS if logged in ("record", "claims") else []) + \
            (CLAIM_KEYS if logged == "claims" else []) + ["remote"]
        assert keys == want, keys
        assert denies[-1]["level"] == "WARN"
    # Whatever went wrong, the next attempt after the interval is judged on its own.
    broker.mode = "ok"
    if status != 404:
        r.wait_interval()
        st, _, out = r.renew(r.fresh())
        assert st == 200, out


def test_renewal_period_ended(svc, workload):
    r = Renewable(svc, workload, renew_in=2)
    deadline = wire.parse_rfc3339(r.renew_until)[0] + 1
    time.sleep(max(0.0, deadline - time.time()))
    st, _, out = r.challenge()
    assert (st, out) == (410, {"error": "renewal period ended", "reason": "renewal-ended"})
    st, headers, out = r.renew("any")
    assert (st, out) == (410, {"error": "renewal period ended", "reason": "renewal-ended"})
    assert "Retry-After" not in headers


def test_challenge_of_unknown_renewal(svc):
    st, _, data = http("GET", svc.url(f"/v1/renewals/{'0' * 64}/challenge"))
    assert (st, json.loads(data)) == (404, {"error": "unknown renewal", "reason": "unknown-renewal"})


def test_a_challenge_is_used_once(svc, workload):
    r = Renewable(svc, workload)
    nonce = r.fresh()
    assert r.renew(nonce)[0] == 200
    r.wait_interval()
    st, _, out = r.renew(nonce)
    assert (st, out["reason"]) == (403, "nonce")
    # A second challenge replaces the first.
    r.wait_interval()
    n1, n2 = r.fresh(), r.fresh()
    assert r.renew(n1)[0] == 403  # evidence for the replaced challenge; consumes n2
    r.wait_interval()
    n3 = r.fresh()
    assert r.renew(n3)[0] == 200
    assert n1 != n2 != n3


# -------------------------------------------------------------- concurrency --

def test_racing_renewals_one_wins(svc, broker, workload):
    r = Renewable(svc, workload)
    nonce = r.fresh()
    body = r.workload.renew_request(r.key, nonce)
    broker.mode = "slow:1"  # the winner stays in flight for a second
    results = []
    lock = threading.Lock()

    def go():
        st, headers, out = http("POST", svc.url(f"/v1/renewals/{r.id}"), body=body,
                                headers={"Content-Type": "application/json"}, timeout=30)
        with lock:
            results.append((st, headers.get("Retry-After"), json.loads(out)))

    threads = [threading.Thread(target=go) for _ in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert len(results) == 5
    wins = [x for x in results if x[0] == 200]
    assert len(wins) == 1, results
    for st, retry, out in results:
        if st != 200:
            assert (st, retry, out["reason"]) == (429, "1", "rate-limited"), results
            assert out["error"] in ("renewal already in progress", "at most one renewal per 1s")
    assert metric(svc, "tolvek_attest_renewal_success_total") == 1


def test_client_disconnect_mid_renewal_clears_the_attempt(svc, broker, workload):
    r = Renewable(svc, workload)
    nonce = r.fresh()
    body = json.dumps(r.workload.renew_request(r.key, nonce)).encode()
    broker.mode = "hang"
    before = len(broker.requests)
    with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as s:
        s.sendall(b"POST /v1/renewals/" + r.id.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        wait_for(lambda: len(broker.requests) > before, what="the broker call")
    # The client is gone; the broker answers nothing and lets go.
    broker.mode = "ok"
    broker.release_hang.set()
    wait_for(lambda: records(svc, "identity broker error"), what="the failed mint")
    r.last_attempt = time.monotonic()
    r.wait_interval()
    st, _, out = r.renew(r.fresh())
    assert st == 200, out


# ------------------------------------------------------------------- metrics --

def test_metrics_text_is_valid_and_counts(svc, broker, workload):
    r = Renewable(svc, workload)
    r.renew("no challenge")
    r.renew(r.fresh())  # rate limited
    r.wait_interval()
    assert r.renew(r.fresh())[0] == 200
    st, headers, data = http("GET", svc.url("/metrics"))
    assert st == 200
    assert headers["Content-Type"] == "text/plain; version=0.0.4"
    text = data.decode()
    assert 'tolvek_attest_renewal_failure_total{reason="nonce"} 1\n' \
           'tolvek_attest_renewal_failure_total{reason="rate-limited"} 1\n' in text
    assert "tolvek_attest_renewal_success_total 1\n" in text
    assert "tolvek_attest_renewals_active 1\n" in text
    assert "tolvek_attest_success_total 1\n" in text
    assert text.splitlines()[-3].startswith("# HELP tolvek_build_info ")
    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool not installed (scripts/install-deps installs it)")
    p = subprocess.run([promtool, "check", "metrics"], input=data, capture_output=True, timeout=30)
    assert p.returncode == 0, (p.stdout, p.stderr)


def test_slow_scraper_does_not_hold_up_attestations(svc, broker, workload):
    # A scraper that has sent its request and reads the answer one byte a
    # second, with a receive buffer as small as the kernel allows.
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
    s.connect(("127.0.0.1", svc.port))
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    got = [s.recv(1)]
    stop = threading.Event()

    def trickle():
        while not stop.is_set() and got[-1]:
            time.sleep(1)
            try:
                got.append(s.recv(1))
            except OSError:
                return

    t = threading.Thread(target=trickle, daemon=True)
    t.start()
    try:
        # Registrations, attestations and their counters go on meanwhile; each
        # request has its own bound.
        for _ in range(5):
            rid, nonce = register(svc)
            key, body = workload.request(nonce)
            st, _, out = attest(svc, rid, body, timeout=10)
            assert st == 200, out
        st, _, data = http("GET", svc.url("/metrics"), timeout=10)
        assert st == 200 and b"tolvek_attest_success_total 5\n" in data
        assert t.is_alive() and len(got) < 20  # the slow scrape is still going
    finally:
        stop.set()
        s.close()
        t.join(5)


# ------------------------------------------------------------ the agent tool --

AGENT_TOOL = BUILD / "tolvek-agent"


@pytest.mark.skipif(not AGENT_TOOL.exists(), reason="agent tool not built")
def test_agent_tool_renews_with_the_kept_key(service_factory, broker, tmp_path):
    from test_attestation import run_tool, step
    keys = tmp_path / "keys"
    rc, lines, err = run_tool("keygen", "-out", keys, "-measurement", MEASUREMENT)
    assert rc == 0, (lines, err)
    svc = service_factory(extra_args=["-broker-url", broker.url, "-reference-values", keys / "reference-values.json",
                                      "-sample-dev-pubkey", keys / "sample-dev.pub.pem",
                                      "-response-signing-key", keys / "response-signing.pem",
                                      "-renew-min-interval", "1s"])
    rid, nonce = register(svc, renewUntil=rfc3339(600))
    state = tmp_path / "renewal.state"
    common = ["-service", svc.url(""), "-sample-key", keys / "sample-dev.pem", "-measurement", MEASUREMENT,
              "-attest-response-pubkey", keys / "response-signing.pub.pem"]
    rc, lines, err = run_tool("attest", "-release", rid, "-nonce", nonce, "-renewal-state", state, *common)
    assert rc == 0, (lines, err)
    renewal_id = step(lines, "renewal")["renewalId"]
    assert step(lines, "saved")["renewalState"] == str(state)
    assert state.stat().st_mode & 0o777 == 0o600

    rc, lines, err = run_tool("renew", "-renewal-state", state, "-show-token", *common)
    assert rc == 0, (lines, err)
    assert [x["step"] for x in lines] == ["challenge", "evidence", "renew", "signature", "opened"]
    assert step(lines, "evidence")["renewalId"] == renewal_id
    assert step(lines, "signature") == {"step": "signature", "checked": True, "verified": True}
    assert step(lines, "opened")["token"].encode() == f"tok-{len(broker.requests)}-secret".encode()

    # Straight away again: refused by the rate limit, with the hint shown.
    rc, lines, _ = run_tool("renew", "-renewal-state", state, *common)
    assert rc == 1
    assert step(lines, "retry")["retryAfter"] == "1"
    assert step(lines, "error")["reason"] == "rate-limited"
