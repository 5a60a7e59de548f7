#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net_test_util.h"

namespace tolvek::net {
namespace {

using namespace std::chrono_literals;
using testing::kGuard;
using testing::RawConn;
using testing::RawResponse;
using testing::Signal;
using testing::TestServer;

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

std::string Post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

// A router with the handlers the tests below talk to.
struct Routes {
  Router router;
  std::mutex mu;
  std::vector<std::string> remotes;  // one entry per request, in order

  Routes() {
    router.Handle("GET /healthz", [this](Request& req, Response& resp) {
      Record(req);
      resp.body = "ok\n";
    });
    router.Handle("POST /echo", [this](Request& req, Response& resp) {
      Record(req);
      resp.SetHeader("X-Truncated", req.body_truncated ? "true" : "false");
      resp.SetHeader("Content-Type", "application/octet-stream");
      resp.body = req.body;
    });
    router.Handle("GET /fields/{name}", [this](Request& req, Response& resp) {
      Record(req);
      resp.SetHeader("X-Path", req.path);
      resp.SetHeader("X-Target", req.target);
      resp.SetHeader("X-Name", req.PathValue("name"));
      resp.SetHeader("X-Header", req.Header("x-test-header"));
      resp.SetHeader("X-Remote", req.remote);
      resp.SetHeader("X-Tls", req.tls ? "yes" : "no");
      resp.body = "fields";
    });
    router.Handle("GET /nocontent", [](Request&, Response& resp) { resp.status = 204; });
    router.Handle("GET /json", [](Request&, Response& resp) {
      resp.SetHeader("Content-Type", "application/json");
      resp.body = "{}\n";
    });
    router.Handle("GET /evil", [](Request&, Response& resp) {
      resp.headers.emplace_back("X-Evil", "a\r\nInjected: yes");
      resp.headers.emplace_back("Bad Name", "x");
      resp.headers.emplace_back("Content-Length", "999");
      resp.body = "short";
    });
    router.Handle("GET /throw", [](Request&, Response&) { throw std::runtime_error("boom"); });
    router.Handle("GET /binary", [](Request&, Response& resp) { resp.body = std::string("\x00\x01\x02", 3); });
    router.Handle("GET /close", [](Request&, Response& resp) {
      resp.SetHeader("Connection", "close");
      resp.body = "bye";
    });
  }

  void Record(const Request& req) {
    std::lock_guard lk(mu);
    remotes.push_back(req.remote);
  }

  Handler AsHandler() {
    return [this](Request& req, Response& resp) { router.Serve(req, resp); };
  }
};

// ------------------------------------------------------------ basic exchange

TEST(HttpServer, KeepAliveConnectionServesSeveralRequests) {
  Routes routes;
  TestServer srv(routes.AsHandler());
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Get("/healthz")));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok\n");
    EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Get("Content-Length"), "3");
    EXPECT_TRUE(r->Get("Date").ends_with(" GMT")) << r->Get("Date");
    EXPECT_FALSE(r->Has("Connection"));
  }
  std::lock_guard lk(routes.mu);
  ASSERT_EQ(routes.remotes.size(), 3u);
  EXPECT_EQ(std::set<std::string>(routes.remotes.begin(), routes.remotes.end()).size(), 1u)
      << "all three requests must arrive on one connection";
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrderAndHeadHasNoBody) {
  Routes routes;
  TestServer srv(routes.AsHandler());
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/fields/one") + "HEAD /healthz HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/fields/two")));
  auto first = c.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Get("X-Name"), "one");
  auto head = c.ReadResponse(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Get("Content-Length"), "3");
  // Had the HEAD answer carried a body, this would not parse as the third.
  auto third = c.ReadResponse();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(third->Get("X-Name"), "two");
  EXPECT_EQ(third->body, "fields");
}

TEST(HttpServer, RequestCarriesDecodedPathTargetHeadersAndRemote) {
  Routes routes;
  TestServer srv(routes.AsHandler());
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/fields/a%20b?x=1&y=%41", "X-TEST-Header: v1\r\n")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Get("X-Path"), "/fields/a b");
  EXPECT_EQ(r->Get("X-Target"), "/fields/a%20b?x=1&y=%41");
  EXPECT_EQ(r->Get("X-Name"), "a b");
  EXPECT_EQ(r->Get("X-Header"), "v1");
  EXPECT_TRUE(r->Get("X-Remote").starts_with("127.0.0.1:")) << r->Get("X-Remote");
  EXPECT_EQ(r->Get("X-Tls"), "no");
}

