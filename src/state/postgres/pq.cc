#include "state/postgres/pq.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "base/text.h"
#include "state/postgres/quiet_thread.h"

namespace tolvek::state::postgres {
namespace {

// libpq's messages run over several lines (a hint on the next, indented);
// errors here are one line, so the lines are joined with "; ".
std::string OneLine(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

// Cancel requests in flight. libpq's cancel waits, without a bound, for the
// server to close the request's connection: against a server that stopped
// answering, each request waits as long as the server does. Past this many a
// connection is dropped without one, so a stalled server cannot pile up
// threads; the server then ends the statement by its own bounds (the session's
// lock_timeout for a lock wait).
constexpr int kMaxCancelsInFlight = 4;
std::atomic<int> cancels_in_flight{0};

Error DeadlineError() { return Error::OfKind("deadline", std::string(kDeadlineText)); }
Error PoolClosedError() { return Error::OfKind("closed", std::string(kPoolClosedText)); }

}  // namespace

Result<std::int64_t> PgResult::Int64(int row, int col) const {
  if (row >= Rows() || col >= PQnfields(r_.get())) return Fail("no such column in the result");
  if (IsNull(row, col)) return 0;
  std::string_view t = Text(row, col);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return Fail("not an integer: " + Quote(t));
  return v;
}

// "ERROR: message (SQLSTATE 12345)", without the server's multi-line detail.
Error Connection::ResultError(const PGresult* r) const {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (primary == nullptr) {
    std::string text = info_->Redact(OneLine(PQresultErrorMessage(r)));
    return Error(text.empty() ? std::string("statement failed") : text);
  }
  std::string text = std::string(severity ? severity : "ERROR") + ": " + info_->Redact(primary);
  if (code != nullptr) text += std::string(" (SQLSTATE ") + code + ")";
  return Error::OfKind(code ? std::string("sqlstate:") + code : std::string("sqlstate"), text);
}

Result<std::unique_ptr<Connection>> Connection::Open(std::shared_ptr<const ConnInfo> info, Deadline deadline,
                                                     int abort_fd) {
  PGconn* c = PQconnectStartParams(info->Keywords(), info->Values(), /*expand_dbname=*/0);
  if (c == nullptr) return Fail("cannot allocate a connection");
  std::unique_ptr<Connection> conn(new Connection(c, std::move(info), abort_fd));
  if (PQstatus(c) == CONNECTION_BAD) return Fail(conn->ConnError("connection failed"));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return Fail(conn->ConnError("connection failed"));
    auto ready = conn->Wait(st == PGRES_POLLING_READING, st == PGRES_POLLING_WRITING, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Fail(Error::OfKind("deadline", std::string(kDeadlineText)));
    st = PQconnectPoll(c);
  }
  // Server notices ("already exists, skipping") are not errors; libpq would
  // print them to standard error.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(c, 1) != 0) return Fail(conn->ConnError("cannot switch to non-blocking mode"));
  return conn;
}

Connection::~Connection() {
  if (c_ != nullptr) PQfinish(c_);
}

Error Connection::ConnError(std::string_view fallback) const {
  std::string text = c_ ? info_->Redact(OneLine(PQerrorMessage(c_))) : std::string();
  return Error(text.empty() ? std::string(fallback) : text);
}

Result<bool> Connection::Wait(bool read, bool write, Deadline deadline) {
  int fd = PQsocket(c_);
  if (fd < 0) return Fail("connection has no socket");
  pollfd p[2]{};
  p[0].fd = fd;
  p[0].events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  p[1].fd = abort_fd_;  // poll ignores a negative descriptor
  p[1].events = POLLIN;
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = left > 60'000 ? 60'000 : static_cast<int>(left);
    }
    int r = ::poll(p, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (p[1].revents != 0) return Fail(PoolClosedError());
    if (r > 0) return true;
  }
}

bool Connection::Aborted() const {
  if (abort_fd_ < 0) return false;
  pollfd p{};
  p.fd = abort_fd_;
  p.events = POLLIN;
  return ::poll(&p, 1, 0) > 0;
}

void Connection::CancelAndDrop() {
  if (c_ == nullptr) return;
  if (cancels_in_flight.fetch_add(1) < kMaxCancelsInFlight) {
    if (PGcancel* cancel = PQgetCancel(c_)) {
      QuietThread([cancel] {
        char buf[256];
        PQcancel(cancel, buf, sizeof buf);
        PQfreeCancel(cancel);
        cancels_in_flight.fetch_sub(1);
      }).detach();
    } else {
      cancels_in_flight.fetch_sub(1);
    }
  } else {
    cancels_in_flight.fetch_sub(1);
  }
  PQfinish(c_);
  c_ = nullptr;
  broken_ = true;
}

Status Connection::Flush(Deadline deadline) {
  // The server may answer while we write.
  for (;;) {
    int f = PQflush(c_);
    if (f == 0) return Ok();
    if (f < 0) {
      broken_ = true;
      return Fail(ConnError("cannot send the statement"));
    }
    auto ready = Wait(true, true, deadline);
    if (!ready || !*ready) {
      CancelAndDrop();
      return Fail(ready ? DeadlineError() : ready.error());
    }
    if (PQconsumeInput(c_) == 0) {
      broken_ = true;
      return Fail(ConnError("connection lost"));
    }
  }
}

Status Connection::AwaitResult(Deadline deadline) {
  while (PQisBusy(c_) != 0) {
    auto ready = Wait(true, false, deadline);
    if (!ready || !*ready) {
      CancelAndDrop();
      return Fail(ready ? DeadlineError() : ready.error());
    }
    if (PQconsumeInput(c_) == 0) {
      Error e = ConnError("connection lost");
      broken_ = true;
      return Fail(std::move(e));
    }
  }
  return Ok();
}

Connection::SendPlan Connection::PlanFor(const std::string& sql, bool may_prepare) {
  auto it = known_.find(sql);
  if (it == known_.end()) {
    if (!may_prepare || known_.size() >= kMaxKnown) return {};
    it = known_.emplace(sql, Known{"tolvek_" + std::to_string(known_.size() + 1), 0, false}).first;
  }
  Known& k = it->second;
  if (k.prepared) return {&k.name, false};
  if (!may_prepare) return {};
  // A text run once (a migration, a compaction's cut) is not worth a name.
  if (++k.uses < 2) return {};
  // Counted as prepared from here on, so that the same text later in this
  // pipeline runs by the name rather than preparing it twice; Prepared takes
  // that back should the prepare not take effect.
  k.prepared = true;
  return {&k.name, true};
}

void Connection::Prepared(const std::string& sql, bool ok) {
  auto it = known_.find(sql);
  if (it == known_.end()) return;
  it->second.prepared = ok;
  if (!ok) it->second.uses = 0;
}

bool Connection::SendPlanned(const std::string& sql, const SendPlan& plan, const std::vector<const char*>& values) {
  const int n = static_cast<int>(values.size());
  if (plan.prepare && PQsendPrepare(c_, plan.name->c_str(), sql.c_str(), n, nullptr) == 0) return false;
  if (plan.name) return PQsendQueryPrepared(c_, plan.name->c_str(), n, values.data(), nullptr, nullptr, 0) != 0;
  return PQsendQueryParams(c_, sql.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0) != 0;
}

Status Connection::Send(std::string_view sql, const std::vector<Param>& params, Deadline deadline, bool multi,
                        bool single_row) {
  if (broken_ || c_ == nullptr) return Fail("connection is broken");
  if (deadline && Clock::now() >= *deadline) return Fail(DeadlineError());
  if (Aborted()) return Fail(PoolClosedError());
  const std::string text(sql);
  int sent;
  if (params.empty() && multi) {
    sent = PQsendQuery(c_, text.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
    sent = SendPlanned(text, PlanFor(text, /*may_prepare=*/false), values) ? 1 : 0;
  }
  if (sent == 0) {
    Error e = ConnError("cannot send the statement");
    if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
    return Fail(std::move(e));
  }
  if (single_row && PQsetSingleRowMode(c_) == 0) {
    // Only possible right after a send that failed; the connection's state
    // is then unknown.
    CancelAndDrop();
    return Fail("cannot switch to single-row mode");
  }
  return Flush(deadline);
}

Status Connection::ReadResults(Deadline deadline, std::optional<Error>& failed,
                               const std::function<Status(PGresult*)>& take) {
  for (;;) {
    if (Status s = AwaitResult(deadline); !s) return s;
    PGresult* r = PQgetResult(c_);
    if (r == nullptr) return Ok();
    switch (PQresultStatus(r)) {
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
        if (!failed) failed = ResultError(r);
        PQclear(r);
        break;
      case PGRES_PIPELINE_ABORTED:
        if (!failed) failed = Error("statement skipped after an earlier failure");
        PQclear(r);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // Nothing here speaks COPY; the connection is in a state we cannot end.
        PQclear(r);
        CancelAndDrop();
        return Fail("unexpected COPY response");
      default:
        if (Status s = take(r); !s) return s;
        break;
    }
  }
}

Result<PgResult> Connection::Exec(std::string_view sql, const std::vector<Param>& params, Deadline deadline,
                                  bool multi) {
  if (Status s = Send(sql, params, deadline, multi, /*single_row=*/false); !s) return std::unexpected(s.error());
  PgResult last;
  std::optional<Error> failed;
  if (Status s = ReadResults(deadline, failed,
                             [&](PGresult* r) {
                               last = PgResult(r);
                               return Ok();
                             });
      !s) {
    return std::unexpected(s.error());
  }
  if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
  if (failed) return Fail(std::move(*failed));
  return last;
}

Status Connection::Stream(std::string_view sql, const std::vector<Param>& params, Deadline deadline,
                          const RowFn& on_row) {
  if (Status s = Send(sql, params, deadline, /*multi=*/false, /*single_row=*/true); !s) return s;
  std::optional<Error> failed;
  Status read = ReadResults(deadline, failed, [&](PGresult* r) -> Status {
    PgResult got(r);
    // The last result ends the rows and has none of its own.
    if (PQresultStatus(r) != PGRES_SINGLE_TUPLE || failed) return Ok();
    if (Status s = on_row(got); !s) {
      // The rest of the result may be large: stop it rather than read it.
      CancelAndDrop();
      return s;
    }
    return Ok();
  });
  if (!read) return read;
  if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
  if (failed) return Fail(std::move(*failed));
  return Ok();
}

PipelineResult Connection::Pipeline(const std::vector<Statement>& statements, Deadline deadline) {
  PipelineResult out;
  auto fail = [&](Error e) {
    if (!out.error) out.error = std::move(e);
    return std::move(out);
  };
  if (broken_ || c_ == nullptr) return fail(Error("connection is broken"));
  if (deadline && Clock::now() >= *deadline) return fail(DeadlineError());
  if (Aborted()) return fail(PoolClosedError());
  if (PQenterPipelineMode(c_) != 1) return fail(ConnError("cannot enter pipeline mode"));
  // Which statements go out behind a prepare of their own, whose answer comes first.
  std::vector<bool> preparing(statements.size(), false);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const Statement& st = statements[i];
    std::vector<const char*> values;
    values.reserve(st.params.size());
    for (const Param& p : st.params) values.push_back(p ? p->c_str() : nullptr);
    const SendPlan plan = PlanFor(st.sql, /*may_prepare=*/true);
    preparing[i] = plan.prepare;
    if (!SendPlanned(st.sql, plan, values)) {
      // Part of the pipeline may have gone out: the connection's state is unknown.
      Error e = ConnError("cannot send the statement");
      CancelAndDrop();
      return fail(std::move(e));
    }
    // The server holds its answers back until asked to flush. A flush after
    // each statement lets us see which one a deadline caught: a wait on the
    // lock must read as the lock's error, not as BEGIN's.
    if (i + 1 < statements.size() && PQsendFlushRequest(c_) != 1) {
      Error e = ConnError("cannot send the statement");
      CancelAndDrop();
      return fail(std::move(e));
    }
  }
  if (PQpipelineSync(c_) != 1) {
    Error e = ConnError("cannot send the statement");
    CancelAndDrop();
    return fail(std::move(e));
  }
  if (Status s = Flush(deadline); !s) {
    if (!broken_) CancelAndDrop();
    return fail(s.error());
  }
  // Each statement's results end with a null; the pipeline ends with its sync
  // point.
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (preparing[i]) {
      // A prepare that failed or was skipped leaves the text unnamed; its
      // error is the statement's, which the server then skips.
      std::optional<Error> failed;
      bool done = false;
      Status read = ReadResults(deadline, failed, [&](PGresult* r) -> Status {
        done = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (done) return Ok();
        CancelAndDrop();
        return Fail("unexpected response in a pipeline");
      });
      if (!read) return fail(read.error());
      Prepared(statements[i].sql, done && !failed);
      if (failed && !out.error) out.error = std::move(*failed);
    }
    PgResult got;
    std::optional<Error> failed;
    Status read = ReadResults(deadline, failed, [&](PGresult* r) -> Status {
      const ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
        got = PgResult(r);
        return Ok();
      }
      // A sync point out of place.
      PQclear(r);
      CancelAndDrop();
      return Fail("unexpected response in a pipeline");
    });
    if (!read) return fail(read.error());
    if (failed) {
      if (!out.error) out.error = std::move(*failed);
    } else if (!out.error) {
      out.results.push_back(std::move(got));
    }
  }
  if (Status s = AwaitResult(deadline); !s) return fail(s.error());
  PGresult* sync = PQgetResult(c_);
  const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  PQclear(sync);
  if (!synced || PQexitPipelineMode(c_) != 1) {
    CancelAndDrop();
    return fail(Error("pipeline did not end at its sync point"));
  }
  if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
  return out;
}

bool Connection::Reusable() const {
  return c_ != nullptr && !broken_ && PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE;
}

bool Connection::StillOpen() {
  if (!Reusable()) return false;
  pollfd p{};
  p.fd = PQsocket(c_);
  p.events = POLLIN;
  // Nothing is due on an idle connection: anything readable is the server
  // going away (an error message, then end of file).
  if (::poll(&p, 1, 0) > 0) {
    if (PQconsumeInput(c_) == 0 || PQstatus(c_) != CONNECTION_OK) broken_ = true;
  }
  return !broken_;
}

bool Connection::InTransaction() const {
  if (c_ == nullptr) return false;
  PGTransactionStatusType t = PQtransactionStatus(c_);
  return t == PQTRANS_INTRANS || t == PQTRANS_INERROR;
}

}  // namespace tolvek::state::postgres
