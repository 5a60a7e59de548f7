// POST /v1/releases through the real router with real request values.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "server_test_support.h"

namespace tolvek::service {
namespace {

using testing_support::kToken;
using testing_support::ReleaseBody;
using testing_support::TestServer;
using namespace std::chrono_literals;

// Lies inside the 16..256-byte range the nonce check enforces; several tests append a suffix to it
// or change one byte to get a second distinct nonce.
const std::string kNonce = "nonce-0123456789abcdef";  // 22 bytes

// Headers with the valid operator token, for every request that must get past the token check.
net::Headers Auth() { return {{"Authorization", std::string("Bearer ") + kToken}}; }

// The release ID of a 201 answer.
std::string CreatedID(const net::Response& resp) {
  // Returns an empty ID when the body is not JSON or does not read as a ReleaseResponse, so a
  // later FindRelease on it fails instead of the helper aborting.
  auto v = json::ParseAll(resp.body);
  if (!v) return "";
  attest::ReleaseResponse rr;
  if (!attest::ReadJson(*v, true, rr)) return "";
  return rr.release_id;
}

// One expected refusal: the status, the error text and the reason word the JSON answer must carry.
struct Refusal {
  std::string name;
  net::Headers headers;
  std::string body;
  int status;
  std::string error;
  std::string reason;
  bool error_is_prefix = false;  // the JSON reader's own wording follows
  bool truncated = false;
};

// Rows follow the order the checks run: token, decoding, the three name fields, nonce length,
// ttlSeconds, then renewUntil. Rows that break two rules at once show which check comes first,
// e.g. "fields checked before the nonce" carries both a short nonce and ttlSeconds 0 yet gets the
// name-field error.
TEST(Registration, RefusalsInTheirOrder) {
  const std::string ok_fields = R"("namespace":"n","agent":"a","session":"s","ttlSeconds":60,)";
  const std::string open_object = "{" + ok_fields + R"("nonce":")";
  // The "renewUntil now" rows read now_text as the clock's start, and the check is strict: a time
  // equal to now, written in UTC or as 02:00 at +02:00, is refused, while one second earlier is
  // refused as past.
  const std::string past = "2025-12-31T23:59:59Z";
  const std::string now_text = "2026-01-01T00:00:00Z";
  const std::string unauth = "missing or invalid bearer token";
  const std::string bad_json = "invalid JSON: ";
  const std::string required = "namespace, agent and session are required";
  const std::string nonce_len = "nonce must be 16..256 bytes";
  const std::string ttl = "ttlSeconds must be > 0";