TEST(HttpServer, ResponseHeadersFollowTheHandler) {
  Routes routes;
  TestServer srv(routes.AsHandler());
  RawConn c(srv.Port());

  ASSERT_TRUE(c.Send(Get("/json")));
  auto json = c.ReadResponse();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->Get("Content-Type"), "application/json");

  ASSERT_TRUE(c.Send(Get("/nocontent")));
  auto empty = c.ReadResponse();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_FALSE(empty->Has("Content-Length"));
  EXPECT_FALSE(empty->Has("Content-Type"));

  ASSERT_TRUE(c.Send(Get("/binary")));
  auto bin = c.ReadResponse();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->Get("Content-Type"), "application/octet-stream");

  // Header values cannot start new header lines, invalid names are dropped
  // and the framing is the server's.
  ASSERT_TRUE(c.Send(Get("/evil")));
  auto evil = c.ReadResponse();
  ASSERT_TRUE(evil);
  EXPECT_EQ(evil->Get("X-Evil"), "a  Injected: yes");
  EXPECT_FALSE(evil->Has("Injected"));
  EXPECT_FALSE(evil->Has("Bad Name"));
  EXPECT_EQ(evil->Get("Content-Length"), "5");
  EXPECT_EQ(evil->body, "short");

  // The connection is still in step after all of them.
  ASSERT_TRUE(c.Send(Get("/healthz")));
  auto last = c.ReadResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "ok\n");
}

TEST(HttpServer, HeadKeepsALengthTheHandlerDeclares) {
  Router router;
  router.Handle("HEAD /file", [](Request&, Response& resp) { resp.SetHeader("Content-Length", "12345"); });
  router.Handle("GET /file", [](Request&, Response& resp) { resp.body = "x"; });
  TestServer srv([&](Request& q, Response& p) { router.Serve(q, p); });
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send("HEAD /file HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/file")));
  auto head = c.ReadResponse(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Get("Content-Length"), "12345");
  auto get = c.ReadResponse();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "x");
}

TEST(HttpServer, HandlerAskingForCloseClosesAfterResponse) {
  Routes routes;
  TestServer srv(routes.AsHandler());
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/close")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "bye");
  EXPECT_EQ(r->Get("Connection"), "close");
  bool closed = false;
  EXPECT_EQ(c.ReadUntilClose(&closed), "");
  EXPECT_TRUE(closed);
}

TEST(HttpServer, ThrowingHandlerGets500AndTheConnectionCloses) {
  Routes routes;
  std::mutex mu;
  std::vector<std::string> logged;
  ServerOptions opts;
  opts.error_log = [&](Level level, const std::string& m) {
    std::lock_guard lk(mu);
    EXPECT_EQ(level, Level::kError);
    logged.push_back(m);
  };
  TestServer srv(routes.AsHandler(), opts);
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/throw")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  bool closed = false;
  c.ReadUntilClose(&closed);
  EXPECT_TRUE(closed);
  std::lock_guard lk(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("boom"), std::string::npos) << logged[0];
}

// A handler that takes its answer over and gives it from another thread,
// whether it runs on the I/O thread or on a handler thread: its thread is
// free at once (with one I/O thread, or one handler thread, another request
// is served meanwhile), the answer goes out on the same kept-alive
// connection (also one given before the handler returned), and an answer
// dropped without being given is a 500 that closes the connection.
TEST(HttpServer, HandlerAnswersLaterFromAnotherThread) {
  for (const bool on_io_thread : {true, false}) {
    SCOPED_TRACE(on_io_thread ? "on the I/O thread" : "on a handler thread");
    Signal release;
    std::mutex mu;
    std::vector<std::thread> answerers;
    ServerOptions opts;
    opts.io_threads = 1;
    opts.max_handler_threads = 1;
    if (on_io_thread) opts.run_inline = [](const Request&) { return true; };
    Handler h = [&](Request& req, Response& resp) {
      if (req.path == "/now") {
        resp.body = "now\n";
        return;
      }
      ASSERT_TRUE(req.defer);
      std::shared_ptr<DeferredResponse> later = req.defer();
      resp.status = 418;  // ignored once the answer is taken over
      if (req.path == "/soon") {
        // Given before the handler returns: before the I/O thread could let
        // the connection go.
        std::thread([later] {
          later->Finish([](Response& r) {
            r.status = 202;
            r.body = "soon\n";
          });
        }).join();
        return;
      }
      const bool drop = req.path == "/drop";
      std::lock_guard lk(mu);
      answerers.emplace_back([&release, later, drop]() mutable {
        EXPECT_TRUE(release.Wait());
        if (drop) return;
        const std::thread::id giver = std::this_thread::get_id();
        later->Finish([giver](Response& r) {
          // On a plain connection the thread that gives the answer builds and
          // sends it: no hand-over back to the I/O thread.
          EXPECT_EQ(std::this_thread::get_id(), giver);
          r.status = 201;
          r.body = "later\n";
        });
      });
    };
    {
      TestServer srv(h, opts);
      RawConn waiting(srv.Port());
      ASSERT_TRUE(waiting.Send(Get("/later")));
      RawConn other(srv.Port());
      ASSERT_TRUE(other.Send(Get("/now")));
      auto now = other.ReadResponse();
      ASSERT_TRUE(now);
      EXPECT_EQ(now->body, "now\n");
      release.Notify();
      auto later = waiting.ReadResponse();
      ASSERT_TRUE(later);
      EXPECT_EQ(later->status, 201);
      EXPECT_EQ(later->body, "later\n");
      ASSERT_TRUE(waiting.Send(Get("/soon")));
      auto soon = waiting.ReadResponse();
      ASSERT_TRUE(soon);
      EXPECT_EQ(soon->status, 202);
      EXPECT_EQ(soon->body, "soon\n");
      ASSERT_TRUE(waiting.Send(Get("/drop")));
      auto dropped = waiting.ReadResponse();
      ASSERT_TRUE(dropped);
      EXPECT_EQ(dropped->status, 500);
      bool closed = false;
      waiting.ReadUntilClose(&closed);
      EXPECT_TRUE(closed);
    }
    std::lock_guard lk(mu);
    for (auto& t : answerers) t.join();
  }
}

