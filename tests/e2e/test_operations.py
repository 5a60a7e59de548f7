"""What an operator watches: /readyz against a store that stops working (a stopped PostgreSQL, a local
journal that refuses writes), the store metrics and log records that go with it, and the client's address
on the records of decisions and refused logins."""
import http.client as httpclient
import json
import re
import secrets
import shutil
import subprocess
import time

import pytest

from agent import Agent
from conftest import EXE, MEASUREMENT, auth, http
from pg_server import PgServer
from test_trustee import HOST_DATA, EphemeralKey, SigningKey, TrusteeStub, snp_evidence, start_service_by_url
from test_trustee import MEASUREMENT as SNP_MEASUREMENT
from test_trustee import attest as attest_trustee
from test_trustee import register as register_trustee
from test_trustee import write_trustee_files

pytestmark = pytest.mark.skipif(not EXE.exists(), reason="service not built")


def wait_for(cond, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = cond()
        if got:
            return got
        time.sleep(0.05)
    return cond()


def readyz(svc):
    st, headers, body = http("GET", svc.url("/readyz"))
    assert headers["Cache-Control"] == "no-store"
    return st, body.decode()


def samples(svc):
    """{(name, frozenset of label pairs)}: value of one scrape, and its raw text."""
    st, _, raw = http("GET", svc.url("/metrics"))
    assert st == 200
    out = {}
    for line in raw.decode().splitlines():
        if line and not line.startswith("#"):
            m = re.fullmatch(r'([a-z_]+)(?:\{(.*)\})? (\S+)', line)
            assert m, line
            out[(m.group(1), frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or "")))] = \
                float(m.group(3))
    return out, raw


def failures(metrics, op):
    return metrics[("tolvek_attest_store_failures_total", frozenset({("op", op)}))]


def up(metrics):
    return metrics[("tolvek_attest_store_up", frozenset())]


def promtool_accepts(raw):
    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool not installed (scripts/install-deps installs it)")
    p = subprocess.run([promtool, "check", "metrics"], input=raw, capture_output=True, timeout=30)
    assert p.returncode == 0, (p.stdout, p.stderr)


def register(svc, nonce=None):
    body = {"namespace": "ops", "agent": "a", "session": "s", "user": "u", "tier": "gold", "ttlSeconds": 600,
            "nonce": nonce or secrets.token_hex(16)}
    st, _, data = http("POST", svc.url("/v1/releases"), body=body, headers=auth())
    return st, (json.loads(data) if data else None), body["nonce"]


def logged(svc, msg):
    return [r for r in svc.records() if r["msg"] == msg]


# ------------------------------------------------------------ PostgreSQL --

@pytest.fixture(scope="module")
def pg():
    server = PgServer()
    yield server
    server.stop()


def test_readiness_follows_a_stopped_database(pg, broker, service_factory):
    svc = service_factory(["-broker-url", broker.url, "-state-backend", "postgres",
                           "-state-dsn-file", str(pg.dsn_file), "-state-schema", "e2e_ready"])
    assert readyz(svc) == (200, "ready\n")
    st, _, nonce = register(svc)
    assert st == 201
    # A refusal inside a section (a nonce still held) is the caller's, not the store's.
    assert register(svc, nonce)[0] == 409
    metrics, raw = samples(svc)
    assert up(metrics) == 1
    assert all(failures(metrics, op) == 0 for op in ("persist", "append", "section", "catch_up", "poll", "compact"))
    polled = wait_for(lambda: samples(svc)[0][("tolvek_attest_store_last_poll_success_timestamp_seconds",
                                                frozenset())])
    assert abs(polled - time.time()) < 60
    promtool_accepts(raw)

    pg.halt()
    try:
        got = wait_for(lambda: readyz(svc)[0] == 503 and readyz(svc))
        assert got and got[1] == "not ready: release store failing (poll)\n", got
        # Liveness stays: the process serves.
        assert http("GET", svc.url("/healthz"))[0] == 200
        metrics, raw = samples(svc)
        assert up(metrics) == 0 and failures(metrics, "poll") >= 1
        promtool_accepts(raw)
        # A registration meanwhile fails in the store and says so.
        assert register(svc)[0] == 500
        failing = logged(svc, "store failing")
        assert len(failing) == 1, failing
        assert failing[0]["level"] == "WARN" and failing[0]["op"] == "poll" and failing[0]["err"]
    finally:
        pg.resume()

    assert wait_for(lambda: readyz(svc) == (200, "ready\n"), timeout=30)
    recovered = logged(svc, "store recovered")
    assert len(recovered) == 1, recovered
    assert recovered[0]["level"] == "INFO" and recovered[0]["op"] in ("poll", "section", "catch_up", "persist")
    assert re.fullmatch(r"[0-9.hms]+", recovered[0]["down"]) and recovered[0]["down"] != "0s", recovered
    metrics, _ = samples(svc)
    assert up(metrics) == 1
    after = metrics[("tolvek_attest_store_last_poll_success_timestamp_seconds", frozenset())]
    assert after > polled
    assert register(svc)[0] == 201


