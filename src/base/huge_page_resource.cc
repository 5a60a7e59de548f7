#include "base/huge_page_resource.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace tolvek {

namespace {
// Slabs double up to this, so a big table takes a few dozen mappings, a small
// one a single 2 MiB slab (of which only the pages touched are resident).
constexpr std::size_t kMaxSlab = std::size_t{64} << 20;
constexpr std::size_t kPage = 4096;
// Every carved block is a multiple of this, which is also its alignment.
constexpr std::size_t kGrain = alignof(std::max_align_t);

std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// A mapping of `bytes` (a multiple of the page size); from 2 MiB up, aligned
// to 2 MiB so that the kernel can back all of it with huge pages.
void* Map(std::size_t bytes) {
  const std::size_t align = bytes >= HugePageResource::kHugePage ? HugePageResource::kHugePage : kPage;
  const std::size_t span = bytes + align - kPage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = RoundUp(start, align);
  if (aligned > start) ::munmap(raw, aligned - start);
  if (const std::uintptr_t tail = start + span - (aligned + bytes); tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  }
  void* p = reinterpret_cast<void*>(aligned);
  if (bytes >= HugePageResource::kHugePage) (void)::madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}
}  // namespace

HugePageResource::~HugePageResource() {
  for (const Mapping& m : slabs_) ::munmap(m.base, m.bytes);
}

HugePageResource::FreeList* HugePageResource::ListFor(std::size_t bytes) {
  for (FreeList& l : free_) {
    if (l.bytes == bytes) return &l;
  }
  free_.push_back({bytes, nullptr});
  return &free_.back();
}

void* HugePageResource::Carve(std::size_t bytes) {
  if (bytes > left_) {
    // The rest of the old slab stays unused: at most one block's worth.
    slabs_.reserve(slabs_.size() + 1);
    void* p = Map(next_slab_);
    slabs_.push_back({p, next_slab_});
    next_ = static_cast<std::byte*>(p);
    left_ = next_slab_;
    next_slab_ = std::min(kMaxSlab, next_slab_ * 2);
  }
  std::byte* block = next_;
  next_ += bytes;
  left_ -= bytes;
  return block;
}

void* HugePageResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (bytes >= kOwnMappingBytes || alignment > kGrain) return Map(RoundUp(bytes, kPage));
  bytes = RoundUp(std::max<std::size_t>(bytes, 1), kGrain);
  FreeList* l = ListFor(bytes);
  if (l->head != nullptr) {
    FreeBlock* b = l->head;
    l->head = b->next;
    return b;
  }
  return Carve(bytes);
}

void HugePageResource::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  if (bytes >= kOwnMappingBytes || alignment > kGrain) {
    ::munmap(p, RoundUp(bytes, kPage));
    return;
  }
  FreeList* l = ListFor(RoundUp(std::max<std::size_t>(bytes, 1), kGrain));
  l->head = new (p) FreeBlock{l->head};
}

}  // namespace tolvek
