/*
 * Tests TrusteeVerifier. It checks evidence locally, posts it to an attestation service through a
 * Fetcher, verifies the returned signed token against a key set, and maps the claims into
 * normalised Claims. CannedFetcher records each request and returns whatever `answer` produces.
 * The fixture builds a verifier with one EdDSA key under kid "k", a fixed clock, an issuer, and
 * SNP evidence whose report data binds the nonce and the ephemeral key. GoodClaims passes every
 * check; each test edits one part and compares the exact message from Outcome. The reason in
 * "attest: <reason>: ..." separates an unavailable service from a refused token.
 */
#include "attest/trustee/trustee_verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "attest/binding.h"
#include "attest/trustee/token_signer.h"
#include "base/json.h"

namespace tolvek::attest {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;
// Long enough to pass the nonce length check, unlike the "short" nonce used in a refusal case.
const std::string kNonce = "release-nonce-0123456789";
// A 96-character hex measurement, matched verbatim in the claims.
const std::string kMeasurement = std::string(96, 'a');

// Canned answers from the attestation service; records what was sent.
class CannedFetcher final : public Fetcher {
 public:
  // The request is counted and recorded before the context is checked. A call made with a finished
  // context is therefore still seen, and then fails as canceled, naming the URL and the context's
  // reason.
  Result<FetchResponse> Post(const std::string& url, const std::string& content_type, std::string body,
                             const Context& ctx, std::size_t max_body) const override {
    ++calls;
    last_url = url;
    last_content_type = content_type;
    last_body = std::move(body);
    last_max_body = max_body;
    if (ctx.Done()) return Fail(Error::OfKind("canceled", std::string("Post \"") + url + "\": " + ctx.Reason()));
    return answer();
  }
  // Must be set before Post runs; an empty std::function throws bad_function_call.
  std::function<Result<FetchResponse>()> answer;
  // The tests call from one thread.
  mutable int calls = 0;
  mutable std::string last_url, last_content_type, last_body;
  mutable std::size_t last_max_body = 0;
};

class TrusteeVerifierTest : public ::testing::Test {
 protected:
  // The key is placed under kid "k" and in the list of all keys. The URL ends in "/", yet requests
  // go to ".../attestation", so the slash is not doubled. The issuer is set after construction,
  // because construction does not take one.
  void SetUp() override {
    key_ = *TokenSigningKey::Generate(JwsAlg::kEdDsa);
    KeySet keys;
    keys.by_kid["k"] = key_.Public();
    keys.all.push_back(key_.Public());
    fetcher_ = std::make_shared<CannedFetcher>();
    auto v = NewTrusteeVerifier("https://as.example/", std::move(keys), fetcher_);
    ASSERT_TRUE(v.has_value());
    verifier_ = std::move(*v);
    // Half a second past kNow: a token with exp = kNow is already expired, while exp = kNow + 1
    // still passes.
    verifier_->now = [] { return Time::FromUnix(kNow, 500'000'000); };
    verifier_->issuer = "https://as.example";

    ev_.tee_type = "snp";
    ev_.report = Bytes{1, 2, 3, 4};
    ev_.runtime_data.nonce = kNonce;
    ev_.runtime_data.ephemeral_pub_key = Bytes(32, 9);
    // Computed the same way the verifier computes it, so a token carrying this value in hex binds
    // the evidence.
    binding_ = ReportData(kNonce, ev_.runtime_data.ephemeral_pub_key);
  }

  // A token the service could have issued for ev_, before `edit`.
  boost::json::object GoodClaims() const {
    boost::json::object tcb;
    tcb["snp.measurement"] = kMeasurement;
    tcb["snp.policy_debug_allowed"] = 0;
    tcb["snp.reported_tcb_snp"] = 7;
    tcb["snp.report_data"] = HexEncode(binding_);
    tcb["snp.host_data"] = "AQID";
    tcb["snp.policy_abi_major"] = 1;
    boost::json::object o;
    o["exp"] = kNow + 300;
    o["iat"] = kNow - 5;
    o["iss"] = "https://as.example";
    o["tee"] = "snp";
    o["tcb-status"] = std::move(tcb);
    return o;
  }

  std::string Token(const boost::json::object& claims) const {
    // Every token is signed under kid "k", the one kid in the fixture's set.
    return *key_.SignCompact(boost::json::serialize(claims), "k");
  }

  void AnswerWith(int status, std::string body) {
    // The body is captured by value; fields not listed in the FetchResponse keep their defaults.
    fetcher_->answer = [status, body]() -> Result<FetchResponse> { return FetchResponse{status, body, false}; };
  }
  void AnswerToken(const boost::json::object& claims) { AnswerWith(200, Token(claims)); }

  Result<Claims> Verify() { return verifier_->Verify(*Context::Background(), ev_, kNonce); }

  // "attest: <reason>: <message>" of a refusal, or "<ok>".
  std::string Outcome() {
    auto r = Verify();
    if (r) return "<ok>";
    EXPECT_EQ(r.error().Message().rfind("attest: " + r.error().Reason().value_or("?") + ": ", 0), 0u);
    return r.error().Message();
  }

