"""SIGHUP reload against the real executable: the reference values, the
verifier's key, the response signing key and the TLS certificate are read
again and swapped as one unit, a broken file changes nothing, requests under
a storm of reloads all succeed, and SIGHUP never ends the process."""
import json
import os
import shutil
import signal
import ssl
import subprocess
import threading
from http.client import HTTPSConnection
from pathlib import Path

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization

from agent import Agent, EphemeralKey
from conftest import EXE, MEASUREMENT, TOKEN, Service, http, self_signed_cert, write_ed25519
from stub_http import JsonHandler, LoopbackStub
from test_attestation import register, wait_for
from test_trustee import HOST_DATA, snp_evidence, write_trustee_files
from test_trustee import MEASUREMENT as SNP_MEASUREMENT
from trustee_service import SigningKey, TrusteeStub

pytestmark = pytest.mark.skipif(not EXE.exists(), reason="service not built")

OTHER = "b2" * 48  # a second launch measurement


# ------------------------------------------------------------------ helpers --

def replace_file(path: Path, data: bytes):
    """Writes `path` whole: a reload never reads half a file."""
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def write_refs(path: Path, measurements, **extra):
    doc = {"allowedMeasurements": list(measurements), "allowDebug": False, "minSvn": 0, "teeTypes": ["sample"]}
    doc.update(extra)
    replace_file(path, json.dumps(doc).encode())


def reload_records(svc):
    return [r for r in svc.records() if r.get("msg") in ("reloaded", "reload failed")]


def reload(svc):
    """Sends SIGHUP and returns the record of the reload it caused."""
    before = len(reload_records(svc))
    svc.proc.send_signal(signal.SIGHUP)
    wait_for(lambda: len(reload_records(svc)) > before, what="the reload's record")
    return reload_records(svc)[before]


def metrics(svc):
    st, _, data = http("GET", svc.url("/metrics"))
    assert st == 200
    out = {}
    for line in data.decode().splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return out


def reload_counts(svc):
    m = metrics(svc)
    return (m['tolvek_attest_reloads_total{result="success"}'], m['tolvek_attest_reloads_total{result="failure"}'])


def attest_with(svc, workload, measurement=MEASUREMENT, context=None):
    """(status, body, ephemeral key, release ID) of one attestation."""
    rid, nonce = register(svc, context=context)
    key, req = workload.request(nonce, measurement=measurement)
    st, _, data = http("POST", svc.url(f"/v1/releases/{rid}/attest"), body=req,
                       headers={"Content-Type": "application/json"}, context=context)
    return st, json.loads(data), key, rid


