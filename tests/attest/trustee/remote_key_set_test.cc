/*
 * Tests RemoteKeySet, which loads a JWKS document through an injected Getter, keeps the last good
 * key set, and refreshes it on a timer taken from Cache-Control or when a caller asks for a kid it
 * lacks. CannedGetter plays the server and counts calls under a mutex, so a test can wait for the
 * refresher thread. CapturedLog counts matching log lines written from any thread. The fixture
 * reads its clock from an atomic, so a test can move time forward while the refresher runs. Tests
 * seed the set with Load before Start. RotationTest places the key set behind a TrusteeVerifier to
 * follow a key rotation through token checks.
 */
#include "attest/trustee/remote_key_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "attest/binding.h"
#include "attest/trustee/token_signer.h"
#include "attest/trustee/trustee_verifier.h"

namespace tolvek::attest {
namespace {

// Base of the injected clock in Unix seconds; tests move time by adding to now_ rather than by
// sleeping.
constexpr std::int64_t kNow = 1'800'000'000;

// Canned answers for the key-set URL; callable from the refresher's thread.
class CannedGetter final : public Getter {
 public:
  // Copies the current answer under the lock and runs it after the lock is released. An answer
  // that blocks, like the hung fetch below, then does not stop the test thread from calling
  // Answer, Calls or WaitCalls.
  Result<FetchResponse> Get(const std::string& url, const Context& ctx, std::size_t max_body) const override {
    std::function<Result<FetchResponse>(const Context&)> answer;
    {
      std::lock_guard l(mu);
      ++calls;
      last_url = url;
      last_max_body = max_body;
      answer = this->answer;
    }
    // Wakes WaitCalls after the count has risen; the lock is already released here.
    cv.notify_all();
    return answer(ctx);
  }
  void Answer(int status, std::string body, std::string cache_control = "", bool truncated = false) {
    std::lock_guard l(mu);
    // Captures by value so the lambda outlives the arguments. Every call returns the same response
    // until the next Answer or AnswerWith.
    answer = [=](const Context&) -> Result<FetchResponse> {
      return FetchResponse{status, body, truncated, "", cache_control};
    };
  }
  void AnswerWith(std::function<Result<FetchResponse>(const Context&)> fn) {
    std::lock_guard l(mu);
    answer = std::move(fn);
  }
  int Calls() const {
    std::lock_guard l(mu);
    return calls;
  }
  // Waits (at most 10 s) until `n` calls were made.
  bool WaitCalls(int n) const {
    std::unique_lock l(mu);
    // The predicate also covers calls made before the wait began and spurious wakeups. A timeout
    // returns false, so the caller's ASSERT fails instead of hanging.
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return calls >= n; });
  }

  // Guards every field below. They are mutable because the overridden Get is const.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::function<Result<FetchResponse>(const Context&)> answer;
  mutable int calls = 0;
  mutable std::string last_url;
  mutable std::size_t last_max_body = 0;
};

// Records from any thread.
struct CapturedLog {
  // The lambda captures this, so the logger records into the object it was built with; a copy of
  // CapturedLog would share the logger and still write into the original.
  std::shared_ptr<const Logger> logger = std::make_shared<const Logger>([this](std::string_view line) {
    std::lock_guard l(mu);
    lines.emplace_back(line);
  });
  std::mutex mu;
  std::vector<std::string> lines;