  TokenSigningKey key_;
  std::shared_ptr<CannedFetcher> fetcher_;
  std::unique_ptr<TrusteeVerifier> verifier_;
  Evidence ev_;
  Bytes binding_;
};

// Debug 0 reads as false and reported_tcb_snp becomes the svn. host_data arrives in Base64 and
// leaves in hex. Only the policy_abi_major and host_data entries land in the policy map, keyed by
// JSON pointer.
TEST_F(TrusteeVerifierTest, AcceptedTokenGivesNormalisedClaimsAndTheRequestIsExact) {
  AnswerToken(GoodClaims());
  auto c = Verify();
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->tee, "snp");
  EXPECT_EQ(c->measurement, kMeasurement);
  EXPECT_FALSE(c->debug_enabled);
  EXPECT_EQ(c->svn, 7u);
  EXPECT_EQ(c->host_data, "010203");
  EXPECT_EQ(c->report_data, binding_);
  EXPECT_TRUE(c->rtmr.empty());
  ASSERT_EQ(c->policy.size(), 2u);
  // The number 1 is stored as a double, so it compares equal only to 1.0.
  EXPECT_EQ(c->policy.at("/tcb-status/snp.policy_abi_major"), boost::json::value(1.0));
  EXPECT_EQ(c->policy.at("/tcb-status/snp.host_data"), boost::json::value("AQID"));

  EXPECT_EQ(fetcher_->calls, 1);
  EXPECT_EQ(fetcher_->last_url, "https://as.example/attestation");
  EXPECT_EQ(fetcher_->last_content_type, "application/json");
  EXPECT_EQ(fetcher_->last_max_body, 1u << 20);
  Bytes raw(kNonce.begin(), kNonce.end());
  raw.insert(raw.end(), 32, 9);
  // The body is compared as an exact string: members in alphabetical order, the report in unpadded
  // base64url, and the raw runtime data as the nonce bytes followed by the 32-byte key of 9s.
  EXPECT_EQ(fetcher_->last_body, R"({"evidence":"AQIDBA","policy_ids":["default"],"runtime_data":{"raw":")" +
                                     Base64UrlEncode(raw) +
                                     R"("},"runtime_data_hash_algorithm":"sha512","tee":"snp"})");
}

// An empty path falls back to /attestation, and an empty policy_ids list is sent as null rather
// than [].
TEST_F(TrusteeVerifierTest, PathAndPolicyIds) {
  AnswerToken(GoodClaims());
  verifier_->path = "";
  ASSERT_TRUE(Verify().has_value());
  EXPECT_EQ(fetcher_->last_url, "https://as.example/attestation");
  verifier_->path = "/v2/attest";
  verifier_->policy_ids.clear();
  ASSERT_TRUE(Verify().has_value());
  EXPECT_EQ(fetcher_->last_url, "https://as.example/v2/attest");
  EXPECT_NE(fetcher_->last_body.find(R"("policy_ids":null)"), std::string::npos);
}

