"""Command line, start-up order, exit statuses and the start-up record."""
import json
import re
import secrets
import shutil
import signal
import socket
import subprocess

import pytest

from agent import Agent
from conftest import EXE, MEASUREMENT, TOKEN, Service, auth, http, run_exe
from trustee_service import SigningKey


pytestmark = pytest.mark.skipif(not EXE.exists(), reason="service not built")


@pytest.mark.parametrize("arg", ["version", "-version", "--version"])
def test_version_query(arg, service_factory):
    r = run_exe([arg])
    assert r.returncode == 0
    assert r.stderr == b""
    out = r.stdout.decode()
    # The version and, when the build knows its commit, the first 12 hex
    # digits of it: the same text as the start-up record's.
    assert re.fullmatch(r"v0\.1\.0( \([0-9a-f]{12}\))?\n", out), out
    s = service_factory()
    st, _, body = http("GET", s.url("/version"))
    assert st == 200
    record = json.loads(body)
    want = record["version"] + (f" ({record['commit'][:12]})" if record.get("commit") else "")
    assert out == want + "\n"
    s.stop()
    assert [r["version"] for r in s.records() if r["msg"] == "tolvek-attest listening"] == [want]


def test_version_is_not_a_flag_with_other_arguments():
    r = run_exe(["-version", "-listen=:1"])
    assert r.returncode == 2
    assert b"flag provided but not defined: -version" in r.stderr
    assert b"Usage of" in r.stderr


def test_help_prints_usage_on_stdout_and_exits_zero():
    for arg in ("-h", "-help", "--help"):
        r = run_exe([arg])
        assert r.returncode == 0, arg
        assert r.stderr == b"", arg
        out = r.stdout.decode()
        assert out.startswith("Usage of tolvek-attest:\n"), arg
        for flag in ("-listen", "-broker-url", "-reference-values", "-renew-min-interval", "-state-max-conns"):
            assert flag in out
        assert "reference values JSON file (required)" in out
        # The one setting that is not a flag.
        assert "TOLVEK_BROKER_TOKEN" in out


@pytest.mark.parametrize("args,needle", [
    (["-bogus"], "flag provided but not defined: -bogus"),
    (["-renew-min-interval", "ten"], 'invalid value "ten" for flag -renew-min-interval'),
    (["-state-max-conns=x"], 'invalid value "x" for flag -state-max-conns'),
    (["-trustee-allow-missing-debug-claim=maybe"], 'invalid boolean value "maybe" for -trustee-allow-missing-debug-claim'),
    (["-listen"], "flag needs an argument: -listen"),
    # Parsing stops at the first word that is not a flag: what follows would be
    # dropped unread, so a leftover word is refused.
    (["-trustee-allow-missing-debug-claim", "false", "-store-path", "x"],
     'unexpected argument "false" after -trustee-allow-missing-debug-claim: a boolean flag takes its value after '
     '"=", as in -trustee-allow-missing-debug-claim=false'),
    (["-listen", "127.0.0.1:1", "serve"], 'unexpected argument "serve"'),
    (["-listen", "127.0.0.1:1", "--", "-store-path", "x"], 'unexpected argument "-store-path"'),
    # A level the logger does not know is refused before anything starts.
    (["-log-level", "verbose"], 'invalid value "verbose" for flag -log-level'),
    (["-log-level="], 'invalid value "" for flag -log-level'),
    (["-log-level", "warning"], 'invalid value "warning" for flag -log-level'),
])
def test_bad_flags_exit_2_with_usage(args, needle):
    r = run_exe(args)
    assert r.returncode == 2
    err = r.stderr.decode()
    assert err.splitlines()[0].startswith(needle), err
    assert "Usage of" in err
    assert r.stdout == b""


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


