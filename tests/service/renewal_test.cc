// Challenges and renewals through the real router: every refusal with its
// status, reason, Retry-After, counter and log record; what each attempt
// leaves behind (challenge, attempt time, in-flight mark, records written);
// the sealed token, its lifetime and the response signature of a success.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "attest/error.h"
#include "attest/key_files.h"
#include "attest/response_signature.h"
#include "attest/seal.h"
#include "base/encoding.h"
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

// The broker always answers with this token, whatever status the test sets.
constexpr const char* kToken = "renewed-identity-token-77";
// The only allowed measurement, in the lower-case form the reference values hold.
constexpr const char* kMeasurement = "abcdef0123456789";
const std::string kRenewalId(64, 'a');

attest::Claims GoodClaims() {
  attest::Claims c;
  c.tee = "sample";
  // Renewals with these claims succeed against the lower-case reference, so padding, case and
  // prefix do not count against a match. The decision log still records the value as reported.
  c.measurement = " 0XABCDEF0123456789\t";  // as a verifier may report it
  c.svn = 3;
  return c;
}

// A verifier whose answer the test sets between requests; it remembers the
// nonce it was asked to check and can run a step inside the verification.
class ScriptedVerifier : public attest::Verifier {
 public:
  // It records the nonce under the lock, since two threads may verify at once, then runs `during`.
  // Only after that does it throw, return the error or return the claims, so `during` runs on
  // every path.
  Result<attest::Claims> Verify(const Context&, const attest::Evidence&, const std::string& nonce) const override {
    {
      std::lock_guard<std::mutex> l(mu);
      nonces.push_back(nonce);
    }
    if (during) during();
    if (throws) throw std::runtime_error("verifier bug");
    if (error) return std::unexpected(*error);
    return claims;
  }
  attest::Claims claims = GoodClaims();
  std::optional<Error> error;
  bool throws = false;
  std::function<void()> during;
  // Mutable because Verify is const.
  mutable std::mutex mu;
  mutable std::vector<std::string> nonces;
};

// A server holding one renewal (made by applying its record, as a replay
// would), with a verifier, reference values, an identity broker on
// 127.0.0.1 and the workload's key pair.
struct RenewRig {
  TestServer ts;
  std::shared_ptr<ScriptedVerifier> verifier = std::make_shared<ScriptedVerifier>();
  // Atomic because the broker's handler reads it on the broker's own thread while the test thread
  // sets it.
  std::atomic<int> broker_status{200};
  // The body is the token JSON even when the status is an error; only the status tells the server
  // to fail.
  TestBroker broker{[this](TestBroker&, const net::Request&, net::Response& resp) {
    resp.status = broker_status.load();
    resp.SetHeader("Content-Type", "application/json");
    resp.body = std::string(R"({"token":")") + kToken + "\"}";
  }};
  attest::X25519KeyPair key;
  RenewalRecord rec;

  // `period` is how long from now the renewal may run; `ttl` is the lifetime the recorded request
  // asks for.
  explicit RenewRig(Duration period = 1h, std::int64_t ttl = 3600) {
    auto refs = std::make_shared<attest::ReferenceValues>();
    refs->allowed_measurements = {kMeasurement};
    refs->tee_types = {"sample"};
    ts.srv->SetRefs(std::move(refs));
    ts.srv->SetVerifier(verifier);
    ts.srv->broker_url = broker.URL();
    auto kp = attest::GenerateX25519KeyPair();
    if (!kp) ADD_FAILURE() << kp.error().Message();
    key = std::move(*kp);

    rec.id = kRenewalId;
    rec.release_id = std::string(32, 'b');
    rec.req = testing_support::Req("");
    rec.req.user = "u1";
    rec.req.tier = "gold";
    rec.req.ttl_seconds = ttl;
    rec.pub_key = key.public_key;
    rec.tee = "sample";
    rec.measurement = kMeasurement;
    rec.renew_until = ts.clock.Now().Add(period);
    // The renewal is made by applying its record, as a journal replay would, not through a first
    // release.
    StoreEvent e;
    e.op = "renewal";
    e.renewal = rec;
    ts.srv->Ledger().Apply(e);
  }

  net::Response Challenge(const std::string& id = kRenewalId) {
    return ts.Do("GET", "/v1/renewals/" + id + "/challenge");
  }
  // The nonce of a fresh challenge.
  std::string Fresh() {
    auto r = Challenge();
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::ParseFirst(r.body);
    return v ? std::string(v->as_object().at("nonce").as_string()) : "";
  }
  // The body's runtime nonce is a fixed placeholder. The success test shows the verifier is asked
  // with the outstanding challenge's nonce instead.
  net::Response Renew(const Bytes& pub) {
    attest::RenewRequest body;
    body.evidence.tee_type = "sample";
    body.evidence.report = Bytes{1, 2, 3};
    body.evidence.runtime_data.ephemeral_pub_key = pub;
    body.evidence.runtime_data.nonce = "n";
    return ts.Do("POST", "/v1/renewals/" + kRenewalId, attest::ToJson(body));
  }
  net::Response Renew() { return Renew(key.public_key); }

  // If the renewal is missing, this records a failure and returns an empty Renewal, so the
  // callers' field checks fail instead of crashing.
  Renewal Held() {
    auto r = ts.srv->Ledger().FindRenewal(kRenewalId);
    EXPECT_TRUE(r.has_value());
    return r.value_or(Renewal{});
  }
};

