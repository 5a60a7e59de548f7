// Replay with decoding and applying side by side: the thread that reads the
// journal decodes each record and hands it here; a second thread applies the
// records, in order, in batches. Opening a journal of a million records then
// takes about as long as the slower half alone. A replay of fewer records
// than a batch never starts the second thread.
//
// The apply function runs on that thread while the caller waits in Finish
// (or in Add, when the queue is full), so it may use whatever the caller
// holds for it, a lock included: the two never run it at once.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "service/store_event.h"

namespace tolvek::service {

class ApplyPipeline {
 public:
  using ApplyFn = std::function<void(StoreEvent&&)>;

  explicit ApplyPipeline(const ApplyFn& apply) : apply_(apply) {}
  // Without Finish (a replay that threw): drops what was not yet applied and
  // stops the worker after the batch it holds.
  ~ApplyPipeline();
  ApplyPipeline(const ApplyPipeline&) = delete;
  ApplyPipeline& operator=(const ApplyPipeline&) = delete;

  void Add(StoreEvent&& e) TOLVEK_EXCLUDES(mu_);
  // Applies everything added and waits until it is done. Rethrows what the
  // apply function threw (after which nothing more was applied).
  void Finish() TOLVEK_EXCLUDES(mu_);

 private:
  static constexpr std::size_t kBatch = 1024;
  static constexpr std::size_t kMaxQueued = 4;

  void Hand() TOLVEK_EXCLUDES(mu_);
  void Work() TOLVEK_EXCLUDES(mu_);

  const ApplyFn& apply_;
  std::vector<StoreEvent> batch_;  // the reader's own, not yet handed over
  Mutex mu_;
  CondVar cv_;
  std::deque<std::vector<StoreEvent>> queue_ TOLVEK_GUARDED_BY(mu_);
  bool busy_ TOLVEK_GUARDED_BY(mu_) = false;  // the worker is applying a batch
  bool closing_ TOLVEK_GUARDED_BY(mu_) = false;
  std::exception_ptr failed_ TOLVEK_GUARDED_BY(mu_);
  std::thread worker_;
};

}  // namespace tolvek::service
