"""Renewal and /metrics load against a running tolvek-attest (started by
scripts/bench with the sample verifier, the dev broker and a low rate limit).

Figures, one line each:
  renew.rps                     challenge + renew pairs per second
  renew.attest_rps              register + attest per second, same driver and workers
  renew.ratio_renew_to_attest
  renew.service_cpu_us_per_renewal / renew.service_cpu_us_per_attestation
  metrics.scrape_ms.live_<n>    median time of one /metrics scrape with <n> live releases and every reachable reason counted
  metrics.scrape_service_cpu_ms.live_<n>  the service's own CPU time per such scrape
  metrics.attest_p99_ms.quiet / metrics.attest_p99_ms.scraped_every_100ms

The workers keep one keep-alive connection each. Evidence for a renewal can only
be built after its challenge arrives, so its signing is part of each renewal's
round trip; the attestation phase builds its evidence the same way, so the two
rates stay comparable.
"""
import argparse
import base64
import hashlib
import http.client
import json
import os
import secrets
import statistics
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519


def b64(b):
    return base64.b64encode(b).decode()


class Conn:
    def __init__(self, port):
        self.c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

    def do(self, method, path, body=None, headers=None):
        data = None if body is None else json.dumps(body).encode()
        h = {"Content-Type": "application/json"} if data is not None else {}
        h.update(headers or {})
        self.c.request(method, path, body=data, headers=h)
        r = self.c.getresponse()
        return r.status, r.read()


