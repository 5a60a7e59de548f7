"""The documents against the real service: the flags and defaults of
docs/operations.md against `tolvek-attest -h`, the worked examples of
docs/reference-values.md loaded by the service and judging guests through the
production verifier, and the metrics of docs/metrics.md against /metrics."""
import json
import re
import secrets

import pytest

import agent as wire
from agent import Agent, EphemeralKey
from conftest import EXE, MEASUREMENT, ROOT, TOKEN, Service, auth, http, run_exe
from trustee_service import SigningKey, TrusteeStub

pytestmark = pytest.mark.skipif(not EXE.exists(), reason="service not built")

DOCS = ROOT / "docs"


# ------------------------------------------------------------------ flags --

def help_flags():
    """{name: (type, default or None)} from the usage text, wherever it goes
    and whatever the exit status."""
    p = run_exe(["-h"])
    text = (p.stdout + p.stderr).decode()
    flags = {}
    for m in re.finditer(r"^  -(\S+)(?: (\S+))?\n    \t(.*)$", text, re.M):
        name, typ, rest = m.group(1), m.group(2) or "bool", m.group(3)
        d = re.search(r" \(default (.*)\)$", rest)
        default = None
        if d:
            default = json.loads(d.group(1)) if d.group(1).startswith('"') else d.group(1)
        flags[name] = (typ, default)
    assert flags, f"no flags in the usage text: {text!r}"
    return flags


def documented_flags():
    text = (DOCS / "operations.md").read_text()
    table = text.split("## Command line", 1)[1].split("\n## ", 1)[0]
    flags = {}
    for name, typ, default in re.findall(r"^\| `-([a-z0-9-]+)` \| (\w+) \| ([^|]+) \|", table, re.M):
        default = default.strip()
        if default.startswith("empty") or default in ("`false`", "`0`", "`0s`"):
            default = None  # the zero value: the usage text names no default
        else:
            default = default.strip("`")
        flags[name] = (typ, default)
    return flags


def test_operations_guide_lists_every_flag_with_its_default():
    assert documented_flags() == help_flags()


def test_operations_guide_quotes_the_start_failure_without_the_token(dev_files):
    text = (DOCS / "operations.md").read_text()
    env = text.split("## Environment", 1)[1].split("\n## ", 1)[0]
    quoted = re.search(r"`TOLVEK_BROKER_TOKEN` \| none \(required\) \|.*\(\"([^\"]+)\"\)", env)
    assert quoted, env
    p = run_exe(["-reference-values", str(dev_files.refs), "-verifier", "sample",
                 "-sample-dev-pubkey", str(dev_files.sample_pub)], env={"TOLVEK_BROKER_TOKEN": ""})
    assert (p.returncode, p.stderr.decode()) == (1, f"tolvek-attest: {quoted.group(1)}\n")


# ------------------------------------------------------ reference values --

def doc_examples():
    text = (DOCS / "reference-values.md").read_text()
    found = dict(re.findall(r"<!-- example: (\S+) -->\s*```json\n(.*?)```", text, re.S))
    assert set(found) == {"snp", "tdx", "per-tee", "sample"}, sorted(found)
    return {k: json.loads(v) for k, v in found.items()}


SNP_M = "774c52afa8c5c267191c4816b2377ea488b58c7bfa1748f3252614c9af4f9377abe2544b65d22fd900bfa609ed177d61"
HOST = "a480452b6a52a9bcd82a17e7632f21caed23c4ff681935faa72fe27756638737"
MRTD = "65c69c481b771f015388a8d1a6d2a7ab4fe503517b1673d17f652dc2628ab36699467ea94c04253075aea045af555297"
RTMR1 = "7538ecce05f23beef5d855e6a1bae6214a8ab3cb0b7133d9e257011a69a818adb0ba433867350f071c866a0898127bfb"
RTMR2A = "39ccedd88972ff6741cd6ff11272480bd4918a7d017fdca55e98e17649c28b96c77612557a9ce11804c392e54d67bd85"
RTMR2B = "68334b682911520e37f77ea23029dd9722ccf61b8b2bac1720d95c8022120f4eefdd6169c56463aa48f8a4512e28ef71"
CFG = "e14662b35b26fdc0d07d05debbd9f764c9a9e6ff1a3d968f5a691cbce168ba9004cfffcf486c203b2f491c7f5e1e975d"

