/*
 * Rereads the files the service was started with, rebuilds what they feed, and swaps it in while
 * serving; it also keeps the process-wide reload counts that /metrics shows. The constructor notes
 * a digest per flag of what is in use at start. Reload holds the reloader's mutex and calls
 * Prepare, which reads and builds every file into a Prepared bundle and stops at the first
 * failure. Only then does it swap the TLS context on the HTTP server and install a new Reloadable
 * snapshot on the Server. Last, it compares each new digest with the noted one to log "unchanged"
 * or "reloaded", and notes the new digest.
 */
#include "service/reload.h"

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "attest/openssl_handles.h"
#include "base/file_read.h"
#include "base/json.h"
#include "base/time.h"
#include "service/metric_text.h"
#include "service/verifiers.h"

namespace tolvek::service {
namespace {

// What the reload metrics count. Process-wide: there is one reloader per
// process, and /metrics renders it beside the Server's counters.
struct ReloadStats {
  // Guards the three fields below. Count writes them; AppendReloadMetrics copies them out under
  // the same lock.
  Mutex mu;
  std::uint64_t success TOLVEK_GUARDED_BY(mu) = 0;
  std::uint64_t failure TOLVEK_GUARDED_BY(mu) = 0;
  Time last_success TOLVEK_GUARDED_BY(mu);  // zero: never loaded
};

// A function-local static: one instance per process, built on first use, with thread-safe
// initialisation.
ReloadStats& Stats() {
  static ReloadStats s;
  return s;
}

// Called once per finished Reload. A success also stamps the time that the last-success gauge
// reports.
void Count(bool ok) {
  ReloadStats& s = Stats();
  MutexLock l(s.mu);
  if (ok) {
    ++s.success;
    s.last_success = SystemNow();
  } else {
    ++s.failure;
  }
}

// A digest of what a file held, to tell "unchanged" from "reloaded"; the
// digest of a private key file reveals nothing of the key.
std::string Digest(std::span<const std::uint8_t> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A digest failure yields an empty string. The comparison in Reload never counts an empty digest
  // as equal, so the file is then reported "reloaded".
  if (EVP_Digest(data.data(), data.size(), md, &n, attest::ossl::Sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), n);
}
std::string Digest(std::string_view s) {
  return Digest(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Reference values are compared as the policy they load to, so a file that
// was only reformatted reads as unchanged.
std::string RefsDigest(const attest::ReferenceValues& refs) {
  json::Writer w;
  attest::WriteJson(w, refs);
  return Digest(w.Take());
}

std::string KeyDigest(const attest::Ed25519PrivateKey& key) {
  // Hashes the public half, so the same key in a differently formatted PEM reads as unchanged. A
  // missing key digests to empty.
  return key.empty() ? std::string() : Digest(std::span<const std::uint8_t>(key.PublicKeyBytes()));
}

}  // namespace

void WarnPermissivePolicy(const Logger& log, const attest::ReferenceValues& refs) {
  if (refs.allow_debug) log.Warn("reference values accept guests with debugging enabled (allowDebug)");
  if (refs.allow_launch_measurement_only) {
    log.Warn(
        "reference values accept SNP and TDX guests on their launch measurement alone "
        "(allowLaunchMeasurementOnly)");
  }
}

// The values are copied under the lock and formatted after it is released, so rendering never
// holds the stats mutex.
void AppendReloadMetrics(std::string& out) {
  std::uint64_t success = 0;
  std::uint64_t failure = 0;
  Time last;
  {
    ReloadStats& s = Stats();
    MutexLock l(s.mu);
    success = s.success;
    failure = s.failure;
    last = s.last_success;
  }
  AppendMetricHeader(out, "tolvek_attest_reloads_total", "Reloads of the files asked for with SIGHUP, by result.",
                     "counter");
  out.append("tolvek_attest_reloads_total{result=\"failure\"} ").append(std::to_string(failure)).append("\n");
  out.append("tolvek_attest_reloads_total{result=\"success\"} ").append(std::to_string(success)).append("\n");
  AppendMetricHeader(out, "tolvek_attest_last_reload_success_timestamp_seconds",
                     "When the files were last loaded successfully, at start or by a reload, in seconds since the "
                     "Unix epoch.",
                     "gauge");
  // Still zero only before any Reloader was built, because the constructor stamps the start time.
  out.append("tolvek_attest_last_reload_success_timestamp_seconds ")
      .append(last.IsZero() ? "0" : MetricUnixSeconds(last))
      .append("\n");
}

struct Reloader::Prepared {
  std::shared_ptr<const attest::ReferenceValues> refs;
  std::shared_ptr<const attest::Verifier> verifier;  // null: the running one stays
  attest::Ed25519PrivateKey response_key;
  std::shared_ptr<const net::TlsServerContext> tls;  // null: no TLS
  // Keyed by flag name without the leading dash, the same keys as seen_, so Reload can compare the
  // two maps directly.
  std::map<std::string, std::string> digests;        // by flag
};

Reloader::Reloader(ReloadFiles files, Server& server, net::HttpServer* http, std::shared_ptr<const Logger> log)
    : files_(std::move(files)), server_(server), http_(http), log_(log ? std::move(log) : DefaultLogger()) {
  // What is in use now, taken from the objects where they tell, otherwise
  // from the files as they are now.
  const std::shared_ptr<const Reloadable> cur = server_.Current();
  std::map<std::string, std::string> seen;
  // Reference values and the key are digested from the running snapshot, the rest from the files
  // on disk. A file that cannot be read now gets no entry, so the first reload reports it as
  // "reloaded".
  if (cur->refs) seen["reference-values"] = RefsDigest(*cur->refs);
  if (!files_.response_signing_key.empty()) seen["response-signing-key"] = KeyDigest(cur->response_key);
  auto note_file = [&seen](const std::string& flag, const std::string& path, bool secret) {
    if (path.empty()) return;
    if (secret) {
      if (auto b = ReadSecretFile(path)) seen[flag] = Digest(b->span());
    } else if (auto b = ReadWholeFile(path)) {
      seen[flag] = Digest(std::span<const std::uint8_t>(*b));
    }
  };
  // substr(1) drops the "-" of "-trustee-jwks" so the key matches the one Prepare uses.
  if (!files_.verifier_flag.empty()) note_file(files_.verifier_flag.substr(1), files_.verifier_file, false);
  note_file("tls-cert", files_.tls_cert, false);
  note_file("tls-key", files_.tls_key, true);
  {
    MutexLock l(mu_);
    seen_ = std::move(seen);
  }
  ReloadStats& s = Stats();
  MutexLock sl(s.mu);
  // The start counts as the last successful load but not as a success in the counter.
  s.last_success = SystemNow();
}

// *failed_file is set before each step, so a failure names the file being read. It is cleared only
// when every step passed. Nothing is installed here.
Result<Reloader::Prepared> Reloader::Prepare(std::string* failed_file) const {
  Prepared p;
  const std::shared_ptr<const Reloadable> cur = server_.Current();

  *failed_file = files_.reference_values;
  auto refs = attest::LoadReferenceValues(files_.reference_values);
  if (!refs) return Fail(refs.error());
  p.digests["reference-values"] = RefsDigest(*refs);
  p.refs = std::make_shared<const attest::ReferenceValues>(std::move(*refs));

  if (!files_.verifier_file.empty()) {
    *failed_file = files_.verifier_file;
    auto content = ReadWholeFile(files_.verifier_file);
    if (!content) return Fail(content.error());
    // The new verifier is built from the running one plus the new key content.
    auto v = RebuildVerifier(*cur->verifier, *content, log_);
    if (!v) return Fail(v.error());
    p.digests[files_.verifier_flag.substr(1)] = Digest(std::span<const std::uint8_t>(*content));
    p.verifier = std::move(*v);
  }

  if (!files_.response_signing_key.empty()) {
    *failed_file = files_.response_signing_key;
    auto key = attest::LoadEd25519PrivatePEM(files_.response_signing_key);
    if (!key) return Fail(key.error());
    p.digests["response-signing-key"] = KeyDigest(*key);
    p.response_key = std::move(*key);
  }

  if (!files_.tls_cert.empty()) {
    *failed_file = files_.tls_cert;
    auto cert = ReadWholeFile(files_.tls_cert);
    if (!cert) return Fail(cert.error());
    *failed_file = files_.tls_key;
    auto key = ReadSecretFile(files_.tls_key);
    if (!key) return Fail(key.error());
    // A key that does not match is a fault of the pair; the key file is named.
    auto tls = net::TlsServerContext::FromPem(*cert, key->span(), files_.tls_cert, files_.tls_key);
    if (!tls) return Fail(tls.error());
    p.digests["tls-cert"] = Digest(std::span<const std::uint8_t>(*cert));
    p.digests["tls-key"] = Digest(key->span());
    p.tls = std::move(*tls);
  }
  failed_file->clear();
  return p;
}

Status Reloader::Reload() {
  // Held for the whole reload, so one reload's comparison against seen_ and its swap never
  // interleave with another's.
  MutexLock l(mu_);
  std::string failed_file;
  auto p = Prepare(&failed_file);
  if (!p) {
    Count(false);
    log_->Error("reload failed", {{"file", failed_file}, {"err", p.error()}});
    return Fail(p.error());
  }

  const std::shared_ptr<const Reloadable> cur = server_.Current();
  auto next = std::make_shared<Reloadable>();
  // A null verifier means no key file is configured, so the running verifier carries over.
  next->verifier = p->verifier ? p->verifier : cur->verifier;
  next->refs = p->refs;
  next->response_key = p->response_key;
  // Without an HTTP server the TLS context is built and checked but not installed.
  if (p->tls && http_ != nullptr) {
    // Checked above; this fails only for a server that never spoke TLS,
    // which the flags rule out. Swapped first so that a refusal changes nothing.
    if (auto st = http_->SwapTls(p->tls); !st) {
      Count(false);
      log_->Error("reload failed", {{"file", files_.tls_cert}, {"err", st.error()}});
      return st;
    }
  }
  server_.Install(std::move(next));
  // The key set is refreshed only when the verifier carried over and fetches its keys from a URL.
  if (!p->verifier && cur->verifier && FetchesKeySet(*cur->verifier)) RequestKeySetRefresh(*cur->verifier);
  Count(true);

  // Each file in a fixed order, as "unchanged" or "reloaded" against what
  // it held when last read.
  std::vector<std::string> flags{"reference-values"};
  if (!files_.verifier_flag.empty()) flags.push_back(files_.verifier_flag.substr(1));
  if (!files_.response_signing_key.empty()) flags.push_back("response-signing-key");
  if (p->tls) {
    flags.push_back("tls-cert");
    flags.push_back("tls-key");
  }
  std::vector<Attr> attrs;
  for (const std::string& flag : flags) {
    const std::string& now = p->digests[flag];
    const auto seen = seen_.find(flag);
    // Unchanged needs a noted digest, a non-empty new one, and equality. For example, a noted
    // "tls-cert" of D1 and a new D1 gives "unchanged"; no noted entry gives "reloaded".
    const bool same = seen != seen_.end() && !now.empty() && seen->second == now;
    // The new digest replaces the old one even when it is empty, so the next reload compares
    // against this read.
    seen_[flag] = now;
    attrs.emplace_back(flag, same ? "unchanged" : "reloaded");
    if (flag == "reference-values" && !p->verifier && cur->verifier && FetchesKeySet(*cur->verifier)) {
      attrs.emplace_back("trustee-jwks-url", "refresh requested");
    }
  }
  attrs.emplace_back("allowedMeasurements", static_cast<std::int64_t>(p->refs->allowed_measurements.size()));
  attrs.emplace_back("policy", attest::PolicySummary(*p->refs));
  log_->Log(Level::kInfo, "reloaded", attrs);
  WarnPermissivePolicy(*log_, *p->refs);
  return Ok();
}

}  // namespace tolvek::service
