// One thread that runs the table sections which end in a flush to disk, back
// to back under the table lock.
//
// With a local journal every change costs a write and an fsync under the
// lock. When each request thread takes the lock itself, the next fsync can
// only start once the lock has passed to a sleeping thread and that thread
// has been scheduled: on a busy machine that hand-over is a good part of an
// fsync. Here the request threads queue their sections and sleep (Run), or
// queue a section that hands its result on by itself and go on at once
// (Post, for an I/O thread); the committer takes the lock and runs the queued
// sections one after the other, each with its own write and fsync, waking
// each sleeping submitter as soon as its own section has run. Nothing is
// batched: a section is still answered only after its own flush, and sections
// run in the order they were queued.
//
// Threads that take the lock directly would rarely get it while the queue is
// full (the committer takes it again at once), so everything that reads or
// changes the tables while serving queues here too: then every section gets
// its turn in arrival order. The lock is still let go after `max_per_hold`
// sections, so that a direct taker is held up by a few flushes at most.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "base/mutex.h"

namespace tolvek::service {

class SectionCommitter {
 public:
  // `mu` is the lock every section runs under; it must outlive the committer.
  SectionCommitter(Mutex& mu, std::size_t max_per_hold);
  // Runs what is queued, then stops the thread.
  ~SectionCommitter();
  SectionCommitter(const SectionCommitter&) = delete;
  SectionCommitter& operator=(const SectionCommitter&) = delete;

  // Runs `section` on the committer thread with `mu` held and returns once it
  // has run. What `section` throws is thrown here. A section must not take
  // `mu` or call Run.
  void Run(const std::function<void()>& section) TOLVEK_EXCLUDES(mu_, qmu_);
  // Queues `section` like Run but returns at once: for a caller that does not
  // wait (the section itself hands its result on). What it throws is dropped.
  void Post(std::function<void()> section) TOLVEK_EXCLUDES(qmu_);

 private:
  // One queued section and its submitter, who sleeps on `cv` until `done`
  // (unless the section was posted). `done` and `thrown` are read and written
  // with `qmu_` held; shared so that the committer can wake the submitter
  // after letting `qmu_` go.
  struct Ticket {
    const std::function<void()>* section = nullptr;
    std::function<void()> posted;  // a posted section, which `section` points to
    bool done = false;
    std::exception_ptr thrown;
    CondVar cv;
  };

  void Loop() TOLVEK_EXCLUDES(mu_, qmu_);
  // The next ticket, or null when the queue is empty.
  std::shared_ptr<Ticket> PopLocked() TOLVEK_REQUIRES(qmu_);

  Mutex& mu_;
  const std::size_t max_per_hold_;
  // Taken with or without `mu_` held, never the other way round.
  Mutex qmu_ TOLVEK_ACQUIRED_AFTER(mu_);
  CondVar work_cv_;
  std::deque<std::shared_ptr<Ticket>> queue_ TOLVEK_GUARDED_BY(qmu_);
  bool stopping_ TOLVEK_GUARDED_BY(qmu_) = false;
  std::thread thread_;
};

}  // namespace tolvek::service