  // Counts lines that contain every part as a substring, in any order. An empty list matches every
  // line.
  int Count(std::initializer_list<std::string_view> parts) {
    std::lock_guard l(mu);
    int n = 0;
    for (const auto& line : lines) {
      bool all = true;
      for (auto p : parts) all = all && line.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
};

// Joins JWK strings into a key-set document. For example, {x, y} gives {"keys":[x,y]}, and an
// empty vector gives {"keys":[]}.
std::string Jwks(const std::vector<std::string>& jwks) {
  std::string out = R"({"keys":[)";
  for (std::size_t i = 0; i < jwks.size(); ++i) out += (i ? "," : "") + jwks[i];
  return out + "]}";
}

class RemoteKeySetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two keys use different algorithms, so a set holding both mixes EdDSA and ES256. The
    // dereference assumes Generate succeeded.
    key_a_ = *TokenSigningKey::Generate(JwsAlg::kEdDsa);
    key_b_ = *TokenSigningKey::Generate(JwsAlg::kEs256);
    getter_ = std::make_shared<CannedGetter>();
  }
  // Each call builds a fresh RemoteKeySet on the shared getter, log and clock. The clock lambda
  // reads now_ on every call, so a change to now_ is seen by the refresher thread too.
  std::unique_ptr<RemoteKeySet> Make() {
    RemoteKeySet::Options o;
    o.url = "https://as.example/jwks";
    o.getter = getter_;
    o.log = log_.logger;
    o.now = [this] { return Time::FromUnix(now_.load(), 0); };
    return std::make_unique<RemoteKeySet>(std::move(o));
  }
  // Builds a key-set body from (key, kid) pairs by taking each key's public JWK.
  std::string SetOf(std::initializer_list<std::pair<const TokenSigningKey*, std::string>> keys) {
    std::vector<std::string> jwks;
    for (const auto& [k, kid] : keys) jwks.push_back(*k->PublicJwk(kid));
    return Jwks(jwks);
  }

  TokenSigningKey key_a_, key_b_;
  std::shared_ptr<CannedGetter> getter_;
  CapturedLog log_;
  std::atomic<std::int64_t> now_{kNow};
};

// The cases fix the parser's rules. max-age is read case-insensitively, with spaces around "=" and
// quotes allowed. Values below the floor rise to kJwksMinRefresh, for example 5 and 0. no-store
// and no-cache force the floor even beside a max-age. 86400 is kept and 86401 clamps to the
// ceiling. Negative, partly numeric, empty or differently named values fall back to the default.
// With two max-age directives the first wins.
TEST(JwksRefreshInterval, MaxAgeWithinFloorAndCeiling) {
  using std::chrono::seconds;
  struct Case {
    std::string cache_control;
    Duration want;
  } cases[] = {
      {"", kJwksDefaultRefresh},
      {"public", kJwksDefaultRefresh},
      {"max-age=600", seconds(600)},
      {"public, max-age=120, must-revalidate", seconds(120)},
      {"MAX-AGE = \"90\"", seconds(90)},
      {"max-age=30", seconds(30)},
      {"max-age=5", kJwksMinRefresh},
      {"max-age=0", kJwksMinRefresh},
      {"no-store", kJwksMinRefresh},
      {"no-cache, max-age=3600", kJwksMinRefresh},
      {"max-age=86400", seconds(86400)},
      {"max-age=86401", kJwksMaxRefresh},
      {"max-age=99999999999999999999999", kJwksMaxRefresh},
      {"max-age=-1", kJwksDefaultRefresh},
      {"max-age=12abc", kJwksDefaultRefresh},
      {"max-age=", kJwksDefaultRefresh},
      {"s-maxage=100", kJwksDefaultRefresh},
      {"max-age=100, max-age=200", seconds(100)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RefreshInterval(c.cache_control), c.want) << c.cache_control;
  }
}

// A new key set per case keeps one case's interval from affecting the next. The url and limit
// checks run after the loop and see the last fetch.
TEST_F(RemoteKeySetTest, LoadTakesTheIntervalFromTheAnswerAndFetchesTheUrlWithTheLimit) {
  struct Case {
    std::string cache_control;
    Duration want;
  } cases[] = {
      {"max-age=45", std::chrono::seconds(45)},
      {"max-age=1", kJwksMinRefresh},
      {"max-age=604800", kJwksMaxRefresh},
      {"", kJwksDefaultRefresh},
  };
  for (const auto& c : cases) {
    getter_->Answer(200, SetOf({{&key_a_, "a"}}), c.cache_control);
    auto ks = Make();
    ASSERT_TRUE(ks->Load(*Context::Background())) << c.cache_control;
    EXPECT_EQ(ks->NextInterval(), c.want) << c.cache_control;
  }
  EXPECT_EQ(getter_->last_url, "https://as.example/jwks");
  EXPECT_EQ(getter_->last_max_body, kJwksMaxBody);
}

