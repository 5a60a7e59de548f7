// attest: the workload's side of one release.
//
//   1. Generate a fresh X25519 key pair; the token will be sealed to its
//      public half, so only this process can open it.
//   2. Build sample evidence: a report signed with the dev key whose
//      reportData is SHA-512(nonce || ephemeral public key), the binding
//      value every workload puts into its REPORT_DATA.
//   3. POST {"evidence": ...} to /v1/releases/{id}/attest.
//   4. With a response key: rebuild the signed digest from the answer and our
//      own request and check the Ed25519 signature before trusting anything
//      in the answer. Without one an on-path party could substitute its own
//      envelope (our public key is no secret), so say that it was not checked.
//   5. Open the envelope with the ephemeral private key and the associated
//      data "tolvek-release:" + release ID.
//
// The opened token is a secret: only its length is printed unless
// -show-token asks for the token itself.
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
#include "base/encoding.h"
#include "base/json.h"
#include "base/secure.h"
#include "base/text.h"
#include "base/time.h"
#include "commands.h"
#include "exchange.h"
#include "renewal_state.h"
#include "net/http.h"
#include "output.h"

namespace tolvek::agent {

namespace {

std::string AttestURL(std::string service, std::string_view release_id) {
  while (!service.empty() && service.back() == '/') service.pop_back();
  return service + "/v1/releases/" + EscapePathSegment(release_id) + "/attest";
}

}  // namespace

int Attest(const std::vector<std::string>& args) {
  std::string service, release_id, nonce, sample_key_path, measurement, response_pub_path, cacert, state_path;
  std::string tee = "sample";
  std::int64_t svn = 0;
  bool debug = false;
  bool show_token = false;
  Duration timeout = std::chrono::seconds(60);

  FlagSet flags("tolvek-agent attest");
  flags.String("service", &service, "base URL of tolvek-attest, e.g. http://127.0.0.1:8082");
  flags.String("release", &release_id, "release ID returned by the registration");
  flags.String("nonce", &nonce, "the release nonce, exactly as registered");
  flags.String("sample-key", &sample_key_path, "Ed25519 PKCS#8 PEM key that signs the sample report (DEV ONLY)");
  flags.String("measurement", &measurement, "launch measurement to report, hexadecimal");
  flags.Int("svn", &svn, "security version number to report");
  flags.Bool("debug", &debug, "report a guest with debugging enabled");
  flags.String("tee", &tee,
               "teeType of the evidence: sample, or snp/tdx to send the signed sample document to a development "
               "attestation service through -verifier trustee (DEV ONLY)");
  flags.String("attest-response-pubkey", &response_pub_path,
               "Ed25519 PEM public key of the service's response signing key; the signature must verify");
  flags.String("cacert", &cacert, "PEM file of CA certificates to trust for an HTTPS service (default: system roots)");
  flags.Bool("show-token", &show_token, "print the opened token (a secret) on standard output");
  flags.String("renewal-state", &state_path,
               "when the release is renewable, write the renewal ID and the ephemeral key here (0600) for renew");
  flags.Duration("timeout", &timeout, "bound on the whole attestation exchange");
  if (auto rc = flags.ParseCommandLine(args)) return *rc;

  std::vector<std::string> missing;
  if (service.empty()) missing.push_back("-service");
  if (release_id.empty()) missing.push_back("-release");
  if (nonce.empty()) missing.push_back("-nonce");
  if (sample_key_path.empty()) missing.push_back("-sample-key");
  if (measurement.empty()) missing.push_back("-measurement");
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    std::fprintf(stderr, "tolvek-agent attest: missing required flags: %s\n", names.c_str());
    return 2;
  }
  if (svn < 0) {
    std::fputs("tolvek-agent attest: -svn must not be negative\n", stderr);
    return 2;
  }
  if (!attest::IsHex(attest::NormaliseHex(measurement))) {
    std::fputs("tolvek-agent attest: -measurement must be hexadecimal\n", stderr);
    return 2;
  }
  if (timeout <= Duration::zero()) {
    std::fputs("tolvek-agent attest: -timeout must be positive\n", stderr);
    return 2;
  }

  // Keys first: a bad file should fail before anything is sent.
  auto sample_key = attest::LoadEd25519PrivatePEM(sample_key_path);
  if (!sample_key) return EmitError("-sample-key: " + sample_key.error().Message());
  std::optional<attest::Ed25519PublicKey> response_pub;
  if (!response_pub_path.empty()) {
    auto k = attest::LoadEd25519PublicPEM(response_pub_path);
    if (!k) return EmitError("-attest-response-pubkey: " + k.error().Message());
    response_pub = std::move(*k);
  }

