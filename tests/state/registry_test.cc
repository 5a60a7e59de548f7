/*
 * Tests the backend registry: Open normalises a copy of the Config, passes normalisation errors
 * through unchanged, handles "file" itself and otherwise calls the opener registered for the type,
 * outside the registry lock. FakeBackend keeps the Config its opener received, and
 * ScopedRegistration removes an opener when a test ends so registrations do not carry into other
 * tests. Register replaces an earlier opener, removes the type when given an empty one, and stays
 * consistent with Open when many threads call both at once.
 */
#include "state/registry.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/file_backend.h"

namespace tolvek::state {
namespace {

// A backend that only reports its type; journals are not needed here.
class FakeBackend : public Backend {
 public:
  // Keeps the type to report and the Config the opener was given, so tests can compare what Open
  // handed over.
  explicit FakeBackend(std::string type, Config seen = {})
      : type_(std::move(type)), seen_(std::move(seen)) {}
  Status Close() override { return Ok(); }
  Result<std::shared_ptr<Journal>> OpenJournal(const std::string&, JournalOptions,
                                               std::int64_t& applied) override {
    // Sets applied to 0 before failing, so callers never read a stale count.
    applied = 0;
    return Fail("fake: no journals");
  }
  bool Shared() const override { return true; }
  std::string Type() const override { return type_; }
  const Config& Seen() const { return seen_; }

 private:
  std::string type_;
  Config seen_;
};

// Registers for the scope of a test and removes the opener afterwards, so
// tests do not leak openers into each other.
class ScopedRegistration {
 public:
  ScopedRegistration(std::string type, Opener opener) : type_(std::move(type)) {
    Register(type_, std::move(opener));
  }
  // Registering nullptr removes the type, as RegistryRegister.EmptyOpenerRemovesTheType shows.
  ~ScopedRegistration() { Register(type_, nullptr); }

 private:
  std::string type_;
};

// An opener returning a FakeBackend that reports the given tag as its type and keeps the Config it
// received; the tag shows which registration answered.
Opener Recording(std::string type) {
  return [type](Config c) -> Result<std::shared_ptr<Backend>> {
    return std::make_shared<FakeBackend>(type, std::move(c));
  };
}

const FakeBackend& AsFake(const std::shared_ptr<Backend>& b) {
  // A reference dynamic_cast throws std::bad_cast when the backend is not a FakeBackend, which
  // fails the test.
  return dynamic_cast<const FakeBackend&>(*b);
}

TEST(RegistryOpen, NormalizationErrorsComeBackUnchanged) {
  struct Case {
    Config config;
    std::string err;
  };
  Config unknown;
  unknown.Type = "no-such-backend";
  Config no_dsn;
  no_dsn.Type = "postgres";
  Config bad_counters;
  bad_counters.Counters = "nope";
  // Normalize errors reach the caller as they are: an unknown type, postgres without a DSN file,
  // and bad counters on an otherwise empty record.
  const std::vector<Case> cases = {
      {unknown, "stateBackend.type must be \"file\" or \"postgres\", got \"no-such-backend\""},
      {no_dsn, "stateBackend.dsnFile is required for type postgres"},
      {bad_counters, "stateBackend.counters must be \"local\" or \"shared\", got \"nope\""},
  };
  for (const Case& tc : cases) {
    Result<std::shared_ptr<Backend>> b = Open(tc.config);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().Message(), tc.err);
  }
}

TEST(RegistryOpen, PostgresWithoutOpenerIsNotCompiledIn) {
  // Nothing registers "postgres" in this binary, so a valid postgres record passes normalisation
  // and then fails with the not-compiled-in message.
  ASSERT_FALSE(Registered("postgres"));
  Config c;
  c.Type = "postgres";
  c.DSNFile = "/run/dsn";
  Result<std::shared_ptr<Backend>> b = Open(c);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message(), "state backend \"postgres\" is not compiled into this binary");
}

TEST(RegistryOpen, OpenerGetsNormalisedCopy) {
  ScopedRegistration reg("postgres", Recording("postgres"));
  Config c;
  c.Type = "postgres";
  c.DSNFile = "/run/dsn";
  c.MaxConns = -3;
  const Config before = c;

  // The caller's record is unchanged after Open, still holding MaxConns -3.
  Result<std::shared_ptr<Backend>> b = Open(c);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(c, before) << "the caller's record must not change";

  // The opener receives the full postgres defaults, with MaxConns -3 replaced by 10.
  Config want = before;
  want.Schema = "tolvek";
  want.MaxConns = 10;
  want.PollMillis = 250;
  want.Leader.RetryMillis = 1000;
  EXPECT_EQ(AsFake(*b).Seen(), want);
}

TEST(RegistryOpen, CustomTypeGetsNoPostgresDefaults) {
  ScopedRegistration reg("registry-test-custom", Recording("custom"));
  Config c;
  c.Type = "registry-test-custom";
  c.Counters = "shared";
  Result<std::shared_ptr<Backend>> b = Open(c);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // Only the retry default is added; Counters "shared" is accepted because Shared is true for any
  // type other than "" and "file".
  Config want = c;
  want.Leader.RetryMillis = 1000;
  EXPECT_EQ(AsFake(*b).Seen(), want);
}

