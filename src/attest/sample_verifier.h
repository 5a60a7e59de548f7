// The development verifier: instead of a hardware report, the workload
// presents a small JSON document signed with a development Ed25519 key. Same
// binding rules as production, no hardware guarantee, and it says so in the
// log when it is built and on every verification.
//
// Evidence.report holds {"payload": <Base64 of the SampleReport JSON bytes>,
// "signature": <Base64 of the Ed25519 signature over exactly those bytes>}.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "attest/binding.h"
#include "attest/error.h"
#include "attest/hex_rules.h"
#include "attest/key_files.h"
#include "attest/records.h"
#include "attest/verifier.h"
#include "base/log.h"
#include "base/time.h"

namespace tolvek::attest {

inline constexpr std::string_view kSampleReportVersion = "tolvek-sample-v1";
inline constexpr const char* kSampleEnabledWarning =
    "!!! SAMPLE ATTESTATION VERIFIER ENABLED - DEV ONLY - PROVIDES NO HARDWARE GUARANTEE - DO NOT USE IN "
    "PRODUCTION !!!";
inline constexpr const char* kSampleVerifyWarning = "verifying SAMPLE (dev-only, non-hardware) attestation evidence";

// The signed payload.
struct SampleReport {
  std::string version{kSampleReportVersion};  // "version"
  std::string measurement;                     // "measurement", hex
  bool debug = false;                          // "debug"
  std::uint64_t svn = 0;                       // "svn"
  Bytes report_data;                           // "reportData", the 64-byte binding value
  std::int64_t issued_at = 0;                  // "issuedAt", seconds since the epoch
};

// Reads a payload (unknown members ignored).
Result<SampleReport> ParseSampleReport(std::span<const std::uint8_t> payload);
// The payload's JSON text.
std::string SampleReportJson(const SampleReport& r);
// The signed document {"payload","signature"} over exactly `payload`.
Result<Bytes> SignSample(const Ed25519PrivateKey& key, std::span<const std::uint8_t> payload);
// Complete sample evidence for `nonce` and the workload's ephemeral key, as an
// agent builds it: report data is the binding value (unless `r` already
// carries one), the report is signed with `key`, reportData and runtimeData
// are filled in.
Result<Evidence> BuildSampleEvidence(const Ed25519PrivateKey& key, std::string_view nonce,
                                     std::span<const std::uint8_t> ephemeral_pub, SampleReport r);

class SampleVerifier final : public Verifier {
 public:
  SampleVerifier(Ed25519PublicKey pub, std::shared_ptr<const Logger> log);

  Result<Claims> Verify(const Context& ctx, const Evidence& ev, const std::string& expected_nonce) const override;

  // Oldest accepted report; a report may be dated at most 60 s ahead.
  Duration max_age = std::chrono::minutes(5);
  // The clock; tests replace it before the verifier is shared.
  Clock now = SystemNow;

 private:
  Ed25519PublicKey pub_;
  std::shared_ptr<const Logger> log_;
};

// The key must be exactly 32 bytes ("attest: bad ed25519 public key"). Without
// a logger the process's default logger is used. Logs the loud warning.
Result<std::unique_ptr<SampleVerifier>> NewSampleVerifier(std::span<const std::uint8_t> pub,
                                                          std::shared_ptr<const Logger> log = nullptr);
Result<std::unique_ptr<SampleVerifier>> NewSampleVerifier(const Ed25519PublicKey& pub,
                                                          std::shared_ptr<const Logger> log = nullptr);

}  // namespace tolvek::attest
