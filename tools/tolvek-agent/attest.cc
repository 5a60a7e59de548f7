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
#include "evidence_options.h"
#include "exchange.h"
#include "net/http.h"
#include "output.h"
#include "renewal_state.h"

namespace tolvek::agent {

int Attest(const std::vector<std::string>& args) {
  EvidenceOptions o;
  std::string release_id, nonce, state_path;
  std::string tee = "sample";

  FlagSet flags("tolvek-agent attest");
  o.Register(flags, "bound on the whole attestation exchange");
  flags.String("release", &release_id, "release ID returned by the registration");
  flags.String("nonce", &nonce, "the release nonce, exactly as registered");
  flags.String("tee", &tee,
               "teeType of the evidence: sample, or snp/tdx to send the signed sample document to a development "
               "attestation service through -verifier trustee (DEV ONLY)");
  flags.String("renewal-state", &state_path,
               "when the release is renewable, write the renewal ID and the ephemeral key here (0600) for renew");
  if (auto rc = flags.ParseCommandLine(args)) return *rc;
  std::vector<std::string> missing;
  if (release_id.empty()) missing.push_back("-release");
  if (nonce.empty()) missing.push_back("-nonce");
  if (auto rc = o.Check("attest", missing)) return *rc;

  // Keys first: a bad file should fail before anything is sent.
  auto keys = o.LoadKeys();
  if (!keys) return EmitError(keys.error().Message());

  // A renewal re-attests with this same key pair: -renewal-state keeps it.
  auto eph = attest::GenerateX25519KeyPair();
  if (!eph) return EmitError("ephemeral key: " + eph.error().Message());

  const attest::SampleReport report = o.Report();
  auto ev = attest::BuildSampleEvidence(keys->sample, nonce, eph->public_key, report);
  if (!ev) return EmitError("sample evidence: " + ev.error().Message());
  // A development attestation service signs claims for any report; the
  // report and its binding stay those of the sample document.
  ev->tee_type = tee;
  {
    Line l("evidence");
    l.W().Member("releaseId", release_id);
    l.W().Member("teeType", ev->tee_type);
    l.W().Member("measurement", attest::NormaliseHex(o.measurement));
    l.W().MemberBool("debug", o.debug);
    l.W().MemberUint("svn", report.svn);
    l.W().MemberBytes("ephemeralPubKey", eph->public_key);
    l.W().Member("reportData", HexEncode(ev->report_data));
    l.Emit();
  }

  net::HttpClient client(o.Client());
  net::ClientRequest req;
  req.method = "POST";
  req.url = o.URL("/v1/releases/" + EscapePathSegment(release_id) + "/attest");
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
  if (auto s = ReadAnswer(resp->body, ar); !s) return EmitError("response: " + s.error().Message());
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
  if (!keys->response_pub) emit_renewal();

  attest::ResponseSigningInput in;
  in.kind = "release";
  in.id = release_id;
  in.recipient_pub = eph->public_key;
  in.sealed = ar.sealed;
  in.renewal_id = ar.renewal_id;
  in.renew_until = ar.renew_until;
  if (int rc = CheckSignature(keys->response_pub, in, ar.signature); rc != 0) return rc;
  if (keys->response_pub) emit_renewal();

  auto token = attest::Open(ar.sealed, eph->private_key.span(), attest::SealAAD(release_id));
  if (!token) return EmitError("open sealed token: " + token.error().Message());
  EmitOpened(*token, o.show_token);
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