TEST(RegistryOpen, OpenerErrorPassesThrough) {
  ScopedRegistration reg("registry-test-failing", [](Config) -> Result<std::shared_ptr<Backend>> {
    // Both the message and the "dial" kind must come through Open untouched.
    return Fail(Error::OfKind("dial", "state postgres: connect: refused"));
  });
  Config c;
  c.Type = "registry-test-failing";
  Result<std::shared_ptr<Backend>> b = Open(c);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message(), "state postgres: connect: refused");
  EXPECT_TRUE(b.error().Is("dial"));
}

TEST(RegistryOpen, OpenerReturningNoBackendIsAnError) {
  ScopedRegistration reg("registry-test-null", [](Config) -> Result<std::shared_ptr<Backend>> {
    // An opener that succeeds with a null pointer is turned into an error naming the type.
    return std::shared_ptr<Backend>();
  });
  Config c;
  c.Type = "registry-test-null";
  Result<std::shared_ptr<Backend>> b = Open(c);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message(), "state backend \"registry-test-null\" opener returned no backend");
}

TEST(RegistryOpen, FileIsHandledByOpenItself) {
  std::atomic<int> calls{0};
  // A "file" opener is registered only to show that Open never calls it.
  ScopedRegistration reg("file", [&calls](Config) -> Result<std::shared_ptr<Backend>> {
    ++calls;
    return std::make_shared<FakeBackend>("fake-file");
  });
  // For both "" and "file", Open must match normalising and calling OpenFileBackend directly; on
  // success the backend is the real file one, not the FakeBackend typed "fake-file".
  for (const std::string type : {"", "file"}) {
    Config c;
    c.Type = type;
    Result<std::shared_ptr<Backend>> opened = Open(c);
    Config normalised = c;
    ASSERT_TRUE(normalised.Normalize().has_value());
    Result<std::shared_ptr<Backend>> direct = OpenFileBackend(normalised);
    ASSERT_EQ(opened.has_value(), direct.has_value());
    if (opened) {
      EXPECT_EQ((*opened)->Type(), "file");
      EXPECT_FALSE((*opened)->Shared());
    } else {
      EXPECT_EQ(opened.error().Message(), direct.error().Message());
    }
  }
  // The registered "file" opener was never called for either type.
  EXPECT_EQ(calls.load(), 0);
}

TEST(RegistryRegister, LaterRegistrationReplacesEarlier) {
  const std::string type = "registry-test-replace";
  ScopedRegistration first(type, Recording("first"));
  // The second Register on the same type overrides the first; ScopedRegistration still removes the
  // type at the end.
  Register(type, Recording("second"));
  Config c;
  c.Type = type;
  Result<std::shared_ptr<Backend>> b = Open(c);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ((*b)->Type(), "second");
}

TEST(RegistryRegister, EmptyOpenerRemovesTheType) {
  const std::string type = "registry-test-remove";
  Register(type, Recording("x"));
  EXPECT_TRUE(Registered(type));
  Register(type, nullptr);
  EXPECT_FALSE(Registered(type));
  Config c;
  c.Type = type;
  Result<std::shared_ptr<Backend>> b = Open(c);
  ASSERT_FALSE(b.has_value());
  // With its opener removed the type fails normalisation as unknown again.
  EXPECT_EQ(b.error().Message(),
            "stateBackend.type must be \"file\" or \"postgres\", got \"" + type + "\"");
}

TEST(RegistryRegister, OpenerRunsWithoutTheRegistryLock) {
  // An opener that uses the registry itself would deadlock if Open kept the
  // lock while calling it.
  const std::string type = "registry-test-reentrant";
  // The opener calls Register and Registered from inside Open; if Open held the registry lock
  // while calling it, this test would hang instead of failing.
  ScopedRegistration reg(type, [type](Config) -> Result<std::shared_ptr<Backend>> {
    Register(type + "-inner", Recording("inner"));
    bool inner = Registered(type + "-inner");
    Register(type + "-inner", nullptr);
    if (!inner) return Fail("inner registration lost");
    return std::make_shared<FakeBackend>("outer");
  });
  Config c;
  c.Type = type;
  Result<std::shared_ptr<Backend>> b = Open(c);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ((*b)->Type(), "outer");
}

TEST(RegistryConcurrency, RegisterAndOpenFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  const std::string shared_type = "registry-test-contended";
  ScopedRegistration reg(shared_type, Recording("shared-0"));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "registry-test-thread-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // A type of this thread's own: what it registered is what it opens.
        const std::string tag = own + "-" + std::to_string(i);
        // Each thread registers its own type with a tag unique to this round and opens it at once;
        // no other thread touches this type, so any other answer counts as a failure.
        Register(own, Recording(tag));
        Config c;
        c.Type = own;
        Result<std::shared_ptr<Backend>> b = Open(c);
        if (!b || (*b)->Type() != tag) ++failures;

        // A type everyone replaces: some thread's opener always answers.
        Register(shared_type, Recording("shared-" + std::to_string(t)));
        Config s;
        s.Type = shared_type;
        Result<std::shared_ptr<Backend>> sb = Open(s);
        if (!sb || !(*sb)->Type().starts_with("shared-")) ++failures;
      }
      // Each thread removes its own type, so the checks after join find none of them registered.
      Register(own, nullptr);
    });
  }
  for (std::thread& th : threads) th.join();
  // Zero failures means no Open found a missing or mismatched opener while Register ran on other
  // threads.
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_FALSE(Registered("registry-test-thread-" + std::to_string(t)));
  }
}

}  // namespace
}  // namespace tolvek::state