// Every case fails on local checks, so the fetcher's call count must stay at zero. The TEE name is
// matched case-sensitively: "SNP" is refused.
TEST_F(TrusteeVerifierTest, EvidenceRefusedBeforeAnyCall) {
  struct Case {
    std::function<void(Evidence&)> edit;
    std::string nonce, want;
  } cases[] = {
      {[](Evidence& e) { e.tee_type = "sample"; }, kNonce,
       "attest: tee: trustee verifier accepts snp|tdx, got \"sample\""},
      {[](Evidence& e) { e.tee_type = "SNP"; }, kNonce, "attest: tee: trustee verifier accepts snp|tdx, got \"SNP\""},
      {[](Evidence& e) { e.report.clear(); }, kNonce, "attest: malformed: empty report"},
      {[](Evidence& e) { e.runtime_data.ephemeral_pub_key.push_back(0); }, kNonce,
       "attest: malformed: ephemeral public key must be 32 bytes"},
      {[](Evidence&) {}, "short", "attest: nonce: expected nonce too short"},
      {[](Evidence& e) { e.runtime_data.nonce = "other-nonce-0123456789"; }, kNonce, "attest: nonce: nonce mismatch"},
      {[](Evidence& e) { e.report_data = Bytes(64, 0); }, kNonce,
       "attest: binding: evidence reportData != SHA-512(nonce || ephemeralPubKey)"},
  };
  AnswerToken(GoodClaims());
  for (const auto& c : cases) {
    // A fresh copy per case keeps one edit from leaking into the next.
    Evidence ev = ev_;
    c.edit(ev);
    auto r = verifier_->Verify(*Context::Background(), ev, c.nonce);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_EQ(fetcher_->calls, 0);
}

// A plain transport error gains the "attestation service: " prefix, while a kFetchBadRequest error
// keeps its own message. 5xx and 3xx are unavailable. 404 and non-200 2xx are refusals quoting the
// body. The 206-character long_body is cut to 200, keeping the x's and digits and dropping
// "ABCDEF". A 200 body that is not a compact JWS, truncated or not, is a signature refusal.
TEST_F(TrusteeVerifierTest, ServiceAnswersAndTransportFailures) {
  const std::string long_body = std::string(190, 'x') + "0123456789ABCDEF";
  struct Case {
    std::function<Result<FetchResponse>()> answer;
    std::string want;
  } cases[] = {
      {[] { return Result<FetchResponse>(std::unexpected(Error("Post \"u\": connection refused"))); },
       "attest: verifier-unavailable: attestation service: Post \"u\": connection refused"},
      {[] { return Result<FetchResponse>(std::unexpected(Error::OfKind(kFetchBadRequest, "parse \"u\": bad"))); },
       "attest: verifier-unavailable: parse \"u\": bad"},
      {[] {
         return Result<FetchResponse>(FetchResponse{502, "bad gateway", false});
       },
       "attest: verifier-unavailable: attestation service status 502"},
      {[] {
         return Result<FetchResponse>(FetchResponse{500, "", false});
       },
       "attest: verifier-unavailable: attestation service status 500"},
      {[long_body] {
         return Result<FetchResponse>(FetchResponse{404, long_body, false});
       },
       "attest: signature: attestation service rejected evidence: status 404: " + long_body.substr(0, 200)},
      {[] {
         return Result<FetchResponse>(FetchResponse{302, "moved", false});
       },
       "attest: verifier-unavailable: attestation service status 302"},
      {[] {
         return Result<FetchResponse>(FetchResponse{201, "", false});
       },
       "attest: signature: attestation service rejected evidence: status 201: "},
      {[] {
         return Result<FetchResponse>(FetchResponse{200, "{}", false});
       },
       "attest: signature: attestation token: not a compact JWS"},
      {[] {
         return Result<FetchResponse>(FetchResponse{200, std::string(1 << 20, 'a'), true});
       },
       "attest: signature: attestation token: not a compact JWS"},
  };
  for (const auto& c : cases) {
    fetcher_->answer = c.answer;
    auto r = Verify();
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Only transport trouble and 5xx mean the service gave no usable answer.
  fetcher_->answer = cases[0].answer;
  EXPECT_EQ(Verify().error().Reason(), "verifier-unavailable");
}

// 3xx, 408, 429 and 5xx (up to 599) mean the service judged nothing. Other 4xx and non-200 2xx
// refuse the evidence. With no Retry-After header, neither kind carries a wait.
TEST_F(TrusteeVerifierTest, StatusesThatJudgeNothingAreUnavailable) {
  // A time-out, a rate limit or a redirect (never followed) says nothing
  // about the evidence: the release must be handed back, not burned.
  struct Case {
    int status;
    std::string reason;
  } cases[] = {
      {300, "verifier-unavailable"}, {301, "verifier-unavailable"}, {302, "verifier-unavailable"},
      {307, "verifier-unavailable"}, {308, "verifier-unavailable"}, {408, "verifier-unavailable"},
      {429, "verifier-unavailable"}, {503, "verifier-unavailable"}, {599, "verifier-unavailable"},
      {400, "signature"},            {401, "signature"},            {403, "signature"},
      {404, "signature"},            {409, "signature"},            {422, "signature"},
      {201, "signature"},            {204, "signature"},
  };
  for (const auto& c : cases) {
    AnswerWith(c.status, "{}");
    auto r = Verify();
    ASSERT_FALSE(r.has_value()) << c.status;
    EXPECT_EQ(r.error().Reason(), c.reason) << c.status << ": " << r.error().Message();
    EXPECT_EQ(RetryAfterOf(r.error()), std::nullopt) << c.status;
    if (c.reason == "verifier-unavailable") {
      EXPECT_EQ(r.error().Message(), "attest: verifier-unavailable: attestation service status " +
                                         std::to_string(c.status));
    }
  }
}

// Retry-After is read as whole seconds, with spaces allowed, or as an HTTP-date in GMT measured
// from the verifier's clock. A past date gives 0 s, and the 90 s case shows the clock's half
// second does not shorten the wait. Anything past 24 h is carried as 24 h. Negative, fractional,
// word, other date forms and empty values give no wait and leave the message bare.
TEST_F(TrusteeVerifierTest, RetryAfterTravelsWithAnUnavailableAnswer) {
  // The verifier's clock reads kNow + 0.5 s.
  struct Case {
    int status;
    std::string header;
    std::optional<Duration> want;
    std::string message;
  } cases[] = {
      {429, "30", std::chrono::seconds(30), "attestation service status 429 (retry after 30s)"},
      {408, " 120 ", std::chrono::seconds(120), "attestation service status 408 (retry after 2m0s)"},
      {503, "0", std::chrono::seconds(0), "attestation service status 503 (retry after 0s)"},
      {429, "Fri, 15 Jan 2027 08:01:30 GMT", std::chrono::seconds(90),
       "attestation service status 429 (retry after 1m30s)"},  // kNow is 2027-01-15T08:00:00Z
      {307, "Thu, 01 Jan 1970 00:00:00 GMT", std::chrono::seconds(0),
       "attestation service status 307 (retry after 0s)"},
      // Waits past a day are carried as a day, however far they reach.
      {429, "999999999999999999", std::chrono::hours(24), "attestation service status 429 (retry after 24h0m0s)"},
      {429, "Fri, 31 Dec 9999 23:59:59 GMT", std::chrono::hours(24),
       "attestation service status 429 (retry after 24h0m0s)"},
      {429, "99999999999999999999999999", std::chrono::hours(24),
       "attestation service status 429 (retry after 24h0m0s)"},
      {429, "soon", std::nullopt, "attestation service status 429"},
      {429, "-5", std::nullopt, "attestation service status 429"},
      {429, "1.5", std::nullopt, "attestation service status 429"},
      {429, "Friday, 15-Jan-27 08:01:30 GMT", std::nullopt, "attestation service status 429"},
      {429, "Fri, 15 Jan 2027 08:01:30 UTC", std::nullopt, "attestation service status 429"},
      {429, "", std::nullopt, "attestation service status 429"},
  };
  for (const auto& c : cases) {
    // Captures the case by reference; the lambda is replaced in the next iteration, before that
    // case could go away.
    fetcher_->answer = [&c]() -> Result<FetchResponse> {
      FetchResponse r{c.status, "slow down", false};
      r.retry_after = c.header;
      return r;
    };
    auto r = Verify();
    ASSERT_FALSE(r.has_value()) << c.header;
    EXPECT_EQ(r.error().Reason(), "verifier-unavailable") << c.header;
    EXPECT_EQ(r.error().Message(), "attest: verifier-unavailable: " + c.message) << c.header;
    EXPECT_EQ(RetryAfterOf(r.error()), c.want) << c.header;
  }
  // A refusal of the evidence carries no wait, whatever the header says.
  fetcher_->answer = []() -> Result<FetchResponse> {
    FetchResponse r{403, "no", false};
    r.retry_after = "30";
    return r;
  };
  auto r = Verify();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Reason(), "signature");
  EXPECT_EQ(RetryAfterOf(r.error()), std::nullopt);
}

TEST_F(TrusteeVerifierTest, CancelledCallerContextIsUnavailable) {
  AnswerToken(GoodClaims());
  // A context with no parent and no deadline, cancelled before the call. Whether or not the
  // fetcher is reached, the outcome must be unavailable and keep the canceled kind.
  auto ctx = std::make_shared<Context>(nullptr, std::nullopt);
  ctx->Cancel();
  auto r = verifier_->Verify(*ctx, ev_, kNonce);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Reason(), "verifier-unavailable");
  EXPECT_TRUE(r.error().Is("canceled"));
}

