// The queue behind sections that run in groups. Sections that wait for one
// exclusive hold (the release tables, and with a shared store its database
// transaction) queue here in arrival order; the first of them leads: it takes
// the hold, takes every section queued by then (up to a bound) and runs them
// one after the other under that one hold, so that they share one store
// transaction, one lock on the store and one commit. The others wait on their
// own entry, never on the hold, and leave the queue when their context ends
// before a leader took them. When a group is answered, the oldest section
// still queued leads the next one.
//
// The queue knows nothing of what the hold is or how a group runs: the caller
// takes the hold between Join/Await and Take, runs the entries it took, and
// answers them with Finish.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace tolvek::service {

class SectionGroup {
 public:
  // One queued section. Lives on its caller's stack until the caller's call
  // returns; only the leader of its group touches `body` and `ran`.
  struct Entry {
    // Run by the leader with the hold taken. Touches only what its caller
    // captured (the caller waits meanwhile) and what the hold guards.
    std::function<void()> body;
    // The caller's context: a section still queued when it ends leaves.
    const Context* ctx = nullptr;
    // Set by the leader: whether `body` ran, and the group's outcome for it
    // (the store's commit).
    bool ran = false;
    Status outcome;

   private:
    friend class SectionGroup;
    bool taken = false;  // a leader took it into its group
    bool lead = false;   // it leads (or is to lead) a group
    bool done = false;   // answered
    // Signalled (under the queue's lock) only when this entry is answered or
    // handed the lead: a group's end wakes its own sections and the next
    // leader, not every section still queued.
    CondVar changed;
  };

  explicit SectionGroup(std::size_t max_group) : max_group_(max_group == 0 ? 1 : max_group) {}
  SectionGroup(const SectionGroup&) = delete;
  SectionGroup& operator=(const SectionGroup&) = delete;

  // Queues `e`. True when the caller leads at once (nobody was leading).
  bool Join(Entry& e) TOLVEK_EXCLUDES(mu_);
  // Waits until `e` is answered (false: look at e.ran and e.outcome), or
  // leaves the queue because its context ended while no leader had taken it
  // (false, e.ran false), or is handed the lead (true).
  bool Await(Entry& e) TOLVEK_EXCLUDES(mu_);
  // A leader that could not take the hold: its entry leaves the queue and the
  // lead passes to the next one queued.
  void Abandon(Entry& e) TOLVEK_EXCLUDES(mu_);
  // A leader holding the hold: the entries of its group in arrival order, its
  // own first, at most the bound. Entries whose context has ended are
  // answered at once as not run.
  std::vector<Entry*> Take() TOLVEK_EXCLUDES(mu_);
  // Answers every entry of `group` (its `ran` and `outcome` set) and passes
  // the lead to the oldest entry still queued, if any.
  void Finish(const std::vector<Entry*>& group) TOLVEK_EXCLUDES(mu_);

  std::size_t MaxGroup() const { return max_group_; }
  // Entries queued and not yet taken (tests).
  std::size_t Queued() TOLVEK_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return queue_.size();
  }

 private:
  // The lead passes to the front of the queue; nobody leads when it is empty.
  void HandOnLocked() TOLVEK_REQUIRES(mu_);

  const std::size_t max_group_;
  Mutex mu_;
  std::deque<Entry*> queue_ TOLVEK_GUARDED_BY(mu_);  // not yet taken, oldest first
  bool leading_ TOLVEK_GUARDED_BY(mu_) = false;    // a leader is appointed
};

}  // namespace tolvek::service
