"""Holds the service's answers against docs/openapi.yaml.

`check_answer` finds the documented operation for a request (the router's own
plain-text 404 and 405 answers for paths and methods that no route serves, and
the HTTP frame's plain-text 400, 431 and 501 on any path),
and checks that the status is listed there, that the declared headers are
present and well formed, that the content type is a listed one and that the
body satisfies the schema of that route and status. HEAD is checked as the GET
of the same path, without a body. Every mismatch is an `AnswerMismatch`.
"""
import json
import re
import threading
import urllib.parse
from pathlib import Path

import yaml
from jsonschema import Draft202012Validator, RefResolver

DOC_PATH = Path(__file__).resolve().parents[2] / "docs" / "openapi.yaml"
_BAD_ESCAPE = re.compile(r"%(?![0-9A-Fa-f]{2})")


class AnswerMismatch(AssertionError):
    pass


class _Doc:
    def __init__(self, path: Path):
        self.doc = yaml.safe_load(path.read_text())
        self.resolver = RefResolver(base_uri=path.as_uri(), referrer=self.doc)
        self.routes = []  # (template segments, path item)
        for template, item in self.doc.get("paths", {}).items():
            self.routes.append((template.split("/")[1:], item))

    def deref(self, obj):
        seen = 0
        while isinstance(obj, dict) and "$ref" in obj:
            ref = obj["$ref"]
            if not ref.startswith("#/"):
                raise AnswerMismatch(f"openapi: only local references are supported, got {ref!r}")
            obj = self.doc
            for part in ref[2:].split("/"):
                obj = obj[part.replace("~1", "/").replace("~0", "~")]
            seen += 1
            if seen > 20:
                raise AnswerMismatch(f"openapi: reference loop at {ref!r}")
        return obj

    def validate(self, value, schema, what):
        v = Draft202012Validator(schema, resolver=self.resolver)
        errors = sorted(v.iter_errors(value), key=lambda e: list(e.absolute_path))
        if errors:
            lines = [f"{what}: {'/'.join(map(str, e.absolute_path)) or '(top)'}: {e.message}" for e in errors[:5]]
            raise AnswerMismatch("\n".join(lines))

    def route(self, raw_path: str):
        """(template text, path item) of the most specific documented route
        whose shape matches, or (None, None)."""
        segs = [urllib.parse.unquote(s) for s in raw_path.split("/")[1:]]
        best = None
        for tsegs, item in self.routes:
            if len(tsegs) != len(segs):
                continue
            ok = all((s != "") if t.startswith("{") else (t == s) for t, s in zip(tsegs, segs))
            if not ok:
                continue
            # Literals beat wildcards at the first segment where the two differ.
            key = [0 if t.startswith("{") else 1 for t in tsegs]
            if best is None or key > best[0]:
                best = (key, "/" + "/".join(tsegs), item)
        return (best[1], best[2]) if best else (None, None)


_lock = threading.Lock()
_doc = None


def document():
    global _doc
    with _lock:
        if _doc is None:
            _doc = _Doc(DOC_PATH)
        return _doc


def _header(headers, name):
    """The value of a header, names compared without regard to case."""
    if headers is None:
        return None
    for k, v in headers.items():
        if k.lower() == name.lower():
            return v
    return None


def _media(value):
    return ";".join(p.strip().lower() for p in value.split(";")) if value else ""