// The token is accepted bare, between newlines, as a JSON string, or in an object under "token"
// matched case-insensitively, with other members and outer spaces. ExtractToken returns "" for an
// object without that member, and returns the input unchanged when the value is not a string or
// the quote is unterminated.
TEST_F(TrusteeVerifierTest, ThreeBodyFormsCarryTheSameToken) {
  const std::string token = Token(GoodClaims());
  for (const std::string& body : {token, "\n" + token + "\n", "\"" + token + "\"", R"({"token":")" + token + "\"}",
                                  R"( {"TOKEN":")" + token + R"(","other":1} )"}) {
    AnswerWith(200, body);
    EXPECT_EQ(Outcome(), "<ok>") << body;
  }
  EXPECT_EQ(ExtractToken(R"({"other":1})"), "");
  EXPECT_EQ(ExtractToken(R"({"token":5})"), R"({"token":5})");
  EXPECT_EQ(ExtractToken(R"("unterminated)"), R"("unterminated)");
}

TEST_F(TrusteeVerifierTest, TokenFailures) {
  // Signed by a key outside the set.
  auto other = *TokenSigningKey::Generate(JwsAlg::kEdDsa);
  // The kid "k" is in the set, but its key does not verify a signature made by another key; the
  // message names the algorithm and kid.
  AnswerWith(200, *other.SignCompact(boost::json::serialize(GoodClaims()), "k"));
  EXPECT_EQ(Outcome(), "attest: signature: attestation token: no key verifies EdDSA signature (kid \"k\")");
  // A critical header extension the verifier does not understand.
  {
    const std::string header = R"({"alg":"EdDSA","kid":"k","crit":["x-nonce"],"x-nonce":"n"})";
    const std::string payload = boost::json::serialize(GoodClaims());
    // The JWS is built by hand so the header can carry crit. The signature covers
    // base64url(header) "." base64url(payload), the JWS signing input.
    const std::string input = Base64UrlEncode(AsBytes(header)) + "." + Base64UrlEncode(AsBytes(payload));
    AnswerWith(200, CompactJws(header, payload, *key_.Sign(AsBytes(input))));
    EXPECT_EQ(Outcome(),
              "attest: signature: attestation token: header: unsupported critical header parameter \"x-nonce\"");
  }
  // Payloads that are not a claims object.
  for (const std::string& p : {std::string("[1]"), std::string("{"), std::string("\"x\""), std::string("{} x")}) {
    AnswerWith(200, *key_.SignCompact(p, "k"));
    EXPECT_TRUE(Outcome().starts_with("attest: malformed: attestation token claims: ")) << p << " " << Outcome();
  }
}

