// What the listener and its connections share: options, the handler, the
// handler threads, the shutdown flag and the table of open connections that a
// graceful shutdown waits on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "net/handler_pool.h"
#include "net/http.h"

namespace tolvek::net::detail {

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Both may be called from any thread; the work happens on the session's
  // own executor.
  virtual void NotifyShutdown() = 0;  // close now if idle, else after the response
  virtual void ForceClose() = 0;      // cancel the request's context and close
};

struct ServerCore {
  ServerCore(ServerOptions o, Handler h, std::shared_ptr<const Router> r = nullptr);

  const ServerOptions opts;
  // Without a router every request goes to `handler`, on the I/O thread when
  // opts.run_inline says so; with one, the matched route decides both.
  const Handler handler;
  const std::shared_ptr<const Router> router;
  HandlerPool pool;
  // Set once shutdown begins: no more keep-alive, idle connections close.
  std::atomic<bool> closing{false};

  std::uint64_t Register(std::weak_ptr<SessionBase> s);
  void Unregister(std::uint64_t id);
  std::vector<std::shared_ptr<SessionBase>> Snapshot();
  // Waits until no connection is open; false when `until` passed first.
  bool WaitAllClosed(std::chrono::steady_clock::time_point until);
  // Answers taken over with Request::defer and not yet handed back to their
  // connection's I/O thread. The server is torn down only once there are
  // none, so that no answer is posted to an I/O context that is gone.
  void DeferBegin() TOLVEK_EXCLUDES(defer_mu_);
  void DeferEnd() TOLVEK_EXCLUDES(defer_mu_);
  void WaitNoneDeferred() TOLVEK_EXCLUDES(defer_mu_);
  // To the error log at ERROR.
  void ReportError(const std::string& msg) const;
  // To the error log at WARN, at most one a second; the next one reported
  // says how many were left out.
  void ReportHandshakeError(const std::string& msg);

 private:
  Mutex mu_;
  CondVar cv_;
  std::map<std::uint64_t, std::weak_ptr<SessionBase>> sessions_ TOLVEK_GUARDED_BY(mu_);
  std::uint64_t next_id_ TOLVEK_GUARDED_BY(mu_) = 0;

  Mutex defer_mu_;
  CondVar defer_cv_;
  std::size_t deferred_ TOLVEK_GUARDED_BY(defer_mu_) = 0;

  Mutex report_mu_;
  std::chrono::steady_clock::time_point last_handshake_report_ TOLVEK_GUARDED_BY(report_mu_){};
  std::uint64_t handshake_left_out_ TOLVEK_GUARDED_BY(report_mu_) = 0;
};

}  // namespace tolvek::net::detail
