#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net_test_util.h"

namespace tolvek::net {
namespace {

using namespace std::chrono_literals;
using testing::kGuard;
using testing::Signal;
using testing::TestServer;

constexpr std::size_t kMiB = 1 << 20;

// A peer that records what reaches it.
struct Peer {
  Router router;
  std::mutex mu;
  std::vector<Request> seen;

  Peer() {
    router.Handle("POST /v1/token", [this](Request& req, Response& resp) {
      Record(req);
      resp.status = 201;
      resp.SetHeader("Content-Type", "application/json");
      resp.SetHeader("X-Reply", "yes");
      resp.body = "{\"token\":\"t\"}";
    });
    router.Handle("/method", [this](Request& req, Response& resp) {
      Record(req);
      resp.SetHeader("X-Method", req.method);
      resp.body = req.method + ":" + req.body;
    });
    router.Handle("GET /redirect", [this](Request& req, Response& resp) {
      Record(req);
      resp.status = 302;
      resp.SetHeader("Location", "/target");
      resp.body = "moved";
    });
    router.Handle("GET /target", [this](Request& req, Response& resp) {
      Record(req);
      resp.body = "target";
    });
    router.Handle("GET /sized/{n}", [this](Request& req, Response& resp) {
      Record(req);
      resp.body = std::string(std::stoul(req.PathValue("n")), 'b');
    });
  }

  void Record(const Request& req) {
    std::lock_guard lk(mu);
    seen.push_back(req);
  }
  std::vector<Request> Seen() {
    std::lock_guard lk(mu);
    return seen;
  }
  Handler AsHandler() {
    return [this](Request& q, Response& p) { router.Serve(q, p); };
  }
};

TEST(HttpClient, SendsRequestAndReturnsResponse) {
  Peer peer;
  TestServer srv(peer.AsHandler());
  HttpClient client(10s);
  EXPECT_EQ(client.Timeout(), 10s);
  ClientRequest req{.method = "POST",
                    .url = srv.Url("/v1/token"),
                    .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}},
                    .body = "{\"namespace\":\"n\"}"};
  auto r = client.Do(req, *Context::Background(), kMiB);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"token\":\"t\"}");
  EXPECT_FALSE(r->body_truncated);
  EXPECT_EQ(r->Header("x-reply"), "yes");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");

  auto seen = peer.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{\"namespace\":\"n\"}");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer abc");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Expect"), "");
}

TEST(HttpClient, SendsEachMethodAsGiven) {
  Peer peer;
  TestServer srv(peer.AsHandler());
  HttpClient client(10s);
  struct Case {
    std::string method, body, want_body;
  };
  for (const Case& c : {Case{"GET", "", "GET:"}, Case{"POST", "", "POST:"}, Case{"PUT", "data", "PUT:data"},
                        Case{"PATCH", "p", "PATCH:p"}, Case{"DELETE", "", "DELETE:"}, Case{"HEAD", "", ""}}) {
    auto r = client.Do(ClientRequest{.method = c.method, .url = srv.Url("/method"), .body = c.body},
                       *Context::Background(), kMiB);
    ASSERT_TRUE(r) << c.method << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200) << c.method;
    EXPECT_EQ(r->Header("X-Method"), c.method);
    EXPECT_EQ(r->body, c.want_body) << c.method;
  }
}

TEST(HttpClient, RedirectsAreReturnedNotFollowed) {
  Peer peer;
  TestServer srv(peer.AsHandler());
  HttpClient client(10s);
  auto r = client.Do(ClientRequest{.url = srv.Url("/redirect")}, *Context::Background(), kMiB);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "/target");
  EXPECT_EQ(r->body, "moved");
  auto seen = peer.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/redirect");
}

struct SizeCase {
  std::size_t sent;
  std::size_t max;
};

class MaxBody : public ::testing::TestWithParam<SizeCase> {};

