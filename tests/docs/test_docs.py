"""Checks of the documents that need no running service: the API document is
well formed and names the routes and reason words the code has, the answer
checker of the end-to-end suite refuses what the document does not list, the
link checker finds dead links, and the dashboard and alert rules use metrics
that exist in valid PromQL."""
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import yaml
from jsonschema import Draft202012Validator

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import check_links  # noqa: E402
import openapi_check  # noqa: E402
from openapi_check import AnswerMismatch, check_answer  # noqa: E402

DOC = yaml.safe_load((DOCS / "openapi.yaml").read_text())
HTTP_METHODS = {"get", "put", "post", "delete", "options", "head", "patch", "trace"}


def walk_refs(node, path="#"):
    if isinstance(node, dict):
        for k, v in node.items():
            if k == "$ref":
                yield path, v
            else:
                yield from walk_refs(v, f"{path}/{k}")
    elif isinstance(node, list):
        for i, v in enumerate(node):
            yield from walk_refs(v, f"{path}/{i}")


def resolve(ref):
    node = DOC
    for part in ref[2:].split("/"):
        node = node[part]
    return node


# ------------------------------------------------------------ API document --

def test_api_document_is_well_formed():
    assert DOC["openapi"].startswith("3.1.")
    assert DOC["jsonSchemaDialect"] == "https://json-schema.org/draft/2020-12/schema"
    for where, ref in walk_refs(DOC):
        assert ref.startswith("#/"), (where, ref)
        resolve(ref)  # raises KeyError on a dangling reference
    for name, schema in DOC["components"]["schemas"].items():
        Draft202012Validator.check_schema(schema)
    for template, item in DOC["paths"].items():
        for method, op in item.items():
            assert method in HTTP_METHODS, (template, method)
            assert op.get("operationId"), (template, method)
            assert op["responses"], (template, method)
            for status, resp in op["responses"].items():
                assert re.fullmatch(r"[1-5][0-9][0-9]", status), (template, method, status)
                resp = openapi_check.document().deref(resp)
                assert resp.get("description"), (template, method, status)
                for media in (resp.get("content") or {}).values():
                    Draft202012Validator.check_schema(media["schema"])
    assert DOC["components"]["securitySchemes"]["operatorBearer"] == {
        "type": "http", "scheme": "bearer", "description": DOC["components"]["securitySchemes"]["operatorBearer"][
            "description"]}


def test_api_document_lists_exactly_the_routes_the_service_registers():
    source = (ROOT / "src" / "service" / "server.cc").read_text()
    registered = set(re.findall(r'Handle\("([A-Z]+) (/[^"]*)"', source))
    assert registered, "no routes found in src/service/server.cc"
    documented = {(m.upper(), p) for p, item in DOC["paths"].items() for m in item}
    assert documented == registered


def test_operator_routes_and_only_they_need_the_bearer_token():
    secured, refusing = set(), set()
    for template, item in DOC["paths"].items():
        for method, op in item.items():
            if op.get("security") == [{"operatorBearer": []}]:
                secured.add((method, template))
            if "401" in op["responses"]:
                refusing.add((method, template))
    operator_routes = {("post", "/v1/releases"), ("get", "/v1/releases/{id}")}
    assert secured == operator_routes
    assert refusing == operator_routes
    assert DOC.get("security") == []  # nothing else asks for a credential


def test_reason_words_are_those_of_the_service():
    header = (ROOT / "src" / "service" / "reason.h").read_text()
    block = header.split("kReasonWords = {", 1)[1].split("};", 1)[0]
    words = re.findall(r'"([^"]+)"', block)
    assert words
    assert DOC["components"]["schemas"]["ErrorResponse"]["properties"]["reason"]["enum"] == words
    metrics_doc = (DOCS / "metrics.md").read_text()
    section = metrics_doc.split("## Reason words", 1)[1].split("\n## ", 1)[0]
    assert sorted(re.findall(r"^\| `([^`]+)` \|", section, re.M)) == sorted(words)


# ---------------------------------------------------------- answer checker --

JSON = {"Content-Type": "application/json", "Cache-Control": "no-store"}
RID = "0123456789abcdef0123456789abcdef"
ENV = {"ephemeralPub": "A" * 43 + "=", "nonce": "B" * 16, "ciphertext": "C" * 24}


def body(obj):
    return (json.dumps(obj) + "\n").encode()


def err(reason, error="x"):
    return body({"error": error, "reason": reason})


