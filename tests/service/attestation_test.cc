// The attestation handler's ways out that the end-to-end suite cannot reach
// cheaply: expiry (injected clock), an unreachable verifier, and a verifier
// that throws. Each checks what becomes of the release and what is written.
#include <gtest/gtest.h>

#include <stdexcept>

#include "attest/error.h"
#include "base/json.h"
#include "server_test_support.h"

namespace tolvek::service {
namespace {

using testing_support::TestServer;

// A verifier that answers what the test tells it to.
class ScriptedVerifier : public attest::Verifier {
 public:
  enum class Mode { kUnavailable, kRefuse, kThrow };
  explicit ScriptedVerifier(Mode m) : mode_(m) {}
  Result<attest::Claims> Verify(const Context&, const attest::Evidence&, const std::string&) const override {
    ++calls;
    switch (mode_) {
      case Mode::kUnavailable:
        return std::unexpected(attest::MakeError(attest::kVerifierUnavailable, "attestation service status 502"));
      case Mode::kRefuse:
        return std::unexpected(attest::MakeError(attest::kBinding, "evidence reportData != SHA-512(nonce || ephemeralPubKey)"));
      case Mode::kThrow:
        throw std::runtime_error("verifier bug");
    }
    return Fail("unreachable");
  }
  mutable int calls = 0;

 private:
  Mode mode_;
};

constexpr const char* kEvidence =
    R"({"evidence":{"teeType":"sample","report":"AQ==","runtimeData":{"ephemeralPubKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","nonce":"n"}}})";

std::string Register(TestServer& ts, const std::string& nonce) {
  auto resp = ts.DoAuth("POST", "/v1/releases", testing_support::ReleaseBody(nonce));
  EXPECT_EQ(resp.status, 201) << resp.body;
  auto v = json::ParseFirst(resp.body);
  return std::string(v->as_object().at("releaseId").as_string());
}

std::string Reason(const net::Response& r) {
  auto v = json::ParseFirst(r.body);
  return std::string(v->as_object().at("reason").as_string());
}

TEST(Attestation, ExpiredReleaseIsRemovedThenUnknown) {
  TestServer ts;
  auto journal = ts.AttachLocal();
  const std::string id = Register(ts, "nonce-0123456789abcdef");
  ts.clock.Advance(std::chrono::minutes(15) + std::chrono::nanoseconds(1));
  auto first = ts.Do("POST", "/v1/releases/" + id + "/attest", kEvidence);
  EXPECT_EQ(first.status, 403);
  EXPECT_EQ(Reason(first), "expired");
  EXPECT_FALSE(ServerTestPeer::LookupRelease(*ts.srv, id).has_value());
  auto second = ts.Do("POST", "/v1/releases/" + id + "/attest", kEvidence);
  EXPECT_EQ(Reason(second), "unknown-release");
  // Removal on expiry writes nothing; only the registration is in the journal.
  ASSERT_EQ(journal->appended.size(), 1u);
  EXPECT_EQ(journal->appended[0].op, "release");
  EXPECT_EQ(ts.srv->Counters().failures["expired"], 1u);
}

TEST(Attestation, UnavailableVerifierHandsTheReleaseBack) {
  TestServer ts;
  auto journal = ts.AttachLocal();
  auto v = std::make_shared<ScriptedVerifier>(ScriptedVerifier::Mode::kUnavailable);
  ts.srv->verifier = v;
  const std::string id = Register(ts, "nonce-0123456789abcdef");
  for (int i = 0; i < 2; ++i) {  // handed back each time, so it can be tried again
    auto resp = ts.Do("POST", "/v1/releases/" + id + "/attest", kEvidence);
    EXPECT_EQ(resp.status, 503);
    EXPECT_EQ(resp.body, R"({"error":"verifier unavailable","reason":"verifier-unavailable"})" "\n");
    auto r = ServerTestPeer::LookupRelease(*ts.srv, id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state, ReleaseState::kPending);
    EXPECT_TRUE(r->fail_reason.empty());
  }
  EXPECT_EQ(v->calls, 2);
  EXPECT_EQ(journal->appended.size(), 1u);  // nothing but the registration
  EXPECT_EQ(ts.srv->Counters().failures["verifier-unavailable"], 2u);
  EXPECT_EQ(ts.logs.WithMsg("verifier unavailable").size(), 2u);
}

TEST(Attestation, RefusalBurnsAndIsJournaled) {
  TestServer ts;
  auto journal = ts.AttachLocal();
  ts.srv->verifier = std::make_shared<ScriptedVerifier>(ScriptedVerifier::Mode::kRefuse);
  const std::string id = Register(ts, "nonce-0123456789abcdef");
  auto resp = ts.Do("POST", "/v1/releases/" + id + "/attest", kEvidence);
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(Reason(resp), "binding");
  ASSERT_EQ(journal->appended.size(), 2u);
  EXPECT_EQ(journal->appended[1].op, "consume");
  EXPECT_EQ(journal->appended[1].reason, "binding");
  auto again = ts.Do("POST", "/v1/releases/" + id + "/attest", kEvidence);
  EXPECT_EQ(Reason(again), "replay");
}

TEST(Attestation, ExceptionAfterTheClaimStillClosesIt) {
  TestServer ts;
  auto journal = ts.AttachLocal();
  ts.srv->verifier = std::make_shared<ScriptedVerifier>(ScriptedVerifier::Mode::kThrow);
  const std::string id = Register(ts, "nonce-0123456789abcdef");
  EXPECT_THROW(ts.Do("POST", "/v1/releases/" + id + "/attest", kEvidence), std::runtime_error);
  auto r = ServerTestPeer::LookupRelease(*ts.srv, id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, ReleaseState::kConsumed);
  EXPECT_EQ(r->fail_reason, "attestation_failed");
  ASSERT_EQ(journal->appended.size(), 2u);
  EXPECT_EQ(journal->appended[1].op, "consume");
  EXPECT_EQ(journal->appended[1].reason, "attestation_failed");
}

TEST(Attestation, SharedStoreFailureDuringClaimIsStore403) {
  TestServer ts;
  const std::string id = Register(ts, "nonce-0123456789abcdef");
  auto shared = ts.AttachShared();
  shared->fail_exclusive = true;
  auto resp = ts.Do("POST", "/v1/releases/" + id + "/attest", kEvidence);
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(resp.body, R"({"error":"release store unavailable","reason":"store"})" "\n");
  EXPECT_EQ(ServerTestPeer::LookupRelease(*ts.srv, id)->state, ReleaseState::kPending);
}

}  // namespace
}  // namespace tolvek::service
