// Micro-benchmarks of attestation-token verification, one per algorithm, each
// beside the bare OpenSSL verify of the same signature over the same signing
// input, with the ratio (ours / bare) of the median CPU times at the end.
//
//   VerifyJws<alg>   split, base64url-decode header/signature/payload, read the
//                    header, pick the key by kid, verify, return the payload
//   Bare<alg>        one EVP verify with the key already parsed and the
//                    signature already in the form OpenSSL takes (DER for
//                    ECDSA), digests fetched once
#include <benchmark/benchmark.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "attest/trustee/jws.h"
#include "attest/trustee/token_signer.h"
#include "base/encoding.h"
#include "median_reporter.h"

namespace {

using namespace tolvek;
using namespace tolvek::attest;

// A token of typical size: the claims of an SNP attestation.
const std::string kClaims =
    R"({"iss":"https://trustee.example","iat":1800000000,"nbf":1800000000,"exp":1800000300,"tee":"snp",)"
    R"("tcb-status":{"snp.measurement":")" +
    std::string(96, 'a') + R"(","snp.host_data":")" + std::string(64, 'b') +
    R"(","snp.policy_debug_allowed":0,"snp.reported_tcb_snp":3,"snp.policy_abi_major":1,"snp.report_data":")" +
    std::string(128, 'c') + R"("}})";

struct Case {
  TokenSigningKey key;
  std::string token;
  KeySet set;
  std::string input;  // header.payload
  Bytes bare_sig;     // the signature as OpenSSL verifies it
  const EVP_MD* md = nullptr;
  int padding = 0;
};

const EVP_MD* Md(const char* name) {
  static std::map<std::string, EVP_MD*> mds;
  auto& m = mds[name];
  if (m == nullptr) m = EVP_MD_fetch(nullptr, name, nullptr);
  return m;
}

Case& Get(JwsAlg alg) {
  static std::map<JwsAlg, Case> cases;
  auto it = cases.find(alg);
  if (it != cases.end()) return it->second;
  Case c;
  c.key = *TokenSigningKey::Generate(alg);
  c.token = *c.key.SignCompact(kClaims, "bench");
  c.set.by_kid["bench"] = c.key.Public();
  c.set.all.push_back(c.key.Public());
  c.input = c.token.substr(0, c.token.rfind('.'));
  c.bare_sig = *c.key.Sign(AsBytes(c.input), SignOptions{.ecdsa_der = true});
  switch (alg) {
    case JwsAlg::kRs256:
      c.md = Md("SHA2-256");
      c.padding = RSA_PKCS1_PADDING;
      break;
    case JwsAlg::kPs256:
      c.md = Md("SHA2-256");
      c.padding = RSA_PKCS1_PSS_PADDING;
      break;
    case JwsAlg::kEs256:
      c.md = Md("SHA2-256");
      break;
    case JwsAlg::kEs384:
      c.md = Md("SHA2-384");
      break;
    default:
      break;
  }
  return cases.emplace(alg, std::move(c)).first->second;
}

void VerifyJwsBench(benchmark::State& st, JwsAlg alg) {
  Case& c = Get(alg);
  for (auto _ : st) {
    auto p = VerifyJws(c.token, c.set);
    if (!p) st.SkipWithError("verify failed");
    benchmark::DoNotOptimize(p);
  }
}

// What a careful direct caller does per token: one verify context on the
// parsed key, digest over the signing input, the signature check.
void BareBench(benchmark::State& st, JwsAlg alg) {
  Case& c = Get(alg);
  EVP_PKEY* pkey = c.key.Pkey().get();
  for (auto _ : st) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit_ex(ctx.get(), &pctx, c.md != nullptr ? EVP_MD_get0_name(c.md) : nullptr, nullptr,
                                      nullptr, pkey, nullptr) == 1;
    if (ok && c.padding != 0) {
      ok = EVP_PKEY_CTX_set_rsa_padding(pctx, c.padding) == 1;
      if (ok && c.padding == RSA_PKCS1_PSS_PADDING) {
        ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
      }
    }
    ok = ok && EVP_DigestVerify(ctx.get(), c.bare_sig.data(), c.bare_sig.size(),
                                reinterpret_cast<const unsigned char*>(c.input.data()), c.input.size()) == 1;
    if (!ok) st.SkipWithError("bare verify failed");
    benchmark::DoNotOptimize(ok);
  }
}

#define TRUSTEE_BENCH(name, fn, alg) \
  BENCHMARK_CAPTURE(fn, name, alg)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.2)
TRUSTEE_BENCH(EdDSA, VerifyJwsBench, JwsAlg::kEdDsa);
TRUSTEE_BENCH(EdDSA, BareBench, JwsAlg::kEdDsa);
TRUSTEE_BENCH(ES256, VerifyJwsBench, JwsAlg::kEs256);
TRUSTEE_BENCH(ES256, BareBench, JwsAlg::kEs256);
TRUSTEE_BENCH(ES384, VerifyJwsBench, JwsAlg::kEs384);
TRUSTEE_BENCH(ES384, BareBench, JwsAlg::kEs384);
TRUSTEE_BENCH(RS256, VerifyJwsBench, JwsAlg::kRs256);
TRUSTEE_BENCH(RS256, BareBench, JwsAlg::kRs256);
TRUSTEE_BENCH(PS256, VerifyJwsBench, JwsAlg::kPs256);
TRUSTEE_BENCH(PS256, BareBench, JwsAlg::kPs256);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nratio of median CPU time, ours / bare OpenSSL primitives (goal <= 1.15):\n");
  for (const char* alg : {"EdDSA", "ES256", "ES384", "RS256", "PS256"}) {
    double ours = -1, bare = -1;
    for (const auto& [k, v] : reporter.medians) {
      if (k.starts_with(std::string("VerifyJwsBench/") + alg)) ours = v;
      if (k.starts_with(std::string("BareBench/") + alg)) bare = v;
    }
    if (ours <= 0 || bare <= 0) continue;
    std::printf("  VerifyJws%-5s %10.0f ns / %10.0f ns = %.2f\n", alg, ours, bare, ours / bare);
  }
  return 0;
}
