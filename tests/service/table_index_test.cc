// The nonce and expiry indexes and the counts the metrics read must answer
// exactly what a scan of the tables would, through any sequence of inserts,
// replacements, state changes, removals and collections. Random sequences (fixed seeds) are checked against a naive
// model that scans.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "server_test_support.h"

namespace tolvek::service {
namespace {

using testing_support::TestServer;

// The base time every random time in this file is drawn around.
const Time kT0 = Time::FromUnix(1767225600, 0);

// Seeded wrapper around mt19937, so each seed replays the same sequence.
class Rng {
 public:
  explicit Rng(unsigned seed) : g_(seed) {}
  // Both bounds are inclusive.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g_); }
  // Small id ranges make ids repeat, so many puts replace existing entries.
  std::string Pick(const std::string& prefix, int n) { return prefix + std::to_string(Int(0, n - 1)); }
  // Times that collide often, with the zero time now and then.
  Time SomeTime() {
    // About one call in 31 yields the zero Time.
    if (Int(0, 30) == 0) return Time();
    // 41 whole seconds times 3 nanosecond offsets, so both equal and nearly equal expiries turn up
    // often.
    return kT0.Add(std::chrono::seconds(Int(-20, 20)) + std::chrono::nanoseconds(Int(0, 2)));
  }

 private:
  std::mt19937 g_;
};

TEST(ReleaseTableIndex, MatchesAScanOverRandomSequences) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed);
    ReleaseTable table;
    std::map<std::string, Release> model;
    // Now and then a load: only what a replay calls, with indexing put off.
    bool loading = false;
    for (int step = 0; step < 600; ++step) {
      // About one step in 41 toggles between loading and normal mode.
      if (rng.Int(0, 40) == 0) {
        if (loading) {
          table.EndLoad();
        } else {
          table.BeginLoad();
        }
        loading = !loading;
      }
      // During a load, only values 0–64 are drawn, meaning put, SetState or erase; expiry queries,
      // nonce queries and Clear happen only outside a load.
      const int what = loading ? rng.Int(0, 64) : rng.Int(0, 99);
      if (what < 40) {
        Release r;
        r.req.nonce = rng.Pick("nonce-", 12);
        r.expires = rng.SomeTime();
        r.state = static_cast<ReleaseState>(rng.Int(0, 2));
        const std::string id = rng.Pick("id-", 30);
        // Putting an id that is already present replaces the entry, and the model assignment
        // mirrors that.
        table.Put(id, r);
        model[id] = r;
      } else if (what < 50) {
        const std::string id = rng.Pick("id-", 30);
        const auto st = static_cast<ReleaseState>(rng.Int(0, 2));
        // State changes go through SetState only for entries that exist, keeping the consumed
        // count in step.
        if (Release* r = table.Find(id)) {
          table.SetState(*r, st);
          model[id].state = st;
        }
      } else if (what < 65) {
        const std::string id = rng.Pick("id-", 30);
        // Erase must report whether it removed something, matching whether the model held the id.
        EXPECT_EQ(table.Erase(id), model.erase(id) == 1);
      } else if (what < 80) {
        // ExpiredBefore must list exactly the ids whose expiry is strictly before t, with no
        // duplicates (checked at 612); they are then erased as a collection would do.
        const Time t = rng.SomeTime();
        std::set<std::string> want;
        for (const auto& [id, r] : model) {
          if (r.expires.Before(t)) want.insert(id);
        }
        auto got_list = table.ExpiredBefore(t);
        std::set<std::string> got(got_list.begin(), got_list.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(got.size(), got_list.size());
        for (const auto& id : got_list) {
          table.Erase(id);
          model.erase(id);
        }
      } else if (what < 99) {
        // Puts draw nonces 0–11 while queries draw 0–13, so nonce-12 and nonce-13 are always
        // checked as absent.
        const std::string nonce = rng.Pick("nonce-", 14);
        bool scan = false;
        for (const auto& [id, r] : model) scan = scan || r.req.nonce == nonce;
        EXPECT_EQ(table.NonceTaken(nonce), scan) << nonce;
      } else {
        table.Clear();
        model.clear();
      }
      std::string why;
      // The indexes must agree after every step, during a load as well.
      ASSERT_TRUE(table.IndexesConsistent(&why)) << "step " << step << ": " << why;
      // A Find indexes what a load put off: look only now and then, so that
      // puts pile up, duplicates among them.
      if (loading && rng.Int(0, 5) != 0) continue;
      for (const auto& [id, r] : model) {
        const Release* got = table.Find(id);
        ASSERT_NE(got, nullptr) << id;
        EXPECT_EQ(got->req.nonce, r.req.nonce);
        EXPECT_TRUE(got->expires.Equal(r.expires)) << id;
      }
      // The size and NotConsumed are compared only outside a load.
      if (loading) continue;
      ASSERT_EQ(table.size(), model.size());
      std::size_t not_consumed = 0;
      for (const auto& [id, r] : model) not_consumed += r.state != ReleaseState::kConsumed ? 1 : 0;
      ASSERT_EQ(table.NotConsumed(), not_consumed);
    }
    // Ends any load still open so the final checks see a fully indexed table.
    if (loading) table.EndLoad();
    std::string why;
    ASSERT_TRUE(table.IndexesConsistent(&why)) << why;
    ASSERT_EQ(table.size(), model.size());
    for (const auto& [id, r] : model) EXPECT_TRUE(table.NonceTaken(r.req.nonce)) << id;
  }
}