  // Both 1 MiB rows build a body whose nonce string never closes within kMaxBodyBytes: for the
  // first, open_object plus kMaxBodyBytes - open_object.size() bytes of 'x' is exactly the limit.
  // The second hands over more than the limit and still gets "unexpected end", so reading stops at
  // kMaxBodyBytes.
  const std::vector<Refusal> rows = {
      // the operator token
      {"no Authorization header", {}, ReleaseBody(kNonce), 401, unauth, "unauthorized"},
      {"lower-case scheme", {{"Authorization", std::string("bearer ") + kToken}}, ReleaseBody(kNonce), 401, unauth,
       "unauthorized"},
      {"two spaces", {{"Authorization", std::string("Bearer  ") + kToken}}, ReleaseBody(kNonce), 401, unauth,
       "unauthorized"},
      {"scheme alone", {{"Authorization", "Bearer "}}, ReleaseBody(kNonce), 401, unauth, "unauthorized"},
      {"scheme without space", {{"Authorization", "Bearer"}}, ReleaseBody(kNonce), 401, unauth, "unauthorized"},
      {"prefix of the token", {{"Authorization", std::string("Bearer ") + std::string(kToken).substr(0, 10)}},
       ReleaseBody(kNonce), 401, unauth, "unauthorized"},
      {"token with more after it", {{"Authorization", std::string("Bearer ") + kToken + "x"}}, ReleaseBody(kNonce),
       401, unauth, "unauthorized"},
      {"same length, last byte differs",
       {{"Authorization", std::string("Bearer ") + std::string(kToken).substr(0, std::string(kToken).size() - 1) + "!"}},
       ReleaseBody(kNonce), 401, unauth, "unauthorized"},
      {"other scheme", {{"Authorization", std::string("Basic ") + kToken}}, ReleaseBody(kNonce), 401, unauth,
       "unauthorized"},
      {"token checked before the body", {}, "not json", 401, unauth, "unauthorized"},
      {"only the first Authorization value counts",
       {{"Authorization", "Bearer wrong"}, {"Authorization", std::string("Bearer ") + kToken}}, ReleaseBody(kNonce),
       401, unauth, "unauthorized"},
      // decoding
      {"empty body", Auth(), "", 400, bad_json + "unexpected end of JSON input", "malformed"},
      {"white space only", Auth(), "  \n", 400, bad_json + "unexpected end of JSON input", "malformed"},
      {"cut-off object", Auth(), open_object + "abc", 400, bad_json + "unexpected end of JSON input", "malformed"},
      {"not JSON", Auth(), "nonce=abc", 400, bad_json + "invalid character", "malformed", true},
      {"an array", Auth(), "[]", 400, bad_json + "json: cannot unmarshal array into value of type ReleaseRequest",
       "malformed"},
      {"an unknown member", Auth(), ReleaseBody(kNonce, R"(,"extra":1)"), 400, bad_json + R"(json: unknown field "extra")",
       "malformed"},
      {"ttlSeconds as text", Auth(), open_object + kNonce + R"(","ttlSeconds":"60"})", 400,
       bad_json + "json: cannot unmarshal string into field ReleaseRequest.ttlSeconds", "malformed", true},
      {"ttlSeconds with a fraction", Auth(), open_object + kNonce + R"(","ttlSeconds":1.5})", 400,
       bad_json + "json: cannot unmarshal number 1.5 into field ReleaseRequest.ttlSeconds", "malformed", true},
      {"ttlSeconds past int64", Auth(), open_object + kNonce + R"(","ttlSeconds":9223372036854775808})", 400,
       bad_json + "json: cannot unmarshal number 9223372036854775808 into field ReleaseRequest.ttlSeconds",
       "malformed", true},
      {"ttlSeconds no double can hold", Auth(), open_object + kNonce + R"(","ttlSeconds":1e999})", 400, bad_json,
       "malformed", true},
      {"nonce as a number", Auth(), "{" + ok_fields + R"("nonce":12345678901234567890})", 400,
       bad_json + "json: cannot unmarshal number into field ReleaseRequest.nonce", "malformed", true},
      {"scopes as text", Auth(), ReleaseBody(kNonce, R"(,"scopes":"a")"), 400,
       bad_json + "json: cannot unmarshal string into field ReleaseRequest.scopes", "malformed", true},
      {"renewUntil not a time", Auth(), ReleaseBody(kNonce, R"(,"renewUntil":"tomorrow")"), 400, bad_json,
       "malformed", true},
      {"over 1 MiB, first value cut off by the limit", Auth(),
       open_object + std::string(kMaxBodyBytes - open_object.size(), 'x'), 400,
       bad_json + "unexpected end of JSON input", "malformed", false, true},
      {"a value ending past 1 MiB is cut off even when handed over whole", Auth(),
       open_object + std::string(kMaxBodyBytes, 'x') + R"("})", 400, bad_json + "unexpected end of JSON input",
       "malformed"},
      // field checks
      {"namespace missing", Auth(), R"({"agent":"a","session":"s","ttlSeconds":60,"nonce":")" + kNonce + "\"}", 400,
       required, "malformed"},
      {"agent empty", Auth(), R"({"namespace":"n","agent":"","session":"s","ttlSeconds":60,"nonce":")" + kNonce + "\"}",
       400, required, "malformed"},
      {"session missing", Auth(), R"({"namespace":"n","agent":"a","ttlSeconds":60,"nonce":")" + kNonce + "\"}", 400,
       required, "malformed"},
      {"fields checked before the nonce", Auth(), R"({"namespace":"n","ttlSeconds":0,"nonce":"x"})", 400, required,
       "malformed"},
      {"nonce missing", Auth(), "{" + ok_fields + R"("tier":"t"})", 400, nonce_len, "malformed"},
      {"nonce of 15 bytes", Auth(), ReleaseBody(std::string(15, 'n')), 400, nonce_len, "malformed"},
      {"nonce of 257 bytes", Auth(), ReleaseBody(std::string(257, 'n')), 400, nonce_len, "malformed"},
      {"nonce of 7 two-byte characters (14 bytes)", Auth(), ReleaseBody("ééééééé"), 400, nonce_len, "malformed"},
      {"nonce checked before ttlSeconds", Auth(), R"({"namespace":"n","agent":"a","session":"s","nonce":"short"})",
       400, nonce_len, "malformed"},
      {"ttlSeconds missing", Auth(), R"({"namespace":"n","agent":"a","session":"s","nonce":")" + kNonce + "\"}", 400,
       ttl, "malformed"},
      {"ttlSeconds zero", Auth(), ReleaseBody(kNonce, R"(,"ttlSeconds":0)"), 400, ttl, "malformed"},
      {"ttlSeconds negative", Auth(), ReleaseBody(kNonce, R"(,"ttlSeconds":-5)"), 400, ttl, "malformed"},
      {"ttlSeconds checked before renewUntil", Auth(),
       ReleaseBody(kNonce, R"(,"ttlSeconds":0,"renewUntil":")" + past + "\""), 400, ttl, "malformed"},
      {"renewUntil now", Auth(), ReleaseBody(kNonce, R"(,"renewUntil":")" + now_text + "\""), 400,
       "renewUntil must be in the future", "malformed"},
      {"renewUntil now, in another zone", Auth(), ReleaseBody(kNonce, R"(,"renewUntil":"2026-01-01T02:00:00+02:00")"),
       400, "renewUntil must be in the future", "malformed"},
      {"renewUntil past", Auth(), ReleaseBody(kNonce, R"(,"renewUntil":")" + past + "\""), 400,
       "renewUntil must be in the future", "malformed"},
  };
  // A fresh server per row, so the counters, log records and release table each start empty and
  // any record found belongs to this row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer ts;
    auto resp = ts.Do("POST", "/v1/releases", row.body, row.headers, row.truncated);
    EXPECT_EQ(resp.status, row.status);
    EXPECT_EQ(resp.Header("Content-Type"), "application/json");
    EXPECT_EQ(resp.Header("Cache-Control"), "no-store");
    // Every refusal, 401 included, must still carry a JSON body that reads as an ErrorResponse.
    auto v = json::ParseAll(resp.body);
    ASSERT_TRUE(v.has_value()) << resp.body;
    attest::ErrorResponse er;
    ASSERT_TRUE(attest::ReadJson(*v, true, er).has_value()) << resp.body;
    // For these rows the JSON reader's own wording follows the pinned text, so only the leading
    // part is compared.
    if (row.error_is_prefix) {
      EXPECT_TRUE(er.error.starts_with(row.error)) << er.error;
    } else {
      EXPECT_EQ(er.error, row.error);
    }
    EXPECT_EQ(er.reason, row.reason);
    // Nothing registered, nothing counted, nothing logged but a refused
    // operator request.
    EXPECT_EQ(ts.srv->Counters().created, 0u);
    // Only token refusals produce a log record, exactly one each; the next check then allows no
    // record of any other kind for any row.
    const auto refused = ts.logs.WithMsg("operator request refused: missing or invalid bearer token");
    EXPECT_EQ(refused.size(), row.status == 401 ? 1u : 0u);
    EXPECT_EQ(ts.logs.Records().size(), refused.size()) << ts.logs.Records().front();
    // A refused request must leave the release table with no entry at all, not even one marked
    // failed.
    ts.ledger().Inspect([](const ReleaseTable& releases, const RenewalTable&) { EXPECT_TRUE(releases.empty()); });
  }
}

