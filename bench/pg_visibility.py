"""How long a registration on replica A takes to reach replica B (run by scripts/bench postgres).

Two figures, each from SAMPLES registrations on A (operator token in TOLVEK_BROKER_TOKEN):

status   after each 201 from A, B is asked for the release's status every ~2 ms until it answers 200. A
         lookup that misses catches up with the database itself, so this is what a client of B meets.
polling  registrations on A at random gaps of 0-40 ms while B's /metrics is read every ~2 ms; nothing asks B
         about the releases, so only B's polling thread brings them in. A release counts as seen when B's
         pending-release gauge reaches it (records arrive in commit order, and nothing else changes the gauge).

Times are from time.monotonic() around whole HTTP exchanges on keep-alive connections to 127.0.0.1: a
delay is from the moment A's 201 was read until B's answer that shows the release was read.
"""
import argparse
import http.client
import json
import os
import random
import secrets
import threading
import time


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * (len(v) - 1)))] if v else 0.0


class Client:
    def __init__(self, port, token):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        self.auth = {"Authorization": f"Bearer {token}"}

    def request(self, method, path, body=None):
        headers = dict(self.auth)
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        self.conn.request(method, path, body=data, headers=headers)
        resp = self.conn.getresponse()
        return resp.status, resp.read()

    def register(self, tag):
        body = {"namespace": "bench", "agent": "vis", "session": tag, "user": "u", "tier": "t",
                "ttlSeconds": 3600, "nonce": secrets.token_hex(16)}
        st, data = self.request("POST", "/v1/releases", body)
        if st != 201:
            raise SystemExit(f"pg_visibility: registration answered {st}: {data[:200]!r}")
        return json.loads(data)["releaseId"]

    def pending(self):
        st, data = self.request("GET", "/metrics")
        if st != 200:
            raise SystemExit(f"pg_visibility: /metrics answered {st}")
        for line in data.decode().splitlines():
            if line.startswith("tolvek_attest_releases_pending "):
                return int(float(line.split()[1]))
        raise SystemExit("pg_visibility: no tolvek_attest_releases_pending gauge")


def through_status(a, b, samples, limit):
    delays = []
    for i in range(samples):
        rid = a.register(f"status-{i}")
        t0 = time.monotonic()
        while True:
            st, _ = b.request("GET", f"/v1/releases/{rid}")
            now = time.monotonic()
            if st == 200:
                delays.append((now - t0) * 1000)
                break
            if now - t0 > limit:
                raise SystemExit(f"pg_visibility: replica B never showed {rid}")
            time.sleep(0.002)
    return delays


def through_polling(a, b, samples, limit):
    time.sleep(1.0)  # let B settle on what came before
    base = b.pending()
    registered = [None] * samples  # monotonic time of each 201
    seen = [None] * samples
    done = threading.Event()

    def watch():
        deadline = time.monotonic() + limit + samples * 0.05
        while not done.is_set() and time.monotonic() < deadline:
            n = b.pending() - base
            now = time.monotonic()
            for k in range(min(n, samples)):
                if seen[k] is None:
                    seen[k] = now
            if n >= samples:
                return
            time.sleep(0.002)

    watcher = threading.Thread(target=watch)
    watcher.start()
    rng = random.Random(7)
    try:
        for i in range(samples):
            a.register(f"poll-{i}")
            registered[i] = time.monotonic()
            time.sleep(rng.uniform(0, 0.040))
    finally:
        watcher.join(timeout=limit + 5)
        done.set()
    # B may read a record between its commit and the moment A's 201 is read
    # here: such a sample counts as 0.
    return [max(0.0, (s - r) * 1000) for s, r in zip(seen, registered) if s is not None and r is not None]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--a-port", type=int, required=True)
    p.add_argument("--b-port", type=int, required=True)
    p.add_argument("--samples", type=int, default=1000)
    p.add_argument("--limit-seconds", type=float, default=10.0)
    args = p.parse_args()
    token = os.environ["TOLVEK_BROKER_TOKEN"]
    a, b = Client(args.a_port, token), Client(args.b_port, token)
    for name, fn in (("status", through_status), ("polling", through_polling)):
        delays = fn(a, b, args.samples, args.limit_seconds)
        print(f"postgres.service_visibility_{name}_samples {len(delays)}")
        print(f"postgres.service_visibility_{name}_p50_ms {percentile(delays, 0.50):.1f}")
        print(f"postgres.service_visibility_{name}_p99_ms {percentile(delays, 0.99):.1f}")
        print(f"postgres.service_visibility_{name}_max_ms {max(delays, default=0.0):.1f}")


if __name__ == "__main__":
    main()