TEST(RenewalTableIndex, MatchesAScanOverRandomSequences) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed);
    RenewalTable table;
    // An entry expires one hour after its renew_until.
    std::map<std::string, Time> model;  // id -> renewUntil
    for (int step = 0; step < 600; ++step) {
      const int what = rng.Int(0, 99);
      if (what < 50) {
        Renewal r;
        r.rec.id = rng.Pick("n-", 30);
        r.rec.renew_until = rng.SomeTime();
        table.Put(r.rec.id, r);
        model[r.rec.id] = r.rec.renew_until;
      } else if (what < 70) {
        const std::string id = rng.Pick("n-", 30);
        EXPECT_EQ(table.Erase(id), model.erase(id) == 1);
      } else if (what < 99) {
        // The query time is shifted by an hour so that it lands near the shifted expiries.
        const Time t = rng.SomeTime().Add(std::chrono::hours(1));
        std::set<std::string> want;
        for (const auto& [id, until] : model) {
          if (until.Add(std::chrono::hours(1)).Before(t)) want.insert(id);
        }
        auto got_list = table.ExpiredBefore(t);
        EXPECT_EQ(std::set<std::string>(got_list.begin(), got_list.end()), want);
        for (const auto& id : got_list) {
          table.Erase(id);
          model.erase(id);
        }
        // What the active-renewals gauge counts: ends strictly before `at`.
        const Time at = rng.SomeTime();
        std::size_t ended = 0;
        for (const auto& [id, until] : model) ended += until.Before(at) ? 1 : 0;
        EXPECT_EQ(table.CountEndedBefore(at), ended);
      } else {
        table.Clear();
        model.clear();
      }
      std::string why;
      ASSERT_TRUE(table.IndexesConsistent(&why)) << "step " << step << ": " << why;
      ASSERT_EQ(table.size(), model.size());
    }
  }
}

