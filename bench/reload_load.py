"""Attestations under load with a SIGHUP reload every second, beside the same
load without reloads, against a running tolvek-attest (started by
scripts/bench with the sample verifier and the dev broker).

The two kinds of window alternate (quiet, reloading, quiet, ...) and each
figure pools its windows, so that a drift of the shared machine weighs on both
alike. In the reloading windows the reference-values file is rewritten (two
valid versions in turn, both allowing the measurement) before each signal, so
that every reload swaps a new set.

Figures, one line each:
  reload.attest_p99_ms.quiet / reload.attest_p99_ms.reloading_every_1s
  reload.ratio_p99_reloading_to_quiet      (goal: at most 1.5)
  reload.attestations.quiet / reload.attestations.reloading
  reload.failed                            requests that did not succeed, both kinds (goal: 0)
  reload.reloads                           "reloaded" records the service wrote
"""
import argparse
import base64
import hashlib
import http.client
import json
import os
import secrets
import signal
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519


def b64(b):
    return base64.b64encode(b).decode()


class Client:
    def __init__(self, port, key, measurement, token):
        self.c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.key, self.measurement = key, measurement
        self.auth = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}

    def post(self, path, body, headers):
        self.c.request("POST", path, body=json.dumps(body).encode(), headers=headers)
        r = self.c.getresponse()
        return r.status, r.read()

    def evidence(self, nonce, pub):
        bound = hashlib.sha512(nonce.encode() + pub).digest()
        payload = json.dumps({"version": "tolvek-sample-v1", "measurement": self.measurement, "debug": False,
                              "svn": 0, "reportData": b64(bound), "issuedAt": int(time.time())},
                             separators=(",", ":")).encode()
        report = json.dumps({"payload": b64(payload), "signature": b64(self.key.sign(payload))}).encode()
        return {"evidence": {"teeType": "sample", "report": b64(report), "reportData": b64(bound),
                             "runtimeData": {"ephemeralPubKey": b64(pub), "nonce": nonce}}}

    def one(self):
        """(ok, seconds of the attestation call)."""
        nonce = secrets.token_hex(16)
        st, data = self.post("/v1/releases", {"namespace": "bench", "agent": "a", "session": "s", "user": "u",
                                              "scopes": ["x"], "tier": "t", "ttlSeconds": 300, "nonce": nonce},
                             self.auth)
        if st != 201:
            return False, 0.0
        rid = json.loads(data)["releaseId"]
        pub = x25519.X25519PrivateKey.generate().public_key().public_bytes(serialization.Encoding.Raw,
                                                                          serialization.PublicFormat.Raw)
        body = self.evidence(nonce, pub)
        t0 = time.monotonic()
        st, _ = self.post(f"/v1/releases/{rid}/attest", body, {"Content-Type": "application/json"})
        return st == 200, time.monotonic() - t0


def window(args, key, token, seconds, reload_every):
    """Runs the workers for `seconds`; with `reload_every`, rewrites the
    reference values and sends SIGHUP at that period. Returns (latencies, failed)."""
    stop = time.monotonic() + seconds
    lat, lock = [], threading.Lock()
    failed = [0]

    def worker():
        c = Client(args.port, key, args.measurement, token)
        mine, bad = [], 0
        while time.monotonic() < stop:
            try:
                ok, dt = c.one()
            except (OSError, http.client.HTTPException):
                ok, dt = False, 0.0
                c = Client(args.port, key, args.measurement, token)
            if ok:
                mine.append(dt)
            else:
                bad += 1
        with lock:
            lat.extend(mine)
            failed[0] += bad

    ts = [threading.Thread(target=worker) for _ in range(args.workers)]
    for t in ts:
        t.start()
    if reload_every:
        versions = [json.dumps({"allowedMeasurements": [args.measurement], "teeTypes": ["sample"]}),
                    json.dumps({"allowedMeasurements": ["b2" * 48, args.measurement], "teeTypes": ["sample"]})]
        # Half a period in, then every period: one reload per second of window.
        n, due = 0, time.monotonic() + reload_every / 2
        while True:
            left = min(due, stop) - time.monotonic()
            if left > 0:
                time.sleep(left)
            if time.monotonic() >= stop:
                break
            due += reload_every
            tmp = args.refs + ".tmp"
            with open(tmp, "w") as f:
                f.write(versions[n % 2])
            os.replace(tmp, args.refs)
            os.kill(args.pid, signal.SIGHUP)
            n += 1
    for t in ts:
        t.join()
    return lat, failed[0]


def p99_ms(lat):
    s = sorted(lat)
    return s[max(0, int(len(s) * 0.99) - 1)] * 1000 if s else float("nan")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--sample-key", required=True)
    p.add_argument("--refs", required=True, help="the service's -reference-values file (rewritten)")
    p.add_argument("--measurement", required=True)
    p.add_argument("--log", required=True, help="the service's standard output")
    p.add_argument("--workers", type=int, default=8)
    p.add_argument("--windows", type=int, default=5)
    p.add_argument("--window-seconds", type=float, default=3)
    args = p.parse_args()
    key = serialization.load_pem_private_key(open(args.sample_key, "rb").read(), password=None)
    token = os.environ["TOLVEK_BROKER_TOKEN"]
    window(args, key, token, 1, None)  # warm-up: connections, caches

    quiet, reloading, failed = [], [], 0
    for _ in range(args.windows):
        lat, bad = window(args, key, token, args.window_seconds, None)
        quiet += lat
        failed += bad
        lat, bad = window(args, key, token, args.window_seconds, 1.0)
        reloading += lat
        failed += bad
    reloads = sum(1 for line in open(args.log, errors="replace") if '"msg":"reloaded"' in line)
    q, r = p99_ms(quiet), p99_ms(reloading)
    print(f"reload.attest_p99_ms.quiet {q:.2f}")
    print(f"reload.attest_p99_ms.reloading_every_1s {r:.2f}")
    print(f"reload.ratio_p99_reloading_to_quiet {r / q:.3f}" if q > 0 else "reload.ratio_p99_reloading_to_quiet n/a")
    print(f"reload.attestations.quiet {len(quiet)}")
    print(f"reload.attestations.reloading {len(reloading)}")
    print(f"reload.failed {failed}")
    print(f"reload.reloads {reloads}")


if __name__ == "__main__":
    main()
