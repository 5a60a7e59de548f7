/*
 * Keeps one View of the release store's health under a mutex and updates it from each operation's
 * outcome. Note counts every failure but changes the up flag, the failing op and error only at the
 * start or end of a failing run, and it logs after the lock is released. Attached and SetWritable
 * set the store kind and the refusal; Attached keeps the failure counters. Render takes a copy
 * through Read and writes the /metrics text from that copy.
 */
#include "service/store_health.h"

#include <chrono>

#include "service/metric_text.h"

namespace tolvek::service {

// The cast indexes kStoreOpWords by enumeration value, so the array must list the words in
// StoreOp's order.
std::string_view Word(StoreOp op) { return kStoreOpWords[static_cast<std::size_t>(op)]; }

namespace {

// The operations each store form can fail in: the zero lines of /metrics.
bool CanHappen(StoreKind kind, StoreOp op) {
  switch (kind) {
    case StoreKind::kMemory:
      return false;
    case StoreKind::kLocal:
      return op == StoreOp::kPersist || op == StoreOp::kCompact;
    case StoreKind::kShared:
      return true;
  }
  return false;
}


}  // namespace

void StoreHealth::Attached(StoreKind kind, Time t) {
  MutexLock l(mu_);
  v_.kind = kind;
  v_.up = true;
  v_.failing_op.reset();
  v_.failing_error.reset();
  v_.refusing.reset();
  v_.last_ok = t;
}

void StoreHealth::Note(StoreOp op, const Status& st, Time t, const Logger& log) {
  // These carry the outcome out of the locked block, so the log call runs without mu_ held.
  bool began = false;
  Duration down{0};
  {
    MutexLock l(mu_);
    if (st) {
      v_.last_ok = t;
      if (op == StoreOp::kPoll) v_.last_poll_ok = t;
      // A success while already up only refreshes the timestamps and logs nothing.
      if (v_.up) return;
      v_.up = true;
      v_.failing_op.reset();
      v_.failing_error.reset();
      down = t.Sub(down_since_);
    } else {
      ++v_.failures[static_cast<std::size_t>(op)];
      // Only the first failure of a run records the op and error and starts the clock. Three
      // failures in a row raise the counter to 3 and log one warning.
      if (!v_.up) return;
      v_.up = false;
      v_.failing_op = op;
      v_.failing_error = st.error();
      down_since_ = t;
      began = true;
    }
  }
  if (began) {
    log.Warn("store failing", {{"op", Word(op)}, {"err", st.error()}});
  } else {
    // The duration is negative when `t` is earlier than down_since_, and it is clamped to zero
    // before it is logged.
    if (down < Duration::zero()) down = Duration::zero();
    log.Info("store recovered",
             {{"op", Word(op)}, {"down", std::chrono::round<std::chrono::milliseconds>(down)}});
  }
}

void StoreHealth::SetWritable(const Status& writable) {
  MutexLock l(mu_);
  if (writable) {
    v_.refusing.reset();
  } else {
    v_.refusing = writable.error();
  }
}

StoreHealth::View StoreHealth::Read() const {
  MutexLock l(mu_);
  return v_;
}

void StoreHealth::Render(std::string& out) const {
  const View v = Read();
  AppendMetricHeader(out, "tolvek_attest_store_failures_total", "Release store operations that failed, by operation.",
               "counter");
  for (std::size_t i = 0; i < kStoreOpCount; ++i) {
    // A line appears for each op the store kind can fail in, and for any op with a nonzero count.
    // Attached keeps the counts, so a local store prints persist and compact at 0 and any other op
    // only once it has failed.
    if (!CanHappen(v.kind, static_cast<StoreOp>(i)) && v.failures[i] == 0) continue;
    out.append("tolvek_attest_store_failures_total{op=\"").append(kStoreOpWords[i]).append("\"} ");
    out.append(std::to_string(v.failures[i])).append("\n");
  }
  AppendMetricHeader(out, "tolvek_attest_store_up",
               "Whether the release store works: 1 until an operation fails and again after one succeeds.", "gauge");
  // A store that refuses writes reads as down even when its last operation succeeded.
  const bool up = v.up && !v.refusing;
  out.append("tolvek_attest_store_up ").append(up ? "1" : "0").append("\n");
  if (v.kind != StoreKind::kShared) return;
  AppendMetricHeader(out, "tolvek_attest_store_last_poll_success_timestamp_seconds",
               "When the shared store's change poll last succeeded, in seconds since the Unix epoch; 0 before the "
               "first.",
               "gauge");
  out.append("tolvek_attest_store_last_poll_success_timestamp_seconds ")
      .append(v.last_poll_ok ? MetricUnixSeconds(*v.last_poll_ok) : "0")
      .append("\n");
}

}  // namespace tolvek::service
