// End-to-end load: concurrent workers that each register a release and attest
// it with sample evidence, against a running service and identity broker; in
// the same run, the crypto floor: what two cores could reach doing only the
// bare primitives one attestation needs.
//
// Evidence is prepared before the timed phase (the workload chooses the nonce
// at registration), so the driver's own crypto does not compete with the
// service for the machine's cores while it is measured.
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attest/key_files.h"
#include "attest/records.h"
#include "attest/reference_values.h"
#include "attest/sample_verifier.h"
#include "attest/seal.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/secure.h"
#include "net/http.h"

using namespace tolvek;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Prepared {
  std::string nonce;
  std::string attest_body;
};

double Seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the crypto floor, with bare OpenSSL calls ----
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

EVP_PKEY* Keygen(const char* alg) {
  EVP_PKEY* k = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> c(EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr));
  EVP_PKEY_keygen_init(c.get());
  EVP_PKEY_keygen(c.get(), &k);
  return k;
}

// Seconds per one set of primitives: Ed25519 verify + sign, X25519 keygen +
// derive, HKDF-SHA256, AES-256-GCM over a token-sized message.
double FloorSecondsPerAttestation(int iters) {
  std::unique_ptr<EVP_PKEY, PkeyFree> ed(Keygen("ED25519"));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(Keygen("X25519"));
  unsigned char msg[300];
  RAND_bytes(msg, sizeof msg);
  unsigned char sig[64];
  size_t siglen = sizeof sig;
  {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> m(EVP_MD_CTX_new());
    EVP_DigestSignInit_ex(m.get(), nullptr, nullptr, nullptr, nullptr, ed.get(), nullptr);
    EVP_DigestSign(m.get(), sig, &siglen, msg, sizeof msg);
  }
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  int sink = 0;
  auto t0 = SteadyClock::now();
  for (int i = 0; i < iters; ++i) {
    {  // Ed25519 verify of the sample report
      std::unique_ptr<EVP_MD_CTX, MdCtxFree> m(EVP_MD_CTX_new());
      EVP_DigestVerifyInit_ex(m.get(), nullptr, nullptr, nullptr, nullptr, ed.get(), nullptr);
      sink += EVP_DigestVerify(m.get(), sig, siglen, msg, sizeof msg);
    }
    unsigned char shared[32];
    size_t slen = sizeof shared;
    {  // X25519 key generation and agreement
      std::unique_ptr<EVP_PKEY, PkeyFree> eph(Keygen("X25519"));
      std::unique_ptr<EVP_PKEY_CTX, CtxFree> d(EVP_PKEY_CTX_new_from_pkey(nullptr, eph.get(), nullptr));
      EVP_PKEY_derive_init(d.get());
      EVP_PKEY_derive_set_peer(d.get(), peer.get());
      EVP_PKEY_derive(d.get(), shared, &slen);
    }
    unsigned char key[32];
    {  // HKDF-SHA256
      std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> k(EVP_KDF_CTX_new(kdf), EVP_KDF_CTX_free);
      char digest[] = "SHA256";
      char info[] = "bench";
      OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                        OSSL_PARAM_construct_octet_string("key", shared, slen),
                        OSSL_PARAM_construct_octet_string("info", info, sizeof info - 1), OSSL_PARAM_construct_end()};
      EVP_KDF_derive(k.get(), key, sizeof key, p);
    }
    {  // AES-256-GCM
      std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
      unsigned char iv[12] = {0}, out[128], tag[16];
      int n = 0;
      EVP_EncryptInit_ex2(c.get(), gcm, key, iv, nullptr);
      EVP_EncryptUpdate(c.get(), nullptr, &n, msg, 40);
      EVP_EncryptUpdate(c.get(), out, &n, msg, 64);
      EVP_EncryptFinal_ex(c.get(), out + n, &n);
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, tag);
      sink += tag[0];
    }
    {  // Ed25519 sign of the response digest
      std::unique_ptr<EVP_MD_CTX, MdCtxFree> m(EVP_MD_CTX_new());
      unsigned char s2[64];
      size_t l2 = sizeof s2;
      EVP_DigestSignInit_ex(m.get(), nullptr, nullptr, nullptr, nullptr, ed.get(), nullptr);
      EVP_DigestSign(m.get(), s2, &l2, msg, 32);
      sink += s2[0];
    }
  }
  double per = Seconds(SteadyClock::now() - t0) / iters;
  EVP_KDF_free(kdf);
  EVP_CIPHER_free(gcm);
  if (sink == 42) std::fputs("", stderr);  // keeps the work observable
  return per;
}

}  // namespace