// Strings come back unquoted and other values serialised, so a number such as 600 reads "600". The
// markers "(missing)" and "(not an object)" are compared against directly in the tests.
std::string Member(const std::string& json_text, std::string_view key) {
  auto v = json::ParseFirst(json_text);
  if (!v || !v->is_object()) return "(not an object)";
  auto it = v->as_object().find(key);
  if (it == v->as_object().end()) return "(missing)";
  if (it->value().is_string()) return std::string(it->value().get_string());
  return boost::json::serialize(it->value());
}

std::vector<std::string> Ops(const std::vector<StoreEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.op);
  return out;
}

// ------------------------------------------------------------ challenges --

TEST(Challenge, IssuesReplacesAndRefuses) {
  // A challenge is issued, replaced by the next one, and refused for an unknown ID or an ended
  // period. None of these touch the failure counters.
  RenewRig rig;
  // The clock runs in +02:00; the answer is in UTC all the same.
  rig.ts.clock.Set(Time::FromUnix(rig.ts.clock.Now().UnixSeconds(), 500, 7200));
  auto first = rig.Challenge();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  const std::string n1 = Member(first.body, "nonce");
  // 43 unpadded base64url characters carry 32 bytes: 43 × 6 = 258 bits, of which 256 are used.
  EXPECT_EQ(n1.size(), 43u);
  EXPECT_TRUE(Base64UrlDecode(n1).has_value()) << n1;
  // Five minutes ahead, in UTC. The 500 ns shows as .0000005 because trailing zeros are dropped.
  EXPECT_EQ(Member(first.body, "expiresAt"), "2026-01-01T00:05:00.0000005Z");

  const std::string n2 = rig.Fresh();
  EXPECT_NE(n1, n2);
  // Only one challenge is held per renewal; issuing a new one discards the old nonce.
  EXPECT_EQ(rig.Held().challenge, n2);  // the second replaces the first

  struct Case {
    const char* name;
    std::string id;
    Duration after;
    int status;
    std::string body;
  };
  // The deadline is inclusive: at `renew_until` a challenge is still issued, and 1 ns later the
  // answer is 410.
  const Case cases[] = {
      {"never issued", std::string(64, 'c'), 0s, 404, R"({"error":"unknown renewal","reason":"unknown-renewal"})"},
      {"exactly at the deadline", kRenewalId, 1h, 200, ""},
      {"one nanosecond later", kRenewalId, 1h + 1ns, 410,
       R"({"error":"renewal period ended","reason":"renewal-ended"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Offsets count from the instant the rig's period began, so 1h lands exactly on `renew_until`.
    rig.ts.clock.Set(Time::FromUnix(1767225600, 0).Add(c.after));
    auto r = rig.Challenge(c.id);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      // Near the end of the period the challenge still lives 5 minutes.
      EXPECT_EQ(Member(r.body, "expiresAt"), "2026-01-01T01:05:00Z");
    } else {
      EXPECT_EQ(r.body, c.body + "\n");
    }
  }
  EXPECT_TRUE(rig.ts.srv->Counters().renewal_failures.empty());  // challenges count nothing
}

// In shared mode, each challenge is committed to the store before it is answered.
TEST(Challenge, SharedStoreRecordsItOrKeepsTheOldOne) {
  RenewRig rig;
  auto shared = rig.ts.AttachShared();
  const std::string n1 = rig.Fresh();
  ASSERT_EQ(shared->committed.size(), 1u);
  const StoreEvent& e = shared->committed[0];
  EXPECT_EQ(e.op, "challenge");
  EXPECT_EQ(e.id, kRenewalId);
  EXPECT_EQ(e.nonce, n1);
  EXPECT_TRUE(e.expires.Equal(rig.ts.clock.Now().Add(5min)));

  // If the append fails, the answer is 500, the old challenge stays held and one store error is
  // logged with the renewal ID.
  shared->fail_append = true;
  auto r = rig.Challenge();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"cannot persist challenge","reason":"store"})"
                    "\n");
  EXPECT_EQ(rig.Held().challenge, n1);
  auto errors = rig.ts.logs.WithMsg("release store");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(Member(errors[0], "renewalId"), kRenewalId);
  EXPECT_EQ(Member(errors[0], "err"), "state postgres: append: connection refused");

  // A renewal this replica has not seen yet is found after catching up.
  shared->fail_append = false;
  RenewalRecord other = rig.rec;
  other.id = std::string(64, 'd');
  // Handed to this replica only on refresh. Asking for a challenge under an ID not yet seen must
  // catch up before answering 404.
  shared->others.push_back(StoreEvent{.op = "renewal", .renewal = other});
  EXPECT_EQ(rig.Challenge(other.id).status, 200);
}

// -------------------------------------------------------------- renewals --

