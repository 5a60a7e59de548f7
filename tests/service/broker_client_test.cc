// The identity broker client against a real HTTP server on 127.0.0.1 standing
// in for the broker.
#include "service/broker_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/text.h"
#include "net/http.h"
#include "test_broker.h"

namespace tolvek::service {
namespace {

using namespace std::chrono_literals;

// The bearer secret passed to every MintToken call here; the request tests expect it back in one
// Authorization header after "Bearer ".
constexpr const char* kBrokerToken = "s3cret-broker-token";

using testing_support::Answer;
using testing_support::TestBroker;

// The baseline request has the required identity members and no optional ones. The first request
// case leaves it unchanged and expects "scopes":null, so scopes start out flagged as null here.
// Every case edits a copy of this request.
attest::ReleaseRequest MinimalRequest() {
  attest::ReleaseRequest r;
  r.ns = "prod";
  r.agent = "agent-7";
  r.session = "sess-1";
  r.user = "alice";
  r.tier = "gold";
  r.ttl_seconds = 600;
  return r;
}

// Each call builds its own HttpClient with the given timeout, so no test's timeout reaches
// another. The 10 s default is far beyond any normal exchange; only the timeout and context tests
// pass something that ends a call early. The context is held by shared_ptr so a caller can keep it
// and cancel it, and it is dereferenced because MintToken takes a reference.
Result<SecretBytes> Mint(const std::string& url, const attest::ReleaseRequest& req = MinimalRequest(),
                         std::chrono::milliseconds timeout = 10s,
                         std::shared_ptr<Context> ctx = Context::Background()) {
  net::HttpClient client(timeout);
  return MintToken(client, url, kBrokerToken, req, *ctx);
}

// Every value of a header, names matched without regard to case.
std::vector<std::string> HeaderValues(const net::Request& req, std::string_view name) {
  // All matching values are collected, not just the first. Because the expected vectors hold
  // exactly one element, a header sent twice fails the test.
  std::vector<std::string> out;
  for (const auto& [k, v] : req.headers) {
    if (EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

// Copies the token bytes into a string for comparisons and failure messages.
std::string Text(const SecretBytes& b) { return std::string(AsChars(b.span())); }

class BrokerClientTest : public ::testing::Test {
 protected:
  // Runs once before any test of the suite creates an HttpClient.
  static void SetUpTestSuite() { net::GlobalInit(); }
};

// ---------------------------------------------------------------- request --

TEST_F(BrokerClientTest, SendsTheIdentityMembersWithTheirOmitRules) {
  // The edit changes a copy of MinimalRequest. want_body is both the exact output of
  // BrokerTokenRequestJson and the exact body the broker must receive.
  struct Case {
    std::string name;
    std::function<void(attest::ReleaseRequest&)> edit;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"scopes absent is null",
       [](attest::ReleaseRequest&) {},
       R"({"namespace":"prod","agent":"agent-7","session":"sess-1","user":"alice","scopes":null,)"
       R"("tier":"gold","ttlSeconds":600})"},
      {"empty scopes list stays a list",
       [](attest::ReleaseRequest& r) { r.scopes_null = false; },
       R"({"namespace":"prod","agent":"agent-7","session":"sess-1","user":"alice","scopes":[],)"
       R"("tier":"gold","ttlSeconds":600})"},
      {"scopes given without the flag are still sent",
       [](attest::ReleaseRequest& r) { r.scopes = {"read"}; },
       R"({"namespace":"prod","agent":"agent-7","session":"sess-1","user":"alice","scopes":["read"],)"
       R"("tier":"gold","ttlSeconds":600})"},
      {"empty optional members are left out, nonce and renewUntil never sent",
       [](attest::ReleaseRequest& r) {
         r.scopes_null = false;
         // Empty groups and taints are dropped from the body while an empty scopes list stays [].
         // The nonce and renew_until are set but never appear.
         r.lineage.Mutable().groups = {};
         r.lineage.Mutable().inherited_taints = {};
         r.nonce = "n0nce";
         r.renew_until = Time::FromUnix(1900000000, 0);
       },
       R"({"namespace":"prod","agent":"agent-7","session":"sess-1","user":"alice","scopes":[],)"
       R"("tier":"gold","ttlSeconds":600})"},
      {"every member, in order, HTML-safe",
       [](attest::ReleaseRequest& r) {
         r.user = "<a&b>";
         r.scopes_null = false;
         r.scopes = {"read", "write"};
         // The largest int64 must come out digit for digit. A double cannot hold it exactly and
         // would change the printed value.
         r.ttl_seconds = 9223372036854775807;
         r.lineage.Mutable().groups = {"ops", "dev"};
         r.lineage.Mutable().principal_verified = "oidc";
         r.lineage.Mutable().parent_session = "sess-0";
         r.lineage.Mutable().fork_root = "root-1";
         r.lineage.Mutable().inherited_taints = {"t1"};
         r.nonce = "n0nce";
         r.renew_until = Time::FromUnix(1900000000, 0);
       },
       R"({"namespace":"prod","agent":"agent-7","session":"sess-1","user":"\u003ca\u0026b\u003e",)"
       R"("scopes":["read","write"],"tier":"gold","ttlSeconds":9223372036854775807,"groups":["ops","dev"],)"
       R"("principalVerified":"oidc","parentSession":"sess-0","forkRoot":"root-1","inheritedTaints":["t1"]})"},
  };

  // Each case checks the serializer directly, then checks what actually went over the wire, so the
  // two cannot drift apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    attest::ReleaseRequest req = MinimalRequest();
    c.edit(req);
    EXPECT_EQ(BrokerTokenRequestJson(req), c.want_body);

    // A new broker per case keeps Requests() limited to this case's exchange.
    TestBroker broker(Answer(200, R"({"token":"tok"})"));
    auto got = Mint(broker.URL(), req);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto reqs = broker.Requests();
    // Exactly one request, so the client made no retry.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/token");
    EXPECT_EQ(HeaderValues(reqs[0], "Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(HeaderValues(reqs[0], "Authorization"), std::vector<std::string>{std::string("Bearer ") + kBrokerToken});
    EXPECT_EQ(reqs[0].body, c.want_body);
  }
}

TEST_F(BrokerClientTest, TokenPathIsAppendedToTheConfiguredBase) {
  // The caller hands in the base without its trailing slash; what is appended
  // is exactly "/v1/token", after any path the base carries.
  struct Case {
    std::string suffix;
    std::string want_target;
  };
  // The bare server URL yields "/v1/token", and a base of "/broker" yields "/broker/v1/token".
  for (const auto& c : std::vector<Case>{{"", "/v1/token"}, {"/broker", "/broker/v1/token"}}) {
    SCOPED_TRACE(c.suffix);
    TestBroker broker(Answer(200, R"({"token":"tok"})"));
    auto got = Mint(broker.URL() + c.suffix);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto reqs = broker.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.want_target);
  }
}

// ----------------------------------------------------------------- answer --

TEST_F(BrokerClientTest, ReadsTheTokenOrRefusesTheAnswer) {
  // An empty want_token means the call must fail. It is then checked against the whole message,
  // against a leading prefix, or both, depending on which fields are non-empty.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want_token;       // set: success with this token
    std::string want_error;       // set: exactly this error
    std::string want_error_prefix;  // set: an error beginning with this
  };
  // The rules traced: statuses 200 through 299 succeed (201 and 299 pass, 300 fails). Any other
  // status is "broker status N" whatever the body says. Unparsable, non-object or mistyped bodies
  // give "broker response: " followed by parser text. A well-formed body with no non-empty token
  // or access_token gives "broker response has no token".
  const std::vector<Case> cases = {
      {"token", 200, R"({"token":"abc"})", "abc", "", ""},
      {"access_token with 201", 201, R"({"access_token":"xyz"})", "xyz", "", ""},
      {"empty token falls back to access_token", 200, R"({"token":"","access_token":"xyz"})", "xyz", "", ""},
      {"token wins over access_token", 200, R"({"token":"t","access_token":"a"})", "t", "", ""},
      {"member names match without regard to case", 200, R"({"TOKEN":"upper"})", "upper", "", ""},
      {"unknown members are ignored", 200, R"({"expiresIn":60,"token":"t","meta":{"x":[1]}})", "t", "", ""},
      {"highest success status", 299, R"({"token":"t"})", "t", "", ""},
      {"trailing white space", 200, "{\"token\":\"t\"}\r\n", "t", "", ""},
      {"trailing data after the object", 200, R"({"token":"t"} {"token":"u"})", "", "", "broker response: "},
      {"empty object", 200, "{}", "", "broker response has no token", ""},
      {"both empty", 200, R"({"token":"","access_token":""})", "", "broker response has no token", ""},
      {"null document", 200, "null", "", "broker response has no token", ""},
      {"not JSON", 200, "<html>oops</html>", "", "", "broker response: "},
      {"empty body", 200, "", "", "", "broker response: "},
      {"truncated JSON", 200, R"({"token":"ab)", "", "", "broker response: "},
      {"token of the wrong type", 200, R"({"token":42})", "", "", "broker response: "},
      {"array document", 200, R"(["abc"])", "", "", "broker response: "},
      {"not found, whatever the body", 404, R"({"token":"abc"})", "", "broker status 404", ""},
      {"server error", 500, "boom", "", "broker status 500", ""},
      {"unauthorized", 401, "", "", "broker status 401", ""},
      {"first status past success", 300, R"({"token":"abc"})", "", "broker status 300", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestBroker broker(Answer(c.status, c.body));
    auto got = Mint(broker.URL());
    if (!c.want_token.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(Text(*got), c.want_token);
      continue;
    }
    // The streamed token text is evaluated only when the assertion fails, which is exactly when
    // got holds a value.
    ASSERT_FALSE(got.has_value()) << "token: " << Text(*got);
    if (!c.want_error.empty()) {
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
    if (!c.want_error_prefix.empty()) {
      // rfind with position 0 matches only at the start, so this is a prefix test.
      EXPECT_EQ(got.error().Message().rfind(c.want_error_prefix, 0), 0u) << got.error().Message();
      // A message longer than the prefix shows that the parser's own text was appended.
      EXPECT_GT(got.error().Message().size(), c.want_error_prefix.size()) << "parser text missing";
      EXPECT_NE(got.error().Cause(), nullptr) << "parser error not kept reachable";
    }
  }
}

TEST_F(BrokerClientTest, ReadsAtMostOneMebibyteOfTheAnswer) {
  // A valid answer of exactly the limit is read whole; one byte more is cut off
  // at the limit and no longer parses.
  const std::string head = R"({"token":")";
  const std::string tail = R"("})";
  struct Case {
    std::size_t total;
    bool want_ok;
  };
  // The three sizes are exactly the limit, one byte over, and 256 KiB over.
  for (const auto& c : std::vector<Case>{{kBrokerMaxResponseBytes, true},
                                         {kBrokerMaxResponseBytes + 1, false},
                                         {kBrokerMaxResponseBytes + (256 << 10), false}}) {
    SCOPED_TRACE(c.total);
    // The token length makes the whole body exactly c.total bytes. The head {"token":" is 10 bytes
    // and the tail "} is 2, so the token is total minus 12.
    std::string token(c.total - head.size() - tail.size(), 'A');
    TestBroker broker(Answer(200, head + token + tail));
    auto got = Mint(broker.URL());
    if (c.want_ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // The token size matches, so no byte at the limit was dropped.
      EXPECT_EQ(got->size(), token.size());
    } else {
      ASSERT_FALSE(got.has_value());
      // A body cut at the limit loses its closing characters, so it fails to parse and reports
      // "broker response: ".
      EXPECT_EQ(got.error().Message().rfind("broker response: ", 0), 0u) << got.error().Message();
    }
  }
}

TEST_F(BrokerClientTest, NeverFollowsRedirects) {
  // The redirect target would hand out a token; following it would also carry
  // the bearer token to wherever the Location points.
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // Only /elsewhere hands out a token, so any success would mean the redirect was followed.
    TestBroker broker([status](TestBroker& b, const net::Request& req, net::Response& resp) {
      if (req.path == "/elsewhere") {
        resp.status = 200;
        resp.body = R"({"token":"stolen"})";
        return;
      }
      resp.status = status;
      resp.SetHeader("Location", b.URL() + "/elsewhere");
    });
    auto got = Mint(broker.URL());
    ASSERT_FALSE(got.has_value());
    // A redirect status is reported like any other status outside 2xx.
    EXPECT_EQ(got.error().Message(), "broker status " + std::to_string(status));
    auto reqs = broker.Requests();
    // Exactly one request, to /v1/token, shows the Location was never visited.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v1/token");
  }
}

// -------------------------------------------------------------- transport --

TEST_F(BrokerClientTest, TransportErrorsPassThroughUnchanged) {
  // A port that was just bound and released: nothing listens there.
  std::string dead_url;
  {
    TestBroker gone(Answer(200, R"({"token":"t"})"));
    // The broker is destroyed when this block ends, so the URL points at a port with no listener.
    dead_url = gone.URL();
  }
  // The three URLs are a port with no listener, text that is not a URL, and a port above 65535.
  for (const std::string& url : {dead_url, std::string("not a url"), std::string("http://127.0.0.1:99999")}) {
    SCOPED_TRACE(url);
    auto got = Mint(url);
    ASSERT_FALSE(got.has_value());
    const std::string& msg = got.error().Message();
    // The message must not start with "broker", so transport failures reach the caller as the HTTP
    // layer gave them, not wrapped like broker answers.
    EXPECT_NE(msg.rfind("broker", 0), 0u) << "transport error was rewrapped: " << msg;
  }
}

TEST_F(BrokerClientTest, SlowBrokerEndsAtTheClientTimeout) {
  TestBroker broker([](TestBroker& b, const net::Request&, net::Response& resp) {
    // The handler holds before giving its body. The test expects the 200 ms client timeout to end
    // the call with a "deadline" error first.
    b.Hold();
    resp.body = R"({"token":"late"})";
  });
  auto got = Mint(broker.URL(), MinimalRequest(), 200ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is("deadline")) << got.error().Message();
}

TEST_F(BrokerClientTest, ContextEndsTheExchange) {
  // The client's own timeout is far away; only the context can end these.
  struct Case {
    std::string name;
    // Each case makes a fresh context, so a cancelled one never reaches the next case.
    std::function<std::shared_ptr<Context>()> make;
    // When set, a second thread cancels the context once the broker reports that the request
    // arrived. This lands the cancellation while the client waits for the answer.
    bool cancel_when_request_arrives;
    std::string want_kind;
  };
  const std::vector<Case> cases = {
      {"cancelled while waiting for the answer", [] { return Context::Background(); }, true, "canceled"},
      {"cancelled before the call",
       [] {
         auto c = Context::Background();
         c->Cancel();
         return c;
       },
       false, "canceled"},
      {"context deadline", [] { return Context::WithTimeout(Context::Background(), 200ms); }, false, "deadline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestBroker broker([](TestBroker& b, const net::Request&, net::Response& resp) {
      b.Hold();
      resp.body = R"({"token":"late"})";
    });
    auto ctx = c.make();
    std::thread canceller;
    if (c.cancel_when_request_arrives) {
      canceller = std::thread([&] {
        // The context is cancelled only if WaitForRequest reports a request.
        if (broker.WaitForRequest()) ctx->Cancel();
      });
    }
    // The 120 s client timeout is far off, so only the context can end this call.
    auto got = Mint(broker.URL(), MinimalRequest(), 120s, ctx);
    // The thread is joined before the assertions. An ASSERT returning while a std::thread is still
    // joinable would destroy it and call std::terminate.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(c.want_kind)) << got.error().Message();
  }
}

TEST_F(BrokerClientTest, ConcurrentCallsShareOneClient) {
  TestBroker broker([](TestBroker&, const net::Request& req, net::Response& resp) {
    // Echo the session back so each caller can tell its own answer.
    auto at = req.body.find("\"session\":\"");
    // 11 is the length of "session":" with its quotes. For a body containing "session":"s3", start
    // points at s and the answer is {"token":"tok-s3"}.
    auto start = at + 11;
    resp.body = "{\"token\":\"tok-" + req.body.substr(start, req.body.find('"', start) - start) + "\"}";
  });
  // A single client is used by all callers at once.
  net::HttpClient client(10s);
  constexpr int kCallers = 8;
  // Each thread writes only its own slot, so the vector needs no lock.
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      auto req = MinimalRequest();
      req.session = "s" + std::to_string(i);
      auto r = MintToken(client, broker.URL(), kBrokerToken, req, *Context::Background());
      // Failures are stored as text so a mismatch prints the error message.
      got[i] = r ? Text(*r) : "error: " + r.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  // Each caller must get the token echoing its own session, so no answer crossed over to another
  // caller.
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], "tok-s" + std::to_string(i));
}

}  // namespace
}  // namespace tolvek::service
