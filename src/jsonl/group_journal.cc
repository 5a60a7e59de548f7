#include "jsonl/group_journal.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/os_error.h"

namespace tolvek::jsonl {

namespace {
// Bytes read from the journal file per hold of its lock by a compaction.
constexpr std::size_t kCompactChunk = 256 * 1024;
// A compaction copies what was appended meanwhile in rounds without the
// flusher held back, until less than this is left (or the rounds run out
// under a flood of appends); the rest is copied with the flusher held back.
constexpr std::int64_t kCarryUnderLock = 64 * 1024;
constexpr int kCarryRounds = 8;
// The compacting thread's nice value: request threads go first.
constexpr int kCompactNice = 10;

bool BlankLine(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  });
}

const Error& Stopped() {
  static const Error e("compaction stopped: the journal is closing");
  return e;
}
}  // namespace

GroupJournal::GroupJournal(std::unique_ptr<LineJournal> file, std::uint64_t records)
    : path_(file->Path()), closed_(file->GetDialect().closed), file_(std::move(file)) {
  file_records_.store(records);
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
      if (st) file_records_.fetch_add(records);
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
    while (rewriting_ || compacting_) done_cv_.Wait(mu_);
    if (closed_flag_) return Fail(closed_);
    while (durable_ < queued_ && !failed_) done_cv_.Wait(mu_);
    if (failed_) return Fail(*failed_);
    rewriting_ = true;
  }
  Status st = Ok();
  {
    MutexLock f(file_mu_);
    std::uint64_t n = 0;
    st = file_->Rewrite([&](const LineJournal::EmitFn& emit) {
      return records([&](std::string_view rec) {
        ++n;
        return emit(rec);
      });
    });
    if (st) file_records_.store(n);
  }
  {
    MutexLock l(mu_);
    rewriting_ = false;
  }
  done_cv_.NotifyAll();
  return st;
}

bool GroupJournal::MayCompactLocked(std::chrono::steady_clock::duration after_failure) const {
  if (compacting_ || rewriting_ || !WritableLocked()) return false;
  return !failed_compaction_at_ || std::chrono::steady_clock::now() - *failed_compaction_at_ >= after_failure;
}

bool GroupJournal::StartCompaction(SnapshotFn snapshot, std::chrono::steady_clock::duration after_failure) {
  std::thread ended;
  {
    MutexLock l(mu_);
    if (!MayCompactLocked(after_failure)) return false;
    ended = std::move(compactor_);
  }
  // The last one has let mu_ go for good: compacting_ is false.
  if (ended.joinable()) ended.join();
  MutexLock l(mu_);
  if (!MayCompactLocked(after_failure)) return false;
  compacting_ = true;
  compactor_ = std::thread([this, snapshot = std::move(snapshot)] {
    // Background work: the request threads go first. Best effort.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCompactNice);
    const auto began = std::chrono::steady_clock::now();
    CompactionOutcome out;
    Status st = Compact(snapshot, out);
    out.took = std::chrono::steady_clock::now() - began;
    out.result = std::move(st);
    {
      MutexLock l2(mu_);
      compacting_ = false;
      if (out.result) {
        failed_compaction_at_.reset();
      } else {
        failed_compaction_at_ = std::chrono::steady_clock::now();
      }
      outcome_ = std::move(out);
    }
    done_cv_.NotifyAll();
  });
  return true;
}

bool GroupJournal::Compacting() const {
  MutexLock l(mu_);
  return compacting_;
}

std::optional<GroupJournal::CompactionOutcome> GroupJournal::TakeCompactionOutcome() {
  MutexLock l(mu_);
  std::optional<CompactionOutcome> out = std::move(outcome_);
  outcome_.reset();
  return out;
}

std::uint64_t GroupJournal::Records() const {
  MutexLock l(mu_);
  return file_records_.load() + buf_records_;
}

Status GroupJournal::ReadChunkLocked(std::int64_t from, std::int64_t to, std::string& chunk) {
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(to - from, kCompactChunk));
  chunk.resize(n);
  const ssize_t got = file_->ReadAt(chunk.data(), n, static_cast<off_t>(from));
  if (got < 0) return Fail(OsError("read", path_, errno));
  if (got == 0) return Fail(OsError("read", path_, EIO));
  chunk.resize(static_cast<std::size_t>(got));
  return Ok();
}

Status GroupJournal::ReadLines(std::int64_t from, std::int64_t to, const LineJournal::ApplyFn& line) {
  const auto one = [&line](std::string_view l) -> Status {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (BlankLine(l)) return Ok();
    return line(l);
  };
  std::string chunk;
  std::string part;  // a line that goes on in the next chunk
  while (from < to) {
    if (compact_stop_.load(std::memory_order_relaxed)) return Fail(Stopped());
    {
      MutexLock f(file_mu_);
      if (Status st = ReadChunkLocked(from, to, chunk); !st) return st;
    }
    from += static_cast<std::int64_t>(chunk.size());
    std::string_view data = chunk;
    for (std::size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n')) {
      Status st = Ok();
      if (part.empty()) {
        st = one(data.substr(0, nl));
      } else {
        part.append(data.substr(0, nl));
        st = one(part);
        part.clear();
      }
      if (!st) return st;
      data.remove_prefix(nl + 1);
    }
    part.append(data);
  }
  if (!part.empty()) return one(part);
  return Ok();
}

