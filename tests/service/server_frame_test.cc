// The Server's frame: construction, the route table, the JSON writer and the
// operator check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_test_support.h"

namespace tolvek::service {
namespace {

using testing_support::kToken;
using testing_support::ReleaseBody;
using testing_support::TestServer;
using testing_support::UnusedVerifier;
using namespace std::chrono_literals;

// Each case meets one more check than the one before, so the expected message shows the order of
// the checks: verifier and reference values first, then the broker token, then the URL. With
// neither token nor URL, for example, the token's message wins, so the token is checked before the
// URL.
TEST(NewServer, ChecksInOrder) {
  auto verifier = std::make_shared<UnusedVerifier>();
  auto refs = std::make_shared<attest::ReferenceValues>();
  struct Case {
    std::string name;
    bool verifier;
    bool refs;
    std::string url;
    std::string token;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"nothing given", false, false, "", "", "verifier and reference values required"},
      {"no verifier", false, true, "http://b", "t", "verifier and reference values required"},
      {"no reference values", true, false, "http://b", "t", "verifier and reference values required"},
      {"no token, no URL", true, true, "", "", "TOLVEK_BROKER_TOKEN must be set (fail closed)"},
      {"no URL", true, true, "", "t", "-broker-url required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for an absent verifier or set of reference values, and the null logger
    // is accepted here because construction fails before it matters.
    auto s = NewServer(c.verifier ? verifier : nullptr, c.refs ? refs : nullptr, c.url, c.token, nullptr);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.err);
  }
}

// A null logger and no clock still give a usable Server: a default logger, an HTTP client with a
// 10-second timeout, a 30-second minimum renewal interval, no response key and every counter at
// zero.
TEST(NewServer, Defaults) {
  auto s = NewServer(std::make_shared<UnusedVerifier>(), std::make_shared<attest::ReferenceValues>(), "http://b:8081",
                     "tok", nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Server& srv = **s;
  EXPECT_EQ(srv.broker_url, "http://b:8081");
  EXPECT_EQ(srv.broker_token, "tok");
  ASSERT_NE(srv.http_client, nullptr);
  EXPECT_EQ(srv.http_client->Timeout(), 10s);
  EXPECT_NE(srv.log, nullptr);  // the default logger
  ASSERT_TRUE(static_cast<bool>(srv.now));
  // Bounds of a minute either way tell the system clock from any fixed instant without depending
  // on how fast the test runs.
  EXPECT_LT(srv.now().Sub(SystemNow()), 1min);  // the system clock, not a fixed instant
  EXPECT_GT(srv.now().Sub(SystemNow()), -1min);
  EXPECT_EQ(srv.min_renew_interval, 30s);
  EXPECT_TRUE(srv.Current()->response_key.empty());
  auto counters = srv.Counters();
  EXPECT_EQ(counters.success, 0u);
  EXPECT_EQ(counters.created, 0u);
  EXPECT_EQ(counters.renew_success, 0u);
  EXPECT_TRUE(counters.failures.empty());
  EXPECT_TRUE(counters.renewal_failures.empty());
}

// Exactly one trailing slash is removed: "//" keeps one slash, a path part loses only its final
// slash, and "/" becomes an empty URL that NewServer still accepts.
TEST(NewServer, DropsOneTrailingSlashFromTheBrokerURL) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"http://broker:8081", "http://broker:8081"},
           {"http://broker:8081/", "http://broker:8081"},
           {"http://broker:8081//", "http://broker:8081/"},
           {"http://broker:8081/base/", "http://broker:8081/base"},
           {"/", ""},
       }) {
    auto s = NewServer(std::make_shared<UnusedVerifier>(), std::make_shared<attest::ReferenceValues>(), in, "tok",
                       nullptr);
    ASSERT_TRUE(s.has_value()) << in;
    EXPECT_EQ((*s)->broker_url, want) << in;
  }
}

