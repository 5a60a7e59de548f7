// The report-data binding: a workload puts SHA-512(nonce bytes || 32-byte
// ephemeral X25519 public key) into the 64-byte REPORT_DATA of its evidence,
// tying the evidence to one request and to the key the token is sealed to.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "attest/error.h"
#include "attest/records.h"
#include "base/encoding.h"

namespace tolvek::attest {

inline constexpr std::size_t kReportDataSize = 64;
inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kMinNonceSize = 16;

// The 64-byte binding value. The nonce is taken as its bytes, no separator.
Bytes ReportData(std::string_view nonce, std::span<const std::uint8_t> ephemeral_pub);

// The evidence-level checks (report present, key size, nonce, the evidence's
// own reportData); returns the binding value for the verifier to compare with
// what the signed report says.
Result<Bytes> CheckBinding(std::string_view expected_nonce, const Evidence& ev);

// REPORT_DATA from a verified report or token against the binding value.
Status ReportDataMatches(std::span<const std::uint8_t> report_data, std::span<const std::uint8_t> binding);

}  // namespace tolvek::attest
