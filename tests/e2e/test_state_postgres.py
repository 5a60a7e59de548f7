"""The PostgreSQL state backend as the real executable reaches it."""
import json
import socket
import subprocess
import time

import pytest

from conftest import EXE, TOKEN, auth, http, run_exe
from pg_server import PgServer

pytestmark = pytest.mark.skipif(not EXE.exists(), reason="service not built")


@pytest.fixture(scope="module")
def pg():
    server = PgServer()
    yield server
    server.stop()


def records(text):
    return [json.loads(line) for line in text.splitlines() if line.strip().startswith("{")]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_postgres_backend_is_registered_and_migrates(pg, dev_files, service_factory):
    """-state-backend postgres reaches the backend: the schema is migrated under the component's name."""
    svc = service_factory(["-state-backend", "postgres", "-state-dsn-file", str(pg.dsn_file),
                           "-state-schema", "e2e_start"], start=False)
    svc.start(wait=False)
    try:
        svc.wait_ready(timeout=30)
        listening = True
    except AssertionError:
        listening = False
    if listening:
        # Stop only once start-up has finished (the start-up record is its last step).
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not any(r["msg"] == "tolvek-attest listening" for r in svc.records()):
            time.sleep(0.05)
    code = svc.stop()
    out = svc.out_path.read_text()
    err = svc.stderr()
    assert "is not compiled into this binary" not in err
    migrated = [r for r in records(out) if r["msg"] == "state schema migrated"]
    assert [(r["component"], r["schema"], r["migration"]) for r in migrated] == [
        ("state-postgres", "e2e_start", "0001_init.sql"),
        ("state-postgres", "e2e_start", "0002_leader_counters_blobs.sql"),
    ]
    assert pg.password not in out and pg.password not in err
    assert pg.psql("SELECT string_agg(name, ',' ORDER BY version) FROM e2e_start.schema_migrations").strip() == \
        "0001_init.sql,0002_leader_counters_blobs.sql"
    if listening:
        # With the shared release store built in, the service serves on it.
        start = [r for r in records(out) if r["msg"] == "tolvek-attest listening"]
        assert start and start[0]["store"] == "postgres/e2e_start"
        assert code == 0
    else:
        # Without it, start-up stops at the store, after the backend opened.
        assert code == 1
        assert err.startswith("tolvek-attest: release store"), err


# Errors about the flags name them as typed; {dsn} is the connection string's file.
@pytest.mark.parametrize("setup,needle", [
    ("missing", "tolvek-attest: -state-dsn-file: state postgres: dsnFile: open {dsn}: no such file or directory"),
    ("blank", "tolvek-attest: -state-dsn-file: {dsn}: state postgres: empty DSN"),
    ("down", "tolvek-attest: state postgres: connect: "),
    ("schema", 'tolvek-attest: -state-schema "Bad-Schema" must match ^[a-z_][a-z0-9_]{0,62}$'),
])
def test_postgres_start_failures(tmp_path, dev_files, setup, needle):
    secret = "e2e-pw-never-shown"
    dsn = tmp_path / "dsn"
    schema = "tolvek"
    if setup == "missing":
        dsn = tmp_path / "nope"
    elif setup == "blank":
        dsn.write_text("  \n")
    elif setup == "down":
        dsn.write_text(f"host=127.0.0.1 port={closed_port()} user=u password={secret} dbname=d\n")
    else:
        dsn.write_text(f"host=127.0.0.1 port=1 password={secret}\n")
        schema = "Bad-Schema"
    r = run_exe(["-reference-values", str(dev_files.refs), "-verifier", "sample",
                 "-sample-dev-pubkey", str(dev_files.sample_pub), "-listen", "127.0.0.1:0",
                 "-state-backend", "postgres", "-state-dsn-file", str(dsn), "-state-schema", schema],
                env={"TOLVEK_BROKER_TOKEN": TOKEN}, timeout=60)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert err.startswith(needle.replace("{dsn}", str(dsn))), err
    assert len(err.splitlines()) == 1
    assert secret not in err and secret not in r.stdout.decode()


def pieces(secret, text):
    """The 4-character pieces of `secret` that `text` contains."""
    return [secret[i:i + 4] for i in range(len(secret) - 3) if secret[i:i + 4] in text]


@pytest.mark.parametrize("form,password,refused", [
    ("postgresql://u:{pw}@127.0.0.1:{port}/db", "Zq7x@K9mw", True),
    ("postgresql://u:{pw}@127.0.0.1:{port}/db", "Zq7x/K9mw", True),
    ("postgresql://u:{pw}@127.0.0.1:{port}/db", "Zq7x%40K9mw", False),
    ("host=127.0.0.1 port={port} user=u password='{pw}' dbname=d", "Zq7x \\'K9 mw", False),
    ("host=127.0.0.1 port={port} user=u password={pw} dbname=d", "Zq7x K9mw", True),
])
def test_no_start_failure_quotes_a_piece_of_the_password(tmp_path, dev_files, form, password, refused):
    """A password the client would misread (an unencoded "@" or "/" in a URI, a space outside quotes) is refused
    with a fixed message; a well-formed one fails to connect; either way neither output holds 4 characters of it."""
    dsn = tmp_path / "dsn"
    dsn.write_text(form.format(pw=password, port=closed_port()) + "\n")
    r = run_exe(["-reference-values", str(dev_files.refs), "-verifier", "sample",
                 "-sample-dev-pubkey", str(dev_files.sample_pub), "-listen", "127.0.0.1:0",
                 "-state-backend", "postgres", "-state-dsn-file", str(dsn)],
                env={"TOLVEK_BROKER_TOKEN": TOKEN}, timeout=60)
    assert r.returncode == 1
    out = r.stdout.decode() + r.stderr.decode()
    decoded = password.replace("%40", "@").replace("\\'", "'")
    assert pieces(password, out) == [] and pieces(decoded, out) == [], out
    if refused:
        assert r.stderr.decode() == "tolvek-attest: state postgres: invalid connection string\n"
    else:
        assert r.stderr.decode().startswith("tolvek-attest: state postgres: connect: "), out