def sig_blocked(pid, signo):
    """Whether thread `pid` blocks `signo` (its SigBlk mask in /proc)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("SigBlk:"):
            return bool(int(line.split()[1], 16) & (1 << (signo - 1)))
    return False


@pytest.fixture
def svc(service_factory, broker):
    return service_factory(extra_args=["-broker-url", broker.url])


@pytest.fixture
def workload(dev_files):
    return Agent(dev_files.sample_key, MEASUREMENT)


# ------------------------------------------------------------ swapping sets --

def test_reference_values_swap_both_ways(svc, workload, dev_files):
    st, body, _, _ = attest_with(svc, workload, measurement=OTHER)
    assert (st, body["reason"]) == (403, "measurement")
    assert attest_with(svc, workload)[0] == 200

    write_refs(dev_files.refs, [OTHER], allowDebug=True)
    rec = reload(svc)
    assert rec["level"] == "INFO" and rec["msg"] == "reloaded"
    assert {k: rec[k] for k in ("reference-values", "sample-dev-pubkey", "response-signing-key")} == {
        "reference-values": "reloaded", "sample-dev-pubkey": "unchanged", "response-signing-key": "unchanged"}
    assert rec["allowedMeasurements"] == 1
    start = [r for r in svc.records() if r.get("msg") == "tolvek-attest listening"][0]
    assert "allowDebug=false" in start["policy"]
    assert rec["policy"] == start["policy"].replace("allowDebug=false", "allowDebug=true")
    # A policy that lets debug guests through is warned about, as at start.
    assert any(r.get("msg", "").startswith("reference values accept guests with debugging enabled")
               for r in svc.records()[svc.records().index(rec):])

    # The measurement refused before is accepted now, and the one accepted before is refused.
    st, body, key, rid = attest_with(svc, workload, measurement=OTHER)
    assert st == 200, body
    Agent.open_release(key, body, rid, dev_files.resp_key.public_key())
    st, body, _, _ = attest_with(svc, workload)
    assert (st, body["reason"]) == (403, "measurement")

    # The same policy with its members in another order and indented reads as unchanged.
    replace_file(dev_files.refs, json.dumps(
        {"teeTypes": ["sample"], "allowedMeasurements": [OTHER], "minSvn": 0, "allowDebug": True},
        indent=2).encode())
    assert reload(svc)["reference-values"] == "unchanged"
    success, failure = reload_counts(svc)
    assert (success, failure) == (2, 0)
    assert svc.proc.poll() is None
    promtool = shutil.which("promtool")
    if promtool is not None:  # scripts/install-deps installs it
        _, _, text = http("GET", svc.url("/metrics"))
        p = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, timeout=30)
        assert p.returncode == 0, p.stdout + p.stderr


def test_keys_rotate_on_reload(svc, dev_files, tmp_path):
    old_workload = Agent(dev_files.sample_key, MEASUREMENT)
    old_resp_pub = dev_files.resp_key.public_key()
    before = metrics(svc)["tolvek_attest_last_reload_success_timestamp_seconds"]
    assert before > 0  # the start's load

    new_sample, new_sample_priv, new_sample_pub = write_ed25519(tmp_path, "sample-next")
    new_resp, new_resp_priv, _ = write_ed25519(tmp_path, "resp-next")
    replace_file(dev_files.sample_pub, new_sample_pub.read_bytes())
    replace_file(dev_files.resp_priv, new_resp_priv.read_bytes())
    rec = reload(svc)
    assert (rec["sample-dev-pubkey"], rec["response-signing-key"], rec["reference-values"]) == (
        "reloaded", "reloaded", "unchanged")

    st, body, key, rid = attest_with(svc, Agent(new_sample, MEASUREMENT))
    assert st == 200, body
    Agent.open_release(key, body, rid, new_resp.public_key())
    with pytest.raises(InvalidSignature):
        Agent.open_release(key, body, rid, old_resp_pub)
    st, body, _, _ = attest_with(svc, old_workload)
    assert (st, body["reason"]) == (403, "signature")
    assert metrics(svc)["tolvek_attest_last_reload_success_timestamp_seconds"] >= before


def test_trustee_key_set_file_is_reloaded(tmp_path, broker):
    old = SigningKey("EdDSA", kid="k-old")
    stub = TrusteeStub(old, SNP_MEASUREMENT, HOST_DATA)
    jwks, refs = write_trustee_files(tmp_path, [old])
    svc = Service(["-verifier", "trustee", "-trustee-url", stub.url, "-trustee-jwks", str(jwks),
                   "-trustee-issuer", "https://trustee.test", "-reference-values", str(refs),
                   "-broker-url", broker.url], env={"TOLVEK_BROKER_TOKEN": TOKEN}, tmp=tmp_path).start()
    try:
        def attest_snp():
            rid, nonce = register(svc)
            st, _, data = http("POST", svc.url(f"/v1/releases/{rid}/attest"),
                               body=snp_evidence(nonce, EphemeralKey()), headers={"Content-Type": "application/json"})
            return st, json.loads(data)

        assert attest_snp()[0] == 200
        stub.rotate(SigningKey("ES256", kid="k-new"))
        st, body = attest_snp()
        assert (st, body["reason"]) == (403, "signature")
        replace_file(jwks, json.dumps({"keys": [stub.key.jwk()]}).encode())
        rec = reload(svc)
        assert (rec["msg"], rec["trustee-jwks"], rec["reference-values"]) == ("reloaded", "reloaded", "unchanged")
        assert attest_snp()[0] == 200
    finally:
        svc.stop()
        stub.close()


def test_key_set_url_is_fetched_again_on_reload(tmp_path, broker):
    key = SigningKey("EdDSA", kid="k1")
    stub = TrusteeStub(key, SNP_MEASUREMENT, HOST_DATA)
    _, refs = write_trustee_files(tmp_path, [key])
    svc = Service(["-verifier", "trustee", "-trustee-url", stub.url, "-trustee-jwks-url", stub.url + "/jwks",
                   "-trustee-issuer", "https://trustee.test", "-reference-values", str(refs),
                   "-broker-url", broker.url], env={"TOLVEK_BROKER_TOKEN": TOKEN}, tmp=tmp_path).start()
    try:
        assert stub.jwks_gets == 1
        rec = reload(svc)
        assert (rec["msg"], rec["trustee-jwks-url"]) == ("reloaded", "refresh requested")
        assert "trustee-jwks" not in rec
        wait_for(lambda: stub.jwks_gets == 2, what="the key set fetched again")
    finally:
        svc.stop()
        stub.close()


# ------------------------------------------------------------- broken files --

def _garbage(path, _dev):
    replace_file(path, b"not a PEM file and not JSON")


def _unknown_member(path, _dev):
    # The plain shape is read strictly: a misspelt member fails the whole file.
    replace_file(path, json.dumps({"allowedMeasurement": [OTHER], "teeTypes": ["sample"]}).encode())


def _bad_hex(path, _dev):
    replace_file(path, json.dumps({"allowedMeasurements": [OTHER, "xyz"], "teeTypes": ["sample"]}).encode())


def _removed(path, _dev):
    path.unlink()


def _wrong_key_kind(path, dev):
    # A public key where the private one belongs.
    replace_file(path, dev.resp_pub.read_bytes())


@pytest.mark.parametrize("which,breaks", [
    pytest.param("refs", _garbage, id="reference-values-not-json"),
    pytest.param("refs", _unknown_member, id="reference-values-unknown-member"),
    pytest.param("refs", _bad_hex, id="reference-values-bad-hex"),
    pytest.param("sample_pub", _garbage, id="sample-key-garbage"),
    pytest.param("resp_priv", _wrong_key_kind, id="signing-key-public-only"),
    pytest.param("resp_priv", _removed, id="signing-key-removed"),
])
def test_broken_file_changes_nothing(svc, workload, dev_files, tmp_path, which, breaks):
    # Every other file holds a valid new set: none of it may be taken.
    write_refs(dev_files.refs, [OTHER])
    new_sample, _, new_sample_pub = write_ed25519(tmp_path, "sample-next")
    replace_file(dev_files.sample_pub, new_sample_pub.read_bytes())
    new_resp, new_resp_priv, _ = write_ed25519(tmp_path, "resp-next")
    replace_file(dev_files.resp_priv, new_resp_priv.read_bytes())
    broken = getattr(dev_files, which)
    breaks(broken, dev_files)

    rec = reload(svc)
    assert (rec["level"], rec["msg"], rec["file"]) == ("ERROR", "reload failed", str(broken))
    assert rec["err"]
    assert reload_counts(svc) == (0, 1)

    # The old set in full: the old measurement, the old sample key, the old signing key.
    st, body, key, rid = attest_with(svc, workload)
    assert st == 200, body
    Agent.open_release(key, body, rid, dev_files.resp_key.public_key())
    st, body, _, _ = attest_with(svc, workload, measurement=OTHER)
    assert (st, body["reason"]) == (403, "measurement")

    # Mended, the next reload takes the new set.
    if which == "refs":
        write_refs(dev_files.refs, [OTHER])
    elif which == "sample_pub":
        replace_file(dev_files.sample_pub, new_sample_pub.read_bytes())
    else:
        replace_file(dev_files.resp_priv, new_resp_priv.read_bytes())
    assert reload(svc)["msg"] == "reloaded"
    assert reload_counts(svc) == (1, 1)
    st, body, key, rid = attest_with(svc, Agent(new_sample, OTHER), measurement=OTHER)
    assert st == 200, body
    Agent.open_release(key, body, rid, new_resp.public_key())


# ----------------------------------------------------------------- load --

def test_reload_storm_fails_no_request(svc, workload, dev_files, tmp_path):
    """Requests run while SIGHUP comes every 100 ms and the signing key and
    the reference values alternate between two valid versions: every request
    succeeds, and each answer is signed by one of the two keys."""
    keys = [dev_files.resp_key, write_ed25519(tmp_path, "resp-b")[0]]
    key_pems = [k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()) for k in keys]
    refs_versions = [json.dumps({"allowedMeasurements": [MEASUREMENT], "teeTypes": ["sample"]}).encode(),
                     json.dumps({"allowedMeasurements": [OTHER, MEASUREMENT], "teeTypes": ["sample"]}).encode()]
    want_requests, want_reloads = 300, 20
    done = threading.Event()
    lock = threading.Lock()
    results = []

    def worker():
        while not done.is_set():
            st, body, key, rid = attest_with(svc, workload)
            with lock:
                results.append((st, body, key, rid))
                if len(results) >= want_requests:
                    return

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    sent = 0
    try:
        while True:
            with lock:
                n = len(results)
            if n >= want_requests and len(reload_records(svc)) >= want_reloads:
                break
            assert sent < 600, f"{n} requests and {len(reload_records(svc))} reloads after {sent} signals"
            replace_file(dev_files.resp_priv, key_pems[sent % 2])
            replace_file(dev_files.refs, refs_versions[sent % 2])
            svc.proc.send_signal(signal.SIGHUP)
            sent += 1
            done.wait(0.1)
    finally:
        done.set()
        for t in threads:
            t.join(60)

    failed = [(st, body) for st, body, _, _ in results if st != 200]
    assert not failed, failed[:5]
    for _, body, key, rid in results:
        opened = 0
        for k in keys:
            try:
                Agent.open_release(key, body, rid, k.public_key())
                opened += 1
            except InvalidSignature:
                pass
        assert opened == 1, body
    recs = reload_records(svc)
    assert recs and all(r["msg"] == "reloaded" for r in recs)
    assert svc.proc.poll() is None


# ------------------------------------------------------------------- TLS --

def peer_cert(conn):
    return conn.sock.getpeercert(binary_form=True)


def test_tls_certificate_swapped_for_new_connections(service_factory, broker, dev_files, tmp_path):
    a_dir, b_dir, c_dir = (tmp_path / n for n in ("a", "b", "c"))
    for d in (a_dir, b_dir, c_dir):
        d.mkdir()
    cert, key = self_signed_cert(a_dir)
    live_cert, live_key = tmp_path / "tls.crt", tmp_path / "tls.key"
    replace_file(live_cert, cert.read_bytes())
    replace_file(live_key, key.read_bytes())
    svc = service_factory(extra_args=["-broker-url", broker.url, "-tls-cert", str(live_cert),
                                      "-tls-key", str(live_key)])
    svc.scheme = "https"
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE

    def connect():
        c = HTTPSConnection("127.0.0.1", svc.port, context=ctx, timeout=10)
        c.request("GET", "/healthz")
        r = c.getresponse()
        r.read()
        assert r.status == 200
        return c

    old_conn = connect()
    cert_a = peer_cert(old_conn)
    b_cert, b_key = self_signed_cert(b_dir)
    replace_file(live_cert, b_cert.read_bytes())
    replace_file(live_key, b_key.read_bytes())
    rec = reload(svc)
    assert (rec["msg"], rec["tls-cert"], rec["tls-key"]) == ("reloaded", "reloaded", "reloaded")

    new_conn = connect()
    cert_b = peer_cert(new_conn)
    assert cert_b != cert_a
    assert cert_b == ssl.PEM_cert_to_DER_cert(b_cert.read_text())
    # The connection opened before keeps its certificate and goes on serving.
    sock = old_conn.sock
    old_conn.request("GET", "/healthz")
    r = old_conn.getresponse()
    r.read()
    assert r.status == 200 and old_conn.sock is sock and peer_cert(old_conn) == cert_a

    # A certificate whose key is not the one beside it: nothing changes.
    c_cert, _ = self_signed_cert(c_dir)
    replace_file(live_cert, c_cert.read_bytes())
    rec = reload(svc)
    assert (rec["level"], rec["msg"]) == ("ERROR", "reload failed")
    assert "does not match" in rec["err"]
    assert peer_cert(connect()) == cert_b
    for c in (old_conn, new_conn):
        c.close()


# --------------------------------------------------------- start and stop --

class SlowJwks(LoopbackStub):
    """Publishes `jwks` at GET /jwks, holding the first answer until `go` is set."""

    def __init__(self, jwk):
        super().__init__()
        self.go = threading.Event()
        self.asked = threading.Event()
        stub = self

        class H(JsonHandler):
            def do_GET(self):
                stub.asked.set()
                stub.go.wait(30)
                self._send(200, json.dumps({"keys": [jwk]}).encode())

        self._serve(H)


def test_sighup_during_start_does_not_end_it(tmp_path, broker):
    key = SigningKey("EdDSA", kid="k1")
    jwks = SlowJwks(key.jwk())
    _, refs = write_trustee_files(tmp_path, [key])
    cert, tls_key = self_signed_cert(tmp_path)
    svc = Service(["-verifier", "trustee", "-trustee-url", jwks.url, "-trustee-jwks-url", jwks.url + "/jwks",
                   "-trustee-issuer", "https://trustee.test", "-reference-values", str(refs),
                   "-tls-cert", str(cert), "-tls-key", str(tls_key),
                   "-broker-url", broker.url], env={"TOLVEK_BROKER_TOKEN": TOKEN}, tmp=tmp_path)
    svc.scheme = "https"
    ctx = ssl.create_default_context(cafile=str(cert))
    try:
        svc.start(wait=False)
        # Signals from the moment the process runs its own code (SIGHUP
        # blocked), and again while it waits for its key set within the start.
        wait_for(lambda: svc.proc.poll() is not None or sig_blocked(svc.proc.pid, signal.SIGHUP),
                 what="SIGHUP blocked")
        for _ in range(3):
            svc.proc.send_signal(signal.SIGHUP)
        assert jwks.asked.wait(20)
        for _ in range(3):
            svc.proc.send_signal(signal.SIGHUP)
        assert svc.proc.poll() is None
        jwks.go.set()
        svc.wait_ready()
        st, _, _ = http("GET", svc.url("/healthz"), context=ctx)
        assert st == 200
        # What came during the start is taken as a reload once it is done,
        # whether or not the listener has loaded its certificate by then.
        wait_for(lambda: reload_records(svc), what="a reload")
        assert [r["msg"] for r in reload_records(svc)] == ["reloaded"]
        assert svc.proc.poll() is None
    finally:
        jwks.go.set()
        svc.stop()
        jwks.close()


def test_sighup_during_shutdown_does_not_end_it(svc, broker, workload):
    broker.mode = "slow:1.5"
    rid, nonce = register(svc)
    _, req = workload.request(nonce)
    out = {}

    def attest_slowly():
        st, _, _ = http("POST", svc.url(f"/v1/releases/{rid}/attest"), body=req,
                        headers={"Content-Type": "application/json"})
        out["status"] = st

    t = threading.Thread(target=attest_slowly)
    t.start()
    wait_for(lambda: len(broker.requests) == 1, what="the attestation at the broker")
    svc.proc.send_signal(signal.SIGTERM)
    for _ in range(5):
        svc.proc.send_signal(signal.SIGHUP)
    t.join(30)
    assert out.get("status") == 200
    assert svc.proc.wait(timeout=15) == 0
    stopped = [r for r in svc.records() if r.get("msg") == "stopped"]
    assert stopped and stopped[-1]["reason"] == "SIGTERM"
