// What the listener and its connections share: options, the handler, the
// handler threads, the shutdown flag and the table of open connections that a
// graceful shutdown waits on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  ServerCore(ServerOptions o, Handler h);

  const ServerOptions opts;
  const Handler handler;
  HandlerPool pool;
  // Set once shutdown begins: no more keep-alive, idle connections close.
  std::atomic<bool> closing{false};

  std::uint64_t Register(std::weak_ptr<SessionBase> s);
  void Unregister(std::uint64_t id);
  std::vector<std::shared_ptr<SessionBase>> Snapshot();
  // Waits until no connection is open; false when `until` passed first.
  bool WaitAllClosed(std::chrono::steady_clock::time_point until);
  void ReportError(const std::string& msg) const;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::weak_ptr<SessionBase>> sessions_;
  std::uint64_t next_id_ = 0;
};

}  // namespace tolvek::net::detail