def start_texts_files(tmp_path):
    """Files for the table of start-up texts: good and broken ones."""
    d = tmp_path / "texts"
    d.mkdir()
    jwks = d / "jwks.json"
    jwks.write_text(json.dumps({"keys": [SigningKey("EdDSA", "k1").jwk()]}))
    files = {"jwks": jwks, "dir": d}
    for name, text in {
        # A typo in the per-TEE layout: it used to load with minSvn 0.
        "typo.json": '{"snp": {"measurements": ["aa"]},\n "min_svn": 5}\n',
        "broken.json": '{\n  "allowedMeasurements": ["aa",\n    ,"bb"]\n}\n',
        "bad-key.pem": "not a key\n",
        "bad-jwks.json": "{\"keys\": [}",
        "empty-dsn": "\n",
        "bad-time.jsonl": '{"op":"expire","id":"x","at":"yesterday"}\n'
                          '{"op":"expire","id":"y","at":"2026-01-01T00:00:00Z"}\n',
    }.items():
        (d / name).write_text(text)
        files[name] = d / name
    return files


def test_start_up_texts(dev_files, tmp_path):
    f = start_texts_files(tmp_path)
    refs = ["-reference-values", str(dev_files.refs)]
    sample = ["-verifier", "sample", "-sample-dev-pubkey", str(dev_files.sample_pub)]
    trustee = ["-verifier", "trustee", "-trustee-url", "https://trustee.test", "-trustee-jwks", str(f["jwks"])]
    d = f["dir"]
    cases = [
        # Addresses of the outside services, checked at start and named by flag.
        (refs + sample + ["-broker-url", "broker.internal:8081"], None,
         '-broker-url "broker.internal:8081": want an http:// or https:// URL'),
        (refs + sample + ["-broker-url", "ftp://broker.internal"], None,
         '-broker-url "ftp://broker.internal": want an http:// or https:// URL'),
        (refs + sample + ["-broker-url", "http://"], None, '-broker-url "http://": no host'),
        (refs + sample + ["-broker-url", "http://:8081"], None, '-broker-url "http://:8081": no host'),
        (refs + sample + ["-broker-url", "http://broker:99999"], None, '-broker-url "http://broker:99999": bad port'),
        (refs + sample + ["-broker-url", "http://broker:8081?x=1"], None,
         '-broker-url "http://broker:8081?x=1": a base URL takes no query or fragment'),
        # User information is refused without repeating the URL: it may hold a password.
        (refs + sample + ["-broker-url", "http://svc:hunter2@broker:8081"], None,
         '-broker-url: user information ("...@") in the URL'),
        (refs + ["-verifier", "trustee", "-trustee-url", "trustee.internal", "-trustee-jwks", str(f["jwks"])], None,
         '-trustee-url "trustee.internal": want an http:// or https:// URL'),
        (refs + ["-verifier", "trustee", "-trustee-url", "https://a@trustee.internal", "-trustee-jwks",
                 str(f["jwks"])], None, '-trustee-url: user information ("...@") in the URL'),
        (refs + trustee + ["-trustee-path", "@127.0.0.1:1/x"], None,
         '-trustee-path "@127.0.0.1:1/x": must start with "/"'),
        (refs + trustee + ["-trustee-path", ":1/x"], None, '-trustee-path ":1/x": must start with "/"'),
        (refs + trustee + ["-trustee-max-token-age", "-1s"], None,
         "-trustee-max-token-age must not be negative (0 means no limit)"),
        # The operator credential.
        (refs + sample, {"TOLVEK_BROKER_TOKEN": "x"}, "TOLVEK_BROKER_TOKEN must be at least 16 bytes (fail closed)"),
        (refs + sample, {"TOLVEK_BROKER_TOKEN": "0123456789abcde"},
         "TOLVEK_BROKER_TOKEN must be at least 16 bytes (fail closed)"),
        # Files that do not parse are named, with line and column where known.
        (["-reference-values", str(f["typo.json"])] + sample, None,
         f'{f["typo.json"]}: attest: parse reference values: json: unknown field "min_svn"'),
        (["-reference-values", str(f["broken.json"])] + sample, None,
         f"{f['broken.json']}:3:5: attest: parse reference values: invalid character ',' looking for beginning of "
         "value"),
        (refs + ["-verifier", "sample", "-sample-dev-pubkey", str(f["bad-key.pem"])], None,
         f'-sample-dev-pubkey: {f["bad-key.pem"]}: attest: no PEM block'),
        (refs + sample + ["-response-signing-key", str(f["bad-key.pem"])], None,
         f'-response-signing-key: {f["bad-key.pem"]}: attest: no PEM block'),
        (refs + sample + ["-response-signing-key", str(d / "missing.pem")], None,
         f'-response-signing-key: open {d / "missing.pem"}: no such file or directory'),
        (refs + ["-verifier", "trustee", "-trustee-url", "https://t.test", "-trustee-jwks", str(f["bad-jwks.json"])],
         None, f'-trustee-jwks: {f["bad-jwks.json"]}: '),
        # The state flags are named as typed, not by their configuration keys.
        (refs + sample + ["-state-backend", "postgres"], None, "-state-dsn-file is required for -state-backend postgres"),
        (refs + sample + ["-state-backend", "mysql"], None, '-state-backend must be "file" or "postgres", got "mysql"'),
        (refs + sample + ["-state-backend", "postgres", "-state-dsn-file", str(f["empty-dsn"]), "-state-schema",
                          "Tolvek"], None, '-state-schema "Tolvek" must match ^[a-z_][a-z0-9_]{0,62}$'),
        (refs + sample + ["-state-backend", "postgres", "-state-dsn-file", str(d / "no-dsn")], None,
         f"-state-dsn-file: state postgres: dsnFile: open {d / 'no-dsn'}: no such file or directory"),
        (refs + sample + ["-state-backend", "postgres", "-state-dsn-file", str(f["empty-dsn"])], None,
         f"-state-dsn-file: {f['empty-dsn']}: state postgres: empty DSN"),
        # A time that does not parse is described in words, not by a layout's digits.
        (refs + sample + ["-store-path", str(f["bad-time.jsonl"])], None,
         f'release store {f["bad-time.jsonl"]}: corrupt journal line 1: parsing time "yesterday" as RFC3339: '
         'cannot parse "yesterday" as a 4-digit year'),
    ]
    for args, env, want in cases:
        e = {"TOLVEK_BROKER_TOKEN": TOKEN}
        e.update(env or {})
        msg, r = start_failure(args, env=e)
        assert msg.startswith(want), (args, msg)
        assert "hunter2" not in msg
        # No library placeholder (a time layout's "2006") and no configuration key path.
        assert "2006" not in msg and "stateBackend." not in msg, msg
        assert b"tolvek-attest listening" not in r.stdout


