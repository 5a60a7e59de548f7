// The attestation handler's ways out: expiry (injected clock), an unreachable
// verifier or identity broker, refusals, a verifier that throws, a release
// store that fails at the claim or at the commit, and delivery itself. Each
// checks what becomes of the release and what is written to the store.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "attest/error.h"
#include "attest/key_files.h"
#include "attest/openssl_handles.h"
#include "attest/seal.h"
#include "base/json.h"
#include "cannot_sign_key.h"
#include "server_test_support.h"
#include "test_broker.h"

namespace tolvek::service {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeSharedJournal;
using testing_support::RecordingStore;
using testing_support::TestBroker;
using testing_support::TestServer;

// A verifier that answers what the test tells it to. Tests change `mode` and
// `claims` only between requests.
class ScriptedVerifier : public attest::Verifier {
 public:
  enum class Mode { kUnavailable, kRefuse, kThrow, kSucceed };
  explicit ScriptedVerifier(Mode m) : mode(m) {}
  explicit ScriptedVerifier(attest::Claims c) : mode(Mode::kSucceed), claims(std::move(c)) {}
  Result<attest::Claims> Verify(const Context&, const attest::Evidence&, const std::string&) const override {
    ++calls;
    switch (mode) {
      case Mode::kUnavailable:
        return std::unexpected(attest::MakeError(attest::kVerifierUnavailable, "attestation service status 502"));
      case Mode::kRefuse:
        return std::unexpected(attest::MakeError(attest::kBinding, "evidence reportData != SHA-512(nonce || ephemeralPubKey)"));
      case Mode::kThrow:
        throw std::runtime_error("verifier bug");
      case Mode::kSucceed:
        return claims;
    }
    return Fail("unreachable");
  }
  Mode mode;
  attest::Claims claims;
  mutable int calls = 0;
};

constexpr const char* kEvidence =
    R"({"evidence":{"teeType":"sample","report":"AQ==","runtimeData":{"ephemeralPubKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","nonce":"n"}}})";

std::string Register(TestServer& ts, const std::string& nonce, const std::string& extra = "") {
  auto resp = ts.DoAuth("POST", "/v1/releases", testing_support::ReleaseBody(nonce, extra));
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
  EXPECT_FALSE(ts.srv->Ledger().FindRelease(id).has_value());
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
  ts.srv->SetVerifier(v);
  const std::string id = Register(ts, "nonce-0123456789abcdef");
  for (int i = 0; i < 2; ++i) {  // handed back each time, so it can be tried again
    auto resp = ts.Do("POST", "/v1/releases/" + id + "/attest", kEvidence);
    EXPECT_EQ(resp.status, 503);
    EXPECT_EQ(resp.body, R"({"error":"verifier unavailable","reason":"verifier-unavailable"})" "\n");
    auto r = ts.srv->Ledger().FindRelease(id);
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
  ts.srv->SetVerifier(std::make_shared<ScriptedVerifier>(ScriptedVerifier::Mode::kRefuse));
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
  ts.srv->SetVerifier(std::make_shared<ScriptedVerifier>(ScriptedVerifier::Mode::kThrow));
  const std::string id = Register(ts, "nonce-0123456789abcdef");
  EXPECT_THROW(ts.Do("POST", "/v1/releases/" + id + "/attest", kEvidence), std::runtime_error);
  auto r = ts.srv->Ledger().FindRelease(id);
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
  EXPECT_EQ(ts.srv->Ledger().FindRelease(id)->state, ReleaseState::kPending);
}

// ------------------------------------------------------------- delivery --

constexpr const char* kMintedToken = "minted-identity-token-5b1e";
constexpr const char* kAllowedMeasurement = "abcdef0123456789";

// Claims that pass the reference values of DeliveryRig. The measurement comes
// as a verifier may report it: upper case, with a prefix and blanks around.
attest::Claims GoodClaims() {
  attest::Claims c;
  c.tee = "sample";
  c.measurement = " \t0XABCDEF0123456789 ";
  c.svn = 3;
  return c;
}

// A server on which an attestation can go all the way: a verifier that
// accepts, reference values that its claims satisfy, an identity broker on
// 127.0.0.1 that mints kMintedToken, and the workload's ephemeral key pair.
struct DeliveryRig {
  TestServer ts;
  std::shared_ptr<ScriptedVerifier> verifier = std::make_shared<ScriptedVerifier>(GoodClaims());
  std::atomic<int> broker_status{200};
  std::function<void()> during_mint;  // runs inside the broker's answer; set between requests only
  TestBroker broker{[this](TestBroker&, const net::Request&, net::Response& resp) {
    if (during_mint) during_mint();
    resp.status = broker_status.load();
    resp.SetHeader("Content-Type", "application/json");
    resp.body = std::string(R"({"token":")") + kMintedToken + "\"}";
  }};
  attest::X25519KeyPair key;

  DeliveryRig() {
    auto refs = std::make_shared<attest::ReferenceValues>();
    refs->allowed_measurements = {kAllowedMeasurement};
    refs->tee_types = {"sample"};
    ts.srv->SetRefs(std::move(refs));
    ts.srv->SetVerifier(verifier);
    ts.srv->broker_url = broker.URL();
    auto kp = attest::GenerateX25519KeyPair();
    if (!kp) {
      ADD_FAILURE() << kp.error().Message();
      return;
    }
    key = std::move(*kp);
  }

  // Everything working again: accepting verifier, minting broker.
  void Heal() {
    verifier->mode = ScriptedVerifier::Mode::kSucceed;
    verifier->claims = GoodClaims();
    broker_status = 200;
    during_mint = nullptr;
  }

  net::Response Attest(const std::string& id) {
    attest::AttestRequest body;
    body.evidence.tee_type = "sample";
    body.evidence.report = Bytes{1, 2, 3};
    body.evidence.runtime_data.ephemeral_pub_key = key.public_key;
    body.evidence.runtime_data.nonce = "n";
    return ts.Do("POST", "/v1/releases/" + id + "/attest", attest::ToJson(body));
  }

  // The token in a 200 answer, opened as the workload opens it.
  std::string Opened(const net::Response& resp, const std::string& id) {
    auto v = json::ParseFirst(resp.body);
    if (!v) return "unparsable answer";
    attest::AttestResponse out;
    if (!attest::ReadJson(*v, /*strict=*/false, out)) return "not an attest response";
    auto token = attest::Open(out.sealed, key.private_key.span(), attest::SealAAD(id));
    if (!token) return "cannot open: " + token.error().Message();
    return std::string(AsChars(token->span()));
  }
};

std::vector<std::string> Ops(const std::vector<StoreEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.op);
  return out;
}

// A member's text, or a marker when the member is missing or not text.
std::string Str(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return "(missing)";
  return it->value().is_string() ? std::string(it->value().get_string()) : "(not text)";
}

boost::json::object LogRecord(const std::string& text) {
  auto v = json::ParseFirst(text);
  if (!v || !v->is_object()) {
    ADD_FAILURE() << "log record is not a JSON object: " << text;
    return {};
  }
  return v->as_object();
}

// A store fault at the commit is no verdict on the evidence: nothing left, so
// the release is handed back and can be delivered once the store is healthy.
// Only a release that is gone meanwhile stays gone.
TEST(Attestation, AStoreFaultAtTheCommitHandsTheReleaseBack) {
  struct Case {
    std::string name;
    bool shared;
    // Breaks the commit after the registration was stored.
    std::function<void(DeliveryRig&, RecordingStore::State*, FakeSharedJournal*)> arm;
    std::string want_err;
    std::vector<std::string> want_ops;  // the store's records afterwards
    bool want_pending;                  // handed back (else gone)
    std::vector<std::string> want_retry_ops;  // after a retry with the store healthy
  };
  const std::vector<Case> cases = {
      {"local journal refuses the consume record", false,
       [](DeliveryRig&, RecordingStore::State* local, FakeSharedJournal*) { local->fail_append = true; },
       "release store write: disk full", {"release"}, true, {"release", "consume"}},
      {"shared journal refuses the consume record", true,
       [](DeliveryRig&, RecordingStore::State*, FakeSharedJournal* shared) { shared->fail_append_op = "consume"; },
       "state postgres: append: connection refused", {"release", "claim", "unclaim"}, true,
       {"release", "claim", "unclaim", "claim", "consume"}},
      {"commit of the shared section fails", true,
       [](DeliveryRig& rig, RecordingStore::State*, FakeSharedJournal* shared) {
         rig.during_mint = [shared] { shared->fail_commits = 1; };
       },
       "state postgres: commit: connection reset", {"release", "claim", "unclaim"}, true,
       {"release", "claim", "unclaim", "claim", "consume"}},
      {"shared section cannot be entered, then the database is back", true,
       [](DeliveryRig& rig, RecordingStore::State*, FakeSharedJournal* shared) {
         rig.during_mint = [shared] { shared->fail_exclusives = 1; };
       },
       "state postgres: begin: connection refused", {"release", "claim", "unclaim"}, true,
       {"release", "claim", "unclaim", "claim", "consume"}},
      {"release collected while the token was minted", false,
       [](DeliveryRig& rig, RecordingStore::State*, FakeSharedJournal*) {
         rig.during_mint = [&rig] { rig.ts.srv->Ledger().CollectAt(rig.ts.clock.Now().Add(kReleaseLifetime + 1s)); };
       },
       "release vanished", {"release", "expire"}, false, {"release", "expire"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryRig rig;
    auto [local, shared] = rig.ts.AttachStandIn(c.shared);
    auto ops = [&] { return Ops(c.shared ? shared->committed : local->appended); };
    const std::string id = Register(rig.ts, "nonce-commit-0123456789");
    c.arm(rig, local.get(), shared.get());

    auto resp = rig.Attest(id);
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(resp.body, R"({"error":"cannot persist release state","reason":"store"})" "\n");
    EXPECT_EQ(rig.broker.Requests().size(), 1u);  // minted, then dropped
    auto counters = rig.ts.srv->Counters();
    EXPECT_EQ(counters.success, 0u);
    EXPECT_EQ(counters.failures, (std::map<std::string, std::uint64_t>{{"store", 1}}));
    auto errors = rig.ts.logs.WithMsg("release store");
    ASSERT_EQ(errors.size(), 1u);
    auto rec = LogRecord(errors[0]);
    EXPECT_EQ(Str(rec, "level"), "ERROR");
    EXPECT_EQ(Str(rec, "releaseId"), id);
    EXPECT_EQ(Str(rec, "err"), c.want_err);
    EXPECT_TRUE(rig.ts.logs.WithMsg("attestation decision").empty());
    EXPECT_EQ(ops(), c.want_ops);

    auto r = rig.ts.srv->Ledger().FindRelease(id);
    if (c.want_pending) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->state, ReleaseState::kPending);
      EXPECT_EQ(r->fail_reason, "");
      auto status = rig.ts.DoAuth("GET", "/v1/releases/" + id);
      EXPECT_EQ(status.status, 200);
      EXPECT_NE(status.body.find(R"("state":"pending")"), std::string::npos) << status.body;
    } else {
      EXPECT_FALSE(r.has_value());
    }

    // With the store healthy again the release is delivered once.
    if (local) local->fail_append = false;
    if (shared) shared->fail_append_op.clear();
    rig.Heal();
    auto again = rig.Attest(id);
    if (c.want_pending) {
      EXPECT_EQ(again.status, 200) << again.body;
      EXPECT_EQ(rig.Opened(again, id), kMintedToken);
      EXPECT_EQ(rig.broker.Requests().size(), 2u);
      EXPECT_EQ(rig.ts.srv->Counters().success, 1u);
    } else {
      EXPECT_EQ(again.status, 403);
      EXPECT_EQ(Reason(again), "unknown-release");
      EXPECT_EQ(rig.broker.Requests().size(), 1u);
      EXPECT_EQ(rig.ts.srv->Counters().success, 0u);
    }
    EXPECT_EQ(ops(), c.want_retry_ops);
  }
}

// The commit's record reached the store but its answer was lost: the release
// is not handed back (the hand-back catches up first and finds it consumed),
// so no second attempt can deliver it. It never left, yet reads released.
TEST(Attestation, ACommitWhoseAnswerWasLostIsNeverDeliveredTwice) {
  DeliveryRig rig;
  auto shared = rig.ts.AttachShared();
  const std::string id = Register(rig.ts, "nonce-lostcommit-0123456789");
  rig.during_mint = [&] { shared->lost_commit_answers = 1; };
  auto resp = rig.Attest(id);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, R"({"error":"cannot persist release state","reason":"store"})" "\n");
  EXPECT_EQ(Ops(shared->committed), (std::vector<std::string>{"release", "claim", "consume"}));
  auto r = rig.ts.srv->Ledger().FindRelease(id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, ReleaseState::kConsumed);