// Limits are counted in bytes of the decoded text: eight "é" (two bytes each) make 16 bytes and
// pass, where seven (14 bytes) were refused above. Six raw 0xFF bytes each decode to U+FFFD, three
// bytes in UTF-8, so the stored nonce is 6 × 3 = 18 bytes and passes.
TEST(Registration, AcceptedBodies) {
  struct Accepted {
    std::string name;
    std::string body;
    std::string stored_nonce;
    // The namespace ReleaseBody writes; only the duplicate-member rows expect another.
    std::string stored_ns = "ns1";
    bool truncated = false;
  };
  // Member names match regardless of case, and among duplicates the last one wins whatever its
  // case. ttlSeconds is accepted up to 9223372036854775807, one below the value refused above as
  // past int64.
  const std::vector<Accepted> rows = {
      {"nonce of exactly 16 bytes", ReleaseBody(std::string(16, 'a')), std::string(16, 'a')},
      {"nonce of exactly 256 bytes", ReleaseBody(std::string(256, 'b')), std::string(256, 'b')},
      {"nonce of 8 two-byte characters counts 16 bytes", ReleaseBody("éééééééé"), "éééééééé"},
      {"nonce of 16 two-byte characters", ReleaseBody("éééééééééééééééé"), "éééééééééééééééé"},
      {"ttlSeconds of 1", ReleaseBody(kNonce, R"(,"ttlSeconds":1)"), kNonce},
      {"ttlSeconds at the int64 limit", ReleaseBody(kNonce, R"(,"ttlSeconds":9223372036854775807)"), kNonce},
      {"text after the first value is not examined", ReleaseBody(kNonce) + R"( {"garbage": nope)", kNonce},
      {"member names in any case",
       R"({"NAMESPACE":"ns1","Agent":"a","sEsSiOn":"s","TTLSECONDS":5,"Nonce":")" + kNonce + "\"}", kNonce},
      {"the last of duplicate members wins",
       R"({"namespace":"first","agent":"a","session":"s","ttlSeconds":5,"nonce":"x","nonce":")" + kNonce +
           R"(","namespace":"second"})",
       kNonce, "second"},
      {"a differently-cased duplicate wins when it comes last",
       R"({"namespace":"first","agent":"a","session":"s","ttlSeconds":5,"nonce":")" + kNonce +
           R"(","NAMESPACE":"third"})",
       kNonce, "third"},
      {"invalid UTF-8 reads as U+FFFD and counts its bytes", ReleaseBody(std::string(6, '\xff')),
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"null members leave fields empty", ReleaseBody(kNonce, R"(,"user":null,"scopes":null,"groups":null)"), kNonce},
      {"over 1 MiB, first value complete within the limit",
       ReleaseBody(kNonce) + std::string(kMaxBodyBytes - ReleaseBody(kNonce).size(), ' '), kNonce, "ns1", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer ts;
    // Only the last row sets the fifth argument, mirroring the refused 1 MiB row: here the first
    // value closes within the limit and the padding after it is never read.
    auto resp = ts.Do("POST", "/v1/releases", row.body, Auth(), row.truncated);
    ASSERT_EQ(resp.status, 201) << resp.body;
    const std::string id = CreatedID(resp);
    // An empty ID from CreatedID finds nothing, so the assertion below also catches an unreadable
    // 201 body.
    auto r = ts.srv->Ledger().FindRelease(id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->req.nonce, row.stored_nonce);
    EXPECT_EQ(r->req.ns, row.stored_ns);
    EXPECT_EQ(ts.srv->Counters().created, 1u);
  }
}

