"""Release registration and the status query, over HTTP against the real executable."""
import datetime
import http.client as httpclient
import json
import re
import secrets
import threading

import pytest

from conftest import EXE, TOKEN, auth, http

pytestmark = pytest.mark.skipif(not EXE.exists(), reason="service not built")

RELEASE_LIFETIME = datetime.timedelta(minutes=15)
NONCE_MESSAGE = "nonce must be 16..256 bytes"


def release_body(**overrides):
    body = {
        "namespace": "team-a",
        "agent": "builder",
        "session": "sess-1",
        "user": "alice",
        "scopes": ["read", "write"],
        "tier": "standard",
        "ttlSeconds": 300,
        "nonce": secrets.token_hex(16),
    }
    body.update(overrides)
    return {k: v for k, v in body.items() if v is not DROP}


DROP = object()


def post_raw(svc, data: bytes, headers=None):
    """POST /v1/releases with an exact body; returns (status, headers, parsed JSON or None, raw body)."""
    c = httpclient.HTTPConnection("127.0.0.1", svc.port, timeout=30)
    c.request("POST", "/v1/releases", body=data, headers=auth() if headers is None else headers)
    r = c.getresponse()
    raw = r.read()
    c.close()
    try:
        parsed = json.loads(raw)
    except ValueError:
        parsed = None
    return r.status, r, parsed, raw


def register(svc, body):
    st, _, data = http("POST", svc.url("/v1/releases"), body=body, headers=auth())
    return st, json.loads(data)


def status_of(svc, release_id, headers=None):
    st, _, data = http("GET", svc.url(f"/v1/releases/{release_id}"), headers=auth() if headers is None else headers)
    return st, json.loads(data)


def parse_utc(text):
    assert text.endswith("Z"), text
    m = re.fullmatch(r"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(\.\d{1,9})?Z", text)
    assert m, text
    if m.group(2):
        assert not m.group(2).endswith("0"), f"trailing zero in fraction: {text}"
    base = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    micros = int((m.group(2) or ".0")[1:].ljust(9, "0")[:6])
    return base + datetime.timedelta(microseconds=micros)


@pytest.fixture
def svc(service_factory):
    return service_factory()


