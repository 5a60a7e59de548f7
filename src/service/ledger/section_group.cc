#include "service/ledger/section_group.h"

#include <algorithm>
#include <chrono>

namespace tolvek::service {

bool SectionGroup::Join(Entry& e) {
  MutexLock l(mu_);
  e.taken = e.lead = e.done = false;
  e.ran = false;
  queue_.push_back(&e);
  if (leading_) return false;
  // Nobody leads, so the queue held nothing before this entry.
  leading_ = true;
  e.lead = true;
  return true;
}

bool SectionGroup::Await(Entry& e) {
  // In short slices, so that a section whose request went away stops waiting
  // at once rather than at its deadline.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  MutexLock l(mu_);
  for (;;) {
    if (e.done) return false;
    if (e.lead) return true;
    if (!e.taken && e.ctx != nullptr && e.ctx->Done()) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &e));
      return false;
    }
    auto until = std::chrono::steady_clock::now() + kSlice;
    if (e.ctx != nullptr) {
      if (auto d = e.ctx->Deadline(); d && *d < until) until = *d;
    }
    (void)e.changed.WaitUntil(mu_, until);
  }
}

void SectionGroup::Abandon(Entry& e) {
  MutexLock l(mu_);
  if (auto it = std::find(queue_.begin(), queue_.end(), &e); it != queue_.end()) queue_.erase(it);
  e.lead = false;
  HandOnLocked();
}

std::vector<SectionGroup::Entry*> SectionGroup::Take() {
  std::vector<Entry*> group;
  MutexLock l(mu_);
  while (!queue_.empty() && group.size() < max_group_) {
    Entry* e = queue_.front();
    queue_.pop_front();
    e->taken = true;
    // The leader runs its own section whatever its context says: it holds
    // the hold already, and its body decides what an ended request means.
    if (!e->lead && e->ctx != nullptr && e->ctx->Done()) {
      e->done = true;
      e->changed.NotifyOne();
      continue;
    }
    group.push_back(e);
  }
  return group;
}

void SectionGroup::Finish(const std::vector<Entry*>& group) {
  MutexLock l(mu_);
  for (Entry* e : group) {
    e->done = true;
    e->lead = false;
    e->changed.NotifyOne();
  }
  HandOnLocked();
}

void SectionGroup::HandOnLocked() {
  if (queue_.empty()) {
    leading_ = false;
    return;
  }
  queue_.front()->lead = true;
  queue_.front()->changed.NotifyOne();
}

}  // namespace tolvek::service