// A known path asked with the wrong method gets 405 and an Allow header listing the methods its
// route takes; an unknown path, including extra or missing segments, gets 404 with no Allow
// header. Neither answer is written as JSON.
TEST(Routes, TheRouterAnswersWhatNoHandlerServes) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string allow;  // "" when no Allow header is expected
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/releases", 405, "POST"},
      {"POST", "/v1/releases/abc", 405, "GET, HEAD"},
      {"DELETE", "/v1/releases/abc/attest", 405, "POST"},
      {"POST", "/v1/renewals/abc/challenge", 405, "GET, HEAD"},
      {"GET", "/v1/renewals/abc", 405, "POST"},
      {"POST", "/healthz", 405, "GET, HEAD"},
      {"GET", "/", 404, ""},
      {"GET", "/v1/release", 404, ""},
      {"GET", "/v1/releases/a/b", 404, ""},
      {"GET", "/v1/releases/", 404, ""},
      {"GET", "/healthz/extra", 404, ""},
  };
  TestServer ts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The operator token is sent with every case, so a refusal here cannot come from a missing
    // credential.
    auto resp = ts.Do(c.method, c.path, "", {{"Authorization", std::string("Bearer ") + kToken}});
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.Header("Allow"), c.allow);
    EXPECT_NE(resp.Header("Content-Type"), "application/json");
  }
}

TEST(Routes, Liveness) {
  TestServer ts;
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    auto resp = ts.Do(method, "/healthz");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "ok\n");  // the server drops it for HEAD
    // Unlike /version, the liveness answer sets no headers at all, not even a Content-Type.
    EXPECT_TRUE(resp.headers.empty());
  }
}

TEST(Routes, Version) {
  TestServer ts;
  // The version text is served as set, with one newline added, and is never cached.
  ts.srv->SetVersionJSON(R"({"component":"attest","version":"v0.1.0"})");
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    auto resp = ts.Do(method, "/version");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.Header("Content-Type"), "application/json");
    EXPECT_EQ(resp.Header("Cache-Control"), "no-store");
    EXPECT_EQ(resp.body, "{\"component\":\"attest\",\"version\":\"v0.1.0\"}\n");
  }
}

TEST(Routes, EveryRouteReachesItsHandler) {
  // Each answers as itself to a request without body or credentials.
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/releases", 401},
      {"GET", "/v1/releases/abc", 401},
      {"HEAD", "/v1/releases/abc", 401},
      {"POST", "/v1/releases/abc/attest", 403},  // an empty body is refused as malformed
      {"GET", "/v1/renewals/abc/challenge", 404},
      {"POST", "/v1/renewals/abc", 400},  // an empty body is refused as malformed
      {"GET", "/metrics", 200},
      {"GET", "/healthz", 200},
      {"GET", "/version", 200},
  };
  TestServer ts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto resp = ts.Do(c.method, c.path);
    EXPECT_EQ(resp.status, c.status);
    // For a refusal the body must carry a "reason" member; for a 200 the search is for the empty
    // string, which every body contains, so any body passes.
    EXPECT_NE(resp.body.find(c.status == 200 ? "" : "\"reason\""), std::string::npos) << resp.body;
  }
}

// Each name gets a fresh server, so reusing the same nonce never meets an earlier registration and
// is never refused as a duplicate.
TEST(Authorization, HeaderNameInAnyCase) {
  for (const char* name : {"Authorization", "authorization", "AUTHORIZATION"}) {
    SCOPED_TRACE(name);
    TestServer ts;
    auto resp = ts.Do("POST", "/v1/releases", ReleaseBody("nonce-0123456789abcdef"),
                      {{name, std::string("Bearer ") + kToken}});
    EXPECT_EQ(resp.status, 201) << resp.body;
  }
}

// Headers set before WriteJSON are replaced, not added to: Content-Type becomes JSON and
// Cache-Control becomes no-store, and the count checks that only one Cache-Control remains.
TEST(WriteJSON, HeadersBodyAndNewline) {
  net::Response resp;
  resp.SetHeader("Cache-Control", "max-age=60");
  resp.SetHeader("Content-Type", "text/html");
  // Reason words are plain ASCII; the escaping of both members is shown
  // through the record that WriteError writes.
  WriteJSON(resp, 418, attest::ErrorResponse{"<script>&", "r\xe2\x80\xa8"});
  EXPECT_EQ(resp.status, 418);
  EXPECT_EQ(resp.Header("Content-Type"), "application/json");
  EXPECT_EQ(resp.Header("Cache-Control"), "no-store");
  int cache_controls = 0;
  for (const auto& [k, v] : resp.headers) cache_controls += k == "Cache-Control";
  EXPECT_EQ(cache_controls, 1);
  EXPECT_EQ(resp.body, R"({"error":"\u003cscript\u003e\u0026","reason":"r\u2028"})" "\n");
}

}  // namespace
}  // namespace tolvek::service
