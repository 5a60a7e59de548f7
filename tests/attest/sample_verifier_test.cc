/*
 * Tests the dev-only sample attestation verifier: its construction from an Ed25519 public key,
 * acceptance of fresh signed evidence, the order in which failures are reported, the age window,
 * logging, large inputs and shared use across threads. The fixture generates a signing key and
 * builds evidence with BuildSampleEvidence. It fixes the verifier's clock through its now member,
 * so ages are measured from a known instant. A signed report is a JSON document holding a Base64
 * payload and a Base64 signature over it, and WithReport and Signed let tests put hand-made
 * reports in its place. Each failure carries a reason word, and its message starts with that word.
 */
#include <gtest/gtest.h>

#include <thread>

#include "attest/sample_verifier.h"
#include "attest_test_util.h"

namespace tolvek::attest {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::B;

// Used both when building evidence and as the nonce the verifier expects, so default calls agree
// on it.
const std::string kNonce = "release-nonce-0123456789";
const std::int64_t kNow = 1893553445;

class SampleVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = Ed25519PrivateKey::Generate().value();
    eph_ = Bytes(32, 0x42);
    // Construction logs one warning into log_, so tests that count lines start from the current
    // count rather than from zero.
    auto v = NewSampleVerifier(key_.PublicKeyBytes(), log_.logger());
    ASSERT_TRUE(v) << v.error().Message();
    verifier_ = std::move(*v);
    // The clock reads kNow plus 250 ms, so expiry messages end in .25s or .75s. A report 360 s old
    // is 6m0.25s, and one 120 s ahead is -1m59.75s.
    verifier_->now = [] { return Time::FromUnix(kNow, 250000000); };
  }

  // report_data is left unset here. Built evidence still carries the binding, as
  // AcceptsFreshSignedEvidence shows, while a report_data set by the caller is kept, as the
  // other_key case shows.
  SampleReport Report(std::int64_t issued_at = kNow) const {
    SampleReport r;
    // Padded, upper-case and 0X-prefixed hex, which the verifier must report as plain ab01.
    r.measurement = " 0XAB01 ";
    r.debug = true;
    r.svn = 7;
    r.issued_at = issued_at;
    return r;
  }

  Evidence Build(const SampleReport& r) const {
    return BuildSampleEvidence(key_, kNonce, eph_, r).value();
  }

  // Evidence whose signed document is {"payload": payload, "signature": sig}.
  Evidence WithReport(Bytes report) const {
    // Starts from valid evidence so the tee type, nonce and runtime data all pass, then swaps in
    // only the signed report.
    Evidence ev = Build(Report());
    ev.report = std::move(report);
    return ev;
  }

  // Wraps the payload into the signed JSON document under the fixture's key.
  Bytes Signed(const std::string& payload) const { return SignSample(key_, B(payload)).value(); }

  // Runs with a background context, and the expected nonce defaults to the one the evidence was
  // built with.
  Result<Claims> Verify(const Evidence& ev, const std::string& nonce = kNonce) const {
    return verifier_->Verify(*Context::Background(), ev, nonce);
  }

  Ed25519PrivateKey key_;
  Bytes eph_;
  testing::CapturedLog log_;
  std::unique_ptr<SampleVerifier> verifier_;
};

TEST(NewSampleVerifier, NeedsA32ByteKeyAndWarnsLoudly) {
  // Every wrong key length fails before anything is logged.
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    testing::CapturedLog log;
    auto v = NewSampleVerifier(Bytes(n, 1), log.logger());
    ASSERT_FALSE(v) << n;
    EXPECT_EQ(v.error().Message(), "attest: bad ed25519 public key");
    EXPECT_TRUE(log.lines().empty());
  }
  // A valid key logs exactly one WARN line and sets max_age to its five-minute default.
  testing::CapturedLog log;
  auto v = NewSampleVerifier(Ed25519PrivateKey::Generate()->PublicKeyBytes(), log.logger());
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)->max_age, minutes(5));
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string line = log.lines()[0];
  EXPECT_NE(line.find(R"("level":"WARN")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("msg":"!!! SAMPLE ATTESTATION VERIFIER ENABLED - DEV ONLY - PROVIDES NO HARDWARE GUARANTEE - DO NOT USE IN PRODUCTION !!!"})"),
            std::string::npos)
      << line;
}

