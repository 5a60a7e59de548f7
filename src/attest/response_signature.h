// The Ed25519 response signature. It covers a length-framed SHA-256 digest of
// the response's essential fields rather than the JSON text, so the JSON
// layout may vary. Each frame is an 8-byte big-endian length and the bytes;
// the frames are the label "tolvek-attest-response-v1", Kind, ID,
// RecipientPub, Nonce, Sealed.ephemeralPub, Sealed.nonce, Sealed.ciphertext,
// RenewalID and RenewUntil (UTC RFC 3339, or empty for the zero time).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "attest/key_files.h"
#include "attest/records.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"

namespace tolvek::attest {

inline constexpr std::string_view kResponseSignatureLabel = "tolvek-attest-response-v1";

struct ResponseSigningInput {
  std::string kind;        // "release" or "renewal"
  std::string id;          // release ID or renewal ID
  Bytes recipient_pub;     // the key the token was sealed to
  std::string nonce;       // empty for a release; the challenge nonce for a renewal
  Envelope sealed;
  std::string renewal_id;  // empty without renewal
  Time renew_until;        // zero without renewal

  // The 32-byte digest that is signed.
  std::array<std::uint8_t, 32> Message() const;
};

// The 64-byte pure Ed25519 signature over Message().
Result<Bytes> SignResponse(const Ed25519PrivateKey& key, const ResponseSigningInput& in);
// The client side: "attest: response signature invalid" unless it verifies.
Status VerifyResponse(const Ed25519PublicKey& key, const ResponseSigningInput& in,
                      std::span<const std::uint8_t> signature);

}  // namespace tolvek::attest
