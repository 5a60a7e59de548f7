#include <gtest/gtest.h>

#include "attest/error.h"
#include "attest/records.h"
#include "attest_test_util.h"
#include "base/json.h"

namespace tolvek::attest {
namespace {

using testing::B;

boost::json::value Parse(const std::string& text) { return json::ParseAll(text).value(); }

Envelope SmallEnvelope() { return Envelope{{1, 2}, {3}, {4, 5, 6}}; }

TEST(AttestError, TextIsPrefixReasonAndMessageAndReasonIsReachable) {
  Error e = MakeError(kSvn, "svn " + std::to_string(2) + " < minSvn " + std::to_string(3));
  EXPECT_EQ(e.Message(), "attest: svn: svn 2 < minSvn 3");
  EXPECT_EQ(e.Reason(), "svn");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "svn 2 < minSvn 3");

  // A caller's own wrapping keeps the reason findable.
  Error wrapped = Error::Wrap("handler", e);
  EXPECT_EQ(wrapped.Message(), "handler: attest: svn: svn 2 < minSvn 3");
  EXPECT_EQ(wrapped.Reason(), "svn");
  ASSERT_NE(wrapped.FindWithReason(), nullptr);
  EXPECT_EQ(wrapped.FindWithReason()->Message(), "attest: svn: svn 2 < minSvn 3");
}

TEST(AttestError, WrappedCauseStaysReachable) {
  Error cause = Error::OfKind("deadline", "context deadline exceeded");
  Error e = MakeError(kVerifierUnavailable, "attestation service: " + cause.Message(), cause);
  EXPECT_EQ(e.Message(), "attest: verifier-unavailable: attestation service: context deadline exceeded");
  EXPECT_EQ(e.Reason(), "verifier-unavailable");
  EXPECT_TRUE(e.Is("deadline"));
}

TEST(AttestError, PlainErrorsCarryNoReason) {
  EXPECT_FALSE(Error("attest: no PEM block").Reason().has_value());
}

TEST(ClaimsText, OneLineForm) {
  Claims c;
  c.tee = "snp";
  c.measurement = "ab01";
  c.svn = 3;
  EXPECT_EQ(c.String(), "tee=snp measurement=ab01 debug=false svn=3");
  c.debug_enabled = true;
  c.svn = 18446744073709551615ULL;
  EXPECT_EQ(c.String(), "tee=snp measurement=ab01 debug=true svn=18446744073709551615");
}

// What each record writes, with the omit rules.
TEST(RecordJson, WrittenForms) {
  AttestResponse minimal{"r1", SmallEnvelope(), "", Time(), {}};
  AttestResponse full{"r1", SmallEnvelope(), "w1", Time::FromUnix(1893553445, 500000000), Bytes(2, 0xff)};
  Evidence no_chain;
  no_chain.tee_type = "snp";
  no_chain.report = {1};
  no_chain.runtime_data = {{7}, "n"};
  Evidence with_chain = no_chain;
  with_chain.cert_chain = {{1}, {2, 3}};
  with_chain.report_data = {9};
  Claims plain{"tdx", "ab", false, 1};
  Claims rich = plain;
  rich.rtmr = {"aa", ""};
  rich.mr_config_id = "cc";
  rich.host_data = "dd";
  rich.report_data = {1};
  rich.policy["/b"] = boost::json::value("<x>");
  rich.policy["/a"] = boost::json::value(1);
  ReleaseStatus st{"r1", "failed", "", "ns", "s", Time::FromUnix(0, 0)};
  ReleaseStatus st_reason = st;
  st_reason.reason = "tee";

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"attest response without renewal or key", ToJson(minimal),
       R"({"releaseId":"r1","sealed":{"ephemeralPub":"AQI=","nonce":"Aw==","ciphertext":"BAUG"}})"},
      {"attest response with everything", ToJson(full),
       R"({"releaseId":"r1","sealed":{"ephemeralPub":"AQI=","nonce":"Aw==","ciphertext":"BAUG"},)"
       R"("renewalId":"w1","renewUntil":"2030-01-02T03:04:05.5Z","signature":"//8="})"},
      {"renew response always has renewUntil", ToJson(RenewResponse{"w1", SmallEnvelope(), Time::FromUnix(60, 0), {}}),
       R"({"renewalId":"w1","sealed":{"ephemeralPub":"AQI=","nonce":"Aw==","ciphertext":"BAUG"},)"
       R"("renewUntil":"1970-01-01T00:01:00Z"})"},
      {"empty envelope writes nulls", ToJson(Envelope{}), R"({"ephemeralPub":null,"nonce":null,"ciphertext":null})"},
      {"evidence without chain, absent reportData null", ToJson(no_chain),
       R"({"teeType":"snp","report":"AQ==","reportData":null,"runtimeData":{"ephemeralPubKey":"Bw==","nonce":"n"}})"},
      {"evidence with chain", ToJson(with_chain),
       R"({"teeType":"snp","report":"AQ==","reportData":"CQ==","runtimeData":{"ephemeralPubKey":"Bw==","nonce":"n"},)"
       R"("certChain":["AQ==","AgM="]})"},
      {"claims without policy or rtmr", ToJson(plain), R"({"tee":"tdx","measurement":"ab","debugEnabled":false,"svn":1})"},
      {"claims with everything, policy sorted and escaped", ToJson(rich),
       R"({"tee":"tdx","measurement":"ab","debugEnabled":false,"svn":1,"rtmr":["aa",""],"mrConfigId":"cc",)"
       R"("hostData":"dd","reportData":"AQ==","policy":{"/a":1,"/b":"\u003cx\u003e"}})"},
      {"status without reason", ToJson(st),
       R"({"releaseId":"r1","state":"failed","namespace":"ns","session":"s","expiresAt":"1970-01-01T00:00:00Z"})"},
      {"status with reason", ToJson(st_reason),
       R"({"releaseId":"r1","state":"failed","reason":"tee","namespace":"ns","session":"s",)"
       R"("expiresAt":"1970-01-01T00:00:00Z"})"},
      {"error response", ToJson(ErrorResponse{"nonce mismatch", "nonce"}),
       R"({"error":"nonce mismatch","reason":"nonce"})"},
      {"release response", ToJson(ReleaseResponse{"ab", Time::FromUnix(1, 0)}),
       R"({"releaseId":"ab","expiresAt":"1970-01-01T00:00:01Z"})"},
      {"challenge response", ToJson(ChallengeResponse{"n", Time::FromUnix(1, 0)}),
       R"({"nonce":"n","expiresAt":"1970-01-01T00:00:01Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RecordJson, ReleaseRequestOmitsEmptyOptionalMembers) {
  ReleaseRequest r;
  r.ns = "ns";
  r.ttl_seconds = 60;
  EXPECT_EQ(ToJson(r),
            R"({"namespace":"ns","agent":"","session":"","user":"","scopes":null,"tier":"","ttlSeconds":60,"nonce":""})");
  r.renew_until = Time::FromUnix(60, 0);
  r.lineage.Mutable().groups = {"g"};
  r.lineage.Mutable().principal_verified = "p";
  r.lineage.Mutable().parent_session = "ps";
  r.lineage.Mutable().fork_root = "f";
  r.lineage.Mutable().inherited_taints = {"t"};
  r.scopes = {"a"};
  EXPECT_EQ(ToJson(r),
            R"({"namespace":"ns","agent":"","session":"","user":"","scopes":["a"],"tier":"","ttlSeconds":60,"nonce":"",)"
            R"("renewUntil":"1970-01-01T00:01:00Z","groups":["g"],"principalVerified":"p","parentSession":"ps",)"
            R"("forkRoot":"f","inheritedTaints":["t"]})");
}

// The broker distinguishes a missing scope list from an empty one.
TEST(RecordJson, ReleaseRequestScopesKeepNullVersusEmpty) {
  struct Case {
    const char* body;
    bool want_null;
    std::vector<std::string> want;
    const char* written;
  } cases[] = {
      {R"({})", true, {}, R"("scopes":null)"},
      {R"({"scopes":null})", true, {}, R"("scopes":null)"},
      {R"({"scopes":[]})", false, {}, R"("scopes":[])"},
      {R"({"Scopes":["a","b"]})", false, {"a", "b"}, R"("scopes":["a","b"])"},
  };
  for (const auto& c : cases) {
    ReleaseRequest r;
    ASSERT_TRUE(ReadJson(Parse(c.body), true, r)) << c.body;
    EXPECT_EQ(r.scopes_null, c.want_null) << c.body;
    EXPECT_EQ(r.scopes, c.want) << c.body;
    EXPECT_NE(ToJson(r).find(c.written), std::string::npos) << c.body << " -> " << ToJson(r);
  }
  ReleaseRequest r;
  auto bad = ReadJson(Parse(R"({"scopes":"a"})"), true, r);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("scopes"), std::string::npos) << bad.error().Message();
  auto bad_item = ReadJson(Parse(R"({"scopes":["a",1]})"), true, r);
  EXPECT_FALSE(bad_item);
}

TEST(RecordJson, ReadingMatchesNamesWithoutCaseAndHonoursStrictness) {
  const std::string body =
      R"({"EVIDENCE":{"teetype":"sample","Report":"AQI=","reportData":null,"extra":1,)"
      R"("runtimeData":{"EphemeralPubKey":"Bw==","NONCE":"n"}}})";
  AttestRequest lenient;
  ASSERT_TRUE(ReadJson(Parse(body), false, lenient));
  EXPECT_EQ(lenient.evidence.tee_type, "sample");
  EXPECT_EQ(lenient.evidence.report, (Bytes{1, 2}));
  EXPECT_TRUE(lenient.evidence.report_data.empty());
  EXPECT_EQ(lenient.evidence.runtime_data.ephemeral_pub_key, Bytes{7});
  EXPECT_EQ(lenient.evidence.runtime_data.nonce, "n");

  AttestRequest strict;
  auto s = ReadJson(Parse(body), true, strict);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find(R"(unknown field "extra")"), std::string::npos) << s.error().Message();
}