TEST(Registration, AnswersAndRecordsTheNewRelease) {
  TestServer ts;
  // Unix 1767225600 is 2026-01-01T00:00:00Z; the half second and the +02:00 offset test how
  // expiresAt is written.
  ts.clock.Set(Time::FromUnix(1767225600, 500000000, 7200));  // the clock runs at +02:00
  auto local = ts.AttachLocal();
  auto resp = ts.DoAuth("POST", "/v1/releases", ReleaseBody(kNonce));
  ASSERT_EQ(resp.status, 201) << resp.body;
  EXPECT_EQ(resp.Header("Content-Type"), "application/json");
  EXPECT_EQ(resp.Header("Cache-Control"), "no-store");

  const std::string id = CreatedID(resp);
  // The ID is 32 lower-case hex characters.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The answer is in UTC with a trailing Z although the clock runs at +02:00, keeps the half
  // second as ".5" and ends with a newline; expiry is 900 seconds after the clock.
  EXPECT_EQ(resp.body, R"({"releaseId":")" + id + R"(","expiresAt":"2026-01-01T00:15:00.5Z"})" "\n");

  // The table entry.
  auto r = ts.srv->Ledger().FindRelease(id);
  ASSERT_TRUE(r.has_value());
  // A new entry starts pending, with no fail reason and a zero claimed_at.
  EXPECT_EQ(r->state, ReleaseState::kPending);
  EXPECT_TRUE(r->expires.Equal(Time::FromUnix(1767225600 + 900, 500000000)));
  EXPECT_TRUE(r->fail_reason.empty());
  EXPECT_TRUE(r->claimed_at.IsZero());
  EXPECT_EQ(r->req.tier, "gold");

  // The durable record.
  ASSERT_EQ(local->appended.size(), 1u);
  const StoreEvent& e = local->appended[0];
  EXPECT_EQ(e.op, "release");
  EXPECT_EQ(e.id, id);
  ASSERT_TRUE(e.release.has_value());
  EXPECT_EQ(e.release->nonce, kNonce);
  EXPECT_TRUE(e.expires.Equal(r->expires));

  // The log record, attributes in order.
  auto recs = ts.logs.WithMsg("release registered");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find(R"("level":"INFO","msg":"release registered","releaseId":")" + id +
                         R"(","namespace":"ns1","agent":"agent1","session":"sess1","tier":"gold","renewable":false,)"
                         R"("remote":"127.0.0.1:40000"})"),
            std::string::npos)
      << recs[0];
  EXPECT_EQ(ts.srv->Counters().created, 1u);
}

