"""Routes, operator authentication, JSON answers, /version and HTTPS."""
import http.client as httpclient
import json
import socket
import ssl

import pytest

from conftest import EXE, TOKEN, auth, http, self_signed_cert

pytestmark = pytest.mark.skipif(not EXE.exists(), reason="service not built")


def raw(port, method, path, headers=None, body=None):
    c = httpclient.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, r, data


def test_health_version_and_router_answers(service_factory):
    s = service_factory()
    st, r, body = raw(s.port, "GET", "/healthz")
    assert (st, body) == (200, b"ok\n")
    st, r, body = raw(s.port, "HEAD", "/healthz")
    assert st == 200 and body == b""

    st, r, body = raw(s.port, "GET", "/version")
    assert st == 200
    assert r.getheader("Content-Type") == "application/json"
    assert r.getheader("Cache-Control") == "no-store"
    assert body.endswith(b"}\n") and body.count(b"\n") == 1
    v = json.loads(body)
    assert v["component"] == "attest" and v["version"] == "v0.1.0"
    assert list(v)[:2] == ["component", "version"]
    assert "/" in v["platform"] and v["runtimeVersion"]

    st, r, body = raw(s.port, "GET", "/nope")
    assert st == 404
    st, r, _ = raw(s.port, "GET", "/v1/releases")
    assert st == 405 and r.getheader("Allow") == "POST"
    st, r, _ = raw(s.port, "POST", "/v1/releases/abc")
    assert st == 405 and "GET" in r.getheader("Allow") and "HEAD" in r.getheader("Allow")
    st, r, _ = raw(s.port, "DELETE", "/healthz")
    assert st == 405
    # {id} is exactly one non-empty segment.
    st, _, _ = raw(s.port, "GET", "/v1/releases/a/b", headers=auth())
    assert st in (404, 405)
    st, _, _ = raw(s.port, "GET", "/v1/releases/", headers=auth())
    assert st in (404, 405)


@pytest.mark.parametrize("header", [
    None,
    "bearer " + TOKEN,
    "Bearer  " + TOKEN,
    "Bearer ",
    "Bearer " + TOKEN[:-1],
    "Bearer " + TOKEN + "x",
    "Basic " + TOKEN,
    "Bearer" + TOKEN,
])
def test_operator_token_refusals(service_factory, header):
    s = service_factory()
    headers = {"Content-Type": "application/json"}
    if header is not None:
        headers["Authorization"] = header
    for method, path, body in (("POST", "/v1/releases", b"{}"), ("GET", "/v1/releases/never-registered", None)):
        st, r, data = raw(s.port, method, path, headers=headers, body=body)
        assert st == 401
        assert json.loads(data) == {"error": "missing or invalid bearer token", "reason": "unauthorized"}
        assert r.getheader("Cache-Control") == "no-store"
        assert data.endswith(b"\n")


AUTH_FAILURES = "tolvek_attest_operator_auth_failures_total"
REFUSED = "operator request refused: missing or invalid bearer token"


def metric(s, name):
    st, _, body = raw(s.port, "GET", "/metrics")
    assert st == 200
    text = body.decode()
    lines = [l for l in text.splitlines() if l.split(" ")[0] == name]
    assert len(lines) == 1, text
    return int(lines[0].split(" ")[1]), text


def test_refused_operator_requests_are_counted_and_logged(service_factory):
    s = service_factory()
    # Exposed from the start, with its help text, before anything was refused.
    count, text = metric(s, AUTH_FAILURES)
    assert count == 0
    assert (f"# HELP {AUTH_FAILURES} Operator requests refused for a missing or wrong bearer token.\n"
            f"# TYPE {AUTH_FAILURES} counter\n{AUTH_FAILURES} 0\n") in text
    assert text.rstrip("\n").splitlines()[-1].startswith("tolvek_build_info{")
    near_miss = TOKEN[:-1] + "Q"
    refusals = [
        ("POST", "/v1/releases", {"Authorization": "Bearer " + near_miss}),
        ("GET", "/v1/releases/x", {"Authorization": "Bearer " + near_miss}),
        ("GET", "/v1/releases/x", {}),
        ("POST", "/v1/releases", {"Authorization": "bearer " + TOKEN}),
    ]
    for method, path, headers in refusals:
        st, _, _ = raw(s.port, method, path, headers=headers, body=b"{}" if method == "POST" else None)
        assert st == 401
    # An accepted request and the open routes do not count.
    assert raw(s.port, "GET", "/v1/releases/x", headers=auth())[0] == 404
    assert raw(s.port, "GET", "/healthz")[0] == 200
    assert metric(s, AUTH_FAILURES)[0] == len(refusals)
    assert s.stop() == 0
    out = s.out_path.read_text()
    assert near_miss not in out and TOKEN not in out
    recs = [r for r in s.records() if r["msg"] == REFUSED]
    # At most one record a second; each says how many went unlogged before it.
    assert 1 <= len(recs) <= len(refusals)
    first = recs[0]
    assert first["level"] == "WARN"
    assert list(first)[3:] == ["remote", "method", "path", "suppressed"]
    assert first["remote"].startswith("127.0.0.1:")
    assert (first["method"], first["path"], first["suppressed"]) == ("POST", "/v1/releases", 0)
    assert sum(r["suppressed"] for r in recs) + len(recs) <= len(refusals)