TEST(RecordJson, ReadingRefusesBadBase64AndWrongTypes) {
  for (const char* body : {R"({"report":"!!"})", R"({"teeType":5})", R"({"runtimeData":"x"})", R"([1])"}) {
    Evidence ev;
    EXPECT_FALSE(ReadJson(Parse(body), false, ev)) << body;
  }
  Claims c;
  EXPECT_FALSE(ReadJson(Parse(R"({"policy":[1]})"), false, c));
  EXPECT_FALSE(ReadJson(Parse(R"({"svn":-1})"), false, c));
}

// Whatever is written reads back to the same record.
TEST(RecordJson, RoundTrips) {
  Evidence ev;
  ev.tee_type = "tdx";
  ev.report = B("report");
  ev.report_data = Bytes(64, 0xab);
  ev.runtime_data = {Bytes(32, 1), "nonce-0123456789"};
  ev.cert_chain = {B("c1"), B("c2")};
  Claims cl{"snp", "ab", true, 7, {"01", "", "02"}, "cc", "dd", Bytes(64, 2), {}};
  cl.policy["/x"] = Parse(R"({"k":[1,2,"<&>"]})");
  ReleaseRequest rq;
  rq.ns = "ns";
  rq.agent = "a";
  rq.session = "s";
  rq.user = "u";
  rq.scopes = {};
  rq.scopes_null = false;
  rq.tier = "t";
  rq.ttl_seconds = -5;
  rq.nonce = "n";
  rq.renew_until = Time::FromUnix(1893553445, 123000000);
  rq.lineage.Mutable().groups = {"g1", "g2"};
  rq.lineage.Mutable().inherited_taints = {"x"};
  AttestResponse ar{"r", SmallEnvelope(), "w", Time::FromUnix(100, 1), Bytes(64, 9)};
  RenewResponse rr{"w", SmallEnvelope(), Time::FromUnix(100, 0), {}};
  ReleaseStatus rs{"r", "released", "", "ns", "s", Time::FromUnix(5, 0)};

  auto check = [](const auto& rec, auto fresh) {
    std::string text = ToJson(rec);
    ASSERT_TRUE(ReadJson(Parse(text), true, fresh)) << text;
    EXPECT_EQ(ToJson(fresh), text);
  };
  check(ev, Evidence{});
  check(AttestRequest{ev}, AttestRequest{});
  check(cl, Claims{});
  check(rq, ReleaseRequest{});
  check(ar, AttestResponse{});
  check(rr, RenewResponse{});
  check(rs, ReleaseStatus{});
  check(ErrorResponse{"e", "r"}, ErrorResponse{});
  check(ReleaseResponse{"x", Time::FromUnix(9, 0)}, ReleaseResponse{});
  check(ChallengeResponse{"x", Time::FromUnix(9, 0)}, ChallengeResponse{});
  check(SmallEnvelope(), Envelope{});
}

}  // namespace
}  // namespace tolvek::attest
