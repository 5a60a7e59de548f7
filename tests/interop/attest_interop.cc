// attest_interop: a test-only command-line front to the attestation formats.
//
//   genkey-x25519                                   {"private":b64,"public":b64}
//   seal <recipient-pub-b64> <aad> <plaintext>      Envelope JSON
//   open <recipient-priv-b64> <aad> <envelope-json> the plaintext
//   report-data <nonce> <pub-b64>                   binding value, hex
//   digest <signing inputs>                         response digest, hex
//   sign <key.pem> <signing inputs>                 {"digest":hex,"signature":b64}
//   verify-response <pub.pem> <sig-b64> <signing inputs>   "ok"
//   sample-evidence <key.pem> <nonce> <pub-b64> <measurement> <svn> <debug> <issuedAt>
//                                                   Evidence JSON
//   verify-sample <pub.pem> <nonce> <evidence-file> [<now-unix-seconds>]
//                                                   Claims JSON
//
// <signing inputs> are: <kind> <id> <recipient-pub-b64> <nonce> <envelope-json>
// <renewal-id> <renew-until RFC 3339 or "">.
//
// Success prints the result on stdout and exits 0; a refusal prints the error
// text on stdout and exits 1; a usage error exits 2.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "attest/binding.h"
#include "base/file_read.h"
#include "attest/key_files.h"
#include "attest/records.h"
#include "attest/response_signature.h"
#include "attest/sample_verifier.h"
#include "attest/seal.h"
#include "base/json.h"
#include "base/log.h"