ANSWERS = [
    # (method, path, status, headers, body, accepted?)
    pytest.param("POST", "/v1/releases", 201, JSON, body({"releaseId": RID, "expiresAt": "2030-01-02T03:04:05Z"}),
                 True, id="registered"),
    pytest.param("POST", "/v1/releases", 201, JSON, body({"releaseId": RID.upper(), "expiresAt": "2030-01-02T03:04:05Z"}),
                 False, id="release-id-not-lower-hex"),
    pytest.param("POST", "/v1/releases", 201, JSON, body({"releaseId": RID, "expiresAt": "2030-01-02T03:04:05.500Z"}),
                 False, id="time-with-trailing-zero"),
    pytest.param("POST", "/v1/releases", 201, JSON, body({"releaseId": RID, "expiresAt": "2030-01-02T04:04:05+01:00"}),
                 False, id="time-not-utc"),
    pytest.param("POST", "/v1/releases", 201, {"Content-Type": "application/json"},
                 body({"releaseId": RID, "expiresAt": "2030-01-02T03:04:05Z"}), False, id="no-cache-control"),
    pytest.param("POST", "/v1/releases", 201, JSON, json.dumps({"releaseId": RID, "expiresAt": "2030-01-02T03:04:05Z"}).encode(),
                 False, id="json-without-final-newline"),
    pytest.param("POST", "/v1/releases", 200, JSON, body({"releaseId": RID, "expiresAt": "2030-01-02T03:04:05Z"}),
                 False, id="status-not-listed"),
    pytest.param("POST", "/v1/releases", 401, JSON, err("unauthorized", "missing or invalid bearer token"), True,
                 id="unauthorized"),
    pytest.param("POST", "/v1/releases", 401, {**JSON, "WWW-Authenticate": "Bearer"},
                 err("unauthorized", "missing or invalid bearer token"), True, id="unauthorized-with-challenge"),
    pytest.param("POST", "/v1/releases", 401, {**JSON, "WWW-Authenticate": "Basic"},
                 err("unauthorized", "missing or invalid bearer token"), False, id="challenge-of-another-scheme"),
    pytest.param("POST", "/v1/releases", 401, JSON, err("unauthorized", "no"), False, id="unauthorized-other-text"),
    pytest.param("POST", "/v1/releases", 400, JSON, err("malformed", 'invalid JSON: json: unknown field "x"'), True,
                 id="malformed"),
    pytest.param("POST", "/v1/releases", 400, JSON, err("nonce", "invalid JSON: x"), False, id="400-wrong-reason"),
    pytest.param("POST", "/v1/releases", 409, JSON, err("nonce", "nonce already registered"), True, id="duplicate"),
    pytest.param("POST", "/v1/releases", 409, JSON, body({"error": "nonce already registered", "reason": "nonce",
                                                          "extra": 1}), False, id="error-with-extra-member"),
    pytest.param("GET", "/v1/releases/" + RID, 200, JSON,
                 body({"releaseId": RID, "state": "failed", "reason": "measurement", "namespace": "n", "session": "s",
                       "expiresAt": "2030-01-02T03:04:05Z"}), True, id="status-failed"),
    pytest.param("GET", "/v1/releases/" + RID, 200, JSON,
                 body({"releaseId": RID, "state": "failed", "namespace": "n", "session": "s",
                       "expiresAt": "2030-01-02T03:04:05Z"}), False, id="failed-without-reason"),
    pytest.param("GET", "/v1/releases/" + RID, 200, JSON,
                 body({"releaseId": RID, "state": "released", "reason": "x", "namespace": "n", "session": "s",
                       "expiresAt": "2030-01-02T03:04:05Z"}), False, id="released-with-reason"),
    pytest.param("HEAD", "/v1/releases/" + RID, 200, JSON, b"", True, id="head-as-get-without-body"),
    pytest.param("POST", f"/v1/releases/{RID}/attest", 200, JSON, body({"releaseId": RID, "sealed": ENV}), True,
                 id="released"),
    pytest.param("POST", f"/v1/releases/{RID}/attest", 200, JSON,
                 body({"releaseId": RID, "sealed": ENV, "renewalId": "ab" * 32}), False, id="renewal-id-without-until"),
    pytest.param("POST", f"/v1/releases/{RID}/attest", 200, JSON,
                 body({"releaseId": RID, "sealed": {**ENV, "nonce": "B" * 20}}), False, id="gcm-nonce-not-12-bytes"),
    pytest.param("POST", f"/v1/releases/{RID}/attest", 403, JSON, err("binding"), True, id="refused"),
    pytest.param("POST", f"/v1/releases/{RID}/attest", 403, JSON, err("rate-limited"), False, id="403-reason-of-renewals"),
    pytest.param("POST", f"/v1/releases/{RID}/attest", 503, {**JSON, "Retry-After": "7"},
                 err("verifier-unavailable", "verifier unavailable"), True, id="verifier-unavailable-retry-after"),
    pytest.param("POST", f"/v1/releases/{RID}/attest", 503, {**JSON, "Retry-After": "soon"},
                 err("verifier-unavailable", "verifier unavailable"), False, id="retry-after-not-seconds"),
    pytest.param("POST", f"/v1/releases/{RID}/attest", 401, JSON, err("unauthorized", "missing or invalid bearer token"),
                 False, id="attest-never-401"),
    pytest.param("POST", "/v1/renewals/" + "ab" * 32, 429, {**JSON, "Retry-After": "30"},
                 err("rate-limited", "at most one renewal per 30s"), True, id="rate-limited"),
    pytest.param("POST", "/v1/renewals/" + "ab" * 32, 429, JSON, err("rate-limited", "renewal already in progress"),
                 False, id="rate-limited-without-retry-after"),
    pytest.param("GET", "/v1/renewals/x/challenge", 200, JSON,
                 body({"nonce": "a" * 43, "expiresAt": "2030-01-02T03:04:05.123456789Z"}), True, id="challenge"),
    pytest.param("GET", "/v1/renewals/x/challenge", 200, JSON,
                 body({"nonce": "a" * 42 + "=", "expiresAt": "2030-01-02T03:04:05Z"}), False, id="challenge-padded"),
    pytest.param("GET", "/healthz", 200, {"Content-Type": "text/plain; charset=utf-8"}, b"ok\n", True, id="healthz"),
    pytest.param("GET", "/healthz", 200, {"Content-Type": "application/json"}, b"ok\n", False, id="healthz-as-json"),
    pytest.param("GET", "/readyz", 200, {"Content-Type": "text/plain; charset=utf-8", "Cache-Control": "no-store"},
                 b"ready\n", True, id="readyz"),
    pytest.param("GET", "/readyz", 503, {"Content-Type": "text/plain; charset=utf-8", "Cache-Control": "no-store"},
                 b"not ready: release store refuses writes\n", True, id="not-ready"),
    pytest.param("GET", "/readyz", 503, {"Content-Type": "text/plain; charset=utf-8", "Cache-Control": "no-store"},
                 b"not ready: \n", False, id="not-ready-without-a-reason"),
    pytest.param("GET", "/readyz", 503, {"Content-Type": "text/plain; charset=utf-8", "Cache-Control": "no-store"},
                 b"not ready: store\nsecond line\n", False, id="not-ready-on-two-lines"),
    pytest.param("GET", "/readyz", 200, {"Content-Type": "text/plain; charset=utf-8"}, b"ready\n", False,
                 id="readyz-cacheable"),
    pytest.param("GET", "/metrics", 200, {"Content-Type": "text/plain; version=0.0.4"},
                 b"# HELP tolvek_attest_success_total x\n", True, id="metrics"),
    pytest.param("GET", "/metrics", 200, {"Content-Type": "text/plain"}, b"# HELP tolvek_attest_success_total x\n",
                 False, id="metrics-without-format-version"),
    pytest.param("GET", "/version", 200, JSON,
                 body({"component": "attest", "version": "v0.1.0", "runtimeVersion": "gcc 12", "platform": "linux/amd64"}),
                 True, id="version"),
    pytest.param("GET", "/nowhere", 404, {"Content-Type": "text/plain; charset=utf-8"}, b"404 page not found\n", True,
                 id="router-404"),
    pytest.param("GET", "/nowhere", 200, JSON, body({}), False, id="unlisted-route"),
    pytest.param("GET", "/v1/releases/a/../b", 404, {"Content-Type": "text/plain; charset=utf-8"},
                 b"404 page not found\n", True, id="dot-segments-are-not-routed"),
    pytest.param("GET", "/v1/releases", 405, {"Content-Type": "text/plain; charset=utf-8", "Allow": "POST"},
                 b"Method Not Allowed\n", True, id="router-405"),
    pytest.param("GET", "/v1/releases", 405, {"Content-Type": "text/plain; charset=utf-8"}, b"Method Not Allowed\n",
                 False, id="405-without-allow"),
    pytest.param("POST", "/v1/releases", 400, {"Content-Type": "text/plain; charset=utf-8"},
                 b"400 Bad Request: missing required Host header", True, id="frame-400"),
    pytest.param("GET", "/anything", 431, {"Content-Type": "text/plain; charset=utf-8"},
                 b"431 Request Header Fields Too Large", True, id="frame-431"),
    pytest.param("POST", "/v1/releases", 400, {"Content-Type": "text/plain; charset=utf-8"}, b"nope", False,
                 id="plain-400-not-from-the-frame"),
    pytest.param("GET", "/healthz", 500, {"Content-Type": "text/plain; charset=utf-8"}, b"", False,
                 id="500-not-listed"),
    pytest.param("DELETE", "/healthz", 404, {"Content-Type": "text/plain; charset=utf-8"}, b"404 page not found\n",
                 False, id="wrong-method-must-be-405"),
]


