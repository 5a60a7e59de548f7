// One HTTP/1.1 connection, plain or TLS: reads requests through the phase
// timeouts and limits, hands each to a handler thread, watches the socket for
// the client going away while the handler runs, writes the response and keeps
// the connection for the next request or closes it.
//
// Everything but the handler runs on the one I/O thread that owns the
// connection, so the state below needs no lock.
#pragma once

#include <openssl/ssl.h>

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

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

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

 public:
  Session(ServerCore* core, tcp::socket&& socket, std::string remote, SteadyClock::time_point accepted)
    requires(!kTls)
      : core_(core), stream_(std::move(socket)), remote_(std::move(remote)), req_start_(accepted) {}

  Session(ServerCore* core, tcp::socket&& socket, asio::ssl::context& tls, std::string remote,
          SteadyClock::time_point accepted)
    requires(kTls)
      : core_(core), stream_(std::move(socket), tls), remote_(std::move(remote)), req_start_(accepted) {}

  ~Session() override {
    if (!closed_ && registered_) core_->Unregister(id_);
  }

  void Start() {
    id_ = core_->Register(this->weak_from_this());
    registered_ = true;
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

  void NotifyShutdown() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (!self->closed_ && self->state_ == State::kIdle) self->Close(CloseMode::kNow);
    });
  }

  void ForceClose() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Finish(); });
  }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void SetDeadline(Deadline d) {
    if (d) {
      Lowest().expires_at(*d);
    } else {
      Lowest().expires_never();
    }
  }

  const ServerOptions& Opts() const { return core_->opts; }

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
      StartHeader();
      return;
    }
    if (buf_.capacity() > kKeepBuffer) buf_.shrink_to_fit();
    state_ = State::kIdle;
    auto idle = Opts().idle_timeout.count() > 0 ? Opts().idle_timeout : Opts().read_timeout;
    SetDeadline(After(SteadyClock::now(), idle));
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
    Request req;
    req.method = std::string(hreq.method_string());
    req.target = std::string(hreq.target());
    req.path = std::move(path_);
    if (auto raw = wire::RawPathOfTarget(hreq.target())) req.raw_path = std::string(*raw);
    for (const auto& f : hreq) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(body_);
    req.body_truncated = truncated_;
    req.remote = remote_;
    req.tls = kTls;
    ctx_ = std::make_shared<Context>(nullptr, std::nullopt);
    req.context = ctx_;
    head_ = req.method == "HEAD";
    version_ = hreq.version();
    // Unread body bytes put the stream out of step: answer, then close.
    keep_alive_ = hreq.keep_alive() && parser_->is_done() && !truncated_;
    parser_.reset();
    body_ = std::string();
    handler_done_ = false;
    peer_gone_ = false;

    if (core_->opts.run_inline && core_->opts.run_inline(req)) {
      Response resp;
      bool failed = false;
      bool deferred = false;
      req.defer = [this, &deferred]() -> std::unique_ptr<DeferredResponse> {
        deferred = true;
        return std::make_unique<Deferred>(this->shared_from_this());
      };
      try {
        core_->handler(req, resp);
      } catch (...) {
        failed = true;
        core_->ReportError("http: handler for " + req.method + " " + req.path + " from " + req.remote + " threw");
      }
      if (deferred) {
        // The answer comes through the Deferred (a 500 if it is dropped,
        // also when the handler threw after taking it over).
        WatchWhileHandling();
        return;
      }
      ctx_->Cancel();
      OnHandlerDone(std::move(resp), failed);
      return;
    }

    WatchWhileHandling();
    auto self = this->shared_from_this();
    bool queued = core_->pool.Submit([self, req = std::move(req)]() mutable { self->RunHandler(req); });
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

  // An answer taken over by a handler on the I/O thread, brought back to the
  // session's executor when it is given (or dropped).
  class Deferred final : public DeferredResponse {
   public:
    explicit Deferred(std::shared_ptr<Session> s) : s_(std::move(s)) { s_->core_->DeferBegin(); }
    ~Deferred() override {
      if (s_) Deliver(nullptr);
    }
    void Finish(std::function<void(Response&)> fill) override {
      if (s_) Deliver(std::move(fill));
    }

   private:
    // Null `fill`: dropped without an answer.
    void Deliver(std::function<void(Response&)> fill) {
      std::shared_ptr<Session> s = std::move(s_);
      ServerCore* core = s->core_;
      asio::post(s->stream_.get_executor(), [s, fill = std::move(fill)]() {
        Response resp;
        bool failed = fill == nullptr;
        if (fill) {
          try {
            fill(resp);
          } catch (...) {
            failed = true;
            s->core_->ReportError("http: deferred answer to " + s->remote_ + " threw");
          }
        }
        if (s->ctx_) s->ctx_->Cancel();
        s->OnHandlerDone(std::move(resp), failed);
      });
      core->DeferEnd();
    }

    std::shared_ptr<Session> s_;
  };

  // On a handler thread.
  void RunHandler(Request& req) {
    Response resp;
    bool failed = false;
    // The handler runs even when the client has already gone (a half-closed
    // connection cancels the context before this thread starts): it sees the
    // cancelled context and answers or hands its work back as it would
    // midway. Skipping it would send a default status that nobody set.
    try {
      core_->handler(req, resp);
    } catch (const std::exception& e) {
      failed = true;
      core_->ReportError("http: handler for " + req.method + " " + req.path + " from " + req.remote +
                         " threw: " + e.what());
    } catch (...) {
      failed = true;
      core_->ReportError("http: handler for " + req.method + " " + req.path + " from " + req.remote + " threw");
    }
    // The request is over once its handler returns.
    req.context->Cancel();
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), resp = std::move(resp), failed]() mutable {
      self->OnHandlerDone(std::move(resp), failed);
    });
  }

  void OnHandlerDone(Response resp, bool failed) {
    if (closed_) return;
    resp_ = std::move(resp);
    failed_ = failed;
    handler_done_ = true;
    if (watching_) {
      // The watch read ends with operation_aborted and writes the response.
      Lowest().cancel();
      return;
    }
    WriteResponse();
  }

  void OnWatch(error_code ec, std::size_t n) {
    watching_ = false;
    if (closed_) return;
    buf_.commit(n);
    if (ec && ec != asio::error::operation_aborted) {
      // EOF or a reset: nobody waits for the answer any more.
      peer_gone_ = true;
      if (ctx_) ctx_->Cancel();
    }
    if (handler_done_) WriteResponse();
  }

  void WriteResponse() {
    state_ = State::kWriting;
    if (core_->closing.load() || peer_gone_) keep_alive_ = false;
    res_ = {};
    res_.version(version_);
    int status = resp_.status;
    if (failed_ || status < 100 || status > 999) {
      status = 500;
      keep_alive_ = false;
    }
    res_.result(static_cast<unsigned>(status));
    if (bhttp::int_to_status(static_cast<unsigned>(status)) == bhttp::status::unknown) {
      res_.reason("status code " + std::to_string(status));
    }
    std::string body;
    bool has_type = false;
    bool has_date = false;
    std::string declared_length;  // a HEAD handler may state the GET length
    if (failed_) {
      body = "Internal Server Error\n";
    } else {
      for (const auto& [name, value] : resp_.headers) {
        if (!wire::IsToken(name)) continue;
        // Framing is ours to decide.
        if (EqualFoldAscii(name, "Content-Length")) {
          declared_length = value;
          continue;
        }
        if (EqualFoldAscii(name, "Transfer-Encoding")) continue;
        if (EqualFoldAscii(name, "Connection")) {
          if (wire::HasToken(value, "close")) keep_alive_ = false;
          continue;
        }
        if (EqualFoldAscii(name, "Content-Type")) has_type = true;
        if (EqualFoldAscii(name, "Date")) has_date = true;
        res_.insert(name, wire::SanitizeHeaderValue(value));
      }
      body = std::move(resp_.body);
    }
    resp_ = Response();
    if (!has_date) res_.set(bhttp::field::date, wire::HttpDate(std::chrono::system_clock::now()));
    const bool bodyless = status < 200 || status == 204 || status == 304;
    if (!bodyless) {
      if (!has_type && !body.empty()) res_.set(bhttp::field::content_type, wire::SniffContentType(body));
      const bool declared_ok = !declared_length.empty() && declared_length.size() <= 19 &&
                               std::all_of(declared_length.begin(), declared_length.end(),
                                           [](char c) { return c >= '0' && c <= '9'; });
      res_.set(bhttp::field::content_length,
               head_ && body.empty() && declared_ok ? declared_length : std::to_string(body.size()));
      // HEAD: the same headers, no body.
      if (!head_) res_.body() = std::move(body);
    }
    res_.keep_alive(keep_alive_);
    Write();
  }

  // The server's own answers to requests it could not take (400, 431).
  void WriteError(int status, std::string_view text) {
    state_ = State::kWriting;
    keep_alive_ = false;
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(status));
    res_.set(bhttp::field::date, wire::HttpDate(std::chrono::system_clock::now()));
    res_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res_.set(bhttp::field::content_length, std::to_string(text.size()));
    res_.body() = std::string(text);
    res_.keep_alive(false);
    Write();
  }

  void Write() {
    SetDeadline(After(SteadyClock::now(), Opts().write_timeout));
    bhttp::async_write(stream_, res_,
                       [self = this->shared_from_this()](error_code ec, std::size_t) { self->OnWrite(ec); });
  }

  void OnWrite(error_code ec) {
    if (closed_) return;
    res_ = {};
    if (ec) {
      Close(CloseMode::kNow);
      return;
    }
    if (!keep_alive_) {
      Close(CloseMode::kLinger);
      return;
    }
    ctx_.reset();
    ReadNext();
  }

  void Close(CloseMode mode) {
    if (closed_ || state_ == State::kClosing) return;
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
    if (mode == CloseMode::kLinger && Lowest().socket().is_open() && Opts().linger_timeout.count() > 0) {
      error_code ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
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
    closed_ = true;
    state_ = State::kClosed;
    if (ctx_) ctx_->Cancel();
    Lowest().close();
    core_->Unregister(id_);
  }

  ServerCore* core_;
  Stream stream_;
  std::string remote_;
  SteadyClock::time_point req_start_;
  std::uint64_t id_ = 0;
  bool registered_ = false;

  State state_ = State::kStarting;
  bool handshake_done_ = false;
  bool closed_ = false;

  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::string path_;
  std::string body_;
  std::size_t body_got_ = 0;
  std::size_t offered_ = 0;
  bool truncated_ = false;

  std::shared_ptr<Context> ctx_;
  bool head_ = false;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool watching_ = false;
  bool handler_done_ = false;
  bool peer_gone_ = false;
  bool failed_ = false;
  Response resp_;
  bhttp::response<bhttp::string_body> res_;
  std::array<char, 4096> drain_{};
};

}  // namespace tolvek::net::detail
