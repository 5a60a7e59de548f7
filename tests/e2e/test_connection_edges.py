"""Clients at the edges of a connection: requests whose sender half-closes at once, more idle connections than
the soft descriptor limit allows, and failed TLS handshakes, against the real executable."""
import json
import resource
import secrets
import socket
import ssl
import time

import pytest

from agent import Agent
from conftest import EXE, MEASUREMENT, auth, http, self_signed_cert

pytestmark = pytest.mark.skipif(not EXE.exists(), reason="service not built")


def half_closed(port, method, path, body=b"", timeout=30):
    """Sends one request, closes the sending half at once, reads until the server closes.
    Returns (status or None when no answer came, headers dict, body bytes)."""
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head + body)
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
    if not data:
        return None, {}, b""
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    return status, headers, rest[:int(headers.get("content-length", len(rest)))]


def register(svc):
    nonce = secrets.token_hex(16)
    body = {"namespace": "team-a", "agent": "builder", "session": "s", "user": "u", "tier": "gold",
            "ttlSeconds": 600, "nonce": nonce}
    st, _, data = http("POST", svc.url("/v1/releases"), body=body, headers=auth())
    assert st == 201, data
    return json.loads(data)["releaseId"], nonce


def state_of(svc, rid):
    st, _, data = http("GET", svc.url(f"/v1/releases/{rid}"), headers=auth())
    assert st == 200, data
    return json.loads(data)


def test_half_closed_attest_for_an_unknown_release_gets_the_refusal(service_factory, broker):
    svc = service_factory(extra_args=["-broker-url", broker.url])
    answers = {}
    for _ in range(300):
        st, headers, body = half_closed(svc.port, "POST", "/v1/releases/" + "0" * 32 + "/attest", b'{"evidence":{}}')
        key = (st, body)
        answers[key] = answers.get(key, 0) + 1
    # Never a status that nobody set (an empty 200): the handler ran and refused.
    assert answers == {(403, b'{"error":"unknown or expired release","reason":"unknown-release"}\n'): 300}


def test_half_closed_attest_ends_consistently(service_factory, broker, dev_files):
    svc = service_factory(extra_args=["-broker-url", broker.url])
    workload = Agent(dev_files.sample_key, MEASUREMENT)
    for _ in range(20):
        rid, nonce = register(svc)
        _, req = workload.request(nonce)
        st, _, body = half_closed(svc.port, "POST", f"/v1/releases/{rid}/attest", json.dumps(req).encode())
        state = state_of(svc, rid)
        if st == 200:
            # Delivered before the server saw the client leave.
            assert json.loads(body)["releaseId"] == rid
            assert state["state"] == "released"
        else:
            # The client left first: the broker call is cancelled and the release handed back.
            assert st == 502, (st, body)
            assert json.loads(body)["reason"] == "broker"
            assert state["state"] == "pending"


def test_idle_connections_beyond_the_soft_descriptor_limit(service_factory):
    def low_soft_limit():
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))

    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 1024:
        pytest.skip("hard descriptor limit too low to raise the soft one above 256")
    svc = service_factory(preexec_fn=low_soft_limit)
    idle = []
    try:
        for _ in range(300):
            idle.append(socket.create_connection(("127.0.0.1", svc.port), timeout=10))
        st, _, body = http("GET", svc.url("/healthz"), timeout=10)
        assert (st, body) == (200, b"ok\n")
    finally:
        for s in idle:
            s.close()
    assert not [r for r in svc.records() if "accept error" in r.get("msg", "")]


def test_accept_failures_are_logged_once_per_cause(service_factory):
    def fixed_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))

    svc = service_factory(preexec_fn=fixed_limit)
    idle = []
    try:
        for _ in range(200):
            idle.append(socket.create_connection(("127.0.0.1", svc.port), timeout=10))
        # Room for the listener to hit the limit and retry a few times.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not [r for r in svc.records() if "accept error" in r.get("msg", "")]:
            time.sleep(0.05)
        time.sleep(1.5)
    finally:
        for s in idle:
            s.close()
    errors = [r for r in svc.records() if "accept error" in r.get("msg", "")]
    assert len(errors) == 1, errors
    assert errors[0]["level"] == "ERROR"
    assert "too many open files" in errors[0]["msg"]
    # With descriptors free again the listener serves.
    deadline = time.monotonic() + 10
    while True:
        try:
            st, _, body = http("GET", svc.url("/healthz"), timeout=5)
            break
        except OSError:
            assert time.monotonic() < deadline
            time.sleep(0.1)
    assert (st, body) == (200, b"ok\n")


def test_failed_tls_handshakes_are_logged_rate_limited(service_factory, tmp_path):
    cert, key = self_signed_cert(tmp_path)
    svc = service_factory(extra_args=["-tls-cert", str(cert), "-tls-key", str(key)])
    for _ in range(40):
        with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")  # plain HTTP to a TLS port
            try:
                while s.recv(4096):
                    pass
            except OSError:
                pass
    # A proper client still gets through.
    ctx = ssl.create_default_context(cafile=str(cert))
    st, _, body = http("GET", f"https://127.0.0.1:{svc.port}/healthz", context=ctx)
    assert (st, body) == (200, b"ok\n")
    logged = [r for r in svc.records() if "TLS handshake error" in r.get("msg", "")]
    assert logged, "no handshake failure was logged"
    assert all(r["level"] == "WARN" for r in logged)
    assert len(logged) < 20, len(logged)


def test_a_failed_commit_hands_the_release_back(service_factory, broker, dev_files, tmp_path):
    def ignore_file_size_signal():
        import signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit then fails with EFBIG

    store = tmp_path / "releases.jsonl"
    svc = service_factory(extra_args=["-broker-url", broker.url, "-store-path", str(store)],
                          preexec_fn=ignore_file_size_signal)
    rid, nonce = register(svc)
    # The journal may grow no further: the "consume" record cannot be written.
    resource.prlimit(svc.proc.pid, resource.RLIMIT_FSIZE, (store.stat().st_size, resource.RLIM_INFINITY))
    _, req = Agent(dev_files.sample_key, MEASUREMENT).request(nonce)
    st, _, body = http("POST", svc.url(f"/v1/releases/{rid}/attest"), body=req,
                       headers={"Content-Type": "application/json"})
    assert st == 500, body
    assert json.loads(body) == {"error": "cannot persist release state", "reason": "store"}
    # No token left the service and the evidence was good: a store fault is no
    # verdict on it, so the release is handed back, never "released" or burnt.
    status = state_of(svc, rid)
    assert (status["state"], status.get("reason")) == ("pending", None)
