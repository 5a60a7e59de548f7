// Micro-benchmarks of the attestation hot paths, each beside the bare OpenSSL
// primitives it is made of, with the ratio (ours / bare) of the median CPU
// times printed at the end:
//
//   Seal           X25519 keygen + agreement + HKDF-SHA256 + AES-256-GCM seal
//   Open           X25519 agreement + HKDF-SHA256 + AES-256-GCM open
//   SignResponse   Ed25519 sign over the 32-byte digest
//   SampleVerify   Ed25519 verify over the signed payload
//   Appraise       constant-time comparisons of pre-normalised values
//
// The "bare" versions use OpenSSL the way a straightforward caller would:
// algorithms fetched once, keys made from raw bytes per call where the
// operation needs them, HKDF through EVP_KDF.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "attest/appraisal.h"
#include "attest/response_signature.h"
#include "attest/sample_verifier.h"
#include "attest/seal.h"
#include "base/context.h"
#include "base/log.h"
#include "median_reporter.h"

namespace {

using namespace tolvek;
using namespace tolvek::attest;

// Size of the plaintext token that every Seal, Open and SigningInput uses; the bare seal sizes its
// output as this plus the 16-byte GCM tag.
constexpr std::size_t kTokenSize = 1024;
const std::string kReleaseId = "0123456789abcdef0123456789abcdef";
const std::string kNonce = "release-nonce-0123456789abcdef";

// Deleters for std::unique_ptr, so every per-iteration OpenSSL object is freed at the end of its
// scope, including when a step fails partway.
struct PkeyDel {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PctxDel {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CctxDel {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KctxDel {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct MdDel {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDel>;

// Marks the benchmark as errored through SkipWithError; the result is then reported as an error
// rather than as a timing.
void Check(bool ok, benchmark::State& st) {
  if (!ok) st.SkipWithError("OpenSSL call failed");
}

// Fetched once, as a careful caller would.
const EVP_CIPHER* Gcm() {
  // Function-local statics are fetched on the first call and kept for the whole process, so no
  // iteration pays the fetch cost; a failed fetch stays null, and every later init on it fails
  // into Check.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}
EVP_KDF* Hkdf() {
  static EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return k;
}

// Derives a 32-byte key from a 32-byte X25519 secret and a 64-byte salt; the info length of 16 is
// the exact character count of the label, without its terminator, and a digest length of 0 lets
// OpenSSL take the string's own length.
bool BareHkdf(const std::uint8_t* shared, const std::uint8_t* salt, std::uint8_t* out) {
  std::unique_ptr<EVP_KDF_CTX, KctxDel> kctx(EVP_KDF_CTX_new(Hkdf()));
  char digest[] = "SHA256";
  char info[] = "tolvek-attest-v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(shared), 32),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt), 64),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 16),
      OSSL_PARAM_construct_end(),
  };
  // A null context short-circuits before EVP_KDF_derive, so an allocation failure returns false
  // instead of dereferencing null.
  return kctx && EVP_KDF_derive(kctx.get(), out, 32, params) == 1;
}

// X25519 agreement of the own private key with the peer public key into a 32-byte buffer; len is
// in/out and starts at the buffer size.
bool BareDerive(EVP_PKEY* own, EVP_PKEY* peer, std::uint8_t* shared) {
  std::unique_ptr<EVP_PKEY_CTX, PctxDel> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  std::size_t len = 32;
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer) == 1 &&
         EVP_PKEY_derive(ctx.get(), shared, &len) == 1;
}

// ------------------------------------------------------------------ Seal --

void BM_Seal(benchmark::State& st) {
  // Key pair, token and AAD are made before the timing loop, so only the per-call work is
  // measured.
  auto r = GenerateX25519KeyPair().value();
  Bytes token(kTokenSize, 'x');
  Bytes aad = SealAAD(kReleaseId);
  for (auto _ : st) {
    auto env = Seal(r.public_key, token, aad);
    Check(env.has_value(), st);
    benchmark::DoNotOptimize(env);
  }
}

void BM_SealBare(benchmark::State& st) {
  auto r = GenerateX25519KeyPair().value();
  Bytes token(kTokenSize, 'x');
  Bytes aad = SealAAD(kReleaseId);
  for (auto _ : st) {
    Pkey peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, r.public_key.data(), 32));
    Pkey eph(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    // salt holds the ephemeral public key in bytes 0..31 and the recipient public key in bytes
    // 32..63.
    std::uint8_t shared[32], salt[64], key[32], nonce[12];
    std::size_t len = 32;
    bool ok = peer && eph && BareDerive(eph.get(), peer.get(), shared) &&
              EVP_PKEY_get_raw_public_key(eph.get(), salt, &len) == 1;
    // The copy runs even when an earlier step failed; that is harmless because ok gates every
    // later step.
    std::copy(r.public_key.begin(), r.public_key.end(), salt + 32);
    ok = ok && BareHkdf(shared, salt, key) && RAND_bytes(nonce, 12) == 1;
    // Output layout: kTokenSize bytes of ciphertext, then the tag at offset kTokenSize; GCM adds
    // no padding, so Final writes nothing after the second update's 1024 bytes.
    Bytes ct(kTokenSize + 16);
    std::unique_ptr<EVP_CIPHER_CTX, CctxDel> c(EVP_CIPHER_CTX_new());
    int n = 0, f = 0;
    // The first update, with a null output, feeds the AAD; it must come before any plaintext.
    ok = ok && EVP_EncryptInit_ex2(c.get(), Gcm(), key, nonce, nullptr) == 1 &&
         EVP_EncryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_EncryptUpdate(c.get(), ct.data(), &n, token.data(), static_cast<int>(token.size())) == 1 &&
         EVP_EncryptFinal_ex(c.get(), ct.data() + n, &f) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, ct.data() + kTokenSize) == 1;
    // Secrets are wiped on every iteration, so the bare timing includes the same cleanup cost.
    OPENSSL_cleanse(shared, sizeof shared);
    OPENSSL_cleanse(key, sizeof key);
    Check(ok, st);
    benchmark::DoNotOptimize(ct);
  }
}

// ------------------------------------------------------------------ Open --

void BM_Open(benchmark::State& st) {
  auto r = GenerateX25519KeyPair().value();
  Bytes aad = SealAAD(kReleaseId);
  // The envelope is sealed once during setup, and every iteration opens that same envelope.
  Envelope env = Seal(r.public_key, Bytes(kTokenSize, 'x'), aad).value();
  for (auto _ : st) {
    auto plain = Open(env, r.private_key.span(), aad);
    Check(plain.has_value(), st);
    benchmark::DoNotOptimize(plain);
  }
}

void BM_OpenBare(benchmark::State& st) {
  auto r = GenerateX25519KeyPair().value();
  Bytes aad = SealAAD(kReleaseId);
  Envelope env = Seal(r.public_key, Bytes(kTokenSize, 'x'), aad).value();
  for (auto _ : st) {
    Pkey own(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, r.private_key.data(), 32));
    Pkey peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, env.ephemeral_pub.data(), 32));
    std::uint8_t shared[32], salt[64], key[32], tag[16];
    std::size_t len = 32;
    // The salt is ordered as Seal orders it (ephemeral, then recipient), with the recipient half
    // recovered from the private key, so HKDF yields the same key.
    std::copy(env.ephemeral_pub.begin(), env.ephemeral_pub.end(), salt);
    bool ok = own && peer && EVP_PKEY_get_raw_public_key(own.get(), salt + 32, &len) == 1 &&
              BareDerive(own.get(), peer.get(), shared) && BareHkdf(shared, salt, key);
    // Takes the last 16 bytes as the tag and decrypts only the first kTokenSize bytes, relying on
    // the ciphertext being the token followed by its tag.
    std::copy(env.ciphertext.end() - 16, env.ciphertext.end(), tag);
    Bytes pt(kTokenSize);
    std::unique_ptr<EVP_CIPHER_CTX, CctxDel> c(EVP_CIPHER_CTX_new());
    int n = 0, f = 0;
    // The tag must be set before DecryptFinal_ex, which returns failure on a mismatch and makes ok
    // false.
    ok = ok && EVP_DecryptInit_ex2(c.get(), Gcm(), key, env.nonce.data(), nullptr) == 1 &&
         EVP_DecryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(c.get(), pt.data(), &n, env.ciphertext.data(), static_cast<int>(kTokenSize)) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
         EVP_DecryptFinal_ex(c.get(), pt.data() + n, &f) == 1;
    OPENSSL_cleanse(shared, sizeof shared);
    OPENSSL_cleanse(key, sizeof key);
    // The recovered plaintext is wiped as well, in step with the key material.
    OPENSSL_cleanse(pt.data(), pt.size());
    Check(ok, st);
    benchmark::DoNotOptimize(pt);
  }
}