  rig.Heal();
  auto again = rig.Attest(id);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, R"({"error":"release already consumed","reason":"replay"})" "\n");
  EXPECT_EQ(rig.broker.Requests().size(), 1u);
  EXPECT_EQ(rig.ts.srv->Counters().success, 0u);
}

// A store fault at the claim refuses the request and leaves the release as it
// was, also when the section's commit failed after the claim was taken here.
TEST(Attestation, AStoreFaultAtTheClaimLeavesTheReleaseAsItWas) {
  struct Case {
    std::string name;
    std::function<void(FakeSharedJournal&)> arm;
  };
  const std::vector<Case> cases = {
      {"section cannot be entered", [](FakeSharedJournal& j) { j.fail_exclusives = 1; }},
      {"claim record refused", [](FakeSharedJournal& j) { j.fail_append_op = "claim"; }},
      {"commit of the claim fails", [](FakeSharedJournal& j) { j.fail_commits = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryRig rig;
    auto shared = rig.ts.AttachShared();
    const std::string id = Register(rig.ts, "nonce-claimfault-0123456789");
    c.arm(*shared);
    auto resp = rig.Attest(id);
    EXPECT_EQ(resp.status, 403);
    EXPECT_EQ(resp.body, R"({"error":"release store unavailable","reason":"store"})" "\n");
    EXPECT_TRUE(rig.broker.Requests().empty());
    auto r = rig.ts.srv->Ledger().FindRelease(id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state, ReleaseState::kPending);
    // No stored claim is left behind to hold the release until it is stale.
    std::size_t claims = 0;
    for (const auto& e : shared->committed) claims += e.op == "claim";
    EXPECT_EQ(claims, 0u);
    shared->fail_append_op.clear();
    auto again = rig.Attest(id);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(rig.Opened(again, id), kMintedToken);
  }
}

// A claim that went stale while this replica waited for the broker was taken
// over by another replica: this one must not commit, deliver, burn or hand it
// back, whatever its own outcome.
TEST(Attestation, AClaimTakenOverElsewhereIsNeitherCommittedNorClosedHere) {
  struct Case {
    std::string name;
    std::function<void(DeliveryRig&)> arm;  // this replica's own outcome
    bool other_consumed;                    // the other replica already delivered
    int want_status;
    ReleaseState want_state;
  };
  const std::vector<Case> cases = {
      {"delivery after the other delivered", [](DeliveryRig&) {}, true, 500, ReleaseState::kConsumed},
      {"delivery while the other attests", [](DeliveryRig&) {}, false, 500, ReleaseState::kAttesting},
      {"broker failure while the other attests", [](DeliveryRig& rig) { rig.broker_status = 503; }, false, 502,
       ReleaseState::kAttesting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryRig rig;
    const std::string id = Register(rig.ts, "nonce-takeover-0123456789");
    auto shared = rig.ts.AttachShared();
    c.arm(rig);
    rig.during_mint = [&] {
      // Another replica's takeover, committed while the token was minted.
      rig.ts.clock.Advance(kStaleClaim + 1s);
      shared->others = {StoreEvent{.op = "claim", .id = id, .at = rig.ts.clock.Now()}};
      if (c.other_consumed) shared->others.push_back(StoreEvent{.op = "consume", .id = id});
    };

    auto resp = rig.Attest(id);
    EXPECT_EQ(resp.status, c.want_status) << resp.body;
    if (c.want_status == 500) {
      EXPECT_EQ(resp.body, R"({"error":"cannot persist release state","reason":"store"})" "\n");
      auto errors = rig.ts.logs.WithMsg("release store");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(Str(LogRecord(errors[0]), "err"), "release claim lost");
    }
    // Only this replica's own claim: no consume, no unclaim of the other's.
    EXPECT_EQ(Ops(shared->committed), (std::vector<std::string>{"claim"}));
    auto r = rig.ts.srv->Ledger().FindRelease(id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state, c.want_state);
    EXPECT_EQ(r->fail_reason, "");
    EXPECT_EQ(rig.ts.srv->Counters().success, 0u);
  }
}

// The answer cannot be signed: no token leaves, so it is a failure (counted,
// logged and shown as one), never a success, and the store's record says the
// same, so that a restart or another replica reads it as failed too.
TEST(Attestation, ASigningFailureIsAFailureNotARelease) {
  struct Case {
    std::string name;
    bool shared;
    std::string extra;  // registration members
    std::vector<std::string> want_ops;
  };
  const std::vector<Case> cases = {
      {"local journal", false, "", {"release", "consume"}},
      {"local journal, renewable", false, R"(,"renewUntil":"2026-01-01T05:00:00Z")", {"release", "consume"}},
      {"shared journal", true, "", {"release", "claim", "consume"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryRig rig;
    auto [local, shared] = rig.ts.AttachStandIn(c.shared);
    rig.ts.srv->SetResponseKey(attest::Ed25519PrivateKeyTestPeer::CannotSign());
    ASSERT_FALSE(rig.ts.srv->Current()->response_key.empty());
    const std::string id = Register(rig.ts, "nonce-sign-0123456789", c.extra);

    auto resp = rig.Attest(id);
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(resp.body, R"({"error":"cannot sign response","reason":"internal"})" "\n");
    auto counters = rig.ts.srv->Counters();
    EXPECT_EQ(counters.success, 0u);
    EXPECT_EQ(counters.failures, (std::map<std::string, std::uint64_t>{{"internal", 1}}));
    EXPECT_EQ(rig.ts.logs.WithMsg("response signing").size(), 1u);
    auto decisions = rig.ts.logs.WithMsg("attestation decision");
    ASSERT_EQ(decisions.size(), 1u);
    auto decision = LogRecord(decisions[0]);
    EXPECT_EQ(Str(decision, "decision"), "deny");
    EXPECT_EQ(Str(decision, "reason"), "internal");
    auto r = rig.ts.srv->Ledger().FindRelease(id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state, ReleaseState::kConsumed);
    EXPECT_EQ(r->fail_reason, "internal");
    rig.ts.ledger().Inspect(
        [](const ReleaseTable&, const RenewalTable& renewals) { EXPECT_EQ(renewals.size(), 0u); });

    // The stored outcome is the failure, with no renewal.
    const std::vector<StoreEvent>& stored = c.shared ? shared->committed : local->appended;
    ASSERT_EQ(Ops(stored), c.want_ops);
    EXPECT_EQ(stored.back().reason, "internal");
    EXPECT_FALSE(stored.back().renewal.has_value());

    // A process that replays the store reads a failure, not a release.
    TestServer restarted;
    for (const StoreEvent& e : stored) restarted.srv->Ledger().Apply(e);
    auto status = restarted.DoAuth("GET", "/v1/releases/" + id);
    EXPECT_EQ(status.status, 200);
    EXPECT_NE(status.body.find(R"("state":"failed","reason":"internal")"), std::string::npos) << status.body;
  }
}

TEST(Attestation, SharedStoreGetsTheClaimThenItsOutcome) {
  struct Event {
    std::string op;
    std::string reason;
  };
  struct Case {
    std::string name;
    std::function<void(DeliveryRig&)> arm;
    int want_status;
    std::string want_reason;  // of the answer; empty for 200
    std::vector<Event> want_events;
    ReleaseState want_state;
    std::string want_fail_reason;
    bool handed_back;  // a second attempt, with everything working, delivers
  };
  const std::vector<Case> cases = {
      {"delivered", [](DeliveryRig&) {}, 200, "", {{"claim", ""}, {"consume", ""}}, ReleaseState::kConsumed, "",
       false},
      {"identity broker failed", [](DeliveryRig& rig) { rig.broker_status = 503; }, 502, "broker",
       {{"claim", ""}, {"unclaim", ""}}, ReleaseState::kPending, "", true},
      {"verifier unavailable",
       [](DeliveryRig& rig) { rig.verifier->mode = ScriptedVerifier::Mode::kUnavailable; }, 503,
       "verifier-unavailable", {{"claim", ""}, {"unclaim", ""}}, ReleaseState::kPending, "", true},
      {"evidence refused", [](DeliveryRig& rig) { rig.verifier->mode = ScriptedVerifier::Mode::kRefuse; }, 403,
       "binding", {{"claim", ""}, {"consume", "binding"}}, ReleaseState::kConsumed, "binding", false},
      {"claims refused", [](DeliveryRig& rig) { rig.verifier->claims.debug_enabled = true; }, 403, "debug",
       {{"claim", ""}, {"consume", "debug"}}, ReleaseState::kConsumed, "debug", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryRig rig;
    const std::string id = Register(rig.ts, "nonce-shared-0123456789");
    auto shared = rig.ts.AttachShared();
    c.arm(rig);

    // Each attempt's records: its claim carries the time of the attempt.
    auto expect_events = [&](std::size_t from, const std::vector<Event>& want, const Time& claimed) {
      ASSERT_EQ(shared->committed.size(), from + want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        const StoreEvent& got = shared->committed[from + i];
        SCOPED_TRACE(got.op);
        EXPECT_EQ(got.op, want[i].op);
        EXPECT_EQ(got.id, id);
        EXPECT_EQ(got.reason, want[i].reason);
        if (got.op == "claim") {
          EXPECT_TRUE(got.at.Equal(claimed)) << got.at.Format();
        } else {
          EXPECT_TRUE(got.at.IsZero()) << got.at.Format();
        }
        EXPECT_FALSE(got.renewal.has_value());
        EXPECT_FALSE(got.release.has_value());
      }
    };

    rig.ts.clock.Advance(7s + 250ms);
    const Time first = rig.ts.clock.Now();
    auto resp = rig.Attest(id);
    EXPECT_EQ(resp.status, c.want_status) << resp.body;
    if (c.want_status == 200) {
      EXPECT_EQ(rig.Opened(resp, id), kMintedToken);
    } else {
      EXPECT_EQ(Reason(resp), c.want_reason);
    }
    expect_events(0, c.want_events, first);
    auto r = rig.ts.srv->Ledger().FindRelease(id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state, c.want_state);
    EXPECT_EQ(r->fail_reason, c.want_fail_reason);

    rig.Heal();
    rig.ts.clock.Advance(3s);
    const Time second = rig.ts.clock.Now();
    auto again = rig.Attest(id);
    if (c.handed_back) {
      EXPECT_EQ(again.status, 200) << again.body;
      EXPECT_EQ(rig.Opened(again, id), kMintedToken);
      expect_events(c.want_events.size(), {{"claim", ""}, {"consume", ""}}, second);
    } else {
      EXPECT_EQ(again.status, 403);
      EXPECT_EQ(again.body, R"({"error":"release already consumed","reason":"replay"})" "\n");
      expect_events(0, c.want_events, first);
    }
  }
}

TEST(Attestation, RenewableReleaseLeavesItsRenewalRecord) {
  DeliveryRig rig;
  auto journal = rig.ts.AttachLocal();
  // Registered with a +05:00 offset; the renewal holds the same instant in UTC.
  const std::string id = Register(rig.ts, "nonce-renew-0123456789", R"(,"renewUntil":"2026-01-01T07:00:00.25+05:00")");
  const std::string want_until = "2026-01-01T02:00:00.25Z";

  auto resp = rig.Attest(id);
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(rig.Opened(resp, id), kMintedToken);
  auto answer = json::ParseFirst(resp.body)->as_object();
  const std::string renewal_id = Str(answer, "renewalId");
  EXPECT_EQ(Str(answer, "renewUntil"), want_until);
  EXPECT_EQ(renewal_id.size(), 64u);
  EXPECT_EQ(renewal_id.find_first_not_of("0123456789abcdef"), std::string::npos) << renewal_id;

  // The release keeps its nonce; the renewal's copy of the request does not.
  auto released = rig.ts.srv->Ledger().FindRelease(id);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->req.nonce, "nonce-renew-0123456789");
  attest::ReleaseRequest want_req = released->req;
  want_req.nonce.clear();

  ASSERT_EQ(Ops(journal->appended), (std::vector<std::string>{"release", "consume"}));
  const StoreEvent& consume = journal->appended[1];
  EXPECT_EQ(consume.id, id);
  EXPECT_EQ(consume.reason, "");
  ASSERT_TRUE(consume.renewal.has_value());
  const RenewalRecord& rec = *consume.renewal;
  EXPECT_EQ(rec.id, renewal_id);
  EXPECT_EQ(rec.release_id, id);
  EXPECT_EQ(attest::ToJson(rec.req), attest::ToJson(want_req));
  EXPECT_EQ(rec.pub_key, rig.key.public_key);
  EXPECT_EQ(rec.tee, "sample");
  EXPECT_EQ(rec.measurement, kAllowedMeasurement);
  EXPECT_EQ(rec.renew_until.Format(), want_until);
  EXPECT_TRUE(rec.last_renewal.IsZero());
  EXPECT_EQ(rec.renewals, 0);

  // The table holds the same record, with no challenge or attempt yet.
  auto held = rig.ts.srv->Ledger().FindRenewal(renewal_id);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(EncodeStoreEvent(StoreEvent{.op = "renewal", .renewal = held->rec}),
            EncodeStoreEvent(StoreEvent{.op = "renewal", .renewal = rec}));
  EXPECT_TRUE(held->challenge.empty());
  EXPECT_TRUE(held->last_attempt.IsZero());
  EXPECT_FALSE(held->in_flight);

  auto decisions = rig.ts.logs.WithMsg("attestation decision");
  ASSERT_EQ(decisions.size(), 1u);
  auto decision = LogRecord(decisions[0]);
  EXPECT_EQ(Str(decision, "decision"), "release");
  ASSERT_TRUE(decision.contains("renewable"));
  EXPECT_EQ(decision["renewable"], boost::json::value(true));
}

}  // namespace
}  // namespace tolvek::service
