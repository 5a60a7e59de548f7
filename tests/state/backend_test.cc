/*
 * Checks that Lockable wraps a referenced std::mutex so std::lock_guard can lock it, that a copy
 * keeps locking the same mutex after the original is destroyed, and that a default JournalOptions
 * leaves Lock, Apply and Reset empty.
 */
#include "state/backend.h"

#include <mutex>

#include <gtest/gtest.h>

namespace tolvek::state {
namespace {

TEST(Lockable, LocksTheReferencedMutex) {
  std::mutex mu;
  Lockable lock(mu);
  ASSERT_TRUE(static_cast<bool>(lock));
  {
    std::lock_guard guard(lock);
    EXPECT_FALSE(mu.try_lock());
  }
  ASSERT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(Lockable, CopiesShareTheMutexAndOutliveTheOriginal) {
  std::mutex mu;
  JournalOptions options;
  {
    Lockable original(mu);
    options.Lock = original;  // a copy, not a wrapper around `original`
  }
  std::lock_guard guard(options.Lock);
  EXPECT_FALSE(mu.try_lock());
}

TEST(Lockable, DefaultIsEmpty) {
  JournalOptions options;
  EXPECT_FALSE(static_cast<bool>(options.Lock));
  EXPECT_FALSE(static_cast<bool>(options.Apply));
  EXPECT_FALSE(static_cast<bool>(options.Reset));
}

}  // namespace
}  // namespace tolvek::state