@pytest.mark.parametrize("method,path,status,headers,payload,accepted", ANSWERS)
def test_answer_checker(method, path, status, headers, payload, accepted):
    url = "http://127.0.0.1:1" + path
    if accepted:
        check_answer(method, url, status, headers, payload)
    else:
        with pytest.raises(AnswerMismatch):
            check_answer(method, url, status, headers, payload)


def test_only_answers_of_watched_services_are_checked():
    openapi_check.take_mismatches()
    url = "http://127.0.0.1:4/nowhere"
    openapi_check.check_service_answer("GET", url, 200, JSON, body({}))  # a stand-in's answer: not ours
    openapi_check.watch_port(4)
    try:
        with pytest.raises(AnswerMismatch):
            openapi_check.check_service_answer("GET", url, 200, JSON, body({}))
    finally:
        openapi_check.unwatch_port(4)
    assert len(openapi_check.take_mismatches()) == 1


# ------------------------------------------------------------ link checker --

LINK_CASES = [
    pytest.param("[a](b.md)", "# B\n", [], id="file"),
    pytest.param("[a](b.md#the-b-part)", "# The B part\n", [], id="anchor"),
    pytest.param("[a](b.md#missing)", "# B\n", ["no heading or anchor #missing"], id="dead-anchor"),
    pytest.param("[a](c.md)", "# B\n", ["no such file"], id="dead-file"),
    pytest.param("[a](#local)\n\n## Local\n", "", [], id="local-anchor"),
    pytest.param("[a](#nope)\n", "", ["no heading or anchor #nope"], id="dead-local-anchor"),
    pytest.param("[a](b.md#x-1)", "# X\n## X\n", [], id="repeated-heading"),
    pytest.param("[a](b.md#step-1-the-key)", "## Step 1: the `key`\n", [], id="punctuation-and-code"),
    pytest.param("[a](b.md#anchor)", '<a id="anchor"></a>\n', [], id="html-anchor"),
    pytest.param("```\n[a](gone.md)\n```\n`[a](gone.md)`", "", [], id="code-is-skipped"),
    pytest.param("[a](https://example.invalid/x) [m](mailto:x@y)", "", [], id="external"),
    pytest.param("[a][r]\n\n[r]: gone.md\n", "", ["no such file"], id="reference-definition"),
    pytest.param("[a](sub/)", "", [], id="directory"),
    pytest.param("[a](b.md) and [c](d.md#e)", "# B\n", ["no such file"], id="two-links-one-dead"),
]


