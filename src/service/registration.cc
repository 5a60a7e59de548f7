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
// Expired entries a registration collects on its way. Registration may run on
// an I/O thread, so it takes a bounded bite; the collector does the rest.
constexpr std::size_t kRegistrationGcSlice = 64;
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

  NewRelease reg{std::move(rr), id, t, expires, req.remote};
  const ContextPtr ctx = SectionContext(req.context);
  Status stored = Fail(SectionUnavailable(*ctx));
  std::uint64_t mark = 0;
  if (LockedSection([&]() TOLVEK_REQUIRES(mu_) { stored = RegisterLocked(reg); }, *ctx, mark) && mark != 0 &&
      req.defer) {
    // On an I/O thread (the local journal), which must not wait for a flush:
    // the journal's flusher gives the answer once the record is on disk,
    // while this thread goes on serving other connections.
    std::shared_ptr<net::DeferredResponse> later = req.defer();
    auto shared = std::make_shared<const NewRelease>(std::move(reg));
    group_journal_->OnDurable(mark, [this, later, shared, stored](const Status& durable) {
      Status st = stored && !durable ? NoteDurable(durable) : stored;
      later->Finish([this, shared, st = std::move(st)](net::Response& r) { AnswerCreate(r, *shared, st); });
    });
    return;
  }
  if (stored && mark != 0) stored = AwaitDurable(mark);
  AnswerCreate(resp, reg, stored);
}

Status Server::RegisterLocked(const NewRelease& reg) {
  // The callback runs with mu_ held, inside ExclusiveLocked.
  return ExclusiveLocked([&]() TOLVEK_REQUIRES(mu_) -> Status {
    // Collect first, so that the nonce of an expired release can be
    // registered again: a bounded slice, and more only while the nonce is
    // still held and expired entries remain (it may be one of them).
    bool swept = GcSomeLocked(reg.t, kRegistrationGcSlice);
    while (!swept && releases_.NonceTaken(reg.req.nonce)) swept = GcSomeLocked(reg.t, kRegistrationGcSlice);
    if (releases_.NonceTaken(reg.req.nonce)) {
      return Fail(Error::OfKind(std::string(kDuplicateNonce), "nonce already registered"));
    }
    StoreEvent e{.op = std::string(op::kRelease), .id = reg.id, .release = reg.req, .expires = reg.expires};
    if (auto s = PersistLocked(e); !s) return s;
    // The record is written: its copy of the request becomes the entry's.
    releases_.Put(std::move(e.id), Release{.req = std::move(*e.release), .expires = reg.expires});
    return Ok();
  });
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

  {
    MutexLock l(mmu_);
    ++created_;
  }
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
