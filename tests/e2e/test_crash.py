"""A single replica with a local release journal, killed with SIGKILL in the middle of
concurrent registrations and attestations, restarted on the same file: everything it
acknowledged is still there, and no release is handed out twice."""
import json
import random
import secrets
import signal
import threading
import time

import pytest

from agent import Agent
from conftest import EXE, MEASUREMENT, auth, http

pytestmark = pytest.mark.skipif(not EXE.exists(), reason="service not built")

ROUNDS = 4
WORKERS = 8


def _register(svc):
    body = {"namespace": "crash", "agent": "a", "session": "s", "user": "u", "scopes": ["read"], "tier": "gold",
            "ttlSeconds": 600, "nonce": secrets.token_hex(16)}
    st, _, data = http("POST", svc.url("/v1/releases"), body=body, headers=auth(), timeout=10)
    if st != 201:
        return None
    return json.loads(data)["releaseId"], body["nonce"]


def _attest(svc, workload, rid, nonce):
    _, req = workload.request(nonce)
    st, _, _ = http("POST", svc.url(f"/v1/releases/{rid}/attest"), body=req,
                    headers={"Content-Type": "application/json"}, timeout=10)
    return st


def _kill_under_load(svc, stop, threads):
    """SIGKILLs the service while `threads` load it, then stops them."""
    svc.proc.send_signal(signal.SIGKILL)
    svc.proc.wait(timeout=10)
    stop.set()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    svc.stop()


class Ledger:
    """What the service acknowledged, across rounds."""

    def __init__(self):
        self.lock = threading.Lock()
        self.registered = {}   # release id -> nonce, answered 201
        self.released = {}     # release id -> number of 200 answers

    def load(self, svc, workload, stop):
        while not stop.is_set():
            try:
                got = _register(svc)
                if got is None:
                    continue
                with self.lock:
                    self.registered[got[0]] = got[1]
                    # Attest this one, or one registered earlier (perhaps before a crash).
                    rid = random.choice([got[0], random.choice(list(self.registered))])
                    nonce = self.registered[rid]
                if _attest(svc, workload, rid, nonce) == 200:
                    with self.lock:
                        self.released[rid] = self.released.get(rid, 0) + 1
            except Exception:  # the process died under the request
                if svc.proc.poll() is not None:
                    return

    def check_held_by(self, svc, workload):
        """The reopened journal holds every acknowledged change, nothing was
        released twice, and nothing released can be released again."""
        for rid in self.registered:
            st, _, data = http("GET", svc.url(f"/v1/releases/{rid}"), headers=auth())
            assert st == 200, (rid, data)
            state = json.loads(data)["state"]
            if rid in self.released:
                assert state == "released", rid
            assert state in ("pending", "released"), (rid, state)
        assert all(n == 1 for n in self.released.values()), self.released
        for rid in list(self.released)[:20]:
            assert _attest(svc, workload, rid, self.registered[rid]) == 403


def test_sigkill_during_load_loses_nothing_acknowledged(service_factory, broker, dev_files, tmp_path):
    store = tmp_path / "state" / "releases.jsonl"
    args = ["-broker-url", broker.url, "-store-path", str(store)]
    workload = Agent(dev_files.sample_key, MEASUREMENT)
    ledger = Ledger()
    rng = random.Random(13)
    for round_no in range(ROUNDS):
        svc = service_factory(extra_args=args)
        stop = threading.Event()
        threads = [threading.Thread(target=ledger.load, args=(svc, workload, stop)) for _ in range(WORKERS)]
        for t in threads:
            t.start()
        time.sleep(0.4 + rng.random() * 0.8)
        _kill_under_load(svc, stop, threads)

    assert ledger.registered, "no registration was acknowledged"
    assert ledger.released, "no attestation was acknowledged"
    # The journal opens after every crash, and holds everything acknowledged.
    svc = service_factory(extra_args=args)
    ledger.check_held_by(svc, workload)
    assert store.stat().st_mode & 0o777 == 0o600
    assert store.parent.stat().st_mode & 0o777 == 0o700
    # Nothing but the journal is left beside it.
    assert [p.name for p in store.parent.iterdir()] == ["releases.jsonl"]


GROUP_CLIENTS = 64