// exp is required as a non-negative number or a numeric string. nbf and iat may lie up to 60 s
// ahead: +59 passes, +61 fails. nbf and iat, when present, must read as times, so the wrong type
// or -1 is malformed rather than ignored. With a 10 minute limit, an iat 11 minutes back fails and
// 9 minutes back passes. A missing iat passes.
TEST_F(TrusteeVerifierTest, TimeChecks) {
  struct Case {
    std::function<void(boost::json::object&)> edit;
    std::string want;
  } cases[] = {
      {[](auto& o) { o.erase("exp"); }, "attest: malformed: attestation token has no exp"},
      {[](auto& o) { o["exp"] = "soon"; }, "attest: malformed: attestation token has no exp"},
      {[](auto& o) { o["exp"] = -1; }, "attest: malformed: attestation token has no exp"},
      {[](auto& o) { o["exp"] = kNow; }, "attest: expired: attestation token expired"},
      {[](auto& o) { o["exp"] = kNow + 1; }, "<ok>"},
      {[](auto& o) { o["exp"] = std::to_string(kNow + 1); }, "<ok>"},
      {[](auto& o) { o["nbf"] = kNow + 59; }, "<ok>"},
      {[](auto& o) { o["nbf"] = kNow + 61; }, "attest: expired: attestation token not yet valid"},
      // Present but unreadable: refused, never skipped.
      {[](auto& o) { o["nbf"] = "later"; }, "attest: malformed: attestation token nbf is not a time"},
      {[](auto& o) { o["nbf"] = -1; }, "attest: malformed: attestation token nbf is not a time"},
      {[](auto& o) { o["nbf"] = nullptr; }, "attest: malformed: attestation token nbf is not a time"},
      {[](auto& o) { o["nbf"] = boost::json::array{kNow}; }, "attest: malformed: attestation token nbf is not a time"},
      {[](auto& o) { o["nbf"] = std::to_string(kNow); }, "<ok>"},
      {[](auto& o) { o["iat"] = "soon"; }, "attest: malformed: attestation token iat is not a time"},
      {[](auto& o) { o["iat"] = true; }, "attest: malformed: attestation token iat is not a time"},
      // An unreadable iat would otherwise also skip the age check.
      {[](auto& o) { o["iat"] = "long ago"; }, "attest: malformed: attestation token iat is not a time"},
      {[](auto& o) { o["iat"] = kNow + 61; }, "attest: expired: attestation token issued in the future"},
      {[](auto& o) { o["iat"] = kNow - 11 * 60; }, "attest: expired: attestation token older than 10m0s"},
      {[](auto& o) { o["iat"] = kNow - 9 * 60; }, "<ok>"},
      {[](auto& o) { o.erase("iat"); }, "<ok>"},
  };
  verifier_->max_token_age = std::chrono::minutes(10);
  for (const auto& c : cases) {
    auto claims = GoodClaims();
    c.edit(claims);
    AnswerToken(claims);
    EXPECT_EQ(Outcome(), c.want) << boost::json::serialize(claims);
  }
  // Without a limit an old token is fine.
  verifier_->max_token_age = Duration::zero();
  auto old = GoodClaims();
  old["iat"] = kNow - 24 * 3600;
  AnswerToken(old);
  EXPECT_EQ(Outcome(), "<ok>");
}

// iss must equal the configured issuer; a missing or non-string iss is shown as "". A missing or
// empty tee passes. A null tee falls back to the tee inside evaluation-reports, which then must
// match the evidence. An empty issuer accepts any iss.
TEST_F(TrusteeVerifierTest, IssuerAndTee) {
  struct Case {
    std::function<void(boost::json::object&)> edit;
    std::string want;
  } cases[] = {
      {[](auto& o) { o["iss"] = "https://evil.example"; },
       "attest: signature: attestation token issuer \"https://evil.example\" != \"https://as.example\""},
      {[](auto& o) { o.erase("iss"); }, "attest: signature: attestation token issuer \"\" != \"https://as.example\""},
      {[](auto& o) { o["iss"] = 5; }, "attest: signature: attestation token issuer \"\" != \"https://as.example\""},
      {[](auto& o) { o["tee"] = "tdx"; }, "attest: tee: token TEE \"tdx\" != evidence TEE \"snp\""},
      {[](auto& o) { o.erase("tee"); }, "<ok>"},
      {[](auto& o) { o["tee"] = ""; }, "<ok>"},
      {[](auto& o) {
         o["tee"] = nullptr;
         o["evaluation-reports"] = boost::json::array{boost::json::object{{"tee", "tdx"}}};
       },
       "attest: tee: token TEE \"tdx\" != evidence TEE \"snp\""},
  };
  for (const auto& c : cases) {
    auto claims = GoodClaims();
    c.edit(claims);
    AnswerToken(claims);
    EXPECT_EQ(Outcome(), c.want) << boost::json::serialize(claims);
  }
  verifier_->issuer.clear();
  auto any = GoodClaims();
  any["iss"] = "https://anyone.example";
  AnswerToken(any);
  EXPECT_EQ(Outcome(), "<ok>");
}

