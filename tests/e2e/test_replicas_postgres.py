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
from stall_proxy import StallProxy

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
    # A token is minted again only after an attempt whose "consume" record could not be stored: that attempt
    # answered 500 and dropped its token, and the release was handed back. Any other second mint is a fault.
    for rid, _, session in releases:
        dropped = sum(1 for st, r in results[rid] if st == 500 and isinstance(r, dict) and r.get("reason") == "store")
        assert minted[session] <= 1 + dropped, (session, minted[session], results[rid])

    # The surviving replicas serve normally once the database is back.
    for svc in replicas[:2]:
        assert wait_for(lambda: http("GET", svc.url("/healthz"))[0] == 200)
    rid, nonce = register(replicas[0], "sess-after")
    key, body = agent.request(nonce)
    st, resp = attest(replicas[1], rid, body)
    assert st == 200, resp


def test_a_stalled_database_answers_every_request_within_its_deadline(pg, broker, dev_files, service_factory,
                                                                      tmp_path):
    """With the database stalled (connections open, nothing answered), a dozen concurrent requests on one
    replica are each answered within one request deadline, not one per request queued before it; status reads
    answer from memory; SIGTERM stops the replica promptly."""
    proxy = StallProxy(int(pg.dsn.split("port=")[1].split()[0]))
    try:
        dsn = tmp_path / "proxied-dsn"
        dsn.write_text(pg.dsn.replace(f"port={proxy.target[1]}", f"port={proxy.port}") + "\n")
        dsn.chmod(0o600)
        svc = service_factory(["-broker-url", broker.url, "-state-backend", "postgres", "-state-dsn-file",
                               str(dsn), "-state-schema", "e2e_stall"])
        agent = Agent(dev_files.sample_key, MEASUREMENT)
        releases = [register(svc, f"sess-stall-{i}") for i in range(8)]
        for rid, nonce in releases[:2]:
            assert attest(svc, rid, agent.request(nonce)[1])[0] == 200
        released, pending = releases[:2], releases[2:]

        proxy.stall()
        jobs = [("register", None)] * 3
        jobs += [("attest", r) for r in pending[:4]]
        jobs += [("status-released", r) for r in released] + [("status-released", released[0])]
        jobs += [("status-pending", r) for r in pending[4:]]
        answers = [None] * len(jobs)

        def run(i, kind, rel):
            t0 = time.monotonic()
            try:
                if kind == "register":
                    st, _, data = http("POST", svc.url("/v1/releases"), headers=auth(), timeout=60,
                                       body={"namespace": "team-a", "agent": "b", "session": "s", "ttlSeconds": 60,
                                             "nonce": secrets.token_hex(16)})
                elif kind == "attest":
                    st, _, data = http("POST", svc.url(f"/v1/releases/{rel[0]}/attest"), timeout=60,
                                       body=agent.request(rel[1])[1], headers={"Content-Type": "application/json"})
                else:
                    st, _, data = http("GET", svc.url(f"/v1/releases/{rel[0]}"), headers=auth(), timeout=60)
                answers[i] = (st, json.loads(data), time.monotonic() - t0)
            except OSError as e:
                answers[i] = (None, str(e), time.monotonic() - t0)

        threads = [threading.Thread(target=run, args=(i, k, r)) for i, (k, r) in enumerate(jobs)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=90)
        # A fault bound, not a speed figure: one deadline (15 s) and some slack, where a queue behind the
        # table lock took 15 s per request.
        for (kind, _), (st, body, took) in zip(jobs, answers):
            assert st is not None, (kind, body)
            assert took < 20, (kind, st, body, took)
            if kind == "status-released":
                assert (st, body["state"]) == (200, "released"), body
            elif kind == "status-pending":
                assert (st, body["state"]) == (200, "pending"), body
            elif kind == "attest":
                assert (st, body["reason"]) == (403, "store"), body
            else:
                assert (st, body["reason"]) == (500, "store"), body

        t0 = time.monotonic()
        svc.proc.send_signal(signal.SIGTERM)
        svc.proc.wait(timeout=60)
        assert time.monotonic() - t0 < 12
    finally:
        proxy.close()

    # Nothing was burned by the fault: a replica on the healthy database delivers a release whose attestation
    # the stall refused.
    again = start_replicas(service_factory, broker, pg, "e2e_stall", 1)[0]
    rid, nonce = pending[0]
    assert state_of(again, rid)[1]["state"] == "pending"
    st, resp = attest(again, rid, agent.request(nonce)[1])
    assert st == 200, resp


