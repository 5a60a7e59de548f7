// The fast reader of the written record form against the general reader: it
// takes every record the service writes, gives up on everything else, and
// where it takes a record the result is the general reader's.
#include "service/store_event_compact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/store_event.h"

namespace tolvek::service {
namespace {

// Checks the fast reader, DecodeCompactStoreEvent, against DecodeStoreEventGeneral and the
// combined DecodeStoreEvent. ExpectSameAsGeneral is the single comparison. The combined reader
// must succeed or fail exactly as the general one does, with the same error message or the same
// re-encoded text, and whenever the fast reader reports taking a text, its event must re-encode to
// that same text. The tests feed it every kind of record the service writes, then texts that must
// fall through, and a lineage case that reuses one StoreEvent across reads.
const Time kT0 = Time::FromUnix(1767225600, 0);  // 2026-01-01T00:00:00Z

// Sets every request member, including an empty group string, a fractional renew_until and a
// filled lineage, so that both readers see each field.
attest::ReleaseRequest FullRequest() {
  attest::ReleaseRequest r;
  r.ns = "ns";
  r.agent = "agent-1";
  r.session = "s";
  r.user = "u@example.org";
  r.scopes = {"read", "write"};
  r.scopes_null = false;
  r.tier = "gold";
  r.ttl_seconds = 600;
  r.nonce = "n0123456789abcdef0123456789abcdef";
  r.renew_until = Time::FromUnix(1767229200, 500000000);
  r.lineage.Mutable().groups = {"g1", ""};
  r.lineage.Mutable().principal_verified = "yes";
  r.lineage.Mutable().parent_session = "p";
  r.lineage.Mutable().fork_root = "f";
  r.lineage.Mutable().inherited_taints = {"t"};
  return r;
}

// A renewal with every field set, carrying a full request whose nonce is cleared.
RenewalRecord FullRenewal() {
  RenewalRecord r;
  r.id = "n1";
  r.release_id = "r1";
  r.req = FullRequest();
  r.req.nonce.clear();
  r.pub_key = {0, 1, 2, 250, 251, 252, 253};
  r.tee = "snp";
  r.measurement = "ab01";
  r.renew_until = kT0.Add(std::chrono::hours(2));
  r.last_renewal = kT0.Add(std::chrono::minutes(5));
  r.renewals = 3;
  return r;
}

// Both readers on one text: they agree, and `fast` says whether the fast one
// took it.
void ExpectSameAsGeneral(const std::string& text, bool fast) {
  SCOPED_TRACE(text);
  StoreEvent e;
  // The fast reader fills e in place and returns whether it took the text; on false, e is not
  // compared.
  EXPECT_EQ(DecodeCompactStoreEvent(text, e), fast);
  auto general = DecodeStoreEventGeneral(text);
  auto both = DecodeStoreEvent(text);
  // The combined reader must succeed or fail exactly when the general reader does.
  ASSERT_EQ(both.has_value(), general.has_value());
  if (!general) {
    EXPECT_EQ(both.error().Message(), general.error().Message());
    return;
  }
  EXPECT_EQ(EncodeStoreEvent(*both), EncodeStoreEvent(*general));
  if (fast) {
    EXPECT_EQ(EncodeStoreEvent(e), EncodeStoreEvent(*general));
  }
}

TEST(CompactStoreEvent, TakesEveryRecordTheServiceWrites) {
  attest::ReleaseRequest no_scopes = FullRequest();
  no_scopes.scopes.clear();
  no_scopes.scopes_null = true;
  attest::ReleaseRequest empty_scopes = FullRequest();
  empty_scopes.scopes.clear();
  attest::ReleaseRequest minimal;
  minimal.ttl_seconds = -9223372036854775807 / 100000;  // negative, 14 digits
  const std::vector<StoreEvent> events = {
      {.op = "release", .id = "0123456789abcdef0123456789abcdef", .release = FullRequest(), .expires = kT0},
      {.op = "release", .id = "r2", .release = no_scopes, .expires = kT0, .consumed = true, .reason = "replay"},
      {.op = "release", .id = "r3", .release = empty_scopes, .expires = kT0},
      {.op = "release", .id = "r4", .release = minimal},
      {.op = "renewal", .renewal = FullRenewal()},
      {.op = "consume", .id = "r1", .renewal = FullRenewal(), .reason = "policy"},
      {.op = "renew", .id = "n1", .at = Time::FromUnix(1767225600, 123456789)},
      {.op = "expire", .id = "r1"},
      {.op = "claim", .id = "r1", .at = kT0},
      {.op = "unclaim", .id = "r1"},
      {.op = "challenge", .id = "n1", .expires = kT0, .nonce = "c0ffee"},
      {.op = "renew_claim", .id = "n1", .consumed = true, .at = kT0},
      {.op = "renew_finish", .id = "n1"},
  };
  // Each written event must be taken by the fast reader and read back to the general reader's
  // result.
  for (const StoreEvent& e : events) ExpectSameAsGeneral(EncodeStoreEvent(e), true);
  // Written text that carries escapes or non-ASCII text is left to the
  // general reader.
  ExpectSameAsGeneral(EncodeStoreEvent({.op = "release", .id = "a<b"}), false);
  ExpectSameAsGeneral(EncodeStoreEvent({.op = "release", .id = "r", .reason = "caf\xc3\xa9"}), false);
}

// Both readers keep a request's lineage only when it carries something, so
// that a table of plain releases holds none; a reused event drops the last
// record's lineage.
TEST(CompactStoreEvent, RequestsHoldALineageOnlyWhenItCarriesSomething) {
  struct Case {
    const char* text;
    bool held;
    const char* fork_root;
  };
  const Case cases[] = {
      {R"({"op":"release","id":"r1","release":{"namespace":"x"}})", false, ""},
      {R"({"op":"release","id":"r1","release":{"groups":[],"forkRoot":"","inheritedTaints":[]}})", false, ""},
      {R"({"op":"release","id":"r1","release":{"forkRoot":"f"}})", true, "f"},
      {R"({"op":"release","id":"r1","release":{"groups":["g"]}})", true, ""},
  };
  // One event is reused for every case. After the record with forkRoot "f", the groups-only record
  // must read back with an empty fork_root, so nothing leaks from the earlier lineage.
  StoreEvent reused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(DecodeCompactStoreEvent(c.text, reused));
    ASSERT_TRUE(reused.release.has_value());
    EXPECT_EQ(reused.release->lineage.Allocated(), c.held);
    // Reading fork_root through an unallocated lineage still yields an empty string.
    EXPECT_EQ(reused.release->lineage->fork_root, c.fork_root);
    auto general = DecodeStoreEventGeneral(c.text);
    ASSERT_TRUE(general.has_value());
    ASSERT_TRUE(general->release.has_value());
    EXPECT_EQ(general->release->lineage.Allocated(), c.held);
    EXPECT_EQ(general->release->lineage->fork_root, c.fork_root);
  }
  // Copies of a request are independent of each other.
  attest::ReleaseRequest a = FullRequest();
  // Mutating the copy's lineage must leave the original's "f" in place.
  attest::ReleaseRequest b = a;
  b.lineage.Mutable().fork_root = "other";
  EXPECT_EQ(a.lineage->fork_root, "f");
}

TEST(CompactStoreEvent, LeavesEverythingElseToTheGeneralReader) {
  struct Case {
    std::string text;
    bool fast;
  };
  // The fast reader takes only the compact written form. Whitespace, escapes, non-ASCII bytes,
  // duplicate, unknown or differently cased keys, and nulls all fall through. An 18-digit
  // ttlSeconds is taken, while int64's 19-digit maximum, "-0" and "1e2" are left to the general
  // reader.
  const std::vector<Case> cases = {
      // Taken: any member order, an empty object.
      {R"({"id":"r1","expires":"2026-01-01T00:00:00Z","op":"release","release":{"nonce":"n","namespace":"x"}})", true},
      {R"({})", true},
      {R"({"op":"renew","id":"n1","at":"2026-01-01T02:00:00.250+02:00"})", true},
      {R"({"op":"release","release":{"ttlSeconds":999999999999999999}})", true},
      {R"({"op":"release","release":{"ttlSeconds":0}})", true},
      // Read alike by the general reader, not by the fast one.
      {R"({"OP":"claim","Id":"r1"})", false},
      {R"({"op":"unclaim","id":"r1","extra":[1,2,{"x":null}]})", false},
      {R"({"op":"release","id":"r1","release":{"namespace":"x","bogus":1}})", false},
      {R"({"op":"claim","op":"unclaim"})", false},
      {R"({"op":"claim", "id":"r1"})", false},
      {R"({"op":"claim","id":"r1"} )", false},
      {"{\"op\":\"claim\",\"id\":\"r\\u00e9\"}", false},
      {"{\"op\":\"claim\",\"id\":\"r\\\"1\"}", false},
      {"{\"op\":\"claim\",\"id\":\"\xc3\xa9\"}", false},
      {"{\"op\":\"claim\",\"id\":\"\xff\"}", false},
      {R"({"op":"release","id":"r1","release":null})", false},
      {R"({"op":"release","release":{"scopes":[null,"a"]}})", false},
      {R"({"op":"release","release":{"groups":null}})", false},
      {R"({"op":"release","release":{"ttlSeconds":9223372036854775807}})", false},
      {R"({"op":"release","release":{"ttlSeconds":-0}})", false},
      {R"({"op":"release","release":{"ttlSeconds":1e2}})", false},
      {R"({"op":"renew_claim","consumed":null})", false},
      // Refused by both, with the general reader's error.
      {R"({"op":"release","release":{"ttlSeconds":9223372036854775808}})", false},
      {R"({"op":"release","release":{"ttlSeconds":1.5}})", false},
      {R"({"op":"release","release":{"ttlSeconds":01}})", false},
      {R"({"op":"release","release":{"ttlSeconds":"60"}})", false},
      {R"({"op":"renew","at":"yesterday"})", false},
      {R"({"op":"consume","renewal":{"pubKey":"***"}})", false},
      {R"({"op":"renew_claim","consumed":"yes"})", false},
      {R"({"op":"claim","id":"r1"}x)", false},
      {R"({"op":"claim","id":"r1")", false},
      {R"({"op":"claim",})", false},
      {R"({"op":1})", false},
      {"{\"op\":\"cl\x01im\"}", false},
      {"[]", false},
      {"", false},
  };
  // For texts that both readers refuse, fast must be false and the combined reader must return the
  // general reader's message.
  for (const Case& c : cases) ExpectSameAsGeneral(c.text, c.fast);
}

}  // namespace
}  // namespace tolvek::service