TEST_F(TrusteeVerifierTest, MeasurementDebugAndReportDataClaims) {
  // Returns a reference into the claims, so edits reach the token; as_object throws if tcb-status
  // is not an object.
  auto tcb = [](boost::json::object& o) -> boost::json::object& { return o["tcb-status"].as_object(); };
  struct Case {
    std::function<void(boost::json::object&)> edit;
    std::string want;
  } cases[] = {
      {[&](auto& o) { tcb(o).erase("snp.measurement"); },
       "attest: measurement: attestation token carries no measurement claim"},
      {[&](auto& o) { tcb(o)["snp.measurement"] = 12; },
       "attest: measurement: attestation token carries no measurement claim"},
      {[&](auto& o) { tcb(o).erase("snp.policy_debug_allowed"); },
       "attest: debug: attestation token carries no debug claim (fail closed)"},
      {[&](auto& o) { tcb(o)["snp.policy_debug_allowed"] = nullptr; },
       "attest: debug: attestation token carries no debug claim (fail closed)"},
      {[&](auto& o) { tcb(o).erase("snp.report_data"); },
       "attest: binding: attestation token does not carry report_data"},
      {[&](auto& o) { tcb(o)["snp.report_data"] = 5; },
       "attest: binding: report REPORT_DATA does not bind nonce and ephemeral key"},
      {[&](auto& o) { tcb(o)["snp.report_data"] = std::string(128, '0'); },
       "attest: binding: report REPORT_DATA does not bind nonce and ephemeral key"},
  };
  for (const auto& c : cases) {
    auto claims = GoodClaims();
    c.edit(claims);
    AnswerToken(claims);
    EXPECT_EQ(Outcome(), c.want) << boost::json::serialize(claims);
  }

  // The report data in Base64 binds too, and a top-level form is found.
  auto b64 = GoodClaims();
  tcb(b64).erase("snp.report_data");
  // Top-level report_data in Base64 binds as well as the hex form under tcb-status.
  b64["report_data"] = Base64Encode(binding_);
  AnswerToken(b64);
  EXPECT_EQ(Outcome(), "<ok>");

  // Without the requirement a token without report data passes, with none kept.
  verifier_->require_report_data_claim = false;
  auto none = GoodClaims();
  tcb(none).erase("snp.report_data");
  AnswerToken(none);
  auto c = Verify();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->report_data.empty());
}

TEST_F(TrusteeVerifierTest, DebugClaimInEveryFormTheMappingReads) {
  auto make = [this](const std::string& ptr_member, bool in_tcb, boost::json::value v) {
    auto o = GoodClaims();
    o["tcb-status"].as_object().erase("snp.policy_debug_allowed");
    if (in_tcb) {
      o["tcb-status"].as_object()[ptr_member] = std::move(v);
    } else {
      o[ptr_member] = std::move(v);
    }
    return o;
  };
  struct Case {
    std::string member;
    bool in_tcb;
    boost::json::value value;
    bool want;
  } cases[] = {
      {"snp.policy_debug_allowed", true, true, true},
      {"snp.policy_debug_allowed", true, 0, false},
      {"snp.policy_debug", true, "yes", true},
      {"snp.policy_debug", true, "no", false},
      {"snp.policy_debug", true, 1, true},
      {"snp.policy_debug", true, " TRUE ", true},
      {"snp.policy_debug", true, "off", false},
      {"debug", false, "on", true},
      {"debug", false, false, false},
      {"debug", false, "0", false},
  };
  for (const auto& c : cases) {
    AnswerToken(make(c.member, c.in_tcb, c.value));
    auto r = Verify();
    ASSERT_TRUE(r.has_value()) << c.member << ": " << r.error().Message();
    EXPECT_EQ(r->debug_enabled, c.want) << c.member << " " << boost::json::serialize(c.value);
  }
  // The first pointer in the table wins over later ones.
  auto both = make("snp.policy_debug_allowed", true, false);
  both["debug"] = true;
  AnswerToken(both);
  EXPECT_FALSE(Verify()->debug_enabled);

  // Missing claim: refused, unless allowed, then not debug.
  auto missing = GoodClaims();
  missing["tcb-status"].as_object().erase("snp.policy_debug_allowed");
  AnswerToken(missing);
  EXPECT_EQ(Verify().error().Reason(), "debug");
  // Allowing a missing debug claim makes its absence read as not debug, rather than a refusal.
  verifier_->allow_missing_debug_claim = true;
  auto c = Verify();
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->debug_enabled);
}

// Each form is refused whether allow_missing_debug_claim is on or off, and whether it sits under
// tcb-status or at the top level. With the tcb-status entry erased, the top-level form is the only
// debug claim present.
TEST_F(TrusteeVerifierTest, DebugClaimInAFormThatDoesNotReadRefuses) {
  const boost::json::value forms[] = {"enabled",
                                      "0x1",
                                      "t",
                                      "",
                                      boost::json::array{true},
                                      boost::json::object{{"enabled", true}},
                                      boost::json::object{}};
  for (bool allow_missing : {false, true}) {
    verifier_->allow_missing_debug_claim = allow_missing;  // an unreadable claim is not a missing one
    for (const auto& form : forms) {
      for (const bool top_level : {false, true}) {
        auto o = GoodClaims();
        o["tcb-status"].as_object().erase("snp.policy_debug_allowed");
        if (top_level) {
          o["debug"] = form;
        } else {
          o["tcb-status"].as_object()["snp.policy_debug_allowed"] = form;
        }
        AnswerToken(o);
        EXPECT_EQ(Outcome(), "attest: debug: attestation token debug claim is not a yes/no value (fail closed)")
            << boost::json::serialize(o);
      }
    }
  }
}

