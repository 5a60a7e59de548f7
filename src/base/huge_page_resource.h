// Memory for large in-memory tables, from anonymous mappings that the kernel
// may back with 2 MiB pages (MADV_HUGEPAGE: a hint, honoured where
// transparent huge pages are enabled for madvise or always). A table of a
// million entries touched at random spends much of its time on TLB misses
// and page faults with 4 KiB pages; with huge pages both mostly vanish.
//
// Requests of `kOwnMappingBytes` or more (an index's slot array) get a
// mapping of their own, unmapped on deallocation. Smaller ones are carved
// from slabs and, once freed, kept on a free list of their exact size (node
// containers ask for a handful of sizes) for the next request of that size;
// slabs go back when the resource is destroyed. Not thread-safe: the table's
// own lock covers it.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <vector>

namespace tolvek {

class HugePageResource final : public std::pmr::memory_resource {
 public:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kOwnMappingBytes = std::size_t{64} << 10;

  HugePageResource() = default;
  ~HugePageResource() override;
  HugePageResource(const HugePageResource&) = delete;
  HugePageResource& operator=(const HugePageResource&) = delete;

 private:
  struct Mapping {
    void* base;
    std::size_t bytes;
  };
  struct FreeBlock {
    FreeBlock* next;
  };
  struct FreeList {
    std::size_t bytes;
    FreeBlock* head;
  };

  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  FreeList* ListFor(std::size_t bytes);
  void* Carve(std::size_t bytes);

  std::vector<Mapping> slabs_;
  std::vector<FreeList> free_;
  std::byte* next_ = nullptr;  // free space of the newest slab
  std::size_t left_ = 0;
  std::size_t next_slab_ = kHugePage;
};

}  // namespace tolvek