TEST(Renew, DeliversASealedTokenAndRecordsIt) {
  // The period is 1h and the ttl 600 s, so the ttl fits in the period and is used uncut.
  RenewRig rig(1h, 600);
  auto journal = rig.ts.AttachLocal();
  auto signer = attest::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(signer.has_value());
  rig.ts.srv->SetResponseKey(*signer);

  const std::string nonce = rig.Fresh();
  // The attempt time is 2 s after the challenge. The verifier then moves the clock a further 1.5
  // s, giving the mint time.
  rig.ts.clock.Advance(2s);
  const Time claimed = rig.ts.clock.Now();
  // Verification takes 1.5 s: the lifetime and the record use the later time.
  rig.verifier->during = [&rig] { rig.ts.clock.Advance(1500ms); };
  auto resp = rig.Renew();
  ASSERT_EQ(resp.status, 200) << resp.body;
  const Time minted = claimed.Add(1500ms);

  // The verifier was asked exactly once, with the challenge's nonce.
  ASSERT_EQ(rig.verifier->nonces, std::vector<std::string>{nonce});
  auto v = json::ParseFirst(resp.body);
  attest::RenewResponse out;
  ASSERT_TRUE(attest::ReadJson(*v, false, out));
  EXPECT_EQ(out.renewal_id, kRenewalId);
  // A renewal does not extend the period; renewUntil stays at its recorded end.
  EXPECT_EQ(out.renew_until.Format(), "2026-01-01T01:00:00Z");
  // The token opens only with the workload's private key under associated data naming this renewal
  // and this challenge's nonce.
  auto token = attest::Open(out.sealed, rig.key.private_key.span(), attest::RenewalAAD(kRenewalId, nonce));
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(std::string(AsChars(token->span())), kToken);
  // Not under the release's associated data, nor another challenge's.
  EXPECT_FALSE(attest::Open(out.sealed, rig.key.private_key.span(), attest::SealAAD(rig.rec.release_id)));
  EXPECT_FALSE(attest::Open(out.sealed, rig.key.private_key.span(), attest::RenewalAAD(kRenewalId, "x")));

  // The signed input binds the kind, the renewal ID, the key, the nonce, the sealed token and the
  // period's end.
  attest::ResponseSigningInput in{"renewal",  kRenewalId, rig.key.public_key, nonce,
                                  out.sealed, kRenewalId, out.renew_until};
  EXPECT_TRUE(attest::VerifyResponse(signer->Public(), in, out.signature));

  // The broker was asked for the recorded principal with the recorded ttl
  // (600 s, well inside the period) and no nonce.
  auto asked = rig.broker.Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(Member(asked[0].body, "ttlSeconds"), "600");
  EXPECT_EQ(asked[0].body.find("nonce"), std::string::npos);

  // The local journal receives only the renew record, stamped at the mint time; no claim or finish
  // is written there.
  ASSERT_EQ(Ops(journal->appended), std::vector<std::string>{"renew"});
  EXPECT_EQ(journal->appended[0].id, kRenewalId);
  EXPECT_TRUE(journal->appended[0].at.Equal(minted));
  Renewal held = rig.Held();
  EXPECT_EQ(held.rec.renewals, 1);
  EXPECT_TRUE(held.rec.last_renewal.Equal(minted));
  // The attempt time is taken before verification and the renewal time after it, so they differ by
  // the 1.5 s spent verifying.
  EXPECT_TRUE(held.last_attempt.Equal(claimed));
  EXPECT_FALSE(held.in_flight);
  // The challenge was used up by the successful attempt.
  EXPECT_TRUE(held.challenge.empty());

  EXPECT_EQ(rig.ts.srv->Counters().renew_success, 1u);
  auto decisions = rig.ts.logs.WithMsg("renewal decision");
  ASSERT_EQ(decisions.size(), 1u);
  const std::string& d = decisions[0];
  EXPECT_EQ(Member(d, "level"), "INFO");
  EXPECT_EQ(Member(d, "decision"), "renew");
  EXPECT_EQ(Member(d, "releaseId"), rig.rec.release_id);
  EXPECT_EQ(Member(d, "user"), "u1");
  EXPECT_EQ(Member(d, "measurement"), GoodClaims().measurement);  // as reported
  EXPECT_EQ(Member(d, "ttlSeconds"), "600");
  EXPECT_EQ(Member(d, "renewUntil"), "2026-01-01T01:00:00Z");
  // Attribute order: decision first, renewUntil last.
  EXPECT_LT(d.find("\"decision\""), d.find("\"renewalId\""));
  EXPECT_LT(d.find("\"ttlSeconds\""), d.find("\"renewUntil\""));
}

TEST(Renew, LifetimeIsCutToTheRemainingPeriod) {
  struct Case {
    Duration left_at_mint;
    int status;
    std::string ttl;
  };
  // Remaining time is cut to whole seconds for the ttl: 90.7 s gives 90 and 1 s gives 1. Below one
  // second, such as 0.9 s or 0 s, the renewal is refused as ended.
  const Case cases[] = {{90s + 700ms, 200, "90"}, {1s, 200, "1"}, {900ms, 410, ""}, {0s, 410, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatDuration(c.left_at_mint));
    // A 4-minute period is shorter than the challenge's 5 minutes, so the challenge is still valid
    // at every mint time tried.
    RenewRig rig(4min, 3600);  // inside the challenge's 5 minutes
    rig.Fresh();
    // The verifier does not move the clock here, so the time left at this setting is the time left
    // at mint.
    rig.ts.clock.Set(rig.rec.renew_until.Add(-c.left_at_mint));
    auto resp = rig.Renew();
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (c.status == 200) {
      ASSERT_EQ(rig.broker.Requests().size(), 1u);
      EXPECT_EQ(Member(rig.broker.Requests()[0].body, "ttlSeconds"), c.ttl);
    } else {
      EXPECT_EQ(resp.body, R"({"error":"renewal period ended","reason":"renewal-ended"})"
                           "\n");
      // The period is checked again after verification and appraisal; a late attempt was verified
      // once but never reached the broker.
      EXPECT_EQ(rig.verifier->nonces.size(), 1u);  // verified and appraised first
      EXPECT_TRUE(rig.broker.Requests().empty());
      EXPECT_FALSE(rig.Held().in_flight);
    }
  }
}