SNP_GUEST = {"tee": "snp", "measurement": SNP_M, "host_data": HOST, "svn": 4, "debug": 0}
TDX_GUEST = {"tee": "tdx", "measurement": MRTD, "rtmr": {1: RTMR1, 2: RTMR2A}, "mr_config_id": CFG, "svn": 0,
             "debug": False}


def guest(base, **changes):
    g = dict(base)
    g.update(changes)
    return g


# example -> [(guest, expected status, expected reason or None)]
GUESTS = {
    "snp": [
        (SNP_GUEST, 200, None),
        (guest(SNP_GUEST, measurement="0X" + SNP_M.upper()), 200, None),
        (guest(SNP_GUEST, host_data="00" * 32), 403, "measurement"),
        (guest(SNP_GUEST, measurement=MRTD), 403, "measurement"),
        (guest(SNP_GUEST, svn=3), 403, "svn"),
        (guest(SNP_GUEST, debug=1), 403, "debug"),
        (TDX_GUEST, 403, "tee"),
    ],
    "tdx": [
        (TDX_GUEST, 200, None),
        (guest(TDX_GUEST, rtmr={0: "00" * 48, 1: RTMR1, 2: RTMR2B, 3: "11" * 48}), 200, None),
        (guest(TDX_GUEST, rtmr={2: RTMR2A}), 403, "measurement"),
        (guest(TDX_GUEST, rtmr={1: RTMR1, 2: RTMR1}), 403, "measurement"),
        (guest(TDX_GUEST, mr_config_id="00" * 48), 403, "measurement"),
        (guest(TDX_GUEST, debug=True), 403, "debug"),
        (SNP_GUEST, 403, "tee"),
    ],
    "per-tee": [
        (SNP_GUEST, 200, None),
        (guest(TDX_GUEST, mr_config_id="00" * 48), 200, None),
        (guest(SNP_GUEST, host_data="00" * 32), 403, "measurement"),
        (guest(TDX_GUEST, rtmr={}), 403, "measurement"),
        (guest(SNP_GUEST, debug=1), 403, "debug"),
    ],
}


def claims_hook(g):
    """Rewrites the stand-in's claims into those of guest `g`, keeping the
    report data it derived from the request."""
    def hook(claims):
        rd = claims["tcb-status"]["snp.report_data"]
        claims["tee"] = g["tee"]
        if g["tee"] == "snp":
            claims["tcb-status"] = {"snp.measurement": g["measurement"], "snp.host_data": g["host_data"],
                                    "snp.policy_debug_allowed": g["debug"], "snp.reported_tcb_snp": g["svn"],
                                    "snp.report_data": rd}
        else:
            tcb = {"tdx.quote.body.mr_td": g["measurement"], "tdx.quote.body.mr_config_id": g["mr_config_id"],
                   "tdx.td_attributes.debug": g["debug"], "tdx.quote.body.tee_tcb_svn_summary": g["svn"],
                   "tdx.quote.body.report_data": rd}
            for i, v in g["rtmr"].items():
                tcb[f"tdx.quote.body.rtmr_{i}"] = v
            claims["tcb-status"] = tcb
    return hook