// A client that sends its request and at once closes its sending half has
// its context cancelled, possibly before a handler thread is free. The handler
// still runs (seeing the cancelled context) and its answer is what goes out:
// never a default status that nobody set.
TEST(HttpServer, HalfClosedClientGetsTheHandlersAnswer) {
  std::mutex mu;
  std::condition_variable cv;
  bool release_first = false;
  bool first_running = false;
  std::atomic<int> saw_cancelled{0};
  Router router;
  router.Handle("GET /hold", [&](Request&, Response& resp) {
    std::unique_lock lk(mu);
    first_running = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return release_first; });
    resp.body = "held";
  });
  router.Handle("GET /refuse", [&](Request& req, Response& resp) {
    if (req.context->Done()) saw_cancelled.fetch_add(1);
    resp.status = 403;
    resp.body = "refused";
  });
  ServerOptions opts;
  opts.max_handler_threads = 1;  // the second request waits for the first's thread
  TestServer srv([&](Request& req, Response& resp) { router.Serve(req, resp); }, opts);

  RawConn first(srv.Port());
  ASSERT_TRUE(first.Send(Get("/hold")));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return first_running; }));
  }
  RawConn second(srv.Port());
  ASSERT_TRUE(second.Send(Get("/refuse")));
  second.ShutdownWrite();
  // Room for the server to see the end of input and cancel the request
  // while it waits for the handler thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lk(mu);
    release_first = true;
  }
  cv.notify_all();

  auto r = second.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "refused");
  EXPECT_EQ(saw_cancelled.load(), 1);
  auto held = first.ReadResponse();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "held");
}

TEST(HttpServer, ExpectContinueGetsInterimResponseBeforeBody) {
  Routes routes;
  TestServer srv(routes.AsHandler());
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

// --------------------------------------------------------------- body limit

struct BodyCase {
  std::string name;
  std::size_t limit;
  std::string request;    // what the client sends
  std::string want_body;  // what the handler receives
  bool want_truncated;
  bool stays_open;  // whether the connection serves another request
};

class BodyLimit : public ::testing::TestWithParam<BodyCase> {};

std::string Chunked(const std::vector<std::string>& chunks) {
  std::string out = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& c : chunks) {
    char len[16];
    std::snprintf(len, sizeof len, "%zx", c.size());
    out += std::string(len) + "\r\n" + c + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_P(BodyLimit, ReadsAtMostTheLimit) {
  const BodyCase& bc = GetParam();
  Routes routes;
  ServerOptions opts;
  opts.body_limit = bc.limit;
  TestServer srv(routes.AsHandler(), opts);
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(bc.request));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, bc.want_body);
  EXPECT_EQ(r->Get("X-Truncated"), bc.want_truncated ? "true" : "false");
  if (bc.stays_open) {
    EXPECT_FALSE(r->Has("Connection"));
    ASSERT_TRUE(c.Send(Get("/healthz")));
    auto next = c.ReadResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "ok\n");
  } else {
    EXPECT_EQ(r->Get("Connection"), "close");
    bool closed = false;
    c.ReadUntilClose(&closed);
    EXPECT_TRUE(closed);
  }
}