namespace tolvek::attest {
namespace {

int Refuse(const Error& e) {
  std::cout << e.Message() << "\n";
  return 1;
}

int Usage() {
  std::cerr << "usage: attest_interop genkey-x25519 | seal | open | report-data | digest | sign | verify-response |"
               " sample-evidence | verify-sample ...\n";
  return 2;
}

Result<Envelope> ParseEnvelope(const std::string& text) {
  auto v = json::ParseAll(text);
  if (!v) return std::unexpected(v.error());
  Envelope env;
  if (auto s = ReadJson(*v, false, env); !s) return std::unexpected(s.error());
  return env;
}

// Reads the seven signing inputs starting at args[i].
Result<ResponseSigningInput> SigningInput(const std::vector<std::string>& args, std::size_t i) {
  if (args.size() < i + 7) return Fail("missing signing inputs");
  ResponseSigningInput in;
  in.kind = args[i];
  in.id = args[i + 1];
  auto pub = Base64Decode(args[i + 2]);
  if (!pub) return std::unexpected(pub.error());
  in.recipient_pub = std::move(*pub);
  in.nonce = args[i + 3];
  auto env = ParseEnvelope(args[i + 4]);
  if (!env) return std::unexpected(env.error());
  in.sealed = std::move(*env);
  in.renewal_id = args[i + 5];
  if (!args[i + 6].empty()) {
    auto t = ParseTime(args[i + 6]);
    if (!t) return std::unexpected(t.error());
    in.renew_until = *t;
  }
  return in;
}

int Run(const std::vector<std::string>& a) {
  if (a.empty()) return Usage();
  const std::string& cmd = a[0];

  if (cmd == "genkey-x25519") {
    auto kp = GenerateX25519KeyPair();
    if (!kp) return Refuse(kp.error());
    json::Writer w;
    w.BeginObject();
    w.MemberBytes("private", kp->private_key.span());
    w.MemberBytes("public", kp->public_key);
    w.EndObject();
    std::cout << w.str() << "\n";
    return 0;
  }
  if (cmd == "seal" && a.size() == 4) {
    auto pub = Base64Decode(a[1]);
    if (!pub) return Refuse(pub.error());
    auto env = Seal(*pub, AsBytes(a[3]), AsBytes(a[2]));
    if (!env) return Refuse(env.error());
    std::cout << ToJson(*env) << "\n";
    return 0;
  }
  if (cmd == "open" && a.size() == 4) {
    auto priv = Base64Decode(a[1]);
    if (!priv) return Refuse(priv.error());
    auto env = ParseEnvelope(a[3]);
    if (!env) return Refuse(env.error());
    auto plain = Open(*env, *priv, AsBytes(a[2]));
    if (!plain) return Refuse(plain.error());
    std::cout << AsChars(plain->span());
    return 0;
  }
  if (cmd == "report-data" && a.size() == 3) {
    auto pub = Base64Decode(a[2]);
    if (!pub) return Refuse(pub.error());
    std::cout << HexEncode(ReportData(a[1], *pub)) << "\n";
    return 0;
  }
  if (cmd == "digest" && a.size() == 8) {
    auto in = SigningInput(a, 1);
    if (!in) return Refuse(in.error());
    std::cout << HexEncode(in->Message()) << "\n";
    return 0;
  }
  if (cmd == "sign" && a.size() == 9) {
    auto key = LoadEd25519PrivatePEM(a[1]);
    if (!key) return Refuse(key.error());
    auto in = SigningInput(a, 2);
    if (!in) return Refuse(in.error());
    auto sig = SignResponse(*key, *in);
    if (!sig) return Refuse(sig.error());
    json::Writer w;
    w.BeginObject();
    w.Member("digest", HexEncode(in->Message()));
    w.MemberBytes("signature", *sig);
    w.EndObject();
    std::cout << w.str() << "\n";
    return 0;
  }
  if (cmd == "verify-response" && a.size() == 10) {
    auto pub = LoadEd25519PublicPEM(a[1]);
    if (!pub) return Refuse(pub.error());
    auto sig = Base64Decode(a[2]);
    if (!sig) return Refuse(sig.error());
    auto in = SigningInput(a, 3);
    if (!in) return Refuse(in.error());
    if (auto s = VerifyResponse(*pub, *in, *sig); !s) return Refuse(s.error());
    std::cout << "ok\n";
    return 0;
  }
  if (cmd == "sample-evidence" && a.size() == 8) {
    auto key = LoadEd25519PrivatePEM(a[1]);
    if (!key) return Refuse(key.error());
    auto pub = Base64Decode(a[3]);
    if (!pub) return Refuse(pub.error());
    SampleReport r;
    r.measurement = a[4];
    r.svn = std::stoull(a[5]);
    r.debug = a[6] == "true";
    r.issued_at = std::stoll(a[7]);
    auto ev = BuildSampleEvidence(*key, a[2], *pub, r);
    if (!ev) return Refuse(ev.error());
    std::cout << ToJson(*ev) << "\n";
    return 0;
  }
  if (cmd == "verify-sample" && (a.size() == 4 || a.size() == 5)) {
    auto pub = LoadEd25519PublicPEM(a[1]);
    if (!pub) return Refuse(pub.error());
    auto text = ReadWholeFile(a[3]);
    if (!text) return Refuse(text.error());
    auto doc = json::ParseAll(AsChars(*text));
    if (!doc) return Refuse(doc.error());
    Evidence ev;
    if (auto s = ReadJson(*doc, false, ev); !s) return Refuse(s.error());
    // Warnings go to stderr so that stdout carries only the result.
    auto log = std::make_shared<Logger>(2);
    auto v = NewSampleVerifier(*pub, log);
    if (!v) return Refuse(v.error());
    if (a.size() == 5) {
      Time now = Time::FromUnix(std::stoll(a[4]), 0);
      (*v)->now = [now] { return now; };
    }
    auto claims = (*v)->Verify(*Context::Background(), ev, a[2]);
    if (!claims) return Refuse(claims.error());
    std::cout << ToJson(*claims) << "\n";
    return 0;
  }
  return Usage();
}

}  // namespace
}  // namespace tolvek::attest

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return tolvek::attest::Run(args);
  } catch (const std::exception& e) {  // std::stoll and friends on bad numbers
    std::cerr << "attest_interop: " << e.what() << "\n";
    return 2;
  }
}