def test_a_sixteen_byte_token_starts(service_factory):
    s = service_factory(env={"TOLVEK_BROKER_TOKEN": "0123456789abcdef"})
    st, _, _ = http("GET", s.url("/v1/releases/x"), headers={"Authorization": "Bearer 0123456789abcdef"})
    assert st == 404
    assert s.stop() == 0


def test_fail_open_options_warn_at_start(dev_files, tmp_path):
    f = start_texts_files(tmp_path)
    refs = tmp_path / "lax.json"
    refs.write_text(json.dumps({"snp": {"measurements": ["aa"]}, "allowDebug": True,
                                "allowLaunchMeasurementOnly": True}))
    s = Service(["-reference-values", str(refs), "-verifier", "trustee", "-trustee-url", "https://trustee.test",
                 "-trustee-jwks", str(f["jwks"]), "-trustee-allow-missing-debug-claim",
                 "-trustee-max-token-age", "0"],
                env={"TOLVEK_BROKER_TOKEN": TOKEN}, tmp=tmp_path).start()
    assert s.stop() == 0
    warns = [r["msg"] for r in s.records() if r["level"] == "WARN"]
    for want in ("-trustee-allow-missing-debug-claim is on:", "-trustee-max-token-age is 0:",
                 "-trustee-issuer is not set:", "no -response-signing-key:",
                 "reference values accept guests with debugging enabled (allowDebug)",
                 "reference values accept SNP and TDX guests on their launch measurement alone"):
        assert sum(1 for m in warns if m.startswith(want)) == 1, (want, warns)
    rec = [r for r in s.records() if r["msg"] == "tolvek-attest listening"][0]
    assert rec["policy"] == "snp: measurements=1 hostData=0 minSvn=0 allowDebug=true launchMeasurementOnly=true"


