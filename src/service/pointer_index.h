// A flat open-addressing index of pointers with their keys' hashes: what the
// release table finds its entries and its nonces by. A lookup or an insert
// touches one run of slots in one array, where a node-based hash table
// chases a bucket and then a node: with a million releases, memory accesses
// at random decide how fast a journal replays, and this halves them.
//
// The index does not own what it points to, and does not know the keys: the
// caller gives each pointer's hash, and an equality test to Find. Several
// pointers may share a hash or a key; Erase tells them apart by address. A
// pointer must stay valid, its key unchanged, while it is in the index.
//
// BuildFrom fills an empty index from many pointers at once, placing them in
// slot order: the writes sweep the array once instead of landing at random.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <utility>
#include <vector>

namespace tolvek::service {

template <class T>
class PointerIndex {
 public:
  struct Item {
    std::uint64_t hash = 0;
    T* ptr = nullptr;  // nullptr: a free slot
  };

  explicit PointerIndex(std::pmr::memory_resource* memory = std::pmr::get_default_resource()) : slots_(memory) {}
  PointerIndex(const PointerIndex&) = delete;
  PointerIndex& operator=(const PointerIndex&) = delete;

  std::size_t size() const { return size_; }

  // Room for `n` pointers without growing.
  void Reserve(std::size_t n) {
    if (SlotsFor(n) > slots_.size()) Resize(SlotsFor(n));
  }

  void Insert(std::uint64_t hash, T* ptr) {
    if (SlotsFor(size_ + 1) > slots_.size()) Resize(SlotsFor(size_ + 1));
    Place(Item{hash, ptr});
    ++size_;
  }

  // The first pointer with this hash for which eq(*ptr) holds, or nullptr.
  template <class Eq>
  T* Find(std::uint64_t hash, Eq&& eq) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = Home(hash);; i = Next(i)) {
      const Item& s = slots_[i];
      if (s.ptr == nullptr) return nullptr;
      if (s.hash == hash && eq(*s.ptr)) return s.ptr;
    }
  }

  bool Contains(std::uint64_t hash, const T* ptr) const {
    if (size_ == 0) return false;
    for (std::size_t i = Home(hash); slots_[i].ptr != nullptr; i = Next(i)) {
      if (slots_[i].ptr == ptr) return true;
    }
    return false;
  }

  // Removes this pointer (found by address from its hash); false when absent.
  bool Erase(std::uint64_t hash, const T* ptr) {
    if (size_ == 0) return false;
    std::size_t i = Home(hash);
    while (slots_[i].ptr != ptr) {
      if (slots_[i].ptr == nullptr) return false;
      i = Next(i);
    }
    // Backward-shift deletion: a later member of the run moves into the hole
    // unless its home lies after the hole (cyclically, up to itself), so
    // every pointer stays reachable from its home without tombstones.
    std::size_t hole = i;
    for (std::size_t j = Next(hole); slots_[j].ptr != nullptr; j = Next(j)) {
      const std::size_t home = Home(slots_[j].hash);
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      hole = j;
    }
    slots_[hole] = Item{};
    --size_;
    return true;
  }

  // Empties the index and gives its memory back.
  void Clear() {
    std::pmr::vector<Item>(slots_.get_allocator()).swap(slots_);
    size_ = 0;
  }

  // Orders `items` by their home slots in this index as it is now, keeping
  // the order of equal homes: inserted in that order, after a Reserve for
  // all of them, they land at or just after one another.
  void SortForInsert(std::vector<Item>& items) const {
    if (slots_.empty() || items.size() < 2) return;
    const auto bits = static_cast<unsigned>(std::countr_zero(slots_.size()));
    const std::uint64_t mask = slots_.size() - 1;
    if (items.size() < kRadixFrom) {
      std::stable_sort(items.begin(), items.end(),
                       [mask](const Item& a, const Item& b) { return (a.hash & mask) < (b.hash & mask); });
      return;
    }
    // Least significant digit first: each pass is stable, so equal homes
    // keep their order, and every pass reads and writes in sequence.
    std::vector<Item> out(items.size());
    std::vector<std::size_t> start;
    for (unsigned low = 0; low < bits; low += kRadixBits) {
      const unsigned width = std::min(kRadixBits, bits - low);
      const std::uint64_t digits = std::uint64_t{1} << width;
      auto digit = [low, digits](const Item& it) { return static_cast<std::size_t>((it.hash >> low) & (digits - 1)); };
      start.assign(digits + 1, 0);
      for (const Item& it : items) ++start[digit(it) + 1];
      for (std::size_t d = 1; d <= digits; ++d) start[d] += start[d - 1];
      for (const Item& it : items) out[start[digit(it)]++] = it;
      items.swap(out);
    }
  }

  // Fills an empty index with `items` (reordered on the way).
  void BuildFrom(std::vector<Item>& items) {
    Clear();
    if (items.empty()) return;
    Resize(SlotsFor(items.size()));
    SortForInsert(items);
    for (const Item& it : items) Place(it);
    size_ = items.size();
  }

  // Calls f(ptr) for every pointer, in slot order.
  template <class F>
  void ForEach(F&& f) const {
    for (const Item& s : slots_) {
      if (s.ptr != nullptr) f(s.ptr);
    }
  }

 private:
  // Below this many items a comparison sort is quicker than radix passes.
  static constexpr std::size_t kRadixFrom = 4096;
  static constexpr unsigned kRadixBits = 11;
  // Between a third and two thirds of the slots in use: runs stay short (a
  // miss ends at the first free slot soon after its home) and the array at
  // most three times the pointers' size.
  static std::size_t SlotsFor(std::size_t n) { return std::bit_ceil(std::max<std::size_t>(16, n + n / 2)); }
  std::size_t Home(std::uint64_t hash) const { return static_cast<std::size_t>(hash) & (slots_.size() - 1); }
  std::size_t Next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }

  void Resize(std::size_t slots) {
    std::pmr::vector<Item> old(slots, slots_.get_allocator());
    old.swap(slots_);
    for (const Item& s : old) {
      if (s.ptr != nullptr) Place(s);
    }
  }

  void Place(Item item) {
    std::size_t i = Home(item.hash);
    while (slots_[i].ptr != nullptr) i = Next(i);
    slots_[i] = item;
  }

  std::pmr::vector<Item> slots_;  // empty, or a power of two in size
  std::size_t size_ = 0;
};

}  // namespace tolvek::service