TEST(Registration, RenewableWhenRenewUntilIsSet) {
  TestServer ts;
  // A renewUntil one nanosecond after the clock's start is already in the future, so the
  // comparison works at nanosecond resolution.
  auto resp = ts.DoAuth("POST", "/v1/releases", ReleaseBody(kNonce, R"(,"renewUntil":"2026-01-01T00:00:00.000000001Z")"));
  ASSERT_EQ(resp.status, 201) << resp.body;
  auto recs = ts.logs.WithMsg("release registered");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find(R"("tier":"gold","renewable":true,"remote":"127.0.0.1:40000"})"), std::string::npos) << recs[0];
}

// The release expires 15 minutes after registration. Consuming it does not free the nonce: at 14
// minutes, and at exactly 15 minutes, a second registration still gets 409; only once the clock is
// past the expiry does registration remove the old entry itself and accept the nonce.
TEST(Registration, ANonceStaysTakenUntilItsReleaseIsCollected) {
  TestServer ts;
  auto first = ts.DoAuth("POST", "/v1/releases", ReleaseBody(kNonce));
  ASSERT_EQ(first.status, 201);
  const std::string id = CreatedID(first);

  const std::string conflict = R"({"error":"nonce already registered","reason":"nonce"})" "\n";
  auto again = ts.DoAuth("POST", "/v1/releases", ReleaseBody(kNonce));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, conflict);

  // Consumed, 14 minutes later: still in the table, still taken.
  ts.srv->Ledger().Apply({.op = "consume", .id = id});
  ts.clock.Advance(14min);
  EXPECT_EQ(ts.DoAuth("POST", "/v1/releases", ReleaseBody(kNonce)).status, 409);
  // At its expiry instant it has not yet expired.
  ts.clock.Advance(1min);
  EXPECT_EQ(ts.DoAuth("POST", "/v1/releases", ReleaseBody(kNonce)).status, 409);
  // One nanosecond later registration collects it first.
  ts.clock.Advance(1ns);
  auto later = ts.DoAuth("POST", "/v1/releases", ReleaseBody(kNonce));
  EXPECT_EQ(later.status, 201);
  EXPECT_FALSE(ts.srv->Ledger().FindRelease(id).has_value());
  EXPECT_EQ(ts.srv->Counters().created, 2u);

  // Nonces compare byte for byte.
  std::string other = kNonce;
  // A change in the case of one byte is enough to make a different nonce.
  other[0] = 'N';
  EXPECT_EQ(ts.DoAuth("POST", "/v1/releases", ReleaseBody(other)).status, 201);
}

