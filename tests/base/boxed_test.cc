// A boxed field behaves like the plain field it replaces: copies are
// independent, and an empty box reads as the default without holding memory.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/boxed.h"

namespace tolvek {
namespace {

struct Pair {
  std::string a;
  std::vector<int> b;
};

TEST(Boxed, EmptyReadsAsDefaultAndCopiesAreIndependent) {
  Boxed<Pair> empty;
  EXPECT_FALSE(empty.Allocated());
  EXPECT_TRUE(empty->a.empty());
  EXPECT_TRUE((*empty).b.empty());
  Boxed<Pair> empty_copy = empty;
  EXPECT_FALSE(empty_copy.Allocated());

  Boxed<Pair> x = Pair{"one", {1}};
  Boxed<Pair> y = x;
  y.Mutable().a = "two";
  y.Mutable().b.push_back(2);
  EXPECT_EQ(x->a, "one");
  EXPECT_EQ(x->b, std::vector<int>{1});
  EXPECT_EQ(y->a, "two");
  EXPECT_EQ(y->b, (std::vector<int>{1, 2}));

  // Assignment copies too, over a value and over an empty box alike.
  x = y;
  y.Mutable().a = "three";
  EXPECT_EQ(x->a, "two");
  empty = y;
  y.Reset();
  EXPECT_EQ(empty->a, "three");
  EXPECT_FALSE(y.Allocated());
  EXPECT_TRUE(y->a.empty());
  empty = std::as_const(empty);  // self-assignment keeps the value
  EXPECT_EQ(empty->a, "three");

  Boxed<Pair> moved = std::move(empty);
  EXPECT_EQ(moved->a, "three");
}

}  // namespace
}  // namespace tolvek
