// POST /v1/releases/{id}/attest: a workload turns a registered release into a
// sealed identity token, at most once per release.
#include <chrono>
#include <functional>
#include <memory>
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

// A sealed release waiting for its "consume" record to reach the disk.
struct Delivery {
  std::string id;
  Time claimed_at;
  attest::ReleaseRequest req;
  attest::Claims claims;
  attest::AttestResponse out;
  bool renewable = false;
  std::string remote;
};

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

  ClaimResult c = ledger_.Claim(id, *SectionContext(req.context));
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
  ScopeExit finish_guard([&] { ledger_.Finish(id, c.claimed_at, consume_on_exit, fail_reason); });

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
    ledger_.MarkFailed(id, reason);
    Deny(req, resp, id, &rreq, nullptr, reason, claims.error().Message());
    return;
  }

  if (auto st = attest::Appraise(cfg->refs.get(), *claims); !st) {
    const Reason reason = ReasonOf(st.error());
    fail_reason = reason;
    ledger_.MarkFailed(id, reason);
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
    ledger_.MarkFailed(id, Reason::kMalformed);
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
      ledger_.MarkFailed(id, Reason::kInternal);
      Deny(req, resp, id, &rreq, &*claims, Reason::kInternal, "cannot sign response: " + sig.error().Message());
      WriteError(resp, 500, "cannot sign response", Reason::kInternal);
      return;
    }
    out.signature = std::move(*sig);
  }

  // What the answer needs once the "consume" record is on disk, kept apart
  // from this request so that the answer can leave from another thread.
  auto delivery = std::make_shared<const Delivery>(
      Delivery{id, c.claimed_at, rreq, std::move(*claims), std::move(out), renewal.has_value(), req.remote});
  auto answer = [this, delivery](net::Response& r, const Status& committed) {
    const Delivery& d = *delivery;
    if (!committed) {
      // A store fault is no verdict on the evidence: the release is handed
      // back, as after a broker fault (ReleaseLedger::Commit says why that
      // cannot lead to a second delivery).
      ledger_.Finish(d.id, d.claimed_at, /*consume=*/false, std::nullopt);
      RecordFailure(Reason::kStore);
      log->Error("release store", {{"releaseId", d.id}, {"err", committed.error()}});
      WriteError(r, 500, "cannot persist release state", Reason::kStore);
      return;
    }
    // Counted only now that the answer is certain to be the release.
    counters_.CountSuccess();
    const attest::ReleaseRequest& rr = d.req;
    log->Info("attestation decision", {{"decision", "release"},
                                       {"releaseId", d.id},
                                       {"namespace", rr.ns},
                                       {"agent", rr.agent},
                                       {"session", rr.session},
                                       {"user", rr.user},
                                       {"tier", rr.tier},
                                       {"tee", d.claims.tee},
                                       {"measurement", d.claims.measurement},
                                       {"debug", d.claims.debug_enabled},
                                       {"svn", static_cast<std::uint64_t>(d.claims.svn)},
                                       {"renewable", d.renewable},
                                       {"remote", d.remote}});
    WriteJSON(r, 200, d.out);
  };

  // From here on the answer closes the claim: consumed when the commit
  // holds, handed back when it does not.
  finish_guard.Dismiss();
  // Where the server lets this thread hand its answer over, the answer leaves
  // from the journal's flusher once the record is on disk, and this thread
  // goes on to other requests instead of sleeping through the flush.
  std::function<ReleaseLedger::CommitDone()> defer;
  if (req.defer) {
    defer = [&req, answer]() -> ReleaseLedger::CommitDone {
      std::shared_ptr<net::DeferredResponse> later = req.defer();
      return [later, answer](Status committed) {
        later->Finish([answer, committed = std::move(committed)](net::Response& r) { answer(r, committed); });
      };
    };
  }
  std::optional<Status> committed = ledger_.Commit(id, c.claimed_at, renewal, defer);
  if (committed) answer(resp, *committed);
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
