// The listener: binding, TLS material, the accept loop on a small I/O thread
// pool, and shutdown (graceful with a deadline, or hard in the destructor).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <set>
#include <span>
#include <system_error>
#include <thread>

#include "base/file_read.h"
#include "base/os_error.h"
#include "base/mutex.h"
#include "base/secure.h"
#include "net/http.h"
#include "net/http_session.h"
#include "net/http_wire.h"
#include "net/server_core.h"

namespace tolvek::net {

using detail::asio::ip::tcp;
namespace asio = detail::asio;
namespace beast = detail::beast;
using detail::error_code;

namespace {

Error ServerClosed() { return Error::OfKind("server-closed", "http: Server closed"); }

std::string SysText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

// A server context from the PEM bytes of a certificate chain and its key;
// the names are the files they came from, for the errors.
Result<std::shared_ptr<asio::ssl::context>> BuildTls(std::span<const std::uint8_t> cert,
                                                     std::span<const std::uint8_t> key, const std::string& cert_file,
                                                     const std::string& key_file) {
  auto holder = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  asio::ssl::context& ctx = *holder;
  error_code ec;
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                      asio::ssl::context::single_dh_use,
                  ec);
  if (ec) return Fail("tls: " + ec.message());
  if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1) {
    return Fail("tls: cannot require TLS 1.2");
  }
  // An encrypted key must fail to load, not prompt on the terminal.
  ctx.set_password_callback([](std::size_t, asio::ssl::context::password_purpose) { return std::string(); }, ec);
  ctx.use_certificate_chain(asio::buffer(cert.data(), cert.size()), ec);
  if (ec) return Fail("tls: failed to load certificate from " + cert_file + ": " + ec.message());
  auto mismatch = [&] {
    return Fail("tls: private key in " + key_file + " does not match the certificate in " + cert_file);
  };
  ctx.use_private_key(asio::buffer(key.data(), key.size()), asio::ssl::context::pem, ec);
  if (ec) {
    if (ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
      return mismatch();
    }
    return Fail("tls: failed to load private key from " + key_file + ": " + ec.message());
  }
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) return mismatch();
  return holder;
}

Result<std::shared_ptr<asio::ssl::context>> LoadTls(const std::string& cert_file, const std::string& key_file) {
  if (cert_file.empty() || key_file.empty()) {
    return Fail("tls: both a certificate file and a key file are required");
  }
  auto cert = ReadWholeFile(cert_file);
  if (!cert) return Fail(cert.error());
  auto key = ReadSecretFile(key_file);
  if (!key) return Fail(key.error());
  return BuildTls(*cert, key->span(), cert_file, key_file);
}

// "host:port", "[v6]:port", ":port".
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  if (host.find(':') != std::string::npos) return false;  // unbracketed IPv6
  port = std::string(addr.substr(colon + 1));
  return true;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

bool IsTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct HttpServer::Impl {
  Impl(ServerOptions o, Handler h, std::shared_ptr<const Router> r = nullptr)
      : core(std::move(o), std::move(h), std::move(r)), iocs(MakeContexts(core.opts.io_threads)) {}

  // One I/O context per I/O thread, each connection bound to one of them: a
  // connection's work then always runs on one thread, in order, without a
  // strand's locking, and each context runs single-threaded.
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(unsigned n) {
    if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }

  // Declared first so it outlives the I/O contexts and every connection.
  detail::ServerCore core;
  // The context new connections are served with; null: plain HTTP. A reload
  // swaps it: a connection's SSL object holds a reference of its own to the
  // context it was made from, so connections already open keep theirs.
  mutable Mutex tls_mu;
  std::shared_ptr<asio::ssl::context> tls TOLVEK_GUARDED_BY(tls_mu);
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::size_t next_ioc = 0;  // the context of the next accepted connection
  tcp::acceptor acceptor{*iocs.front()};
  asio::steady_timer backoff_timer{acceptor.get_executor()};
  std::chrono::milliseconds backoff{0};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;

  // Causes of accept failures already logged (only on the acceptor's thread).
  std::set<int> accept_errors_logged;

  // Listen opens the acceptor on the caller's thread; a shutdown that comes
  // before the I/O threads run closes it from another. This keeps the two apart.
  Mutex acceptor_mu;
  Mutex mu TOLVEK_ACQUIRED_AFTER(acceptor_mu);
  CondVar cv;
  bool listening TOLVEK_GUARDED_BY(mu) = false;
  bool serving TOLVEK_GUARDED_BY(mu) = false;
  bool io_started TOLVEK_GUARDED_BY(mu) = false;
  bool shutdown_started TOLVEK_GUARDED_BY(mu) = false;
  std::optional<Error> accept_error TOLVEK_GUARDED_BY(mu);
  std::atomic<unsigned short> port{0};

  const std::string& Addr() const { return core.opts.listen; }

  Status Listen();
  Status StartIo() TOLVEK_REQUIRES(mu);
  void DoAccept();
  void OnAccept(error_code ec, detail::Socket socket);
  void StartSession(detail::Socket socket);
  void CloseAcceptor();
  void BeginClosing();
};

