#include "jsonl/group_journal.h"

#include <algorithm>
#include <utility>

namespace tolvek::jsonl {

GroupJournal::GroupJournal(std::unique_ptr<LineJournal> file)
    : path_(file->Path()), closed_(file->GetDialect().closed), file_(std::move(file)) {
  thread_ = std::thread([this] { Loop(); });
}

GroupJournal::~GroupJournal() { (void)Close(); }

Result<GroupJournal::Mark> GroupJournal::Append(std::string_view lines, std::size_t records) {
  MutexLock l(mu_);
  while (rewriting_) done_cv_.Wait(mu_);
  if (Status st = WritableLocked(); !st) return Fail(st.error());
  buf_ += lines;
  buf_records_ += records;
  queued_ += lines.size();
  // Costs no system call while the flusher is busy with the previous group,
  // which is when appends come fast.
  if (!flushing_) work_cv_.NotifyOne();
  return queued_;
}

GroupJournal::Mark GroupJournal::Queued() const {
  MutexLock l(mu_);
  return queued_;
}

std::optional<Status> GroupJournal::DecidedLocked(Mark mark) const {
  if (mark <= durable_) return Ok();
  if (failed_) return Fail(*failed_);
  return std::nullopt;
}

Status GroupJournal::Wait(Mark mark) {
  MutexLock l(mu_);
  if (auto d = DecidedLocked(mark)) return *d;
  Sleeper self;
  self.mark = mark;
  sleepers_.push_back(&self);
  // The flusher sets the result and takes `self` off the list with mu_ held,
  // so `self` outlives every use of it there.
  while (!self.result) self.cv.Wait(mu_);
  return *self.result;
}

void GroupJournal::OnDurable(Mark mark, DoneFn done) {
  std::optional<Status> now;
  {
    MutexLock l(mu_);
    now = DecidedLocked(mark);
    if (!now) {
      waiters_.push_back(Waiter{mark, std::move(done)});
      return;
    }
  }
  done(*now);
}

void GroupJournal::Loop() {
  std::string batch;
  for (;;) {
    std::size_t records = 0;
    Mark upto = 0;
    {
      MutexLock l(mu_);
      while (buf_.empty() && !stopping_) work_cv_.Wait(mu_);
      if (buf_.empty()) return;
      batch.clear();
      batch.swap(buf_);
      records = buf_records_;
      buf_records_ = 0;
      upto = queued_;
      flushing_ = true;
    }
    // One write and one fsync for the whole group, with no lock held that an
    // appender needs: the next group gathers meanwhile.
    Status st = Ok();
    {
      MutexLock f(file_mu_);
      st = file_->Append(batch);
    }
    std::vector<std::pair<DoneFn, Status>> ready;
    {
      MutexLock l(mu_);
      flushing_ = false;
      if (st) {
        durable_ = upto;
        ++stats_.flushes;
        stats_.records += records;
        stats_.bytes += batch.size();
        stats_.max_records = std::max<std::uint64_t>(stats_.max_records, records);
      } else {
        // What was queued after the failed group is never written: its
        // callers fail with the same error.
        failed_ = st.error();
        buf_.clear();
        buf_records_ = 0;
      }
      std::size_t kept = 0;
      for (std::size_t i = 0; i < waiters_.size(); ++i) {
        if (std::optional<Status> d = DecidedLocked(waiters_[i].mark)) {
          ready.emplace_back(std::move(waiters_[i].done), std::move(*d));
        } else {
          if (i != kept) waiters_[kept] = std::move(waiters_[i]);
          ++kept;
        }
      }
      waiters_.resize(kept);
      kept = 0;
      for (std::size_t i = 0; i < sleepers_.size(); ++i) {
        Sleeper* sl = sleepers_[i];
        if (std::optional<Status> d = DecidedLocked(sl->mark)) {
          sl->result = std::move(d);
          // Under mu_: the sleeper cannot return (and take `cv` with it)
          // before this thread lets mu_ go.
          sl->cv.NotifyOne();
        } else {
          sleepers_[kept++] = sl;
        }
      }
      sleepers_.resize(kept);
    }
    done_cv_.NotifyAll();
    for (auto& [done, result] : ready) done(result);
  }
}

Status GroupJournal::Rewrite(const LineJournal::RecordsFn& records) {
  {
    MutexLock l(mu_);
    while (rewriting_) done_cv_.Wait(mu_);
    if (closed_flag_) return Fail(closed_);
    while (durable_ < queued_ && !failed_) done_cv_.Wait(mu_);
    if (failed_) return Fail(*failed_);
    rewriting_ = true;
  }
  Status st = Ok();
  {
    MutexLock f(file_mu_);
    st = file_->Rewrite(records);
  }
  {
    MutexLock l(mu_);
    rewriting_ = false;
  }
  done_cv_.NotifyAll();
  return st;
}

Status GroupJournal::Close() {
  {
    MutexLock l(mu_);
    if (closed_flag_) return Ok();
    closed_flag_ = true;
    stopping_ = true;
  }
  work_cv_.NotifyOne();
  if (thread_.joinable()) thread_.join();
  MutexLock f(file_mu_);
  return file_->Close();
}

GroupJournal::Stats GroupJournal::GetStats() const {
  MutexLock l(mu_);
  return stats_;
}

Status GroupJournal::Writable() const {
  MutexLock l(mu_);
  return WritableLocked();
}

Status GroupJournal::WritableLocked() const {
  if (closed_flag_ || stopping_) return Fail(closed_);
  if (failed_) return Fail(*failed_);
  return Ok();
}

}  // namespace tolvek::jsonl