@pytest.mark.parametrize("example", sorted(GUESTS))
def test_reference_value_examples_judge_guests_as_documented(tmp_path, broker, example):
    refs = tmp_path / f"{example}.json"
    refs.write_text(json.dumps(doc_examples()[example]))
    key = SigningKey("EdDSA", kid="docs")
    stub = TrusteeStub(key, SNP_M, HOST)
    jwks = tmp_path / "jwks.json"
    jwks.write_text(json.dumps({"keys": [key.jwk()]}))
    svc = Service(["-verifier", "trustee", "-trustee-url", stub.url, "-trustee-jwks", str(jwks),
                   "-trustee-issuer", "https://trustee.test", "-reference-values", str(refs),
                   "-broker-url", broker.url], env={"TOLVEK_BROKER_TOKEN": TOKEN}, tmp=tmp_path)
    try:
        svc.start()
        for g, want_status, want_reason in GUESTS[example]:
            nonce = secrets.token_hex(16)
            st, _, data = http("POST", svc.url("/v1/releases"), headers=auth(), body={
                "namespace": "docs", "agent": "a", "session": "s", "ttlSeconds": 60, "nonce": nonce})
            assert st == 201, data
            release_id = json.loads(data)["releaseId"]
            stub.claims_hook = claims_hook(g)
            k = EphemeralKey()
            ev = {"evidence": {"teeType": g["tee"], "report": wire.b64(b"report"),
                               "reportData": wire.b64(wire.binding(nonce, k.public)),
                               "runtimeData": {"ephemeralPubKey": wire.b64(k.public), "nonce": nonce}}}
            st, _, data = http("POST", svc.url(f"/v1/releases/{release_id}/attest"), body=ev,
                               headers={"Content-Type": "application/json"}, timeout=40)
            answer = json.loads(data)
            assert st == want_status, (example, g, answer)
            if want_reason:
                assert answer["reason"] == want_reason, (example, g, answer)
            else:
                assert Agent.open_release(k, answer, release_id).startswith(b"tok-")
        listening = [r for r in svc.records() if r["msg"] == "tolvek-attest listening"]
        refs_doc = doc_examples()[example]
        expected = (len(refs_doc.get("allowedMeasurements", [])) +
                    len((refs_doc.get("snp") or {}).get("measurements", [])) +
                    len((refs_doc.get("tdx") or {}).get("mrtd", [])))
        assert listening[0]["allowedMeasurements"] == expected
    finally:
        svc.stop()
        stub.close()


def test_sample_example_accepts_the_dev_agent(service_factory, dev_files, broker, tmp_path):
    refs = tmp_path / "sample-example.json"
    example = doc_examples()["sample"]
    assert example["allowedMeasurements"] == [MEASUREMENT]
    refs.write_text(json.dumps(example))
    svc = service_factory(["-reference-values", str(refs), "-broker-url", broker.url])
    nonce = secrets.token_hex(16)
    st, _, data = http("POST", svc.url("/v1/releases"), headers=auth(), body={
        "namespace": "docs", "agent": "a", "session": "s", "ttlSeconds": 60, "nonce": nonce})
    assert st == 201, data
    release_id = json.loads(data)["releaseId"]
    agent = Agent(dev_files.sample_key, MEASUREMENT)
    key, body = agent.request(nonce)
    st, _, data = http("POST", svc.url(f"/v1/releases/{release_id}/attest"), body=body,
                       headers={"Content-Type": "application/json"})
    assert st == 200, data
    assert agent.open_release(key, json.loads(data), release_id, dev_files.resp_key.public_key()).startswith(b"tok-")
    # The same file in a kind the sample verifier cannot produce refuses the guest.
    agent_bad = Agent(dev_files.sample_key, "b2" * 48)
    nonce = secrets.token_hex(16)
    st, _, data = http("POST", svc.url("/v1/releases"), headers=auth(), body={
        "namespace": "docs", "agent": "a", "session": "s", "ttlSeconds": 60, "nonce": nonce})
    release_id = json.loads(data)["releaseId"]
    _, body = agent_bad.request(nonce)
    st, _, data = http("POST", svc.url(f"/v1/releases/{release_id}/attest"), body=body,
                       headers={"Content-Type": "application/json"})
    assert (st, json.loads(data)["reason"]) == (403, "measurement")


# ----------------------------------------------------------------- metrics --

def documented_metric_types():
    text = (DOCS / "metrics.md").read_text()
    table = text.split("## The metrics", 1)[1].split("\n## ", 1)[0]
    out = {}
    for name, typ, labels in re.findall(r"^\| `((?:tolvek|process)_[a-z_]+)` \| (\w+)[^|]* \| ([^|]+) \|", table, re.M):
        out[name] = (typ, set(re.findall(r"`(\w+)`", labels)))
    return out