std::string Digits(std::size_t n) {
  std::string s(n, '0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

std::vector<std::string> Split(const std::string& s, std::size_t piece) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); i += piece) out.push_back(s.substr(i, piece));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyLimit,
    ::testing::Values(
        BodyCase{"Empty", 16, Post("/echo", ""), "", false, true},
        BodyCase{"Small", 16, Post("/echo", Digits(10)), Digits(10), false, true},
        BodyCase{"ExactlyLimit", 16, Post("/echo", Digits(16)), Digits(16), false, true},
        BodyCase{"OneOver", 16, Post("/echo", Digits(17)), Digits(16), true, false},
        // Announced as huge, only a little sent: the server must not wait for
        // the rest before answering.
        BodyCase{"HugeAnnounced", 16,
                 "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n" + Digits(19), Digits(16),
                 true, false},
        BodyCase{"ChunkedSmall", 16, Chunked({"01234", "56789"}), Digits(10), false, true},
        BodyCase{"ChunkedExactlyLimit", 16, Chunked({"0123456789", "012345"}), Digits(16), false, true},
        BodyCase{"ChunkedOver", 16, Chunked({"0123456789", "012345", "more", "and more"}), Digits(16), true, false},
        BodyCase{"ZeroLimit", 0, Post("/echo", "x"), "", true, false},
        // Bodies large enough to be collected in several steps.
        BodyCase{"LargeExactlyLimit", 100000, Post("/echo", Digits(100000)), Digits(100000), false, true},
        BodyCase{"LargeChunkedUnder", 100000, Chunked(Split(Digits(99000), 7000)), Digits(99000), false, true},
        BodyCase{"LargeChunkedOver", 100000, Chunked(Split(Digits(150000), 7000)), Digits(100000), true, false}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------- refused requests

struct BadCase {
  std::string name;
  std::string request;
  int want_status;
};

class BadRequests : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadRequests, AreAnsweredAndClosed) {
  Routes routes;
  ServerOptions opts;
  opts.max_header_bytes = 4096;
  TestServer srv(routes.AsHandler(), opts);
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(GetParam().request));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, GetParam().want_status);
  EXPECT_EQ(r->Get("Connection"), "close");
  bool closed = false;
  c.ReadUntilClose(&closed);
  EXPECT_TRUE(closed);
  std::lock_guard lk(routes.mu);
  EXPECT_TRUE(routes.remotes.empty()) << "no handler may see a refused request";
}