Status GroupJournal::CopyChunk(const std::string& chunk, LineJournal::Replacement& r, std::uint64_t& lines) {
  lines += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
  if (Status st = r.Copy(chunk); !st) return Fail(r.WriteError() ? *r.WriteError() : st.error());
  return Ok();
}

Status GroupJournal::Copy(std::int64_t from, std::int64_t to, LineJournal::Replacement& r, std::uint64_t& lines) {
  std::string chunk;
  while (from < to) {
    if (compact_stop_.load(std::memory_order_relaxed)) return Fail(Stopped());
    {
      MutexLock f(file_mu_);
      if (Status st = ReadChunkLocked(from, to, chunk); !st) return st;
    }
    from += static_cast<std::int64_t>(chunk.size());
    if (Status st = CopyChunk(chunk, r, lines); !st) return st;
  }
  return Ok();
}

Status GroupJournal::CopyLocked(std::int64_t from, std::int64_t to, LineJournal::Replacement& r,
                                std::uint64_t& lines) {
  std::string chunk;
  while (from < to) {
    if (Status st = ReadChunkLocked(from, to, chunk); !st) return st;
    from += static_cast<std::int64_t>(chunk.size());
    if (Status st = CopyChunk(chunk, r, lines); !st) return st;
  }
  return Ok();
}

Status GroupJournal::Compact(const SnapshotFn& snapshot, CompactionOutcome& out) {
  // The history: what the file holds now, all of it durable (the file's end
  // moves only once a group is on disk).
  std::int64_t history_end = 0;
  std::unique_ptr<LineJournal::Replacement> repl;
  {
    MutexLock f(file_mu_);
    history_end = file_->Size();
    out.records_before = file_records_.load();
    auto r = file_->StartReplacement();
    if (!r) return Fail(r.error());
    repl = std::move(*r);
  }
  // Every way out but a swap drops `repl`, which removes the temporary; the
  // journal file is not touched before the swap.
  const HistoryFn history = [&](const LineJournal::ApplyFn& line) { return ReadLines(0, history_end, line); };
  const LineJournal::EmitFn emit = [&](std::string_view rec) -> Status {
    if (compact_stop_.load(std::memory_order_relaxed)) return Fail(Stopped());
    ++out.snapshot;
    return repl->Emit(rec);
  };
  if (Status st = snapshot(history, emit); !st) {
    if (repl->WriteError()) return Fail(*repl->WriteError());
    return st;
  }
  // Forced to disk here, without any lock: the forcing during the swap then
  // has only the last lines to carry.
  if (Status st = repl->Sync(); !st) return st;
  Step("snapshot");

  // What the flusher made durable meanwhile, in rounds while it goes on.
  std::int64_t from = history_end;
  for (int round = 0; round < kCarryRounds; ++round) {
    std::int64_t end = 0;
    {
      MutexLock f(file_mu_);
      end = file_->Size();
    }
    if (end - from <= kCarryUnderLock) break;
    if (Status st = Copy(from, end, *repl, out.carried); !st) return st;
    from = end;
  }
  if (from != history_end) {
    if (Status st = repl->Sync(); !st) return st;
  }
  Step("carried");

  // The swap, with the flusher held back: the old file holds exactly what
  // was reported durable so far, and the new one holds all of it before it
  // is renamed. The flusher's next group goes to the new file.
  {
    MutexLock f(file_mu_);
    if (compact_stop_.load(std::memory_order_relaxed)) return Fail(Stopped());
    {
      MutexLock l(mu_);
      // A flush failed meanwhile: the journal refuses appends until it is
      // opened again, and the old file decides then.
      if (Status st = WritableLocked(); !st) return st;
    }
    if (Status st = CopyLocked(from, file_->Size(), *repl, out.carried); !st) return st;
    Step("swapping");
    if (Status st = file_->Install(*repl); !st) {
      // Renamed, but the directory could not be forced: a crash may bring
      // the old file back without what is appended from here on, so the
      // journal refuses appends, as after a failed flush.
      if (Status w = file_->Writable(); !w) {
        MutexLock l(mu_);
        if (!failed_) failed_ = w.error();
      }
      return st;
    }
    file_records_.store(out.snapshot + out.carried);
  }
  Step("swapped");
  return Ok();
}

Status GroupJournal::Close() {
  {
    MutexLock l(mu_);
    if (closed_flag_) return Ok();
    closed_flag_ = true;
    stopping_ = true;
  }
  compact_stop_.store(true);
  work_cv_.NotifyOne();
  if (thread_.joinable()) thread_.join();
  // A compaction stops at its next chunk or record, or after its swap.
  std::thread compactor;
  {
    MutexLock l(mu_);
    while (compacting_) done_cv_.Wait(mu_);
    compactor = std::move(compactor_);
  }
  if (compactor.joinable()) compactor.join();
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