// Registration may run on an I/O thread: after a mass expiry it collects a
// bounded slice, not the whole backlog, yet the nonce of any expired release
// is free again at once, however deep in the backlog it lies.
TEST(Registration, CollectsABoundedSliceButFreesAnExpiredNonceAtOnce) {
  // 20000 releases all expired between one hour and 40 seconds ago, each a millisecond later than
  // the one before.
  constexpr int kExpired = 20000;
  TestServer ts;
  const Time now = ts.clock.Now();
  for (int i = 0; i < kExpired; ++i) {
    // Later entries expired later: the last one is collected last.
    ts.ledger().Apply(testing_support::ReleaseRecord("old-" + std::to_string(i),
                                                     testing_support::Req("nonce-of-old-release-" + std::to_string(i)),
                                                     now.Add(-1h + std::chrono::milliseconds(i))));
  }
  auto size = [&] {
    std::size_t n = 0;
    ts.ledger().Inspect([&](const ReleaseTable& releases, const RenewalTable&) { n = releases.size(); });
    return n;
  };

  // A fresh nonce: a small slice goes, most of the backlog stays for the collector.
  ASSERT_EQ(ts.DoAuth("POST", "/v1/releases", ReleaseBody(kNonce)).status, 201);
  const std::size_t after_fresh = size();
  // After one registration the table holds at most 20000 entries, so the 20001 present before
  // (backlog plus the new release) lost at least one, and more than 19000, so fewer than 1001 were
  // collected.
  EXPECT_GT(after_fresh, static_cast<std::size_t>(kExpired) - 1000);
  EXPECT_LT(after_fresh, static_cast<std::size_t>(kExpired) + 1);

  // The nonce of the last expired release is free at once.
  auto reused = ts.DoAuth("POST", "/v1/releases", ReleaseBody("nonce-of-old-release-" + std::to_string(kExpired - 1)));
  EXPECT_EQ(reused.status, 201) << reused.body;
  EXPECT_FALSE(ts.srv->Ledger().FindRelease("old-" + std::to_string(kExpired - 1)).has_value());

  // The collector takes the rest; the two live releases stay.
  ts.srv->GC();
  EXPECT_EQ(size(), 2u);
}

