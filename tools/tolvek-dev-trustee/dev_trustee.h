// A development attestation service: answers the production verifier's POST
// with a token signed by a development key, whose claims come from a small
// JSON template plus the request's report data. It examines no hardware
// evidence at all, so it proves nothing about a guest: it lets the production
// verifier run end to end on one machine. It serves loopback only.
//
// Template: any JSON object. Every text value "${report_data}" becomes the
// lower-case hex SHA-512 of the request's runtime_data.raw, "${tee}" the
// request's tee; when no "${report_data}" appears, a top-level "report_data"
// member is added. "exp", "iat" and "nbf" are set from the clock and the
// lifetime, "iss" from the issuer when one is given.
#pragma once

#include <boost/json/value.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "attest/trustee/token_signer.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "net/http.h"

namespace tolvek::devtrustee {

struct Options {
  attest::TokenSigningKey key;
  std::string kid;
  std::string path = "/attestation";
  std::string issuer;          // "iss"; empty leaves it out
  boost::json::object claims;  // the template
  Duration ttl = std::chrono::minutes(5);
  std::string answer = "bare";   // "bare" token text, "json" {"token": ...} or "string" "..."
  std::int64_t fail_status = 0;  // non-zero: answer this status instead of a token
  bool hang = false;             // never answer until shutdown
};

Status CheckOptions(const Options& o);

// The claims for one request: the template with the placeholders filled in
// and the time members set. `report_data_hex` and `tee` come from the request.
boost::json::object BuildClaims(const Options& o, std::string_view report_data_hex, std::string_view tee, Time now);

class Service {
 public:
  Service(Options opts, std::shared_ptr<const Logger> log) : opts_(std::move(opts)), log_(std::move(log)) {}

  // The HTTP handler; safe to call from many threads at once.
  void Serve(net::Request& req, net::Response& resp);
  // Wakes hanging requests so that a graceful shutdown can finish.
  void Stop();
  bool AnswersAtOnce() const { return !opts_.hang; }

 private:
  Options opts_;
  std::shared_ptr<const Logger> log_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
};

// keygen: an EdDSA and an ES256 signing key (PKCS#8 PEM, 0600), their JWKS,
// a claims template with a random SNP measurement and host data, and the
// reference values that allow exactly those for kind snp. Never overwrites.
Status WriteDevFiles(const std::string& dir);

}  // namespace tolvek::devtrustee