# --------------------------------------------------------- local journal --

# Injects the disk faults of a real process: while the file <dir>/pwrite exists every pwrite fails with EIO,
# and while <dir>/ftruncate exists every ftruncate does. The journal writes with pwrite and cuts a failed
# write back off its file with ftruncate; when that cut fails too it refuses every later write.
FAULT_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>
static int armed(const char* what) {
  const char* dir = getenv("OPS_TEST_FAULT_DIR");
  char path[PATH_MAX];
  if (dir == NULL || snprintf(path, sizeof path, "%s/%s", dir, what) >= (int)sizeof path) return 0;
  return access(path, F_OK) == 0;
}
#define FAIL_WHEN_ARMED(what) if (armed(what)) { errno = EIO; return -1; }
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  FAIL_WHEN_ARMED("pwrite");
  ssize_t (*real)(int, const void*, size_t, off_t) = dlsym(RTLD_NEXT, "pwrite");
  return real(fd, buf, n, off);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  FAIL_WHEN_ARMED("pwrite");
  ssize_t (*real)(int, const void*, size_t, off_t) = dlsym(RTLD_NEXT, "pwrite64");
  return real(fd, buf, n, off);
}
int ftruncate(int fd, off_t len) {
  FAIL_WHEN_ARMED("ftruncate");
  int (*real)(int, off_t) = dlsym(RTLD_NEXT, "ftruncate");
  return real(fd, len);
}
int ftruncate64(int fd, off_t len) {
  FAIL_WHEN_ARMED("ftruncate");
  int (*real)(int, off_t) = dlsym(RTLD_NEXT, "ftruncate64");
  return real(fd, len);
}
"""


@pytest.fixture
def faulty_journal(service_factory, broker, tmp_path):
    """(service on a local journal with the fault shim loaded, the folder whose files arm the faults)."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler for the fault shim")
    src = tmp_path / "disk_faults.c"
    src.write_text(FAULT_SHIM)
    shim = tmp_path / "disk_faults.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(shim), str(src), "-ldl"], check=True, timeout=60)
    faults = tmp_path / "faults"
    faults.mkdir()
    svc = service_factory(["-broker-url", broker.url, "-store-path", str(tmp_path / "releases.jsonl")],
                          env={"LD_PRELOAD": str(shim), "OPS_TEST_FAULT_DIR": str(faults)})
    return svc, faults


def test_a_journal_that_refuses_writes_makes_the_service_not_ready(faulty_journal):
    svc, faults = faulty_journal
    assert register(svc)[0] == 201
    assert readyz(svc) == (200, "ready\n")

    # The next write fails and cannot be cut back off the file.
    (faults / "pwrite").touch()
    (faults / "ftruncate").touch()
    assert register(svc)[0] == 500
    assert readyz(svc) == (503, "not ready: release store refuses writes\n")
    # It stays so once the disk works again: only a restart mends it.
    (faults / "pwrite").unlink()
    (faults / "ftruncate").unlink()
    assert register(svc)[0] == 500
    assert readyz(svc) == (503, "not ready: release store refuses writes\n")

    metrics, raw = samples(svc)
    assert up(metrics) == 0
    assert failures(metrics, "persist") == 2 and failures(metrics, "compact") == 0
    promtool_accepts(raw)
    failing = logged(svc, "store failing")
    assert len(failing) == 1, failing
    assert failing[0]["level"] == "WARN" and failing[0]["op"] == "persist"
    assert "release store write" in failing[0]["err"], failing
    assert not logged(svc, "store recovered")


