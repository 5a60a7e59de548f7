"""Black-box tests of tolvek-dev-broker, the stand-in identity broker.

Each test starts the real executable on a free loopback port (it prints the
bound address as its first log line), talks HTTP to it and stops it with
SIGTERM. Processes are tracked by PID and always stopped.
"""

import http.client
import json
import os
import selectors
import signal
import socket
import subprocess
import time

import pytest

BUILD_DIR = os.environ.get("TOLVEK_BUILD_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build"))
BINARY = os.path.join(BUILD_DIR, "tolvek-dev-broker")
TOKEN = "e2e-broker-token-0123456789"
START_TIMEOUT = 20  # seconds to wait for the "listening on" record
ONE_MIB = 1 << 20

pytestmark = pytest.mark.skipif(not os.access(BINARY, os.X_OK), reason="tolvek-dev-broker not built: " + BINARY)

VALID_REQUEST = {
    "namespace": "prod",
    "agent": "agent-7",
    "session": "sess-1",
    "user": "alice",
    "scopes": None,
    "tier": "gold",
    "ttlSeconds": 600,
}


class Broker:
    def __init__(self, proc, addr):
        self.proc = proc
        self.host, port = addr.rsplit(":", 1)
        self.port = int(port)
        self.lines = []

    def request(self, method="POST", path="/v1/token", body=None, auth="Bearer " + TOKEN, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {"Content-Type": "application/json"}
            if auth is not None:
                headers["Authorization"] = auth
            if isinstance(body, (dict, list)) or body is None and method == "POST":
                body = json.dumps(body if body is not None else VALID_REQUEST, separators=(",", ":"))
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def stop(self):
        """SIGTERM, wait, and return (exit status, every log line)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            out, _ = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        self.lines += [json.loads(l) for l in out.decode().splitlines() if l.strip()]
        return self.proc.returncode, self.lines


def read_log_line(proc, deadline):
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    try:
        while time.monotonic() < deadline:
            if sel.select(timeout=max(0.0, deadline - time.monotonic())):
                line = proc.stdout.readline()
                if not line:
                    return None
                return json.loads(line)
        return None
    finally:
        sel.unregister(proc.stdout)


@pytest.fixture
def start_broker():
    started = []

    def start(*flags, token=TOKEN):
        env = dict(os.environ)
        env.pop("TOLVEK_BROKER_TOKEN", None)
        if token is not None:
            env["TOLVEK_BROKER_TOKEN"] = token
        proc = subprocess.Popen(
            [BINARY, "-listen", "127.0.0.1:0", *flags],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            bufsize=0,  # unbuffered, so communicate() later sees every line after the first
        )
        started.append(proc)
        deadline = time.monotonic() + START_TIMEOUT
        first = read_log_line(proc, deadline)
        assert first is not None, "broker did not start: " + proc.stderr.read().decode() if proc.poll() is not None else ""
        assert first["msg"].startswith("listening on "), first
        addr = first["msg"][len("listening on "):]
        assert first["addr"] == addr
        broker = Broker(proc, addr)
        broker.lines.append(first)
        return broker

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def run_to_exit(args, token=TOKEN):
    env = dict(os.environ)
    env.pop("TOLVEK_BROKER_TOKEN", None)
    if token is not None:
        env["TOLVEK_BROKER_TOKEN"] = token
    return subprocess.run([BINARY, *args], env=env, capture_output=True, timeout=30)


# --------------------------------------------------------------- start-up --


@pytest.mark.parametrize(
    "listen",
    ["0.0.0.0:0", ":0", "10.1.2.3:8081", "[::]:0", "192.168.0.1:0", "example.com:8081", "127.0.0.1"],
)
def test_refuses_non_loopback_listen(listen):
    res = run_to_exit(["-listen", listen])
    assert res.returncode == 2
    assert b"loopback only" in res.stderr
    assert res.stdout == b""


def test_refuses_to_start_without_token():
    for token in (None, ""):
        res = run_to_exit(["-listen", "127.0.0.1:0"], token=token)
        assert res.returncode == 2
        assert b"TOLVEK_BROKER_TOKEN must be set (fail closed)" in res.stderr


@pytest.mark.parametrize(
    "flags",
    [["-garbage", "-hang"], ["-fail-status", "503", "-oversize"], ["-fail-status", "99"], ["-token-member", "jwt"]],
)
def test_refuses_conflicting_or_invalid_knobs(flags):
    res = run_to_exit(["-listen", "127.0.0.1:0", *flags])
    assert res.returncode == 2
    assert res.stderr


def test_stops_gracefully_on_sigint(start_broker):
    broker = start_broker()
    broker.proc.send_signal(signal.SIGINT)
    rc, lines = broker.stop()
    assert rc == 0
    assert lines[-1]["msg"] == "stopped"


# ------------------------------------------------------------- the route --


def test_mints_fresh_tokens_and_never_logs_them(start_broker):
    broker = start_broker()
    tokens = []
    for _ in range(2):
        status, headers, body = broker.request()
        assert status == 200
        assert headers["Content-Type"] == "application/json"
        doc = json.loads(body)
        assert isinstance(doc["token"], str) and len(doc["token"]) > 20
        assert doc["ttlSeconds"] == 600
        tokens.append(doc["token"])
    assert tokens[0] != tokens[1]

    rc, lines = broker.stop()
    assert rc == 0
    text = "\n".join(json.dumps(l) for l in lines)
    for secret in tokens + [TOKEN]:
        assert secret not in text
    requests = [l for l in lines if l["msg"] == "token request"]
    assert len(requests) == 2
    assert all(l["status"] == 200 and l["namespace"] == "prod" and l["ttlSeconds"] == 600 for l in requests)


def test_access_token_member(start_broker):
    broker = start_broker("-token-member", "access_token")
    status, _, body = broker.request()
    assert status == 200
    doc = json.loads(body)
    assert "token" not in doc and doc["access_token"]


@pytest.mark.parametrize(
    "auth",
    [
        None,
        "",
        "Bearer ",
        "bearer " + TOKEN,
        "Bearer  " + TOKEN,
        "Basic " + TOKEN,
        "Bearer " + TOKEN[:-1],
        "Bearer " + TOKEN + "x",
        "Bearer " + TOKEN[:-1] + "X",
    ],
)
def test_refuses_missing_or_wrong_bearer_token(start_broker, auth):
    broker = start_broker()
    status, _, body = broker.request(auth=auth)
    assert status == 401
    assert json.loads(body)["error"] == "missing or invalid bearer token"


def with_member(**changes):
    doc = dict(VALID_REQUEST)
    for k, v in changes.items():
        if v is ...:
            doc.pop(k)
        else:
            doc[k] = v
    return doc


@pytest.mark.parametrize(
    "body",
    [
        "not json",
        "",
        '{"namespace":"prod"',
        "[]",
        with_member(ttlSeconds=...),
        with_member(scopes=...),
        with_member(namespace=...),
        with_member(ttlSeconds=0),
        with_member(ttlSeconds=1.5),
        with_member(ttlSeconds="600"),
        with_member(scopes="read"),
        with_member(groups=[]),
        with_member(groups=["a", 1]),
        with_member(forkRoot=""),
        with_member(nonce="abc"),
        with_member(renewUntil="2030-01-01T00:00:00Z"),
    ],
    ids=lambda b: repr(b)[:60],
)
def test_refuses_malformed_requests(start_broker, body):
    broker = start_broker()
    status, _, resp = broker.request(body=body)
    assert status == 400
    assert json.loads(resp)["error"]


def test_accepts_every_optional_member(start_broker):
    broker = start_broker()
    body = with_member(
        scopes=[],
        groups=["ops"],
        principalVerified="oidc",
        parentSession="sess-0",
        forkRoot="root",
        inheritedTaints=["t"],
    )
    status, _, _ = broker.request(body=body)
    assert status == 200


def test_other_routes(start_broker):
    broker = start_broker()
    status, headers, _ = broker.request(method="GET")
    assert status == 405
    assert headers["Allow"] == "POST"
    status, _, _ = broker.request(path="/v1/other")
    assert status == 404


# ----------------------------------------------------------------- knobs --


def test_record_appends_exact_request_bodies(start_broker, tmp_path):
    record = tmp_path / "requests.jsonl"
    broker = start_broker("-record", str(record))
    first = json.dumps(VALID_REQUEST, separators=(",", ":"))
    second = json.dumps(with_member(scopes=["a"], groups=["g"]), separators=(",", ":"))
    assert broker.request(body=first)[0] == 200
    assert broker.request(body=second)[0] == 200
    # Unauthenticated bodies are not recorded.
    assert broker.request(body=first, auth="Bearer wrong")[0] == 401
    assert record.read_text() == first + "\n" + second + "\n"


@pytest.mark.parametrize("code", [201, 404, 500, 503])
def test_fail_status(start_broker, code):
    broker = start_broker("-fail-status", str(code))
    status, _, body = broker.request()
    assert status == code
    assert "token" not in json.loads(body)
    # Authentication and validation still come first.
    assert broker.request(auth=None)[0] == 401
    assert broker.request(body="nope")[0] == 400


def test_garbage_answer(start_broker):
    broker = start_broker("-garbage")
    status, _, body = broker.request()
    assert status == 200
    with pytest.raises(ValueError):
        json.loads(body)


def test_oversize_answer(start_broker):
    broker = start_broker("-oversize")
    status, _, body = broker.request()
    assert status == 200
    assert len(body) > ONE_MIB
    assert json.loads(body)["token"]


def test_delay_still_answers(start_broker):
    broker = start_broker("-delay", "50ms")
    status, _, body = broker.request()
    assert status == 200
    assert json.loads(body)["token"]


def test_hang_never_answers_until_shutdown(start_broker):
    broker = start_broker("-hang")
    sock = socket.create_connection(("127.0.0.1", broker.port), timeout=30)
    try:
        body = json.dumps(VALID_REQUEST).encode()
        sock.sendall(
            b"POST /v1/token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            + b"Authorization: Bearer " + TOKEN.encode() + b"\r\n"
            + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body
        )
        # The request is accepted and logged only once it is answered; until
        # shutdown nothing comes back.
        sock.settimeout(0.5)
        with pytest.raises(socket.timeout):
            sock.recv(1)
        rc, lines = broker.stop()
        assert rc == 0
        # Shutdown releases the held request with a refusal, never a token.
        assert [l["status"] for l in lines if l["msg"] == "token request"] == [503]
        sock.settimeout(30)
        answer = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
        if answer:
            assert answer.startswith(b"HTTP/1.1 503"), answer[:200]
    finally:
        sock.close()
