"""The local release journal as an operator meets it: one service per journal file, a
damaged complete line stops the start, a torn or blank-looking end of the file is cut
with a warning so that the next record stands on a line of its own, what an
interrupted compaction left behind is removed, and a grown journal compacts while the
service serves."""
import json
import secrets
import signal
import threading
import time

import pytest

from agent import Agent
from conftest import EXE, MEASUREMENT, auth, http

pytestmark = pytest.mark.skipif(not EXE.exists(), reason="service not built")


def _args(broker, store):
    return ["-broker-url", broker.url, "-store-path", str(store)]


def _register(svc):
    body = {"namespace": "journal", "agent": "a", "session": "s", "user": "u", "scopes": ["read"], "tier": "gold",
            "ttlSeconds": 600, "nonce": secrets.token_hex(16)}
    st, _, data = http("POST", svc.url("/v1/releases"), body=body, headers=auth(), timeout=10)
    assert st == 201, data
    return json.loads(data)["releaseId"], body["nonce"]


def _state(svc, rid):
    st, _, data = http("GET", svc.url(f"/v1/releases/{rid}"), headers=auth(), timeout=10)
    return json.loads(data)["state"] if st == 200 else st


def _attest(svc, workload, rid, nonce):
    _, req = workload.request(nonce)
    st, _, _ = http("POST", svc.url(f"/v1/releases/{rid}/attest"), body=req,
                    headers={"Content-Type": "application/json"}, timeout=10)
    return st


def _refused_start(service_factory, args):
    """Starts a service that must not come up; returns its exit status and standard error."""
    svc = service_factory(extra_args=args, start=False)
    svc.start(wait=False)
    rc = svc.proc.wait(timeout=20)
    return rc, svc.stderr()


def _warnings(svc, msg):
    return [r for r in svc.records() if r.get("msg") == msg]


def test_a_second_service_on_the_same_journal_exits_naming_the_holder(service_factory, broker, tmp_path):
    store = tmp_path / "state" / "releases.jsonl"
    args = _args(broker, store)
    first = service_factory(extra_args=args)
    rid, _ = _register(first)

    rc, err = _refused_start(service_factory, args)
    assert rc == 1, err
    assert err.strip() == f"tolvek-attest: release store {store} is already open in process {first.proc.pid}"

    # The first keeps its journal; the lock dies with it, even by SIGKILL.
    rid2, _ = _register(first)
    first.proc.send_signal(signal.SIGKILL)
    first.proc.wait(timeout=10)
    again = service_factory(extra_args=args)
    assert _state(again, rid) == "pending"
    assert _state(again, rid2) == "pending"


def test_a_damaged_complete_last_line_stops_the_start(service_factory, broker, dev_files, tmp_path):
    store = tmp_path / "releases.jsonl"
    args = _args(broker, store)
    svc = service_factory(extra_args=args)
    rid, nonce = _register(svc)
    assert _attest(svc, Agent(dev_files.sample_key, MEASUREMENT), rid, nonce) == 200
    assert svc.stop() == 0
    data = store.read_bytes()
    lines = data.split(b"\n")
    assert lines[-1] == b"" and b'"op":"consume"' in lines[-2], data
    # One byte of the record that says the release was delivered.
    damaged = data[:-2] + b"x\n"
    store.write_bytes(damaged)

    rc, err = _refused_start(service_factory, args)
    assert rc == 1, err
    assert err.startswith(f"tolvek-attest: release store {store}: corrupt journal line {len(lines) - 1}: "), err
    assert store.read_bytes() == damaged


@pytest.mark.parametrize("tail,kind", [
    (b'{"op":"consume","id":"', "torn"),
    (b"\0" * 4096, "zeros"),
], ids=["torn record", "zeros"])
def test_a_torn_tail_is_cut_with_a_warning(service_factory, broker, tmp_path, tail, kind):
    store = tmp_path / "releases.jsonl"
    args = _args(broker, store)
    svc = service_factory(extra_args=args)
    rid, _ = _register(svc)
    assert svc.stop() == 0
    good = store.read_bytes()
    store.write_bytes(good + tail)

    svc = service_factory(extra_args=args)
    cuts = _warnings(svc, "journal tail cut")
    assert len(cuts) == 1, svc.records()
    assert cuts[0]["level"] == "WARN"
    assert (cuts[0]["path"], cuts[0]["line"], cuts[0]["bytes"], cuts[0]["tail"]) == \
        (str(store), good.count(b"\n") + 1, len(tail), kind)
    assert store.read_bytes() == good
    assert _state(svc, rid) == "pending"