def test_a_failed_write_refuses_every_later_change_until_a_restart_replays_the_file(faulty_journal):
    svc, faults = faulty_journal
    st, kept, _ = register(svc)
    assert st == 201
    # The write fails but is cut back off the file: memory may still have gone
    # ahead of the disk, so the store refuses until a restart replays the file.
    (faults / "pwrite").touch()
    assert register(svc)[0] == 500
    (faults / "pwrite").unlink()
    assert register(svc)[0] == 500
    assert readyz(svc) == (503, "not ready: release store refuses writes\n")
    metrics, _ = samples(svc)
    assert up(metrics) == 0 and failures(metrics, "persist") == 2
    assert [r["op"] for r in logged(svc, "store failing")] == ["persist"]

    svc.stop()
    svc.start()
    assert readyz(svc) == (200, "ready\n")
    st, _, data = http("GET", svc.url(f"/v1/releases/{kept['releaseId']}"), headers=auth())
    assert st == 200 and json.loads(data)["state"] == "pending", data
    assert register(svc)[0] == 201
    metrics, _ = samples(svc)
    assert up(metrics) == 1 and failures(metrics, "persist") == 0


# ------------------------------------------------------- remote address --

def call(svc, method, path, body=None, headers=None):
    """(status, "ip:port" of this end of the connection)."""
    conn = httpclient.HTTPConnection("127.0.0.1", svc.port, timeout=30)
    try:
        conn.connect()
        host, port = conn.sock.getsockname()[:2]
        data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
        conn.request(method, path, body=data, headers=headers or {})
        resp = conn.getresponse()
        resp.read()
        return resp.status, f"{host}:{port}"
    finally:
        conn.close()


def test_decision_and_refused_login_records_carry_the_client_address(service_factory, broker, dev_files):
    svc = service_factory(["-broker-url", broker.url])
    agent = Agent(dev_files.sample_key, MEASUREMENT)
    nonce = secrets.token_hex(16)
    reg = {"namespace": "ops", "agent": "a", "session": "s", "user": "u", "ttlSeconds": 600, "nonce": nonce}
    st, reg_from = call(svc, "POST", "/v1/releases", reg, auth())
    assert st == 201
    rid = [r for r in svc.records() if r["msg"] == "release registered"][-1]["releaseId"]
    _, good = agent.request(nonce)
    cases = [
        # (what, method, path, body, headers, status, record msg, level)
        ("registration", None, None, None, None, None, "release registered", "INFO"),
        ("refused login", "GET", f"/v1/releases/{rid}", None, auth("wrong-token-0123456789abcdef"), 401,
         "operator request refused: missing or invalid bearer token", "WARN"),
        ("attestation denied", "POST", f"/v1/releases/{'0' * 32}/attest", b"not json",
         {"Content-Type": "application/json"}, 403, "attestation decision", "WARN"),
        ("attestation released", "POST", f"/v1/releases/{rid}/attest", good,
         {"Content-Type": "application/json"}, 200, "attestation decision", "INFO"),
        ("renewal denied", "POST", f"/v1/renewals/{'0' * 64}", b"{", {"Content-Type": "application/json"}, 400,
         "renewal decision", "WARN"),
    ]
    for what, method, path, body, headers, status, msg, level in cases:
        if method is None:
            addr = reg_from
        else:
            st, addr = call(svc, method, path, body, headers)
            assert st == status, what
        rec = wait_for(lambda: [r for r in svc.records() if r["msg"] == msg and r.get("remote") == addr])
        assert rec, (what, addr, [r for r in svc.records() if r["msg"] == msg])
        assert rec[-1]["level"] == level, (what, rec)


# ------------------------------------------------------ attestation service --

def test_with_a_fetched_key_set_the_service_is_ready_and_times_each_call(tmp_path, broker):
    key = SigningKey("EdDSA", kid="k1")
    stub = TrusteeStub(key, SNP_MEASUREMENT, HOST_DATA)
    _, refs = write_trustee_files(tmp_path, [key])
    svc = start_service_by_url(tmp_path, broker.url, stub, refs)
    try:
        assert readyz(svc) == (200, "ready\n")
        rid, nonce = register_trustee(svc)
        st, body = attest_trustee(svc, rid, snp_evidence(nonce, EphemeralKey()))
        assert st == 200, body
        metrics, raw = samples(svc)
        assert metrics[("tolvek_attest_trustee_request_duration_seconds_count", frozenset())] == 1
        assert metrics[("tolvek_attest_store_section_duration_seconds_count", frozenset())] >= 2
        promtool_accepts(raw)
        # The published set goes away: the last good one still verifies, so the replica stays ready.
        stub.jwks = None
        stub.key = SigningKey("EdDSA", kid="k2")
        rid, nonce = register_trustee(svc)
        st, body = attest_trustee(svc, rid, snp_evidence(nonce, EphemeralKey()))
        assert (st, body.get("reason")) == (403, "signature"), body
        assert readyz(svc) == (200, "ready\n")
    finally:
        svc.stop()
        stub.close()
