// POST /v1/releases/{id}/attest: a workload turns a registered release into a
// sealed identity token, at most once per release.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attest/appraisal.h"
#include "attest/hex_rules.h"
#include "attest/response_signature.h"
#include "attest/seal.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "base/secure.h"
#include "service/broker_client.h"
#include "service/server.h"

namespace tolvek::service {
namespace {

constexpr auto kVerifyDeadline = std::chrono::seconds(30);

}  // namespace

void Server::HandleAttest(net::Request& req, net::Response& resp) {
  const std::string id = req.PathValue("id");
  // One snapshot of the verifier, the reference values and the signing key
  // for the whole request: a reload meanwhile does not change them under it.
  const std::shared_ptr<const Reloadable> cfg = Current();

  // Decode: one JSON value within the first 1 MiB, unknown members ignored.
  attest::AttestRequest body;
  {
    bool ok = false;
    if (auto v = json::ParseFirst(req.body)) ok = attest::ReadJson(*v, /*strict=*/false, body).has_value();
    if (!ok) {
      Deny(req, resp, id, nullptr, nullptr, Reason::kMalformed, "invalid JSON");
      return;
    }
  }
  const attest::Evidence& ev = body.evidence;

  ClaimResult c = Claim(id, *SectionContext(req.context));
  if (c.reason) {
    Deny(req, resp, id, c.req ? &*c.req : nullptr, nullptr, *c.reason, c.message);
    return;
  }
  const attest::ReleaseRequest& rreq = *c.req;

  // From here on the claim is closed on every way out: burned unless a step
  // below says the failure was an outside one. `fail_reason` travels with the
  // burn so that it survives a rebuild of the tables from a shared journal.
  bool consume_on_exit = true;
  std::optional<Reason> fail_reason;
  ScopeExit finish_guard([&] { Finish(id, c.claimed_at, consume_on_exit, fail_reason); });

  auto vctx = Context::WithTimeout(req.context, kVerifyDeadline);

  auto claims = cfg->verifier->Verify(*vctx, ev, rreq.nonce);
  if (!claims) {
    const Reason reason = ReasonOf(claims.error());
    if (reason == Reason::kVerifierUnavailable) {
      consume_on_exit = false;
      RecordFailure(Reason::kVerifierUnavailable);
      log->Error("verifier unavailable", {{"releaseId", id}, {"err", claims.error()}});
      SetVerifierRetryAfter(resp, claims.error());
      WriteError(resp, 503, "verifier unavailable", Reason::kVerifierUnavailable);
      return;
    }
    fail_reason = reason;
    MarkFailed(id, reason);
    Deny(req, resp, id, &rreq, nullptr, reason, claims.error().Message());
    return;
  }

  if (auto st = attest::Appraise(cfg->refs.get(), *claims); !st) {
    const Reason reason = ReasonOf(st.error());
    fail_reason = reason;
    MarkFailed(id, reason);
    Deny(req, resp, id, &rreq, &*claims, reason, st.error().Message());
    return;
  }

  auto token = MintToken(*http_client, broker_url, broker_token, rreq, *vctx);
  if (!token) {
    consume_on_exit = false;
    RecordFailure(Reason::kBroker);
    log->Error("identity broker error", {{"releaseId", id}, {"err", token.error()}});
    WriteError(resp, 502, "identity broker unavailable", Reason::kBroker);
    return;
  }

  const Bytes aad = attest::SealAAD(id);
  auto sealed = attest::Seal(ev.runtime_data.ephemeral_pub_key, token->span(), aad);
  token->Clear();  // the plain token never outlives sealing
  if (!sealed) {
    fail_reason = Reason::kMalformed;
    MarkFailed(id, Reason::kMalformed);
    Deny(req, resp, id, &rreq, &*claims, Reason::kMalformed, "cannot seal to ephemeral key: " + sealed.error().Message());
    return;
  }

  // Everything the answer carries is settled before the commit: the renewal
  // ID is drawn and the answer signed first, so that the record written is
  // the outcome the workload sees. A record of a delivery whose answer then
  // failed would read "released" after a restart or on another replica.
  std::optional<RenewalRecord> renewal;
  if (!rreq.renew_until.IsZero() && rreq.renew_until.After(now())) {
    auto rid = RandomBytes(32);
    if (!rid) {
      // Nothing was decided about the evidence: the release goes back.
      consume_on_exit = false;
      RecordFailure(Reason::kStore);
      log->Error("release store", {{"releaseId", id}, {"err", rid.error()}});
      WriteError(resp, 500, "cannot persist release state", Reason::kStore);
      return;
    }
    RenewalRecord nr;
    nr.id = HexEncode(*rid);
    nr.release_id = id;
    nr.req = rreq;
    nr.req.nonce.clear();
    nr.pub_key = ev.runtime_data.ephemeral_pub_key;
    nr.tee = claims->tee;
    nr.measurement = attest::NormaliseHex(claims->measurement);
    nr.renew_until = rreq.renew_until.UTC();
    renewal = std::move(nr);
  }

  attest::AttestResponse out;
  out.release_id = id;
  out.sealed = std::move(*sealed);
  if (renewal) {
    out.renewal_id = renewal->id;
    out.renew_until = renewal->renew_until;
  }
  if (!cfg->response_key.empty()) {
    attest::ResponseSigningInput in;
    in.kind = "release";
    in.id = id;
    in.recipient_pub = ev.runtime_data.ephemeral_pub_key;
    in.sealed = out.sealed;
    in.renewal_id = out.renewal_id;
    in.renew_until = out.renew_until;
    auto sig = attest::SignResponse(cfg->response_key, in);
    if (!sig) {
      // An unsigned answer would fail the agent's check, so say plainly what
      // went wrong. No token leaves: the release is burned as a failure, and
      // its record says so on every replica and after a restart.
      log->Error("response signing", {{"releaseId", id}, {"err", sig.error()}});
      fail_reason = Reason::kInternal;
      MarkFailed(id, Reason::kInternal);
      Deny(req, resp, id, &rreq, &*claims, Reason::kInternal, "cannot sign response: " + sig.error().Message());
      WriteError(resp, 500, "cannot sign response", Reason::kInternal);
      return;
    }
    out.signature = std::move(*sig);
  }

  if (Status committed = CommitRelease(id, c.claimed_at, renewal ? &*renewal : nullptr); !committed) {
    // A store fault is no verdict on the evidence: the release is handed
    // back, as after a broker fault (CommitRelease says why that cannot lead
    // to a second delivery).
    consume_on_exit = false;
    RecordFailure(Reason::kStore);
    log->Error("release store", {{"releaseId", id}, {"err", committed.error()}});
    WriteError(resp, 500, "cannot persist release state", Reason::kStore);
    return;
  }
  // The release is consumed and recorded; nothing is left to close.
  finish_guard.Dismiss();

  // Counted only now that the answer is certain to be the release.
  {
    MutexLock lk(mmu_);
    ++success_;
  }

  log->Info("attestation decision", {{"decision", "release"},
                                     {"releaseId", id},
                                     {"namespace", rreq.ns},
                                     {"agent", rreq.agent},
                                     {"session", rreq.session},
                                     {"user", rreq.user},
                                     {"tier", rreq.tier},
                                     {"tee", claims->tee},
                                     {"measurement", claims->measurement},
                                     {"debug", claims->debug_enabled},
                                     {"svn", static_cast<std::uint64_t>(claims->svn)},
                                     {"renewable", renewal.has_value()},
                                     {"remote", req.remote}});
  WriteJSON(resp, 200, out);
}

Server::ClaimResult Server::Claim(const std::string& id, const Context& ctx) {
  ClaimResult result;
  Status st = ExclusiveSection(
      [&]() TOLVEK_REQUIRES(mu_) -> Status {
        result = ClaimLocked(id);
        return Ok();
      },
      ctx);
  if (!st) {
    log->Error("release store", {{"releaseId", id}, {"err", st.error()}});
    // The section failed after the claim was taken here (its commit): whether
    // the "claim" record reached the store is unknown. Hand it back, so that
    // the release is left as it was rather than held until the claim goes
    // stale.
    if (!result.reason && !result.claimed_at.IsZero()) Finish(id, result.claimed_at, /*consume=*/false, std::nullopt);
    return ClaimResult{std::nullopt, Reason::kStore, "release store unavailable", Time()};
  }
  return result;
}

Server::ClaimResult Server::ClaimLocked(const std::string& id) {
  const Time t = now();
  Release* r = releases_.Find(id);
  if (r == nullptr) return {std::nullopt, Reason::kUnknownRelease, "unknown or expired release"};
  if (t.After(r->expires)) {
    releases_.Erase(id);
    return {std::nullopt, Reason::kExpired, "release expired"};
  }
  if (r->state == ReleaseState::kConsumed) return {r->req, Reason::kReplay, "release already consumed"};
  if (r->state == ReleaseState::kAttesting && !StuckLocked(r->claimed_at)) {
    return {r->req, Reason::kReplay, "release attestation already in progress"};
  }
  StoreEvent claim;
  claim.op = std::string(op::kClaim);
  claim.id = id;
  claim.at = t;
  if (auto st = AppendSharedLocked(claim); !st) {
    log->Error("release store", {{"releaseId", id}, {"err", st.error()}});
    return {std::nullopt, Reason::kStore, "release store unavailable"};
  }
  r = releases_.Find(id);  // the append may have applied other replicas' events
  if (r == nullptr) return {std::nullopt, Reason::kUnknownRelease, "unknown or expired release"};
  releases_.SetState(*r, ReleaseState::kAttesting);
  r->claimed_at = t;
  return {r->req, std::nullopt, "", t};
}

void Server::MarkFailed(const std::string& id, Reason reason) {
  // Best effort: the reason also travels to Finish, which writes it.
  (void)RunSection(
      [&]() TOLVEK_REQUIRES(mu_) {
        Release* r = releases_.Find(id);
        if (r != nullptr && r->state == ReleaseState::kAttesting && r->fail_reason.empty())
          r->fail_reason = Word(reason);
      },
      *ClosingContext());
}

bool Server::HoldsClaim(const Release* r, const Time& claimed_at) {
  return r != nullptr && r->state == ReleaseState::kAttesting && r->claimed_at.Equal(claimed_at);
}

void Server::Finish(const std::string& id, const Time& claimed_at, bool consume, std::optional<Reason> fail_reason) {
  // Inside the exclusive section the tables are caught up with every replica
  // and stay so until the record is written: a claim that another replica took
  // over after it went stale is not ours to close.
  bool ran = false;
  Status st = ExclusiveSection(
      [&]() TOLVEK_REQUIRES(mu_) -> Status {
        ran = true;
        const Release* r = releases_.Find(id);
        if (!HoldsClaim(r, claimed_at)) return Ok();
        StoreEvent e;
        e.id = id;
        if (!consume) {
          e.op = std::string(op::kUnclaim);
          Status w = AppendSharedLocked(e);
          if (Release* cur = releases_.Find(id); HoldsClaim(cur, claimed_at))
            releases_.SetState(*cur, ReleaseState::kPending);
          return w;
        }
        e.op = std::string(op::kConsume);
        e.reason = !r->fail_reason.empty() ? r->fail_reason
                                           : std::string(Word(fail_reason.value_or(Reason::kAttestationFailed)));
        Status w = PersistLocked(e);
        // The burn holds in memory even when the write failed.
        if (Release* cur = releases_.Find(id)) {
          releases_.SetState(*cur, ReleaseState::kConsumed);
          cur->fail_reason = e.reason;
        }
        return w;
      },
      *ClosingContext());
  if (!st) log->Error("release store", {{"releaseId", id}, {"err", st.error()}});
  if (!ran && !consume) {
    // The store could not be reached to write the hand-back. In memory the
    // release goes back all the same: a new claim here runs in the exclusive
    // section, which first catches up with what the store holds, and the
    // other replicas take the stored claim over once it is stale.
    (void)RunSection(
        [&]() TOLVEK_REQUIRES(mu_) {
          if (Release* cur = releases_.Find(id); HoldsClaim(cur, claimed_at)) {
            releases_.SetState(*cur, ReleaseState::kPending);
          }
        },
        *ClosingContext());
  }
}

Status Server::CommitRelease(const std::string& id, const Time& claimed_at, const RenewalRecord* renewal) {
  // At most once, when the store fails: the token leaves only after this
  // returns success, and the caller then hands the release back. If the
  // record did not reach the store, the release is pending again and may be
  // delivered once. If it did (a commit whose answer was lost), every later
  // claim finds it consumed: a claim runs in the exclusive section, which
  // first catches the tables up with the store (and after a failed commit
  // rebuilds them from it), so the hand-back finds the claim gone and writes
  // nothing, and a stray "unclaim" would not undo a "consume" in any case.
  // Nothing is delivered twice; at worst a release that never left reads
  // "released".
  const ContextPtr ctx = ClosingContext();
  Status st = Fail(SectionUnavailable(*ctx));
  // The token leaves only once the "consume" record is on disk.
  Status durable = DurableSection(
      [&]() TOLVEK_REQUIRES(mu_) {
        // The record is appended inside the exclusive section, so no catch-up can
        // rebuild the tables between the check of the claim and the write.
        st = ExclusiveLocked([&]() TOLVEK_REQUIRES(mu_) -> Status {
          const Release* r = releases_.Find(id);
          if (r == nullptr) return Fail("release vanished");
          // A stale claim may have been taken over (and consumed) by another replica.
          if (!HoldsClaim(r, claimed_at)) return Fail("release claim lost");
          StoreEvent e;
          e.op = std::string(op::kConsume);
          e.id = id;
          if (renewal != nullptr) e.renewal = *renewal;
          return PersistLocked(e);
        });
        if (!st) return;  // the tables still show the claim; the caller hands it back
        // Written (and, with a shared store, committed): only now do the tables
        // change, still under the same hold of the lock.
        if (Release* cur = releases_.Find(id)) {
          releases_.SetState(*cur, ReleaseState::kConsumed);
          cur->fail_reason.clear();
        }
        if (renewal != nullptr) {
          Renewal n;
          n.rec = *renewal;
          renewals_.Put(renewal->id, std::move(n));
        }
      },
      *ctx);
  if (st && !durable) return durable;
  return st;
}

void Server::Deny(const net::Request& in, net::Response& resp, const std::string& id, const attest::ReleaseRequest* req,
                  const attest::Claims* claims, Reason reason, const std::string& message) {
  RecordFailure(reason);
  std::vector<Attr> attrs{{"decision", "deny"}, {"releaseId", id}, {"reason", Word(reason)}, {"detail", message}};
  if (req != nullptr) {
    attrs.emplace_back("namespace", req->ns);
    attrs.emplace_back("agent", req->agent);
    attrs.emplace_back("session", req->session);
    attrs.emplace_back("tier", req->tier);
  }
  if (claims != nullptr) {
    attrs.emplace_back("tee", claims->tee);
    attrs.emplace_back("measurement", claims->measurement);
    attrs.emplace_back("debug", claims->debug_enabled);
    attrs.emplace_back("svn", static_cast<std::uint64_t>(claims->svn));
  }
  attrs.emplace_back("remote", in.remote);
  log->Log(Level::kWarn, "attestation decision", attrs);
  WriteError(resp, 403, message, reason);
}

}  // namespace tolvek::service