def test_sigkill_while_groups_are_in_flight(service_factory, broker, tmp_path):
    """Many clients at once, so that records wait in the journal's buffer while a
    flush is on its way, and the process dies among them: every registration
    answered 201 comes back, the file opens, and every line in it is a whole
    record (a registration never answered may be there whole, never in part)."""
    store = tmp_path / "state" / "releases.jsonl"
    args = ["-broker-url", broker.url, "-store-path", str(store)]
    acknowledged = set()
    lock = threading.Lock()
    rng = random.Random(29)
    for _ in range(3):
        svc = service_factory(extra_args=args)
        stop = threading.Event()

        def load():
            while not stop.is_set():
                try:
                    got = _register(svc)
                except Exception:  # the process died under the request
                    if svc.proc.poll() is not None:
                        return
                    continue
                if got is not None:
                    with lock:
                        acknowledged.add(got[0])

        threads = [threading.Thread(target=load) for _ in range(GROUP_CLIENTS)]
        for t in threads:
            t.start()
        time.sleep(0.5 + rng.random() * 0.5)
        _kill_under_load(svc, stop, threads)

    assert len(acknowledged) > GROUP_CLIENTS, "too few registrations were acknowledged to have formed groups"
    # Before any restart repairs it, the file is whole lines of records, with at
    # most a torn last line that was never acknowledged.
    data = store.read_bytes()
    lines = data.split(b"\n")
    for line in lines[:-1]:
        json.loads(line)
    in_file = set()
    for line in lines[:-1]:
        rec = json.loads(line)
        if rec.get("op") == "release":
            in_file.add(rec["id"])
    assert acknowledged <= in_file, sorted(acknowledged - in_file)[:5]
    svc = service_factory(extra_args=args)
    for rid in acknowledged:
        st, _, body = http("GET", svc.url(f"/v1/releases/{rid}"), headers=auth())
        assert st == 200, (rid, body)
        assert json.loads(body)["state"] == "pending", rid


COMPACT_LIVE = 100_000


def _grow_journal(service_factory, args, store):
    """A journal of COMPACT_LIVE live releases, written from one real record."""
    svc = service_factory(extra_args=args)
    rid, nonce = _register(svc)
    assert svc.stop() == 0
    template = store.read_text().splitlines()[0]
    assert rid in template and nonce in template
    with store.open("w") as f:
        for i in range(COMPACT_LIVE):
            f.write(template.replace(rid, f"{i:032x}").replace(nonce, f"{i:032x}") + "\n")


def test_sigkill_during_a_compaction_while_serving_loses_nothing(service_factory, broker, dev_files, tmp_path):
    """A journal that compacts while serving (every few seconds here, since each
    attestation adds a record beside the live entries) is killed while a compaction's
    temporary file exists, at several points of it: everything acknowledged comes back,
    nothing is released twice, and nothing but the journal is left."""
    store = tmp_path / "state" / "releases.jsonl"
    args = ["-broker-url", broker.url, "-store-path", str(store)]
    _grow_journal(service_factory, args, store)
    args += ["-journal-compact-records", "1000", "-journal-compact-ratio", "1"]
    workload = Agent(dev_files.sample_key, MEASUREMENT)
    ledger = Ledger()
    rng = random.Random(31)
    killed_during = 0
    for round_no in range(3):
        svc = service_factory(extra_args=args)
        stop = threading.Event()
        threads = [threading.Thread(target=ledger.load, args=(svc, workload, stop)) for _ in range(WORKERS)]
        for t in threads:
            t.start()
        # Kill while a compaction's temporary is there, a little later each round.
        deadline = time.monotonic() + 30
        seen = False
        while time.monotonic() < deadline and not seen:
            seen = any(p.name.startswith(".releases-") for p in store.parent.iterdir())
            if not seen:
                time.sleep(0.002)
        if seen:
            time.sleep(rng.random() * 0.05 * round_no)
            killed_during += any(p.name.startswith(".releases-") for p in store.parent.iterdir())
        _kill_under_load(svc, stop, threads)
        assert seen, "no compaction started while serving"
    assert killed_during >= 1, "the process was never killed during a compaction"
    assert ledger.released, "no attestation was acknowledged"

    svc = service_factory(extra_args=args)
    ledger.check_held_by(svc, workload)
    # The grown releases are all still there.
    for i in (0, COMPACT_LIVE // 2, COMPACT_LIVE - 1):
        st, _, _ = http("GET", svc.url(f"/v1/releases/{i:032x}"), headers=auth())
        assert st == 200, i
    assert svc.stop() == 0
    assert [p.name for p in store.parent.iterdir()] == ["releases.jsonl"]