TEST_P(MaxBody, KeepsAtMostMaxBodyBytes) {
  const SizeCase c = GetParam();
  Peer peer;
  TestServer srv(peer.AsHandler());
  HttpClient client(10s);
  auto r = client.Do(ClientRequest{.url = srv.Url("/sized/" + std::to_string(c.sent))}, *Context::Background(), c.max);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(std::min(c.sent, c.max), 'b'));
  EXPECT_EQ(r->body_truncated, c.sent > c.max);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MaxBody,
                         ::testing::Values(SizeCase{0, 16}, SizeCase{15, 16}, SizeCase{16, 16}, SizeCase{17, 16},
                                           SizeCase{3 * kMiB, kMiB}, SizeCase{kMiB, kMiB}, SizeCase{10, 0}));

TEST(HttpClient, ReusesConnections) {
  Peer peer;
  TestServer srv(peer.AsHandler());
  HttpClient client(10s);
  for (int i = 0; i < 5; ++i) {
    auto r = client.Do(ClientRequest{.url = srv.Url("/target")}, *Context::Background(), kMiB);
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::set<std::string> remotes;
  for (const auto& req : peer.Seen()) remotes.insert(req.remote);
  EXPECT_EQ(peer.Seen().size(), 5u);
  EXPECT_EQ(remotes.size(), 1u) << "five sequential calls should share one connection";
}

TEST(HttpClient, ConcurrentCallsAllSucceed) {
  Peer peer;
  TestServer srv(peer.AsHandler());
  HttpClient client(10s);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = client.Do(ClientRequest{.url = srv.Url("/sized/100")}, *Context::Background(), kMiB);
        if (r && r->status == 200 && r->body.size() == 100) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}

// A peer whose handler never answers until its request is abandoned.
struct StuckPeer {
  Signal entered;
  Signal abandoned;
  Router router;
  StuckPeer() {
    router.Handle("/slow", [this](Request& req, Response& resp) {
      entered.Notify();
      if (testing::WaitDone(*req.context)) abandoned.Notify();
      resp.body = "late";
    });
  }
  Handler AsHandler() {
    return [this](Request& q, Response& p) { router.Serve(q, p); };
  }
};

TEST(HttpClient, ClientTimeoutIsADeadlineError) {
  StuckPeer peer;
  TestServer srv(peer.AsHandler());
  HttpClient client(200ms);
  auto r = client.Do(ClientRequest{.method = "POST", .url = srv.Url("/slow"), .body = "{}"}, *Context::Background(),
                     kMiB);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is("deadline"));
  EXPECT_FALSE(r.error().Is("canceled"));
  EXPECT_EQ(r.error().Message(), "Post \"" + srv.Url("/slow") +
                                     "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  // The abandoned request's connection is closed, which the server sees.
  EXPECT_TRUE(peer.abandoned.Wait());
}

TEST(HttpClient, ContextDeadlineEndsTheCall) {
  StuckPeer peer;
  TestServer srv(peer.AsHandler());
  HttpClient client(kGuard);
  auto ctx = Context::WithTimeout(Context::Background(), 150ms);
  auto r = client.Do(ClientRequest{.url = srv.Url("/slow")}, *ctx, kMiB);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is("deadline"));
  EXPECT_EQ(r.error().Message(), "Get \"" + srv.Url("/slow") + "\": context deadline exceeded");
}

TEST(HttpClient, CancellingTheContextEndsTheCall) {
  StuckPeer peer;
  TestServer srv(peer.AsHandler());
  HttpClient client(kGuard);
  auto ctx = Context::Background();
  Result<ClientResponse> r;
  std::thread t([&] { r = client.Do(ClientRequest{.method = "POST", .url = srv.Url("/slow")}, *ctx, kMiB); });
  ASSERT_TRUE(peer.entered.Wait());
  ctx->Cancel();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is("canceled"));
  EXPECT_FALSE(r.error().Is("deadline"));
  EXPECT_EQ(r.error().Message(), "Post \"" + srv.Url("/slow") + "\": context canceled");
  EXPECT_TRUE(peer.abandoned.Wait());
}