// One row per way a renewal can fail after its body was read. `arm` breaks
// one thing; every row checks the answer, Retry-After, the one counter, the
// log record and that no attempt is left in flight.
TEST(Renew, FailureTable) {
  // kDenyRenewal is a WARN deny record naming the renewal; kDenyClaims also carries the TEE.
  // kError writes only an ERROR record. kErrorThenDeny writes both, with a deny that names no
  // renewal.
  enum class Log { kDeny, kDenyRenewal, kDenyClaims, kError, kErrorThenDeny };
  struct Case {
    const char* name;
    bool shared;
    std::function<void(RenewRig&, FakeSharedJournal*, RecordingStore::State*)> arm;
    int status;
    std::string error;
    std::string reason;
    std::string retry_after;  // empty: no header
    Log log;
    std::string error_msg;  // of the ERROR record
  };
  // Most rows first fetch a challenge; `fresh_then` adds one more step after it.
  auto fresh = [](RenewRig& rig, FakeSharedJournal*, RecordingStore::State*) { rig.Fresh(); };
  auto fresh_then = [fresh](std::function<void(RenewRig&)> f) {
    return [fresh, f](RenewRig& rig, FakeSharedJournal* s, RecordingStore::State* l) {
      fresh(rig, s, l);
      f(rig);
    };
  };
  const std::vector<Case> cases = {
      {"period over", false,
       [](RenewRig& rig, FakeSharedJournal*, RecordingStore::State*) {
         rig.Fresh();
         rig.ts.clock.Advance(1h + 1ns);
       },
       410, "renewal period ended", "renewal-ended", "", Log::kDenyRenewal, ""},
      {"attempt in flight", false,
       [](RenewRig& rig, FakeSharedJournal*, RecordingStore::State*) {
         // A consumed renew_claim from 10 minutes ago marks an attempt in flight. The new attempt
         // is refused with Retry-After 30, and the mark itself is left in place.
         rig.ts.ledger().Apply(
             StoreEvent{.op = "renew_claim", .id = kRenewalId, .consumed = true, .at = rig.ts.clock.Now().Add(-10min)});
         rig.Fresh();
       },
       429, "renewal already in progress", "rate-limited", "30", Log::kDenyRenewal, ""},
      {"previous attempt 800 ms ago", false,
       [](RenewRig& rig, FakeSharedJournal*, RecordingStore::State*) {
         // With a 90 s interval, the attempt without a challenge is refused but still counts. 0.8
         // s later, 89.2 s remain, which rounds up to Retry-After 90.
         rig.ts.srv->min_renew_interval = 90s;
         rig.Renew();  // no challenge: refused, but it counts
         rig.ts.clock.Advance(800ms);
       },
       429, "at most one renewal per 1m30s", "rate-limited", "90", Log::kDenyRenewal, ""},
      {"no challenge", false, [](RenewRig&, FakeSharedJournal*, RecordingStore::State*) {}, 403,
       "no outstanding (unexpired) challenge; fetch a new one", "nonce", "", Log::kDenyRenewal, ""},
      {"challenge older than 5 minutes", false, fresh_then([](RenewRig& rig) { rig.ts.clock.Advance(5min + 1ns); }),
       403, "no outstanding (unexpired) challenge; fetch a new one", "nonce", "", Log::kDenyRenewal, ""},
      {"renew_claim not written", true,
       [](RenewRig& rig, FakeSharedJournal* s, RecordingStore::State*) {
         rig.Fresh();
         // Only the claim's append fails; the challenge before it was already committed.
         s->fail_append_op = "renew_claim";
       },
       503, "release store unavailable", "store", "", Log::kDenyRenewal, ""},
      {"exclusive section fails", true,
       [](RenewRig& rig, FakeSharedJournal* s, RecordingStore::State*) {
         rig.Fresh();
         // The exclusive section fails before the claim reads the renewal. The deny record
         // therefore has no renewal ID, and an ERROR record is also written.
         s->fail_exclusive = true;
       },
       503, "release store unavailable", "store", "", Log::kErrorThenDeny, "release store"},
      {"verifier unreachable", false, fresh_then([](RenewRig& rig) {
         rig.verifier->error = attest::MakeError(attest::kVerifierUnavailable, "attestation service status 502");
       }),
       503, "verifier unavailable", "verifier-unavailable", "", Log::kError, "verifier unavailable"},
      {"verification refused", false,
       fresh_then([](RenewRig& rig) { rig.verifier->error = attest::MakeError(attest::kNonce, "nonce mismatch"); }),
       403, "attest: nonce: nonce mismatch", "nonce", "", Log::kDenyRenewal, ""},
      {"verification refused without a word", false,
       fresh_then([](RenewRig& rig) { rig.verifier->error = Error("verifier exploded"); }), 403, "verifier exploded",
       "error", "", Log::kDenyRenewal, ""},
      {"TEE changed", false, fresh_then([](RenewRig& rig) { rig.verifier->claims.tee = "tdx"; }), 403,
       "TEE type differs from the initial attestation", "tee", "", Log::kDenyClaims, ""},
      {"measurement changed", false,
       fresh_then([](RenewRig& rig) { rig.verifier->claims.measurement = "abcdef0123456788"; }), 403,
       "measurement differs from the initial attestation", "measurement", "", Log::kDenyClaims, ""},
      {"appraisal refused", false, fresh_then([](RenewRig& rig) { rig.verifier->claims.debug_enabled = true; }), 403,
       "attest: debug: guest has debug enabled", "debug", "", Log::kDenyClaims, ""},
      {"broker fails", false, fresh_then([](RenewRig& rig) { rig.broker_status = 503; }), 502,
       "identity broker unavailable", "broker", "", Log::kError, "identity broker error"},
      {"sealing fails", false,
       [](RenewRig& rig, FakeSharedJournal*, RecordingStore::State*) {
         // A recorded key that cannot be sealed to (and is presented as such).
         StoreEvent e{.op = "renewal"};
         // The record and the key the rig presents are both replaced with a 31-byte key. The
         // binding check therefore passes, and the failure comes only at sealing, after the claims
         // were appraised.
         e.renewal = rig.rec;
         e.renewal->pub_key = Bytes(31, 7);
         rig.ts.srv->Ledger().Apply(e);
         rig.key.public_key = Bytes(31, 7);
         rig.Fresh();
       },
       500, "cannot seal: ", "internal", "", Log::kDenyClaims, ""},
      {"renew record not written", false,
       [](RenewRig& rig, FakeSharedJournal*, RecordingStore::State* l) {
         rig.Fresh();
         // Only the local renew record fails to append, after the token was minted and sealed.
         l->fail_append = true;
       },
       500, "cannot persist renewal", "store", "", Log::kError, "release store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenewRig rig;
    std::shared_ptr<FakeSharedJournal> shared;
    std::shared_ptr<RecordingStore::State> local;
    if (c.shared) {
      shared = rig.ts.AttachShared();
    } else {
      local = rig.ts.AttachLocal();
    }
    c.arm(rig, shared.get(), local.get());
    // Counters and deny records are captured after `arm`, since some rows make refused attempts
    // while arming. Only this request's change is compared.
    const auto counters_before = rig.ts.srv->Counters().renewal_failures;
    const auto denies_before = rig.ts.logs.WithMsg("renewal decision").size();

    auto resp = rig.Renew();
    EXPECT_EQ(resp.status, c.status) << resp.body;
    EXPECT_EQ(Member(resp.body, "reason"), c.reason);
    if (c.name == std::string("sealing fails")) {
      EXPECT_EQ(Member(resp.body, "error").rfind(c.error, 0), 0u) << resp.body;
    } else {
      EXPECT_EQ(Member(resp.body, "error"), c.error);
    }
    EXPECT_EQ(resp.Header("Retry-After"), c.retry_after);

    auto counters = rig.ts.srv->Counters().renewal_failures;
    auto want = counters_before;
    // Exactly one counter, keyed by the row's reason, rises by one.
    ++want[c.reason];
    EXPECT_EQ(counters, want);
    EXPECT_EQ(rig.ts.srv->Counters().renew_success, 0u);

    auto denies = rig.ts.logs.WithMsg("renewal decision");
    const bool want_deny = c.log != Log::kError;
    ASSERT_EQ(denies.size(), denies_before + (want_deny ? 1 : 0));
    if (want_deny) {
      const std::string& d = denies.back();
      EXPECT_EQ(Member(d, "level"), "WARN");
      EXPECT_EQ(Member(d, "decision"), "deny");
      EXPECT_EQ(Member(d, "reason"), c.reason);
      // The exclusive section failed before the claim could read anything.
      const bool with_renewal = c.log == Log::kDenyRenewal || c.log == Log::kDenyClaims;
      // Deny records name the renewal except when the exclusive section failed.
      EXPECT_EQ(Member(d, "renewalId"), with_renewal ? kRenewalId : "(missing)");
      // The recorded user never appears in a deny record.
      EXPECT_EQ(Member(d, "user"), "(missing)");
      EXPECT_EQ(Member(d, "tee") != "(missing)", c.log == Log::kDenyClaims);
    }
    if (!c.error_msg.empty()) {
      auto errors = rig.ts.logs.WithMsg(c.error_msg);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(Member(errors[0], "level"), "ERROR");
      EXPECT_EQ(Member(errors[0], "renewalId"), kRenewalId);
    }
    Renewal held = rig.Held();
    // Every attempt ends its in-flight mark, except the row whose mark was applied directly and
    // never claimed by this request.
    EXPECT_FALSE(held.in_flight && c.name != std::string("attempt in flight"));
    // No failure leaves a renewal counted or a renewal time set.
    EXPECT_EQ(held.rec.renewals, 0);
    EXPECT_TRUE(held.rec.last_renewal.IsZero());
  }
}

TEST(Renew, MalformedAndUnknown) {
  RenewRig rig;
  auto r = rig.ts.Do("POST", "/v1/renewals/" + kRenewalId, R"({"evidence":)");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"invalid JSON","reason":"malformed"})"
                    "\n");
  attest::RenewRequest body;
  // This body carries the right key, so the 404 comes from the unknown ID alone.
  body.evidence.runtime_data.ephemeral_pub_key = rig.key.public_key;
  auto u = rig.ts.Do("POST", "/v1/renewals/" + std::string(64, 'e'), attest::ToJson(body));
  EXPECT_EQ(u.status, 404);
  EXPECT_EQ(u.body, R"({"error":"unknown renewal","reason":"unknown-renewal"})"
                    "\n");
  // A different key is refused before anything is consumed.
  const std::string nonce = rig.Fresh();
  // A wrong key is refused before the challenge is consumed or an attempt time recorded.
  auto k = rig.Renew(Bytes(32, 9));
  EXPECT_EQ(k.status, 403);
  EXPECT_EQ(k.body, R"({"error":"ephemeral key differs from the initially attested key","reason":"binding"})"
                    "\n");
  EXPECT_EQ(rig.Held().challenge, nonce);
  EXPECT_TRUE(rig.Held().last_attempt.IsZero());
  // Malformed, unknown and binding refusals each count once under their own reason.
  EXPECT_EQ(rig.ts.srv->Counters().renewal_failures,
            (std::map<std::string, std::uint64_t>{{"binding", 1}, {"malformed", 1}, {"unknown-renewal", 1}}));
  auto denies = rig.ts.logs.WithMsg("renewal decision");
  ASSERT_EQ(denies.size(), 3u);
  // The second deny is the 404, which has no record and so no renewal ID.
  EXPECT_EQ(Member(denies[1], "renewalId"), "(missing)");  // 404: no record
}

