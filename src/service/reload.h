// The reload an operator asks for with SIGHUP: the files the service was
// started with are read again and what was built from them is replaced, all
// or nothing, while the service serves on.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "attest/reference_values.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "net/http.h"
#include "service/server.h"

namespace tolvek::service {

// The files a reload reads, by the flags that named them; empty: not set.
struct ReloadFiles {
  std::string reference_values;
  // The verifier's key file and its flag ("-sample-dev-pubkey" or
  // "-trustee-jwks"); empty when the key set is fetched from a URL.
  std::string verifier_flag;
  std::string verifier_file;
  std::string response_signing_key;
  std::string tls_cert;
  std::string tls_key;
};

// The warnings for reference values that let through what the defaults
// refuse (debug guests, launch measurement alone); at start and on reload.
void WarnPermissivePolicy(const Logger& log, const attest::ReferenceValues& refs);

// tolvek_attest_reloads_total{result} and
// tolvek_attest_last_reload_success_timestamp_seconds, process-wide.
void AppendReloadMetrics(std::string& out);

class Reloader {
 public:
  // `server` and `http` (null: no TLS to swap) must outlive the reloader.
  // Notes the files as they are now, for the first reload's "unchanged", and
  // the time as that of the last successful load (the start's).
  Reloader(ReloadFiles files, Server& server, net::HttpServer* http, std::shared_ptr<const Logger> log);

  // Reads and checks every file completely, and only then swaps: the
  // verifier, the reference values and the response signing key as one
  // snapshot for new requests, and the TLS context for new connections.
  // With -trustee-jwks-url the key set is asked for an immediate refresh.
  // A failure changes nothing, is logged at ERROR ("reload failed", with the
  // file and the reason) and returned; a success is logged at INFO
  // ("reloaded", with each file "unchanged" or "reloaded" and the effective
  // reference-value policy). Both are counted.
  Status Reload() TOLVEK_EXCLUDES(mu_);

 private:
  struct Prepared;
  // Reads and builds everything; the first failure with the file it concerns.
  Result<Prepared> Prepare(std::string* failed_file) const;

  const ReloadFiles files_;
  Server& server_;
  net::HttpServer* const http_;
  const std::shared_ptr<const Logger> log_;

  Mutex mu_;  // one reload at a time
  // What each file held when it was last read (a digest), by flag.
  std::map<std::string, std::string> seen_ TOLVEK_GUARDED_BY(mu_);
};

}  // namespace tolvek::service
