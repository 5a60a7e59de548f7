// With a shared store, sections that queue while another holds the tables
// run as one group: one store section, one commit, every section answered
// after it; a section's own refusal stays its own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "server_test_support.h"

namespace tolvek::service {
namespace {

using testing_support::FakeSharedJournal;
using testing_support::TestServer;

// Counts the store sections that were opened (not those that joined one).
class CountingJournal : public state::Journal {
 public:
  explicit CountingJournal(std::shared_ptr<FakeSharedJournal> inner) : inner_(std::move(inner)) {}
  int units = 0;

  Status Append(std::string_view record) override { return inner_->Append(record); }
  Status Close() override { return inner_->Close(); }
  Status Compact(const state::SnapshotFn& snapshot) override { return inner_->Compact(snapshot); }
  Status Exclusive(const state::ExclusiveFn& fn) override {
    if (depth_ == 0) ++units;
    ++depth_;
    Status st = inner_->Exclusive(fn);
    --depth_;
    return st;
  }
  Status Refresh() override { return inner_->Refresh(); }
  bool Shared() const override { return true; }
  Status Sync() override { return inner_->Sync(); }

 private:
  std::shared_ptr<FakeSharedJournal> inner_;
  int depth_ = 0;  // only touched with the ledger's lock held
};

NewRelease Registration(const std::string& id, const std::string& nonce, const Time& t) {
  NewRelease r;
  r.req.ns = "ns";
  r.req.agent = "agent";
  r.req.session = "session";
  r.req.user = "user";
  r.req.tier = "standard";
  r.req.ttl_seconds = 60;
  r.req.nonce = nonce;
  r.id = id;
  r.t = t;
  r.expires = t.Add(std::chrono::minutes(5));
  r.remote = "127.0.0.1:1";
  return r;
}

bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST(SectionGroups, QueuedRegistrationsShareOneStoreSection) {
  enum class Fault { kNone, kCommit, kBegin, kCancelOne };
  struct Case {
    std::string name;
    Fault fault;
    std::vector<std::string> nonces;  // in the order the sections queue
    int want_units;                   // store sections opened
    int want_stored;                  // sections answered with success
    int want_duplicate;               // refused as a duplicate nonce
    std::string want_error;           // what the other sections answer
  };
  const std::vector<Case> cases = {
      {"all stored in one commit", Fault::kNone, {"n-a-0123456789", "n-b-0123456789", "n-c-0123456789"}, 1, 3, 0, ""},
      // The second of two with one nonce sees the first's release: refused
      // alone, its neighbours stored.
      {"a duplicate is refused alone",
       Fault::kNone,
       {"n-a-0123456789", "n-b-0123456789", "n-a-0123456789", "n-c-0123456789"},
       1,
       3,
       1,
       ""},
      {"a failed commit fails every section",
       Fault::kCommit,
       {"n-a-0123456789", "n-b-0123456789", "n-c-0123456789"},
       1,
       0,
       0,
       "state postgres: commit: connection reset"},
      // The group's section could not begin: each section tries alone.
      {"a section that cannot begin leaves each to run alone",
       Fault::kBegin,
       {"n-a-0123456789", "n-b-0123456789", "n-c-0123456789"},
       4,
       3,
       0,
       ""},
      // A section whose request ended while queued leaves without running.
      {"a cancelled section leaves the queue",
       Fault::kCancelOne,
       {"n-a-0123456789", "n-b-0123456789", "n-c-0123456789"},
       1,
       2,
       0,
       "release store: waiting for the release tables: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    auto fake = std::make_shared<FakeSharedJournal>();
    ReleaseLedger* l = &ts.ledger();
    fake->apply = [l](const StoreEvent& e) { LedgerTestPeer::ApplyHeld(*l, e); };
    fake->lock = state::Lockable(LedgerTestPeer::Mu(*l));
    auto counting = std::make_shared<CountingJournal>(fake);
    LedgerTestPeer::AttachShared(*l, counting);
    if (c.fault == Fault::kCommit) fake->fail_commits = 1;
    if (c.fault == Fault::kBegin) fake->fail_exclusives = 1;

    const std::size_t n = c.nonces.size();
    std::vector<Status> got(n, Ok());
    std::vector<std::shared_ptr<Context>> ctxs;
    for (std::size_t i = 0; i < n; ++i) ctxs.push_back(Context::WithTimeout(Context::Background(), std::chrono::seconds(20)));
    std::vector<std::thread> threads;
    {
      // Another section holds the tables while these queue, one at a time,
      // so that their order is known.
      MutexLock held(LedgerTestPeer::Mu(*l));
      for (std::size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
          got[i] = l->Register(Registration("id-" + std::to_string(i), c.nonces[i], ts.clock.Now()), *ctxs[i]);
        });
        ASSERT_TRUE(WaitFor([&] { return LedgerTestPeer::GroupQueued(*l) == i + 1; }));
      }
      if (c.fault == Fault::kCancelOne) {
        ctxs[1]->Cancel();
        ASSERT_TRUE(WaitFor([&] { return LedgerTestPeer::GroupQueued(*l) == n - 1; }));
      }
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(counting->units, c.want_units);
    int stored = 0, duplicate = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (got[i]) {
        ++stored;
      } else if (got[i].error().Is("duplicate-nonce")) {
        ++duplicate;
        EXPECT_EQ(i, 2u) << "the later of the two is refused";
      } else {
        EXPECT_EQ(got[i].error().Message(), c.want_error) << "section " << i;
      }
    }
    EXPECT_EQ(stored, c.want_stored);
    EXPECT_EQ(duplicate, c.want_duplicate);
    // What was answered as stored is what the store holds, and the tables
    // hold no release the store lacks.
    EXPECT_EQ(fake->committed.size(), static_cast<std::size_t>(c.want_stored));
    if (c.fault != Fault::kCommit) {
      ts.ledger().Inspect([&](const ReleaseTable& releases, const RenewalTable&) {
        EXPECT_EQ(releases.size(), static_cast<std::size_t>(c.want_stored));
      });
    }
  }
}

// Commits whose group's commit fails are answered on their own threads with
// the store's error, also when their callers could take the outcome later
// (that is only for the local journal's flush), and the tables show each
// claim again for the caller's hand-back.
TEST(SectionGroups, CommitsOfAFailedGroupAreAnsweredWhereTheyRan) {
  TestServer ts;
  auto fake = std::make_shared<FakeSharedJournal>();
  ReleaseLedger* l = &ts.ledger();
  fake->apply = [l](const StoreEvent& e) { LedgerTestPeer::ApplyHeld(*l, e); };
  fake->lock = state::Lockable(LedgerTestPeer::Mu(*l));
  LedgerTestPeer::AttachShared(*l, fake);
  const auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  const std::vector<std::string> ids = {"id-0", "id-1"};
  std::vector<ClaimResult> claims;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(l->Register(Registration(ids[i], "n-commit-" + std::to_string(i) + "-0123456789", ts.clock.Now()), *ctx)
                    .has_value());
    claims.push_back(l->Claim(ids[i], *ctx));
    ASSERT_FALSE(claims.back().reason.has_value()) << claims.back().message;
  }
  fake->fail_commits = 1;

  std::atomic<int> defers{0};
  std::function<ReleaseLedger::CommitDone()> defer = [&]() -> ReleaseLedger::CommitDone {
    ++defers;
    return [](Status) {};
  };
  std::vector<std::optional<Status>> got(ids.size());
  std::vector<std::thread> threads;
  {
    // Both queue behind a section that holds the tables: one group.
    MutexLock held(LedgerTestPeer::Mu(*l));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = l->Commit(ids[i], claims[i].claimed_at, std::nullopt, defer); });
      ASSERT_TRUE(WaitFor([&] { return LedgerTestPeer::GroupQueued(*l) == i + 1; }));
    }
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(defers.load(), 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    ASSERT_TRUE(got[i].has_value());
    ASSERT_FALSE(got[i]->has_value());
    EXPECT_EQ(got[i]->error().Message(), "state postgres: commit: connection reset");
    auto r = l->FindRelease(ids[i]);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state, ReleaseState::kAttesting);
  }
}

}  // namespace
}  // namespace tolvek::service