// ------------------------------------------------------------------ Sign --

ResponseSigningInput SigningInput() {
  // Builds the signing input from a freshly sealed envelope, so SignResponse works on
  // realistically sized fields.
  auto r = GenerateX25519KeyPair().value();
  ResponseSigningInput in;
  in.kind = "release";
  in.id = kReleaseId;
  in.recipient_pub = r.public_key;
  in.sealed = Seal(r.public_key, Bytes(kTokenSize, 'x'), SealAAD(kReleaseId)).value();
  return in;
}

void BM_SignResponse(benchmark::State& st) {
  auto key = Ed25519PrivateKey::Generate().value();
  ResponseSigningInput in = SigningInput();
  for (auto _ : st) {
    auto sig = SignResponse(key, in);
    Check(sig.has_value(), st);
    benchmark::DoNotOptimize(sig);
  }
}

void BM_SignResponseBare(benchmark::State& st) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  // Only the first three bytes are set and the rest are zero; the contents don't affect Ed25519
  // timing, only the 32-byte length matters.
  std::uint8_t digest[32] = {1, 2, 3};
  for (auto _ : st) {
    std::unique_ptr<EVP_MD_CTX, MdDel> ctx(EVP_MD_CTX_new());
    std::uint8_t sig[64];
    std::size_t len = sizeof sig;
    // Ed25519 takes no digest name and signs in one shot, with a single EVP_DigestSign call and no
    // update steps; the signature is 64 bytes.
    bool ok = EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
              EVP_DigestSign(ctx.get(), sig, &len, digest, sizeof digest) == 1;
    Check(ok, st);
    benchmark::DoNotOptimize(sig);
  }
}

