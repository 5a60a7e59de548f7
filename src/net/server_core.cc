#include "net/server_core.h"

namespace tolvek::net::detail {

namespace {
// Idle handler threads stay this long for the next request.
constexpr std::chrono::milliseconds kHandlerThreadKeep{30000};
}  // namespace

ServerCore::ServerCore(ServerOptions o, Handler h)
    : opts(std::move(o)), handler(std::move(h)), pool(opts.max_handler_threads, kHandlerThreadKeep) {}

std::uint64_t ServerCore::Register(std::weak_ptr<SessionBase> s) {
  std::lock_guard lk(mu_);
  std::uint64_t id = ++next_id_;
  sessions_.emplace(id, std::move(s));
  return id;
}

void ServerCore::Unregister(std::uint64_t id) {
  std::lock_guard lk(mu_);
  if (sessions_.erase(id) > 0) cv_.notify_all();
}

std::vector<std::shared_ptr<SessionBase>> ServerCore::Snapshot() {
  std::vector<std::shared_ptr<SessionBase>> out;
  std::lock_guard lk(mu_);
  for (auto& [id, w] : sessions_) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

bool ServerCore::WaitAllClosed(std::chrono::steady_clock::time_point until) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, until, [&] { return sessions_.empty(); });
}

void ServerCore::ReportError(const std::string& msg) const {
  if (opts.error_log) opts.error_log(msg);
}

}  // namespace tolvek::net::detail