def test_a_compaction_keeps_a_claim_in_progress(pg, broker, dev_files, service_factory):
    """A replica that starts from a compacted store while another one attests sees the release claimed, and
    refuses it until the claim is done or stale: one mint, one delivery."""
    broker.mode = "slow:7"  # under the broker client's 10 s timeout
    a = start_replicas(service_factory, broker, pg, "e2e_compact_claim", 1)[0]
    agent = Agent(dev_files.sample_key, MEASUREMENT)
    rid, nonce = register(a, "sess-compact-claim")
    first = {}
    t = threading.Thread(target=lambda: first.update(r=attest(a, rid, agent.request(nonce)[1])))
    t.start()
    try:
        assert wait_for(lambda: state_of(a, rid)[1]["state"] == "attesting")
        # Enough history for the next replica to compact the store at its start.
        pg.psql("INSERT INTO e2e_compact_claim.state_events (store, data) SELECT 'attest-releases', "
                "'{\"op\":\"renew_finish\",\"id\":\"filler\"}' FROM generate_series(1, 1001)")
        b = start_replicas(service_factory, broker, pg, "e2e_compact_claim", 1)[0]
        assert pg.psql("SELECT count(*) FROM e2e_compact_claim.state_events").strip() == "1"
        c = start_replicas(service_factory, broker, pg, "e2e_compact_claim", 1)[0]
        for svc in (b, c):
            assert state_of(svc, rid)[1]["state"] == "attesting"
        st, resp = attest(c, rid, agent.request(nonce)[1])
        assert (st, resp) == (403, {"error": "release attestation already in progress", "reason": "replay"})
    finally:
        t.join(timeout=60)
    assert first["r"][0] == 200, first
    minted = [r for r in broker.requests if json.loads(r["body"]).get("session") == "sess-compact-claim"]
    assert len(minted) == 1
    broker.mode = "ok"


def test_concurrent_registrations_sharing_nonces_are_stored_once_each(pg, broker, dev_files, service_factory):
    # Registrations that arrive together run in groups on each replica; two of one nonce, whether they meet in
    # one group, in two groups of one replica or on two replicas, leave exactly one release.
    a, b = start_replicas(service_factory, broker, pg, "e2e_groups", 2)
    nonces = [secrets.token_hex(16) for _ in range(12)]
    jobs = []
    for i, nonce in enumerate(nonces):
        jobs.append((a, nonce, f"grp-{i}-x"))
        jobs.append(((a, b)[i % 2], nonce, f"grp-{i}-y"))
    results = []
    lock = threading.Lock()
    start = threading.Barrier(len(jobs))

    def worker(svc, nonce, session):
        body = {"namespace": "team-a", "agent": "builder", "session": session, "user": "alice", "scopes": ["read"],
                "tier": "gold", "ttlSeconds": 600, "nonce": nonce}
        start.wait(timeout=30)
        st, _, data = http("POST", svc.url("/v1/releases"), body=body, headers=auth())
        with lock:
            results.append((nonce, st, json.loads(data)))

    threads = [threading.Thread(target=worker, args=job) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)

    created = {}
    for nonce in nonces:
        outcomes = sorted(st for n, st, _ in results if n == nonce)
        assert outcomes == [201, 409], (nonce, results)
        created[nonce] = next(body["releaseId"] for n, st, body in results if n == nonce and st == 201)
    assert all(body == {"error": "nonce already registered", "reason": "nonce"}
               for _, st, body in results if st == 409)
    # Every stored release is whole on both replicas and is delivered once.
    agent = Agent(dev_files.sample_key, MEASUREMENT)
    for i, (nonce, rid) in enumerate(created.items()):
        assert wait_for(lambda: all(state_of(svc, rid)[0] == 200 for svc in (a, b)))
        key, body = agent.request(nonce)
        st, resp = attest((a, b)[i % 2], rid, body)
        assert st == 200, resp
        assert Agent.open_release(key, resp, rid) is not None
        st, resp = attest((b, a)[i % 2], rid, agent.request(nonce)[1])
        assert (st, resp) == (403, {"error": "release already consumed", "reason": "replay"})
    for svc in (a, b):
        assert svc.stop() == 0
