// The sections of a renewal's life: its challenges, the admission of an
// attempt, the record of a renewal and the end of an attempt.
#include <string>
#include <utility>

#include "base/secure.h"
#include "service/ledger/release_ledger.h"

namespace tolvek::service {

namespace {
// ClaimRenewalLocked uses this when the caller's minimum interval is zero or negative, both as the
// spacing between attempts and as the retry hint.
constexpr Duration kDefaultRenewInterval = std::chrono::seconds(30);
}  // namespace

// Looks the renewal up, catching up with the store when it is not known locally. It refuses with a
// reason when the renewal is unknown or t is past renew_until. Otherwise it appends a "challenge"
// record, and only if that append succeeded does it store the nonce and expiry on the local entry.
// A failed append leaves refused empty and stored holding the error.
ChallengeResult ReleaseLedger::NewChallengeLocked(const std::string& id, const std::string& nonce, const Time& t,
                                                  const Time& exp) {
  ChallengeResult out{std::nullopt, Ok()};
  auto r = LookupRenewalLocked(id);
  if (!r) {
    out.refused = Reason::kUnknownRenewal;
    return out;
  }
  // Strictly after: a request made exactly at renew_until still gets a challenge.
  if (t.After(r->rec.renew_until)) {
    out.refused = Reason::kRenewalEnded;
    return out;
  }
  StoreEvent e;
  e.op = std::string(op::kChallenge);
  e.id = id;
  e.nonce = nonce;
  e.expires = exp;
  out.stored = AppendSharedLocked(e);
  // The append may have applied other replicas' records: look again.
  Renewal* cur = out.stored ? renewals_.Find(id) : nullptr;
  if (cur != nullptr) {
    cur->challenge = nonce;
    cur->challenge_exp = exp;
  }
  return out;
}

ChallengeResult ReleaseLedger::NewChallenge(const std::string& id, const std::string& nonce, const Time& t,
                                            const Time& exp, const Context& ctx) {
  // Starts as a failure, so if RunSection cannot take the tables within ctx and never runs the
  // body, the caller sees the section-unavailable error.
  ChallengeResult out{std::nullopt, Fail(SectionUnavailable(ctx))};
  RunSection([&]() TOLVEK_REQUIRES(mu_) { out = NewChallengeLocked(id, nonce, t, exp); }, ctx);
  return out;
}

RenewalClaim ReleaseLedger::ClaimRenewal(const std::string& id, const Bytes& pub, const Time& t,
                                         Duration min_interval, const Context& ctx) {
  RenewalClaim result;
  Status st = ExclusiveSection(
      [&]() TOLVEK_REQUIRES(mu_) -> Status {
        result = ClaimRenewalLocked(id, pub, t, min_interval);
        return Ok();
      },
      ctx);
  // A failed exclusive section overrides whatever the body decided with a 503 store refusal,
  // keeping only the record the body may have copied.
  if (!st) {
    log_().Error("release store", {{"renewalId", id}, {"err", st.error()}});
    RenewalClaim failed;
    failed.status = 503;
    failed.reason = Reason::kStore;
    failed.message = "release store unavailable";
    failed.record = std::move(result.record);
    return failed;
  }
  return result;
}

RenewalClaim ReleaseLedger::ClaimRenewalLocked(const std::string& id, const Bytes& pub, const Time& t,
                                               Duration min_interval) {
  RenewalClaim c;
  // Each refusal clears the challenge, so a refused claim never hands out a nonce; c.record, if
  // already copied, stays in the returned answer.
  auto refuse = [&c](int status, Reason reason, std::string message, Duration retry = Duration::zero()) {
    c.status = status;
    c.reason = reason;
    c.message = std::move(message);
    c.retry_after = retry;
    c.challenge.clear();
    return c;
  };
  Renewal* r = renewals_.Find(id);
  if (r == nullptr) return refuse(404, Reason::kUnknownRenewal, "unknown renewal");
  c.record = r->rec;
  if (t.After(r->rec.renew_until)) return refuse(410, Reason::kRenewalEnded, "renewal period ended");
  // A length mismatch refuses before the constant-time comparison runs, so ConstantTimeEqual only
  // ever sees keys of equal size.
  if (pub.size() != r->rec.pub_key.size() || !ConstantTimeEqual(pub, r->rec.pub_key)) {
    return refuse(403, Reason::kBinding, "ephemeral key differs from the initially attested key");
  }
  const Duration interval = min_interval > Duration::zero() ? min_interval : kDefaultRenewInterval;
  // Without a shared store an in-flight mark never goes stale.
  if (r->in_flight && !StuckLocked(r->in_flight_at)) {
    return refuse(429, Reason::kRateLimited, "renewal already in progress", interval);
  }
  if (!r->last_attempt.IsZero()) {
    const Duration since = t.Sub(r->last_attempt);
    // With an interval of 30s and a last attempt 12s ago, the claim is refused with 429 and
    // retry_after 18s.
    if (since < interval) {
      return refuse(429, Reason::kRateLimited, "at most one renewal per " + FormatDuration(interval), interval - since);
    }
  }
  // A challenge counts while t is not after its expiry, so at exactly challenge_exp it is still
  // outstanding.
  const bool outstanding = !r->challenge.empty() && !t.After(r->challenge_exp);
  const std::string challenge = outstanding ? r->challenge : std::string();

  StoreEvent e;
  e.op = std::string(op::kRenewClaim);
  e.id = id;
  e.at = t;
  // The record carries whether this claim spent a challenge.
  e.consumed = outstanding;
  if (auto st = AppendSharedLocked(e); !st) return refuse(503, Reason::kStore, "release store unavailable");
  // Inside the exclusive section the append only stages the record, but look
  // the entry up again in case it applied other replicas' records.
  r = renewals_.Find(id);
  if (r == nullptr) return refuse(404, Reason::kUnknownRenewal, "unknown renewal");
  // The attempt time is set and the challenge cleared even when no challenge was outstanding, so a
  // claim without one still spends its rate-limit slot and the next claim needs a fresh challenge.
  r->last_attempt = t;
  r->challenge.clear();
  r->challenge_exp = Time();
  if (!outstanding) return refuse(403, Reason::kNonce, "no outstanding (unexpired) challenge; fetch a new one");
  // Only an accepted claim is marked in flight; EndRenewalLocked clears the mark.
  r->in_flight = true;
  r->in_flight_at = t;
  c.challenge = challenge;
  return c;
}

Status ReleaseLedger::RecordRenewalLocked(const std::string& id, const Time& minted_at) {
  StoreEvent e;
  e.op = std::string(op::kRenew);
  e.id = id;
  e.at = minted_at;
  // Goes through PersistLocked rather than the coordination append, and the counters change only
  // after the write succeeded.
  Status recorded = PersistLocked(e);
  // Looked up after the write, which may have applied other replicas' records.
  Renewal* r = recorded ? renewals_.Find(id) : nullptr;
  if (r != nullptr) {
    r->rec.last_renewal = minted_at;
    ++r->rec.renewals;
  }
  return recorded;
}

Status ReleaseLedger::RecordRenewal(const std::string& id, const Time& minted_at) {
  const ContextPtr ctx = ClosingContext();
  Status recorded = Fail(SectionUnavailable(*ctx));
  // The renewed token leaves only once the "renew" record is on disk.
  Status durable = DurableSection([&]() TOLVEK_REQUIRES(mu_) { recorded = RecordRenewalLocked(id, minted_at); }, *ctx);
  // A successful body is not enough: if the durable wait fails, that error is returned; a body
  // error is kept as it is.
  if (recorded && !durable) recorded = durable;
  return recorded;
}

Status ReleaseLedger::EndRenewalLocked(const std::string& id) {
  // The local in-flight mark is cleared before the append and whatever its outcome, so a failed
  // append still frees the renewal on this replica.
  if (Renewal* r = renewals_.Find(id)) {
    r->in_flight = false;
    r->in_flight_at = Time();
  }
  StoreEvent e;
  e.op = std::string(op::kRenewFinish);
  e.id = id;
  return AppendSharedLocked(e);
}

void ReleaseLedger::EndRenewal(const std::string& id) {
  const ContextPtr ctx = ClosingContext();
  Status st = Fail(SectionUnavailable(*ctx));
  RunSection([&]() TOLVEK_REQUIRES(mu_) { st = EndRenewalLocked(id); }, *ctx);
  // Failures are only logged, since EndRenewal has no result to carry them.
  if (!st) log_().Error("release store", {{"renewalId", id}, {"err", st.error()}});
}

}  // namespace tolvek::service