// The Server's own paths (apply of every op, collection) keep the indexes
// right: after each step the duplicate-nonce answer and what collection
// removes equal a scan of the table.
TEST(ServerTableIndex, ApplyAndCollectionAgreeWithAScan) {
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed);
    TestServer ts;
    Server& s = *ts.srv;
    for (int step = 0; step < 400; ++step) {
      // Values 0–2 give a release (30 %), 3 a consume with a renewal, 4 an expire, 5 a claim and 6
      // a renewal; 7–9 leave the op empty, which marks a collection step.
      const int what = rng.Int(0, 9);
      StoreEvent e;
      switch (what) {
        case 0:
        case 1:
        case 2: {
          attest::ReleaseRequest req;
          req.nonce = rng.Pick("nonce-", 10);
          e = {.op = "release", .id = rng.Pick("r-", 25), .release = req, .expires = rng.SomeTime(),
               .consumed = rng.Int(0, 3) == 0};
          break;
        }
        case 3: {
          RenewalRecord rec;
          rec.id = rng.Pick("n-", 15);
          rec.renew_until = rng.SomeTime();
          e = {.op = "consume", .id = rng.Pick("r-", 25), .renewal = rec};
          break;
        }
        case 4:
          // The expire targets a release id or a renewal id with equal chance.
          e = {.op = "expire", .id = rng.Int(0, 1) ? rng.Pick("r-", 25) : rng.Pick("n-", 15), .at = kT0};
          break;
        case 5:
          e = {.op = "claim", .id = rng.Pick("r-", 25), .at = rng.SomeTime()};
          break;
        case 6: {
          RenewalRecord rec;
          rec.id = rng.Pick("n-", 15);
          rec.renew_until = rng.SomeTime();
          e = {.op = "renewal", .renewal = rec};
          break;
        }
        default:
          break;  // a collection step
      }
      if (!e.op.empty()) {
        s.Ledger().Apply(e);
      } else {
        const Time t = rng.SomeTime();
        std::set<std::string> want_releases, want_renewals;
        // Records what should survive CollectAt: releases not expiring before t, and renewals
        // whose renew_until plus an hour is not before t.
        s.Ledger().Inspect([&](const ReleaseTable& releases, const RenewalTable& renewals) {
          releases.ForEach([&](const std::string& id, const Release& r) {
            if (!r.expires.Before(t)) want_releases.insert(id);
          });
          renewals.ForEach([&](const std::string& id, const Renewal& r) {
            if (!r.rec.renew_until.Add(std::chrono::hours(1)).Before(t)) want_renewals.insert(id);
          });
        });
        s.Ledger().CollectAt(t);
        std::set<std::string> got_releases, got_renewals;
        s.Ledger().Inspect([&](const ReleaseTable& releases, const RenewalTable& renewals) {
          releases.ForEach([&](const std::string& id, const Release&) { got_releases.insert(id); });
          renewals.ForEach([&](const std::string& id, const Renewal&) { got_renewals.insert(id); });
        });
        EXPECT_EQ(got_releases, want_releases);
        EXPECT_EQ(got_renewals, want_renewals);
      }
      std::string why_releases, why_renewals;
      bool releases_ok = false, renewals_ok = false;
      s.Ledger().Inspect([&](const ReleaseTable& releases, const RenewalTable& renewals) {
        releases_ok = releases.IndexesConsistent(&why_releases);
        renewals_ok = renewals.IndexesConsistent(&why_renewals);
        // Nonces 0–9 cover the whole range the release steps draw from.
        for (int n = 0; n < 10; ++n) {
          const std::string nonce = "nonce-" + std::to_string(n);
          bool scan = false;
          releases.ForEach([&](const std::string&, const Release& r) { scan = scan || r.req.nonce == nonce; });
          EXPECT_EQ(releases.NonceTaken(nonce), scan);
        }
      });
      ASSERT_TRUE(releases_ok) << "step " << step << ": " << why_releases;
      ASSERT_TRUE(renewals_ok) << "step " << step << ": " << why_renewals;
    }
  }
}

TEST(ReleaseTableIndex, DetectsAnIndexThatNoLongerMatches) {
  // The consistency check itself must be able to fail.
  ReleaseTable table;
  Release r;
  r.req.nonce = "n1";
  r.expires = kT0;
  table.Put("a", r);
  // Mutating the nonce through the pointer Find returns bypasses the index. Each corruption is
  // restored before the next one, so each message names only its own fault.
  table.Find("a")->req.nonce = "n2";  // breaks the documented rule
  std::string why;
  EXPECT_FALSE(table.IndexesConsistent(&why));
  EXPECT_EQ(why, "nonce index differs from the table");
  table.Find("a")->req.nonce = "n1";
  table.Find("a")->expires = kT0.Add(std::chrono::seconds(1));
  EXPECT_FALSE(table.IndexesConsistent(&why));
  EXPECT_EQ(why, "expiry index key of a is stale");
  table.Find("a")->expires = kT0;
  // Writing state directly instead of through SetState leaves the consumed count at 0.
  table.Find("a")->state = ReleaseState::kConsumed;  // not through SetState
  EXPECT_FALSE(table.IndexesConsistent(&why));
  EXPECT_EQ(why, "consumed count is 0 for 1 consumed releases");
}

}  // namespace
}  // namespace tolvek::service
