"""What an operator watches: /readyz against a store that stops working (a stopped PostgreSQL, a local
journal that refuses writes), the store metrics and log records that go with it, and the client's address
on the records of decisions and refused logins."""
import http.client as httpclient
import json
import re
import secrets
import shutil
import subprocess
import threading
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
# while <dir>/ftruncate exists every ftruncate does, and while <dir>/fsync exists every fsync and fdatasync
# does. The journal writes with pwrite, forces each group to disk with fsync, and cuts a failed group back
# off its file with ftruncate; when that cut fails too it refuses every later write.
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
int fsync(int fd) {
  FAIL_WHEN_ARMED("fsync");
  int (*real)(int) = dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}
int fdatasync(int fd) {
  FAIL_WHEN_ARMED("fsync");
  int (*real)(int) = dlsym(RTLD_NEXT, "fdatasync");
  return real(fd);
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


def test_an_fsync_failing_under_concurrent_flows_loses_nothing_acknowledged(faulty_journal, dev_files):
    """Registrations and attestations run side by side while an fsync fails under a group of them: each
    answer is either the success, on disk, or the store error; the store refuses every later change until
    a restart, and the restart finds every acknowledged change and none of the refused ones."""
    svc, faults = faulty_journal
    agent = Agent(dev_files.sample_key, MEASUREMENT)
    lock = threading.Lock()
    outcomes = []  # (kind, status, release id or None, body)
    stop = threading.Event()

    def flows():
        while not stop.is_set():
            st, reg, nonce = register(svc)
            with lock:
                outcomes.append(("register", st, reg["releaseId"] if st == 201 else None, reg))
            if st != 201:
                continue
            _, req = agent.request(nonce)
            st, _, body = http("POST", svc.url(f"/v1/releases/{reg['releaseId']}/attest"), body=req,
                               headers={"Content-Type": "application/json"})
            with lock:
                outcomes.append(("attest", st, reg["releaseId"], json.loads(body)))

    workers = [threading.Thread(target=flows) for _ in range(12)]
    for w in workers:
        w.start()
    try:
        # Some flows complete on a working disk first, then every fsync fails while they go on.
        assert wait_for(lambda: sum(1 for o in outcomes if o[0] == "attest" and o[1] == 200) >= 10)
        (faults / "fsync").touch()
        assert wait_for(lambda: sum(1 for o in outcomes if o[1] == 500) >= 12)
    finally:
        stop.set()
        for w in workers:
            w.join(timeout=60)
    assert not any(w.is_alive() for w in workers)

    refused = {"register": {"error": "cannot persist release", "reason": "store"},
               "attest": {"error": "cannot persist release state", "reason": "store"}}
    for kind, st, _, body in outcomes:
        assert st in ((201, 500) if kind == "register" else (200, 500)), (kind, st, body)
        if st == 500:
            assert body == refused[kind], (kind, body)
    # Once a flush failed, nothing more is acknowledged: the refusal holds for every later change.
    first_refusal = next(i for i, o in enumerate(outcomes) if o[1] == 500)
    assert register(svc)[0] == 500
    assert readyz(svc) == (503, "not ready: release store refuses writes\n")
    (faults / "fsync").unlink()
    assert register(svc)[0] == 500
    assert readyz(svc) == (503, "not ready: release store refuses writes\n")

    svc.stop()
    svc.start()
    assert readyz(svc) == (200, "ready\n")
    released = {rid for kind, st, rid, _ in outcomes if kind == "attest" and st == 200}
    handed_back = {rid for kind, st, rid, _ in outcomes if kind == "attest" and st == 500}
    pending = {rid for kind, st, rid, _ in outcomes if kind == "register" and st == 201} - released - handed_back
    assert released and handed_back, outcomes[first_refusal:]
    for rid in released:
        st, _, data = http("GET", svc.url(f"/v1/releases/{rid}"), headers=auth())
        assert st == 200 and json.loads(data)["state"] == "released", (rid, data)
    # A refused commit sent no token: its release is handed back, never burnt or shown as released; a
    # registration acknowledged with no attestation after it is still there.
    for rid in handed_back | pending:
        st, _, data = http("GET", svc.url(f"/v1/releases/{rid}"), headers=auth())
        assert st == 200 and json.loads(data)["state"] == "pending", (rid, data)
    assert register(svc)[0] == 201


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