TEST_F(SampleVerifierTest, AcceptsFreshSignedEvidence) {
  auto c = Verify(Build(Report()));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->tee, "sample");
  EXPECT_EQ(c->measurement, "ab01");
  EXPECT_TRUE(c->debug_enabled);
  EXPECT_EQ(c->svn, 7u);
  // The claim must equal ReportData over the nonce and the fixture's ephemeral key.
  EXPECT_EQ(c->report_data, ReportData(kNonce, eph_));
  // The sample TEE gives no RTMRs, config id, host data or policy, so these claims stay empty.
  EXPECT_TRUE(c->rtmr.empty());
  EXPECT_TRUE(c->mr_config_id.empty());
  EXPECT_TRUE(c->host_data.empty());
  EXPECT_TRUE(c->policy.empty());

  // The evidence's own reportData is optional; the signed one decides.
  Evidence ev = Build(Report());
  ev.report_data.clear();
  EXPECT_TRUE(Verify(ev));
}

// Each case breaks one thing, and the expected reason shows which check runs first: tee kind,
// nonce, report parsing, signature, payload parsing, version, age and then the binding.
TEST_F(SampleVerifierTest, ChecksInOrder) {
  // Copies valid evidence and applies one edit, so every other check would pass.
  auto with = [&](auto fn) {
    Evidence ev = Build(Report());
    fn(ev);
    return ev;
  };
  SampleReport other_key = Report();
  // Binds the right nonce to a different ephemeral key and is signed correctly, so only the
  // binding check can fail.
  other_key.report_data = ReportData(kNonce, Bytes(32, 0x43));
  SampleReport v2 = Report();
  v2.version = "tolvek-sample-v2";
  // A payload with the correct binding, the base for the signature cases, so that nothing but the
  // signature is wrong.
  const std::string good_payload = SampleReportJson([&] {
    SampleReport r = Report();
    r.report_data = ReportData(kNonce, eph_);
    return r;
  }());
  Bytes tampered = Signed(good_payload);
  // Change one byte inside the Base64 payload text: "svn":7 becomes "svn":8.
  {
    std::string doc(tampered.begin(), tampered.end());
    std::string payload_b64 = Base64Encode(B(good_payload));
    std::string changed = good_payload;
    // The match "svn":7 is seven characters long and +6 lands on its last character, the digit.
    changed[changed.find("\"svn\":7") + 6] = '8';
    // Swaps in the edited Base64 payload but leaves the signature made over the old one.
    doc.replace(doc.find(payload_b64), payload_b64.size(), Base64Encode(B(changed)));
    tampered = B(doc);
  }
  // Signs the good payload directly, then cuts or empties the signature before building the JSON
  // document by hand, so only the signature's length is wrong.
  auto resign = [&](std::size_t sig_len) {
    Bytes sig = key_.Sign(B(good_payload)).value();
    sig.resize(sig_len);
    return B(R"({"payload":")" + Base64Encode(B(good_payload)) + R"(","signature":")" + Base64Encode(sig) + R"("})");
  };

  struct Case {
    const char* name;
    Evidence ev;
    std::string nonce;
    const char* reason;
    const char* want;  // the full text, or its beginning when it ends in "..."
  } cases[] = {
      {"another TEE kind, before the binding",
       with([](Evidence& e) {
         // Even with an empty report and the wrong nonce "x", the reason is tee, which shows the
         // kind is checked before anything else.
         e.tee_type = "snp";
         e.report.clear();
       }),
       "x", "tee", R"(attest: tee: sample verifier only accepts tee=sample, got "snp")"},
      {"wrong nonce before the report is read", with([](Evidence& e) { e.report = B("not json"); }),
       "another-nonce-0123456789", "nonce", "attest: nonce: nonce mismatch"},
      {"empty report", with([](Evidence& e) { e.report.clear(); }), kNonce, "malformed",
       "attest: malformed: empty report"},
      {"report that is not JSON", WithReport(B("not json")), kNonce, "malformed", "attest: malformed: sample report: ..."},
      {"report that is a JSON array", WithReport(B("[1,2]")), kNonce, "malformed",
       "attest: malformed: sample report: ..."},
      {"report with trailing content", WithReport(B(std::string(R"({"payload":null} x)"))), kNonce, "malformed",
       "attest: malformed: sample report: ..."},
      {"payload that is not Base64", WithReport(B(R"({"payload":"!!","signature":""})")), kNonce, "malformed",
       "attest: malformed: sample report: ..."},
      {"payload changed after signing", WithReport(tampered), kNonce, "signature",
       "attest: signature: sample report signature invalid"},
      {"truncated signature", WithReport(resign(63)), kNonce, "signature",
       "attest: signature: sample report signature invalid"},
      {"missing signature", WithReport(resign(0)), kNonce, "signature",
       "attest: signature: sample report signature invalid"},
      {"signed by another key", WithReport(SignSample(Ed25519PrivateKey::Generate().value(), B(good_payload)).value()),
       kNonce, "signature", "attest: signature: sample report signature invalid"},
      {"signed payload that is not JSON", WithReport(Signed("not json")), kNonce, "malformed",
       "attest: malformed: sample payload: ..."},
      {"signed payload with a wrong type", WithReport(Signed(R"({"version":"tolvek-sample-v1","svn":"7"})")), kNonce,
       "malformed", "attest: malformed: sample payload: ..."},
      {"version v2", Build(v2), kNonce, "malformed",
       R"(attest: malformed: unknown sample report version "tolvek-sample-v2")"},
      {"no version", WithReport(Signed(R"({"issuedAt":1})")), kNonce, "malformed",
       R"(attest: malformed: unknown sample report version "")"},
      {"issued 6 minutes ago", Build(Report(kNow - 360)), kNonce, "expired",
       "attest: expired: sample report issued 6m0.25s ago"},
      {"issued 2 minutes ahead", Build(Report(kNow + 120)), kNonce, "expired",
       "attest: expired: sample report issued -1m59.75s ago"},
      {"report data for another key", Build(other_key), kNonce, "binding",
       "attest: binding: report REPORT_DATA does not bind nonce and ephemeral key"},
      {"report data missing", WithReport(Signed(R"({"version":"tolvek-sample-v1","issuedAt":)" + std::to_string(kNow) + "}")),
       kNonce, "binding", "attest: binding: report REPORT_DATA does not bind nonce and ephemeral key"},
  };
  // A want ending in "..." is compared as a prefix only, since the parser's detail text after it
  // is not pinned.
  for (const auto& c : cases) {
    auto r = Verify(c.ev, c.nonce);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Reason(), c.reason) << c.name << ": " << r.error().Message();
    std::string want = c.want;
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(r.error().Message().starts_with(want)) << c.name << ": " << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), want) << c.name;
    }
  }
}

