// GET /v1/releases/{id} through the real router.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "server_test_support.h"

namespace tolvek::service {
namespace {

using testing_support::ReleaseBody;
using testing_support::TestServer;
using namespace std::chrono_literals;

// One nonce is reused by every test here; each test builds its own server, so no duplicate-nonce
// refusal arises.
const std::string kNonce = "nonce-0123456789abcdef";

// Registers through the authenticated route and expects 201. It returns the release ID, or an
// empty string if the body does not parse. When asked, it also returns the expiry formatted as the
// server writes it.
std::string Register(TestServer& ts, const std::string& body, std::string* expires_at = nullptr) {
  auto resp = ts.DoAuth("POST", "/v1/releases", body);
  EXPECT_EQ(resp.status, 201) << resp.body;
  auto v = json::ParseAll(resp.body);
  attest::ReleaseResponse rr;
  if (!v || !attest::ReadJson(*v, true, rr)) return "";
  if (expires_at != nullptr) *expires_at = rr.expires_at.Format();
  return rr.release_id;
}

TEST(ReleaseStatus, ReportsEachState) {
  struct Case {
    std::string name;
    // Events are applied straight to the ledger, so each state is reached without a real
    // attestation.
    std::vector<StoreEvent> events;  // applied after registration (ID filled in)
    std::string state_members;       // expected "state" (and "reason") members
  };
  const std::vector<Case> cases = {
      {"pending", {}, R"("state":"pending")"},
      {"attesting", {{.op = "claim"}}, R"("state":"attesting")"},
      {"handed back", {{.op = "claim"}, {.op = "unclaim"}}, R"("state":"pending")"},
      {"released", {{.op = "claim"}, {.op = "consume"}}, R"("state":"released")"},
      {"failed with the denial's reason", {{.op = "claim"}, {.op = "consume", .reason = "measurement"}},
       R"("state":"failed","reason":"measurement")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    std::string expires_at;
    const std::string id = Register(ts, ReleaseBody(kNonce), &expires_at);
    for (StoreEvent e : c.events) {
      e.id = id;
      e.at = ts.clock.Now();
      ts.srv->Ledger().Apply(e);
    }
    auto resp = ts.DoAuth("GET", "/v1/releases/" + id);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.Header("Content-Type"), "application/json");
    EXPECT_EQ(resp.Header("Cache-Control"), "no-store");
    // The whole body is compared, so member order is fixed: releaseId, state (and reason),
    // namespace, session, expiresAt, then a trailing newline.
    EXPECT_EQ(resp.body, R"({"releaseId":")" + id + "\"," + c.state_members +
                             R"(,"namespace":"ns1","session":"sess1","expiresAt":")" + expires_at + "\"}\n");
  }
}

TEST(ReleaseStatus, ExpiresAtMatchesTheRegistrationInUTC) {
  TestServer ts;
  // The clock carries a -05:00 offset and a nanosecond part. The expiry, 15 minutes after
  // registration, must still come out in UTC with all nine fractional digits.
  ts.clock.Set(Time::FromUnix(1767225600, 123456789, -5 * 3600));
  std::string registered;
  const std::string id = Register(ts, ReleaseBody(kNonce), &registered);
  EXPECT_EQ(registered, "2026-01-01T00:15:00.123456789Z");
  auto resp = ts.DoAuth("GET", "/v1/releases/" + id);
  ASSERT_EQ(resp.status, 200);
  EXPECT_NE(resp.body.find(R"("expiresAt":"2026-01-01T00:15:00.123456789Z")"), std::string::npos) << resp.body;
}

TEST(ReleaseStatus, Refusals) {
  TestServer ts;
  const std::string id = Register(ts, ReleaseBody(kNonce));
  struct Case {
    std::string name;
    std::string path;
    bool auth;
    int status;
    std::string body;
  };
  // Both refusals end with a newline, like every JSON answer.
  const std::string unauth = R"({"error":"missing or invalid bearer token","reason":"unauthorized"})" "\n";
  const std::string unknown = R"({"error":"unknown or expired release","reason":"unknown-release"})" "\n";
  const std::vector<Case> cases = {
      {"no token, registered ID", "/v1/releases/" + id, false, 401, unauth},
      {"no token, unknown ID: the token is checked first", "/v1/releases/nope", false, 401, unauth},
      {"unknown ID", "/v1/releases/0123456789abcdef0123456789abcdef", true, 404, unknown},
      {"ID in upper case", "/v1/releases/" + [&] {
         std::string up = id;
         for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return up;
       }(),
       true, 404, unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = c.auth ? ts.DoAuth("GET", c.path) : ts.Do("GET", c.path);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    EXPECT_EQ(resp.Header("Cache-Control"), "no-store");
  }
}

TEST(ReleaseStatus, AnExpiredReleaseAnswersUntilItIsCollected) {
  TestServer ts;
  const std::string id = Register(ts, ReleaseBody(kNonce));
  // 20 minutes is past the 15-minute release lifetime. The release still answers until GC collects
  // it.
  ts.clock.Advance(20min);
  EXPECT_EQ(ts.DoAuth("GET", "/v1/releases/" + id).status, 200);
  ts.srv->GC();
  EXPECT_EQ(ts.DoAuth("GET", "/v1/releases/" + id).status, 404);
}

TEST(ReleaseStatus, WritesHtmlSafeJson) {
  TestServer ts;
  const std::string id =
      Register(ts, R"({"namespace":"<b>&amp;</b>","agent":"a","session":"s\u2028","ttlSeconds":1,"nonce":")" + kNonce +
                       "\"}");
  auto resp = ts.DoAuth("GET", "/v1/releases/" + id);
  ASSERT_EQ(resp.status, 200);
  EXPECT_NE(resp.body.find(R"("namespace":"\u003cb\u003e\u0026amp;\u003c/b\u003e","session":"s\u2028")"),
            std::string::npos)
      << resp.body;
  EXPECT_EQ(resp.body.back(), '\n');
}

TEST(ReleaseStatus, SharedModeRefreshesUnlessConsumed) {
  TestServer ts;
  auto shared = ts.AttachShared();
  const std::string id = Register(ts, ReleaseBody(kNonce));
  // Another replica burned it; this replica learns of it on the query.
  shared->others.push_back({.op = "consume", .id = id, .reason = "debug"});
  // The refresh runs without the table lock held (the journal takes it to
  // apply what it fetched).
  const int refreshes = shared->refresh_calls;
  // This query triggers exactly one refresh and reports the other replica's failure reason.
  auto resp = ts.DoAuth("GET", "/v1/releases/" + id);
  ASSERT_EQ(resp.status, 200);
  EXPECT_NE(resp.body.find(R"("state":"failed","reason":"debug")"), std::string::npos) << resp.body;
  EXPECT_EQ(shared->refresh_calls, refreshes + 1);
  // Consumed is final: later queries cost no refresh.
  EXPECT_EQ(ts.DoAuth("GET", "/v1/releases/" + id).status, 200);
  EXPECT_EQ(shared->refresh_calls, refreshes + 1);
}

}  // namespace
}  // namespace tolvek::service
