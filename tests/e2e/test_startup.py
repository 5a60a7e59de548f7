"""Command line, start-up order, exit statuses and the start-up record."""
import signal
import socket

import pytest

from conftest import EXE, TOKEN, run_exe


pytestmark = pytest.mark.skipif(not EXE.exists(), reason="service not built")


@pytest.mark.parametrize("arg", ["version", "-version", "--version"])
def test_version_query(arg):
    r = run_exe([arg])
    assert r.returncode == 0
    assert r.stdout.decode() == "v0.1.0\n"
    assert r.stderr == b""


def test_version_is_not_a_flag_with_other_arguments():
    r = run_exe(["-version", "-listen=:1"])
    assert r.returncode == 2
    assert b"flag provided but not defined: -version" in r.stderr
    assert b"Usage of" in r.stderr


def test_help_prints_usage_and_exits_zero():
    for arg in ("-h", "-help", "--help"):
        r = run_exe([arg])
        assert r.returncode == 0, arg
        err = r.stderr.decode()
        for flag in ("-listen", "-broker-url", "-reference-values", "-renew-min-interval", "-state-max-conns"):
            assert flag in err
        assert "reference values JSON file (required)" in err


@pytest.mark.parametrize("args,needle", [
    (["-bogus"], "flag provided but not defined: -bogus"),
    (["-renew-min-interval", "ten"], 'invalid value "ten" for flag -renew-min-interval'),
    (["-state-max-conns=x"], 'invalid value "x" for flag -state-max-conns'),
    (["-trustee-allow-missing-debug-claim=maybe"], "-trustee-allow-missing-debug-claim"),
    (["-listen"], "flag needs an argument: -listen"),
])
def test_bad_flags_exit_2_with_usage(args, needle):
    r = run_exe(args)
    assert r.returncode == 2
    err = r.stderr.decode()
    assert needle in err
    assert "Usage of" in err


def start_failure(args, env=None):
    e = {"TOLVEK_BROKER_TOKEN": TOKEN}
    if env is not None:
        e = env
    r = run_exe(args, env=e)
    assert r.returncode == 1, (r.stdout, r.stderr)
    lines = r.stderr.decode().splitlines()
    assert len(lines) == 1, lines
    assert lines[0].startswith("tolvek-attest: ")
    return lines[0][len("tolvek-attest: "):], r


def test_start_up_failures_in_order(dev_files, tmp_path):
    refs = ["-reference-values", str(dev_files.refs)]
    sample = ["-verifier", "sample", "-sample-dev-pubkey", str(dev_files.sample_pub)]
    cases = [
        (["-verifier", "Sample"], "-reference-values is required"),
        (refs + ["-verifier", "Sample"], 'unknown -verifier "Sample"'),
        (refs + ["-verifier", "sample"], "-sample-dev-pubkey is required for -verifier sample"),
        (refs + ["-trustee-url", "https://trustee.example"],
         "-trustee-url and -trustee-jwks are required for -verifier trustee"),
        (refs + sample + ["-tls-cert", str(tmp_path / "c.pem")], "-tls-cert and -tls-key must be set together"),
        (refs + sample + ["-tls-key", str(tmp_path / "k.pem")], "-tls-cert and -tls-key must be set together"),
    ]
    for args, want in cases:
        msg, _ = start_failure(args)
        assert msg == want, args


def test_trustee_message_comes_before_the_broker_token(dev_files):
    msg, _ = start_failure(["-reference-values", str(dev_files.refs), "-trustee-url", "https://t.example"], env={})
    assert msg == "-trustee-url and -trustee-jwks are required for -verifier trustee"


def test_missing_broker_token_fails_closed(dev_files):
    args = ["-reference-values", str(dev_files.refs), "-verifier", "sample", "-sample-dev-pubkey",
            str(dev_files.sample_pub)]
    for env in ({}, {"TOLVEK_BROKER_TOKEN": ""}):
        msg, _ = start_failure(args, env=env)
        assert msg == "TOLVEK_BROKER_TOKEN must be set (fail closed)"


