// The journal record's exact JSON form: what each operation writes, what is
// left out, and how records are read back.
#include "service/store_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_test_support.h"

namespace tolvek::service {
namespace {

using testing_support::Req;

// Pins EncodeStoreEvent's exact output for each operation, checks that DecodeStoreEvent reads each
// output back to the same text, and then covers what the reader tolerates and what it refuses.
// kReqJSON and kRecReqJSON are Req's encoded form with a nonce and with an empty nonce. Rec builds
// the renewal used by the renewal and consume records. At the top level and in a renewal, fields
// at their defaults are left out; inside a request, every member is written.
const Time kT0 = Time::FromUnix(1767225600, 0);  // 2026-01-01T00:00:00Z

// Req writes an empty user and tier, unset scopes as null, and ttlSeconds 60.
constexpr const char* kReqJSON =
    R"({"namespace":"ns","agent":"a","session":"s","user":"","scopes":null,"tier":"","ttlSeconds":60,"nonce":"n0123456789abcdef"})";
constexpr const char* kRecReqJSON =
    R"({"namespace":"ns","agent":"a","session":"s","user":"","scopes":null,"tier":"","ttlSeconds":60,"nonce":""})";

RenewalRecord Rec() {
  RenewalRecord r;
  r.id = "n1";
  r.release_id = "r1";
  r.req = Req("");
  // Three bytes encode as the standard base64 "AQID" in pubKey.
  r.pub_key = {1, 2, 3};
  r.tee = "snp";
  r.measurement = "ab01";
  r.renew_until = kT0.Add(std::chrono::hours(2));
  return r;
}

struct FormCase {
  std::string name;
  StoreEvent event;
  std::string want;
};

TEST(StoreEventJson, EachOperationWritesExactlyItsFields) {
  RenewalRecord renewed = Rec();
  // 1500 ms is written as "00:00:01.5Z", with trailing fractional zeros trimmed.
  renewed.last_renewal = kT0.Add(std::chrono::milliseconds(1500));
  renewed.renewals = 2;

  const std::string rec_json = std::string(R"({"id":"n1","releaseId":"r1","req":)") + kRecReqJSON +
                               R"(,"pubKey":"AQID","tee":"snp","measurement":"ab01","renewUntil":"2026-01-01T02:00:00Z"})";
  // consumed false, an empty reason, unset times and an absent release or renewal are all omitted,
  // so each expected line shows only the fields its operation sets.
  const std::vector<FormCase> cases = {
      {"release (registration)",
       {.op = "release", .id = "r1", .release = Req("n0123456789abcdef"), .expires = kT0.Add(std::chrono::minutes(15))},
       std::string(R"({"op":"release","id":"r1","release":)") + kReqJSON + R"(,"expires":"2026-01-01T00:15:00Z"})"},
      {"release (snapshot of a burned release)",
       {.op = "release",
        .id = "r1",
        .release = Req("n0123456789abcdef"),
        .expires = kT0,
        .consumed = true,
        .reason = "tee"},
       std::string(R"({"op":"release","id":"r1","release":)") + kReqJSON +
           R"(,"expires":"2026-01-01T00:00:00Z","consumed":true,"reason":"tee"})"},
      {"renewal (snapshot)", {.op = "renewal", .renewal = Rec()}, R"({"op":"renewal","renewal":)" + rec_json + "}"},
      {"renewal with renewals",
       {.op = "renewal", .renewal = renewed},
       std::string(R"({"op":"renewal","renewal":{"id":"n1","releaseId":"r1","req":)") + kRecReqJSON +
           R"(,"pubKey":"AQID","tee":"snp","measurement":"ab01","renewUntil":"2026-01-01T02:00:00Z",)"
           R"("lastRenewal":"2026-01-01T00:00:01.5Z","renewals":2}})"},
      {"consume (success, no renewal)", {.op = "consume", .id = "r1"}, R"({"op":"consume","id":"r1"})"},
      {"consume (success, renewable)",
       {.op = "consume", .id = "r1", .renewal = Rec()},
       R"({"op":"consume","id":"r1","renewal":)" + rec_json + "}"},
      {"consume (burned)", {.op = "consume", .id = "r1", .reason = "measurement"},
       R"({"op":"consume","id":"r1","reason":"measurement"})"},
      {"renew", {.op = "renew", .id = "n1", .at = kT0}, R"({"op":"renew","id":"n1","at":"2026-01-01T00:00:00Z"})"},
      {"expire", {.op = "expire", .id = "r1", .at = kT0.Add(std::chrono::nanoseconds(1))},
       R"({"op":"expire","id":"r1","at":"2026-01-01T00:00:00.000000001Z"})"},
      {"claim", {.op = "claim", .id = "r1", .at = kT0}, R"({"op":"claim","id":"r1","at":"2026-01-01T00:00:00Z"})"},
      {"unclaim", {.op = "unclaim", .id = "r1"}, R"({"op":"unclaim","id":"r1"})"},
      {"challenge",
       {.op = "challenge", .id = "n1", .expires = kT0.Add(std::chrono::minutes(5)), .nonce = "abc<&>"},
       R"({"op":"challenge","id":"n1","expires":"2026-01-01T00:05:00Z","nonce":"abc\u003c\u0026\u003e"})"},
      {"renew_claim", {.op = "renew_claim", .id = "n1", .consumed = true, .at = kT0},
       R"({"op":"renew_claim","id":"n1","consumed":true,"at":"2026-01-01T00:00:00Z"})"},
      {"renew_claim without challenge", {.op = "renew_claim", .id = "n1", .at = kT0},
       R"({"op":"renew_claim","id":"n1","at":"2026-01-01T00:00:00Z"})"},
      {"renew_finish", {.op = "renew_finish", .id = "n1"}, R"({"op":"renew_finish","id":"n1"})"},
      {"times keep their offset", {.op = "claim", .id = "r1", .at = Time::FromUnix(1767225600, 0, 3600)},
       R"({"op":"claim","id":"r1","at":"2026-01-01T01:00:00+01:00"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = EncodeStoreEvent(c.event);
    EXPECT_EQ(got, c.want);
    // What was written reads back to the same record.
    auto back = DecodeStoreEvent(got);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    // Re-encoding the decoded record must reproduce the text exactly, so no field is lost or
    // defaulted differently on the way back.
    EXPECT_EQ(EncodeStoreEvent(*back), c.want);
  }
}

TEST(StoreEventJson, ReadingIsLenient) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // re-encoded
  };
  // Each case is judged by re-encoding. A ".250" fraction comes back as ".25" with its +02:00
  // offset kept, a missing op is written as "op":"", and a nested request gains every member at
  // its default.
  const std::vector<Case> cases = {
      {"names match without regard to case", R"({"OP":"claim","Id":"r1","AT":"2026-01-01T00:00:00Z"})",
       R"({"op":"claim","id":"r1","at":"2026-01-01T00:00:00Z"})"},
      {"unknown keys are ignored", R"({"op":"unclaim","id":"r1","extra":[1,2,{"x":null}]})",
       R"({"op":"unclaim","id":"r1"})"},
      {"any RFC 3339 time", R"({"op":"renew","id":"n1","at":"2026-01-01T02:00:00.250+02:00"})",
       R"({"op":"renew","id":"n1","at":"2026-01-01T02:00:00.25+02:00"})"},
      {"null release stays absent", R"({"op":"release","id":"r1","release":null})", R"({"op":"release","id":"r1"})"},
      {"null renewal stays absent", R"({"op":"consume","id":"r1","renewal":null})", R"({"op":"consume","id":"r1"})"},
      {"missing op reads as empty", R"({"id":"r1"})", R"({"op":"","id":"r1"})"},
      {"unknown keys inside nested records", R"({"op":"release","id":"r1","release":{"namespace":"x","bogus":1}})",
       R"({"op":"release","id":"r1","release":{"namespace":"x","agent":"","session":"","user":"","scopes":null,)"
       R"("tier":"","ttlSeconds":0,"nonce":""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = DecodeStoreEvent(c.text);
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    EXPECT_EQ(EncodeStoreEvent(*e), c.want);
  }
}

TEST(StoreEventJson, RefusesWhatIsNotOneRecord) {
  // Refused in turn: empty, truncated, an array, a bare string, two records, a numeric op, an
  // unparsable time, and a pubKey that is not base64.
  for (const std::string& text : {std::string(""), std::string("{"), std::string("[]"), std::string("\"op\""),
                                 std::string(R"({"op":"claim"} {"op":"claim"})"),
                                 std::string(R"({"op":1})"), std::string(R"({"op":"renew","at":"yesterday"})"),
                                 std::string(R"({"op":"consume","renewal":{"pubKey":"***"}})")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeStoreEvent(text).has_value());
  }
}

}  // namespace
}  // namespace tolvek::service