// The oct key, the P-521 curve and the weak RSA key are dropped, while the two usable keys still
// make Load succeed.
TEST_F(RemoteKeySetTest, UnusableKeysAreSkippedWithOneWarningPerKid) {
  const std::string oct = R"({"kty":"oct","kid":"sym","k":"c2VjcmV0"})";
  const std::string p521 = R"({"kty":"EC","kid":"p521","crv":"P-521","x":"AA","y":"AA"})";
  // A 1024-bit modulus breaks the RSA rule.
  const std::string weak = R"({"kty":"RSA","kid":"weak","n":")" + std::string(171, 'A') + R"(","e":"AQAB"})";
  const std::string body = Jwks({*key_a_.PublicJwk("a"), oct, p521, weak, *key_b_.PublicJwk("b")});
  getter_->Answer(200, body);
  auto ks = Make();
  ASSERT_TRUE(ks->Load(*Context::Background()));
  auto set = ks->Current();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Len(), 2u);
  EXPECT_TRUE(set->by_kid.contains("a"));
  EXPECT_TRUE(set->by_kid.contains("b"));
  // The same set again (a refresh) warns no more.
  ASSERT_TRUE(ks->Load(*Context::Background()));
  for (const char* kid : {"\"sym\"", "\"p521\"", "\"weak\""}) {
    EXPECT_EQ(log_.Count({"WARN", "key skipped", kid}), 1) << kid;
  }
  // Usable keys are never reported as skipped.
  EXPECT_EQ(log_.Count({"key skipped", "\"a\""}), 0);
  EXPECT_EQ(log_.Count({"unsupported kty", "oct"}), 1);
}

// Each failing fetch must leave Current pointing at the very same set object and drop the next
// interval to the floor, even though every answer carries max-age=3600.
TEST_F(RemoteKeySetTest, FailedFetchesAreErrorsAndKeepTheLastGoodSet) {
  const std::string usable_none = Jwks({R"({"kty":"oct","kid":"sym","k":"c2VjcmV0"})"});
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool truncated;
    std::string want;  // part of the error
  } cases[] = {
      {"server error", 500, "oops", false, "status 500"},
      {"not found", 404, "", false, "status 404"},
      {"redirect", 302, "", false, "status 302"},
      {"too large", 200, SetOf({{&key_b_, "b"}}), true, "larger than 1048576 bytes"},
      {"not json", 200, "<html>", false, "attest: jwks: "},
      {"keys not a list", 200, R"({"keys":{}})", false, "attest: jwks: "},
      {"empty set", 200, R"({"keys":[]})", false, "attest: jwks: no usable key"},
      {"no usable key", 200, usable_none, false, "attest: jwks: no usable key"},
  };
  // A good set has to be loaded first, or there is no last good set to keep.
  getter_->Answer(200, SetOf({{&key_a_, "a"}}));
  auto ks = Make();
  ASSERT_TRUE(ks->Load(*Context::Background()));
  auto good = ks->Current();
  for (const auto& c : cases) {
    getter_->Answer(c.status, c.body, "max-age=3600", c.truncated);
    auto st = ks->Load(*Context::Background());
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << c.name << ": " << st.error().Message();
    // Compares shared_ptr identity: a failed load may not even rebuild an equal set.
    EXPECT_EQ(ks->Current(), good) << c.name;
    EXPECT_EQ(ks->NextInterval(), kJwksMinRefresh) << c.name;  // retried soon, not after the max-age
  }
  // Nothing usable at start is a failed start.
  getter_->Answer(200, usable_none);
  // A set that has never loaded stays empty when the first fetch yields no usable key.
  auto fresh = Make();
  EXPECT_FALSE(fresh->Load(*Context::Background()));
  EXPECT_EQ(fresh->Current(), nullptr);
}

