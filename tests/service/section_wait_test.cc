// A request whose section cannot get the table lock (another request holds it
// across a stalled database) stops waiting when its context is done, and
// answers that the store is unavailable, leaving the tables as they were.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "server_test_support.h"

namespace tolvek::service {
namespace {

using testing_support::TestServer;

constexpr const char* kEvidence =
    R"({"evidence":{"teeType":"sample","report":"AQ==","runtimeData":{"ephemeralPubKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","nonce":"n"}}})";

TEST(SectionWait, ACancelledRequestStopsWaitingForTheTables) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;  // {release} and {renewal} are filled in
    std::string body;
    bool operator_token;
    int want_status;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"status read", "GET", "/v1/releases/{release}", "", true, 503,
       R"({"error":"release store unavailable","reason":"store"})"},
      {"registration", "POST", "/v1/releases", testing_support::ReleaseBody("nonce-waiting-0123456789"), true, 500,
       R"({"error":"cannot persist release","reason":"store"})"},
      {"attestation", "POST", "/v1/releases/{release}/attest", kEvidence, false, 403,
       R"({"error":"release store unavailable","reason":"store"})"},
      {"challenge", "GET", "/v1/renewals/{renewal}/challenge", "", false, 500,
       R"({"error":"cannot persist challenge","reason":"store"})"},
      {"renewal", "POST", "/v1/renewals/{renewal}", kEvidence, false, 503,
       R"({"error":"release store unavailable","reason":"store"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    auto shared = ts.AttachShared();
    auto reg = ts.DoAuth("POST", "/v1/releases", testing_support::ReleaseBody("nonce-held-0123456789"));
    ASSERT_EQ(reg.status, 201);
    const std::string release_id(json::ParseFirst(reg.body)->as_object().at("releaseId").as_string());
    RenewalRecord rec;
    rec.id = std::string(64, 'c');
    rec.pub_key = Bytes(32, 0);
    rec.renew_until = ts.clock.Now().Add(std::chrono::hours(1));
    ts.srv->Ledger().Apply(StoreEvent{.op = "renewal", .renewal = rec});
    const std::size_t committed = shared->committed.size();

    std::string path = c.path;
    if (auto at = path.find("{release}"); at != std::string::npos) path.replace(at, 9, release_id);
    if (auto at = path.find("{renewal}"); at != std::string::npos) path.replace(at, 9, rec.id);
    net::Request req;
    req.method = c.method;
    req.target = path;
    req.path = path;
    req.body = c.body;
    req.remote = "127.0.0.1:40000";
    if (c.operator_token) req.headers = {{"Authorization", std::string("Bearer ") + testing_support::kToken}};
    req.context = Context::Background();
    req.context->Cancel();  // the client went away, or shutdown cut the request

    net::Response resp;
    {
      // Another request holds the tables; this one must not wait for it.
      MutexLock held(LedgerTestPeer::Mu(ts.ledger()));
      std::thread t([&] { ts.handler(req, resp); });
      t.join();
    }
    EXPECT_EQ(resp.status, c.want_status);
    EXPECT_EQ(resp.body, c.want_body + "\n");
    // Nothing was written or changed.
    EXPECT_EQ(shared->committed.size(), committed);
    auto r = ts.srv->Ledger().FindRelease(release_id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state, ReleaseState::kPending);
    auto n = ts.srv->Ledger().FindRenewal(rec.id);
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(n->challenge.empty());
    EXPECT_TRUE(n->last_attempt.IsZero());
    ts.ledger().Inspect([](const ReleaseTable& releases, const RenewalTable&) { EXPECT_EQ(releases.size(), 1u); });
  }
}

}  // namespace
}  // namespace tolvek::service