def test_valid_token_reaches_the_handler(service_factory):
    s = service_factory()
    st, _, data = raw(s.port, "GET", "/v1/releases/never-registered", headers=auth())
    assert st == 404
    assert json.loads(data)["reason"] == "unknown-release"


def test_https(service_factory, tmp_path):
    c, k = self_signed_cert(tmp_path)
    s = service_factory(extra_args=["-tls-cert", str(c), "-tls-key", str(k)])
    s.scheme = "https"
    ctx = ssl.create_default_context(cafile=str(c))
    st, _, body = http("GET", s.url("/healthz"), context=ctx)
    assert (st, body) == (200, b"ok\n")
    st, _, body = http("POST", s.url("/v1/releases"), body=b"{}", headers={"Authorization": "Bearer x"},
                       context=ctx)
    assert st == 401
    # Plain HTTP on the TLS port gets no answer that looks like success.
    st2 = None
    try:
        st2, _, _ = http("GET", f"http://127.0.0.1:{s.port}/healthz", timeout=5)
    except Exception:
        pass
    assert st2 != 200
    assert s.stop() == 0


def test_unreadable_certificate_is_a_listener_failure(service_factory, tmp_path):
    bad = tmp_path / "bad.crt"
    bad.write_text("garbage")
    s = service_factory(extra_args=["-tls-cert", str(bad), "-tls-key", str(bad)], start=False)
    s.start(wait=False)
    assert s.proc.wait(timeout=20) == 1
    assert s.stderr().startswith("tolvek-attest: ")


def test_slow_client_does_not_block_others(service_factory):
    s = service_factory()
    # A client that sends half a request line and stalls.
    stall = socket.create_connection(("127.0.0.1", s.port))
    stall.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
    hold = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(20)]
    try:
        st, _, body = raw(s.port, "GET", "/healthz")
        assert (st, body) == (200, b"ok\n")
    finally:
        stall.close()
        for h in hold:
            h.close()


def test_header_flood_is_refused_and_service_stays_up(service_factory):
    s = service_factory()
    conn = socket.create_connection(("127.0.0.1", s.port), timeout=10)
    try:
        conn.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
        chunk = b"X-Flood: " + b"a" * 8000 + b"\r\n"
        try:
            for _ in range(200):  # ~1.6 MB of headers
                conn.sendall(chunk)
        except OSError:
            pass
        data = b""
        try:
            data = conn.recv(4096)
        except OSError:
            pass
        assert data == b"" or data.startswith(b"HTTP/1.1 4")
    finally:
        conn.close()
    st, _, body = raw(s.port, "GET", "/healthz")
    assert (st, body) == (200, b"ok\n")


def test_json_error_answers_end_with_newline_and_no_store(service_factory):
    s = service_factory()
    st, r, data = raw(s.port, "POST", "/v1/releases", headers=auth(), body=b"not json")
    assert st == 400
    assert r.getheader("Content-Type") == "application/json"
    assert r.getheader("Cache-Control") == "no-store"
    assert data.endswith(b"}\n")
    assert json.loads(data)["reason"] == "malformed"


def test_encoded_slash_stays_inside_one_segment(service_factory):
    s = service_factory()
    # The ID is the one segment as sent, decoded after matching: "a/b" is looked up (and unknown).
    st, r, body = raw(s.port, "GET", "/v1/releases/a%2Fb", headers=auth())
    assert st == 404
    assert r.getheader("Content-Type") == "application/json"
    assert json.loads(body) == {"error": "unknown or expired release", "reason": "unknown-release"}
    # "x%2Fattest" is an ID, not the attest route under ID "x".
    for path in ("/v1/releases/x%2Fattest", "/v1/releases/x%2fattest"):
        st, r, body = raw(s.port, "POST", path, headers={"Content-Type": "application/json"}, body=b"{}")
        assert st == 405, (path, body)
        assert "GET" in r.getheader("Allow")
    # A literal segment may be spelled with escapes.
    st, _, body = raw(s.port, "GET", "/heal%74hz")
    assert (st, body) == (200, b"ok\n")
