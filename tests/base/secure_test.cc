/*
 * Checks the secret-handling helpers: fresh random bytes, a comparison over text and byte views,
 * wiping of strings, vectors and raw buffers, and SecretBytes across resize, move and copy.
 */
#include "base/secure.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(Secure, RandomBytesAreFreshEachCall) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two equal 32-byte draws would mean the source repeats.
  EXPECT_NE(*a, *b);
  // A request for zero bytes succeeds with an empty result rather than an error.
  EXPECT_TRUE(RandomBytes(0).value().empty());
}

TEST(Secure, ConstantTimeEqual) {
  struct Case {
    std::string a, b;
    bool eq;
  };
  const Case cases[] = {
      {"", "", true},
      {"nonce", "nonce", true},
      {"nonce", "nonc", false},   // lengths differ
      {"nonce", "noncf", false},  // last byte differs
      {"xonce", "nonce", false},  // first byte differs
      {"", "a", false},
  };
  for (const auto& c : cases) {
    // Each pair is compared as text and again as bytes through AsBytes, and both forms must give
    // the same answer.
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.eq) << c.a << " vs " << c.b;
    EXPECT_EQ(ConstantTimeEqual(AsBytes(c.a), AsBytes(c.b)), c.eq);
  }
}

TEST(Secure, WipeOverwritesAndEmpties) {
  std::string s = "token";
  Wipe(s);
  EXPECT_TRUE(s.empty());
  Bytes b{1, 2, 3};
  Wipe(b);
  EXPECT_TRUE(b.empty());
  std::uint8_t raw[4] = {9, 9, 9, 9};
  Wipe(raw, sizeof raw);
  // A raw buffer cannot shrink, so it is zeroed instead of emptied.
  for (auto v : raw) EXPECT_EQ(v, 0);
  Wipe(nullptr, 0);  // harmless
}

TEST(Secure, SecretBytesKeepsContentAcrossResizeAndMove) {
  SecretBytes s(Bytes{1, 2, 3});
  s.resize(5);
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s.data()[0], 1);
  EXPECT_EQ(s.data()[2], 3);
  // Growing keeps the old bytes and fills the new ones with zero.
  EXPECT_EQ(s.data()[4], 0);
  s.resize(2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.data()[1], 2);

  SecretBytes moved(std::move(s));
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): moved-from state is part of the contract

  SecretBytes copy;
  copy = moved;
  EXPECT_EQ(copy.size(), 2u);
  copy.Clear();
  EXPECT_TRUE(copy.empty());
  // Clearing the copy leaves the source whole, so assignment copied the bytes rather than sharing
  // them.
  EXPECT_EQ(moved.size(), 2u);
}

}  // namespace
}  // namespace tolvek