// Age is now minus issued_at. The window accepts up to 300 s old and up to 60 s ahead, both ends
// included, and one nanosecond past the old end is refused. Extreme issued_at values at the epoch,
// INT64_MAX and INT64_MIN must come back as expired, with only the message prefix pinned.
TEST_F(SampleVerifierTest, AgeWindowEdges) {
  struct Case {
    const char* name;
    Time now;
    std::int64_t issued_at;
    const char* want;  // "" when accepted
  } cases[] = {
      {"exactly 5 minutes", Time::FromUnix(kNow, 0), kNow - 300, ""},
      {"5 minutes and a nanosecond", Time::FromUnix(kNow, 1), kNow - 300,
       "attest: expired: sample report issued 5m0.000000001s ago"},
      {"5 minutes and 1 second", Time::FromUnix(kNow, 0), kNow - 301, "attest: expired: sample report issued 5m1s ago"},
      {"30 seconds ahead", Time::FromUnix(kNow, 0), kNow + 30, ""},
      {"exactly 60 seconds ahead", Time::FromUnix(kNow, 0), kNow + 60, ""},
      {"61 seconds ahead", Time::FromUnix(kNow, 0), kNow + 61, "attest: expired: sample report issued -1m1s ago"},
      {"90 seconds ahead", Time::FromUnix(kNow, 0), kNow + 90, "attest: expired: sample report issued -1m30s ago"},
      {"dated at the epoch", Time::FromUnix(kNow, 0), 0, "attest: expired: sample report issued ..."},
      {"dated at the far end of time", Time::FromUnix(kNow, 0), INT64_MAX, "attest: expired: sample report issued ..."},
      {"dated at the far start of time", Time::FromUnix(kNow, 0), INT64_MIN, "attest: expired: sample report issued ..."},
  };
  for (const auto& c : cases) {
    // Replaces the fixture clock for each case and captures the time by value.
    verifier_->now = [t = c.now] { return t; };
    auto r = Verify(Build(Report(c.issued_at)));
    std::string want = c.want;
    if (want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Reason(), "expired") << c.name;
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(r.error().Message().starts_with(want)) << c.name << ": " << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), want) << c.name;
    }
  }
}