// Claims are read only under the evidence's TEE prefix. For TDX, the missing parts surface in
// order: measurement from tdx.quote.body.mr_td, then debug from tdx.td_attributes.debug, then
// report_data. The SNP host data, svn and policy claims are never copied into the result.
TEST_F(TrusteeVerifierTest, TokenIsReadOnlyThroughTheEvidenceKindsClaims) {
  // SNP claims (and no tee claim) sent back for TDX evidence: nothing of the
  // SNP report may stand in for the TDX one.
  auto snp_only = GoodClaims();
  snp_only.erase("tee");
  ev_.tee_type = "tdx";
  AnswerToken(snp_only);
  EXPECT_EQ(Outcome(), "attest: measurement: attestation token carries no measurement claim");

  // The same with a TDX measurement present: the SNP flags and host data are
  // not read for TDX evidence either.
  auto mixed = snp_only;
  mixed["tcb-status"].as_object()["tdx.quote.body.mr_td"] = std::string(96, 'c');
  AnswerToken(mixed);
  EXPECT_EQ(Outcome(), "attest: debug: attestation token carries no debug claim (fail closed)");
  mixed["tcb-status"].as_object()["tdx.td_attributes.debug"] = false;
  AnswerToken(mixed);
  EXPECT_EQ(Outcome(), "attest: binding: attestation token does not carry report_data");
  mixed["tcb-status"].as_object()["tdx.quote.body.report_data"] = HexEncode(binding_);
  AnswerToken(mixed);
  auto c = Verify();
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->measurement, std::string(96, 'c'));
  EXPECT_EQ(c->host_data, "");
  EXPECT_EQ(c->svn, 0u);
  EXPECT_TRUE(c->policy.empty());

  // TDX claims sent back for SNP evidence.
  ev_.tee_type = "snp";
  boost::json::object tdx_only;
  tdx_only["exp"] = kNow + 60;
  tdx_only["iss"] = "https://as.example";
  tdx_only["tcb-status"] = boost::json::object{{"tdx.quote.body.mr_td", std::string(96, 'b')},
                                               {"tdx.td_attributes.debug", false},
                                               {"tdx.quote.body.report_data", HexEncode(binding_)}};
  AnswerToken(tdx_only);
  EXPECT_EQ(Outcome(), "attest: measurement: attestation token carries no measurement claim");

  // A measurement the workload supplied itself is not evidence.
  auto custom = GoodClaims();
  custom["tcb-status"].as_object().erase("snp.measurement");
  custom["customized_claims"] = boost::json::object{{"measurement", kMeasurement}};
  AnswerToken(custom);
  EXPECT_EQ(Outcome(), "attest: measurement: attestation token carries no measurement claim");
}

// mr_td "0X" + 96 'B' comes out as 96 'b': prefix removed and lower-cased. The svn summary "0x0a"
// reads as 10. rtmr_2 given as byte values becomes "0102ff" at index 2, with empty strings before
// it. mr_config_id goes both to the Claims and to the policy map.
TEST_F(TrusteeVerifierTest, TdxClaimsAndRegisters) {
  ev_.tee_type = "tdx";
  boost::json::object tcb;
  tcb["tdx.quote.body.mr_td"] = "0X" + std::string(96, 'B');
  tcb["tdx.td_attributes.debug"] = false;
  tcb["tdx.quote.body.tee_tcb_svn_summary"] = "0x0a";
  tcb["tdx.quote.body.report_data"] = HexEncode(binding_);
  tcb["tdx.quote.body.rtmr_2"] = boost::json::array{1, 2, 255};
  tcb["tdx.quote.body.mr_config_id"] = "abcd";
  boost::json::object o;
  o["exp"] = kNow + 60;
  o["iss"] = "https://as.example";
  o["tee"] = "tdx";
  o["tcb-status"] = tcb;
  AnswerToken(o);
  auto c = Verify();
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->measurement, std::string(96, 'b'));
  EXPECT_FALSE(c->debug_enabled);
  EXPECT_EQ(c->svn, 10u);
  EXPECT_EQ(c->rtmr, (std::vector<std::string>{"", "", "0102ff"}));
  EXPECT_EQ(c->mr_config_id, "abcd");
  EXPECT_EQ(c->policy.at("/tcb-status/tdx.quote.body.mr_config_id"), boost::json::value("abcd"));
  EXPECT_EQ(c->String(), "tee=tdx measurement=" + std::string(96, 'b') + " debug=false svn=10");
}

