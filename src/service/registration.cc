// POST /v1/releases: an operator registers a release.
#include <array>
#include <cstdint>

#include "base/secure.h"
#include "service/histogram.h"
#include "service/server.h"

namespace tolvek::service {

namespace {
constexpr std::size_t kMinNonce = 16;
constexpr std::size_t kMaxNonce = 256;
constexpr std::string_view kDuplicateNonce = "duplicate-nonce";
}  // namespace

void Server::HandleCreate(net::Request& req, net::Response& resp) {
  if (!Authorized(req)) {
    WriteError(resp, 401, "missing or invalid bearer token", Reason::kUnauthorized);
    return;
  }

  // Only the first 1 MiB is read (the server hands over no more, and bytes
  // past it are ignored here too); a value cut off by the limit fails to
  // parse like any other truncated document. Only the first value is looked
  // at.
  std::string_view body = req.body;
  if (body.size() > kMaxBodyBytes) body = body.substr(0, kMaxBodyBytes);
  attest::ReleaseRequest rr;
  {
    auto v = json::ParseFirst(body);
    if (!v) {
      WriteError(resp, 400, "invalid JSON: " + v.error().Message(), Reason::kMalformed);
      return;
    }
    if (auto s = attest::ReadJson(*v, /*strict=*/true, rr); !s) {
      WriteError(resp, 400, "invalid JSON: " + s.error().Message(), Reason::kMalformed);
      return;
    }
  }
  if (rr.ns.empty() || rr.agent.empty() || rr.session.empty()) {
    WriteError(resp, 400, "namespace, agent and session are required", Reason::kMalformed);
    return;
  }
  if (rr.nonce.size() < kMinNonce || rr.nonce.size() > kMaxNonce) {
    WriteError(resp, 400, "nonce must be " + std::to_string(kMinNonce) + "..256 bytes", Reason::kMalformed);
    return;
  }
  if (rr.ttl_seconds <= 0) {
    WriteError(resp, 400, "ttlSeconds must be > 0", Reason::kMalformed);
    return;
  }
  if (!rr.renew_until.IsZero() && !rr.renew_until.After(now())) {
    WriteError(resp, 400, "renewUntil must be in the future", Reason::kMalformed);
    return;
  }

  std::array<std::uint8_t, 16> raw{};
  if (!RandomFill(raw)) {
    WriteError(resp, 500, "rng failure", Reason::kInternal);
    return;
  }
  const std::string id = HexEncode(raw);
  const Time t = now();
  const Time expires = t.Add(kReleaseLifetime);

  auto reg = std::make_shared<const NewRelease>(NewRelease{std::move(rr), id, t, expires, req.remote});
  // On an I/O thread the ledger may take the answer over: then it follows
  // once the release is stored, while this thread goes on serving other
  // connections.
  std::function<ReleaseLedger::RegisterDone()> defer;
  if (req.defer) {
    defer = [this, &req, reg]() -> ReleaseLedger::RegisterDone {
      std::shared_ptr<net::DeferredResponse> later = req.defer();
      return [this, later, reg](Status stored) {
        later->Finish([this, reg, stored = std::move(stored)](net::Response& r) { AnswerCreate(r, *reg, stored); });
      };
    };
  }
  const ContextPtr ctx = SectionContext(req.context);
  std::optional<Status> stored = ledger_.Register(reg, *ctx, defer);
  if (stored) AnswerCreate(resp, *reg, *stored);
}

void Server::AnswerCreate(net::Response& resp, const NewRelease& reg, const Status& stored) {
  if (!stored) {
    if (stored.error().Is(kDuplicateNonce)) {
      WriteError(resp, 409, "nonce already registered", Reason::kNonce);
      return;
    }
    log->Error("release store", {{"err", stored.error()}});
    WriteError(resp, 500, "cannot persist release", Reason::kStore);
    return;
  }

  counters_.CountCreated();
  const attest::ReleaseRequest& rr = reg.req;
  log->Info("release registered", {{"releaseId", reg.id},
                                   {"namespace", rr.ns},
                                   {"agent", rr.agent},
                                   {"session", rr.session},
                                   {"tier", rr.tier},
                                   {"renewable", !rr.renew_until.IsZero()},
                                   {"remote", reg.remote}});
  WriteJSON(resp, 201, attest::ReleaseResponse{reg.id, reg.expires.UTC()});
}

}  // namespace tolvek::service