def test_a_stored_record_the_store_rejects_stops_the_start(pg, dev_files):
    """A record that cannot be applied is never skipped at start: the replica refuses to serve on it."""
    args = ["-reference-values", str(dev_files.refs), "-verifier", "sample",
            "-sample-dev-pubkey", str(dev_files.sample_pub), "-listen", "127.0.0.1:0",
            "-state-backend", "postgres", "-state-dsn-file", str(pg.dsn_file), "-state-schema", "e2e_corrupt"]
    pg.psql("CREATE SCHEMA IF NOT EXISTS e2e_corrupt")
    # Opening the backend migrates the schema; the service then fails on the row.
    pg.psql("CREATE TABLE IF NOT EXISTS e2e_corrupt.state_events (store text NOT NULL, seq bigint NOT NULL GENERATED "
            "ALWAYS AS IDENTITY, through bigint NOT NULL DEFAULT 0, data text NOT NULL, created_at timestamptz NOT NULL "
            "DEFAULT now(), PRIMARY KEY (store, seq))")
    seq = pg.psql("INSERT INTO e2e_corrupt.state_events (store, through, data) VALUES ('attest-releases', 0, "
                  "'not json') RETURNING seq").strip()
    r = run_exe(args, env={"TOLVEK_BROKER_TOKEN": TOKEN}, timeout=60)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert err.startswith(f"tolvek-attest: release store: state postgres: attest-releases: corrupt event seq {seq}: "), err


def journal_lock_key(schema, store):
    """The advisory-lock key that serialises writers of one store: FNV-1a 64 as a signed integer."""
    h = 0xcbf29ce484222325
    for byte in b"tolvek\0" + schema.encode() + b"\0journal\0" + store.encode():
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h - (1 << 64) if h >= 1 << 63 else h


def test_a_store_lock_held_elsewhere_ends_the_start_at_its_deadline(pg, dev_files, service_factory):
    """Start-up compaction waits for the store lock that another session holds, gives up at its deadline with the
    lock error, and a later start compacts once the lock is free, losing nothing."""
    schema = "e2e_lockwait"
    flags = ["-state-backend", "postgres", "-state-dsn-file", str(pg.dsn_file), "-state-schema", schema]
    svc = service_factory(flags)
    body = {"namespace": "team-a", "agent": "builder", "session": "s", "user": "alice", "tier": "gold",
            "ttlSeconds": 3600, "nonce": "00" * 16}
    st, _, data = http("POST", svc.url("/v1/releases"), body=body, headers=auth())
    assert st == 201, data
    first = json.loads(data)["releaseId"]
    assert svc.stop() == 0
    # 1,000 more releases of the same shape, so that the next start compacts (more than 1,000 records).
    pg.psql(f"INSERT INTO {schema}.state_events (store, through, data) "
            f"SELECT store, 0, replace(replace(data, '{first}', lpad(to_hex(g), 32, '0')), '{'00' * 16}', "
            f"lpad(to_hex(g), 32, '0')) FROM {schema}.state_events, generate_series(1, 1000) g "
            f"WHERE store = 'attest-releases'")

    key = journal_lock_key(schema, "attest-releases")
    holder = subprocess.Popen(["psql", pg.dsn, "-qAtX", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        holder.stdin.write(f"BEGIN;\nSELECT pg_advisory_xact_lock({key});\n".encode())
        holder.stdin.flush()
        deadline = time.monotonic() + 20
        while pg.psql(f"SELECT pg_try_advisory_xact_lock({key})").strip() == "t":
            assert time.monotonic() < deadline, "the other session never took the lock"
            time.sleep(0.05)

        args = ["-reference-values", str(dev_files.refs), "-verifier", "sample",
                "-sample-dev-pubkey", str(dev_files.sample_pub), "-listen", "127.0.0.1:0"] + flags
        t0 = time.monotonic()
        r = run_exe(args, env={"TOLVEK_BROKER_TOKEN": TOKEN}, timeout=90)
        took = time.monotonic() - t0
    finally:
        holder.stdin.close()  # psql ends, and its transaction with it
        holder.wait(timeout=20)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert err == ("tolvek-attest: compact release store: state postgres: attest-releases: lock: "
                   "context deadline exceeded\n"), err
    assert pg.password not in err and pg.password not in r.stdout.decode()
    assert took < 45, took  # the lock's 15-second deadline, with room for a loaded machine
    assert pg.psql(f"SELECT count(*), max(through) FROM {schema}.state_events").strip() == "1001|0"

    # With the lock free the store is compacted at start, and every release is still there.
    svc = service_factory(flags)
    assert pg.psql(f"SELECT count(*), min(through) > 0 FROM {schema}.state_events").strip() == "1001|t"
    for rid in (first, "%032x" % 1, "%032x" % 1000):
        st, _, data = http("GET", svc.url(f"/v1/releases/{rid}"), headers=auth())
        assert st == 200 and json.loads(data)["state"] == "pending", (rid, st, data)
    assert svc.stop() == 0