TEST(Renew, RateLimitAndRetryAfterRounding) {
  struct Case {
    Duration interval;
    Duration wait;
    std::string retry_after;
    std::string message;
  };
  // Retry-After rounds the time left up to whole seconds. For example, 30 s − 0.8 s = 29.2 s gives
  // 30, and 1.5 s − 1 s = 0.5 s gives 1.
  const Case cases[] = {
      {0s, 800ms, "30", "at most one renewal per 30s"},   // zero means 30 s
      {-5s, 0s, "30", "at most one renewal per 30s"},     // so does a negative one
      {30s, 800ms, "30", "at most one renewal per 30s"},  // 29.2 s left rounds up
      {1min, 59s, "1", "at most one renewal per 1m0s"},   // exactly one second left
      {1500ms, 1s, "1", "at most one renewal per 1.5s"},  // 0.5 s left rounds up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " after " + FormatDuration(c.wait));
    RenewRig rig;
    rig.ts.srv->min_renew_interval = c.interval;
    // The first attempt has no challenge and is refused, but it starts the interval.
    EXPECT_EQ(Member(rig.Renew().body, "reason"), "nonce");  // an attempt without challenge counts
    rig.ts.clock.Advance(c.wait);
    rig.Fresh();
    auto r = rig.Renew();
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.Header("Retry-After"), c.retry_after);
    EXPECT_EQ(Member(r.body, "error"), c.message);
    // A refusal at the rate limit leaves the fresh challenge held.
    EXPECT_FALSE(rig.Held().challenge.empty());  // a refusal at the rate limit consumes nothing
  }
  // Once the interval has passed the attempt is judged on its own.
  RenewRig rig;
  rig.Renew();
  rig.ts.clock.Advance(30s);
  rig.Fresh();
  EXPECT_EQ(rig.Renew().status, 200);
}