class TestRegistrationSuccess:
    def test_created_answer_and_status(self, svc):
        before = datetime.datetime.now(datetime.timezone.utc)
        st, r, created, raw = post_raw(svc, json.dumps(release_body(session="sess-42")).encode())
        after = datetime.datetime.now(datetime.timezone.utc)
        assert st == 201, created
        assert r.getheader("Content-Type") == "application/json"
        assert r.getheader("Cache-Control") == "no-store"
        assert raw.endswith(b"\n")
        assert list(created) == ["releaseId", "expiresAt"]
        assert re.fullmatch(r"[0-9a-f]{32}", created["releaseId"])
        expires = parse_utc(created["expiresAt"])
        # The release lives 15 minutes from registration, whatever ttlSeconds says.
        slack = datetime.timedelta(seconds=1)
        assert before + RELEASE_LIFETIME - slack <= expires <= after + RELEASE_LIFETIME + slack

        st, status = status_of(svc, created["releaseId"])
        assert st == 200
        assert status == {
            "releaseId": created["releaseId"],
            "state": "pending",
            "namespace": "team-a",
            "session": "sess-42",
            "expiresAt": created["expiresAt"],
        }

    def test_ids_are_fresh(self, svc):
        ids = {register(svc, release_body())[1]["releaseId"] for _ in range(5)}
        assert len(ids) == 5

    def test_registered_log_record(self, svc):
        _, a = register(svc, release_body(tier="gold"))
        future = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)).strftime(
            "%Y-%m-%dT%H:%M:%SZ")
        _, b = register(svc, release_body(renewUntil=future))
        recs = {r["releaseId"]: r for r in svc.records() if r.get("msg") == "release registered"}
        ra, rb = recs[a["releaseId"]], recs[b["releaseId"]]
        assert list(ra) == ["time", "level", "msg", "releaseId", "namespace", "agent", "session", "tier", "renewable",
                            "remote"]
        assert ra["remote"].startswith("127.0.0.1:")
        assert ra["level"] == "INFO"
        assert (ra["namespace"], ra["agent"], ra["session"], ra["tier"], ra["renewable"]) == (
            "team-a", "builder", "sess-1", "gold", False)
        assert rb["renewable"] is True

    @pytest.mark.parametrize("overrides", [
        pytest.param({"nonce": "n" * 16}, id="nonce-16-bytes"),
        pytest.param({"nonce": "n" * 256}, id="nonce-256-bytes"),
        pytest.param({"nonce": "\u00e9" * 8}, id="nonce-8-two-byte-chars"),
        pytest.param({"ttlSeconds": 1}, id="ttl-1"),
        pytest.param({"ttlSeconds": 2**63 - 1}, id="ttl-int64-max"),
        pytest.param({"scopes": DROP, "user": DROP, "tier": DROP}, id="only-required-members"),
        pytest.param({"scopes": None}, id="scopes-null"),
        pytest.param({"renewUntil": "2999-01-01T00:00:00+02:00"}, id="renew-until-with-offset"),
        pytest.param({"groups": ["g1"], "principalVerified": "yes", "parentSession": "p", "forkRoot": "f",
                      "inheritedTaints": ["t"]}, id="all-optional-members"),
    ])
    def test_accepted_bodies(self, svc, overrides):
        st, created = register(svc, release_body(**overrides))
        assert st == 201, created
        assert status_of(svc, created["releaseId"])[1]["state"] == "pending"

    def test_member_names_match_without_regard_to_case(self, svc):
        body = {"NAMESPACE": "ns-upper", "Agent": "a", "sEssIon": "s", "Nonce": secrets.token_hex(16), "TTLSECONDS": 5}
        st, created = register(svc, body)
        assert st == 201, created
        _, status = status_of(svc, created["releaseId"])
        assert (status["namespace"], status["session"]) == ("ns-upper", "s")

    @pytest.mark.parametrize("suffix", [
        pytest.param(b" trailing text", id="text-after-value"),
        pytest.param(b"{\"namespace\": 7}", id="second-value"),
        pytest.param(b" " * (1 << 20), id="padding-beyond-1MiB"),
    ])
    def test_only_the_first_json_value_is_examined(self, svc, suffix):
        st, _, created, _ = post_raw(svc, json.dumps(release_body()).encode() + suffix)
        assert st == 201, created

    def test_invalid_utf8_inside_a_string_is_read_as_replacement(self, svc):
        data = json.dumps(release_body(user="USER")).encode().replace(b"USER", b"al\xffice")
        st, _, created, _ = post_raw(svc, data)
        assert st == 201, created