@pytest.mark.parametrize("text,other,want", LINK_CASES)
def test_link_checker(tmp_path, text, other, want):
    (tmp_path / "a.md").write_text(text)
    (tmp_path / "b.md").write_text(other)
    (tmp_path / "sub").mkdir()
    problems = check_links.check([tmp_path / "a.md"])
    assert len(problems) == len(want), problems
    for p, w in zip(problems, want):
        assert w in p


# ------------------------------------------------------ metrics and rules --

def documented_metrics():
    text = (DOCS / "metrics.md").read_text()
    table = text.split("## The metrics", 1)[1].split("\n## ", 1)[0]
    return set(re.findall(r"^\| `(tolvek_[a-z_]+)` \|", table, re.M))


def metric_names(expr):
    names = set(re.findall(r"\b(tolvek_[a-z_]+)\b", re.sub(r'__name__=~"[^"]*"', "", expr)))
    for pattern in re.findall(r'__name__=~"([^"]+)"', expr):
        names |= {m for m in documented_metrics() if re.fullmatch(pattern, m)}
        assert any(re.fullmatch(pattern, m) for m in documented_metrics()), pattern
    return names


def alert_exprs():
    rules = yaml.safe_load((DOCS / "alerts.yml").read_text())
    return [r["expr"] for g in rules["groups"] for r in g["rules"]]


def dashboard_exprs():
    dash = json.loads((DOCS / "dashboard.json").read_text())
    return [t["expr"] for p in dash["panels"] for t in p.get("targets", [])]


def test_rules_and_dashboard_use_documented_metrics():
    known = documented_metrics()
    assert "tolvek_attest_operator_auth_failures_total" in known
    for expr in alert_exprs() + dashboard_exprs():
        unknown = metric_names(expr) - known
        assert not unknown, (expr, unknown)


@pytest.mark.skipif(shutil.which("promtool") is None, reason="promtool is not installed")
def test_dashboard_queries_are_valid_promql(tmp_path):
    # promtool parses rule expressions: each panel query becomes one recording rule.
    exprs = [e.replace("$job", ".*") for e in dashboard_exprs()]
    assert exprs
    rules = {"groups": [{"name": "dashboard", "rules": [
        {"record": f"dashboard:query{i}", "expr": e} for i, e in enumerate(exprs)]}]}
    f = tmp_path / "dashboard-rules.yml"
    f.write_text(yaml.safe_dump(rules))
    p = subprocess.run(["promtool", "check", "rules", str(f)], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stdout + p.stderr