Status HttpServer::Impl::Listen() {
  const std::string& addr = Addr();
  auto fail = [&](const std::string& what) { return Fail("listen tcp " + addr + ": " + what); };

  std::string host;
  std::string port_text;
  if (!SplitHostPort(addr, host, port_text)) return fail("missing port in address");
  unsigned long port_num = 0;
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (port_num = std::stoul(port_text)) > 65535) {
    return fail("invalid port " + Quote(port_text));
  }

  if (!core.opts.tls_cert_file.empty() || !core.opts.tls_key_file.empty()) {
    auto ctx = LoadTls(core.opts.tls_cert_file, core.opts.tls_key_file);
    if (!ctx) return Fail(ctx.error());
    MutexLock lk(tls_mu);
    // A swap that came first (a reload during the start) read the files no
    // earlier than this load did: it stays.
    if (!tls) tls = std::move(*ctx);
  }

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // All addresses: IPv6 with IPv4 mapped in when the host has IPv6, else IPv4.
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port_num));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(port_num));
  } else {
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, static_cast<unsigned short>(port_num));
    } else {
      tcp::resolver resolver(*iocs.front());
      auto results = resolver.resolve(host, port_text, ec);
      if (ec || results.empty()) return fail("lookup " + host + ": no such host");
      // IPv4 first, as "localhost" is expected to mean 127.0.0.1.
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (const auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
    }
  }

  MutexLock acceptor_lock(acceptor_mu);
  {
    // A shutdown that began meanwhile has closed nothing yet; it must not
    // find an acceptor opened after it.
    MutexLock lk(mu);
    if (shutdown_started) return Fail(ServerClosed());
  }
  error_code ec;
  std::size_t chosen = 0;
  for (;; ++chosen) {
    acceptor.open(candidates[chosen].protocol(), ec);
    if (!ec) break;
    // No IPv6 on this host: fall back to the next candidate.
    if (chosen + 1 < candidates.size() && ec == asio::error::address_family_not_supported) continue;
    return fail("socket: " + SysText(ec));
  }
  const tcp::endpoint ep = candidates[chosen];
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6() && ep.address().is_unspecified()) acceptor.set_option(asio::ip::v6_only(false), ec);
  ec = {};
  acceptor.bind(ep, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return fail("bind: " + SysText(ec));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return fail("listen: " + SysText(ec));
  }
  port = acceptor.local_endpoint(ec).port();
  MutexLock lk(mu);
  listening = true;
  return Ok();
}

Status HttpServer::Impl::StartIo() {
  for (auto& c : iocs) work.push_back(asio::make_work_guard(*c));
  io_started = true;
  try {
    for (auto& c : iocs) io_threads.emplace_back([ctx = c.get()] { ctx->run(); });
  } catch (const std::system_error& e) {
    // Every context needs its thread, or its connections would never move.
    work.clear();
    for (auto& c : iocs) c->stop();
    for (auto& t : io_threads) t.join();
    io_threads.clear();
    io_started = false;
    return Fail(std::string("http: cannot start I/O threads: ") + e.what());
  }
  return Ok();
}

void HttpServer::Impl::DoAccept() {
  asio::io_context& target = *iocs[next_ioc];
  next_ioc = (next_ioc + 1) % iocs.size();
  acceptor.async_accept(target.get_executor(),
                        [this](error_code ec, detail::Socket socket) { OnAccept(ec, std::move(socket)); });
}

void HttpServer::Impl::OnAccept(error_code ec, detail::Socket socket) {
  if (core.closing.load()) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    if (IsTemporaryAcceptError(ec)) {
      // Out of descriptors or memory for now: retry with a growing pause.
      // Each cause is logged once; repeating it at every retry would only
      // flood the log while the condition lasts.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      if (accept_errors_logged.insert(ec.value()).second) {
        core.ReportError("http: accept error: " + SysText(ec) + "; retrying with backoff up to 1s");
      }
      backoff_timer.expires_after(backoff);
      backoff_timer.async_wait([this](error_code wec) {
        if (!wec && !core.closing.load()) DoAccept();
      });
      return;
    }
    {
      MutexLock lk(mu);
      accept_error = Error("accept tcp " + Addr() + ": " + SysText(ec));
      cv.NotifyAll();
    }
    error_code ignored;
    acceptor.close(ignored);
    return;
  }
  backoff = std::chrono::milliseconds(0);
  StartSession(std::move(socket));
  DoAccept();
}

void HttpServer::Impl::StartSession(detail::Socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  auto ep = socket.remote_endpoint(ec);
  if (ec) {
    socket.close(ec);
    return;  // already gone
  }
  auto now = std::chrono::steady_clock::now();
  std::shared_ptr<asio::ssl::context> ctx;
  {
    MutexLock lk(tls_mu);
    ctx = tls;
  }
  if (ctx) {
    std::make_shared<detail::Session<detail::TlsStream>>(&core, std::move(socket), *ctx, FormatEndpoint(ep), now)
        ->Start();
  } else {
    std::make_shared<detail::Session<detail::PlainStream>>(&core, std::move(socket), FormatEndpoint(ep), now)->Start();
  }
}

