// One HTTP/1.1 connection, plain or TLS: reads requests through the phase
// timeouts and limits, hands each to a handler thread, watches the socket for
// the client going away while the handler runs, writes the response and keeps
// the connection for the next request or closes it.
//
// Everything but the handler runs on the one I/O thread that owns the
// connection, so the state below needs no lock, with one exception. A handler
// thread may write its own answer on a plain connection (saving the trip back
// to the I/O thread) while the I/O thread keeps a read pending to see the
// client leave. `handover_` decides who touches the connection at any moment:
//
//   kNone     no handler thread is involved; the I/O thread owns everything.
//   kRunning  a handler runs; the I/O thread owns the connection but writes
//             nothing. The handler thread may claim the write (-> kWriting);
//             an I/O event takes the answer back (-> kIoEvent).
//   kIoEvent  the I/O thread took over; the handler thread posts its answer.
//   kWriting  the handler thread sends its answer on the socket; the I/O
//             thread neither closes the socket nor starts anything on it, and
//             records what happens meanwhile (-> kWritingEvent) for the
//             handler thread to post back.
//   kWritten  the whole answer went out and the connection stays open: the
//             pending read is the wait for the next request, and the I/O thread
//             owns everything again.
//
// Only the handler thread moves kRunning -> kWriting -> kWritten; everything
// else is the I/O thread's, so exactly one thread touches the socket and the
// session's fields at a time. TLS connections always post back: the pending
// read holds the TLS engine, which one thread at a time may use.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "base/text.h"
#include "net/http.h"
#include "net/http_wire.h"
#include "net/server_core.h"

namespace tolvek::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;

// Sockets bound to their I/O context's own executor type: no type-erased
// executor on every operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using PlainStream = Socket;
using TlsStream = asio::ssl::stream<Socket>;
using Timer = asio::basic_waitable_timer<SteadyClock, asio::wait_traits<SteadyClock>, Executor>;

inline Deadline After(SteadyClock::time_point start, std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return start + d;
}

inline Deadline Earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

// Parse errors of the request itself (answered with 400), as opposed to the
// stream ending or failing underneath the parser.
inline bool IsMalformed(const error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_target).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

// A response as bytes: the status line and header, and the body (empty for
// HEAD and for bodyless statuses). Over TLS the body follows the header in
// `head`, so that one record carries both.
struct Wire {
  std::string head;
  std::string body;
  bool keep_alive = false;
};

inline std::string_view TrimHeaderValue(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

inline void AppendStatusLine(std::string& h, unsigned version, int status) {
  h += "HTTP/";
  h += static_cast<char>('0' + version / 10 % 10);
  h += '.';
  h += static_cast<char>('0' + version % 10);
  h += ' ';
  h += static_cast<char>('0' + status / 100);
  h += static_cast<char>('0' + status / 10 % 10);
  h += static_cast<char>('0' + status % 10);
  h += ' ';
  const auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) {
    h += "status code ";
    h += std::to_string(status);
  } else {
    const auto reason = bhttp::obsolete_reason(known);
    h.append(reason.data(), reason.size());
  }
  h += "\r\n";
}

inline void AppendField(std::string& h, std::string_view name, std::string_view value) {
  h.append(name);
  h += ": ";
  h.append(value);
  h += "\r\n";
}