def test_the_sample_verifier_and_strict_options_warn_only_about_themselves(service_factory):
    s = service_factory()
    s.stop()
    warns = [r["msg"] for r in s.records() if r["level"] == "WARN"]
    assert warns and all("sample" in m.lower() for m in warns), warns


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
                                "store", "version", "policy"]
    assert rec["addr"] == f"127.0.0.1:{s.port}"
    assert rec["verifier"] == "sample"
    assert rec["allowedMeasurements"] == 1
    assert rec["store"] == "memory"
    assert rec["version"].startswith("v0.1.0")
    # The effective policy per accepted TEE kind.
    assert rec["policy"] == "sample: measurements=1 minSvn=0 allowDebug=false"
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
    # The stop record names the listener's failure; nothing was drained.
    stopped = [r for r in s.records() if r["msg"] == "stopped"]
    assert len(stopped) == 1
    assert stopped[0]["reason"] == err[0][len("tolvek-attest: "):]
    assert stopped[0]["drain"] == "0s"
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


# ------------------------------------------------------------ log level --

# The start-up record is INFO, the missing signing key's warning WARN: which
# of them each level lets through.
@pytest.mark.parametrize("level,want", [
    (None, {"INFO", "WARN"}),
    ("debug", {"INFO", "WARN"}),
    ("info", {"INFO", "WARN"}),
    ("INFO", {"INFO", "WARN"}),
    ("warn", {"WARN"}),
    ("error", set()),
])
def test_log_level_drops_records_below_it(service_factory, level, want):
    s = service_factory([] if level is None else ["-log-level", level], signing=False)
    assert s.stop() == 0
    recs = s.records()
    seen = set()
    if any(r["msg"] == "tolvek-attest listening" for r in recs):
        seen.add("INFO")
    if any(r["msg"].startswith("no -response-signing-key") for r in recs):
        seen.add("WARN")
    assert seen == want, recs
    # The stop record is INFO too: present exactly when INFO is.
    assert any(r["msg"] == "stopped" for r in recs) == ("INFO" in want)
    # Nothing below the level, whatever its message.
    order = ["DEBUG", "INFO", "WARN", "ERROR"]
    least = order.index((level or "info").upper())
    assert all(order.index(r["level"]) >= least for r in recs), recs


# ----------------------------------------------------------- stop record --

@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")])
def test_stop_record_names_the_signal_and_the_drain(service_factory, sig, name):
    s = service_factory()
    st, _, _ = http("GET", s.url("/healthz"))
    assert st == 200
    assert s.stop(sig=sig) == 0
    recs = s.records()
    stopped = [r for r in recs if r["msg"] == "stopped"]
    assert len(stopped) == 1, recs
    rec = stopped[0]
    assert recs[-1] is rec  # the last word of the process
    assert list(rec.keys()) == ["time", "level", "msg", "reason", "drain"]
    assert rec["level"] == "INFO"
    assert rec["reason"] == name
    # A compact duration: "0s", "3ms", "1.5s", "1m2.5s".
    assert re.fullmatch(r"0s|(\d+m)?\d+(\.\d+)?(ms|s)", rec["drain"]), rec["drain"]


# ---------------------------------------------------------------- metrics --