TEST(Renew, ConcurrentAttemptGetsInProgressAndConsumesNothing) {
  RenewRig rig;
  rig.Fresh();
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, go = false;
  std::atomic<int> entered{0};
  // Only the first entry blocks, until the test releases it. `entered` keeps any later call from
  // waiting.
  rig.verifier->during = [&] {
    if (entered++ > 0) return;
    std::unique_lock<std::mutex> l(m);
    inside = true;
    cv.notify_all();
    cv.wait_for(l, 30s, [&] { return go; });
  };
  net::Response first;
  std::thread t([&] { first = rig.Renew(); });
  {
    std::unique_lock<std::mutex> l(m);
    // The first attempt is now inside verification, holding the in-flight mark.
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return inside; }));
  }
  // A new challenge is issued while the first attempt is in flight; its nonce must survive the
  // refused second attempt.
  const std::string second_nonce = rig.Fresh();
  auto second = rig.Renew();
  {
    std::lock_guard<std::mutex> l(m);
    go = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.Header("Retry-After"), "30");
  EXPECT_EQ(Member(second.body, "error"), "renewal already in progress");
  Renewal held = rig.Held();
  EXPECT_EQ(held.challenge, second_nonce);  // not consumed by the refused attempt
  EXPECT_FALSE(held.in_flight);
  EXPECT_EQ(held.rec.renewals, 1);
}

TEST(Renew, ThrowingVerifierStillEndsTheAttempt) {
  RenewRig rig;
  auto shared = rig.ts.AttachShared();
  rig.Fresh();
  rig.verifier->throws = true;
  // The exception passes out through the request, but the attempt is still ended: the mark is
  // cleared and renew_finish is committed.
  EXPECT_THROW(rig.Renew(), std::runtime_error);
  EXPECT_FALSE(rig.Held().in_flight);
  EXPECT_EQ(Ops(shared->committed), (std::vector<std::string>{"challenge", "renew_claim", "renew_finish"}));
}