// The answer to a request as it goes on the wire. The framing (length,
// transfer coding, connection) is ours; the handler's own framing headers are
// dropped, and its values can never start another header line.
inline Wire BuildResponse(Response& resp, bool failed, unsigned version, bool head, bool keep_alive, bool tls) {
  Wire w;
  int status = resp.status;
  if (failed || status < 100 || status > 999) {
    status = 500;
    keep_alive = false;
  }
  std::string& h = w.head;
  h.reserve(192 + resp.headers.size() * 48 + (tls ? resp.body.size() : 0));
  AppendStatusLine(h, version, status);
  std::string body;
  bool has_type = false;
  bool has_date = false;
  std::string declared_length;  // a HEAD handler may state the GET length
  if (failed) {
    body = "Internal Server Error\n";
  } else {
    for (const auto& [name, value] : resp.headers) {
      if (!wire::IsToken(name)) continue;
      if (EqualFoldAscii(name, "Content-Length")) {
        declared_length = value;
        continue;
      }
      if (EqualFoldAscii(name, "Transfer-Encoding")) continue;
      if (EqualFoldAscii(name, "Connection")) {
        if (wire::HasToken(value, "close")) keep_alive = false;
        continue;
      }
      if (EqualFoldAscii(name, "Content-Type")) has_type = true;
      if (EqualFoldAscii(name, "Date")) has_date = true;
      AppendField(h, name, TrimHeaderValue(wire::SanitizeHeaderValue(value)));
    }
    body = std::move(resp.body);
  }
  if (!has_date) AppendField(h, "Date", wire::CurrentHttpDate());
  const bool bodyless = status < 200 || status == 204 || status == 304;
  if (!bodyless) {
    if (!has_type && !body.empty()) AppendField(h, "Content-Type", wire::SniffContentType(body));
    const bool declared_ok = !declared_length.empty() && declared_length.size() <= 19 &&
                             std::all_of(declared_length.begin(), declared_length.end(),
                                         [](char c) { return c >= '0' && c <= '9'; });
    AppendField(h, "Content-Length", head && body.empty() && declared_ok ? declared_length : std::to_string(body.size()));
    // HEAD: the same headers, no body.
    if (!head) w.body = std::move(body);
  }
  if (version >= 11 && !keep_alive) AppendField(h, "Connection", "close");
  if (version < 11 && keep_alive) AppendField(h, "Connection", "keep-alive");
  h += "\r\n";
  if (tls) {
    h += w.body;
    w.body.clear();
  }
  w.keep_alive = keep_alive;
  return w;
}

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  // Reads while a handler runs take little: whatever arrives is the start of
  // the next request and stays in the buffer.
  static constexpr std::size_t kSmallRead = 512;
  // The first read of a request takes a typical request whole (an attestation
  // with its evidence is one to two KiB), so it costs one receive, not three.
  static constexpr std::size_t kIdleRead = 2048;
  // A buffer that grew for one large header is given back afterwards.
  static constexpr std::size_t kKeepBuffer = 64 * 1024;
  // The smallest step in which a body is collected.
  static constexpr std::size_t kBodyStep = 16 * 1024;
  // Room in the read buffer beyond the header limit, for a chunk's size line
  // and extensions and for the first bytes of a pipelined request.
  static constexpr std::size_t kChunkSlack = 64 * 1024;

  enum class State { kStarting, kIdle, kReadingHeader, kReadingBody, kHandler, kWriting, kClosing, kClosed };
  enum class CloseMode {
    kNow,       // errors, timeouts, idle connections: just close
    kGraceful,  // TLS close_notify first
    kLinger,    // close_notify, then drain input briefly so the peer reads the response
  };
  enum class Handover : unsigned char { kNone, kRunning, kIoEvent, kWriting, kWritingEvent, kWritten };

 public:
  Session(ServerCore* core, Socket&& socket, std::string remote, SteadyClock::time_point accepted)
    requires(!kTls)
      : core_(core),
        ex_(socket.get_executor()),
        stream_(std::move(socket)),
        timer_(ex_),
        remote_(std::move(remote)),
        req_start_(accepted) {}

  Session(ServerCore* core, Socket&& socket, asio::ssl::context& tls, std::string remote,
          SteadyClock::time_point accepted)
    requires(kTls)
      : core_(core),
        ex_(socket.get_executor()),
        stream_(std::move(socket), tls),
        timer_(ex_),
        remote_(std::move(remote)),
        req_start_(accepted) {}

  ~Session() override {
    if (!closed_ && registered_) core_->Unregister(id_);
  }

  void Start() {
    id_ = core_->Register(this->weak_from_this());
    registered_ = true;
    fd_ = Lowest().native_handle();
    asio::dispatch(ex_, [self = this->shared_from_this()] { self->Begin(); });
  }

  void NotifyShutdown() override {
    asio::post(ex_, [self = this->shared_from_this()] {
      if (self->closed_) return;
      if (self->state_ == State::kHandler && self->direct_) {
        // While the handler thread writes, it hands back and the next step
        // sees the shutdown; once it has written, the connection is idle.
        if (self->NoteWhileWriting()) return;
        self->AdoptIfWritten();
      }
      if (self->state_ == State::kIdle) self->Close(CloseMode::kNow);
    });
  }

  void ForceClose() override {
    asio::post(ex_, [self = this->shared_from_this()] { self->Finish(); });
  }

 private:
  Socket& Lowest() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  const ServerOptions& Opts() const { return core_->opts; }

  // ------------------------------------------------------------ deadlines --
  //
  // One timer per connection, moved only when a deadline comes closer than
  // where it is set. Every phase's deadline lies at least the shortest
  // timeout after its phase began, so a timer set that far ahead is never
  // late, and requests on a kept-alive connection set no timer at all: the
  // timer fires about once per shortest timeout, finds the deadline that is
  // in force, and either ends the connection or sets itself again.

  // The shortest of the phase timeouts (the linger time aside, which only a
  // closing connection meets); zero when there is none.
  std::chrono::milliseconds Horizon() const {
    std::chrono::milliseconds m{0};
    for (auto t : {Opts().read_header_timeout, Opts().read_timeout, Opts().write_timeout, Opts().idle_timeout}) {
      if (t.count() > 0 && (m.count() == 0 || t < m)) m = t;
    }
    return m;
  }

  // How long a kept-alive connection waits for its next request.
  std::chrono::milliseconds IdleLimit() const {
    return Opts().idle_timeout.count() > 0 ? Opts().idle_timeout : Opts().read_timeout;
  }

  void SetDeadline(Deadline d) {
    deadline_ = d;
    if (d && (!armed_ || *d < *armed_)) {
      // Never further than the shortest timeout: a later deadline that lies
      // closer than this one (the wait for the next request after a handler
      // thread's answer) must not find the timer set beyond it.
      const auto h = Horizon();
      Arm(h.count() > 0 ? std::min(*d, SteadyClock::now() + h) : *d);
    }
  }

  void Arm(SteadyClock::time_point at) {
    armed_ = at;
    const std::uint64_t gen = ++timer_gen_;
    timer_.expires_at(at);
    timer_.async_wait([self = this->shared_from_this(), gen](error_code ec) { self->OnTimer(ec, gen); });
  }

  void OnTimer(error_code ec, std::uint64_t gen) {
    if (ec || gen != timer_gen_ || closed_) return;
    armed_.reset();
    if (state_ == State::kHandler && direct_) AdoptIfWritten();
    const auto now = SteadyClock::now();
    if (deadline_ && now >= *deadline_) {
      OnTimeout();
      return;
    }
    // While a handler thread may answer by itself, the wait for the next
    // request begins without the I/O thread: look again within the idle limit.
    const bool watch_handler = state_ == State::kHandler && direct_ && IdleLimit().count() > 0;
    if (!deadline_ && !watch_handler) return;
    auto next = deadline_.value_or(SteadyClock::time_point::max());
    if (const auto h = Horizon(); h.count() > 0) next = std::min(next, now + h);
    Arm(next);
  }

  void OnTimeout() {
    if (state_ == State::kClosing) {
      Finish();
      return;
    }
    if constexpr (kTls) {
      if (state_ == State::kStarting) {
        core_->ReportHandshakeError("http: TLS handshake error from " + remote_ + ": " +
                                    beast::error_code(beast::error::timeout).message());
      }
    }
    Close(CloseMode::kNow);
  }

  // ------------------------------------------------- the handler's thread --

  // I/O thread, while a handler runs: when the handler thread has written its
  // whole answer and released the connection, the connection is idle again
  // and the pending watch read is the wait for the next request, under the
  // idle limit from when the answer went out. False otherwise.
  bool AdoptIfWritten() {
    auto h = Handover::kWritten;
    if (!handover_.compare_exchange_strong(h, Handover::kNone)) return false;
    state_ = State::kIdle;
    watch_is_idle_read_ = watching_;
    ctx_.reset();
    const auto written = SteadyClock::time_point(SteadyClock::duration(written_at_.load()));
    SetDeadline(After(written, IdleLimit()));
    return true;
  }

  // I/O thread: something happened while the handler thread writes; it
  // posts the connection back once it is done (ResumeAfterWriter). False
  // when it is done already (kWritten, or it gave the connection back).
  bool NoteWhileWriting() {
    for (;;) {
      auto h = handover_.load();
      if (h == Handover::kWritingEvent) return true;
      if (h != Handover::kWriting) return false;
      if (handover_.compare_exchange_weak(h, Handover::kWritingEvent)) return true;
    }
  }

  // I/O thread: takes the connection from the handler thread before it
  // ends. False when the handler thread writes at this moment; the caller's
  // step then waits for ResumeAfterWriter.
  bool TakeBack() {
    for (;;) {
      auto h = handover_.load();
      switch (h) {
        case Handover::kNone:
        case Handover::kIoEvent:
          return true;
        case Handover::kRunning:
          if (handover_.compare_exchange_weak(h, Handover::kIoEvent)) return true;
          break;
        case Handover::kWritten:
          if (handover_.compare_exchange_weak(h, Handover::kNone)) return true;
          break;
        case Handover::kWriting:
          if (handover_.compare_exchange_weak(h, Handover::kWritingEvent)) return false;
          break;
        case Handover::kWritingEvent:
          return false;
      }
    }
  }

  // On the handler thread, after the handler: sends the answer from here
  // when the I/O thread has no reason to see it first. False: post it.
  bool AnswerHere(Response& resp, bool failed) {
    if (failed || !keep_alive_ || resp.status < 100 || resp.status > 999 || core_->closing.load()) return false;
    for (const auto& [name, value] : resp.headers) {
      if (EqualFoldAscii(name, "Connection") && wire::HasToken(value, "close")) return false;
    }
    auto h = Handover::kRunning;
    if (!handover_.compare_exchange_strong(h, Handover::kWriting)) return false;
    Wire w = BuildResponse(resp, false, version_, head_, true, kTls);
    std::size_t sent = 0;
    const bool ok = SendNow(w, sent);
    if (ok && sent == w.head.size() + w.body.size()) {
      written_at_.store(SteadyClock::now().time_since_epoch().count());
      h = Handover::kWriting;
      if (handover_.compare_exchange_strong(h, Handover::kWritten)) {
        // A shutdown that began meanwhile may have found the connection busy.
        if (core_->closing.load()) NotifyShutdown();
        return true;
      }
    }
    // Not all of it went out, or the I/O thread noted an event: the I/O
    // thread goes on from here.
    handover_.store(Handover::kIoEvent);
    asio::post(ex_, [self = this->shared_from_this(), w = std::move(w), sent, ok]() mutable {
      self->ResumeAfterWriter(std::move(w), sent, ok);
    });
    return true;
  }

  // One non-blocking gather send of what is left; false on a socket error.
  bool SendNow(const Wire& w, std::size_t& sent) {
    const std::size_t total = w.head.size() + w.body.size();
    while (sent < total) {
      iovec iov[2];
      int n_iov = 0;
      if (sent < w.head.size()) {
        iov[n_iov++] = {const_cast<char*>(w.head.data()) + sent, w.head.size() - sent};
        if (!w.body.empty()) iov[n_iov++] = {const_cast<char*>(w.body.data()), w.body.size()};
      } else {
        const std::size_t off = sent - w.head.size();
        iov[n_iov++] = {const_cast<char*>(w.body.data()) + off, w.body.size() - off};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(n_iov);
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // I/O thread: the handler thread handed the connection back after (part
  // of) its answer went out.
  void ResumeAfterWriter(Wire w, std::size_t sent, bool ok) {
    handover_.store(Handover::kNone);
    if (closed_) return;
    if (pending_finish_) {
      Finish();
      return;
    }
    if (!ok) {
      Close(CloseMode::kNow);
      return;
    }
    keep_alive_ = !peer_gone_;
    if (sent < w.head.size() + w.body.size()) {
      // The rest goes out from here, under the write timeout.
      out_ = std::move(w);
      out_sent_ = sent;
      handler_done_ = true;
      if (watching_) {
        Lowest().cancel();  // the watch ends and writes
        return;
      }
      WriteOut();
      return;
    }
    AfterWrite();
  }

  // ------------------------------------------------------------ requests --

  void Begin() {
    if (closed_) return;
    // Input not yet parsed waits in the read buffer: a header up to its own
    // limit, or a chunk's size line or trailer, which the parser leaves
    // unbounded. Past this a request is refused, not buffered.
    const std::size_t header_max = Opts().max_header_bytes;
    buf_.max_size(header_max > SIZE_MAX - kChunkSlack ? SIZE_MAX : header_max + kChunkSlack);
    if constexpr (kTls) {
      state_ = State::kStarting;
      SetDeadline(Earliest(After(req_start_, Opts().read_header_timeout), After(req_start_, Opts().read_timeout)));
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) { self->OnHandshake(ec); });
    } else {
      StartHeader();
    }
  }

  void OnHandshake(error_code ec) {
    if (closed_) return;
    if (ec) {
      core_->ReportHandshakeError("http: TLS handshake error from " + remote_ + ": " + ec.message());
      Close(CloseMode::kNow);
      return;
    }
    handshake_done_ = true;
    req_start_ = SteadyClock::now();
    StartHeader();
  }

  // After a response: the next request may already be buffered (pipelining);
  // otherwise wait for its first byte under the idle timeout.
  void ReadNext() {
    if (core_->closing.load()) {
      Close(CloseMode::kGraceful);
      return;
    }
    if (buf_.size() > 0) {
      req_start_ = SteadyClock::now();
      // Through the scheduler: a header already buffered is parsed and may be
      // answered at once, so calling StartHeader here would nest one call
      // chain per pipelined request on the stack.
      asio::post(ex_, [self = this->shared_from_this()] {
        if (self->closed_) return;
        self->StartHeader();
      });
      return;
    }
    if (buf_.capacity() > kKeepBuffer) buf_.shrink_to_fit();
    state_ = State::kIdle;
    SetDeadline(After(SteadyClock::now(), IdleLimit()));
    stream_.async_read_some(buf_.prepare(kIdleRead),
                            [self = this->shared_from_this()](error_code ec, std::size_t n) { self->OnIdleRead(ec, n); });
  }

  void OnIdleRead(error_code ec, std::size_t n) {
    if (closed_) return;
    buf_.commit(n);
    if (ec) {  // idle timeout, the client left, or shutdown
      Close(CloseMode::kNow);
      return;
    }
    req_start_ = SteadyClock::now();
    StartHeader();
  }

  void StartHeader() {
    state_ = State::kReadingHeader;
    parser_.emplace();
    std::size_t limit = std::min<std::size_t>(Opts().max_header_bytes, UINT32_MAX);
    parser_->header_limit(static_cast<std::uint32_t>(limit));
    // The body is collected through our own limit (ReadBody), never refused.
    parser_->body_limit(boost::none);
    body_.clear();
    body_got_ = 0;
    truncated_ = false;
    // The whole header must arrive within the header timeout of the
    // request's start, however slowly it trickles in.
    SetDeadline(Earliest(After(req_start_, Opts().read_header_timeout), After(req_start_, Opts().read_timeout)));
    if (buf_.size() > 0) {
      // The header usually came whole with the read that began the request:
      // parse it here rather than through an asynchronous read that would
      // find it complete and still go round the scheduler. The parser takes
      // nothing until the header is complete, and refuses one over the limit
      // just as the asynchronous read does.
      error_code ec;
      buf_.consume(parser_->put(buf_.data(), ec));
      if (ec || parser_->is_header_done()) {
        if (ec != bhttp::error::need_more) {
          OnHeader(ec);
          return;
        }
      }
    }
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self = this->shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }
  void OnHeader(error_code ec) {
    if (closed_) return;
    if (ec == bhttp::error::header_limit) {
      WriteError(431, "431 Request Header Fields Too Large");
      return;
    }
    if (ec) {
      if (IsMalformed(ec)) {
        WriteError(400, "400 Bad Request");
      } else {
        Close(CloseMode::kNow);
      }
      return;
    }
    auto& req = parser_->get();
    if (req.version() >= 11 && req.count(bhttp::field::host) == 0) {
      WriteError(400, "400 Bad Request: missing required Host header");
      return;
    }
    if (!TransferEncodingOk(req)) {
      // Any coding but plain chunked leaves the body's end unknowable; taking
      // such a request would let its body pass for the next request.
      WriteError(501, "501 Not Implemented: unsupported transfer encoding");
      return;
    }
    auto path = wire::PathOfTarget(req.target());
    if (!path) {
      WriteError(400, "400 Bad Request: malformed request target");
      return;
    }
    path_ = std::move(*path);
    state_ = State::kReadingBody;
    SetDeadline(After(req_start_, Opts().read_timeout));
    if (req.version() >= 11 && !parser_->is_done() && wire::HasToken(req[bhttp::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      SetDeadline(Earliest(After(SteadyClock::now(), Opts().write_timeout), After(req_start_, Opts().read_timeout)));
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = this->shared_from_this()](error_code wec, std::size_t) {
                          if (self->closed_) return;
                          if (wec) {
                            self->Close(CloseMode::kNow);
                            return;
                          }
                          self->SetDeadline(After(self->req_start_, self->Opts().read_timeout));
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  template <class Message>
  static bool TransferEncodingOk(const Message& req) {
    auto range = req.equal_range(bhttp::field::transfer_encoding);
    int count = 0;
    for (auto it = range.first; it != range.second; ++it) {
      if (++count > 1 || !EqualFoldAscii(TrimSpace(it->value()), "chunked")) return false;
    }
    return true;
  }

  // Collects at most body_limit bytes. With a Content-Length above the limit
  // the excess is known at once; a chunked body is read one byte past the
  // limit to learn whether more was sent. The rest is left unread.
  void ReadBody() {
    const std::size_t limit = Opts().body_limit;
    auto content_length = parser_->content_length();
    if (parser_->is_done()) {
      body_.resize(body_got_);
      OnRequestRead();
      return;
    }
    const std::size_t target =
        content_length ? static_cast<std::size_t>(std::min<std::uint64_t>(*content_length, limit)) : limit + 1;
    if (body_got_ >= target) {
      truncated_ = content_length ? *content_length > limit : body_got_ > limit;
      body_got_ = std::min(body_got_, limit);
      body_.resize(body_got_);
      OnRequestRead();
      return;
    }
    if (body_.size() <= body_got_) {
      // Grown as bytes arrive, also for an announced length: a header alone
      // must not make the server set aside the whole limit.
      body_.resize(std::min(target, std::max(body_got_ * 2, kBodyStep)));
    }
    auto& b = parser_->get().body();
    b.data = body_.data() + body_got_;
    b.size = body_.size() - body_got_;
    b.more = true;
    offered_ = b.size;
    bhttp::async_read(stream_, buf_, *parser_,
                      [self = this->shared_from_this()](error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnBody(error_code ec) {
    if (closed_) return;
    body_got_ += offered_ - parser_->get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      if (IsMalformed(ec)) {
        WriteError(400, "400 Bad Request");
      } else {
        Close(CloseMode::kNow);
      }
      return;
    }
    ReadBody();
  }

  void OnRequestRead() {
    state_ = State::kHandler;
    auto& hreq = parser_->get();
    ctx_ = std::make_shared<Context>(nullptr, std::nullopt);
    Request req(ctx_);
    req.method = std::string(hreq.method_string());
    req.target = std::string(hreq.target());
    req.path = std::move(path_);
    if (auto raw = wire::RawPathOfTarget(hreq.target())) req.raw_path = std::string(*raw);
    req.headers.reserve(static_cast<std::size_t>(std::distance(hreq.begin(), hreq.end())));
    for (const auto& f : hreq) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(body_);
    req.body_truncated = truncated_;
    req.remote = remote_;
    req.tls = kTls;
    head_ = req.method == "HEAD";
    version_ = hreq.version();
    // Unread body bytes put the stream out of step: answer, then close.
    keep_alive_ = hreq.keep_alive() && parser_->is_done() && !truncated_;
    parser_.reset();
    body_ = std::string();
    handler_done_ = false;
    peer_gone_ = false;
    direct_ = false;

    // The route (or, for a server of one handler, the option) says whether
    // the handler may run here; routing happens once, here.
    const Handler* handler = &core_->handler;
    bool here = false;
    if (core_->router) {
      const Router::Match m = core_->router->Find(req);
      handler = m.handler;
      here = m.where == RunOn::kIoThread;
    } else {
      here = core_->opts.run_inline && core_->opts.run_inline(req);
    }

    if (here) {
      Response resp;
      bool failed = false;
      bool deferred = false;
      std::shared_ptr<DeferGate> gate;
      req.defer = [this, &deferred, &gate]() -> std::unique_ptr<DeferredResponse> {
        deferred = true;
        gate = std::make_shared<DeferGate>();
        return std::make_unique<Deferred>(this->shared_from_this(), ctx_, gate);
      };
      try {
        (*handler)(req, resp);
      } catch (...) {
        failed = true;
        core_->ReportError("http: handler for " + req.method + " " + req.path + " from " + req.remote + " threw");
      }
      if (deferred) {
        // The answer comes through the Deferred (a 500 if it is dropped,
        // also when the handler threw after taking it over).
        WatchWhileHandling();
        // As for a handler thread: the thread that gives the answer may send
        // it, unless it gave it already (its answer is then on its way here).
        if (!kTls && watching_) {
          direct_ = true;
          handover_.store(Handover::kRunning);
          if (gate->Open()) {
            if (!armed_ && IdleLimit().count() > 0) Arm(SteadyClock::now() + IdleLimit());
          } else {
            direct_ = false;
            handover_.store(Handover::kNone);
          }
        }
        return;
      }
      ctx_->Cancel();
      OnHandlerDone(std::move(resp), failed);
      return;
    }

    WatchWhileHandling();
    // The handler thread may send its own answer when the socket is watched
    // (nothing pipelined waits to be read next) and no TLS engine is shared.
    direct_ = !kTls && watching_;
    if (direct_) {
      handover_.store(Handover::kRunning);
      // The wait for the next request may begin on the handler thread.
      if (!armed_ && IdleLimit().count() > 0) Arm(SteadyClock::now() + IdleLimit());
    }
    auto self = this->shared_from_this();
    bool queued =
        core_->pool.Submit([self, handler, req = std::move(req)]() mutable { self->RunHandler(*handler, req); });
    if (!queued) Close(CloseMode::kNow);
  }

  // No deadline while the handler works; watch for the client leaving.
  void WatchWhileHandling() {
    SetDeadline(std::nullopt);
    if (buf_.size() == 0) {
      watching_ = true;
      stream_.async_read_some(buf_.prepare(kSmallRead), [self = this->shared_from_this()](error_code ec, std::size_t n) {
        self->OnWatch(ec, n);
      });
    }
  }

  // Whether a taken-over answer may leave from the thread that gives it. On a
  // handler thread that may write its own answer the gate starts open; on
  // the I/O thread it opens once the I/O thread has set the connection up
  // for that after the handler returned (Open), unless the answer was given
  // before (Take).
  class DeferGate {
   public:
    explicit DeferGate(bool open = false) : state_(open ? kOpen : kClosed) {}
    // I/O thread; false when the answer was given already.
    bool Open() {
      int s = kClosed;
      return state_.compare_exchange_strong(s, kOpen);
    }
    // The giving thread; true: it sends the answer itself.
    bool Take() {
      int s = kClosed;
      if (state_.compare_exchange_strong(s, kGiven)) return false;
      return s == kOpen && state_.compare_exchange_strong(s, kGiven);
    }

   private:
    static constexpr int kClosed = 0, kOpen = 1, kGiven = 2;
    std::atomic<int> state_;
  };

  // An answer taken over by a handler. On a connection whose handler thread
  // may write its own answer (plain, nothing pipelined behind the request),
  // it leaves from the thread that gives it, just as a handler thread's
  // answer would: no hand-over to the I/O thread, and none back to a sleeping
  // handler. Otherwise (TLS, a pipelined request, an answer given before the
  // I/O thread let go of the connection) it is brought back to the session's
  // executor when it is given (or dropped).
  class Deferred final : public DeferredResponse {
   public:
    // `ctx`: the request's context, ended when the answer is given. Without
    // a `gate` the answer always goes back through the I/O thread.
    Deferred(std::shared_ptr<Session> s, std::shared_ptr<Context> ctx, std::shared_ptr<DeferGate> gate)
        : s_(std::move(s)), ctx_(std::move(ctx)), gate_(std::move(gate)) {
      s_->core_->DeferBegin();
    }
    ~Deferred() override {
      if (s_) Deliver(nullptr);
    }
    void Finish(std::function<void(Response&)> fill) override {
      if (s_) Deliver(std::move(fill));
    }

   private:
    // False when `fill` is null (dropped without an answer) or threw.
    static bool Fill(Session& s, const std::function<void(Response&)>& fill, Response& resp) {
      if (!fill) return false;
      try {
        fill(resp);
        return true;
      } catch (...) {
        s.core_->ReportError("http: deferred answer to " + s.remote_ + " threw");
        return false;
      }
    }

    void Deliver(std::function<void(Response&)> fill) {
      std::shared_ptr<Session> s = std::move(s_);
      ServerCore* core = s->core_;
      if (gate_ && gate_->Take()) {
        // The handover state was set for the handler thread, whose place
        // this thread takes: the request ends here and the answer goes out
        // here unless the I/O thread has a reason to see it first.
        Response resp;
        const bool failed = !Fill(*s, fill, resp);
        if (ctx_) ctx_->Cancel();
        if (!s->AnswerHere(resp, failed)) {
          asio::post(s->ex_, [s, resp = std::move(resp), failed]() mutable {
            s->OnHandlerDone(std::move(resp), failed);
          });
        }
        core->DeferEnd();
        return;
      }
      asio::post(s->ex_, [s, fill = std::move(fill)]() {
        Response resp;
        const bool failed = !Fill(*s, fill, resp);
        if (s->ctx_) s->ctx_->Cancel();
        s->OnHandlerDone(std::move(resp), failed);
      });
      core->DeferEnd();
    }

    std::shared_ptr<Session> s_;
    const std::shared_ptr<Context> ctx_;
    const std::shared_ptr<DeferGate> gate_;
  };

  // On a handler thread.
  void RunHandler(const Handler& handler, Request& req) {
    Response resp;
    bool failed = false;
    // The handler runs even when the client has already gone (a half-closed
    // connection cancels the context before this thread starts): it sees the
    // cancelled context and answers or hands its work back as it would
    // midway. Skipping it would send a default status that nobody set.
    // A handler that takes its answer over (it waits on something that calls
    // back) frees this thread; the answer and the end of the request then
    // come through the Deferred, from the thread that gives it.
    bool deferred = false;
    req.defer = [this, &deferred, &req]() -> std::unique_ptr<DeferredResponse> {
      deferred = true;
      return std::make_unique<Deferred>(this->shared_from_this(), req.context,
                                        direct_ ? std::make_shared<DeferGate>(/*open=*/true) : nullptr);
    };
    try {
      handler(req, resp);
    } catch (const std::exception& e) {
      failed = true;
      core_->ReportError("http: handler for " + req.method + " " + req.path + " from " + req.remote +
                         " threw: " + e.what());
    } catch (...) {
      failed = true;
      core_->ReportError("http: handler for " + req.method + " " + req.path + " from " + req.remote + " threw");
    }
    req.defer = nullptr;
    // Once taken over, the session is the Deferred's (a 500 if it is dropped,
    // also when the handler threw after taking it over).
    if (deferred) return;
    // The request is over once its handler returns.
    req.context->Cancel();
    if (direct_ && AnswerHere(resp, failed)) return;
    asio::post(ex_, [self = this->shared_from_this(), resp = std::move(resp), failed]() mutable {
      self->OnHandlerDone(std::move(resp), failed);
    });
  }

  void OnHandlerDone(Response resp, bool failed) {
    handover_.store(Handover::kNone);
    if (closed_) return;
    if (core_->closing.load() || peer_gone_) keep_alive_ = false;
    out_ = BuildResponse(resp, failed, version_, head_, keep_alive_, kTls);
    out_sent_ = 0;
    keep_alive_ = out_.keep_alive;
    handler_done_ = true;
    if (watching_) {
      // The watch read ends with operation_aborted and writes the response.
      Lowest().cancel();
      return;
    }
    WriteOut();
  }

  void OnWatch(error_code ec, std::size_t n) {
    watching_ = false;
    if (closed_) return;
    if (watch_is_idle_read_) {
      // The answer went out from the handler thread; this is the next request.
      watch_is_idle_read_ = false;
      OnIdleRead(ec, n);
      return;
    }
    if (state_ == State::kHandler && direct_) {
      for (;;) {
        auto h = handover_.load();
        if (h == Handover::kWritten) {
          // The answer went out from the handler thread; this read began
          // the next request.
          if (!AdoptIfWritten()) continue;
          OnIdleRead(ec, n);
          return;
        }
        if (h == Handover::kWriting || h == Handover::kWritingEvent) {
          if (!NoteWhileWriting()) continue;
          // The handler thread writes: keep what came; it hands back.
          RecordWatch(ec, n);
          return;
        }
        // Still running: the answer comes back here.
        if (h != Handover::kRunning || handover_.compare_exchange_weak(h, Handover::kIoEvent)) break;
      }
    }
    RecordWatch(ec, n);
    if (handler_done_) WriteOut();
  }

  void RecordWatch(error_code ec, std::size_t n) {
    buf_.commit(n);
    if (ec && ec != asio::error::operation_aborted) {
      // EOF or a reset: nobody waits for the answer any more.
      peer_gone_ = true;
      if (ctx_) ctx_->Cancel();
    }
  }

  // The server's own answers to requests it could not take (400, 431).
  void WriteError(int status, std::string_view text) {
    state_ = State::kWriting;
    keep_alive_ = false;
    out_ = Wire{};
    out_sent_ = 0;
    std::string& h = out_.head;
    AppendStatusLine(h, 11, status);
    AppendField(h, "Date", wire::CurrentHttpDate());
    AppendField(h, "Content-Type", "text/plain; charset=utf-8");
    AppendField(h, "Content-Length", std::to_string(text.size()));
    AppendField(h, "Connection", "close");
    h += "\r\n";
    h += text;
    WriteOut();
  }

  // Writes what is left of out_ in one gather write.
  void WriteOut() {
    state_ = State::kWriting;
    if constexpr (!kTls) {
      // An answer that fits the socket's buffer (nearly all) goes out here,
      // without an asynchronous write and its trip through the scheduler;
      // what does not fit goes on asynchronously under the write timeout.
      if (!SendNow(out_, out_sent_)) {
        Close(CloseMode::kNow);
        return;
      }
      if (out_sent_ == out_.head.size() + out_.body.size()) {
        OnWrite(error_code());
        return;
      }
    }
    SetDeadline(After(SteadyClock::now(), Opts().write_timeout));
    std::array<asio::const_buffer, 2> bufs;
    if (out_sent_ < out_.head.size()) {
      bufs = {asio::buffer(out_.head) + out_sent_, asio::buffer(out_.body)};
    } else {
      bufs = {asio::buffer(out_.body) + (out_sent_ - out_.head.size()), asio::const_buffer()};
    }
    asio::async_write(stream_, bufs, [self = this->shared_from_this()](error_code ec, std::size_t) { self->OnWrite(ec); });
  }

  void OnWrite(error_code ec) {
    if (closed_) return;
    out_ = Wire{};
    out_sent_ = 0;
    if (ec) {
      Close(CloseMode::kNow);
      return;
    }
    AfterWrite();
  }

  void AfterWrite() {
    if (!keep_alive_) {
      Close(CloseMode::kLinger);
      return;
    }
    ctx_.reset();
    if (watching_) {
      // A watch read still waits (a shutdown came while the handler thread
      // wrote): it becomes the wait for the next request.
      if (core_->closing.load()) {
        Close(CloseMode::kGraceful);
        return;
      }
      state_ = State::kIdle;
      watch_is_idle_read_ = true;
      SetDeadline(After(SteadyClock::now(), IdleLimit()));
      return;
    }
    ReadNext();
  }

  void Close(CloseMode mode) {
    if (closed_ || state_ == State::kClosing) return;
    if (!TakeBack()) {
      // The handler thread is writing; it hands back and the close follows.
      pending_finish_ = true;
      return;
    }
    state_ = State::kClosing;
    if (ctx_) ctx_->Cancel();
    if constexpr (kTls) {
      if (mode != CloseMode::kNow && handshake_done_ && !peer_gone_) {
        // Send our close_notify without waiting for the peer's.
        SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
        SetDeadline(After(SteadyClock::now(), LingerTime()));
        stream_.async_shutdown([self = this->shared_from_this(), mode](error_code) {
          if (self->closed_) return;
          self->CloseTcp(mode);
        });
        return;
      }
    }
    CloseTcp(mode);
  }

  std::chrono::milliseconds LingerTime() const {
    return Opts().linger_timeout.count() > 0 ? Opts().linger_timeout : std::chrono::milliseconds(1);
  }

  void CloseTcp(CloseMode mode) {
    if (mode == CloseMode::kLinger && Lowest().is_open() && Opts().linger_timeout.count() > 0) {
      error_code ec;
      Lowest().shutdown(tcp::socket::shutdown_send, ec);
      if (!ec) {
        SetDeadline(After(SteadyClock::now(), Opts().linger_timeout));
        Drain();
        return;
      }
    }
    Finish();
  }

  // Reads and drops what the peer still sends until it closes its side or
  // the linger time ends; closing with unread input would reset the
  // connection and could destroy the response before the peer reads it.
  void Drain() {
    Lowest().async_read_some(asio::buffer(drain_), [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) {
        self->Finish();
      } else {
        self->Drain();
      }
    });
  }

  void Finish() {
    if (closed_) return;
    if (!TakeBack()) {
      pending_finish_ = true;
      return;
    }
    closed_ = true;
    state_ = State::kClosed;
    if (ctx_) ctx_->Cancel();
    error_code ignored;
    timer_.cancel();
    Lowest().close(ignored);
    core_->Unregister(id_);
  }

  ServerCore* core_;
  Executor ex_;
  Stream stream_;
  Timer timer_;
  std::string remote_;
  SteadyClock::time_point req_start_;
  std::uint64_t id_ = 0;
  bool registered_ = false;
  // The socket's descriptor, for the handler thread's send (set before any
  // handler runs, and closed only by the I/O thread once no handler thread
  // can write).
  int fd_ = -1;

  State state_ = State::kStarting;
  bool handshake_done_ = false;
  bool closed_ = false;

  Deadline deadline_;  // the deadline in force; none: unbounded
  std::optional<SteadyClock::time_point> armed_;  // where the timer is set
  std::uint64_t timer_gen_ = 0;

  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::string path_;
  std::string body_;
  std::size_t body_got_ = 0;
  std::size_t offered_ = 0;
  bool truncated_ = false;

  std::shared_ptr<Context> ctx_;
  // Written by the I/O thread before a handler is handed out and read by the
  // handler thread; untouched by the I/O thread until the handler is done.
  bool head_ = false;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool direct_ = false;  // the handler thread may send its own answer

  std::atomic<Handover> handover_{Handover::kNone};
  std::atomic<SteadyClock::rep> written_at_{0};  // when the handler thread's answer went out
  bool pending_finish_ = false;                  // a close waits for the handler thread
  bool watch_is_idle_read_ = false;              // the pending watch read waits for the next request

  bool watching_ = false;
  bool handler_done_ = false;
  bool peer_gone_ = false;
  Wire out_;
  std::size_t out_sent_ = 0;
  std::array<char, 4096> drain_{};
};

}  // namespace tolvek::net::detail