std::string HeaderFlood() {
  std::string req = "GET /healthz HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 200; ++i) req += "X-Flood-" + std::to_string(i) + ": " + std::string(100, 'a') + "\r\n";
  return req + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BadRequests,
    ::testing::Values(BadCase{"Garbage", "GARBAGE\r\n\r\n", 400},
                      BadCase{"NoHost", "GET /healthz HTTP/1.1\r\n\r\n", 400},
                      BadCase{"BadContentLength", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", 400},
                      BadCase{"BadChunk",
                              "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n", 400},
                      BadCase{"RelativeTarget", "GET healthz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
                      BadCase{"BadPercentEscape", "GET /fields/%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
                      BadCase{"LengthAndChunked",
                              "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: "
                              "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                              400},
                      BadCase{"ConflictingLengths",
                              "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
                              400},
                      // The body would otherwise be taken for the next request.
                      BadCase{"UnknownTransferCoding",
                              "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n"
                              "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n",
                              501},
                      BadCase{"LayeredTransferCoding",
                              "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                              501},
                      BadCase{"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
                      // A chunk size line or a trailer that never ends must not
                      // be buffered without bound.
                      BadCase{"EndlessChunkExtension",
                              "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;a=" +
                                  std::string(200000, 'x'),
                              400},
                      BadCase{"EndlessTrailer",
                              "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
                                  std::string(200000, 'a'),
                              400},
                      BadCase{"HeaderFlood", HeaderFlood(), 431}),
    [](const auto& info) { return info.param.name; });

// ----------------------------------------------------------------- timeouts

TEST(HttpServer, SlowHeadersAreCutOffAtTheHeaderTimeout) {
  Routes routes;
  ServerOptions opts;
  opts.read_header_timeout = 200ms;
  TestServer srv(routes.AsHandler(), opts);
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n"));
  // Keep the header coming, one line at a time, and never finish it. A server
  // without a header deadline would keep reading until the guard runs out.
  bool cut_off = false;
  for (int i = 0; i < 300 && !cut_off; ++i) {
    std::this_thread::sleep_for(50ms);
    cut_off = c.PeerClosedNow() || !c.Send("X-Slow-" + std::to_string(i) + ": y\r\n");
  }
  EXPECT_TRUE(cut_off);
  bool closed = false;
  EXPECT_EQ(c.ReadUntilClose(&closed), "") << "no response to an unfinished header";
  std::lock_guard lk(routes.mu);
  EXPECT_TRUE(routes.remotes.empty());
}

TEST(HttpServer, IdleKeepAliveConnectionIsClosedAfterIdleTimeout) {
  ServerOptions own_idle;
  own_idle.idle_timeout = 200ms;
  ServerOptions read_only;  // no idle timeout: the read timeout bounds the wait
  read_only.read_timeout = 200ms;
  // The other timeouts outlast the guard: the idle limit alone ends the wait,
  // also after an answer that a handler thread sent.
  ServerOptions idle_shortest;
  idle_shortest.idle_timeout = 200ms;
  idle_shortest.read_header_timeout = 60s;
  idle_shortest.read_timeout = 60s;
  for (const ServerOptions& opts : {own_idle, read_only, idle_shortest}) {
    Routes routes;
    TestServer srv(routes.AsHandler(), opts);
    RawConn c(srv.Port());
    ASSERT_TRUE(c.Send(Get("/healthz")));
    ASSERT_TRUE(c.ReadResponse());
    bool closed = false;
    EXPECT_EQ(c.ReadUntilClose(&closed), "");
    EXPECT_TRUE(closed);
  }
}

TEST(HttpServer, SlowBodyIsCutOffAtTheReadTimeout) {
  Routes routes;
  ServerOptions opts;
  opts.read_timeout = 300ms;
  TestServer srv(routes.AsHandler(), opts);
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n01234"));
  bool closed = false;
  EXPECT_EQ(c.ReadUntilClose(&closed), "");
  EXPECT_TRUE(closed);
  std::lock_guard lk(routes.mu);
  EXPECT_TRUE(routes.remotes.empty());
}

// ----------------------------------------------- handler threads, contexts

TEST(HttpServer, HangingHandlersDoNotBlockOtherRequests) {
  Signal release;
  std::atomic<int> entered{0};
  Signal all_entered;
  constexpr int kHanging = 6;
  Router router;
  router.Handle("GET /hang", [&](Request&, Response& resp) {
    if (++entered == kHanging) all_entered.Notify();
    release.Wait();
    resp.body = "done";
  });
  router.Handle("GET /healthz", [](Request&, Response& resp) { resp.body = "ok\n"; });
  ServerOptions opts;
  opts.io_threads = 1;
  TestServer srv([&](Request& q, Response& p) { router.Serve(q, p); }, opts);

  std::vector<std::unique_ptr<RawConn>> hanging;
  for (int i = 0; i < kHanging; ++i) {
    hanging.push_back(std::make_unique<RawConn>(srv.Port()));
    ASSERT_TRUE(hanging.back()->Send(Get("/hang")));
  }
  ASSERT_TRUE(all_entered.Wait());

  RawConn probe(srv.Port());
  ASSERT_TRUE(probe.Send(Get("/healthz")));
  auto r = probe.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok\n");
  EXPECT_FALSE(release.Raised());

  release.Notify();
  for (auto& c : hanging) {
    auto hr = c->ReadResponse();
    ASSERT_TRUE(hr);
    EXPECT_EQ(hr->body, "done");
  }
}

// Answers given on handler threads, on the I/O thread and partly on each (an
// answer too large for one send is finished by the I/O thread) go out whole
// and in the order of the requests, however the requests arrive.
TEST(HttpServer, AnswersKeepTheOrderOfTheRequestsWhereverTheyAreWritten) {
  const std::string big = [] {
    std::string b(8u << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 26);
    return b;
  }();
  Router router;
  router.Handle("GET /thread/{name}", [](Request& req, Response& resp) { resp.body = req.PathValue("name"); });
  router.Handle("GET /inline/{name}", [](Request& req, Response& resp) { resp.body = req.PathValue("name"); });
  router.Handle("GET /big", [&big](Request&, Response& resp) { resp.body = big; });
  ServerOptions opts;
  opts.io_threads = 1;
  opts.run_inline = [](const Request& req) { return req.path.starts_with("/inline/"); };
  TestServer srv([&](Request& q, Response& p) { router.Serve(q, p); }, opts);

  struct Case {
    const char* name;
    bool pipelined;  // all requests sent at once, else each after the previous answer
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"one at a time", false, {"/thread/a", "/thread/b", "/inline/c", "/thread/d"}},
      {"pipelined", true, {"/thread/a", "/inline/b", "/thread/c", "/thread/d", "/inline/e"}},
      {"large answer, then more", false, {"/big", "/thread/a", "/big", "/inline/b"}},
      {"large answer pipelined", true, {"/thread/a", "/big", "/inline/b", "/big", "/thread/c"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(srv.Port());
    if (tc.pipelined) {
      std::string all;
      for (const auto& p : tc.paths) all += Get(p);
      ASSERT_TRUE(c.Send(all));
    }
    for (const auto& p : tc.paths) {
      if (!tc.pipelined) {
        ASSERT_TRUE(c.Send(Get(p)));
      }
      auto r = c.ReadResponse();
      ASSERT_TRUE(r) << p;
      EXPECT_EQ(r->status, 200) << p;
      EXPECT_FALSE(r->Has("Connection")) << p;
      if (p == "/big") {
        EXPECT_TRUE(r->body == big) << "a large answer arrived changed, " << r->body.size() << " bytes";
      } else {
        EXPECT_EQ(r->body, p.substr(p.rfind('/') + 1));
      }
    }
  }
}

// Clients that leave in every way while handler threads answer them leave no
// connection behind: a graceful shutdown finds every one closed or idle, and
// the server serves on meanwhile.
TEST(HttpServer, ClientsLeavingWhileHandlerThreadsAnswerLeaveNothingOpen) {
  Router router;
  std::atomic<int> handled{0};
  router.Handle("GET /work", [&](Request&, Response& resp) {
    handled.fetch_add(1);
    resp.body = "done";
  });
  ServerOptions opts;
  opts.io_threads = 2;
  TestServer srv([&](Request& q, Response& p) { router.Serve(q, p); }, opts);

  enum class Leave { kClose, kHalfClose, kReset, kReadThenClose, kStay };
  constexpr Leave kWays[] = {Leave::kClose, Leave::kHalfClose, Leave::kReset, Leave::kReadThenClose, Leave::kStay};
  constexpr int kRounds = 40;
  std::vector<std::unique_ptr<RawConn>> staying;
  std::mutex staying_mu;
  std::vector<std::thread> clients;
  for (Leave way : kWays) {
    clients.emplace_back([&, way] {
      for (int i = 0; i < kRounds; ++i) {
        auto c = std::make_unique<RawConn>(srv.Port());
        if (!c->Send(Get("/work"))) continue;
        switch (way) {
          case Leave::kClose:
            c->Close();
            break;
          case Leave::kHalfClose: {
            c->ShutdownWrite();
            auto r = c->ReadResponse();
            EXPECT_TRUE(r && r->body == "done");
            break;
          }
          case Leave::kReset:
            c->Reset();
            break;
          case Leave::kReadThenClose: {
            auto r = c->ReadResponse();
            EXPECT_TRUE(r && r->body == "done");
            break;
          }
          case Leave::kStay: {
            auto r = c->ReadResponse();
            EXPECT_TRUE(r && r->body == "done");
            std::lock_guard lk(staying_mu);
            staying.push_back(std::move(c));
            break;
          }
        }
      }
    });
  }
  for (auto& t : clients) t.join();

  RawConn fresh(srv.Port());
  ASSERT_TRUE(fresh.Send(Get("/work")));
  auto r = fresh.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");

  // Connections still held by clients are idle and are closed; one stuck
  // between a handler thread and its I/O thread would hold the shutdown up
  // to its deadline.
  Status st = srv.Server().Shutdown(kGuard);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  for (auto& c : staying) {
    bool closed = false;
    EXPECT_EQ(c->ReadUntilClose(&closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_GE(handled.load(), kRounds * 3);
}

TEST(HttpServer, ClientDisconnectCancelsRequestContext) {
  Signal entered;
  std::promise<bool> cancelled;
  Router router;
  router.Handle("GET /wait", [&](Request& req, Response&) {
    entered.Notify();
    cancelled.set_value(testing::WaitDone(*req.context));
  });
  TestServer srv([&](Request& q, Response& p) { router.Serve(q, p); });
  auto fut = cancelled.get_future();
  {
    RawConn c(srv.Port());
    ASSERT_TRUE(c.Send(Get("/wait")));
    ASSERT_TRUE(entered.Wait());
  }  // the client hangs up while the handler still works
  ASSERT_EQ(fut.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST(HttpServer, PipelinedRequestIsNotMistakenForDisconnect) {
  Signal entered;
  Signal release;
  std::atomic<bool> saw_cancel{false};
  Router router;
  router.Handle("GET /slow", [&](Request& req, Response& resp) {
    entered.Notify();
    release.Wait();
    saw_cancel = req.context->Done();
    resp.body = "slow";
  });
  router.Handle("GET /healthz", [](Request&, Response& resp) { resp.body = "ok\n"; });
  TestServer srv([&](Request& q, Response& p) { router.Serve(q, p); });
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/slow")));
  ASSERT_TRUE(entered.Wait());
  // The next request arrives while the first handler still runs.
  ASSERT_TRUE(c.Send(Get("/healthz")));
  std::this_thread::sleep_for(50ms);
  release.Notify();
  auto first = c.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "slow");
  EXPECT_FALSE(saw_cancel);
  auto second = c.ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "ok\n");
}

// ----------------------------------------------------------------- shutdown

TEST(HttpServer, GracefulShutdownLetsInFlightRequestFinish) {
  Signal entered;
  Signal release;
  Router router;
  router.Handle("GET /work", [&](Request&, Response& resp) {
    entered.Notify();
    release.Wait();
    resp.body = "finished";
  });
  TestServer srv([&](Request& q, Response& p) { router.Serve(q, p); });
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/work")));
  ASSERT_TRUE(entered.Wait());

  auto shutdown = std::async(std::launch::async, [&] { return srv.Server().Shutdown(10s); });
  // Serve returns as soon as shutdown begins, with the "server closed" error.
  Status served = srv.JoinServe();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is("server-closed"));
  EXPECT_EQ(served.error().Message(), "http: Server closed");
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout) << "shutdown must wait for the request";

  // No new request is served any more.
  {
    RawConn late(srv.Port());
    if (late.Connected() && late.Send(Get("/work"))) {
      bool closed = false;
      EXPECT_EQ(late.ReadUntilClose(&closed), "");
    }
  }

  release.Notify();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->Get("Connection"), "close");
  ASSERT_EQ(shutdown.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(shutdown.get().has_value());
}

TEST(HttpServer, ShutdownClosesIdleKeepAliveConnections) {
  Routes routes;
  TestServer srv(routes.AsHandler());
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/healthz")));
  ASSERT_TRUE(c.ReadResponse());
  // With the idle connection left open, a shutdown that waited for it would
  // run into its deadline instead of succeeding.
  Status st = srv.Server().Shutdown(kGuard);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  bool closed = false;
  c.ReadUntilClose(&closed);
  EXPECT_TRUE(closed);
}

TEST(HttpServer, ShutdownPastDeadlineCancelsHandlersAndReportsDeadline) {
  Signal entered;
  std::promise<bool> cancelled;
  Router router;
  router.Handle("GET /stuck", [&](Request& req, Response&) {
    entered.Notify();
    cancelled.set_value(testing::WaitDone(*req.context));
  });
  TestServer srv([&](Request& q, Response& p) { router.Serve(q, p); });
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/stuck")));
  ASSERT_TRUE(entered.Wait());
  Status st = srv.Server().Shutdown(100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(st.error().Is("deadline"));
  auto fut = cancelled.get_future();
  ASSERT_EQ(fut.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  bool closed = false;
  c.ReadUntilClose(&closed);
  EXPECT_TRUE(closed);
}

TEST(HttpServer, ServeAfterShutdownReportsServerClosed) {
  HttpServer s(ServerOptions{.listen = "127.0.0.1:0"}, [](Request&, Response&) {});
  ASSERT_TRUE(s.Listen());
  ASSERT_TRUE(s.Shutdown(1s));
  Status st = s.Serve();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is("server-closed"));
  EXPECT_EQ(st.error().Message(), "http: Server closed");
}

TEST(HttpServer, ShutdownWhileServeIsListeningLeavesNothingListening) {
  // Serve opens its socket on its own thread; a shutdown may come before,
  // during or after that. Either way nothing may be left accepting.
  for (int i = 0; i < 200; ++i) {
    HttpServer s(ServerOptions{.listen = "127.0.0.1:0"}, [](Request&, Response&) {});
    Status served = Ok();
    std::atomic<bool> started{false};
    std::thread t([&] {
      started = true;
      served = s.Serve();
    });
    while (!started) std::this_thread::yield();
    // A varying head start, so that the shutdown lands at different points.
    for (int spin = 0; spin < (i % 50) * 20; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    ASSERT_TRUE(s.Shutdown(1s));
    t.join();
    ASSERT_FALSE(served);
    EXPECT_TRUE(served.error().Is("server-closed"));
    if (s.Port() != 0) {
      // The close may still be on its way to the I/O thread; a socket opened
      // behind the shutdown's back would stay open for good.
      bool refused = false;
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!refused && std::chrono::steady_clock::now() < until) {
        RawConn c(s.Port());
        refused = !c.Connected();
        if (!refused) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(refused) << "round " << i << ": the socket still accepts after shutdown";
    }
  }
}

TEST(HttpServer, DestructorWithoutShutdownClosesEverything) {
  Signal entered;
  Router router;
  router.Handle("GET /stuck", [&](Request& req, Response&) {
    entered.Notify();
    testing::WaitDone(*req.context);
  });
  auto s = std::make_unique<HttpServer>(ServerOptions{.listen = "127.0.0.1:0"},
                                        [&](Request& q, Response& p) { router.Serve(q, p); });
  ASSERT_TRUE(s->Listen());
  Status served;
  std::thread t([&] { served = s->Serve(); });
  RawConn c(s->Port());
  ASSERT_TRUE(c.Send(Get("/stuck")));
  ASSERT_TRUE(entered.Wait());
  RawConn idle(s->Port());
  ASSERT_TRUE(idle.Connected());
  // Destroyed while Serve still runs on its thread and a handler is stuck:
  // the handler's context is cancelled, Serve returns, nothing is left open.
  s.reset();
  t.join();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is("server-closed"));
  bool closed = false;
  c.ReadUntilClose(&closed);
  EXPECT_TRUE(closed);
  idle.ReadUntilClose(&closed);
  EXPECT_TRUE(closed);
}

// ---------------------------------------------------------------- listening

TEST(HttpServer, ListenReportsAddressInUse) {
  HttpServer first(ServerOptions{.listen = "127.0.0.1:0"}, [](Request&, Response&) {});
  ASSERT_TRUE(first.Listen());
  std::string addr = "127.0.0.1:" + std::to_string(first.Port());
  HttpServer second(ServerOptions{.listen = addr}, [](Request&, Response&) {});
  Status st = second.Listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "listen tcp " + addr + ": bind: address already in use");
  // Serve without a successful Listen reports the same failure.
  Status served = second.Serve();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message(), "listen tcp " + addr + ": bind: address already in use");
}

TEST(HttpServer, ListenRefusesMalformedAddresses) {
  struct Case {
    std::string addr;
    std::string message;
  };
  for (const Case& c : {Case{"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
                        Case{"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port \"99999\""},
                        Case{"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port \"http\""}}) {
    HttpServer s(ServerOptions{.listen = c.addr}, [](Request&, Response&) {});
    Status st = s.Listen();
    ASSERT_FALSE(st) << c.addr;
    EXPECT_EQ(st.error().Message(), c.message);
  }
}

TEST(HttpServer, PortZeroPicksAFreePort) {
  HttpServer a(ServerOptions{.listen = "127.0.0.1:0"}, [](Request&, Response&) {});
  HttpServer b(ServerOptions{.listen = "127.0.0.1:0"}, [](Request&, Response&) {});
  ASSERT_TRUE(a.Listen());
  ASSERT_TRUE(b.Listen());
  EXPECT_NE(a.Port(), 0);
  EXPECT_NE(b.Port(), 0);
  EXPECT_NE(a.Port(), b.Port());
}

// ---------------------------------------------------------------------- TLS

class HttpsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = testing::MakeSelfSignedCert(dir_, "server");
    ASSERT_TRUE(cert);
    cert_ = *cert;
  }
  testing::TempDir dir_;
  testing::TestCert cert_;
};

TEST_F(HttpsServer, ServesRequestsOverTls) {
  Routes routes;
  ServerOptions opts;
  opts.tls_cert_file = cert_.cert_file;
  opts.tls_key_file = cert_.key_file;
  TestServer srv(routes.AsHandler(), opts);
  HttpClient client(ClientOptions{.timeout = kGuard, .ca_file = cert_.cert_file});
  auto url = "https://127.0.0.1:" + std::to_string(srv.Port());
  for (int i = 0; i < 2; ++i) {
    auto r = client.Do(ClientRequest{.method = "GET", .url = url + "/fields/x"}, *Context::Background(), 1 << 20);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("X-Tls"), "yes");
    EXPECT_EQ(r->body, "fields");
  }
  auto echo = client.Do(ClientRequest{.method = "POST", .url = url + "/echo", .body = "over tls"},
                        *Context::Background(), 1 << 20);
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(echo->body, "over tls");
}

TEST_F(HttpsServer, PlainHttpToTlsPortGetsNoHttpAnswer) {
  Routes routes;
  ServerOptions opts;
  opts.tls_cert_file = cert_.cert_file;
  opts.tls_key_file = cert_.key_file;
  TestServer srv(routes.AsHandler(), opts);
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/healthz")));
  bool closed = false;
  std::string got = c.ReadUntilClose(&closed);
  EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos);
  std::lock_guard lk(routes.mu);
  EXPECT_TRUE(routes.remotes.empty());
}

TEST_F(HttpsServer, ClientDisconnectCancelsContextOverTls) {
  Signal entered;
  std::promise<bool> cancelled;
  Router router;
  router.Handle("GET /wait", [&](Request& req, Response&) {
    entered.Notify();
    cancelled.set_value(testing::WaitDone(*req.context));
  });
  ServerOptions opts;
  opts.tls_cert_file = cert_.cert_file;
  opts.tls_key_file = cert_.key_file;
  TestServer srv([&](Request& q, Response& p) { router.Serve(q, p); }, opts);
  auto ctx = Context::Background();
  HttpClient client(ClientOptions{.timeout = kGuard, .ca_file = cert_.cert_file});
  std::thread t([&] {
    (void)client.Do(ClientRequest{.url = "https://127.0.0.1:" + std::to_string(srv.Port()) + "/wait"}, *ctx, 1024);
  });
  ASSERT_TRUE(entered.Wait());
  ctx->Cancel();  // the client abandons the request and closes its connection
  t.join();
  auto fut = cancelled.get_future();
  ASSERT_EQ(fut.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST_F(HttpsServer, TlsMaterialErrorsNameTheFile) {
  auto other = testing::MakeSelfSignedCert(dir_, "other");
  ASSERT_TRUE(other);
  std::string garbage = dir_.File("garbage.pem");
  {
    FILE* f = std::fopen(garbage.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a certificate\n", f);
    std::fclose(f);
  }
  std::string missing = dir_.File("missing.pem");
  struct Case {
    std::string cert, key, want;
  };
  for (const Case& c : {
           Case{missing, cert_.key_file, "open " + missing + ": no such file or directory"},
           Case{cert_.cert_file, missing, "open " + missing + ": no such file or directory"},
           Case{garbage, cert_.key_file, "tls: failed to load certificate from " + garbage},
           Case{cert_.cert_file, garbage, "tls: failed to load private key from " + garbage},
           Case{cert_.cert_file, other->key_file,
                "tls: private key in " + other->key_file + " does not match the certificate in " + cert_.cert_file},
           Case{cert_.cert_file, "", "tls: both a certificate file and a key file are required"},
       }) {
    ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    opts.tls_cert_file = c.cert;
    opts.tls_key_file = c.key;
    HttpServer s(opts, [](Request&, Response&) {});
    Status st = s.Listen();
    ASSERT_FALSE(st) << c.cert << " " << c.key;
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
  }
}

}  // namespace
}  // namespace tolvek::net
