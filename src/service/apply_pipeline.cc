/*
 * Batches are handed from the reader to one worker thread through a queue capped at four batches.
 * The reader blocks in Hand while the queue is full. The first exception stops the worker, empties
 * the queue and is rethrown by Finish.
 */
#include "service/apply_pipeline.h"

#include <utility>

namespace tolvek::service {

ApplyPipeline::~ApplyPipeline() {
  // Without a worker nothing was handed over; batch_ is simply destroyed.
  if (!worker_.joinable()) return;
  {
    MutexLock l(mu_);
    queue_.clear();
    closing_ = true;
  }
  cv_.NotifyAll();
  worker_.join();
}

void ApplyPipeline::Add(StoreEvent&& e) {
  if (batch_.empty()) batch_.reserve(kBatch);
  batch_.push_back(std::move(e));
  if (batch_.size() == kBatch) Hand();
}

void ApplyPipeline::Hand() {
  // The worker starts only when the first full batch of 1024 arrives.
  if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
  {
    // The wait also ends after a failure, so the reader cannot block on a worker that has stopped.
    MutexLock l(mu_);
    while (queue_.size() >= kMaxQueued && !failed_) cv_.Wait(mu_);
    // After a failure the rest is dropped: Finish reports it.
    if (!failed_) queue_.push_back(std::move(batch_));
  }
  batch_.clear();
  cv_.NotifyAll();
}

void ApplyPipeline::Work() {
  for (;;) {
    std::vector<StoreEvent> batch;
    {
      MutexLock l(mu_);
      while (queue_.empty() && !closing_) cv_.Wait(mu_);
      // The queue can only be empty here once closing_ is set, so the worker exits.
      if (queue_.empty()) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
      // busy_ lets Finish see a batch that has left the queue but is not yet applied.
      busy_ = true;
    }
    cv_.NotifyAll();
    std::exception_ptr failed;
    try {
      for (StoreEvent& e : batch) apply_(std::move(e));
    } catch (...) {
      failed = std::current_exception();
    }
    // The batch's leftovers are freed here, not under the lock.
    batch = {};
    {
      MutexLock l(mu_);
      busy_ = false;
      if (failed) {
        failed_ = failed;
        // Clearing the queue and setting closing_ wakes Hand and Finish so that neither keeps
        // waiting.
        queue_.clear();
        closing_ = true;
      }
    }
    cv_.NotifyAll();
    if (failed) return;
  }
}

void ApplyPipeline::Finish() {
  if (!worker_.joinable()) {
    // A short replay: all of it is still here.
    for (StoreEvent& e : batch_) apply_(std::move(e));
    batch_.clear();
    return;
  }
  if (!batch_.empty()) Hand();
  std::exception_ptr failed;
  {
    // Finish waits until the queue is empty and the worker is idle, or until a failure is
    // recorded.
    MutexLock l(mu_);
    while ((!queue_.empty() || busy_) && !failed_) cv_.Wait(mu_);
    failed = failed_;
    closing_ = true;
  }
  cv_.NotifyAll();
  worker_.join();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace tolvek::service
