/*
 * Keeps the release and renewal tables and their side indexes in step. Release entries are
 * allocated from memory_ and chained in insertion order. They are indexed by ID hash in ids_, by
 * nonce hash in nonces_, and by expiry in a multimap. During a load, new entries go only to the
 * chain and pending_, and the nonces are not indexed. IndexPending and EndLoad add them later in
 * bulk. Each renewal is a map entry that holds its iterator into a deadline multimap.
 * IndexesConsistent checks each table against its indexes.
 */
#include "service/tables.h"

#include <algorithm>
#include <cassert>
#include <functional>
#include <iterator>
#include <set>

namespace tolvek::service {

using tables_detail::KeyOf;
using tables_detail::TimeKey;

// ------------------------------------------------------------------ releases --

std::uint64_t ReleaseTable::HashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }

// Entries are created with new_object from memory_, so the destructor has to delete them through
// Clear.
ReleaseTable::~ReleaseTable() { Clear(); }

void ReleaseTable::Reserve(std::size_t n) {
  ids_.Reserve(n);
  // During a load, nonces are not inserted; EndLoad builds the nonce index in one pass.
  if (!loading_) nonces_.Reserve(n);
}

ReleaseTable::Entry* ReleaseTable::FindEntry(const std::string& id, std::uint64_t hash) const {
  return ids_.Find(hash, [&id](const Entry& e) { return e.id == id; });
}

Release* ReleaseTable::Find(const std::string& id) {
  // The non-const Find indexes pending entries first, so a lookup during a load sees them. The
  // const overload cannot do this, hence its assert.
  if (!pending_.empty()) IndexPending();
  Entry* e = FindEntry(id);
  return e == nullptr ? nullptr : &e->value;
}

const Release* ReleaseTable::Find(const std::string& id) const {
  assert(pending_.empty());
  const Entry* e = FindEntry(id);
  return e == nullptr ? nullptr : &e->value;
}

void ReleaseTable::Unindex(const Entry& e) {
  // During a load nonces_ was cleared by BeginLoad and holds nothing to erase.
  if (!loading_) nonces_.Erase(e.nonce_hash, &e.value.req.nonce);
  by_expiry_.erase(e.by_expiry);
  if (e.value.state == ReleaseState::kConsumed) --consumed_;
}

// Removes the entry from every index, unlinks it from the chain, frees it and decrements size_.
void ReleaseTable::Remove(Entry* e, std::uint64_t id_hash) {
  Unindex(*e);
  ids_.Erase(id_hash, e);
  (e->prev != nullptr ? e->prev->next : first_) = e->next;
  (e->next != nullptr ? e->next->prev : last_) = e->prev;
  std::pmr::polymorphic_allocator<Entry>(&memory_).delete_object(e);
  --size_;
}

void ReleaseTable::Put(std::string id, Release r) {
  const std::uint64_t h = HashOf(id);
  // While loading, a known ID gets a second entry all the same: indexing
  // the pending entries removes the older one.
  Entry* e = loading_ ? nullptr : FindEntry(id, h);
  // A replaced entry keeps its address and its slot in ids_. Unindex runs before the move so that
  // it reads the old nonce hash, expiry position and state.
  if (e != nullptr) {
    Unindex(*e);
    e->value = std::move(r);
  } else {
    e = std::pmr::polymorphic_allocator<Entry>(&memory_).new_object<Entry>(std::move(id), std::move(r));
    e->prev = last_;
    (last_ != nullptr ? last_->next : first_) = e;
    last_ = e;
    ++size_;
    // During a load, a new entry joins only the chain; ids_ gets it from IndexPending.
    if (loading_) {
      pending_.push_back({h, e});
    } else {
      ids_.Insert(h, e);
    }
  }
  // This counts the new value; Unindex already subtracted the old one.
  if (e->value.state == ReleaseState::kConsumed) ++consumed_;
  // Releases arrive in registration order, so a new expiry is usually the
  // latest: the hint makes that insertion constant time. Equal keys still go
  // after their equals, as without a hint.
  e->by_expiry = by_expiry_.emplace_hint(by_expiry_.end(), KeyOf(e->value.expires), &e->id);
  // Hashed while the text is at hand; the index needs it again on removal
  // and at the end of a load.
  e->nonce_hash = HashOf(e->value.req.nonce);
  if (!loading_) nonces_.Insert(e->nonce_hash, &e->value.req.nonce);
}

