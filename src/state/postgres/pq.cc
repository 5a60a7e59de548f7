#include "state/postgres/pq.h"

#include <poll.h>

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

// "ERROR: message (SQLSTATE 12345)", without the server's multi-line detail.
Error ResultError(const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (primary == nullptr) {
    std::string text = OneLine(PQresultErrorMessage(r));
    return Error(text.empty() ? std::string("statement failed") : text);
  }
  std::string text = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (code != nullptr) text += std::string(" (SQLSTATE ") + code + ")";
  return Error::OfKind(code ? std::string("sqlstate:") + code : std::string("sqlstate"), text);
}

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

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& conninfo, Deadline deadline) {
  PGconn* c = PQconnectStart(conninfo.c_str());
  if (c == nullptr) return Fail("cannot allocate a connection");
  std::unique_ptr<Connection> conn(new Connection(c));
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
  std::string text = c_ ? OneLine(PQerrorMessage(c_)) : std::string();
  return Error(text.empty() ? std::string(fallback) : text);
}

Result<bool> Connection::Wait(bool read, bool write, Deadline deadline) {
  int fd = PQsocket(c_);
  if (fd < 0) return Fail("connection has no socket");
  pollfd p{};
  p.fd = fd;
  p.events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = left > 60'000 ? 60'000 : static_cast<int>(left);
    }
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (r > 0) return true;
  }
}

void Connection::CancelAndDrop() {
  if (c_ == nullptr) return;
  if (PGcancel* cancel = PQgetCancel(c_)) {
    QuietThread([cancel] {
      char buf[256];
      PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
    }).detach();
  }
  PQfinish(c_);
  c_ = nullptr;
  broken_ = true;
}

Result<PgResult> Connection::Exec(std::string_view sql, const std::vector<Param>& params, Deadline deadline,
                                  bool multi) {
  if (broken_ || c_ == nullptr) return Fail("connection is broken");
  const Error deadline_error = Error::OfKind("deadline", std::string(kDeadlineText));
  if (deadline && Clock::now() >= *deadline) return Fail(deadline_error);
  const std::string text(sql);
  int sent;
  if (params.empty() && multi) {
    sent = PQsendQuery(c_, text.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
    sent = PQsendQueryParams(c_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  }
  if (sent == 0) {
    Error e = ConnError("cannot send the statement");
    if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
    return Fail(std::move(e));
  }
  // Push the whole statement out; the server may answer while we write.
  for (;;) {
    int f = PQflush(c_);
    if (f == 0) break;
    if (f < 0) {
      broken_ = true;
      return Fail(ConnError("cannot send the statement"));
    }
    auto ready = Wait(true, true, deadline);
    if (!ready || !*ready) {
      CancelAndDrop();
      return Fail(ready ? deadline_error : ready.error());
    }
    if (PQconsumeInput(c_) == 0) {
      broken_ = true;
      return Fail(ConnError("connection lost"));
    }
  }
  PgResult last;
  std::optional<Error> failed;
  for (;;) {
    while (PQisBusy(c_) != 0) {
      auto ready = Wait(true, false, deadline);
      if (!ready || !*ready) {
        CancelAndDrop();
        return Fail(ready ? deadline_error : ready.error());
      }
      if (PQconsumeInput(c_) == 0) {
        Error e = ConnError("connection lost");
        broken_ = true;
        return Fail(std::move(e));
      }
    }
    PGresult* r = PQgetResult(c_);
    if (r == nullptr) break;
    switch (PQresultStatus(r)) {
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
        if (!failed) failed = ResultError(r);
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
        last = PgResult(r);
        break;
    }
  }
  if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
  if (failed) return Fail(std::move(*failed));
  return last;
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
