/*
 * Lends database connections to callers while capping how many are open, and keeps handed-back
 * connections in an idle list for reuse. Acquire reuses an idle connection, reserves a slot for a
 * new one, or waits on the condition variable until Return or Drop frees a slot. open_ counts lent
 * and idle connections alike, and each path that ends a connection lowers it under mu_. Close
 * refuses new leases, drops idle connections and signals the eventfd that every connection polls.
 */
#include "state/postgres/pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/secure.h"

namespace tolvek::state::postgres {

Lease::~Lease() {
  if (conn_ && pool_ != nullptr) pool_->Return(std::move(conn_));
}

void Lease::Discard() {
  if (conn_ && pool_ != nullptr) pool_->Drop(std::move(conn_));
  // When pool_ is null nothing was moved out, so the connection closes here without any count
  // changing.
  conn_.reset();
}

Result<std::unique_ptr<Pool>> Pool::New(std::string conninfo, PoolLimits limits, const SessionSettings& session) {
  auto info = ParseConnInfo(conninfo, session);
  Wipe(conninfo);
  if (!info) return std::unexpected(info.error());
  // The clamps keep Acquire from waiting on a cap of zero; a negative max_idle acts as zero, so
  // nothing stays idle.
  if (limits.max_open < 1) limits.max_open = 1;
  if (limits.max_idle < 0) limits.max_idle = 0;
  const int abort_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (abort_fd < 0) return Fail(std::string("eventfd: ") + std::strerror(errno));
  return std::unique_ptr<Pool>(new Pool(std::move(*info), limits, abort_fd));
}

Pool::~Pool() {
  (void)Close();  // nothing to report from a destructor; Close cannot fail anyway
  ::close(abort_fd_);
}

Result<Lease> Pool::Acquire(Deadline deadline) {
  {
    MutexLock lock(mu_);
    for (;;) {
      if (closed_) return Fail("pool closed");
      const auto now = Clock::now();
      // Connections idle for too long are closed rather than reused.
      while (!idle_.empty() && now - idle_.front().since >= limits_.idle_timeout) {
        // Return appends, so expired entries sit at the front; erasing one closes its connection
        // while the lock is held.
        idle_.erase(idle_.begin());
        --open_;
      }
      bool reused = false;
      std::unique_ptr<Connection> c;
      while (!idle_.empty() && !reused) {
        // Takes the newest first; a dead one is discarded and the loop tries the next.
        c = std::move(idle_.back().conn);
        idle_.pop_back();
        reused = c->StillOpen();
        if (!reused) --open_;  // closed by the server while idle
      }
      if (reused) return Lease(this, std::move(c));
      if (open_ < limits_.max_open) {
        // The slot is counted before the unlocked connect, so concurrent Acquires cannot exceed
        // max_open meanwhile.
        ++open_;
        break;
      }
      if (deadline) {
        // A timeout seen while the clock is still short of the deadline loops again instead of
        // failing.
        if (cv_.wait_until(mu_, *deadline) == std::cv_status::timeout && Clock::now() >= *deadline) {
          return Fail(Error::OfKind("deadline", std::string(kDeadlineText)));
        }
      } else {
        cv_.wait(mu_);
      }
    }
  }
  // Connect outside the lock; the slot is reserved.
  auto conn = Connection::Open(info_, deadline, abort_fd_);
  if (!conn) {
    MutexLock lock(mu_);
    // Frees the reserved slot and wakes one waiter to try its own connect.
    --open_;
    cv_.notify_one();
    return std::unexpected(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void Pool::Return(std::unique_ptr<Connection> conn) {
  std::unique_ptr<Connection> drop;
  {
    MutexLock lock(mu_);
    // With max_idle 5 and five idle, a sixth returned connection is closed and open_ falls by one.
    if (closed_ || !conn->Reusable() || static_cast<int>(idle_.size()) >= limits_.max_idle) {
      drop = std::move(conn);
      --open_;
    } else {
      idle_.push_back(Idle{std::move(conn), Clock::now()});
    }
  }
  cv_.notify_one();
  // `drop` closes its socket here, outside the lock.
}

void Pool::Drop(std::unique_ptr<Connection> conn) {
  {
    MutexLock lock(mu_);
    --open_;
  }
  cv_.notify_one();
  conn.reset();  // closes its socket outside the lock
}

Result<PgResult> Pool::Exec(std::string_view sql, const std::vector<Param>& params, Deadline deadline) {
  auto lease = Acquire(deadline);
  if (!lease) return std::unexpected(lease.error());
  return (*lease)->Exec(sql, params, deadline);
}

Status Pool::Stream(std::string_view sql, const std::vector<Param>& params, Deadline deadline, const RowFn& on_row) {
  auto lease = Acquire(deadline);
  if (!lease) return std::unexpected(lease.error());
  return (*lease)->Stream(sql, params, deadline, on_row);
}

Status Pool::Close() {
  std::vector<Idle> drop;
  {
    MutexLock lock(mu_);
    closed_ = true;
    // Only idle connections leave the count here; lent ones lower it when Return sees closed_.
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
  }
  cv_.notify_all();
  // Wakes every wait on a connection of the pool, now and later.
  const std::uint64_t one = 1;
  (void)!::write(abort_fd_, &one, sizeof one);
  return Ok();
}

int Pool::OpenCount() {
  MutexLock lock(mu_);
  return open_;
}

}  // namespace tolvek::state::postgres