bool ReleaseTable::Erase(const std::string& id) {
  if (!pending_.empty()) IndexPending();
  const std::uint64_t h = HashOf(id);
  Entry* e = FindEntry(id, h);
  if (e == nullptr) return false;
  Remove(e, h);
  return true;
}

// With Put("a", r1) and then Put("a", r2) during a load, pending_ holds both in that order.
// Inserting r1 and then r2 finds r1 and removes it, so only r2 stays. SortForInsert has to keep
// that order among equal IDs.
void ReleaseTable::IndexPending() {
  ids_.Reserve(ids_.size() + pending_.size());
  // In slot order, and in the order put among equal IDs.
  ids_.SortForInsert(pending_);
  for (const auto& [h, e] : pending_) {
    if (Entry* older = FindEntry(e->id, h)) Remove(older, h);
    ids_.Insert(h, e);
  }
  pending_.clear();
}

void ReleaseTable::BeginLoad() {
  loading_ = true;
  // The nonce index is rebuilt from scratch at EndLoad, and NonceTaken asserts that no load is in
  // progress.
  nonces_.Clear();
}

void ReleaseTable::EndLoad() {
  // IndexPending runs while loading_ is still true, so removing older duplicates skips nonces_,
  // which is still empty.
  IndexPending();
  pending_.shrink_to_fit();
  loading_ = false;
  // The nonces, from a walk in memory order, placed in slot order.
  std::vector<PointerIndex<const std::string>::Item> nonces;
  nonces.reserve(size_);
  // The walk follows the chain, and BuildFrom places the nonces in slot order.
  for (const Entry* e = first_; e != nullptr; e = e->next) nonces.push_back({e->nonce_hash, &e->value.req.nonce});
  nonces_.BuildFrom(nonces);
}

void ReleaseTable::Clear() {
  std::pmr::polymorphic_allocator<Entry> alloc(&memory_);
  for (Entry* e = first_; e != nullptr;) {
    Entry* next = e->next;
    alloc.delete_object(e);
    e = next;
  }
  first_ = last_ = nullptr;
  ids_.Clear();
  nonces_.Clear();
  by_expiry_.clear();
  pending_.clear();
  size_ = 0;
  consumed_ = 0;
}

void ReleaseTable::SetState(Release& r, ReleaseState s) {
  // Setting the same state returns early, so consumed_ is not counted twice.
  if (r.state == s) return;
  if (r.state == ReleaseState::kConsumed) --consumed_;
  if (s == ReleaseState::kConsumed) ++consumed_;
  r.state = s;
}

bool ReleaseTable::NonceTaken(const std::string& nonce) const {
  assert(!loading_);
  // The text is compared as well as the hash, so a hash collision does not count as a taken nonce.
  return nonces_.Find(HashOf(nonce), [&nonce](const std::string& n) { return n == nonce; }) != nullptr;
}

std::vector<std::string> ReleaseTable::ExpiredBefore(const Time& t, std::size_t limit) const {
  std::vector<std::string> ids;
  const TimeKey before = KeyOf(t);
  // The walk stops at the first key not strictly before `t`, so a release expiring exactly at `t`
  // is not returned.
  for (auto it = by_expiry_.begin(); it != by_expiry_.end() && it->first < before && ids.size() < limit; ++it) {
    ids.push_back(*it->second);
  }
  return ids;
}