  // A renewal re-attests with this same key pair: -renewal-state keeps it.
  auto eph = attest::GenerateX25519KeyPair();
  if (!eph) return EmitError("ephemeral key: " + eph.error().Message());

  attest::SampleReport report;
  report.measurement = measurement;
  report.debug = debug;
  report.svn = static_cast<std::uint64_t>(svn);
  report.issued_at = SystemNow().UnixSeconds();
  auto ev = attest::BuildSampleEvidence(*sample_key, nonce, eph->public_key, report);
  if (!ev) return EmitError("sample evidence: " + ev.error().Message());
  // A development attestation service signs claims for any report; the
  // report and its binding stay those of the sample document.
  ev->tee_type = tee;
  {
    Line l("evidence");
    l.W().Member("releaseId", release_id);
    l.W().Member("teeType", ev->tee_type);
    l.W().Member("measurement", attest::NormaliseHex(measurement));
    l.W().MemberBool("debug", debug);
    l.W().MemberUint("svn", report.svn);
    l.W().MemberBytes("ephemeralPubKey", eph->public_key);
    l.W().Member("reportData", HexEncode(ev->report_data));
    l.Emit();
  }

  net::ClientOptions co;
  co.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  co.ca_file = cacert;
  net::HttpClient client(co);
  net::ClientRequest req;
  req.method = "POST";
  req.url = AttestURL(service, release_id);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = attest::ToJson(attest::AttestRequest{*ev});
  auto resp = client.Do(req, *Context::Background(), kMaxResponseBytes);
  if (!resp) return EmitError(resp.error().Message());
  {
    Line l("attest");
    l.W().MemberInt("status", resp->status);
    l.Emit();
  }
  if (resp->status != 200) return Refused(*resp);
  if (resp->body_truncated) return EmitError("response larger than 1 MiB");

  attest::AttestResponse ar;
  {
    auto v = json::ParseFirst(resp->body);
    if (!v) return EmitError("response: " + v.error().Message());
    if (auto s = attest::ReadJson(*v, /*strict=*/false, ar); !s) return EmitError("response: " + s.error().Message());
  }
  if (ar.release_id != release_id) {
    return EmitError("response is for release " + Quote(ar.release_id) + ", not " + Quote(release_id));
  }
  // The renewal members are covered by the signature: with a response key
  // they are printed only once it verified, never as a claim of the answer's.
  auto emit_renewal = [&ar] {
    if (ar.renewal_id.empty()) return;
    Line l("renewal");
    l.W().Member("renewalId", ar.renewal_id);
    l.W().MemberTime("renewUntil", ar.renew_until);
    l.Emit();
  };
  if (!response_pub) emit_renewal();

  {
    Line l("signature");
    if (response_pub) {
      if (ar.signature.empty()) return EmitError("response carries no signature");
      attest::ResponseSigningInput in;
      in.kind = "release";
      in.id = release_id;
      in.recipient_pub = eph->public_key;
      in.sealed = ar.sealed;
      in.renewal_id = ar.renewal_id;
      in.renew_until = ar.renew_until;
      if (auto s = attest::VerifyResponse(*response_pub, in, ar.signature); !s) return EmitError(s.error().Message());
      l.W().MemberBool("checked", true);
      l.W().MemberBool("verified", true);
    } else {
      l.W().MemberBool("checked", false);
      l.W().MemberBool("present", !ar.signature.empty());
    }
    l.Emit();
  }
  if (response_pub) emit_renewal();

  auto token = attest::Open(ar.sealed, eph->private_key.span(), attest::SealAAD(release_id));
  if (!token) return EmitError("open sealed token: " + token.error().Message());
  {
    Line l("opened");
    l.W().MemberUint("tokenBytes", token->size());
    if (show_token) {
      l.SecretMember("token", AsChars(token->span()));
      l.EmitSecret();
    } else {
      l.Emit();
    }
  }
  if (!state_path.empty() && !ar.renewal_id.empty()) {
    if (auto s = SaveRenewalState(state_path, ar.renewal_id, ar.renew_until, eph->private_key); !s) {
      return EmitError("-renewal-state: " + s.error().Message());
    }
    Line l("saved");
    l.W().Member("renewalState", state_path);
    l.Emit();
  }
  return 0;
}

}  // namespace tolvek::agent
