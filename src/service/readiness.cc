#include "service/readiness.h"

#include "service/server.h"

namespace tolvek::service {

std::optional<std::string> NotReadyReason(const StoreHealth::View& store, const attest::Verifier* verifier,
                                          Time now) {
  if (store.refusing) return "release store refuses writes";
  // Only the shared store retries by itself (its change poll), so only there
  // does a failing run end without traffic. A local journal whose last write
  // failed and was cut back takes the next one; holding traffic back until a
  // write succeeds would never let one through.
  if (store.kind == StoreKind::kShared) {
    if (!store.up) {
      return "release store failing (" + std::string(store.failing_op ? Word(*store.failing_op) : "unknown") + ")";
    }
    if (!store.last_ok) return "shared release store not reached yet";
    const Duration since = now.Sub(*store.last_ok);
    if (since > kSharedStoreFreshFor) {
      return "shared release store not reached for " +
             FormatDuration(std::chrono::round<std::chrono::milliseconds>(since));
    }
  }
  if (verifier == nullptr) return "no verifier";
  if (auto st = verifier->Ready(); !st) return st.error().Message();
  return std::nullopt;
}

void Server::HandleReadyz(net::Request&, net::Response& resp) {
  resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
  resp.SetHeader("Cache-Control", "no-store");
  if (auto why = NotReadyReason(ledger_.Health(), Current()->verifier.get(), now())) {
    resp.status = 503;
    resp.body = "not ready: " + *why + "\n";
    return;
  }
  resp.status = 200;
  resp.body = "ready\n";
}

}  // namespace tolvek::service
