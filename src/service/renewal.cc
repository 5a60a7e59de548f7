// GET /v1/renewals/{id}/challenge and POST /v1/renewals/{id}: a workload that
// holds a renewal fetches a fresh challenge, re-attests with the same
// ephemeral key and gets a new sealed token, one attempt at a time and at most
// one attempt per interval.
#include <algorithm>
#include <chrono>
#include <cstdint>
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

// HandleChallenge sets a challenge's expiry this far after its issue time.
constexpr auto kChallengeLifetime = std::chrono::minutes(5);
// The budget for verification and token minting together, taken from the request's own context.
constexpr auto kRenewDeadline = std::chrono::seconds(30);
constexpr std::size_t kChallengeBytes = 32;

}  // namespace

// An RNG failure is passed through unchanged; HandleChallenge turns it into a 500.
Result<std::string> NewChallengeNonce() {
  auto b = RandomBytes(kChallengeBytes);
  if (!b) return std::unexpected(b.error());
  return Base64UrlEncode(*b);
}

void Server::HandleChallenge(net::Request& req, net::Response& resp) {
  const std::string id = req.PathValue("id");
  auto nonce = NewChallengeNonce();
  if (!nonce) {
    WriteError(resp, 500, "rng failure", Reason::kInternal);
    return;
  }
  const Time t = now();
  const Time exp = t.Add(kChallengeLifetime);
  // The ledger's verdict is checked in order: a refusal reason first, then whether storing the
  // challenge failed.
  ChallengeResult c = ledger_.NewChallenge(id, *nonce, t, exp, *SectionContext(req.context));
  if (c.refused == Reason::kUnknownRenewal) {
    WriteError(resp, 404, "unknown renewal", Reason::kUnknownRenewal);
  } else if (c.refused == Reason::kRenewalEnded) {
    WriteError(resp, 410, "renewal period ended", Reason::kRenewalEnded);
  } else if (!c.stored) {
    log->Error("release store", {{"renewalId", id}, {"err", c.stored.error()}});
    WriteError(resp, 500, "cannot persist challenge", Reason::kStore);
  } else {
    WriteJSON(resp, 200, attest::ChallengeResponse{std::move(*nonce), exp.UTC()});
  }
}

// Every refusal goes through here: it is counted by reason, logged at WARN with what is known of
// the renewal and the claims, then answered. rec is null when the body was malformed or the
// renewal is unknown.
void Server::DenyRenewal(const net::Request& in, net::Response& resp, int status, const RenewalRecord* rec,
                          const attest::Claims* claims,
                         Reason reason, const std::string& message) {
  RecordRenewalFailure(reason);
  std::vector<Attr> attrs{{"decision", "deny"}, {"reason", Word(reason)}, {"detail", message}};
  if (rec != nullptr) {
    attrs.emplace_back("renewalId", rec->id);
    attrs.emplace_back("releaseId", rec->release_id);
    attrs.emplace_back("namespace", rec->req.ns);
    attrs.emplace_back("agent", rec->req.agent);
    attrs.emplace_back("session", rec->req.session);
    attrs.emplace_back("tier", rec->req.tier);
  }
  if (claims != nullptr) {
    attrs.emplace_back("tee", claims->tee);
    attrs.emplace_back("measurement", claims->measurement);
    attrs.emplace_back("debug", claims->debug_enabled);
    attrs.emplace_back("svn", static_cast<std::uint64_t>(claims->svn));
  }
  attrs.emplace_back("remote", in.remote);
  log->Log(Level::kWarn, "renewal decision", attrs);
  WriteError(resp, status, message, reason);
}

