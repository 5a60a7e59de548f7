// The contract every evidence verifier fulfils: the development sample
// verifier and the production attestation-service verifier.
#pragma once

#include <string>

#include "attest/records.h"
#include "base/context.h"
#include "base/error.h"

namespace tolvek::attest {

// Safe to call from many request threads at once. On error no claims are
// returned. `ctx` carries the caller's deadline and cancellation.
class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual Result<Claims> Verify(const Context& ctx, const Evidence& ev, const std::string& expected_nonce) const = 0;
  // Whether it can verify anything now: an error saying what it lacks (a
  // one-line text for operators, e.g. no key set), Ok when nothing.
  virtual Status Ready() const { return Ok(); }
};

}  // namespace tolvek::attest
