// A small pool of libpq connections with limits, and the leases that lend one
// connection to one thread at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "state/postgres/pq.h"

namespace tolvek::state::postgres {

// Something that runs statements: the pool (each statement on whatever
// connection is free) or one open transaction.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Result<PgResult> Exec(std::string_view sql, const std::vector<Param>& params, Deadline deadline) = 0;
};

class Pool;

// One connection lent to its holder; goes back to the pool (or is dropped
// when broken or left inside a transaction) when the lease ends.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  ~Lease();
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease& operator=(Lease&&) = delete;

  // Ends the lease by closing the connection instead of handing it back: for
  // a session that still holds something (a lock, a table of its own) that
  // must not reach the next holder. The server releases it with the session.
  void Discard();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

struct PoolLimits {
  int max_open = 10;
  int max_idle = 5;
  Clock::duration idle_timeout = std::chrono::minutes(5);
};

class Pool : public Querier {
 public:
  // Checks the connection string without connecting (ParseConnInfo): a
  // malformed one is refused with a fixed text that quotes none of it. Every
  // connection carries `session`.
  static Result<std::unique_ptr<Pool>> New(std::string conninfo, PoolLimits limits, const SessionSettings& session = {});
  ~Pool() override;

  // A connection for the caller alone: an idle one, a new one while fewer
  // than max_open are open, or the next one handed back, by `deadline`.
  Result<Lease> Acquire(Deadline deadline);
  Result<PgResult> Exec(std::string_view sql, const std::vector<Param>& params, Deadline deadline) override;
  // Runs one statement whose rows go to `on_row` one at a time
  // (Connection::Stream).
  Status Stream(std::string_view sql, const std::vector<Param>& params, Deadline deadline, const RowFn& on_row);
  // Drops idle connections and refuses new leases; every wait in progress on
  // a connection of the pool (connecting, a statement, a lock) ends at once
  // with kPoolClosedText, its statement cancelled; connections still lent are
  // dropped when they come back.
  Status Close();

  // Open connections (lent and idle), for tests.
  int OpenCount();

 private:
  friend class Lease;
  Pool(std::shared_ptr<const ConnInfo> info, PoolLimits limits, int abort_fd)
      : info_(std::move(info)), limits_(limits), abort_fd_(abort_fd) {}
  void Return(std::unique_ptr<Connection> conn);
  void Drop(std::unique_ptr<Connection> conn);

  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };

  const std::shared_ptr<const ConnInfo> info_;  // holds the password: wiped when it goes, never printed
  const PoolLimits limits_;
  // An eventfd, made readable by Close: every connection of the pool polls it
  // beside its socket.
  const int abort_fd_;
  Mutex mu_;
  std::condition_variable_any cv_;
  int open_ TOLVEK_GUARDED_BY(mu_) = 0;
  bool closed_ TOLVEK_GUARDED_BY(mu_) = false;
  std::vector<Idle> idle_ TOLVEK_GUARDED_BY(mu_);
};

}  // namespace tolvek::state::postgres
