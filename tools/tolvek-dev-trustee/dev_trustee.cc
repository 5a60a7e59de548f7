/*
 * Runs a development attestation endpoint. Serve checks path and method, applies -hang or
 * -fail-status before reading the body, then validates tee, the hash algorithm name, evidence and
 * runtime_data.raw. It hashes the decoded raw bytes with SHA-512 and hands the hex digest to
 * BuildClaims. BuildClaims fills a copy of the template through Fill and stamps the time members.
 * The claims are then signed with the configured key and returned in one of three answer forms.
 * WriteDevFiles makes the keys, JWKS, template and reference values that such a run uses. Stop and
 * Serve share stopped_ under stop_mu_ to release hanging requests.
 */
#include "dev_trustee.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "attest/openssl_handles.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/new_file.h"
#include "base/secure.h"
#include "base/text.h"

namespace tolvek::devtrustee {
namespace {

constexpr std::string_view kReportDataPlaceholder = "${report_data}";
constexpr std::string_view kTeePlaceholder = "${tee}";
// 48 bytes become 96 hex characters in the template and the reference values; host data gives 64.
constexpr std::size_t kMeasurementBytes = 48;  // an SNP launch measurement
constexpr std::size_t kHostDataBytes = 32;

void Answer(net::Response& resp, int status, std::string body, const char* type = "application/json") {
  resp.status = status;
  resp.SetHeader("Content-Type", type);
  resp.SetHeader("Cache-Control", "no-store");
  resp.body = std::move(body);
}

void AnswerError(net::Response& resp, int status, std::string_view message) {
  json::Writer w;
  w.BeginObject();
  w.Member("error", message);
  w.EndObject();
  // Only error answers get a trailing newline; token answers are sent without one.
  Answer(resp, status, w.Take() + "\n");
}

// Replaces the placeholders in every text value; true when the report data
// placeholder was seen.
bool Fill(boost::json::value& v, std::string_view report_data_hex, std::string_view tee) {
  bool seen = false;
  if (auto* s = v.if_string()) {
    if (*s == kReportDataPlaceholder) {
      *s = report_data_hex;
      seen = true;
    } else if (*s == kTeePlaceholder) {
      *s = tee;
    }
  } else if (auto* a = v.if_array()) {
    // Fill is called before || so the recursion runs for every element even after seen is already
    // true.
    for (auto& e : *a) seen = Fill(e, report_data_hex, tee) || seen;
  } else if (auto* o = v.if_object()) {
    for (auto& m : *o) seen = Fill(m.value(), report_data_hex, tee) || seen;
  }
  return seen;
}

}  // namespace

Status CheckOptions(const Options& o) {
  if (o.key.Alg() == attest::JwsAlg::kUnsupported) return Fail("a signing key is required");
  if (o.path.empty() || o.path.front() != '/') return Fail("-path must start with /");
  if (o.ttl <= Duration::zero()) return Fail("-ttl must be positive");
  if (o.answer != "bare" && o.answer != "json" && o.answer != "string") {
    return Fail("-answer must be bare, json or string");
  }
  if (o.fail_status != 0 && (o.fail_status < 100 || o.fail_status > 599)) {
    return Fail("-fail-status must be an HTTP status (100-599)");
  }
  // Unlike the broker, -hang takes precedence in Serve, so the two are refused together; any other
  // combination is allowed.
  if (o.fail_status != 0 && o.hang) return Fail("-fail-status and -hang exclude each other");
  return Ok();
}

boost::json::object BuildClaims(const Options& o, std::string_view report_data_hex, std::string_view tee, Time now) {
  // Works on a copy so the template in Options stays unfilled for the next request.
  boost::json::value claims(o.claims);
  const bool placed = Fill(claims, report_data_hex, tee);
  auto& obj = claims.as_object();
  // Added only when no placeholder was replaced; an existing top-level report_data member is
  // overwritten.
  if (!placed) obj["report_data"] = report_data_hex;
  const std::int64_t t = now.UnixSeconds();
  // The time members and iss always overwrite same-named template members. With now = 1000 and ttl
  // = 5m, iat = nbf = 1000 and exp = 1300. A ttl of 1500ms truncates to 1 second.
  obj["iat"] = t;
  obj["nbf"] = t;
  obj["exp"] = t + std::chrono::duration_cast<std::chrono::seconds>(o.ttl).count();
  if (!o.issuer.empty()) obj["iss"] = o.issuer;
  return std::move(obj);
}

void Service::Stop() {
  std::lock_guard<std::mutex> l(stop_mu_);
  stopped_ = true;
  stop_cv_.notify_all();
}

void Service::Serve(net::Request& req, net::Response& resp) {
  if (req.path != opts_.path) return AnswerError(resp, 404, "not found");
  if (req.method != "POST") return AnswerError(resp, 405, "method not allowed");
  // Hang and fail-status act before the body is read, so even a malformed request waits or fails
  // as configured.
  if (opts_.hang) {
    std::unique_lock<std::mutex> l(stop_mu_);
    stop_cv_.wait(l, [this] { return stopped_; });
    return AnswerError(resp, 503, "shutting down");
  }
  if (opts_.fail_status != 0) {
    return AnswerError(resp, static_cast<int>(opts_.fail_status), "failing on purpose (-fail-status)");
  }
  auto doc = json::ParseAll(req.body);
  if (!doc || !doc->is_object()) return AnswerError(resp, 400, "body is not a JSON object");
  const auto& o = doc->get_object();
  auto text = [&o](std::string_view k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
  };
  const std::string tee = text("tee");
  if (tee != "snp" && tee != "tdx") return AnswerError(resp, 400, "tee must be snp or tdx");
  if (text("runtime_data_hash_algorithm") != "sha512") {
    return AnswerError(resp, 400, "runtime_data_hash_algorithm must be sha512");
  }
  // Evidence is only required to decode to at least one byte; its contents are never examined.
  auto evidence = Base64UrlDecode(text("evidence"));
  if (!evidence || evidence->empty()) return AnswerError(resp, 400, "evidence must be non-empty base64url");
  std::string raw_text;
  if (auto it = o.find("runtime_data"); it != o.end() && it->value().is_object()) {
    if (auto r = it->value().get_object().find("raw"); r != it->value().get_object().end() && r->value().is_string()) {
      raw_text = std::string(r->value().get_string());
    }
  }
  auto raw = Base64UrlDecode(raw_text);
  if (!raw || raw->empty()) return AnswerError(resp, 400, "runtime_data.raw must be non-empty base64url");

  // SHA-512 gives len = 64, so report_data is 128 lower-case hex characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(raw->data(), raw->size(), digest, &len, attest::ossl::Sha512(), nullptr) != 1) {
    return AnswerError(resp, 500, "digest failed");
  }
  const std::string report_data = HexEncode(std::span<const std::uint8_t>(digest, len));
  const auto claims = BuildClaims(opts_, report_data, tee, SystemNow());
  json::Writer w;
  w.Value(boost::json::value(claims));
  auto token = opts_.key.SignCompact(w.str(), opts_.kid);
  if (!token) return AnswerError(resp, 500, token.error().Message());
  if (log_) log_->Info("token issued", {{"tee", tee}, {"alg", opts_.key.AlgName()}, {"kid", opts_.kid}});