def metric_samples(text):
    """{(name, frozenset of label pairs): value} of the sample lines."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.fullmatch(r'([a-z_]+)(?:\{(.*)\})? (\S+)', line)
        assert m, line
        labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def check_histogram(text, name):
    """The series of one histogram family, each checked for its shape: the
    bounds ascending and ending in +Inf, cumulative counts, +Inf equal to
    _count. Returns {labels without le: _count}."""
    assert f"# TYPE {name} histogram\n" in text
    series = {}
    for line in text.splitlines():
        if not line.startswith(name + "_bucket"):
            continue
        m = re.fullmatch(name + r'_bucket\{(.*)le="([^"]+)"\} (\d+)', line)
        assert m, line
        series.setdefault(m.group(1).rstrip(","), []).append((m.group(2), int(m.group(3))))
    counts = {}
    for labels, buckets in series.items():
        bounds = [b for b, _ in buckets]
        assert bounds[-1] == "+Inf"
        assert [float(b) for b in bounds[:-1]] == sorted(float(b) for b in bounds[:-1])
        values = [n for _, n in buckets]
        assert values == sorted(values), (labels, buckets)
        suffix = "{" + labels + "}" if labels else ""
        count = re.search("^" + re.escape(f"{name}_count{suffix}") + r" (\d+)$", text, re.M)
        assert re.search("^" + re.escape(f"{name}_sum{suffix}") + r" \S+$", text, re.M), labels
        assert count and int(count.group(1)) == values[-1], (labels, buckets)
        counts[labels] = values[-1]
    return counts


def test_metrics_show_process_values_and_request_durations(service_factory, dev_files, broker):
    s = service_factory(["-broker-url", broker.url])
    # Two status reads of different IDs, one unknown path, and one attestation
    # that goes through the broker.
    for rid in ("0" * 32, "f" * 32):
        st, _, _ = http("GET", s.url(f"/v1/releases/{rid}"), headers=auth())
        assert st == 404
    st, _, _ = http("GET", s.url("/no/such/thing"))
    assert st == 404
    nonce = secrets.token_hex(16)
    st, _, data = http("POST", s.url("/v1/releases"), headers=auth(), body={
        "namespace": "m", "agent": "a", "session": "s", "ttlSeconds": 60, "nonce": nonce})
    assert st == 201, data
    rid = json.loads(data)["releaseId"]
    _, body = Agent(dev_files.sample_key, MEASUREMENT).request(nonce)
    st, _, data = http("POST", s.url(f"/v1/releases/{rid}/attest"), body=body,
                       headers={"Content-Type": "application/json"})
    assert st == 200, data

    st, _, raw = http("GET", s.url("/metrics"))
    assert st == 200
    text = raw.decode()
    samples = metric_samples(text)
    plain = {name: v for (name, labels), v in samples.items() if not labels}
    for name in ("process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                 "process_open_fds", "process_max_fds", "process_start_time_seconds"):
        assert plain.get(name, 0) > 0, (name, plain.get(name))
    assert plain["process_open_fds"] <= plain["process_max_fds"]
    assert plain["process_resident_memory_bytes"] <= plain["process_virtual_memory_bytes"]

    http_counts = check_histogram(text, "tolvek_attest_http_request_duration_seconds")
    assert http_counts['route="GET /v1/releases/{id}",status="4xx"'] == 2, http_counts
    assert http_counts['route="unmatched",status="4xx"'] == 1, http_counts
    assert http_counts['route="POST /v1/releases",status="2xx"'] == 1, http_counts
    assert http_counts['route="POST /v1/releases/{id}/attest",status="2xx"'] == 1, http_counts
    # IDs and unknown paths never make labels.
    assert rid not in text and "0" * 32 not in text and "/no/such" not in text
    assert check_histogram(text, "tolvek_attest_broker_request_duration_seconds") == {"": 1}
    # The build-information gauge stays last.
    assert text.splitlines()[-3].startswith("# HELP tolvek_build_info ")

    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool not installed (scripts/install-deps installs it)")
    p = subprocess.run([promtool, "check", "metrics"], input=raw, capture_output=True, timeout=30)
    assert p.returncode == 0, (p.stdout, p.stderr)
