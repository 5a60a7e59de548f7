// renew: the workload's side of one renewal.
//
//   1. Read the renewal state that `attest -renewal-state` wrote: the renewal
//      ID and the ephemeral X25519 key the release was sealed to.
//   2. GET /v1/renewals/{id}/challenge for a fresh nonce.
//   3. Build sample evidence whose reportData is SHA-512(challenge || the same
//      ephemeral public key) and POST {"evidence": ...} to /v1/renewals/{id}.
//   4. With a response key: check the signature (kind "renewal", the renewal
//      ID in both identifier fields, the challenge as nonce) before trusting
//      anything in the answer.
//   5. Open the envelope with the associated data "tolvek-renewal:" + renewal
//      ID + ":" + challenge.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attest/hex_rules.h"
#include "attest/key_files.h"
#include "attest/records.h"
#include "attest/response_signature.h"
#include "attest/sample_verifier.h"
#include "attest/seal.h"
#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "commands.h"
#include "evidence_options.h"
#include "exchange.h"
#include "net/http.h"
#include "output.h"
#include "renewal_state.h"

namespace tolvek::agent {
namespace {

// A refusal, with the service's Retry-After hint when it gave one.
int RenewRefused(const net::ClientResponse& resp) {
  if (const std::string retry = resp.Header("Retry-After"); !retry.empty()) {
    Line l("retry");
    l.W().Member("retryAfter", retry);
    l.Emit();
  }
  return Refused(resp);
}

}  // namespace

int Renew(const std::vector<std::string>& args) {
  EvidenceOptions o;
  std::string state_path;

  FlagSet flags("tolvek-agent renew");
  o.Register(flags, "bound on each exchange with the service");
  flags.String("renewal-state", &state_path, "the file that attest -renewal-state wrote");
  if (auto rc = flags.ParseCommandLine(args)) return *rc;
  std::vector<std::string> missing;
  if (state_path.empty()) missing.push_back("-renewal-state");
  if (auto rc = o.Check("renew", missing)) return *rc;

  auto state = LoadRenewalState(state_path);
  if (!state) return EmitError("-renewal-state: " + state.error().Message());
  auto keys = o.LoadKeys();
  if (!keys) return EmitError(keys.error().Message());
  const std::string& id = state->renewal_id;

  net::HttpClient client(o.Client());
  const std::string url = o.URL("/v1/renewals/" + EscapePathSegment(id));

  // The challenge.
  attest::ChallengeResponse ch;
  {
    net::ClientRequest req;
    req.method = "GET";
    req.url = url + "/challenge";
    auto resp = client.Do(req, *Context::Background(), kMaxResponseBytes);
    if (!resp) return EmitError(resp.error().Message());
    {
      Line l("challenge");
      l.W().MemberInt("status", resp->status);
      l.Emit();
    }
    if (resp->status != 200) return Refused(*resp);
    if (auto s = ReadAnswer(resp->body, ch); !s) return EmitError("challenge: " + s.error().Message());
    if (ch.nonce.empty()) return EmitError("challenge: no nonce");
  }

  auto ev = attest::BuildSampleEvidence(keys->sample, ch.nonce, state->public_key, o.Report());
  if (!ev) return EmitError("sample evidence: " + ev.error().Message());
  {
    Line l("evidence");
    l.W().Member("renewalId", id);
    l.W().Member("challenge", ch.nonce);
    l.W().Member("measurement", attest::NormaliseHex(o.measurement));
    l.W().MemberBytes("ephemeralPubKey", state->public_key);
    l.Emit();
  }

  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = attest::ToJson(attest::RenewRequest{*ev});
  auto resp = client.Do(req, *Context::Background(), kMaxResponseBytes);
  if (!resp) return EmitError(resp.error().Message());
  {
    Line l("renew");
    l.W().MemberInt("status", resp->status);
    l.Emit();
  }
  if (resp->status != 200) return RenewRefused(*resp);
  if (resp->body_truncated) return EmitError("response larger than 1 MiB");

  attest::RenewResponse rr;
  if (auto s = ReadAnswer(resp->body, rr); !s) return EmitError("response: " + s.error().Message());
  if (rr.renewal_id != id) return EmitError("response is for renewal " + Quote(rr.renewal_id) + ", not " + Quote(id));

  attest::ResponseSigningInput in;
  in.kind = "renewal";
  in.id = id;
  in.recipient_pub = state->public_key;
  in.nonce = ch.nonce;
  in.sealed = rr.sealed;
  in.renewal_id = id;
  in.renew_until = rr.renew_until;
  if (int rc = CheckSignature(keys->response_pub, in, rr.signature); rc != 0) return rc;

  auto token = attest::Open(rr.sealed, state->private_key.span(), attest::RenewalAAD(id, ch.nonce));
  if (!token) return EmitError("open sealed token: " + token.error().Message());
  EmitOpened(*token, o.show_token, rr.renew_until);
  return 0;
}

}  // namespace tolvek::agent