// ---------------------------------------------------------- SampleVerify --

struct SampleSetup {
  // Members initialise in declaration order, so key and eph already exist when the constructor
  // body runs.
  Ed25519PrivateKey key = Ed25519PrivateKey::Generate().value();
  Bytes eph = GenerateX25519KeyPair()->public_key;
  Evidence ev;
  Bytes payload;
  Bytes sig;
  SampleSetup() {
    SampleReport r;
    r.measurement = std::string(96, 'a');
    r.svn = 3;
    r.issued_at = SystemNow().UnixSeconds();
    ev = BuildSampleEvidence(key, kNonce, eph, r).value();
    // report_data is set only after BuildSampleEvidence has taken r, so the locally signed payload
    // carries ReportData(kNonce, eph) for the bare verify.
    r.report_data = ReportData(kNonce, eph);
    std::string p = SampleReportJson(r);
    payload.assign(p.begin(), p.end());
    sig = key.Sign(payload).value();
  }
};

void BM_SampleVerify(benchmark::State& st) {
  SampleSetup s;
  // The logger discards every message, so the verifier writes nothing during the loop.
  auto quiet = std::make_shared<Logger>([](std::string_view) {});
  auto v = NewSampleVerifier(s.key.PublicKeyBytes(), quiet).value();
  auto ctx = Context::Background();
  for (auto _ : st) {
    auto claims = v->Verify(*ctx, s.ev, kNonce);
    Check(claims.has_value(), st);
    benchmark::DoNotOptimize(claims);
  }
}

void BM_SampleVerifyBare(benchmark::State& st) {
  SampleSetup s;
  // The public key is built once, outside the loop; each iteration creates only the verify
  // context.
  Pkey pub(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, s.key.PublicKeyBytes().data(), 32));
  for (auto _ : st) {
    std::unique_ptr<EVP_MD_CTX, MdDel> ctx(EVP_MD_CTX_new());
    bool ok = EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pub.get(), nullptr) == 1 &&
              EVP_DigestVerify(ctx.get(), s.sig.data(), s.sig.size(), s.payload.data(), s.payload.size()) == 1;
    Check(ok, st);
  }
}