@pytest.mark.parametrize("tail", [b"\f", b"\v", b" \t\f"], ids=["form feed", "vertical tab", "mixed"])
def test_a_blank_looking_tail_does_not_swallow_the_next_record(service_factory, broker, tmp_path, tail):
    store = tmp_path / "releases.jsonl"
    args = _args(broker, store)
    svc = service_factory(extra_args=args)
    first, _ = _register(svc)
    assert svc.stop() == 0
    store.write_bytes(store.read_bytes() + tail)

    svc = service_factory(extra_args=args)
    second, _ = _register(svc)
    assert svc.stop() == 0

    svc = service_factory(extra_args=args)
    assert _state(svc, first) == "pending"
    assert _state(svc, second) == "pending"


def test_leftovers_of_an_interrupted_compaction_are_removed(service_factory, broker, tmp_path):
    store = tmp_path / "state" / "releases.jsonl"
    store.parent.mkdir(mode=0o700)
    leftovers = {".releases-Qm3xZ1": 300_000, ".releases-a8Kd0P": 0}
    for name, size in leftovers.items():
        (store.parent / name).write_bytes(b"{}\n" * (size // 3))
    svc = service_factory(extra_args=_args(broker, store))
    assert sorted(p.name for p in store.parent.iterdir()) == ["releases.jsonl"]
    removed = {r["path"]: r["bytes"] for r in _warnings(svc, "leftover compaction file removed")}
    assert removed == {str(store.parent / name): size for name, size in leftovers.items()}


def test_a_grown_journal_compacts_while_registrations_continue(service_factory, broker, tmp_path):
    """Past -journal-compact-records and -journal-compact-ratio the journal is rewritten
    as one record per live entry while the service serves: registrations answered during
    the compaction are all there after a restart, and the file shrank."""
    store = tmp_path / "state" / "releases.jsonl"
    args = _args(broker, store)
    svc = service_factory(extra_args=args)
    expired = [_register(svc)[0] for _ in range(200)]
    assert svc.stop() == 0
    # Their expiry, as the collector would have written it: 400 records, none live.
    with store.open("a") as f:
        for rid in expired:
            f.write(json.dumps({"op": "expire", "id": rid, "at": "2026-01-01T00:00:00Z"},
                               separators=(",", ":")) + "\n")
    grown = store.read_bytes().count(b"\n")
    assert grown == 400

    svc = service_factory(extra_args=args + ["-journal-compact-records", "300", "-journal-compact-ratio", "1"])
    acknowledged = []
    stop = threading.Event()

    def load():
        while not stop.is_set():
            acknowledged.append(_register(svc)[0])

    threads = [threading.Thread(target=load) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        deadline = time.monotonic() + 20
        done = []
        while not done and time.monotonic() < deadline:
            time.sleep(0.1)
            done = [r for r in svc.records() if r.get("msg") == "release journal compacted"]
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=30)
    assert done, svc.records()[-5:]
    assert done[0]["level"] == "INFO" and done[0]["path"] == str(store)
    assert done[0]["records"] >= 400 and done[0]["snapshot"] < done[0]["records"]
    assert svc.stop() == 0
    lines = [json.loads(line) for line in store.read_bytes().splitlines() if line.strip()]
    ids = {rec.get("id") for rec in lines}
    assert not ids & set(expired)
    assert [p.name for p in store.parent.iterdir()] == ["releases.jsonl"]

    svc = service_factory(extra_args=args)
    assert acknowledged
    for rid in acknowledged:
        assert _state(svc, rid) == "pending", rid
    for rid in expired[:5]:
        assert _state(svc, rid) == 404
