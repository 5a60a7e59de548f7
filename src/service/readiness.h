// GET /readyz: whether this replica should take traffic now. Unlike /healthz
// (the process runs and serves HTTP), it is false while the release store
// cannot take writes or the verifier has no key set to check tokens with, so
// that a load balancer or an orchestrator routes around the replica until it
// can finish what it starts.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "attest/verifier.h"
#include "base/time.h"
#include "service/store_health.h"

namespace tolvek::service {

// A shared store counts as reachable while one of its operations (the change
// poll every 250 ms, a section, a catch-up) succeeded within this long: twenty
// poll intervals, so a database slowed by load does not flap readiness, while
// one that stopped answering shows within seconds rather than after the 15 s
// deadline of the call that hangs on it.
inline constexpr Duration kSharedStoreFreshFor = std::chrono::seconds(5);

// Why the service is not ready, in one line without internal detail (the
// logs carry the errors); nullopt when it is ready.
std::optional<std::string> NotReadyReason(const StoreHealth::View& store, const attest::Verifier* verifier,
                                          Time now);

}  // namespace tolvek::service