void HttpServer::Impl::CloseAcceptor() {
  auto close = [this] {
    error_code ignored;
    acceptor.close(ignored);
    backoff_timer.cancel();
  };
  bool posted = false;
  {
    MutexLock lk(mu);
    if (io_started) {
      asio::post(acceptor.get_executor(), close);
      posted = true;
    }
  }
  if (!posted) {
    MutexLock lk(acceptor_mu);
    close();
  }
}

// Stops taking connections and wakes Serve; connections are left alone.
void HttpServer::Impl::BeginClosing() {
  {
    MutexLock lk(mu);
    shutdown_started = true;
    core.closing.store(true);
    cv.NotifyAll();
  }
  CloseAcceptor();
}

HttpServer::HttpServer(ServerOptions opts, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

HttpServer::HttpServer(ServerOptions opts, std::shared_ptr<const Router> routes)
    : impl_(std::make_unique<Impl>(std::move(opts), Handler(), std::move(routes))) {}

HttpServer::~HttpServer() {
  if (!impl_) return;
  Impl& i = *impl_;
  i.BeginClosing();
  bool io_started = false;
  {
    MutexLock lk(i.mu);
    io_started = i.io_started;
  }
  if (io_started && !i.io_threads.empty()) {
    // Repeated until none is left: a connection accepted just as closing
    // began may register after a snapshot.
    do {
      for (auto& s : i.core.Snapshot()) s->ForceClose();
    } while (!i.core.WaitAllClosed(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  }
  {
    // Serve may still be on its way out on another thread.
    MutexLock lk(i.mu);
    while (i.serving) i.cv.Wait(i.mu);
  }
  // Handlers still running finish first (their contexts are cancelled); what
  // they post back runs on the I/O threads, which then run out of work.
  i.core.pool.Stop();
  // Answers handed to other threads come back to the I/O threads too.
  i.core.WaitNoneDeferred();
  i.work.clear();
  for (auto& t : i.io_threads) t.join();
}

Status HttpServer::Listen() {
  {
    MutexLock lk(impl_->mu);
    if (impl_->shutdown_started) return Fail(ServerClosed());
    if (impl_->listening) return Ok();
  }
  return impl_->Listen();
}

unsigned short HttpServer::Port() const { return impl_->port; }

struct TlsServerContext::Impl {
  std::shared_ptr<asio::ssl::context> ctx;
};

TlsServerContext::TlsServerContext() : impl_(std::make_unique<Impl>()) {}
TlsServerContext::~TlsServerContext() = default;

Result<std::shared_ptr<const TlsServerContext>> TlsServerContext::FromPem(std::span<const std::uint8_t> cert,
                                                                          std::span<const std::uint8_t> key,
                                                                          const std::string& cert_file,
                                                                          const std::string& key_file) {
  auto ctx = BuildTls(cert, key, cert_file, key_file);
  if (!ctx) return Fail(ctx.error());
  std::shared_ptr<TlsServerContext> out(new TlsServerContext());
  out->impl_->ctx = std::move(*ctx);
  return std::shared_ptr<const TlsServerContext>(std::move(out));
}

Status HttpServer::SwapTls(const std::shared_ptr<const TlsServerContext>& next) {
  if (!next) return Fail("tls: no context");
  // Swapping TLS into a plain listener would change its protocol under its clients.
  const ServerOptions& o = impl_->core.opts;
  if (o.tls_cert_file.empty() && o.tls_key_file.empty()) return Fail("tls: the server does not serve HTTPS");
  MutexLock lk(impl_->tls_mu);
  impl_->tls = next->impl_->ctx;
  return Ok();
}

Status HttpServer::Serve() {
  Impl& i = *impl_;
  bool need_listen = false;
  {
    MutexLock lk(i.mu);
    if (i.shutdown_started) return Fail(ServerClosed());
    if (i.serving || i.io_started) return Fail("http: Serve called twice");
    need_listen = !i.listening;
  }
  if (need_listen) {
    if (auto st = i.Listen(); !st) return st;
  }
  MutexLock lk(i.mu);
  if (i.shutdown_started) return Fail(ServerClosed());
  if (auto st = i.StartIo(); !st) return st;
  i.serving = true;
  asio::post(i.acceptor.get_executor(), [&i] { i.DoAccept(); });
  while (!i.shutdown_started && !i.accept_error.has_value()) i.cv.Wait(i.mu);
  i.serving = false;
  i.cv.NotifyAll();
  if (i.accept_error) return Fail(*i.accept_error);
  return Fail(ServerClosed());
}

Status HttpServer::Shutdown(std::chrono::milliseconds deadline) {
  Impl& i = *impl_;
  const auto until = std::chrono::steady_clock::now() + deadline;
  i.BeginClosing();
  for (auto& s : i.core.Snapshot()) s->NotifyShutdown();
  if (i.core.WaitAllClosed(until)) return Ok();
  // Out of time: cut what is left; handlers see their contexts cancelled.
  for (auto& s : i.core.Snapshot()) s->ForceClose();
  return Fail(Error::OfKind("deadline", "context deadline exceeded"));
}

}  // namespace tolvek::net
