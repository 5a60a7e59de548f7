// Helpers for the HTTP tests: a raw loopback client that speaks bytes (so tests
// can send what a real client would not), a server started on a free port,
// a one-shot signal, and a throwaway self-signed certificate.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/text.h"
#include "net/http.h"

namespace tolvek::net::testing {

// Upper bound on any single wait in these tests. It only keeps a broken
// server from hanging the suite; no test depends on how long things take.
inline constexpr std::chrono::seconds kGuard{15};

// A flag one thread raises and another waits for.
class Signal {
 public:
  void Notify() {
    std::lock_guard lk(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds guard = kGuard) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, guard, [&] { return raised_; });
  }
  bool Raised() {
    std::lock_guard lk(mu_);
    return raised_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Waits until the request's context is done; false if the guard ran out.
inline bool WaitDone(const Context& ctx, std::chrono::milliseconds guard = kGuard) {
  auto until = std::chrono::steady_clock::now() + guard;
  while (!ctx.Done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string Get(const std::string& name) const {
    auto it = headers.find(ToLowerAscii(name));
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(ToLowerAscii(name)) > 0; }
};

// A blocking loopback TCP client that sends raw bytes and parses responses.
class RawConn {
 public:
  explicit RawConn(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Ends the sending half; answers can still be read.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Closes with a reset instead of an orderly close.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  // One response; nullopt when the connection ended (or the guard ran out)
  // before a whole response arrived.
  std::optional<RawResponse> ReadResponse(bool head = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> p;
    p.eager(true);
    p.skip(head);
    p.body_limit(64u << 20);
    for (;;) {
      while (!pending_.empty() && !p.is_done()) {
        boost::system::error_code ec;
        std::size_t used = p.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec == http::error::need_more) break;
        if (ec) {
          ADD_FAILURE() << "unparsable response: " << ec.message();
          return std::nullopt;
        }
        if (used == 0) break;
      }
      if (p.is_done()) break;
      std::string chunk;
      if (!ReadSome(chunk)) {
        boost::system::error_code ec;
        p.put_eof(ec);
        if (!ec && p.is_done()) break;
        return std::nullopt;
      }
      pending_ += chunk;
    }
    RawResponse r;
    auto& msg = p.get();
    r.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) r.headers.emplace(ToLowerAscii(f.name_string()), std::string(f.value()));
    r.body = msg.body();
    return r;
  }

  // Everything that arrives until the peer closes. `closed` tells whether the
  // peer did close or reset the connection (rather than the guard running out).
  std::string ReadUntilClose(bool* closed = nullptr) {
    std::string all = std::move(pending_);
    pending_.clear();
    std::string chunk;
    bool eof = false;
    for (;;) {
      int r = ReadSomeRaw(chunk);
      if (r > 0) {
        all += chunk;
        continue;
      }
      eof = r != kGuardPassed;  // an orderly close or a reset
      break;
    }
    if (closed != nullptr) *closed = eof;
    return all;
  }

  // Whether the peer has closed the connection already (no waiting).
  bool PeerClosedNow() {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
    return n <= 0;
  }

 private:
  bool ReadSome(std::string& out) { return ReadSomeRaw(out) > 0; }

  static constexpr int kGuardPassed = -2;

  // 1: data, 0: orderly close, -1: reset, kGuardPassed: nothing happened.
  int ReadSomeRaw(std::string& out) {
    out.clear();
    pollfd pfd{fd_, POLLIN, 0};
    int pr = ::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count()));
    if (pr <= 0) {
      ADD_FAILURE() << "no data and no close within the guard time";
      return kGuardPassed;
    }
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      out.assign(buf, static_cast<std::size_t>(n));
      return 1;
    }
    return n == 0 ? 0 : -1;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// A server on 127.0.0.1 with a free port, serving on a thread of its own.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions opts = {}) {
    opts.listen = "127.0.0.1:0";
    Start(std::make_unique<HttpServer>(std::move(opts), std::move(handler)));
  }
  // Serving the routes of `routes`, each where it says.
  explicit TestServer(std::shared_ptr<const Router> routes, ServerOptions opts = {}) {
    opts.listen = "127.0.0.1:0";
    Start(std::make_unique<HttpServer>(std::move(opts), std::move(routes)));
  }
  ~TestServer() {
    if (thread_.joinable()) {
      (void)server_->Shutdown(std::chrono::seconds(5));
      thread_.join();
    }
  }

 private:
  void Start(std::unique_ptr<HttpServer> server) {
    server_ = std::move(server);
    auto st = server_->Listen();
    if (!st) {
      ADD_FAILURE() << "listen: " << st.error().Message();
      return;
    }
    thread_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }

 public:
  unsigned short Port() const { return server_->Port(); }
  HttpServer& Server() { return *server_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(Port()) + path; }

  // Waits for Serve to return and gives its result.
  Status JoinServe() {
    if (thread_.joinable()) thread_.join();
    return serve_result_;
  }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  Status serve_result_;
};

// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvek-net-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p != nullptr) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct TestCert {
  std::string cert_file;
  std::string key_file;
};

// A self-signed P-256 certificate for localhost / 127.0.0.1 that is its own
// CA, so a client can trust exactly it.
inline std::optional<TestCert> MakeSelfSignedCert(const TempDir& dir, const std::string& name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                           &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  if (!key || !x) return std::nullopt;
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(x.get(), subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) return std::nullopt;
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return std::nullopt;

  TestCert out{dir.File(name + ".crt"), dir.File(name + ".key")};
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_file(out.cert_file.c_str(), "w"), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_file(out.key_file.c_str(), "w"), &BIO_free);
  if (!cb || !kb) return std::nullopt;
  if (PEM_write_bio_X509(cb.get(), x.get()) != 1) return std::nullopt;
  if (PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return std::nullopt;
  return out;
}

}  // namespace tolvek::net::testing
