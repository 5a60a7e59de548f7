"""Two replicas on one PostgreSQL database: one compacts the shared journal while the other keeps registering,
the compacting replica is killed in the middle of it, and afterwards nothing is lost and both agree."""
import json
import secrets
import signal
import socket
import threading

import pytest

from agent import Agent
from conftest import EXE, MEASUREMENT, TOKEN, auth, http, run_exe
from pg_server import PgServer
from stall_proxy import StallProxy

pytestmark = pytest.mark.skipif(not EXE.exists(), reason="service not built")

STORE = "attest-releases"


@pytest.fixture(scope="module")
def pg():
    server = PgServer()
    yield server
    server.stop()


class StallOn(StallProxy):
    """A proxy that stalls every connection, old and new, once a client sends bytes holding `needle`: the
    replica behind it freezes at that statement of its compaction."""

    def __init__(self, target_port, needle):
        self.needle = needle
        self.hit = threading.Event()
        super().__init__(target_port)

    def seen(self, data, upstream):
        if upstream and self.needle in data and not self.hit.is_set():
            self.flowing.clear()
            self.hit.set()

    def close(self):
        # Shut down before closing: a socket that a pump is blocked on stays open through a close, and the
        # server would keep the session (and what it holds) of a killed replica.
        self.closed = True
        with self.lock:
            for s in self.conns:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        super().close()


def replica(service_factory, broker, dsn_file, schema, compact_records):
    return service_factory(["-broker-url", broker.url, "-state-backend", "postgres", "-state-dsn-file", str(dsn_file),
                            "-state-schema", schema, "-journal-compact-records", str(compact_records),
                            "-journal-compact-ratio", "2"])


def register(svc, session):
    body = {"namespace": "team-a", "agent": "builder", "session": session, "user": "alice", "scopes": ["read"],
            "tier": "gold", "ttlSeconds": 600, "nonce": secrets.token_hex(16)}
    st, _, data = http("POST", svc.url("/v1/releases"), body=body, headers=auth())
    assert st == 201, data
    return json.loads(data)["releaseId"], body["nonce"]


def attest(svc, agent, release_id, nonce):
    st, _, data = http("POST", svc.url(f"/v1/releases/{release_id}/attest"), body=agent.request(nonce)[1],
                       headers={"Content-Type": "application/json"})
    assert st == 200, data


def states(svc, ids):
    out = {}
    for rid in ids:
        st, _, data = http("GET", svc.url(f"/v1/releases/{rid}"), headers=auth())
        out[rid] = json.loads(data)["state"] if st == 200 else st
    return out


def rows(pg, schema):
    return int(pg.psql(f"SELECT count(*) FROM \"{schema}\".state_events WHERE store = '{STORE}'"))


def compacted(svc):
    return [r for r in svc.records() if r["msg"] == "state store compacted"]


def wait_for(cond, timeout=30):
    done = threading.Event()
    for _ in range(int(timeout / 0.05)):
        if cond():
            return True
        done.wait(0.05)
    return cond()


@pytest.mark.parametrize("needle", [b"tolvek_compaction", b"OVERRIDING SYSTEM VALUE"],
                         ids=["killed-while-staging", "killed-inside-the-swap"])
def test_registrations_go_on_and_a_killed_compactor_loses_nothing(pg, broker, dev_files, service_factory, tmp_path,
                                                                  needle):
    schema = "e2e_compact_" + ("stage" if needle == b"tolvek_compaction" else "swap")
    proxy = StallOn(int(pg.dsn.split("port=")[1].split()[0]), needle)
    try:
        proxied = tmp_path / "proxied-dsn"
        proxied.write_text(pg.dsn.replace(f"port={proxy.target[1]}", f"port={proxy.port}") + "\n")
        proxied.chmod(0o600)
        b = replica(service_factory, broker, pg.dsn_file, schema, 10 ** 9)
        agent = Agent(dev_files.sample_key, MEASUREMENT)
        # Three records per release (registered, claimed, consumed) for one live entry: the journal grows past
        # both thresholds of the replica started next, the only one with a low threshold.
        released = []
        for i in range(30):
            rid, nonce = register(b, f"sess-{i}")
            attest(b, agent, rid, nonce)
            released.append(rid)
        a = replica(service_factory, broker, proxied, schema, 60)
        assert proxy.hit.wait(30), "the first replica did not start compacting"
        grown = rows(pg, schema)
        assert grown >= 60

        pending = []
        if needle == b"tolvek_compaction":
            # Frozen after its snapshot, before the swap: it holds no lock any writer needs.
            for i in range(5):
                pending.append(register(b, f"during-{i}")[0])
        a.proc.send_signal(signal.SIGKILL)
        a.proc.wait(timeout=10)
        proxy.close()  # the frozen sessions end; the server rolls back what they left open
        for i in range(5):
            pending.append(register(b, f"after-kill-{i}")[0])
        assert rows(pg, schema) == grown + len(pending)  # the history is as it was, plus the new records
        assert compacted(a) == []

        # Restarted, the first replica replays everything, then compacts for real while the other registers.
        a2 = replica(service_factory, broker, pg.dsn_file, schema, 60)
        ids = released + pending
        want = {rid: "released" for rid in released} | {rid: "pending" for rid in pending}
        assert states(a2, ids) == want
        for i in range(5):
            pending.append(register(b, f"restarted-{i}")[0])
            want[pending[-1]] = "pending"
        assert wait_for(lambda: compacted(a2)), "no compaction after the restart"
        done = compacted(a2)[0]
        assert done["store"] == STORE and done["component"] == "state-postgres"
        assert done["snapshot"] < done["records"]
        assert rows(pg, schema) < grown

        # Both agree, with each other and with what was acknowledged, and keep serving together.
        rid, nonce = register(a2, "after-compaction")
        attest(b, agent, rid, nonce)
        want[rid] = "released"
        ids = list(want)
        assert wait_for(lambda: states(a2, ids) == want and states(b, ids) == want)
        for svc in (a2, b):
            assert svc.stop() == 0
            assert not [r for r in svc.records() if r["level"] == "ERROR"]
    finally:
        proxy.close()


@pytest.mark.parametrize("flag,value,message", [
    ("-journal-compact-records", "-1", "-journal-compact-records must not be negative"),
    ("-journal-compact-ratio", "0", "-journal-compact-ratio must be at least 1"),
])
def test_compaction_settings_out_of_range_stop_the_start(dev_files, flag, value, message):
    r = run_exe(["-reference-values", str(dev_files.refs), "-verifier", "sample", "-sample-dev-pubkey",
                 str(dev_files.sample_pub), flag, value], env={"TOLVEK_BROKER_TOKEN": TOKEN})
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stderr.decode().splitlines() == ["tolvek-attest: " + message]
