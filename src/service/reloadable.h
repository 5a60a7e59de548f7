// What a reload replaces while the service runs: the verifier, the reference
// values and the response signing key, as one immutable snapshot. A request
// takes the snapshot once, at its start, and keeps it to its end, so it sees
// the old set or the new one, never a mix.
#pragma once

#include <memory>
#include <utility>

#include "attest/key_files.h"
#include "attest/reference_values.h"
#include "attest/verifier.h"
#include "base/mutex.h"

namespace tolvek::service {

struct Reloadable {
  std::shared_ptr<const attest::Verifier> verifier;
  std::shared_ptr<const attest::ReferenceValues> refs;
  attest::Ed25519PrivateKey response_key;  // empty(): responses unsigned
};

// The current snapshot, swapped whole. The lock is held only to copy or
// replace the pointer and is never held while another lock is taken.
class ReloadableCell {
 public:
  std::shared_ptr<const Reloadable> Load() const TOLVEK_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return current_;
  }
  void Store(std::shared_ptr<const Reloadable> next) TOLVEK_EXCLUDES(mu_) {
    std::shared_ptr<const Reloadable> old;  // released after the lock
    MutexLock l(mu_);
    old = std::exchange(current_, std::move(next));
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<const Reloadable> current_ TOLVEK_GUARDED_BY(mu_);
};

}  // namespace tolvek::service
