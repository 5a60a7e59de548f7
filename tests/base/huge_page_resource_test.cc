// The table memory: live blocks never overlap and keep their alignment,
// across slab boundaries and big requests; a freed block is handed out again
// for a request of its size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/huge_page_resource.h"

namespace tolvek {
namespace {

struct Block {
  std::byte* p;
  std::size_t bytes;
  std::size_t align;
  unsigned char fill;
};

TEST(HugePageResource, LiveBlocksStayDistinctAndAligned) {
  HugePageResource mem;
  std::mt19937 g(7);
  // Sizes of nodes and of small and big arrays, a slab's worth and more.
  const std::vector<std::size_t> sizes = {1, 8, 24, 528, 4096, 60000, 70000, 3 << 20};
  std::vector<Block> live;
  auto check = [](const Block& b) {
    for (std::size_t i = 0; i < b.bytes; i += 97) {
      if (static_cast<unsigned char>(b.p[i]) != b.fill) return false;
    }
    return static_cast<unsigned char>(b.p[b.bytes - 1]) == b.fill;
  };
  for (int step = 0; step < 3000; ++step) {
    if (!live.empty() && g() % 3 == 0) {
      const std::size_t i = g() % live.size();
      ASSERT_TRUE(check(live[i])) << "step " << step;
      mem.deallocate(live[i].p, live[i].bytes, live[i].align);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const std::size_t bytes = sizes[g() % (step < 2900 ? sizes.size() - 1 : sizes.size())];
    const std::size_t align = std::size_t{1} << (g() % 5);  // 1 .. 16
    auto* p = static_cast<std::byte*>(mem.allocate(bytes, align));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u);
    const auto fill = static_cast<unsigned char>(step);
    std::memset(p, fill, bytes);
    live.push_back({p, bytes, align, fill});
  }
  for (const Block& b : live) EXPECT_TRUE(check(b));
  for (const Block& b : live) mem.deallocate(b.p, b.bytes, b.align);
}

TEST(HugePageResource, AFreedBlockIsReusedForItsSize) {
  HugePageResource mem;
  void* a = mem.allocate(528, 8);
  void* b = mem.allocate(48, 8);
  mem.deallocate(a, 528, 8);
  EXPECT_NE(mem.allocate(48, 8), a);  // another size does not take it
  EXPECT_EQ(mem.allocate(528, 8), a);
  mem.deallocate(b, 48, 8);
}

}  // namespace
}  // namespace tolvek