def check_answer(method: str, url: str, status: int, headers, body: bytes):
    """Raises AnswerMismatch unless the answer is one the document lists."""
    d = document()
    parts = urllib.parse.urlsplit(url)
    raw_path = parts.path or "/"
    method = method.upper()
    segs = raw_path.split("/")[1:]
    where = f"{method} {raw_path} -> {status}"

    # The HTTP frame's own plain-text refusals may come on any path.
    frame = (d.doc.get("x-http-frame") or {}).get("responses", {}).get(str(status))
    if frame is not None and _media(_header(headers, "Content-Type")).startswith("text/plain"):
        _check_response(d, d.deref(frame), method, f"{where} (HTTP frame)", headers, body)
        return

    response = None
    if (not raw_path.startswith("/") or any(_BAD_ESCAPE.search(s) for s in segs)
            or any(urllib.parse.unquote(s) in (".", "..") for s in segs)):
        template, item = None, None
    else:
        template, item = d.route(raw_path)
    if item is None:
        response = d.deref(d.doc["x-unrouted"]["notFound"])
        if status != 404:
            raise AnswerMismatch(f"{where}: the document lists no route for this path")
        where += " (no route: router 404)"
    else:
        op = item.get("get" if method == "HEAD" else method.lower())
        if op is None:
            response = d.deref(d.doc["x-unrouted"]["methodNotAllowed"])
            if status != 405:
                raise AnswerMismatch(f"{where}: the document lists no {method} for {template}")
            where += " (router 405)"
        else:
            listed = op.get("responses", {})
            if str(status) not in listed:
                raise AnswerMismatch(f"{where}: status {status} is not listed for {method} {template} "
                                     f"(listed: {', '.join(sorted(listed))})")
            response = d.deref(listed[str(status)])
            where += f" ({op.get('operationId', template)})"

    _check_response(d, response, method, where, headers, body)


def _check_response(d, response, method, where, headers, body):
    for name, h in (response.get("headers") or {}).items():
        if name.lower() == "content-type":
            continue
        h = d.deref(h)
        value = _header(headers, name)
        if value is None:
            if h.get("required"):
                raise AnswerMismatch(f"{where}: header {name} is missing")
            continue
        if "schema" in h:
            d.validate(value, h["schema"], f"{where}: header {name}")

    content = response.get("content") or {}
    if not content:
        if method != "HEAD" and body:
            raise AnswerMismatch(f"{where}: the document lists no body, got {body[:80]!r}")
        return
    ctype = _media(_header(headers, "Content-Type"))
    chosen = None
    for media, media_obj in content.items():
        m = _media(media)
        if ctype == m or (";" not in m and ctype.split(";")[0] == m):
            chosen = (m, media_obj)
            break
    if chosen is None:
        raise AnswerMismatch(f"{where}: content type {ctype!r} is not one of {sorted(content)}")
    if method == "HEAD":
        return
    media, media_obj = chosen
    schema = media_obj.get("schema")
    if media.startswith("application/json"):
        if not body.endswith(b"\n"):
            raise AnswerMismatch(f"{where}: a JSON answer ends with a line feed, got {body[-20:]!r}")
        try:
            value = json.loads(body)
        except ValueError as e:
            raise AnswerMismatch(f"{where}: body is not JSON ({e}): {body[:120]!r}") from None
    else:
        try:
            value = body.decode("utf-8")
        except UnicodeDecodeError:
            raise AnswerMismatch(f"{where}: text body is not UTF-8") from None
    if schema is not None:
        d.validate(value, schema, f"{where}: body")


# Ports of the tolvek-attest processes the tests started; answers from other
# servers (stand-in brokers, attestation services) are not ours to check.
_ports_lock = threading.Lock()
_service_ports = set()
_mismatches = []


def watch_port(port: int):
    with _ports_lock:
        _service_ports.add(port)


def unwatch_port(port: int):
    with _ports_lock:
        _service_ports.discard(port)


def is_service_url(url: str) -> bool:
    parts = urllib.parse.urlsplit(url)
    if parts.hostname not in ("127.0.0.1", "localhost"):
        return False
    with _ports_lock:
        return parts.port in _service_ports


def check_service_answer(method, url, status, headers, body):
    """Checks an answer when it came from a service the tests started; a
    mismatch is raised and also remembered, so that one met on a helper
    thread still fails the test that made the request."""
    if not is_service_url(url):
        return
    try:
        check_answer(method, url, status, headers, body)
    except AnswerMismatch as e:
        with _ports_lock:
            _mismatches.append(str(e))
        raise


def take_mismatches():
    with _ports_lock:
        out = list(_mismatches)
        _mismatches.clear()
    return out