  // "json" gives {"token":"…"}, "string" a JSON string literal, and anything else, which
  // CheckOptions limits to "bare", the raw token as application/jwt.
  if (opts_.answer == "json") {
    json::Writer a;
    a.BeginObject();
    a.Member("token", *token);
    a.EndObject();
    return Answer(resp, 200, a.Take());
  }
  if (opts_.answer == "string") {
    json::Writer a;
    a.String(*token);
    return Answer(resp, 200, a.Take());
  }
  Answer(resp, 200, *token, "application/jwt");
}

// Files are written one after another. If a later step fails, the directory and the files already
// written stay in place.
Status WriteDevFiles(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("mkdir " + dir + ": " + ec.message());

  json::Writer jwks;
  jwks.BeginObject();
  jwks.Key("keys");
  jwks.BeginArray();
  // Each key gets its own PEM file (0600) and a JWK whose kid is "dev-eddsa" or "dev-es256"; both
  // JWKs go into one public set (0644).
  for (auto [alg, name] : {std::pair{attest::JwsAlg::kEdDsa, "eddsa"}, std::pair{attest::JwsAlg::kEs256, "es256"}}) {
    auto key = attest::TokenSigningKey::Generate(alg);
    if (!key) return Fail(key.error());
    auto pem = key->PrivatePem();
    if (!pem) return Fail(pem.error());
    if (auto st = WriteNewFile(dir + "/trustee-" + name + ".pem", pem->span(), 0600); !st) return st;
    auto jwk = key->PublicJwk(std::string("dev-") + name);
    if (!jwk) return Fail(jwk.error());
    jwks.Raw(*jwk);
  }
  jwks.EndArray();
  jwks.EndObject();
  if (auto st = WriteNewFile(dir + "/trustee-jwks.json", AsBytes(jwks.str() + "\n"), 0644); !st) return st;

  auto measurement = RandomBytes(kMeasurementBytes);
  auto host_data = RandomBytes(kHostDataBytes);
  if (!measurement || !host_data) return Fail("random: cannot read the system's random source");
  const std::string m = HexEncode(*measurement), h = HexEncode(*host_data);
  // The flattened form the production verifier reads first for SNP.
  const std::string claims = R"({"tee":"${tee}","tcb-status":{"snp.measurement":")" + m + R"(","snp.host_data":")" + h +
                             R"(","snp.policy_debug_allowed":0,"snp.reported_tcb_snp":3,"snp.policy_abi_major":1,)" +
                             R"("snp.report_data":"${report_data}"}})";
  if (auto st = WriteNewFile(dir + "/trustee-claims.json", AsBytes(claims + "\n"), 0644); !st) return st;
  // The reference values list exactly the measurement and host data just placed in the template,
  // so tokens from this template match them.
  const std::string refs =
      R"({"allowedMeasurements":[")" + m + R"("],"teeTypes":["snp"],"snpHostData":[")" + h + R"("],"minSvn":1})";
  return WriteNewFile(dir + "/trustee-reference-values.json", AsBytes(refs + "\n"), 0644);
}

}  // namespace tolvek::devtrustee
