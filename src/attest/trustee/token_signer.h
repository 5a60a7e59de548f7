// Signing attestation tokens, for the development attestation service, the
// benchmarks and the tests: key generation, the public half as a JWK, PKCS#8
// PEM files for the private half, and compact JWS. The service itself only
// verifies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "attest/openssl_handles.h"
#include "attest/trustee/jws.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/secure.h"

namespace tolvek::attest {

struct SignOptions {
  int pss_salt_length = -1;  // PS256/PS384: salt bytes; -1 uses the digest's size
  bool ecdsa_der = false;    // ES256/ES384: write the DER form instead of R||S (tests of refusals)
};

class TokenSigningKey {
 public:
  // A fresh key for `alg`: Ed25519 for EdDSA, P-256/P-384 for ES256/ES384,
  // RSA of `rsa_bits` for RS*/PS*.
  static Result<TokenSigningKey> Generate(JwsAlg alg, int rsa_bits = 2048);
  // A PKCS#8 PEM private key of a kind that fits `alg`.
  static Result<TokenSigningKey> FromPem(JwsAlg alg, std::span<const std::uint8_t> pem);

  JwsAlg Alg() const { return alg_; }
  std::string AlgName() const;
  // PKCS#8 PEM of the private key.
  Result<SecretBytes> PrivatePem() const;
  // The public half as one JWK object (compact JSON), with "kid" when non-empty
  // and "alg".
  Result<std::string> PublicJwk(std::string_view kid) const;
  // The public half as PEM "PUBLIC KEY".
  Result<std::string> PublicPem() const;
  // The public half, as the key set holds it.
  PublicKey Public() const;

  Result<Bytes> Sign(std::span<const std::uint8_t> input, const SignOptions& opts = {}) const;
  // header.payload.signature with {"alg":..,"kid":..,"typ":"JWT"} (kid only
  // when non-empty) over the payload's exact bytes.
  Result<std::string> SignCompact(std::string_view payload_json, std::string_view kid,
                                  const SignOptions& opts = {}) const;

  const ossl::SharedPkey& Pkey() const { return pkey_; }

 private:
  JwsAlg alg_ = JwsAlg::kUnsupported;
  ossl::SharedPkey pkey_;
};

// The parts of a compact JWS for `header_json` and `payload_json` signed with
// `signature` (no checks: tests build broken tokens with it).
std::string CompactJws(std::string_view header_json, std::string_view payload_json,
                       std::span<const std::uint8_t> signature);

}  // namespace tolvek::attest
