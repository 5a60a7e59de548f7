"""Fixtures for black-box tests against build/tolvek-attest and the dev tools.

Every process started here listens on 127.0.0.1 and is ended by its own pid.
"""
import datetime
import ipaddress
import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import NameOID
from stub_http import JsonHandler, LoopbackStub

import openapi_check

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TOLVEK_BUILD_DIR", ROOT / "build"))
EXE = BUILD / "tolvek-attest"
TOKEN = "e2e-operator-token-0123456789abcdef"
MEASUREMENT = "a1" * 48


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_ed25519(dirpath: Path, name: str):
    key = ed25519.Ed25519PrivateKey.generate()
    priv = dirpath / f"{name}.pem"
    pub = dirpath / f"{name}.pub.pem"
    priv.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    pub.write_bytes(key.public_key().public_bytes(serialization.Encoding.PEM,
                                                  serialization.PublicFormat.SubjectPublicKeyInfo))
    os.chmod(priv, 0o600)
    return key, priv, pub


def self_signed_cert(dirpath: Path):
    """A P-256 certificate for 127.0.0.1 and its key, as tls.crt and tls.key in `dirpath`."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(key, hashes.SHA256()))
    c, k = dirpath / "tls.crt", dirpath / "tls.key"
    c.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    k.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))
    return c, k


class DevFiles:
    """Keys and reference values for one service instance."""

    def __init__(self, d: Path):
        self.dir = d
        self.sample_key, self.sample_priv, self.sample_pub = write_ed25519(d, "sample-dev")
        self.resp_key, self.resp_priv, self.resp_pub = write_ed25519(d, "response-signing")
        self.refs = d / "reference-values.json"
        self.refs.write_text(json.dumps({
            "allowedMeasurements": [MEASUREMENT],
            "allowDebug": False,
            "minSvn": 0,
            "teeTypes": ["sample"],
        }))


@pytest.fixture
def dev_files(tmp_path):
    return DevFiles(tmp_path)


class Service:
    """The real executable on a free loopback port; log records are kept."""

    def __init__(self, args, env=None, tmp=None, preexec_fn=None):
        self.preexec_fn = preexec_fn  # e.g. lowered resource limits for the child
        self.port = free_port()
        self.args = [str(EXE), "-listen", f"127.0.0.1:{self.port}"] + list(args)
        self.env = dict(os.environ)
        self.env.update(env or {})
        self.out_path = Path(tmp) / f"service-{self.port}.out"
        self.err_path = Path(tmp) / f"service-{self.port}.err"
        self.proc = None
        self.scheme = "http"

    def start(self, wait=True):
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(self.args, env=self.env, stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL, preexec_fn=self.preexec_fn)
        # Every answer this process gives through http() is held against docs/openapi.yaml.
        openapi_check.watch_port(self.port)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"service exited {self.proc.returncode}: {self.stderr()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("service did not start listening")

    def url(self, path):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def records(self):
        out = []
        for line in self.out_path.read_text(errors="replace").splitlines():
            line = line.strip()
            if line:
                out.append(json.loads(line))
        return out

    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def stop(self, sig=signal.SIGTERM, timeout=15):
        openapi_check.unwatch_port(self.port)
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (getattr(self, "out", None), getattr(self, "err", None)):
            if f:
                f.close()
        return self.proc.returncode if self.proc else None


def run_exe(args, env=None, timeout=20):
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run([str(EXE)] + list(args), env=e, capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def http(method, url, body=None, headers=None, timeout=30, context=None):
    """Returns (status, headers, body bytes) without raising on HTTP errors.

    An answer of a service started here must be one that docs/openapi.yaml
    lists for its route and status; otherwise the test fails."""
    data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout, context=context) as r:
            status, hdrs, got = r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        status, hdrs, got = e.code, e.headers, e.read()
    openapi_check.check_service_answer(method, url, status, hdrs, got)
    return status, hdrs, got


@pytest.fixture(autouse=True)
def answers_match_the_api_document():
    """Fails a test whose requests met an answer the API document does not
    list, also when the request ran on a helper thread that swallowed it."""
    openapi_check.take_mismatches()
    yield
    mismatches = openapi_check.take_mismatches()
    assert not mismatches, "answers not in docs/openapi.yaml:\n" + "\n".join(mismatches)


def auth(token=TOKEN):
    return {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}


@pytest.fixture
def service_factory(tmp_path, dev_files):
    started = []

    def make(extra_args=(), env=None, sample=True, signing=True, start=True, preexec_fn=None):
        args = ["-reference-values", str(dev_files.refs)]
        if sample:
            args += ["-verifier", "sample", "-sample-dev-pubkey", str(dev_files.sample_pub)]
        if signing:
            args += ["-response-signing-key", str(dev_files.resp_priv)]
        args += list(extra_args)
        e = {"TOLVEK_BROKER_TOKEN": TOKEN}
        e.update(env or {})
        s = Service(args, env=e, tmp=tmp_path, preexec_fn=preexec_fn)
        started.append(s)
        if start:
            s.start()
        return s

    yield make
    for s in started:
        s.stop(sig=signal.SIGKILL) if s.proc and s.proc.poll() is None else None


class TestBroker(LoopbackStub):
    """A stand-in identity broker on 127.0.0.1 with switchable behaviour."""

    def __init__(self):
        super().__init__()
        self.mode = "ok"  # ok | status:<n> | garbage | oversize | hang | slow:<seconds>
        self.token_counter = 0
        broker = self

        class H(JsonHandler):
            def do_POST(self):
                body = self.read_body()
                with broker.lock:
                    broker.record(self, body)
                    broker.token_counter += 1
                    count = broker.token_counter
                    mode = broker.mode
                if mode == "hang":
                    broker.release_hang.wait(60)
                    return
                if mode.startswith("slow:"):
                    time.sleep(float(mode.split(":")[1]))
                if mode.startswith("status:"):
                    self._send(int(mode.split(":")[1]), b'{"error":"nope"}')
                    return
                if mode == "garbage":
                    self._send(200, b"<html>not json</html>")
                    return
                if mode == "oversize":
                    self._send(200, b'{"token":"' + b"x" * (1 << 20 + 1) + b'"}')
                    return
                self._send(200, json.dumps({"token": f"tok-{count}-secret", "expiresAt": "2030-01-01T00:00:00Z"}).encode())

        self._serve(H)


@pytest.fixture
def broker():
    b = TestBroker()
    yield b
    b.close()
