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
#include "exchange.h"
#include "net/http.h"
#include "output.h"
#include "renewal_state.h"

namespace tolvek::agent {
namespace {

std::string RenewalURL(std::string service, std::string_view renewal_id, std::string_view suffix) {
  while (!service.empty() && service.back() == '/') service.pop_back();
  return service + "/v1/renewals/" + EscapePathSegment(renewal_id) + std::string(suffix);
}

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
  std::string service, state_path, sample_key_path, measurement, response_pub_path, cacert;
  std::int64_t svn = 0;
  bool debug = false;
  bool show_token = false;
  Duration timeout = std::chrono::seconds(60);

  FlagSet flags("tolvek-agent renew");
  flags.String("service", &service, "base URL of tolvek-attest, e.g. http://127.0.0.1:8082");
  flags.String("renewal-state", &state_path, "the file that attest -renewal-state wrote");
  flags.String("sample-key", &sample_key_path, "Ed25519 PKCS#8 PEM key that signs the sample report (DEV ONLY)");
  flags.String("measurement", &measurement, "launch measurement to report, hexadecimal");
  flags.Int("svn", &svn, "security version number to report");
  flags.Bool("debug", &debug, "report a guest with debugging enabled");
  flags.String("attest-response-pubkey", &response_pub_path,
               "Ed25519 PEM public key of the service's response signing key; the signature must verify");
  flags.String("cacert", &cacert, "PEM file of CA certificates to trust for an HTTPS service (default: system roots)");
  flags.Bool("show-token", &show_token, "print the opened token (a secret) on standard output");
  flags.Duration("timeout", &timeout, "bound on each exchange with the service");
  if (auto rc = flags.ParseCommandLine(args)) return *rc;

  std::vector<std::string> missing;
  if (service.empty()) missing.push_back("-service");
  if (state_path.empty()) missing.push_back("-renewal-state");
  if (sample_key_path.empty()) missing.push_back("-sample-key");
  if (measurement.empty()) missing.push_back("-measurement");
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    std::fprintf(stderr, "tolvek-agent renew: missing required flags: %s\n", names.c_str());
    return 2;
  }
  if (svn < 0) {
    std::fputs("tolvek-agent renew: -svn must not be negative\n", stderr);
    return 2;
  }
  if (!attest::IsHex(attest::NormaliseHex(measurement))) {
    std::fputs("tolvek-agent renew: -measurement must be hexadecimal\n", stderr);
    return 2;
  }
  if (timeout <= Duration::zero()) {
    std::fputs("tolvek-agent renew: -timeout must be positive\n", stderr);
    return 2;
  }

  auto state = LoadRenewalState(state_path);
  if (!state) return EmitError("-renewal-state: " + state.error().Message());
  auto sample_key = attest::LoadEd25519PrivatePEM(sample_key_path);
  if (!sample_key) return EmitError("-sample-key: " + sample_key.error().Message());
  std::optional<attest::Ed25519PublicKey> response_pub;
  if (!response_pub_path.empty()) {
    auto k = attest::LoadEd25519PublicPEM(response_pub_path);
    if (!k) return EmitError("-attest-response-pubkey: " + k.error().Message());
    response_pub = std::move(*k);
  }
  const std::string& id = state->renewal_id;

  net::ClientOptions co;
  co.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  co.ca_file = cacert;
  net::HttpClient client(co);

  // The challenge.
  attest::ChallengeResponse ch;
  {
    net::ClientRequest req;
    req.method = "GET";
    req.url = RenewalURL(service, id, "/challenge");
    auto resp = client.Do(req, *Context::Background(), kMaxResponseBytes);
    if (!resp) return EmitError(resp.error().Message());
    {
      Line l("challenge");
      l.W().MemberInt("status", resp->status);
      l.Emit();
    }
    if (resp->status != 200) return Refused(*resp);
    auto v = json::ParseFirst(resp->body);
    if (!v) return EmitError("challenge: " + v.error().Message());
    if (auto s = attest::ReadJson(*v, /*strict=*/false, ch); !s) return EmitError("challenge: " + s.error().Message());
    if (ch.nonce.empty()) return EmitError("challenge: no nonce");
  }

  attest::SampleReport report;
  report.measurement = measurement;
  report.debug = debug;
  report.svn = static_cast<std::uint64_t>(svn);
  report.issued_at = SystemNow().UnixSeconds();
  auto ev = attest::BuildSampleEvidence(*sample_key, ch.nonce, state->public_key, report);
  if (!ev) return EmitError("sample evidence: " + ev.error().Message());
  {
    Line l("evidence");
    l.W().Member("renewalId", id);
    l.W().Member("challenge", ch.nonce);
    l.W().Member("measurement", attest::NormaliseHex(measurement));
    l.W().MemberBytes("ephemeralPubKey", state->public_key);
    l.Emit();
  }

  net::ClientRequest req;
  req.method = "POST";
  req.url = RenewalURL(service, id, "");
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
  {
    auto v = json::ParseFirst(resp->body);
    if (!v) return EmitError("response: " + v.error().Message());
    if (auto s = attest::ReadJson(*v, /*strict=*/false, rr); !s) return EmitError("response: " + s.error().Message());
  }
  if (rr.renewal_id != id) return EmitError("response is for renewal " + Quote(rr.renewal_id) + ", not " + Quote(id));

  {
    Line l("signature");
    if (response_pub) {
      if (rr.signature.empty()) return EmitError("response carries no signature");
      attest::ResponseSigningInput in;
      in.kind = "renewal";
      in.id = id;
      in.recipient_pub = state->public_key;
      in.nonce = ch.nonce;
      in.sealed = rr.sealed;
      in.renewal_id = id;
      in.renew_until = rr.renew_until;
      if (auto s = attest::VerifyResponse(*response_pub, in, rr.signature); !s) return EmitError(s.error().Message());
      l.W().MemberBool("checked", true);
      l.W().MemberBool("verified", true);
    } else {
      l.W().MemberBool("checked", false);
      l.W().MemberBool("present", !rr.signature.empty());
    }
    l.Emit();
  }

  auto token = attest::Open(rr.sealed, state->private_key.span(), attest::RenewalAAD(id, ch.nonce));
  if (!token) return EmitError("open sealed token: " + token.error().Message());
  Line l("opened");
  l.W().MemberUint("tokenBytes", token->size());
  l.W().MemberTime("renewUntil", rr.renew_until);
  if (show_token) {
    l.SecretMember("token", AsChars(token->span()));
    l.EmitSecret();
  } else {
    l.Emit();
  }
  return 0;
}

}  // namespace tolvek::agent