class Workload:
    def __init__(self, key_path, measurement, token):
        self.key = serialization.load_pem_private_key(open(key_path, "rb").read(), password=None)
        self.measurement = measurement
        self.auth = {"Authorization": f"Bearer {token}"}

    def evidence(self, nonce, pub):
        bound = hashlib.sha512(nonce.encode() + pub).digest()
        payload = json.dumps({"version": "tolvek-sample-v1", "measurement": self.measurement, "debug": False,
                              "svn": 0, "reportData": b64(bound), "issuedAt": int(time.time())},
                             separators=(",", ":")).encode()
        report = json.dumps({"payload": b64(payload), "signature": b64(self.key.sign(payload))}).encode()
        return {"evidence": {"teeType": "sample", "report": b64(report), "reportData": b64(bound),
                             "runtimeData": {"ephemeralPubKey": b64(pub), "nonce": nonce}}}

    def release(self, conn, renewable):
        nonce = secrets.token_hex(16)
        body = {"namespace": "bench", "agent": "a", "session": "s", "user": "u", "scopes": ["x"], "tier": "t",
                "ttlSeconds": 300, "nonce": nonce}
        if renewable:
            body["renewUntil"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))
        st, data = conn.do("POST", "/v1/releases", body, self.auth)
        assert st == 201, data
        rid = json.loads(data)["releaseId"]
        priv = x25519.X25519PrivateKey.generate()
        pub = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        st, data = conn.do("POST", f"/v1/releases/{rid}/attest", self.evidence(nonce, pub))
        assert st == 200, data
        return json.loads(data).get("renewalId"), pub

    def renew(self, conn, renewal_id, pub):
        st, data = conn.do("GET", f"/v1/renewals/{renewal_id}/challenge")
        assert st == 200, data
        nonce = json.loads(data)["nonce"]
        st, data = conn.do("POST", f"/v1/renewals/{renewal_id}", self.evidence(nonce, pub))
        return st


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_workers(n, seconds, fn):
    """Runs fn(worker index, conn) in a loop on n threads for `seconds`;
    returns (operations, latencies in seconds)."""
    stop = time.monotonic() + seconds
    lat, lock = [], threading.Lock()
    errors = []

    def loop(i):
        conn = Conn(args.port)
        mine = []
        try:
            while time.monotonic() < stop:
                t0 = time.monotonic()
                fn(i, conn)
                mine.append(time.monotonic() - t0)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))
        with lock:
            lat.extend(mine)

    ts = [threading.Thread(target=loop, args=(i,)) for i in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    if errors:
        raise SystemExit(f"bench: worker failed: {errors[0]}")
    return len(lat), lat


def p99_ms(lat):
    s = sorted(lat)
    return s[max(0, int(len(s) * 0.99) - 1)] * 1000 if s else float("nan")


def main():
    w = Workload(args.sample_key, args.measurement, os.environ["TOLVEK_BROKER_TOKEN"])
    setup = Conn(args.port)

    if "renew" in args.sections:
        renewals = [w.release(setup, True) for _ in range(args.workers)]
        c0 = cpu_seconds(args.pid)
        t0 = time.monotonic()
        def renew_one(i, conn):
            st = w.renew(conn, *renewals[i])
            assert st == 200, f"renewal answered {st}"

        n_renew, _ = run_workers(args.workers, args.seconds, renew_one)
        renew_rate = n_renew / (time.monotonic() - t0)
        renew_cpu = (cpu_seconds(args.pid) - c0) / max(1, n_renew)
        c0 = cpu_seconds(args.pid)
        t0 = time.monotonic()
        n_attest, _ = run_workers(args.workers, args.seconds, lambda i, conn: w.release(conn, False))
        attest_rate = n_attest / (time.monotonic() - t0)
        attest_cpu = (cpu_seconds(args.pid) - c0) / max(1, n_attest)
        print(f"renew.rps {renew_rate:.1f}")
        print(f"renew.attest_rps {attest_rate:.1f}")
        print(f"renew.ratio_renew_to_attest {renew_rate / attest_rate:.3f}")
        print(f"renew.service_cpu_us_per_renewal {renew_cpu * 1e6:.0f}")
        print(f"renew.service_cpu_us_per_attestation {attest_cpu * 1e6:.0f}")

    if "metrics" in args.sections:
        # Every reason this setup can produce, through the HTTP interface.
        for path, body in [("/v1/releases/" + "0" * 32 + "/attest", {"evidence": {}}),
                           ("/v1/releases/" + "0" * 32 + "/attest", None),
                           ("/v1/renewals/" + "0" * 64, {"evidence": {}}),
                           ("/v1/renewals/" + "0" * 64, None)]:
            setup.c.request("POST", path, body=b"{" if body is None else json.dumps(body).encode())
            setup.c.getresponse().read()

        def scrape(conn):
            t0 = time.monotonic()
            st, data = conn.do("GET", "/metrics")
            assert st == 200
            return time.monotonic() - t0, data

        # Quiet attestation latency, then the same load with a scrape every 100 ms.
        _, quiet = run_workers(args.workers, args.seconds, lambda i, conn: w.release(conn, False))
        stop = threading.Event()
        scrapes = []

        def scraper():
            conn = Conn(args.port)
            while not stop.wait(0.1):
                scrapes.append(scrape(conn)[0])

        t = threading.Thread(target=scraper)
        t.start()
        _, loaded = run_workers(args.workers, args.seconds, lambda i, conn: w.release(conn, False))
        stop.set()
        t.join()
        print(f"metrics.attest_p99_ms.quiet {p99_ms(quiet):.1f}")
        print(f"metrics.attest_p99_ms.scraped_every_100ms {p99_ms(loaded):.1f}")
        print(f"metrics.scrapes_beside_load {len(scrapes)}")

        live = args.live
        if live > 0:
            # Fill to `live` pending releases, then scrape alone.
            def fill(i, conn):
                body = {"namespace": "bench", "agent": "a", "session": "s", "ttlSeconds": 300,
                        "nonce": secrets.token_hex(16)}
                st, _ = conn.do("POST", "/v1/releases", body, w.auth)
                assert st == 201

            per = live // args.workers
            threads = []
            for i in range(args.workers):
                def job(i=i):
                    conn = Conn(args.port)
                    for _ in range(per):
                        fill(i, conn)
                threads.append(threading.Thread(target=job))
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            total = per * args.workers
            fresh = Conn(args.port)  # the setup connection sat idle through the fill
            c0 = cpu_seconds(args.pid)
            times = [scrape(fresh)[0] for _ in range(21)]
            cpu_ms = (cpu_seconds(args.pid) - c0) / 21 * 1000
            _, data = scrape(fresh)
            pending = [l for l in data.decode().splitlines() if l.startswith("tolvek_attest_releases_pending ")]
            print(f"metrics.scrape_ms.live_{total} {statistics.median(times) * 1000:.1f} ({pending[0]})")
            print(f"metrics.scrape_service_cpu_ms.live_{total} {cpu_ms:.1f}")


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--sample-key", required=True)
    p.add_argument("--measurement", required=True)
    p.add_argument("--workers", type=int, default=8)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--live", type=int, default=100000)
    p.add_argument("--sections", default="renew,metrics")
    args = p.parse_args()
    main()
