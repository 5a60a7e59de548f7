#include "service/tables.h"

#include <algorithm>
#include <iterator>
#include <set>

namespace tolvek::service {

using tables_detail::KeyOf;
using tables_detail::TimeKey;

// ------------------------------------------------------------------ releases --

Release* ReleaseTable::Find(const std::string& id) {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : &it->second.value;
}

const Release* ReleaseTable::Find(const std::string& id) const {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : &it->second.value;
}

void ReleaseTable::Unindex(const Entry& e) {
  auto [b, end] = nonces_.equal_range(&e.value.req.nonce);
  for (auto n = b; n != end; ++n) {
    if (*n == &e.value.req.nonce) {
      nonces_.erase(n);
      break;
    }
  }
  by_expiry_.erase(e.by_expiry);
  if (e.value.state == ReleaseState::kConsumed) --consumed_;
}

void ReleaseTable::Put(std::string id, Release r) {
  auto [it, added] = map_.try_emplace(std::move(id));
  if (!added) Unindex(it->second);
  if (r.state == ReleaseState::kConsumed) ++consumed_;
  // Releases arrive in registration order, so a new expiry is usually the
  // latest: the hint makes that insertion constant time. Equal keys still go
  // after their equals, as without a hint.
  it->second.by_expiry = by_expiry_.emplace_hint(by_expiry_.end(), KeyOf(r.expires), &it->first);
  it->second.value = std::move(r);
  nonces_.insert(&it->second.value.req.nonce);
}

bool ReleaseTable::Erase(const std::string& id) {
  auto it = map_.find(id);
  if (it == map_.end()) return false;
  Unindex(it->second);
  map_.erase(it);
  return true;
}

void ReleaseTable::Clear() {
  map_.clear();
  nonces_.clear();
  by_expiry_.clear();
  consumed_ = 0;
}

void ReleaseTable::SetState(Release& r, ReleaseState s) {
  if (r.state == s) return;
  if (r.state == ReleaseState::kConsumed) --consumed_;
  if (s == ReleaseState::kConsumed) ++consumed_;
  r.state = s;
}

bool ReleaseTable::NonceTaken(const std::string& nonce) const { return nonces_.contains(std::string_view(nonce)); }

std::vector<std::string> ReleaseTable::ExpiredBefore(const Time& t, std::size_t limit) const {
  std::vector<std::string> ids;
  const TimeKey before = KeyOf(t);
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
  if (by_expiry_.size() != map_.size()) {
    return fail("expiry index holds " + std::to_string(by_expiry_.size()) + " entries for " +
                std::to_string(map_.size()) + " releases");
  }
  if (nonces_.size() != map_.size()) return fail("nonce index differs from the table");
  std::size_t consumed = 0;
  for (const auto& [id, e] : map_) {
    if (e.value.state == ReleaseState::kConsumed) ++consumed;
    if (*e.by_expiry->second != id) return fail("expiry index entry of " + id + " names " + *e.by_expiry->second);
    if (e.by_expiry->first != KeyOf(e.value.expires)) return fail("expiry index key of " + id + " is stale");
    // Found by its text, so an entry whose nonce changed in place is missed.
    auto [b, end] = nonces_.equal_range(std::string_view(e.value.req.nonce));
    if (std::find(b, end, &e.value.req.nonce) == end) return fail("nonce index differs from the table");
  }
  std::set<std::string> seen;
  for (const auto& [key, id] : by_expiry_) {
    if (!map_.contains(*id)) return fail("expiry index names missing release " + *id);
    if (!seen.insert(*id).second) return fail("expiry index names " + *id + " twice");
  }
  if (consumed != consumed_) {
    return fail("consumed count is " + std::to_string(consumed_) + " for " + std::to_string(consumed) +
                " consumed releases");
  }
  return true;
}

// ------------------------------------------------------------------ renewals --

namespace {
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
  auto it = map_.find(id);
  if (it != map_.end()) {
    by_deadline_.erase(it->second.by_deadline);
    map_.erase(it);
  }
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