// 503 three times, 404 twice, then 503 again gives one warning for each message. The record of
// seen messages therefore holds more than the last one, and a later success clears it.
TEST_F(RemoteKeySetTest, AFailureIsLoggedOncePerDistinctMessageUntilAFetchSucceeds) {
  getter_->Answer(200, SetOf({{&key_a_, "a"}}));
  auto ks = Make();
  ASSERT_TRUE(ks->Load(*Context::Background()));
  auto load = [&] { (void)ks->Load(*Context::Background()); };
  getter_->Answer(503, "");
  for (int i = 0; i < 3; ++i) load();
  getter_->Answer(404, "");
  for (int i = 0; i < 2; ++i) load();
  // A 503 after the 404 is still not news, because it was already seen since the last success.
  getter_->Answer(503, "");
  load();
  EXPECT_EQ(log_.Count({"WARN", "refresh failed", "status 503"}), 1);
  EXPECT_EQ(log_.Count({"WARN", "refresh failed", "status 404"}), 1);
  // After a success the same failure is news again.
  getter_->Answer(200, SetOf({{&key_a_, "a"}}));
  load();
  getter_->Answer(503, "");
  load();
  load();
  EXPECT_EQ(log_.Count({"WARN", "refresh failed", "status 503"}), 2);
  // The time an attempt took is no new message.
  for (int ms : {3, 1017, 12}) {
    getter_->AnswerWith([ms](const Context&) -> Result<FetchResponse> {
      return Fail("Failed to connect to as.example port 443 after " + std::to_string(ms) + " ms: Couldn't connect");
    });
    load();
  }
  EXPECT_EQ(log_.Count({"WARN", "refresh failed", "Failed to connect"}), 1);
}