class TestRegistrationRefusals:
    def test_token_is_checked_before_the_body(self, svc):
        for headers in ({"Content-Type": "application/json"}, auth("wrong-" + TOKEN)):
            st, _, body, _ = post_raw(svc, b"not json at all", headers=headers)
            assert (st, body) == (401, {"error": "missing or invalid bearer token", "reason": "unauthorized"})

    @pytest.mark.parametrize("data,needle", [
        pytest.param(b"", "invalid JSON: unexpected end of JSON input", id="empty"),
        pytest.param(b"{\"namespace\": \"a\"", "invalid JSON: unexpected end of JSON input", id="cut-off"),
        pytest.param(b"not json", "invalid JSON: invalid character", id="not-json"),
        pytest.param(b"\xff\xfe{}", "invalid JSON: invalid character", id="non-utf8-outside-strings"),
        pytest.param(b"[1, 2]", "invalid JSON: json: cannot unmarshal array", id="array"),
        pytest.param(b"\"text\"", "invalid JSON: json: cannot unmarshal string", id="string-document"),
    ])
    def test_undecodable_bodies(self, svc, data, needle):
        st, _, body, _ = post_raw(svc, data)
        assert st == 400
        assert body["reason"] == "malformed"
        assert body["error"].startswith(needle), body

    @pytest.mark.parametrize("overrides,field", [
        pytest.param({"extra": 1}, "extra", id="unknown-key"),
        pytest.param({"Extra_Namespace": "x"}, "Extra_Namespace", id="unknown-key-mixed-case"),
        pytest.param({"renew_until": "2999-01-01T00:00:00Z"}, "renew_until", id="near-miss-name"),
    ])
    def test_unknown_keys_are_refused(self, svc, overrides, field):
        st, _, body, _ = post_raw(svc, json.dumps(release_body(**overrides)).encode())
        assert (st, body) == (400, {"error": f'invalid JSON: json: unknown field "{field}"', "reason": "malformed"})

    @pytest.mark.parametrize("overrides,field", [
        pytest.param({"ttlSeconds": "300"}, "ttlSeconds", id="ttl-string"),
        pytest.param({"ttlSeconds": 1.5}, "ttlSeconds", id="ttl-fraction"),
        pytest.param({"ttlSeconds": 10**20}, "ttlSeconds", id="ttl-beyond-int64"),
        pytest.param({"ttlSeconds": -10**20}, "ttlSeconds", id="ttl-below-int64"),
        pytest.param({"ttlSeconds": 1e30}, "ttlSeconds", id="ttl-huge-float"),
        pytest.param({"namespace": 7}, "namespace", id="namespace-number"),
        pytest.param({"scopes": "read"}, "scopes", id="scopes-string"),
        pytest.param({"scopes": [1]}, "scopes", id="scopes-of-numbers"),
        pytest.param({"nonce": {"a": 1}}, "nonce", id="nonce-object"),
        pytest.param({"groups": {}}, "groups", id="groups-object"),
        pytest.param({"renewUntil": 5}, "renewUntil", id="renew-until-number"),
    ])
    def test_wrong_types(self, svc, overrides, field):
        st, _, body, _ = post_raw(svc, json.dumps(release_body(**overrides)).encode())
        assert st == 400
        assert body["reason"] == "malformed"
        assert body["error"].startswith("invalid JSON: json: cannot unmarshal "), body
        assert field in body["error"]

    def test_bad_time_text(self, svc):
        st, _, body, _ = post_raw(svc, json.dumps(release_body(renewUntil="tomorrow")).encode())
        assert st == 400 and body["reason"] == "malformed"
        assert body["error"].startswith("invalid JSON: "), body
        assert "tomorrow" in body["error"]

    def test_body_cut_off_by_the_1MiB_limit(self, svc):
        # One value longer than the limit: what is read ends inside a string.
        data = json.dumps(release_body(user="u" * (1 << 20))).encode()
        assert len(data) > 1 << 20
        st, _, body, _ = post_raw(svc, data)
        assert (st, body) == (400, {"error": "invalid JSON: unexpected end of JSON input", "reason": "malformed"})

    @pytest.mark.parametrize("overrides,message", [
        pytest.param({"namespace": ""}, "namespace, agent and session are required", id="namespace-empty"),
        pytest.param({"agent": DROP}, "namespace, agent and session are required", id="agent-missing"),
        pytest.param({"session": None}, "namespace, agent and session are required", id="session-null"),
        pytest.param({"nonce": "n" * 15}, NONCE_MESSAGE, id="nonce-15-bytes"),
        pytest.param({"nonce": "n" * 257}, NONCE_MESSAGE, id="nonce-257-bytes"),
        pytest.param({"nonce": "\u00e9" * 7}, NONCE_MESSAGE, id="nonce-7-two-byte-chars"),
        pytest.param({"nonce": DROP}, NONCE_MESSAGE, id="nonce-missing"),
        pytest.param({"ttlSeconds": 0}, "ttlSeconds must be > 0", id="ttl-0"),
        pytest.param({"ttlSeconds": -5}, "ttlSeconds must be > 0", id="ttl-negative"),
        pytest.param({"ttlSeconds": -2**63}, "ttlSeconds must be > 0", id="ttl-int64-min"),
        pytest.param({"ttlSeconds": DROP}, "ttlSeconds must be > 0", id="ttl-missing"),
        pytest.param({"renewUntil": "2001-01-01T00:00:00Z"}, "renewUntil must be in the future", id="renew-past"),
        # The order of the checks: the first failing one answers.
        pytest.param({"session": "", "nonce": "short", "ttlSeconds": 0}, "namespace, agent and session are required",
                     id="order-required-first"),
        pytest.param({"nonce": "short", "ttlSeconds": 0}, NONCE_MESSAGE, id="order-nonce-before-ttl"),
        pytest.param({"ttlSeconds": 0, "renewUntil": "2001-01-01T00:00:00Z"}, "ttlSeconds must be > 0",
                     id="order-ttl-before-renew"),
    ])
    def test_validation(self, svc, overrides, message):
        st, body = register(svc, release_body(**overrides))
        assert (st, body) == (400, {"error": message, "reason": "malformed"})

    def test_renew_until_just_passed(self, svc):
        just_now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="microseconds")
        st, body = register(svc, release_body(renewUntil=just_now))
        assert (st, body) == (400, {"error": "renewUntil must be in the future", "reason": "malformed"})

    def test_refusals_create_nothing(self, svc):
        register(svc, release_body(ttlSeconds=0))
        register(svc, release_body(extra=True))
        assert not [r for r in svc.records() if r.get("msg") == "release registered"]


