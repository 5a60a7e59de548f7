// What the release store has been doing lately, for operators: which of its
// operations failed, whether it works now, and (shared store) when the change
// poll last caught up. The Server's store hooks and the shared journal's
// polling thread feed it; /metrics and /readyz read it.
//
// The store is "up" until an operation fails and again once one succeeds. The
// first failure of a run logs WARN "store failing" (op, err); the success that
// ends it logs INFO "store recovered" (op, down: how long it was failing).
//
// Thread-safe; its lock is a leaf: taken under the table lock or without it,
// and nothing is taken while it is held. Nothing is logged under it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"

namespace tolvek::service {

// What the Server asked of its store.
enum class StoreOp : std::uint8_t {
  kPersist,   // a durable record (registration, outcome, expiry)
  kAppend,    // a coordination record of the shared store (claim, challenge)
  kSection,   // the shared store's exclusive section: begin, lock, catch-up, commit
  kCatchUp,   // a catch-up with other replicas before a lookup or a status read
  kPoll,      // the shared journal's background change poll
  kCompact,   // replacing the history with a snapshot
};
inline constexpr std::size_t kStoreOpCount = 6;
// The `op` label and log value of each operation, in enumeration order.
inline constexpr std::array<std::string_view, kStoreOpCount> kStoreOpWords = {
    "persist", "append", "section", "catch_up", "poll", "compact"};
std::string_view Word(StoreOp op);

// Which store is attached: decides which operations can happen at all.
enum class StoreKind : std::uint8_t { kMemory, kLocal, kShared };

class StoreHealth {
 public:
  struct View {
    StoreKind kind = StoreKind::kMemory;
    bool up = true;
    std::array<std::uint64_t, kStoreOpCount> failures{};
    // The operation and error that began the current failing run.
    std::optional<StoreOp> failing_op;
    std::optional<Error> failing_error;
    // Why the store refuses every write until restart (local journal after a
    // failed cut-back or directory flush, or closed); absent when it does not.
    std::optional<Error> refusing;
    // The last successful operation of any kind, and of the change poll.
    std::optional<Time> last_ok;
    std::optional<Time> last_poll_ok;
  };

  // Called when a store is attached, at `t`: a store that just opened works.
  void Attached(StoreKind kind, Time t) TOLVEK_EXCLUDES(mu_);

  // The outcome of one operation at `t`; logs the transitions to `log`.
  void Note(StoreOp op, const Status& st, Time t, const Logger& log) TOLVEK_EXCLUDES(mu_);

  // What the store says about taking writes (ReleaseStore::Writable), asked
  // after a failed write and at attach.
  void SetWritable(const Status& writable) TOLVEK_EXCLUDES(mu_);

  View Read() const TOLVEK_EXCLUDES(mu_);

  // The store families of /metrics: failures by op (a zero line for each op
  // the attached store can fail in), the up gauge, and for the shared store
  // the time of the last successful poll.
  void Render(std::string& out) const TOLVEK_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  View v_ TOLVEK_GUARDED_BY(mu_);
  Time down_since_ TOLVEK_GUARDED_BY(mu_);
};

}  // namespace tolvek::service