def test_metrics_guide_describes_what_the_service_exposes(service_factory, broker):
    svc = service_factory(["-broker-url", broker.url])
    # Give the by-reason families a line each: an attestation and a renewal refused.
    http("POST", svc.url("/v1/releases/" + "0" * 32 + "/attest"), body=b"{}")
    http("POST", svc.url("/v1/renewals/" + "0" * 64), body=b"not json")
    http("POST", svc.url("/v1/releases"), body=b"{}", headers={"Authorization": "Bearer wrong"})
    st, _, text = http("GET", svc.url("/metrics"))
    assert st == 200
    text = text.decode()
    exposed = dict(re.findall(r"^# TYPE (\S+) (\S+)$", text, re.M))
    labels = {}
    for name, lab in re.findall(r"^(tolvek_[a-z_]+)(?:\{([^}]*)\})? ", text, re.M):
        labels.setdefault(name, set()).update(re.findall(r'(\w+)="', lab or ""))
    documented = documented_metric_types()
    for name, typ in exposed.items():
        assert name in documented, f"{name} is exposed but not in docs/metrics.md"
        assert documented[name][0] == typ, (name, typ)
        assert labels.get(name, set()) <= documented[name][1], (name, labels.get(name))
    assert labels["tolvek_attest_failure_total"] == {"reason"}
    assert labels["tolvek_attest_renewal_failure_total"] == {"reason"}
    # A documented metric that the service does not expose: only the operator
    # refusal counter may still be on its way into this build, and the poll
    # time belongs to the PostgreSQL store (test_operations.py sees it there).
    assert set(documented) - set(exposed) <= {"tolvek_attest_operator_auth_failures_total",
                                              "tolvek_attest_store_last_poll_success_timestamp_seconds"}


# ------------------------------------------------------------- log records --

def documented_log_records():
    """{(msg or msg prefix ending in '...', level)} of the guide's table."""
    text = (DOCS / "operations.md").read_text()
    table = text.split("## Log records", 1)[1].split("\n## ", 1)[0]
    return set(re.findall(r"^\| `([^`]+)` \| (INFO|WARN|ERROR) \|", table, re.M))


def is_documented(msg, level, documented):
    for text, lvl in documented:
        if lvl != level:
            continue
        if text == msg or (text.endswith("...") and msg.startswith(text[:-3].rstrip())):
            return True
    return False


def test_operations_guide_explains_the_records_a_flow_logs(service_factory, dev_files, broker):
    # No signing key and the sample verifier: both start-up warnings.
    svc = service_factory(["-broker-url", broker.url], signing=False)
    agent = Agent(dev_files.sample_key, MEASUREMENT)

    def register():
        nonce = secrets.token_hex(16)
        st, _, data = http("POST", svc.url("/v1/releases"), headers=auth(), body={
            "namespace": "docs", "agent": "a", "session": "s", "ttlSeconds": 60, "nonce": nonce})
        assert st == 201, data
        return json.loads(data)["releaseId"], nonce

    def attest(release_id, nonce, **overrides):
        _, body = agent.request(nonce, **overrides)
        st, _, data = http("POST", svc.url(f"/v1/releases/{release_id}/attest"), body=body,
                           headers={"Content-Type": "application/json"})
        return st

    rid, nonce = register()
    assert attest(rid, nonce) == 200            # release registered, attestation decision (release)
    assert attest(rid, nonce) == 403            # attestation decision (deny)
    broker.mode = "status:500"
    rid, nonce = register()
    assert attest(rid, nonce) == 502            # identity broker error
    svc.stop()

    documented = documented_log_records()
    seen = {(r["msg"], r["level"]) for r in svc.records()}
    for msg, level in ("release registered", "INFO"), ("attestation decision", "INFO"), \
            ("attestation decision", "WARN"), ("identity broker error", "ERROR"), ("tolvek-attest listening", "INFO"):
        assert (msg, level) in seen, (msg, level, seen)
    undocumented = sorted((m, lvl) for m, lvl in seen if not is_documented(m, lvl, documented))
    assert not undocumented, f"log records not explained in docs/operations.md: {undocumented}"