// The shared store reports another replica's release with the same nonce. Registration enters the
// exclusive section once, finds the conflict there and commits nothing; a fresh nonce then commits
// exactly one "release" event carrying the ID the answer returned.
TEST(Registration, ANonceRegisteredOnAnotherReplicaConflicts) {
  TestServer ts;
  auto shared = ts.AttachShared();
  attest::ReleaseRequest req;
  req.nonce = kNonce;
  shared->others.push_back(
      {.op = "release", .id = "0123456789abcdef0123456789abcdef", .release = req, .expires = ts.clock.Now().Add(15min)});
  auto resp = ts.DoAuth("POST", "/v1/releases", ReleaseBody(kNonce));
  EXPECT_EQ(resp.status, 409);
  EXPECT_EQ(shared->exclusive_calls, 1);
  EXPECT_TRUE(shared->committed.empty());

  // A fresh nonce is committed inside the section.
  resp = ts.DoAuth("POST", "/v1/releases", ReleaseBody(kNonce + "2"));
  ASSERT_EQ(resp.status, 201);
  ASSERT_EQ(shared->committed.size(), 1u);
  EXPECT_EQ(shared->committed[0].op, "release");
  EXPECT_EQ(shared->committed[0].id, CreatedID(resp));
}

// Every store fault gives the same 500 answer with reason "store" and one ERROR record carrying
// the underlying error, no "release registered" record and no created count.
TEST(Registration, StoreFailures) {
  enum class Fault { kLocalAppend, kSharedAppend, kSharedSection, kSharedCommit };
  struct Case {
    std::string name;
    Fault fault;
    std::string err;
    bool entry_left;  // a failed commit leaves this replica's entry until the next rebuild
  };
  const std::vector<Case> cases = {
      {"local append", Fault::kLocalAppend, "release store write: disk full", false},
      {"shared append", Fault::kSharedAppend, "state postgres: append: connection refused", false},
      {"shared section", Fault::kSharedSection, "state postgres: begin: connection refused", false},
      {"shared commit", Fault::kSharedCommit, "state postgres: commit: connection reset", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    // Either a local or a shared store is attached per case, and only one fault flag is set, so
    // each case reaches a different point of the write.
    if (c.fault == Fault::kLocalAppend) {
      ts.AttachLocal()->fail_append = true;
    } else {
      auto shared = ts.AttachShared();
      shared->fail_append = c.fault == Fault::kSharedAppend;
      shared->fail_exclusive = c.fault == Fault::kSharedSection;
      shared->fail_commit = c.fault == Fault::kSharedCommit;
    }
    auto resp = ts.DoAuth("POST", "/v1/releases", ReleaseBody(kNonce));
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(resp.body, R"({"error":"cannot persist release","reason":"store"})" "\n");
    auto recs = ts.logs.WithMsg("release store");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(recs[0].find(R"("level":"ERROR","msg":"release store","err":")" + c.err + "\"}"), std::string::npos)
        << recs[0];
    EXPECT_TRUE(ts.logs.WithMsg("release registered").empty());
    EXPECT_EQ(ts.srv->Counters().created, 0u);
    ts.ledger().Inspect([&](const ReleaseTable& releases, const RenewalTable&) {
      // Only the failed shared commit leaves the nonce taken in this replica's table.
      EXPECT_EQ(releases.NonceTaken(kNonce), c.entry_left);
    });
  }
}

// Forty rounds, each with a nonce of its own. The latch lets both threads start together, so their
// requests overlap; sorting the statuses makes the check independent of which one wins. Exactly
// one 201 and one 409 per round means a nonce is never registered twice.
TEST(Registration, ConcurrentRegistrationsOfOneNonce) {
  TestServer ts;
  for (int round = 0; round < 40; ++round) {
    const std::string nonce = kNonce + "-" + std::to_string(round);
    std::vector<int> statuses(2);
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        statuses[i] = ts.DoAuth("POST", "/v1/releases", ReleaseBody(nonce)).status;
      });
    }
    for (auto& t : threads) t.join();
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{201, 409})) << "round " << round;
  }
  // One creation per round, forty in all.
  EXPECT_EQ(ts.srv->Counters().created, 40u);
}

}  // namespace
}  // namespace tolvek::service