TEST(Renew, SharedStoreRecordsEachStep) {
  RenewRig rig;
  auto shared = rig.ts.AttachShared();
  rig.Fresh();
  rig.ts.clock.Advance(3s);
  const Time t = rig.ts.clock.Now();
  ASSERT_EQ(rig.Renew().status, 200);
  // In shared mode, each step is committed in order: challenge, claim, renew, finish.
  ASSERT_EQ(Ops(shared->committed), (std::vector<std::string>{"challenge", "renew_claim", "renew", "renew_finish"}));
  EXPECT_TRUE(shared->committed[1].consumed);
  // With no time spent verifying, the claim and the renew carry the same instant.
  EXPECT_TRUE(shared->committed[1].at.Equal(t));
  EXPECT_TRUE(shared->committed[2].at.Equal(t));
  EXPECT_EQ(shared->exclusive_calls, 1);

  // Refused for want of a challenge: the attempt is recorded, not in flight,
  // and there is nothing to finish.
  rig.ts.clock.Advance(31s);
  EXPECT_EQ(rig.Renew().status, 403);
  ASSERT_EQ(shared->committed.size(), 5u);
  EXPECT_EQ(shared->committed[4].op, "renew_claim");
  // The refused attempt is recorded as a claim marked not consumed, and no finish follows it.
  EXPECT_FALSE(shared->committed[4].consumed);

  // Another replica's attempt, in flight for 2 minutes exactly, still holds;
  // a second later it is stale and taken over.
  rig.ts.clock.Advance(31s);
  // Another replica's in-flight claim is delivered on refresh, starting at this instant.
  shared->others.push_back(
      StoreEvent{.op = "renew_claim", .id = kRenewalId, .consumed = true, .at = rig.ts.clock.Now()});
  rig.ts.clock.Advance(120s);
  rig.Fresh();
  // At exactly 120 s the foreign claim still holds. This refusal neither consumes the challenge
  // nor counts as an attempt, because the retry 1 s later succeeds.
  EXPECT_EQ(Member(rig.Renew().body, "error"), "renewal already in progress");
  rig.ts.clock.Advance(1s);
  EXPECT_EQ(rig.Renew().status, 200);

  // A failed renew_finish is only logged.
  rig.ts.clock.Advance(31s);
  rig.Fresh();
  // Only the finish append fails, after the token was delivered; the answer stays 200 and one
  // store error is logged.
  shared->fail_append_op = "renew_finish";
  EXPECT_EQ(rig.Renew().status, 200);
  EXPECT_EQ(rig.ts.logs.WithMsg("release store").size(), 1u);
}

