/*
 * Drives Router directly, with no network, by filling in a Request's method and path and reading
 * back the Response it writes. A parameterised table over one shared route table covers matching,
 * wildcard capture, HEAD answered by GET, a literal segment beating a wildcard, 405 with an Allow
 * list, and 404 for unknown or unclean paths. Separate tests cover segment decoding,
 * re-registration, patterns without a method, where Find says a handler runs, WrapAll labels, and
 * case-insensitive header lookup.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/http_wire.h"

namespace tolvek::net {
namespace {

// The service's route table plus a few shapes that test precedence.
std::unique_ptr<Router> MakeRouter() {
  // The handlers capture nothing but their tag, so the router can be built once and only read
  // afterwards.
  auto owned = std::make_unique<Router>();
  Router& r = *owned;
  // tag makes a handler that writes its own name followed by every captured path value. A body
  // such as "attest id=abc123" therefore shows both which route matched and what the wildcard
  // took.
  auto tag = [](std::string name) {
    return [name](Request& req, Response& resp) {
      resp.body = name;
      for (const auto& [k, v] : req.path_values) resp.body += " " + k + "=" + v;
    };
  };
  // A pattern is a method, a space and a path, where {name} captures one whole segment.
  r.Handle("POST /v1/releases", tag("create"));
  r.Handle("POST /v1/releases/{id}/attest", tag("attest"));
  r.Handle("GET /v1/releases/{id}", tag("status"));
  r.Handle("GET /v1/renewals/{id}/challenge", tag("challenge"));
  r.Handle("POST /v1/renewals/{id}", tag("renew"));
  r.Handle("GET /healthz", tag("healthz"));
  r.Handle("GET /metrics", tag("metrics"));
  r.Handle("GET /version", tag("version"));
  // These two routes overlap on /things/special/x. The wildcard route is registered first, yet the
  // cases expect the literal one to win.
  r.Handle("GET /things/{a}/{b}", tag("things-ab"));
  r.Handle("GET /things/special/{b}", tag("things-special"));
  // An explicit HEAD route beside a GET one lets the cases show that HEAD prefers it over the GET
  // fallback.
  r.Handle("HEAD /probe", tag("probe-head"));
  r.Handle("GET /probe", tag("probe-get"));
  return owned;
}

// One table row: the request to send, and the status, body and Allow header expected back.
struct RouteCase {
  std::string method;
  std::string path;
  int status;
  std::string body;   // handler tag and path values, or the router's own text
  std::string allow;  // expected Allow header ("" = none)
};

// Readable case names in test listings, instead of the struct's bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.method << " " << c.path; }

// Empty fixture; each instantiated row runs as its own test, and PrintTo names it in listings.
class RouterTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouterTable, Dispatches) {
  // static keeps a single router for every row; rows reach it only through a const reference.
  static const std::unique_ptr<Router> owned = MakeRouter();
  const Router& router = *owned;
  const RouteCase& c = GetParam();
  Request req;
  req.method = c.method;
  req.path = c.path;
  Response resp;
  router.Serve(req, resp);
  EXPECT_EQ(resp.status, c.status);
  EXPECT_EQ(resp.body, c.body);
  EXPECT_EQ(resp.Header("Allow"), c.allow);
  // Only the router's own answers are checked for a content type, since the tag handlers set none.
  if (c.status == 404 || c.status == 405) {
    EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Exact bodies of the router's own 404 and 405 answers, trailing newline included.
const char* const kNotFound = "404 page not found\n";
const char* const kNotAllowed = "Method Not Allowed\n";

// Rows that need care: lowercase "get" gets 405, because the path is known but method words are
// matched exactly. "/healthz/" with a trailing slash is 404. HEAD on a POST-only route is 405 with
// only POST allowed. A GET route's Allow list also names HEAD.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouterTable,
    ::testing::Values(
        // Matches and wildcard values.
        RouteCase{"POST", "/v1/releases", 200, "create", ""},
        RouteCase{"POST", "/v1/releases/abc123/attest", 200, "attest id=abc123", ""},
        RouteCase{"GET", "/v1/releases/abc123", 200, "status id=abc123", ""},
        RouteCase{"GET", "/v1/renewals/r1/challenge", 200, "challenge id=r1", ""},
        RouteCase{"POST", "/v1/renewals/r1", 200, "renew id=r1", ""},
        RouteCase{"GET", "/healthz", 200, "healthz", ""},
        // GET answers HEAD; an explicit HEAD route wins over it.
        RouteCase{"HEAD", "/healthz", 200, "healthz", ""},
        RouteCase{"HEAD", "/v1/releases/x", 200, "status id=x", ""},
        RouteCase{"HEAD", "/probe", 200, "probe-head", ""},
        RouteCase{"GET", "/probe", 200, "probe-get", ""},
        // A literal segment is more specific than a wildcard.
        RouteCase{"GET", "/things/special/z", 200, "things-special b=z", ""},
        RouteCase{"GET", "/things/other/z", 200, "things-ab a=other b=z", ""},
        // Known path, other method: 405 with the accepted methods.
        RouteCase{"GET", "/v1/releases", 405, kNotAllowed, "POST"},
        RouteCase{"POST", "/v1/releases/abc", 405, kNotAllowed, "GET, HEAD"},
        RouteCase{"DELETE", "/v1/renewals/r1", 405, kNotAllowed, "POST"},
        RouteCase{"POST", "/healthz", 405, kNotAllowed, "GET, HEAD"},
        RouteCase{"PUT", "/probe", 405, kNotAllowed, "GET, HEAD"},
        RouteCase{"HEAD", "/v1/releases", 405, kNotAllowed, "POST"},
        // Unknown paths.
        RouteCase{"GET", "/", 404, kNotFound, ""},
        RouteCase{"GET", "/nope", 404, kNotFound, ""},
        RouteCase{"GET", "/healthz/", 404, kNotFound, ""},
        RouteCase{"GET", "/v1/releases/a/b", 404, kNotFound, ""},
        RouteCase{"GET", "/v1/renewals/r1/challenge/extra", 404, kNotFound, ""},
        RouteCase{"get", "/healthz", 405, kNotAllowed, "GET, HEAD"},
        // A wildcard never takes an empty segment.
        RouteCase{"POST", "/v1/releases//attest", 404, kNotFound, ""},
        RouteCase{"GET", "/v1/releases/", 404, kNotFound, ""},
        // Unclean paths never reach a handler through a wildcard.
        RouteCase{"POST", "/v1/releases/./attest", 404, kNotFound, ""},
        RouteCase{"POST", "/v1/releases/../attest", 404, kNotFound, ""},
        RouteCase{"GET", "/v1/releases/..", 404, kNotFound, ""},
        RouteCase{"GET", "/x/../healthz", 404, kNotFound, ""},
        RouteCase{"GET", "//healthz", 404, kNotFound, ""},
        RouteCase{"GET", "/./healthz", 404, kNotFound, ""},
        RouteCase{"GET", "healthz", 404, kNotFound, ""},
        RouteCase{"OPTIONS", "*", 404, kNotFound, ""}));

// The path as sent is split first and each segment decoded after: an encoded
// slash stays inside its segment (one ID), never a separator.
TEST(Router, SegmentsAreSplitAsSentAndDecodedAfter) {
  // The same route table, built again under this test's own static.
  static const std::unique_ptr<Router> owned = MakeRouter();
  const Router& router = *owned;
  struct Case {
    std::string method;
    std::string raw_path;
    int status;
    std::string body;
  };
  // Splitting happens before decoding. So "/v1/releases/x%2Fattest" has three segments and matches
  // GET /v1/releases/{id} with id "x/attest", giving POST a 405 rather than the attest route.
  // Likewise, "%2e%2e" only becomes ".." inside its segment and is still refused.
  const std::vector<Case> cases = {
      {"GET", "/v1/releases/a%2Fb", 200, "status id=a/b"},
      {"GET", "/v1/releases/a%2fb", 200, "status id=a/b"},
      {"POST", "/v1/releases/x%2Fattest", 405, "Method Not Allowed\n"},
      {"POST", "/v1/releases/x%2Fattest/attest", 200, "attest id=x/attest"},
      {"GET", "/v1/renewals/r%2Fchallenge", 405, "Method Not Allowed\n"},
      {"GET", "/v1/releases/abc%20", 200, "status id=abc "},
      {"GET", "/heal%74hz", 200, "healthz"},
      {"GET", "/v1/releases/%2e%2e", 404, "404 page not found\n"},
      {"GET", "/v1/releases/%2E", 404, "404 page not found\n"},
      {"GET", "/v1/releases/%zz", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.raw_path);
    Request req;
    req.method = c.method;
    req.raw_path = c.raw_path;
    // Sets raw_path as received and path as decoded. When DecodePath fails, as for "%zz", path is
    // set to the raw text and the case expects 404.
    auto decoded = wire::DecodePath(c.raw_path);
    req.path = decoded ? *decoded : c.raw_path;
    Response resp;
    router.Serve(req, resp);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
  }
}

TEST(Router, LaterRegistrationReplacesSamePattern) {
  Router r;
  r.Handle("GET /a", [](Request&, Response& resp) { resp.body = "first"; });
  // Same pattern registered twice: only the later handler answers.
  r.Handle("GET /a", [](Request&, Response& resp) { resp.body = "second"; });
  Request req;
  req.method = "GET";
  req.path = "/a";
  Response resp;
  r.Serve(req, resp);
  EXPECT_EQ(resp.body, "second");
}

TEST(Router, PatternWithoutMethodTakesAnyMethod) {
  Router r;
  // With no method word the pattern matches every method. Neither this handler nor the tag
  // handlers set a status, so the expected 200 is the Response default.
  r.Handle("/any", [](Request& req, Response& resp) { resp.body = req.method; });
  for (const char* m : {"GET", "POST", "PATCH"}) {
    Request req;
    req.method = m;
    req.path = "/any";
    Response resp;
    r.Serve(req, resp);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, m);
  }
}

// Each route says where its handler runs; the router's own 404 and 405
// answers never block, so they run where the request was read.
TEST(Router, FindReportsWhereTheHandlerRuns) {
  Router r;
  auto none = [](Request&, Response&) {};
  // The third argument chooses where the handler runs. Routes registered without it run on the
  // handler thread, as /slow shows.
  r.Handle("GET /fast", none, RunOn::kIoThread);
  r.Handle("POST /slow/{id}", none);
  r.Handle("GET /again", none, RunOn::kIoThread);
  r.Handle("GET /again", none);  // registered again: the later choice holds
  struct Case {
    const char* method;
    const char* path;
    RunOn want;
    const char* route;
  };
  const Case cases[] = {
      {"GET", "/fast", RunOn::kIoThread, "GET /fast"},
      {"HEAD", "/fast", RunOn::kIoThread, "GET /fast"},
      {"POST", "/slow/x", RunOn::kHandlerThread, "POST /slow/{id}"},
      {"GET", "/again", RunOn::kHandlerThread, "GET /again"},
      {"GET", "/slow/x", RunOn::kIoThread, ""},  // 405
      {"GET", "/nowhere", RunOn::kIoThread, ""},  // 404
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    // A stale route value shows that Find overwrites req.route, leaving it empty for 404 and 405.
    req.route = "stale";
    const Router::Match m = r.Find(req);
    // Even for 404 and 405, Find hands back a non-empty handler here, and it runs on the I/O
    // thread.
    ASSERT_NE(m.handler, nullptr);
    EXPECT_TRUE(static_cast<bool>(*m.handler));
    EXPECT_EQ(m.where, c.want);
    EXPECT_EQ(req.route, c.route);
  }
}

// WrapAll reaches every route and the router's own answer, each with its label.
TEST(Router, WrapAllLabelsRoutesAndTheRoutersOwnAnswer) {
  Router r;
  r.Handle("GET /a/{id}", [](Request&, Response& resp) { resp.body = "a"; });
  // WrapAll passes each route's pattern as its label, and an empty label for the router's own
  // answers. The wrapper runs inner first and then sets its header, so the label also appears on
  // 405 and 404 answers.
  r.WrapAll([](const std::string& label, Handler inner) -> Handler {
    return [label, inner = std::move(inner)](Request& req, Response& resp) {
      inner(req, resp);
      resp.SetHeader("X-Label", label.empty() ? "(router)" : label);
    };
  });
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* label;
  };
  const Case cases[] = {
      {"GET", "/a/1", 200, "GET /a/{id}"},
      {"POST", "/a/1", 405, "(router)"},
      {"GET", "/b", 404, "(router)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response resp;
    r.Serve(req, resp);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.Header("X-Label"), c.label);
  }
}

TEST(Messages, HeaderLookupIgnoresCaseAndSetHeaderReplaces) {
  Request req;
  // Two spellings of the same header: lookup ignores case and returns the first one stored,
  // "Bearer a".
  req.headers = {{"authorization", "Bearer a"}, {"AUTHORIZATION", "Bearer b"}, {"X-Other", "1"}};
  EXPECT_EQ(req.Header("Authorization"), "Bearer a");
  EXPECT_EQ(req.Header("x-other"), "1");
  EXPECT_EQ(req.Header("missing"), "");

  Response resp;
  resp.headers = {{"content-type", "a"}, {"X-Keep", "k"}, {"Content-Type", "b"}};
  // SetHeader drops every case variant of the name before adding it, so the three entries become
  // two: X-Keep and the new Content-Type.
  resp.SetHeader("Content-Type", "application/json");
  EXPECT_EQ(resp.headers.size(), 2u);
  EXPECT_EQ(resp.Header("content-type"), "application/json");
  EXPECT_EQ(resp.Header("x-keep"), "k");
}

}  // namespace
}  // namespace tolvek::net