TEST(HttpClient, AlreadyCancelledContextSendsNothing) {
  Peer peer;
  TestServer srv(peer.AsHandler());
  HttpClient client(10s);
  auto ctx = Context::Background();
  ctx->Cancel();
  auto r = client.Do(ClientRequest{.url = srv.Url("/target")}, *ctx, kMiB);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is("canceled"));
  EXPECT_TRUE(peer.Seen().empty());
}

// A loopback port with nobody listening.
unsigned short ClosedPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(HttpClient, TransportErrorsReadLikeRequestErrors) {
  HttpClient client(10s);
  const std::string port = std::to_string(ClosedPort());
  struct Case {
    std::string method, url, want;
  };
  for (const Case& c : {
           Case{"GET", "http://127.0.0.1:" + port + "/",
                "Get \"http://127.0.0.1:" + port + "/\": dial tcp 127.0.0.1:" + port + ": connect: connection refused"},
           Case{"POST", "http://127.0.0.1:" + port + "/v1/token",
                "Post \"http://127.0.0.1:" + port + "/v1/token\": dial tcp 127.0.0.1:" + port +
                    ": connect: connection refused"},
           // A password in the URL never shows in an error.
           Case{"GET", "http://user:secret@127.0.0.1:" + port + "/",
                "Get \"http://user:***@127.0.0.1:" + port + "/\": dial tcp 127.0.0.1:" + port +
                    ": connect: connection refused"},
           Case{"GET", "ftp://example.invalid/x", "Get \"ftp://example.invalid/x\": unsupported protocol scheme \"ftp\""},
           Case{"GET", "file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
           Case{"BAD METHOD", "http://127.0.0.1:" + port + "/", "net/http: invalid method \"BAD METHOD\""},
       }) {
    auto r = client.Do(ClientRequest{.method = c.method, .url = c.url}, *Context::Background(), kMiB);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto bad = client.Do(ClientRequest{.url = "::not a url"}, *Context::Background(), kMiB);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse \"::not a url\": ")) << bad.error().Message();

  auto header = client.Do(
      ClientRequest{.url = "http://127.0.0.1:" + port + "/", .headers = {{"X-Bad", "a\r\nInjected: 1"}}},
      *Context::Background(), kMiB);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().Message(),
            "Get \"http://127.0.0.1:" + port + "/\": net/http: invalid header field value for \"X-Bad\"");
}

TEST(HttpClient, VerifiesTlsPeers) {
  testing::TempDir dir;
  auto cert = testing::MakeSelfSignedCert(dir, "peer");
  ASSERT_TRUE(cert);
  Peer peer;
  ServerOptions opts;
  opts.tls_cert_file = cert->cert_file;
  opts.tls_key_file = cert->key_file;
  TestServer srv(peer.AsHandler(), opts);
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.Port()) + "/target";

  HttpClient trusting(ClientOptions{.timeout = 10s, .ca_file = cert->cert_file});
  auto ok = trusting.Do(ClientRequest{.url = url}, *Context::Background(), kMiB);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, "target");

  // The system roots do not know the self-signed certificate.
  HttpClient system_roots(10s);
  auto refused = system_roots.Do(ClientRequest{.url = url}, *Context::Background(), kMiB);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("Get \"" + url + "\": ")) << refused.error().Message();
  EXPECT_EQ(peer.Seen().size(), 1u);

  // Nor does a different self-signed certificate.
  auto other = testing::MakeSelfSignedCert(dir, "other");
  ASSERT_TRUE(other);
  HttpClient wrong_ca(ClientOptions{.timeout = 10s, .ca_file = other->cert_file});
  EXPECT_FALSE(wrong_ca.Do(ClientRequest{.url = url}, *Context::Background(), kMiB));
  EXPECT_EQ(peer.Seen().size(), 1u);
}

}  // namespace
}  // namespace tolvek::net