// The answer cannot be signed: nothing is recorded or counted as a renewal,
// so no replica and no restart reads one that never left.
TEST(Renew, ASigningFailureRecordsNoRenewal) {
  struct Case {
    std::string name;
    bool shared;
    std::vector<std::string> want_ops;
  };
  const std::vector<Case> cases = {
      {"local journal", false, {}},
      {"shared journal", true, {"challenge", "renew_claim", "renew_finish"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenewRig rig;
    auto [local, shared] = rig.ts.AttachStandIn(c.shared);
    // A key that cannot sign makes the failure happen only at the response signature, after the
    // token was sealed.
    rig.ts.srv->SetResponseKey(attest::Ed25519PrivateKeyTestPeer::CannotSign());
    rig.Fresh();
    auto resp = rig.Renew();
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(resp.body, R"({"error":"cannot sign response","reason":"internal"})"
                         "\n");
    EXPECT_EQ(Ops(c.shared ? shared->committed : local->appended), c.want_ops);
    Renewal held = rig.Held();
    EXPECT_EQ(held.rec.renewals, 0);
    EXPECT_TRUE(held.rec.last_renewal.IsZero());
    EXPECT_FALSE(held.in_flight);
    auto counters = rig.ts.srv->Counters();
    EXPECT_EQ(counters.renew_success, 0u);
    EXPECT_EQ(counters.renewal_failures, (std::map<std::string, std::uint64_t>{{"internal", 1}}));
    // No decision is logged for an answer that never left; the signing failure is logged once
    // instead.
    EXPECT_TRUE(rig.ts.logs.WithMsg("renewal decision").empty());
    EXPECT_EQ(rig.ts.logs.WithMsg("response signing").size(), 1u);
  }
}

TEST(Renew, OutlivesItsCollectedRelease) {
  RenewRig rig;
  // The renewal's own release is registered, expires and is collected before the renewal is used.
  StoreEvent rel{.op = "release",
                 .id = rig.rec.release_id,
                 .release = testing_support::Req("n-0123456789abcdef"),
                 .expires = rig.ts.clock.Now().Add(kReleaseLifetime)};
  rig.ts.srv->Ledger().Apply(rel);
  rig.ts.clock.Advance(kReleaseLifetime + 1s);
  rig.ts.srv->Ledger().CollectAt(rig.ts.clock.Now());
  ASSERT_FALSE(rig.ts.srv->Ledger().FindRelease(rig.rec.release_id).has_value());
  rig.Fresh();
  // The renewal does not depend on its release still being held.
  EXPECT_EQ(rig.Renew().status, 200);
  // Collected itself one hour after its period, it is unknown to both routes.
  rig.ts.clock.Set(rig.rec.renew_until.Add(kRenewalRetention + 1ns));
  rig.ts.srv->Ledger().CollectAt(rig.ts.clock.Now());
  EXPECT_EQ(rig.Challenge().status, 404);
  EXPECT_EQ(Member(rig.Renew().body, "reason"), "unknown-renewal");
}

// ---------------------------------------------------------------- metrics --

TEST(Metrics, FreshServerText) {
  TestServer ts;
  auto resp = ts.Do("GET", "/metrics");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("Content-Type"), "text/plain; version=0.0.4");
  // Families are in a fixed order. A failure family with no samples shows only its HELP and TYPE
  // lines.
  const std::string want_head =
      "# HELP tolvek_attest_success_total Successful attestation-gated releases.\n"
      "# TYPE tolvek_attest_success_total counter\n"
      "tolvek_attest_success_total 0\n"
      "# HELP tolvek_attest_failure_total Failed attestations by reason.\n"
      "# TYPE tolvek_attest_failure_total counter\n"
      "# HELP tolvek_attest_releases_created_total Releases registered by the operator.\n"
      "# TYPE tolvek_attest_releases_created_total counter\n"
      "tolvek_attest_releases_created_total 0\n"
      "# HELP tolvek_attest_releases_pending Releases not yet consumed.\n"
      "# TYPE tolvek_attest_releases_pending gauge\n"
      "tolvek_attest_releases_pending 0\n"
      "# HELP tolvek_attest_renewal_success_total Successful token renewals.\n"
      "# TYPE tolvek_attest_renewal_success_total counter\n"
      "tolvek_attest_renewal_success_total 0\n"
      "# HELP tolvek_attest_renewal_failure_total Failed token renewals by reason.\n"
      "# TYPE tolvek_attest_renewal_failure_total counter\n"
      "# HELP tolvek_attest_renewals_active Renewals that have not reached renewUntil.\n"
      "# TYPE tolvek_attest_renewals_active gauge\n"
      "tolvek_attest_renewals_active 0\n"
      "# HELP tolvek_attest_operator_auth_failures_total Operator requests refused for a missing or wrong bearer "
      "token.\n"
      "# TYPE tolvek_attest_operator_auth_failures_total counter\n"
      "tolvek_attest_operator_auth_failures_total 0\n";
  ASSERT_EQ(resp.body.substr(0, want_head.size()), want_head);
  const std::string tail = resp.body.substr(want_head.size());
  // Then the process values and the duration histograms, in this order,
  // and the build information last.
  std::size_t at = 0;
  // Each family must appear after the one before it; `at` moves forward to each match.
  for (const char* family : {"process_cpu_seconds_total", "process_start_time_seconds",
                             "tolvek_attest_http_request_duration_seconds",
                             "tolvek_attest_broker_request_duration_seconds",
                             "tolvek_attest_trustee_request_duration_seconds",
                             "tolvek_attest_store_section_duration_seconds", "tolvek_attest_store_failures_total",
                             "tolvek_attest_store_up", "tolvek_build_info"}) {
    const std::size_t next = tail.find(std::string("# HELP ") + family + " ", at);
    ASSERT_NE(next, std::string::npos) << family << "\n" << tail;
    at = next;
  }
  // No HELP line may follow the build information, so it is the last family.
  EXPECT_EQ(tail.find("# HELP ", at + 1), std::string::npos) << tail;
  EXPECT_NE(tail.find("tolvek_build_info{component=\"attest\""), std::string::npos) << tail;
  // In memory the store cannot fail: its family has no samples, and it is up.
  EXPECT_EQ(tail.find("tolvek_attest_store_failures_total{"), std::string::npos) << tail;
  EXPECT_NE(tail.find("\ntolvek_attest_store_up 1\n"), std::string::npos) << tail;
  // The body ends with a labelled sample of value 1, the build information.
  EXPECT_TRUE(tail.ends_with("} 1\n")) << tail;
}

TEST(Metrics, CountsSortedAndGauges) {
  RenewRig rig;  // one renewal ending at +1h
  // Nonce is recorded twice, so its sample reads 2. Samples are ordered by label value: binding,
  // nonce, rate-limited.
  for (Reason r : {Reason::kRateLimited, Reason::kBinding, Reason::kNonce, Reason::kNonce}) {
    rig.ts.srv->RecordRenewalFailure(r);
  }
  rig.ts.srv->RecordFailure(Reason::kVerifierUnavailable);
  rig.ts.srv->RecordFailure(Reason::kAttestationFailed);
  // Releases: pending, attesting, consumed, and pending but past expiry.
  auto put = [&](const std::string& id, ReleaseState st, Time expires) {
    rig.ts.ledger().Apply(
        testing_support::ReleaseRecord(id, testing_support::Req("n-" + id), expires, st, rig.ts.clock.Now()));
  };
  const Time now = rig.ts.clock.Now();
  put("r1", ReleaseState::kPending, now.Add(1min));
  put("r2", ReleaseState::kAttesting, now.Add(1min));
  put("r3", ReleaseState::kConsumed, now.Add(1min));
  put("r4", ReleaseState::kPending, now.Add(-1min));

  auto body = [&] { return rig.ts.Do("GET", "/metrics").body; };
  const std::string b = body();
  // Release failures use their own label spellings and are also ordered by label value.
  EXPECT_NE(b.find("tolvek_attest_failure_total{reason=\"attestation_failed\"} 1\n"
                   "tolvek_attest_failure_total{reason=\"verifier-unavailable\"} 1\n"
                   "# HELP tolvek_attest_releases_created_total"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("tolvek_attest_renewal_failure_total{reason=\"binding\"} 1\n"
                   "tolvek_attest_renewal_failure_total{reason=\"nonce\"} 2\n"
                   "tolvek_attest_renewal_failure_total{reason=\"rate-limited\"} 1\n"
                   "# HELP tolvek_attest_renewals_active"),
            std::string::npos)
      << b;
  // Pending counts every release not consumed: r1, r2 and the expired but uncollected r4 make 3.
  // The consumed r3 is left out.
  EXPECT_NE(b.find("tolvek_attest_releases_pending 3\n"), std::string::npos) << b;
  EXPECT_NE(b.find("tolvek_attest_renewals_active 1\n"), std::string::npos) << b;
  // At `renew_until` itself the renewal is still active; 1 ns later it is not.
  rig.ts.clock.Set(rig.rec.renew_until);
  EXPECT_NE(body().find("tolvek_attest_renewals_active 1\n"), std::string::npos);
  rig.ts.clock.Advance(1ns);
  EXPECT_NE(body().find("tolvek_attest_renewals_active 0\n"), std::string::npos);
}

}  // namespace
}  // namespace tolvek::service
