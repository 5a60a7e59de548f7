// The flat pointer index under heavy collisions: hashes drawn from a small
// range crowd the runs, wrap them past the end of the slot array and make
// the backward shift of an erase move entries across the wrap. A naive model
// says what must be found.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "service/pointer_index.h"

namespace tolvek::service {
namespace {

struct Value {
  int key = 0;
};

TEST(PointerIndex, MatchesAModelUnderCollisions) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 g(seed);
    auto pick = [&g](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); };
    // Hashes near the top of a 16- or 32-slot array wrap at once.
    const int hash_range = pick(0, 1) == 0 ? 8 : 40;
    auto hash_of = [hash_range](int key) { return static_cast<std::uint64_t>((key * 7 + 13) % hash_range); };
    std::array<Value, 60> values{};
    for (int i = 0; i < 60; ++i) values[i].key = i % 25;  // equal keys at different addresses
    PointerIndex<Value> index;
    std::set<Value*> model;
    for (int step = 0; step < 800; ++step) {
      const int what = pick(0, 99);
      Value* v = &values[pick(0, 59)];
      if (what < 45) {
        if (!model.contains(v)) {
          index.Insert(hash_of(v->key), v);
          model.insert(v);
        }
      } else if (what < 85) {
        EXPECT_EQ(index.Erase(hash_of(v->key), v), model.erase(v) == 1);
      } else if (what < 90) {
        // Rebuilt from what it holds, in slot order.
        std::vector<PointerIndex<Value>::Item> items;
        for (Value* m : model) items.push_back({hash_of(m->key), m});
        index.BuildFrom(items);
      } else if (what < 92) {
        index.Clear();
        model.clear();
      }
      ASSERT_EQ(index.size(), model.size()) << "step " << step;
      for (int key = 0; key < 25; ++key) {
        Value* found = index.Find(hash_of(key), [key](const Value& x) { return x.key == key; });
        bool any = false;
        for (Value* m : model) any = any || m->key == key;
        ASSERT_EQ(found != nullptr, any) << "step " << step << " key " << key;
        if (found != nullptr) {
          EXPECT_EQ(found->key, key);
        }
      }
      for (Value& x : values) {
        ASSERT_EQ(index.Contains(hash_of(x.key), &x), model.contains(&x)) << "step " << step;
      }
      std::set<Value*> listed;
      index.ForEach([&listed](Value* p) { listed.insert(p); });
      ASSERT_EQ(listed, model) << "step " << step;
    }
  }
}

TEST(PointerIndex, SortForInsertKeepsTheOrderOfEqualHashes) {
  // The release table relies on it: of two entries put under one ID during a
  // load, the later one wins.
  PointerIndex<Value> index;
  index.Reserve(100);
  std::array<Value, 6> v{};
  std::vector<PointerIndex<Value>::Item> items = {{5, &v[0]}, {3, &v[1]}, {5, &v[2]},
                                                  {3, &v[3]}, {5 + 256, &v[4]}, {1, &v[5]}};
  index.SortForInsert(items);
  std::vector<Value*> order;
  for (const auto& it : items) order.push_back(it.ptr);
  // 5 and 5 + 256 share a home in an array of 256 slots or fewer.
  EXPECT_EQ(order, (std::vector<Value*>{&v[5], &v[1], &v[3], &v[0], &v[2], &v[4]}));
}

TEST(PointerIndex, SortForInsertOfManyItemsOrdersByHomeStably) {
  // Past a few thousand items the sort goes by radix passes.
  for (const std::size_t n : {5000u, 70000u}) {
    SCOPED_TRACE(n);
    PointerIndex<Value> index;
    index.Reserve(n);
    std::vector<Value> values(n);
    std::vector<PointerIndex<Value>::Item> items;
    std::mt19937_64 g(n);
    for (std::size_t i = 0; i < n; ++i) {
      values[i].key = static_cast<int>(i);
      // Few distinct hashes, so that many items share a home.
      items.push_back({g() % (n / 4) * 0x9e3779b97f4a7c15ULL, &values[i]});
    }
    index.SortForInsert(items);
    ASSERT_EQ(items.size(), n);
    const std::uint64_t mask = std::bit_ceil(n + n / 2) - 1;
    std::set<Value*> all;
    for (std::size_t i = 0; i < n; ++i) {
      all.insert(items[i].ptr);
      if (i == 0) continue;
      const auto a = items[i - 1].hash & mask, b = items[i].hash & mask;
      ASSERT_LE(a, b) << i;
      if (a == b) {
        ASSERT_LT(items[i - 1].ptr->key, items[i].ptr->key) << i;
      }
    }
    EXPECT_EQ(all.size(), n);
  }
}

}  // namespace
}  // namespace tolvek::service
