#include "service/section_committer.h"

#include <algorithm>
#include <utility>

namespace tolvek::service {

SectionCommitter::SectionCommitter(Mutex& mu, std::size_t max_per_hold)
    : mu_(mu), max_per_hold_(std::max<std::size_t>(1, max_per_hold)), thread_([this] { Loop(); }) {}

SectionCommitter::~SectionCommitter() {
  {
    MutexLock l(qmu_);
    stopping_ = true;
  }
  work_cv_.NotifyOne();
  thread_.join();
}

void SectionCommitter::Run(const std::function<void()>& section) {
  auto ticket = std::make_shared<Ticket>();
  ticket->section = &section;
  std::exception_ptr thrown;
  {
    MutexLock l(qmu_);
    queue_.push_back(ticket);
    // Costs no system call while the committer is busy, which is when it
    // matters.
    work_cv_.NotifyOne();
    while (!ticket->done) ticket->cv.Wait(qmu_);
    thrown = ticket->thrown;
  }
  if (thrown) std::rethrow_exception(thrown);
}

void SectionCommitter::Post(std::function<void()> section) {
  auto ticket = std::make_shared<Ticket>();
  ticket->posted = std::move(section);
  ticket->section = &ticket->posted;
  MutexLock l(qmu_);
  queue_.push_back(std::move(ticket));
  work_cv_.NotifyOne();
}

std::shared_ptr<SectionCommitter::Ticket> SectionCommitter::PopLocked() {
  if (queue_.empty()) return nullptr;
  std::shared_ptr<Ticket> t = std::move(queue_.front());
  queue_.pop_front();
  return t;
}

void SectionCommitter::Loop() {
  for (;;) {
    std::shared_ptr<Ticket> t;
    {
      MutexLock l(qmu_);
      while (queue_.empty() && !stopping_) work_cv_.Wait(qmu_);
      t = PopLocked();
      if (!t) return;  // stopping, and nothing left
    }
    MutexLock held(mu_);
    for (std::size_t n = 1; t; ++n) {
      std::exception_ptr thrown;
      try {
        (*t->section)();
      } catch (...) {
        thrown = std::current_exception();
      }
      std::shared_ptr<Ticket> next;
      {
        MutexLock l(qmu_);
        t->done = true;
        t->thrown = std::move(thrown);
        if (n < max_per_hold_) next = PopLocked();
      }
      // The submitter finds qmu_ free when it wakes; the next section starts
      // without waiting for it. Nobody waits for a posted section.
      if (!t->posted) t->cv.NotifyOne();
      t = std::move(next);
    }
  }
}

}  // namespace tolvek::service