// Each Verify call adds one WARN line whether it accepts or refuses, including calls that fail at
// the tee check and at the nonce check.
TEST_F(SampleVerifierTest, EveryCallLogsTheWarningFailuresIncluded) {
  const std::size_t before = log_.lines().size();
  Evidence bad = Build(Report());
  bad.tee_type = "tdx";
  EXPECT_TRUE(Verify(Build(Report())));
  EXPECT_FALSE(Verify(bad));
  EXPECT_FALSE(Verify(Build(Report()), "wrong-nonce-0123456789"));
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), before + 3);
  // Only lines logged after the construction warning are checked.
  for (std::size_t i = before; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(R"("level":"WARN","msg":"verifying SAMPLE (dev-only, non-hardware) attestation evidence"})"),
              std::string::npos)
        << lines[i];
  }
}

TEST_F(SampleVerifierTest, HugeReportsAreHandled) {
  // A payload padded with a large unknown member still verifies.
  SampleReport r = Report();
  r.report_data = ReportData(kNonce, eph_);
  std::string payload = SampleReportJson(r);
  // Inserting at index 1 puts the unknown 1 MiB member just after the opening brace, and its
  // trailing comma keeps the object valid.
  payload.insert(1, R"("pad":")" + std::string(1 << 20, 'x') + R"(",)");
  EXPECT_TRUE(Verify(WithReport(Signed(payload))));
  // Megabytes of garbage are refused as malformed, not crashed on.
  EXPECT_EQ(Verify(WithReport(Bytes(4 << 20, '['))).error().Reason(), "malformed");
  EXPECT_EQ(Verify(WithReport(Bytes(4 << 20, 'a'))).error().Reason(), "malformed");
}

// Four threads make 50 Verify calls each on one verifier with one evidence, and none of the 200
// calls may fail.
TEST_F(SampleVerifierTest, ManyThreadsShareOneVerifier) {
  const Evidence ev = Build(Report());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!Verify(ev)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Unpacks the built report by hand: the signature must verify over the decoded payload, and the
// payload must carry version tolvek-sample-v1 and the same report_data as the evidence.
TEST(SampleEvidence, BuiltEvidenceCarriesTheBinding) {
  auto key = Ed25519PrivateKey::Generate().value();
  Bytes eph(32, 9);
  // An empty SampleReport is enough; the builder supplies the version and the binding.
  auto ev = BuildSampleEvidence(key, "nonce-0123456789abc", eph, SampleReport{}).value();
  EXPECT_EQ(ev.tee_type, "sample");
  EXPECT_EQ(ev.report_data, ReportData("nonce-0123456789abc", eph));
  EXPECT_EQ(ev.runtime_data.ephemeral_pub_key, eph);
  EXPECT_EQ(ev.runtime_data.nonce, "nonce-0123456789abc");
  auto doc = json::ParseAll(AsChars(ev.report)).value();
  auto payload = Base64Decode(doc.at("payload").as_string().c_str()).value();
  auto sig = Base64Decode(doc.at("signature").as_string().c_str()).value();
  EXPECT_TRUE(key.Public().Verify(payload, sig));
  auto rep = ParseSampleReport(payload).value();
  EXPECT_EQ(rep.version, "tolvek-sample-v1");
  EXPECT_EQ(rep.report_data, ev.report_data);
}

}  // namespace
}  // namespace tolvek::attest
