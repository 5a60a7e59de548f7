"""Several real replicas on one PostgreSQL database: registered on one, attested on another, and a release
delivered at most once through a killed replica and a database restart."""
import json
import secrets
import signal
import threading
import time
from collections import Counter

import pytest

from agent import Agent
from conftest import EXE, MEASUREMENT, auth, http
from pg_server import PgServer

pytestmark = pytest.mark.skipif(not EXE.exists(), reason="service not built")


@pytest.fixture(scope="module")
def pg():
    server = PgServer()
    yield server
    server.stop()


def start_replicas(service_factory, broker, pg, schema, n):
    return [service_factory(["-broker-url", broker.url, "-state-backend", "postgres",
                             "-state-dsn-file", str(pg.dsn_file), "-state-schema", schema]) for _ in range(n)]


def register(svc, session):
    body = {"namespace": "team-a", "agent": "builder", "session": session, "user": "alice", "scopes": ["read"],
            "tier": "gold", "ttlSeconds": 600, "nonce": secrets.token_hex(16)}
    st, _, data = http("POST", svc.url("/v1/releases"), body=body, headers=auth())
    assert st == 201, data
    return json.loads(data)["releaseId"], body["nonce"]


def attest(svc, release_id, body, timeout=60):
    try:
        st, _, data = http("POST", svc.url(f"/v1/releases/{release_id}/attest"), body=body,
                           headers={"Content-Type": "application/json"}, timeout=timeout)
    except OSError as e:  # a killed replica
        return None, str(e)
    try:
        return st, json.loads(data)
    except ValueError:
        return st, data


def state_of(svc, release_id):
    st, _, data = http("GET", svc.url(f"/v1/releases/{release_id}"), headers=auth())
    return st, (json.loads(data) if st == 200 else data)


def wait_for(cond, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def test_register_on_one_attest_on_another(pg, broker, dev_files, service_factory):
    a, b = start_replicas(service_factory, broker, pg, "e2e_two", 2)
    agent = Agent(dev_files.sample_key, MEASUREMENT)
    rid, nonce = register(a, "sess-two")
    key, body = agent.request(nonce)
    st, resp = attest(b, rid, body)
    assert st == 200, resp
    assert Agent.open_release(key, resp, rid) == b"tok-1-secret"
    # The first replica learns of the consumption by polling, and refuses a replay.
    assert wait_for(lambda: state_of(a, rid) == (200, state_of(a, rid)[1]) and state_of(a, rid)[1]["state"] == "released")
    st, resp = attest(a, rid, agent.request(nonce)[1])
    assert (st, resp) == (403, {"error": "release already consumed", "reason": "replay"})
    for svc in (a, b):
        start = [r for r in svc.records() if r["msg"] == "tolvek-attest listening"]
        assert start[0]["store"] == "postgres/e2e_two"
        assert pg.password not in svc.out_path.read_text()
    for svc in (a, b):
        assert svc.stop() == 0


def test_exactly_once_with_a_killed_replica_and_a_database_restart(pg, broker, dev_files, service_factory):
    replicas = start_replicas(service_factory, broker, pg, "e2e_once", 3)
    agent = Agent(dev_files.sample_key, MEASUREMENT)
    releases = []
    for i in range(24):
        rid, nonce = register(replicas[i % 3], f"sess-{i}")
        releases.append((rid, nonce, f"sess-{i}"))
    results = {rid: [] for rid, _, _ in releases}
    lock = threading.Lock()

    def worker(rid, nonce, svc):
        key, body = agent.request(nonce)
        st, resp = attest(svc, rid, body)
        with lock:
            results[rid].append((st, resp))

    threads = []
    for rid, nonce, _ in releases:
        for k in range(6):  # six attempts per release, two on each replica
            threads.append(threading.Thread(target=worker, args=(rid, nonce, replicas[k % 3])))
    for n, t in enumerate(threads):
        t.start()
        if n == len(threads) // 3:
            replicas[2].proc.send_signal(signal.SIGKILL)
        if n == len(threads) // 2:
            pg.halt()
            pg.resume()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)

    for rid, _, session in releases:
        ok = [r for r in results[rid] if r[0] == 200]
        assert len(ok) <= 1, (rid, results[rid])
    minted = Counter(json.loads(r["body"]).get("session") for r in broker.requests)
    delivered = sum(1 for rid in results if any(st == 200 for st, _ in results[rid]))
    assert delivered >= 1
    for session, count in minted.items():
        assert count <= 1, (session, count)

    # The surviving replicas serve normally once the database is back.
    for svc in replicas[:2]:
        assert wait_for(lambda: http("GET", svc.url("/healthz"))[0] == 200)
    rid, nonce = register(replicas[0], "sess-after")
    key, body = agent.request(nonce)
    st, resp = attest(replicas[1], rid, body)
    assert st == 200, resp