// Applying faults from `first` to the end means each round reports the earliest fault still
// present. For example, first = 3 applies the issuer fault and everything after it, and expects
// the issuer message. The order proved is exp, nbf, iat, iss, tee, measurement, debug, binding.
TEST_F(TrusteeVerifierTest, ChecksRunInTheirOrder) {
  // A token with one fault per check: each removed fault reveals the next.
  using Edit = std::function<void(boost::json::object&)>;
  std::vector<std::pair<Edit, std::string>> faults = {
      {[](auto& o) { o["exp"] = kNow - 1; }, "attest: expired: attestation token expired"},
      {[](auto& o) { o["nbf"] = kNow + 600; }, "attest: expired: attestation token not yet valid"},
      {[](auto& o) { o["iat"] = kNow + 600; }, "attest: expired: attestation token issued in the future"},
      {[](auto& o) { o["iss"] = "x"; }, "attest: signature: attestation token issuer \"x\" != \"https://as.example\""},
      {[](auto& o) { o["tee"] = "tdx"; }, "attest: tee: token TEE \"tdx\" != evidence TEE \"snp\""},
      {[](auto& o) { o["tcb-status"].as_object().erase("snp.measurement"); },
       "attest: measurement: attestation token carries no measurement claim"},
      {[](auto& o) { o["tcb-status"].as_object().erase("snp.policy_debug_allowed"); },
       "attest: debug: attestation token carries no debug claim (fail closed)"},
      {[](auto& o) { o["tcb-status"].as_object()["snp.report_data"] = "00"; },
       "attest: binding: report REPORT_DATA does not bind nonce and ephemeral key"},
  };
  for (std::size_t first = 0; first < faults.size(); ++first) {
    auto claims = GoodClaims();
    for (std::size_t i = first; i < faults.size(); ++i) faults[i].first(claims);
    AnswerToken(claims);
    EXPECT_EQ(Outcome(), faults[first].second);
  }
}

TEST_F(TrusteeVerifierTest, ReplacementEncoderAndConstruction) {
  // A failing encoder is reported as malformed with the prefix "encode request: ", and nothing is
  // posted.
  verifier_->encode_request = [](const Evidence&, const std::vector<std::string>&) -> Result<std::string> {
    return Fail("no encoder today");
  };
  EXPECT_EQ(Outcome(), "attest: malformed: encode request: no encoder today");
  EXPECT_EQ(fetcher_->calls, 0);

  EXPECT_EQ(NewTrusteeVerifier("", KeySet{}, fetcher_).error().Message(), "attest: trustee URL required");
  EXPECT_EQ(NewTrusteeVerifier("http://x", KeySet{}, fetcher_).error().Message(),
            "attest: trustee token verification keys required");
  // Copies the fixture's key set; the trailing "//" is cut to a single "/".
  auto v = NewTrusteeVerifier("http://x//", verifier_->keys, fetcher_);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)->url, "http://x/");
  EXPECT_EQ((*v)->path, "/attestation");
  EXPECT_EQ((*v)->policy_ids, std::vector<std::string>{"default"});
  EXPECT_TRUE((*v)->require_report_data_claim);
  EXPECT_FALSE((*v)->allow_missing_debug_claim);
  EXPECT_EQ((*v)->max_token_age, Duration::zero());
}

// A logger at debug level sees exactly one line for a success: a JSON record whose last members
// are the tee and the measurement.
TEST_F(TrusteeVerifierTest, SuccessIsLoggedAtDebugWithTeeAndMeasurement) {
  std::vector<std::string> lines;
  verifier_->log =
      std::make_shared<const Logger>([&lines](std::string_view l) { lines.emplace_back(l); }, Level::kDebug);
  AnswerToken(GoodClaims());
  ASSERT_TRUE(Verify().has_value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"DEBUG","msg":"trustee token verified","tee":"snp","measurement":")" +
                          kMeasurement + "\"}"),
            std::string::npos)
      << lines[0];
}

// One verifier, its key set and client shared by many request threads.
class FixedAnswer final : public Fetcher {
 public:
  // The token is fixed at construction and never changed, so concurrent Post calls only read it.
  explicit FixedAnswer(std::string token) : token_(std::move(token)) {}
  Result<FetchResponse> Post(const std::string&, const std::string&, std::string, const Context&,
                             std::size_t) const override {
    return FetchResponse{200, token_, false};
  }

 private:
  const std::string token_;
};

// The ES256 key is added to the set without a kid, and the token is signed with an empty kid, so
// the verifier must search all keys. FixedAnswer ignores the URL, so nothing is contacted. All 8 ×
// 25 = 200 verifications must pass.
TEST_F(TrusteeVerifierTest, SharedByManyThreads) {
  auto es = *TokenSigningKey::Generate(JwsAlg::kEs256);
  KeySet keys = verifier_->keys;
  keys.all.push_back(es.Public());  // no kid: found by trying every key
  auto v = NewTrusteeVerifier("http://127.0.0.1:1", std::move(keys),
                              std::make_shared<FixedAnswer>(*es.SignCompact(boost::json::serialize(GoodClaims()), "")));
  ASSERT_TRUE(v.has_value());
  (*v)->now = verifier_->now;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto c = (*v)->Verify(*Context::Background(), ev_, kNonce);
        if (c && c->measurement == kMeasurement) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8 * 25);
}

}  // namespace
}  // namespace tolvek::attest
