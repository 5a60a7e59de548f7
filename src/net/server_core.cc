/*
 * Tracks open connections and pending deferred answers so that shutdown can reach and wait on
 * them, and rate-limits handshake warnings. Sessions are kept by weak_ptr under increasing ids:
 * Snapshot locks the ones still alive so the caller can notify or force-close them, and
 * WaitAllClosed sleeps on the condition variable that Unregister signals. The deferred-answer
 * counter and the handshake report state each have their own mutex.
 */
#include "net/server_core.h"

namespace tolvek::net::detail {

namespace {
// Idle handler threads stay this long for the next request.
constexpr std::chrono::milliseconds kHandlerThreadKeep{30000};
// At most one handshake failure is logged in this time.
constexpr std::chrono::seconds kHandshakeReportEvery{1};
}  // namespace

ServerCore::ServerCore(ServerOptions o, Handler h, std::shared_ptr<const Router> r)
    : opts(std::move(o)), handler(std::move(h)), router(std::move(r)), pool(opts.max_handler_threads, kHandlerThreadKeep) {}

std::uint64_t ServerCore::Register(std::weak_ptr<SessionBase> s) {
  MutexLock lk(mu_);
  // Pre-increment makes the first id 1, so 0 is never handed out.
  std::uint64_t id = ++next_id_;
  sessions_.emplace(id, std::move(s));
  return id;
}

void ServerCore::Unregister(std::uint64_t id) {
  MutexLock lk(mu_);
  // Waiters are woken only when an entry was really removed; a repeated Unregister of the same id
  // wakes nobody.
  if (sessions_.erase(id) > 0) cv_.NotifyAll();
}

std::vector<std::shared_ptr<SessionBase>> ServerCore::Snapshot() {
  std::vector<std::shared_ptr<SessionBase>> out;
  MutexLock lk(mu_);
  for (auto& [id, w] : sessions_) {
    // Sessions whose owner is gone are skipped here but stay in the table until Unregister removes
    // them.
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

bool ServerCore::WaitAllClosed(std::chrono::steady_clock::time_point until) {
  MutexLock lk(mu_);
  while (!sessions_.empty()) {
    // On timeout the table is checked once more, since an Unregister may have landed just before
    // the deadline.
    if (!cv_.WaitUntil(mu_, until)) return sessions_.empty();
  }
  return true;
}

void ServerCore::DeferBegin() {
  MutexLock lk(defer_mu_);
  ++deferred_;
}

void ServerCore::DeferEnd() {
  MutexLock lk(defer_mu_);
  if (--deferred_ == 0) defer_cv_.NotifyAll();
}

void ServerCore::WaitNoneDeferred() {
  MutexLock lk(defer_mu_);
  while (deferred_ > 0) defer_cv_.Wait(defer_mu_);
}

void ServerCore::ReportError(const std::string& msg) const {
  if (opts.error_log) opts.error_log(Level::kError, msg);
}

void ServerCore::ReportHandshakeError(const std::string& msg) {
  if (!opts.error_log) return;
  const auto t = std::chrono::steady_clock::now();
  std::uint64_t left_out = 0;
  {
    MutexLock lk(report_mu_);
    // A zero time point means nothing has been reported yet, so the first failure always logs.
    // Example: failures at 0s, 0.3s, 0.7s and 1.2s log the first, count two, then log the fourth
    // with "(2 more ...)".
    if (last_handshake_report_ != std::chrono::steady_clock::time_point{} &&
        t - last_handshake_report_ < kHandshakeReportEvery) {
      ++handshake_left_out_;
      return;
    }
    last_handshake_report_ = t;
    left_out = handshake_left_out_;
    handshake_left_out_ = 0;
  }
  // The log call runs outside report_mu_, so a slow log does not hold up other reporters.
  opts.error_log(Level::kWarn, left_out == 0 ? msg
                                             : msg + " (" + std::to_string(left_out) +
                                                   " more handshake errors not logged)");
}

}  // namespace tolvek::net::detail
