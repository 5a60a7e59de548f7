/*
 * ReportData hashes the nonce bytes and then the ephemeral key bytes with SHA-512 into a 64-byte
 * value. CheckBinding validates the evidence fields in order (report, key size, nonce length,
 * nonce equality, optional evidence reportData) and returns that value. A verifier then passes it
 * to ReportDataMatches together with the REPORT_DATA from the signed report.
 */
#include "attest/binding.h"

#include <cstdlib>

#include "attest/openssl_handles.h"
#include "base/secure.h"

namespace tolvek::attest {
namespace {

bool Matches(std::span<const std::uint8_t> report_data, std::span<const std::uint8_t> binding) {
  // Both sizes are checked first, so the constant-time comparison only sees equal 64-byte inputs
  // and a shorter value can never match as a prefix.
  return report_data.size() == kReportDataSize && binding.size() == kReportDataSize &&
         ConstantTimeEqual(report_data, binding);
}

}  // namespace

Bytes ReportData(std::string_view nonce, std::span<const std::uint8_t> ephemeral_pub) {
  Bytes out(kReportDataSize);
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  // SHA-512 over two short buffers cannot fail short of memory exhaustion;
  // an unusable digest here must not turn into an all-zero binding value.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), ossl::Sha512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), nonce.data(), nonce.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), ephemeral_pub.data(), ephemeral_pub.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != kReportDataSize) {
    std::abort();
  }
  return out;
}

Result<Bytes> CheckBinding(std::string_view expected_nonce, const Evidence& ev) {
  if (ev.report.empty()) return FailReason(kMalformed, "empty report");
  if (ev.runtime_data.ephemeral_pub_key.size() != kX25519KeySize) {
    return FailReason(kMalformed, "ephemeral public key must be " + std::to_string(kX25519KeySize) + " bytes");
  }
  // Length is checked before equality, so a short configured nonce is refused even when the
  // evidence repeats it.
  if (expected_nonce.size() < kMinNonceSize) return FailReason(kNonce, "expected nonce too short");
  if (!ConstantTimeEqual(std::string_view(ev.runtime_data.nonce), expected_nonce)) {
    return FailReason(kNonce, "nonce mismatch");
  }
  // After the equality check `expected_nonce` equals the evidence nonce, so hashing either one
  // gives the same binding.
  Bytes binding = ReportData(expected_nonce, ev.runtime_data.ephemeral_pub_key);
  // The evidence's own reportData is optional: when it is empty only the signed report's
  // REPORT_DATA is compared later, through ReportDataMatches.
  if (!ev.report_data.empty() && !Matches(ev.report_data, binding)) {
    return FailReason(kBinding, "evidence reportData != SHA-512(nonce || ephemeralPubKey)");
  }
  return binding;
}

Status ReportDataMatches(std::span<const std::uint8_t> report_data, std::span<const std::uint8_t> binding) {
  if (!Matches(report_data, binding)) {
    return FailReason(kBinding, "report REPORT_DATA does not bind nonce and ephemeral key");
  }
  return Ok();
}

}  // namespace tolvek::attest
