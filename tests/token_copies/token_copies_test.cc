// No freed block may hold a copy of the broker's token or of the bearer token
// sent to the broker: every buffer they pass through (the HTTP client's header
// lines and body, libcurl's own copies, the JSON parser's scratch space) is
// wiped before it is freed, on success and on every failure.
//
// This executable replaces free() to look into each block freed on the test's
// own thread while a call runs; the stand-in broker runs on another thread and
// is not watched.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/http.h"
#include "service/broker_client.h"

extern "C" void __libc_free(void* p);

namespace {

// What the hook looks for; plain arrays, so that the hook never allocates.
constexpr std::size_t kWindow = 12;  // any 12 bytes in a row of a secret
char g_secrets[2][128];
std::size_t g_secret_len[2] = {0, 0};
thread_local bool t_watching = false;
std::atomic<int> g_hits{0};
std::atomic<std::size_t> g_first_hit_size{0};

bool HoldsPartOf(const char* block, std::size_t size, const char* secret, std::size_t len) {
  if (len < kWindow) return false;
  for (std::size_t off = 0; off + kWindow <= len; off += kWindow / 2) {
    if (memmem(block, size, secret + off, kWindow) != nullptr) return true;
  }
  return false;
}

}  // namespace

extern "C" void free(void* p) {
  if (p != nullptr && t_watching) {
    const std::size_t size = malloc_usable_size(p);
    for (int i = 0; i < 2; ++i) {
      if (HoldsPartOf(static_cast<const char*>(p), size, g_secrets[i], g_secret_len[i])) {
        if (g_hits.fetch_add(1) == 0) g_first_hit_size.store(size);
        break;
      }
    }
  }
  __libc_free(p);
}

namespace tolvek::service {
namespace {

// A stand-in broker on 127.0.0.1 that reads one request and answers with
// exactly the given bytes, then closes the connection (so an answer can also
// stop in the middle of its body).
class RawBroker {
 public:
  // `answer` must outlive the broker; it is sent from where it lies, so that
  // the test makes no copies of its own that would be freed unwiped.
  explicit RawBroker(std::string_view answer) : answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawBroker() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The request: its header, then as many body bytes as it announces.
    std::string in;
    char buf[4096];
    for (;;) {
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = in.find("Content-Length: ");
        std::size_t want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        if (in.size() >= end + 4 + want) break;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::close(c);
    std::memset(in.data(), 0, in.size());  // it held the bearer token
  }

  std::string_view answer_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

// Joins pieces into one buffer allocated once: the test itself must not free
// unwiped copies of the secrets, or the hook would find them in reused blocks.
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

std::string Http(int status, std::string_view body, std::size_t announced = 0) {
  const std::string code = std::to_string(status);
  const std::string length = std::to_string(announced != 0 ? announced : body.size());
  return Cat({"HTTP/1.1 ", code, " X\r\nContent-Type: application/json\r\nContent-Length: ", length, "\r\n\r\n",
              body});
}

void SetSecret(int i, const std::string& s) {
  ASSERT_LT(s.size(), sizeof g_secrets[i]);
  std::memcpy(g_secrets[i], s.data(), s.size());
  g_secret_len[i] = s.size();
}

TEST(TokenCopies, NoFreedBlockHoldsTheTokenOrTheBearerToken) {
  // A token as long as the one the review found 37 bytes of in a freed block.
  const std::string token = "eyJhbGciOiJFZERTQSJ9.tok-7Qm2xV9pL4sK8dR3wZ1nB6";
  const std::string bearer = "operator-bearer-0123456789abcdefghij";
  SetSecret(0, token);
  SetSecret(1, bearer);
  struct Case {
    std::string name;
    std::string answer;
    bool ok;
  };
  const std::string doc = Cat({R"({"expiresAt":"2030-01-01T00:00:00Z","token":")", token, R"("})"});
  const std::string_view cut = std::string_view(doc).substr(0, doc.size() - 10);
  const std::string_view cut4 = std::string_view(doc).substr(0, doc.size() - 4);
  std::vector<Case> cases;
  cases.reserve(16);
  auto add = [&](std::string name, std::string answer, bool ok) {
    cases.push_back(Case{std::move(name), std::move(answer), ok});
  };
  // Every body lives to the end of the test (see Cat).
  const std::string access_doc = Cat({R"({"access_token":")", token, R"("})"});
  const std::string escaped_doc = Cat({R"({"token":")", token, R"(\u00e9"})"});
  const std::string html = Cat({"<html>", token, "</html>"});
  const std::string trailing = Cat({doc, "]"});
  add("token delivered", Http(200, doc), true);
  add("access_token delivered", Http(201, access_doc), true);
  add("token with an escape in it", Http(200, escaped_doc), true);
  add("refused with the token in the body", Http(403, doc), false);
  add("answer that is not JSON", Http(200, html), false);
  add("answer with something after the document", Http(200, trailing), false);
  add("answer cut off inside the token", Http(200, cut), false);
  add("connection closed in the middle of the body", Http(200, cut4, doc.size()), false);
  net::HttpClient client(std::chrono::seconds(10));
  attest::ReleaseRequest req;
  req.ns = "team-a";
  req.agent = "builder";
  req.session = "s1";
  req.ttl_seconds = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawBroker broker(c.answer);
    g_hits.store(0);
    g_first_hit_size.store(0);
    bool ok = false;
    t_watching = true;
    {
      auto minted = MintToken(client, broker.URL(), bearer, req, *Context::Background());
      ok = minted.has_value();
      if (ok) {  // compared in place: a copy here would be a copy freed unwiped
        ASSERT_GE(minted->size(), token.size());
        EXPECT_EQ(std::memcmp(minted->data(), token.data(), token.size()), 0);
      }
    }  // the caller's copy goes too (it wipes itself)
    t_watching = false;
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(g_hits.load(), 0) << "a freed block of " << g_first_hit_size.load() << " bytes held a secret";
  }
}

}  // namespace
}  // namespace tolvek::service