class TestDuplicateNonce:
    def test_nonce_is_reserved_by_a_release_in_the_table(self, svc):
        nonce = secrets.token_hex(16)
        st, first = register(svc, release_body(nonce=nonce))
        assert st == 201
        st, body = register(svc, release_body(nonce=nonce, session="other"))
        assert (st, body) == (409, {"error": "nonce already registered", "reason": "nonce"})
        # Byte-for-byte: another letter case is another nonce.
        st, _ = register(svc, release_body(nonce=nonce.upper()))
        assert st == 201
        assert status_of(svc, first["releaseId"])[1]["state"] == "pending"

    def test_concurrent_registrations_of_one_nonce(self, svc):
        for _ in range(3):
            nonce = secrets.token_hex(16)
            n = 6
            barrier = threading.Barrier(n)
            results = []
            lock = threading.Lock()

            def go():
                barrier.wait()
                st, body = register(svc, release_body(nonce=nonce))
                with lock:
                    results.append((st, body))

            threads = [threading.Thread(target=go) for _ in range(n)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
            statuses = sorted(st for st, _ in results)
            assert statuses == [201] + [409] * (n - 1), results
            assert all(b == {"error": "nonce already registered", "reason": "nonce"} for st, b in results if st == 409)


class TestStatus:
    def test_unknown_release(self, svc):
        for rid in ("0" * 32, "not-an-id", "x" * 300):
            st, body = status_of(svc, rid)
            assert (st, body) == (404, {"error": "unknown or expired release", "reason": "unknown-release"})

    def test_token_required_before_the_id_is_examined(self, svc):
        _, created = register(svc, release_body())
        for rid in (created["releaseId"], "0" * 32):
            st, body = status_of(svc, rid, headers={})
            assert (st, body) == (401, {"error": "missing or invalid bearer token", "reason": "unauthorized"})

    def test_status_has_the_registered_identity(self, svc):
        _, created = register(svc, release_body(namespace="ns-<&>", session="s\u00e9ss"))
        c = httpclient.HTTPConnection("127.0.0.1", svc.port, timeout=10)
        c.request("GET", f"/v1/releases/{created['releaseId']}", headers=auth())
        r = c.getresponse()
        raw = r.read()
        c.close()
        assert r.status == 200
        assert r.getheader("Cache-Control") == "no-store"
        # HTML-safe escaping of the JSON answer.
        assert b"ns-\\u003c\\u0026\\u003e" in raw
        body = json.loads(raw)
        assert (body["namespace"], body["session"]) == ("ns-<&>", "s\u00e9ss")
        assert "reason" not in body