int main(int argc, char** argv) {
  std::string service, sample_key_path, refs_path;
  std::int64_t concurrency = 48;
  Duration duration = std::chrono::seconds(10);
  std::int64_t prepared = 800;
  FlagSet fs("flow_load");
  fs.Int("prepared", &prepared, "flows prepared per worker (a worker that runs out stops early)");
  fs.String("service", &service, "service base URL");
  fs.String("sample-key", &sample_key_path, "Ed25519 PEM private key that signs sample evidence");
  fs.String("reference-values", &refs_path, "reference values file (its first allowed measurement is used)");
  fs.Int("concurrency", &concurrency, "concurrent flows");
  fs.Duration("duration", &duration, "timed phase");
  std::string err;
  if (fs.Parse(std::vector<std::string>(argv + 1, argv + argc), &err) != FlagSet::Outcome::kOk) {
    std::fputs(err.c_str(), stderr);
    return 2;
  }
  const char* tok = std::getenv("TOLVEK_BROKER_TOKEN");
  if (tok == nullptr || service.empty()) {
    std::fputs("flow_load: -service and TOLVEK_BROKER_TOKEN are required\n", stderr);
    return 2;
  }
  auto key = attest::LoadEd25519PrivatePEM(sample_key_path);
  auto refs = attest::LoadReferenceValues(refs_path);
  if (!key || !refs || refs->allowed_measurements.empty()) {
    std::fputs("flow_load: cannot read the sample key or the reference values\n", stderr);
    return 1;
  }
  net::GlobalInit();

  // Prepare evidence for an upper bound of flows.
  const std::size_t per_worker = static_cast<std::size_t>(prepared);
  std::vector<std::vector<Prepared>> work(static_cast<std::size_t>(concurrency));
  {
    std::vector<std::thread> prep;
    for (std::size_t w = 0; w < work.size(); ++w) {
      prep.emplace_back([&, w] {
        for (std::size_t i = 0; i < per_worker; ++i) {
          Prepared p;
          auto rnd = RandomBytes(12);
          p.nonce = "flow-" + HexEncode(*rnd);
          auto kp = attest::GenerateX25519KeyPair();
          attest::SampleReport r;
          r.measurement = refs->allowed_measurements.front();
          r.issued_at = SystemNow().UnixSeconds();
          auto ev = attest::BuildSampleEvidence(*key, p.nonce, kp->public_key, r);
          if (!ev) std::abort();
          attest::AttestRequest ar{*ev};
          p.attest_body = attest::ToJson(ar);
          work[w].push_back(std::move(p));
        }
      });
    }
    for (auto& t : prep) t.join();
  }

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ok{0}, failed{0};
  std::vector<std::vector<double>> lat(work.size());
  const std::string auth = std::string("Bearer ") + tok;
  auto ctx = Context::Background();
  std::vector<std::thread> workers;
  auto t0 = SteadyClock::now();
  for (std::size_t w = 0; w < work.size(); ++w) {
    workers.emplace_back([&, w] {
      net::HttpClient client(std::chrono::seconds(30));
      for (auto& p : work[w]) {
        if (stop.load(std::memory_order_relaxed)) break;
        auto start = SteadyClock::now();
        net::ClientRequest reg;
        reg.method = "POST";
        reg.url = service + "/v1/releases";
        reg.headers = {{"Authorization", auth}, {"Content-Type", "application/json"}};
        reg.body = R"({"namespace":"bench","agent":"a","session":"s","user":"u","tier":"t","ttlSeconds":300,"nonce":")" +
                   p.nonce + "\"}";
        auto r1 = client.Do(reg, *ctx, 1 << 16);
        if (!r1 || r1->status != 201) {
          if (failed.fetch_add(1) == 0) std::fprintf(stderr, "flow_load: register: %s\n", r1 ? r1->body.c_str() : r1.error().Message().c_str());
          continue;
        }
        auto v = json::ParseFirst(r1->body);
        std::string id;
        if (v && v->is_object() && v->as_object().contains("releaseId")) id = v->as_object().at("releaseId").as_string().c_str();
        net::ClientRequest at;
        at.method = "POST";
        at.url = service + "/v1/releases/" + id + "/attest";
        at.headers = {{"Content-Type", "application/json"}};
        at.body = p.attest_body;
        auto r2 = client.Do(at, *ctx, 1 << 16);
        if (!r2 || r2->status != 200) {
          if (failed.fetch_add(1) == 0) std::fprintf(stderr, "flow_load: attest: %s\n", r2 ? r2->body.c_str() : r2.error().Message().c_str());
          continue;
        }
        ++ok;
        lat[w].push_back(Seconds(SteadyClock::now() - start) * 1000.0);
      }
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : workers) t.join();
  for (auto& l : lat) {
    if (l.size() >= per_worker) std::fputs("flow_load: a worker ran out of prepared flows; raise -prepared\n", stderr);
  }
  double elapsed = Seconds(SteadyClock::now() - t0);

  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  double rate = static_cast<double>(ok.load()) / elapsed;
  double floor_per = FloorSecondsPerAttestation(2000);
  double floor_rate = 2.0 / floor_per;
  std::printf("flow.concurrency %lld\n", static_cast<long long>(concurrency));
  std::printf("flow.attestations_per_s %.1f\n", rate);
  std::printf("flow.failed %llu\n", static_cast<unsigned long long>(failed.load()));
  std::printf("flow.latency_p50_ms %.2f\n", pct(0.50));
  std::printf("flow.latency_p99_ms %.2f\n", pct(0.99));
  std::printf("flow.crypto_floor_us_per_attestation %.1f\n", floor_per * 1e6);
  std::printf("flow.crypto_floor_rate_2_cores %.1f\n", floor_rate);
  std::printf("flow.ratio_service_to_crypto_floor %.3f\n", rate / floor_rate);
  return failed.load() == 0 ? 0 : 1;
}
