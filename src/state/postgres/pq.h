// libpq behind small RAII types: one connection, one result, and statements
// run through the asynchronous API so that every call ends by its deadline
// (send, poll the socket until the deadline, cancel and drop the connection).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/call_deadline.h"
#include "base/error.h"
#include "state/postgres/conninfo.h"

namespace tolvek::state::postgres {

using Clock = std::chrono::steady_clock;
// The moment by which a database call must have ended; nullopt: no bound.
using Deadline = std::optional<Clock::time_point>;

// A deadline the calling thread set for its own calls (ScopedCallDeadline)
// cuts the budget short.
inline Deadline DeadlineIn(Clock::duration d) {
  Clock::time_point t = Clock::now() + d;
  if (auto until = ThreadCallDeadline(); until && *until < t) t = *until;
  return t;
}

// The text of the error that a call reports when its deadline passed.
inline constexpr std::string_view kDeadlineText = "context deadline exceeded";
// The text of the error that a call reports when its pool was closed while
// it waited.
inline constexpr std::string_view kPoolClosedText = "pool closed";

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};

// One statement's result.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* r) : r_(r) {}

  int Rows() const { return r_ ? PQntuples(r_.get()) : 0; }
  bool IsNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  std::string_view Text(int row, int col) const {
    return {PQgetvalue(r_.get(), row, col), static_cast<std::size_t>(PQgetlength(r_.get(), row, col))};
  }
  // The column read as a decimal signed 64-bit integer; NULL reads as 0.
  Result<std::int64_t> Int64(int row, int col) const;
  // The command tag ("COMMIT", "ROLLBACK", "INSERT 0 1").
  std::string_view CommandStatus() const { return r_ ? PQcmdStatus(r_.get()) : ""; }

 private:
  std::unique_ptr<PGresult, ResultDeleter> r_;
};

// A statement parameter in text form; nullopt sends NULL.
using Param = std::optional<std::string>;

// One statement of a pipeline.
struct Statement {
  std::string sql;
  std::vector<Param> params;
};

// What a pipeline returned: the results of the leading statements that
// succeeded, in order, and the error of the first one that did not (the
// statement at index results.size()); the server skipped every statement
// after it.
struct PipelineResult {
  std::vector<PgResult> results;
  std::optional<Error> error;
};

// Receives one row of a streamed result (a result of one row). An error stops
// the stream.
using RowFn = std::function<Status(const PgResult&)>;

// One connection. Not shared between threads: whoever holds it is its only
// user. After a failed call whose outcome on the server is unknown (deadline,
// lost socket) the connection is Broken and must be dropped.
class Connection {
 public:
  // Connects with the asynchronous handshake, giving up at `deadline`. Every
  // error text of the connection, the server's included, passes through the
  // connection string's redaction. When `abort_fd` (an eventfd, or -1 for
  // none) becomes readable, every wait of the connection ends at once with
  // kPoolClosedText, the statement in progress is cancelled and the
  // connection dropped.
  static Result<std::unique_ptr<Connection>> Open(std::shared_ptr<const ConnInfo> info, Deadline deadline,
                                                  int abort_fd = -1);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with positional parameters ($1, $2 ...), all sent as
  // text. With no parameters and `multi` set, the text may hold several
  // statements (simple protocol); the result is the last one's.
  Result<PgResult> Exec(std::string_view sql, const std::vector<Param>& params, Deadline deadline, bool multi = false);

  // Sends all `statements` and one sync point in a single round trip, then
  // reads their results in order. A failed statement makes the server skip the
  // rest up to the sync point; inside a transaction block the block is then
  // failed and must be rolled back. A deadline or a lost connection drops the
  // connection and is reported as the error of the statement awaited.
  PipelineResult Pipeline(const std::vector<Statement>& statements, Deadline deadline);

  // Runs one statement and hands its rows to `on_row` one at a time as they
  // arrive, so that no more than one row is held. When `on_row` fails the
  // rest of the result is not read: the connection is dropped and the error
  // returned unchanged.
  Status Stream(std::string_view sql, const std::vector<Param>& params, Deadline deadline, const RowFn& on_row);

  // Whether the connection can take another statement: open, not broken and
  // outside any transaction.
  bool Reusable() const;
  bool Broken() const { return broken_; }
  // For a connection that sat idle: false when the server has closed it
  // meanwhile (a restart), found without waiting.
  bool StillOpen();
  // Whether a transaction block is open (or failed and not yet ended).
  bool InTransaction() const;
  // The socket, for tests that look at its options; -1 once dropped.
  int Socket() const { return c_ ? PQsocket(c_) : -1; }

 private:
  Connection(PGconn* c, std::shared_ptr<const ConnInfo> info, int abort_fd)
      : c_(c), info_(std::move(info)), abort_fd_(abort_fd) {}
  // A statement text this connection has seen. A text run a second time is
  // prepared on the server under `name` (parsed once, planned by the server's
  // own choice of a generic or custom plan) and from then on run by name.
  struct Known {
    std::string name;
    int uses = 0;
    bool prepared = false;
  };
  // How the next run of `sql` goes out: by name (`name` set), prepared first
  // and then by name (`prepare` also set), or unnamed (`name` null). Only a
  // pipeline prepares (`may_prepare`): there the prepare shares the round trip
  // with the run; a single statement uses a name that a pipeline prepared.
  struct SendPlan {
    const std::string* name = nullptr;
    bool prepare = false;
  };
  SendPlan PlanFor(const std::string& sql, bool may_prepare);
  // Records whether the prepare that PlanFor asked for took effect; one that
  // did not is asked for again at the text's next run.
  void Prepared(const std::string& sql, bool ok);
  // Sends `sql` as PlanFor says (without waiting); false when libpq refused.
  bool SendPlanned(const std::string& sql, const SendPlan& plan, const std::vector<const char*>& values);
  // Sends one statement (single-row mode when `single_row`) and flushes it.
  Status Send(std::string_view sql, const std::vector<Param>& params, Deadline deadline, bool multi, bool single_row);
  // Pushes buffered output to the server by the deadline.
  Status Flush(Deadline deadline);
  // Reads input until PQgetResult would not block; at the deadline the
  // connection is dropped.
  Status AwaitResult(Deadline deadline);
  // Reads the results of one statement, up to the null that ends them. The
  // first error result is kept in `failed` (the rest are read and dropped); a
  // COPY answer, which nothing here asks for, drops the connection. Every
  // other result goes to `take`, which owns it; a failure of `take` stops the
  // reading and is returned.
  Status ReadResults(Deadline deadline, std::optional<Error>& failed, const std::function<Status(PGresult*)>& take);
  // Waits until the socket is readable (and writable when `write`), or the
  // deadline passes (false). Fails when the pool was closed meanwhile.
  Result<bool> Wait(bool read, bool write, Deadline deadline);
  // Asks the server to cancel the statement in progress and drops the
  // connection. The cancel request runs on a thread of its own, so a server
  // that does not answer cannot hold up the caller.
  void CancelAndDrop();
  // Whether the pool was closed (its abort descriptor is readable).
  bool Aborted() const;
  Error ConnError(std::string_view fallback) const;
  Error ResultError(const PGresult* r) const;

  PGconn* c_;
  const std::shared_ptr<const ConnInfo> info_;
  const int abort_fd_;
  bool broken_ = false;
  // Bounded: past kMaxKnown texts, new ones go out unnamed. A statement stays
  // prepared for the connection's life; the server drops it with the session.
  static constexpr std::size_t kMaxKnown = 64;
  std::unordered_map<std::string, Known> known_;
};

}  // namespace tolvek::state::postgres