// -------------------------------------------------------------- Appraise --

ReferenceValues Refs() {
  ReferenceValues r;
  // The matching value 'a' comes third, so a comparison has to get through both mismatches before
  // it finds the match.
  r.allowed_measurements = {std::string(96, 'b'), std::string(96, 'c'), std::string(96, 'a')};
  // The claims' svn of 3 meets this minimum of 2, so appraisal is expected to succeed.
  r.min_svn = 2;
  r.snp_host_data = {std::string(64, 'd')};
  return r;
}

Claims SnpClaims() {
  Claims c;
  c.tee = "snp";
  c.measurement = std::string(96, 'a');
  c.svn = 3;
  c.host_data = std::string(64, 'd');
  return c;
}

void BM_Appraise(benchmark::State& st) {
  ReferenceValues refs = Refs();
  Claims c = SnpClaims();
  for (auto _ : st) {
    auto s = Appraise(&refs, c);
    Check(s.has_value(), st);
    benchmark::DoNotOptimize(s);
  }
}

void BM_AppraiseBare(benchmark::State& st) {
  ReferenceValues refs = Refs();  // already normalised
  Claims c = SnpClaims();
  for (auto _ : st) {
    bool tee = c.tee == "snp" || c.tee == "tdx";
    bool m = false;
    for (const auto& a : refs.allowed_measurements) {
      // There is no early break, so every allowed value is compared; the size test comes first
      // because CRYPTO_memcmp compares a fixed length.
      m |= a.size() == c.measurement.size() && CRYPTO_memcmp(a.data(), c.measurement.data(), a.size()) == 0;
    }
    // Only the first host-data entry is checked, and [0] needs the list to be non-empty, which
    // Refs guarantees.
    bool h = refs.snp_host_data[0].size() == c.host_data.size() &&
             CRYPTO_memcmp(refs.snp_host_data[0].data(), c.host_data.data(), c.host_data.size()) == 0;
    // Every condition must hold; debug_enabled is left at the Claims default in SnpClaims.
    bool ok = tee && m && !c.debug_enabled && c.svn >= refs.min_svn && h;
    Check(ok, st);
    benchmark::DoNotOptimize(ok);
  }
}

// Each benchmark runs 5 repetitions of at least 0.2 s and reports only aggregates, which the
// median reporter reads.
#define ATTEST_BENCH(fn) BENCHMARK(fn)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.2)
ATTEST_BENCH(BM_Seal);
ATTEST_BENCH(BM_SealBare);
ATTEST_BENCH(BM_Open);
ATTEST_BENCH(BM_OpenBare);
ATTEST_BENCH(BM_SignResponse);
ATTEST_BENCH(BM_SignResponseBare);
ATTEST_BENCH(BM_SampleVerify);
ATTEST_BENCH(BM_SampleVerifyBare);
ATTEST_BENCH(BM_Appraise);
ATTEST_BENCH(BM_AppraiseBare);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The reporter collects the median CPU time keyed by benchmark name, which the ratio loop below
  // looks up.
  bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nratio of median CPU time, ours / bare OpenSSL primitives (goal <= 1.25):\n");
  // Pairs BM_<name> with BM_<name>Bare, so these names must match the registered functions
  // exactly.
  for (const char* name : {"Seal", "Open", "SignResponse", "SampleVerify", "Appraise"}) {
    auto ours = reporter.medians.find(std::string("BM_") + name);
    auto bare = reporter.medians.find(std::string("BM_") + name + "Bare");
    // A pair is skipped when either side did not run (for example, filtered out by a flag) or the
    // bare median is not positive, which avoids dividing by zero.
    if (ours == reporter.medians.end() || bare == reporter.medians.end() || bare->second <= 0) continue;
    // For example, a median of 1200 ns for ours against 1000 ns bare prints 1.20, within the 1.25
    // goal.
    std::printf("  %-13s %10.0f ns / %10.0f ns = %.2f\n", name, ours->second, bare->second,
                ours->second / bare->second);
  }
  // Exits 0 whatever the ratios; the goal is only printed, not enforced.
  return 0;
}