// Eight threads ask for the missing kid "b" at once. Exactly two getter calls are allowed: the
// Load and one refresh shared by all waiters.
TEST_F(RemoteKeySetTest, ConcurrentUnknownKidsShareOneFetch) {
  getter_->Answer(200, SetOf({{&key_a_, "a"}}));
  auto ks = Make();
  ASSERT_TRUE(ks->Load(*Context::Background()));
  ks->Start();
  constexpr int kCallers = 8;
  std::atomic<int> arrived{0};
  const std::string rotated = SetOf({{&key_a_, "a"}, {&key_b_, "b"}});
  // The fetch waits until every caller has asked (or 5 s), so that they overlap.
  getter_->AnswerWith([&](const Context&) -> Result<FetchResponse> {
    // Holds the fetch for up to 500 × 10 ms = 5 s, until every caller has arrived, so that all
    // requests overlap one fetch.
    for (int i = 0; i < 500 && arrived.load() < kCallers; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return FetchResponse{200, rotated, false, "", ""};
  });
  std::vector<std::thread> threads;
  std::vector<int> found(kCallers, 0);
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // The 20 s deadline outlasts the 5 s hold, so no caller gives up before the shared fetch
      // returns.
      auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
      ++arrived;
      auto set = ks->RefreshForKid("b", *ctx);
      // found holds ints rather than bools, because each thread writes its own element and a
      // vector<bool> packs bits, which would race.
      found[i] = set && set->by_kid.contains("b") ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(found[i], 1) << "caller " << i;
  EXPECT_EQ(getter_->Calls(), 2);  // the start and one refresh
  ks->Stop();
}

// With max-age=86400 the timed refresh never falls inside the test, so each fetch after the first
// comes from a RequestRefresh.
TEST_F(RemoteKeySetTest, AnAskedForRefreshFetchesAtOnceAndAFailureKeepsTheSet) {
  // The answer asks for a day between fetches: only the request brings one.
  getter_->Answer(200, SetOf({{&key_a_, "a"}}), "max-age=86400");
  auto ks = Make();
  ks->RequestRefresh();  // nothing runs yet: ignored
  ASSERT_TRUE(ks->Load(*Context::Background()));
  ks->Start();
  getter_->Answer(200, SetOf({{&key_b_, "b"}}), "max-age=86400");
  ks->RequestRefresh();
  ASSERT_TRUE(getter_->WaitCalls(2));
  // The call count rises before the answer is applied, so this polls Generation for up to 1000 ×
  // 10 ms before reading the set.
  for (int i = 0; i < 1000 && ks->Generation() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ks->Current()->by_kid.contains("b"));

  getter_->Answer(500, "");
  ks->RequestRefresh();
  ASSERT_TRUE(getter_->WaitCalls(3));
  for (int i = 0; i < 1000 && ks->Generation() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ks->Current()->by_kid.contains("b"));
  EXPECT_EQ(getter_->Calls(), 3);
  ks->Stop();
}

// The steps advance the clock to +0, +0, +10, +29, +30, +59 and +90 s. Load made call 1 and the
// first unknown kid makes call 2. The next fetch waits until +30, exactly 30 s after the last one,
// giving call 3. +59 is too soon, and +90 gives call 4.
TEST_F(RemoteKeySetTest, UnknownKidFetchesAtMostOnceEveryThirtySeconds) {
  getter_->Answer(200, SetOf({{&key_a_, "a"}}));
  auto ks = Make();
  ASSERT_TRUE(ks->Load(*Context::Background()));
  ks->Start();
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  struct Step {
    std::int64_t advance;  // seconds on the injected clock before the call
    int calls;             // fetches so far after it
  } steps[] = {{0, 2}, {0, 2}, {10, 2}, {19, 2}, {1, 3}, {29, 3}, {31, 4}};
  for (const auto& s : steps) {
    now_ += s.advance;
    auto set = ks->RefreshForKid("never", *ctx);
    // An unknown kid still yields the current set, which holds "a".
    EXPECT_TRUE(set && set->by_kid.contains("a"));
    EXPECT_EQ(getter_->Calls(), s.calls) << "at +" << (now_.load() - kNow) << "s";
  }
  // A kid the set holds never fetches.
  now_ += 3600;
  // A kid the set already holds does not fetch, even an hour after the last fetch.
  ks->RefreshForKid("a", *ctx);
  EXPECT_EQ(getter_->Calls(), 4);
  ks->Stop();
}

// The getter hangs until its context ends. The caller's 200 ms deadline must end the caller's
// wait, while the fetch keeps running until Stop cancels it.
TEST_F(RemoteKeySetTest, AWaitEndsAtTheCallersDeadlineAndStopEndsAHungFetch) {
  getter_->Answer(200, SetOf({{&key_a_, "a"}}));
  auto ks = Make();
  ASSERT_TRUE(ks->Load(*Context::Background()));
  auto before = ks->Current();
  ks->Start();
  std::atomic<bool> saw_cancel{false};
  // A key-set server that never answers: the fetch lasts until its context ends.
  getter_->AnswerWith([&](const Context& ctx) -> Result<FetchResponse> {
    // Polls for up to 10 s, so the test cannot hang if cancellation never arrives.
    for (int i = 0; i < 1000 && !ctx.Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    saw_cancel = ctx.Done();
    return Fail(Error::OfKind("canceled", "context canceled"));
  });
  auto short_ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  // The caller gets the unchanged set, compared by pointer, when its deadline passes first.
  EXPECT_EQ(ks->RefreshForKid("b", *short_ctx), before);
  ASSERT_TRUE(getter_->WaitCalls(2));
  ks->Stop();  // returns only once the thread has ended
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_EQ(ks->Current(), before);
  // After Stop nothing waits and nothing fetches.
  EXPECT_EQ(ks->RefreshForKid("c", *Context::Background()), before);
  EXPECT_EQ(getter_->Calls(), 2);
}

// A reader thread checks sets while the main thread loads 200 bodies, alternating two keys (even
// i) and one key (odd i).
TEST_F(RemoteKeySetTest, ReadersSeeWholeSetsWhileTheyAreSwapped) {
  const std::string one = SetOf({{&key_a_, "a"}});
  const std::string two = SetOf({{&key_a_, "a"}, {&key_b_, "b"}});
  getter_->Answer(200, one);
  auto ks = Make();
  ASSERT_TRUE(ks->Load(*Context::Background()));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto set = ks->Current();
      // Every key here has a kid, so a whole set has as many by_kid entries as entries in all; a
      // torn set would show a difference.
      if (!set || set->by_kid.size() != set->all.size()) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) {
    getter_->Answer(200, i % 2 ? one : two);
    ASSERT_TRUE(ks->Load(*Context::Background()));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// The verifier with fetched keys: a rotation is picked up by the first token
// under the new kid; a kid that stays unknown is a signature refusal.
class RotationTest : public RemoteKeySetTest {
 protected:
  // The key set is shared because the verifier holds it too. The verifier's clock is fixed at
  // kNow, while the key set reads now_, so moving now_ changes only the 30 s refresh limit and not
  // the token time checks.
  void SetUp() override {
    RemoteKeySetTest::SetUp();
    getter_->Answer(200, SetOf({{&key_a_, "a"}}));
    auto ks = std::shared_ptr<RemoteKeySet>(Make());
    ASSERT_TRUE(ks->Load(*Context::Background()));
    ks->Start();
    fetcher_ = std::make_shared<Answer>();
    auto v = NewTrusteeVerifier("https://as.example", ks, fetcher_);
    ASSERT_TRUE(v.has_value());
    verifier_ = std::move(*v);
    verifier_->now = [] { return Time::FromUnix(kNow, 0); };
    ev_.tee_type = "snp";
    ev_.report = Bytes{1, 2, 3};
    ev_.runtime_data.nonce = "nonce-0123456789abcdef";
    ev_.runtime_data.ephemeral_pub_key = Bytes(32, 7);
  }
  // Returns whichever token VerifyWith stored last, read under mu because verification may run on
  // another thread.
  class Answer final : public Fetcher {
   public:
    Result<FetchResponse> Post(const std::string&, const std::string&, std::string, const Context&,
                               std::size_t) const override {
      std::lock_guard l(mu);
      return FetchResponse{200, token, false, "", ""};
    }
    mutable std::mutex mu;
    std::string token;
  };
  // Minimal claims that pass: exp 300 s ahead, iat 5 s back, debug off, and a report_data in hex
  // that binds the evidence's nonce and ephemeral key.
  std::string Claims() const {
    boost::json::object tcb;
    tcb["snp.measurement"] = std::string(96, 'a');
    tcb["snp.policy_debug_allowed"] = 0;
    tcb["snp.report_data"] = HexEncode(ReportData(ev_.runtime_data.nonce, ev_.runtime_data.ephemeral_pub_key));
    boost::json::object o;
    o["exp"] = kNow + 300;
    o["iat"] = kNow - 5;
    o["tee"] = "snp";
    o["tcb-status"] = std::move(tcb);
    return boost::json::serialize(o);
  }
  // Signs the claims with the given key and kid, then reports "<ok>" or "reason: message", with
  // "?" when the error has no reason.
  std::string VerifyWith(const TokenSigningKey& key, const std::string& kid) {
    {
      std::lock_guard l(fetcher_->mu);
      fetcher_->token = *key.SignCompact(Claims(), kid);
    }
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto r = verifier_->Verify(*ctx, ev_, ev_.runtime_data.nonce);
    return r ? "<ok>" : r.error().Reason().value_or("?") + ": " + r.error().Message();
  }
  std::shared_ptr<Answer> fetcher_;
  std::unique_ptr<TrusteeVerifier> verifier_;
  Evidence ev_;
};

// One Load makes call 1. Kid "b" is unknown, so the first b token makes call 2. Kid "c" is asked
// for too soon after that, so no fetch. +31 s allows call 3 for "c", still missing. +31 s more
// makes "a" (gone from the set) call 4. Kid "b" is known, so a bad signature under it makes no
// call.
TEST_F(RotationTest, ANewKidIsFetchedOnceAndAnUnknownOneIsASignatureRefusal) {
  EXPECT_EQ(VerifyWith(key_a_, "a"), "<ok>");
  // A token under a kid the set already holds needs no fetch.
  EXPECT_EQ(getter_->Calls(), 1);
  // The service rotates to key b and publishes it.
  getter_->Answer(200, SetOf({{&key_b_, "b"}}));
  EXPECT_EQ(VerifyWith(key_b_, "b"), "<ok>");
  EXPECT_EQ(getter_->Calls(), 2);
  // Signed by a key the set lacks, under a kid it lacks (within the rate
  // limit: no fetch).
  const auto key_c = *TokenSigningKey::Generate(JwsAlg::kEdDsa);
  const std::string refused = VerifyWith(key_c, "c");
  EXPECT_EQ(refused.rfind("signature: ", 0), 0u) << refused;
  EXPECT_EQ(getter_->Calls(), 2);
  // Past the limit the kid is fetched for, and still unknown: refused the same.
  now_ += 31;
  // Key a signs under kid "c", so both the kid and the signing key are missing from the set.
  const std::string still = VerifyWith(key_a_, "c");
  EXPECT_EQ(still.rfind("signature: ", 0), 0u) << still;
  EXPECT_NE(still.find("no key verifies"), std::string::npos) << still;
  EXPECT_EQ(getter_->Calls(), 3);
  // The retired key a verifies nothing under its old kid any more.
  now_ += 31;
  const std::string retired = VerifyWith(key_a_, "a");
  EXPECT_EQ(retired.rfind("signature: ", 0), 0u) << retired;
  EXPECT_EQ(getter_->Calls(), 4);
  // A known kid whose signature fails is refused without a fetch.
  const int calls = getter_->Calls();
  now_ += 31;
  const std::string forged = VerifyWith(key_a_, "b");
  EXPECT_EQ(forged.rfind("signature: ", 0), 0u) << forged;
  EXPECT_EQ(getter_->Calls(), calls);
}

// Readiness of the attestation-service verifier: it needs a key set, and a
// fetched one keeps counting after a failed refresh.
TEST_F(RemoteKeySetTest, TheVerifierIsReadyOnlyWithAKeySet) {
  // A remote key set counts only once a Load has succeeded. A later failed refresh keeps
  // readiness, because the last good set stays current.
  TrusteeVerifier fetched;
  fetched.remote_keys = Make();
  auto st = fetched.Ready();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "attestation service key set not loaded");
  getter_->Answer(200, SetOf({{&key_a_, "a"}}));
  ASSERT_TRUE(fetched.remote_keys->Load(*Context::Background()));
  EXPECT_TRUE(fetched.Ready());
  getter_->Answer(500, "down");
  ASSERT_FALSE(fetched.remote_keys->Load(*Context::Background()));
  EXPECT_TRUE(fetched.Ready());

  TrusteeVerifier from_file;
  EXPECT_FALSE(from_file.Ready());
  const std::string jwks = SetOf({{&key_b_, "b"}});
  // ParseKeySet takes raw bytes, so the string's characters are viewed as uint8_t.
  auto keys = ParseKeySet(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(jwks.data()), jwks.size()));
  ASSERT_TRUE(keys) << keys.error().Message();
  from_file.keys = std::move(*keys);
  EXPECT_TRUE(from_file.Ready());
}

}  // namespace
}  // namespace tolvek::attest