bool ReleaseTable::IndexesConsistent(std::string* why) const {
  auto fail = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  if (by_expiry_.size() != size_) {
    return fail("expiry index holds " + std::to_string(by_expiry_.size()) + " entries for " + std::to_string(size_) +
                " releases");
  }
  if (ids_.size() + pending_.size() != size_) return fail("ID index differs from the table");
  if (!loading_ && nonces_.size() != size_) return fail("nonce index differs from the table");
  std::size_t consumed = 0;
  std::size_t chained = 0;
  std::set<std::string> pending_ids;
  for (const auto& [h, e] : pending_) pending_ids.insert(e->id);
  for (const Entry* e = first_; e != nullptr; e = e->next) {
    ++chained;
    if ((e->next != nullptr ? e->next->prev : last_) != e) return fail("entry chain broken after " + e->id);
    const std::string& id = e->id;
    if (e->value.state == ReleaseState::kConsumed) ++consumed;
    if (*e->by_expiry->second != id) return fail("expiry index entry of " + id + " names " + *e->by_expiry->second);
    if (e->by_expiry->first != KeyOf(e->value.expires)) return fail("expiry index key of " + id + " is stale");
    // Pending entries are not in ids_ yet, so they are checked against the set of pending IDs
    // instead.
    if (!ids_.Contains(HashOf(id), e) && !pending_ids.contains(id)) return fail("ID index misses " + id);
    // Found from the hash of its text, so an entry whose nonce changed in
    // place is missed.
    if (!loading_ &&
        (e->nonce_hash != HashOf(e->value.req.nonce) || !nonces_.Contains(e->nonce_hash, &e->value.req.nonce))) {
      return fail("nonce index differs from the table");
    }
  }
  if (chained != size_) return fail("entry chain holds " + std::to_string(chained) + " of " + std::to_string(size_));
  std::set<std::string> seen;
  for (const auto& [key, id] : by_expiry_) {
    if (FindEntry(*id) == nullptr && !pending_ids.contains(*id))
      return fail("expiry index names missing release " + *id);
    // During a load one ID may have two entries until IndexPending removes the older one, so
    // duplicates are allowed then.
    if (!seen.insert(*id).second && !loading_) return fail("expiry index names " + *id + " twice");
  }
  if (consumed != consumed_) {
    return fail("consumed count is " + std::to_string(consumed_) + " for " + std::to_string(consumed) +
                " consumed releases");
  }
  return true;
}

// ------------------------------------------------------------------ renewals --

namespace {
// The collection deadline is renew_until plus the one-hour retention; it is the key of the
// deadline index.
TimeKey DeadlineOf(const Renewal& r) { return KeyOf(r.rec.renew_until.Add(kRenewalRetention)); }
}  // namespace

Renewal* RenewalTable::Find(const std::string& id) {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : &it->second.value;
}

const Renewal* RenewalTable::Find(const std::string& id) const {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : &it->second.value;
}

void RenewalTable::Put(const std::string& id, Renewal r) {
  // Put erases any old entry and its deadline entry before inserting, so the key follows the new
  // renew_until. Pointers from Find to that renewal become invalid.
  auto it = map_.find(id);
  if (it != map_.end()) {
    by_deadline_.erase(it->second.by_deadline);
    map_.erase(it);
  }
  // The deadline entry is inserted first so that the map entry can keep its iterator.
  auto dl = by_deadline_.emplace(DeadlineOf(r), id);
  map_.emplace(id, Entry{std::move(r), dl});
}

bool RenewalTable::Erase(const std::string& id) {
  auto it = map_.find(id);
  if (it == map_.end()) return false;
  by_deadline_.erase(it->second.by_deadline);
  map_.erase(it);
  return true;
}

void RenewalTable::Clear() {
  map_.clear();
  by_deadline_.clear();
}

std::vector<std::string> RenewalTable::ExpiredBefore(const Time& t, std::size_t limit) const {
  std::vector<std::string> ids;
  const TimeKey before = KeyOf(t);
  for (auto it = by_deadline_.begin(); it != by_deadline_.end() && it->first < before && ids.size() < limit; ++it) {
    ids.push_back(it->second);
  }
  return ids;
}

std::size_t RenewalTable::CountEndedBefore(const Time& t) const {
  // renew_until < t exactly when renew_until + 1 h < t + 1 h: the deadline
  // index orders by the former.
  const auto end = by_deadline_.lower_bound(KeyOf(t.Add(kRenewalRetention)));
  // std::distance over a multimap iterator is linear in the number of renewals that have ended.
  return static_cast<std::size_t>(std::distance(by_deadline_.begin(), end));
}

bool RenewalTable::IndexesConsistent(std::string* why) const {
  auto fail = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  if (by_deadline_.size() != map_.size()) {
    return fail("deadline index holds " + std::to_string(by_deadline_.size()) + " entries for " +
                std::to_string(map_.size()) + " renewals");
  }
  for (const auto& [id, e] : map_) {
    if (e.by_deadline->second != id) return fail("deadline index entry of " + id + " names " + e.by_deadline->second);
    // A key that differs from DeadlineOf means renew_until was changed in place instead of through
    // Put.
    if (e.by_deadline->first != DeadlineOf(e.value)) return fail("deadline index key of " + id + " is stale");
  }
  std::set<std::string> seen;
  for (const auto& [key, id] : by_deadline_) {
    if (!map_.contains(id)) return fail("deadline index names missing renewal " + id);
    if (!seen.insert(id).second) return fail("deadline index names " + id + " twice");
  }
  return true;
}

}  // namespace tolvek::service