void Server::HandleRenew(net::Request& req, net::Response& resp) {
  const std::string id = req.PathValue("id");
  // One snapshot of the verifier, the reference values and the signing key
  // for the whole request: a reload meanwhile does not change them under it.
  const std::shared_ptr<const Reloadable> cfg = Current();

  attest::RenewRequest body;
  {
    bool ok = false;
    // Both a parse failure and a read failure into the request type give the same 400.
    if (auto v = json::ParseFirst(req.body)) ok = attest::ReadJson(*v, /*strict=*/false, body).has_value();
    if (!ok) {
      DenyRenewal(req, resp, 400, nullptr, nullptr, Reason::kMalformed, "invalid JSON");
      return;
    }
  }
  const attest::Evidence& ev = body.evidence;

  const Time t = now();
  // A nonzero status is the refusal's HTTP status. On success the attempt stays open until
  // EndRenewal, which blocks a second concurrent attempt.
  RenewalClaim c =
      ledger_.ClaimRenewal(id, ev.runtime_data.ephemeral_pub_key, t, min_renew_interval, *SectionContext(req.context));
  if (c.status != 0) {
    // Retry-After is sent only when the ledger gave a positive wait, for example a try inside the
    // minimum interval.
    if (c.retry_after > Duration::zero()) resp.SetHeader("Retry-After", RetryAfterSeconds(c.retry_after));
    // Record details are logged only when a record came back and the status is not 404.
    const RenewalRecord* rec = (c.status != 404 && c.record) ? &*c.record : nullptr;
    DenyRenewal(req, resp, c.status, rec, nullptr, c.reason, c.message);
    return;
  }
  const RenewalRecord& rec = *c.record;

  // The attempt ends however this handler ends, throws included.
  ScopeExit finish([this, &id] { ledger_.EndRenewal(id); });

  auto ctx = Context::WithTimeout(req.context, kRenewDeadline);

  // The evidence must answer the challenge that the claim returned, so an old challenge fails
  // here.
  auto claims = cfg->verifier->Verify(*ctx, ev, c.challenge);
  if (!claims) {
    const Reason reason = ReasonOf(claims.error());
    // An unreachable verifier is a 503 with the verifier's retry hint, not a deny decision, and is
    // logged at ERROR.
    if (reason == Reason::kVerifierUnavailable) {
      RecordRenewalFailure(Reason::kVerifierUnavailable);
      log->Error("verifier unavailable", {{"renewalId", id}, {"err", claims.error()}});
      SetVerifierRetryAfter(resp, claims.error());
      WriteError(resp, 503, "verifier unavailable", Reason::kVerifierUnavailable);
      return;
    }
    DenyRenewal(req, resp, 403, &rec, nullptr, reason, claims.error().Message());
    return;
  }
  if (claims->tee != rec.tee) {
    DenyRenewal(req, resp, 403, &rec, &*claims, Reason::kTee, "TEE type differs from the initial attestation");
    return;
  }
  const std::string measurement = attest::NormaliseHex(claims->measurement);
  // A length mismatch is rejected before the constant-time comparison.
  if (measurement.size() != rec.measurement.size() || !ConstantTimeEqual(measurement, rec.measurement)) {
    DenyRenewal(req, resp, 403, &rec, &*claims, Reason::kMeasurement, "measurement differs from the initial attestation");
    return;
  }
  // Appraisal uses this request's reference values, so a reload that narrows the policy stops
  // later renewals.
  if (auto st = attest::Appraise(cfg->refs.get(), *claims); !st) {
    DenyRenewal(req, resp, 403, &rec, &*claims, ReasonOf(st.error()), st.error().Message());
    return;
  }

  // The lifetime runs from the minting time, not from the start of the request.
  const Time minted_at = now();
  const std::int64_t left = std::chrono::duration_cast<std::chrono::seconds>(rec.renew_until.Sub(minted_at)).count();
  // For example, a requested ttl of 3600 with renew_until 90.4 s away gives left 90 (truncated)
  // and ttl 90. With 0.6 s left, left is 0 and the attempt ends with 410.
  const std::int64_t ttl = std::min(rec.req.ttl_seconds, left);
  if (ttl < 1) {
    DenyRenewal(req, resp, 410, &rec, &*claims, Reason::kRenewalEnded, "renewal period ended");
    return;
  }

  attest::ReleaseRequest mint_req = rec.req;
  mint_req.ttl_seconds = ttl;
  // Minting shares the same 30-second context as verification.
  auto token = MintToken(*http_client, broker_url, broker_token, mint_req, *ctx);
  if (!token) {
    RecordRenewalFailure(Reason::kBroker);
    log->Error("identity broker error", {{"renewalId", id}, {"err", token.error()}});
    WriteError(resp, 502, "identity broker unavailable", Reason::kBroker);
    return;
  }

  // The AAD binds the sealed token to this renewal id and challenge, under the workload's recorded
  // key.
  auto sealed = attest::Seal(rec.pub_key, token->span(), attest::RenewalAAD(id, c.challenge));
  token->Clear();  // the plain token never outlives sealing
  if (!sealed) {
    DenyRenewal(req, resp, 500, &rec, &*claims, Reason::kInternal, "cannot seal: " + sealed.error().Message());
    return;
  }

  // The answer is signed before the renewal is recorded: a recorded renewal
  // whose answer then failed would count as delivered on every replica.
  attest::RenewResponse out;
  out.renewal_id = id;
  out.sealed = std::move(*sealed);
  out.renew_until = rec.renew_until.UTC();
  if (!cfg->response_key.empty()) {
    attest::ResponseSigningInput in;
    in.kind = "renewal";
    in.id = id;
    in.recipient_pub = rec.pub_key;
    in.nonce = c.challenge;
    in.sealed = out.sealed;
    in.renewal_id = id;
    in.renew_until = out.renew_until;
    auto sig = attest::SignResponse(cfg->response_key, in);
    if (!sig) {
      // An unsigned answer would fail the agent's check, so say plainly what
      // went wrong; nothing is recorded and no token leaves.
      RecordRenewalFailure(Reason::kInternal);
      log->Error("response signing", {{"renewalId", id}, {"err", sig.error()}});
      WriteError(resp, 500, "cannot sign response", Reason::kInternal);
      return;
    }
    out.signature = std::move(*sig);
  }

  // Recording comes last, after signing. If it fails, the sealed token is dropped with a 500, and
  // the attempt still ends through finish.
  const Status recorded = ledger_.RecordRenewal(id, minted_at);
  if (!recorded) {
    RecordRenewalFailure(Reason::kStore);
    log->Error("release store", {{"renewalId", id}, {"err", recorded.error()}});
    WriteError(resp, 500, "cannot persist renewal", Reason::kStore);
    return;
  }

  // Counted only here, after the renewal was recorded; every earlier way out counts a failure or
  // sends nothing.
  counters_.CountRenewSuccess();

  log->Info("renewal decision", {{"decision", "renew"},
                                 {"renewalId", id},
                                 {"releaseId", rec.release_id},
                                 {"namespace", rec.req.ns},
                                 {"agent", rec.req.agent},
                                 {"session", rec.req.session},
                                 {"user", rec.req.user},
                                 {"tier", rec.req.tier},
                                 {"tee", claims->tee},
                                 {"measurement", claims->measurement},
                                 {"ttlSeconds", ttl},
                                 {"renewUntil", rec.renew_until.UTC().Format()},
                                 {"remote", req.remote}});

  WriteJSON(resp, 200, out);
}

}  // namespace tolvek::service
