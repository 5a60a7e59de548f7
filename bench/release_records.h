// The release request of a typical registration, for the benchmarks that
// fill a store.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "attest/records.h"

namespace tolvek::bench {

// What a typical workload registers: short identity members, one scope.
inline attest::ReleaseRequest TypicalRelease(std::string nonce, std::int64_t ttl_seconds) {
  attest::ReleaseRequest req;
  req.ns = "bench";
  req.agent = "agent";
  req.session = "session";
  req.user = "user";
  req.scopes = {"read"};
  req.tier = "gold";
  req.ttl_seconds = ttl_seconds;
  req.nonce = std::move(nonce);
  return req;
}

}  // namespace tolvek::bench