def test_unreadable_files_fail_with_their_error(dev_files, tmp_path):
    missing = str(tmp_path / "nope.json")
    msg, _ = start_failure(["-reference-values", missing])
    assert "nope.json" in msg
    bad_key = tmp_path / "bad.pem"
    bad_key.write_text("not a key")
    msg, _ = start_failure(["-reference-values", str(dev_files.refs), "-verifier", "sample",
                            "-sample-dev-pubkey", str(dev_files.sample_pub), "-response-signing-key", str(bad_key)])
    assert msg.startswith("-response-signing-key: ")


def test_start_up_record_and_clean_stop(service_factory):
    s = service_factory(signing=False)
    assert s.stop() == 0
    recs = s.records()
    warn = [r for r in recs if r["level"] == "WARN" and r["msg"].startswith("no -response-signing-key")]
    assert len(warn) == 1
    listening = [r for r in recs if r["msg"] == "tolvek-attest listening"]
    assert len(listening) == 1
    rec = listening[0]
    assert list(rec.keys()) == ["time", "level", "msg", "addr", "verifier", "broker", "allowedMeasurements",
                                "store", "version"]
    assert rec["addr"] == f"127.0.0.1:{s.port}"
    assert rec["verifier"] == "sample"
    assert rec["allowedMeasurements"] == 1
    assert rec["store"] == "memory"
    assert rec["version"].startswith("v0.1.0")
    assert rec["level"] == "INFO"
    # Milliseconds, UTC.
    assert len(rec["time"]) == len("2026-01-02T03:04:05.123Z") and rec["time"].endswith("Z")


def test_sigint_stops_gracefully(service_factory):
    s = service_factory()
    assert s.stop(sig=signal.SIGINT) == 0


def test_port_in_use_exits_1_after_the_start_up_record(service_factory, tmp_path):
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        s = service_factory(start=False)
        s.args[2] = f"127.0.0.1:{port}"
        s.start(wait=False)
        rc = s.proc.wait(timeout=20)
        s.stop()
    assert rc == 1
    err = s.stderr().strip().splitlines()
    assert len(err) == 1 and err[0].startswith("tolvek-attest: ")
    assert "address already in use" in err[0]
    assert any(r["msg"] == "tolvek-attest listening" for r in s.records())


def test_empty_state_backend_behaves_like_file(service_factory):
    s = service_factory(extra_args=["-state-backend", ""])
    s.stop()
    rec = [r for r in s.records() if r["msg"] == "tolvek-attest listening"][0]
    assert rec["store"] == "memory"


@pytest.mark.parametrize("backend", [None, "", "file"])
def test_store_path_opens_the_local_journal(service_factory, tmp_path, backend):
    path = tmp_path / "state" / "releases.jsonl"
    extra = ["-store-path", str(path)]
    if backend is not None:
        extra += ["-state-backend", backend]
    s = service_factory(extra_args=extra)
    assert s.stop() == 0
    rec = [r for r in s.records() if r["msg"] == "tolvek-attest listening"][0]
    assert rec["store"] == str(path)
    assert path.stat().st_mode & 0o777 == 0o600
    assert path.parent.stat().st_mode & 0o777 == 0o700


def test_a_corrupt_journal_stops_the_start(dev_files, tmp_path):
    path = tmp_path / "releases.jsonl"
    good = '{"op":"expire","id":"x","at":"2026-01-01T00:00:00Z"}\n'
    path.write_text("\n" + "{not json\n" + good)
    msg, r = start_failure(["-reference-values", str(dev_files.refs), "-verifier", "sample",
                            "-sample-dev-pubkey", str(dev_files.sample_pub), "-store-path", str(path)])
    assert msg.startswith(f"release store {path}: corrupt journal line 2: ")
    assert path.read_text() == "\n{not json\n" + good
    assert b"tolvek-attest listening" not in r.stdout
