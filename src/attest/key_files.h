// Ed25519 keys and the PEM key files of the service: the response signing
// private key (PKCS#8) and the development sample-verifier public key (PKIX).
// Only the first PEM block of a file is used; its label is not examined.
//
// Keys are parsed once into OpenSSL key objects shared read-only between
// threads; signing and verifying never re-parse them.
//
// A key file of another algorithm is refused with "attest: key is <kind>,
// want ed25519", where <kind> is one of: rsa, rsa-pss, ecdsa, ed448, x25519,
// x448, dsa, dh, or otherwise OpenSSL's lower-cased name of the key type.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "attest/openssl_handles.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/secure.h"

namespace tolvek::attest {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;  // seed || public key
inline constexpr std::size_t kEd25519SignatureSize = 64;

class Ed25519PublicKey {
 public:
  Ed25519PublicKey() = default;
  // Exactly 32 raw bytes.
  static Result<Ed25519PublicKey> FromBytes(std::span<const std::uint8_t> raw);

  // Pure Ed25519 (no prehash, no context). A signature of the wrong length
  // does not verify.
  bool Verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  const Bytes& Raw() const { return raw_; }
  bool empty() const { return !pkey_; }

 private:
  ossl::SharedPkey pkey_;
  Bytes raw_;
};

class Ed25519PrivateKey {
 public:
  Ed25519PrivateKey() = default;
  static Result<Ed25519PrivateKey> FromSeed(std::span<const std::uint8_t> seed);
  // The 64-byte form: the seed followed by the public key (checked to match).
  static Result<Ed25519PrivateKey> FromBytes(std::span<const std::uint8_t> key);
  static Result<Ed25519PrivateKey> Generate();

  // A pure Ed25519 signature, 64 bytes.
  Result<Bytes> Sign(std::span<const std::uint8_t> message) const;

  // The 64-byte form (seed || public key).
  SecretBytes Raw() const;
  const Bytes& PublicKeyBytes() const { return pub_; }
  Ed25519PublicKey Public() const;
  bool empty() const { return !pkey_; }

 private:
  friend struct Ed25519PrivateKeyTestPeer;  // tests build a key that cannot sign

  ossl::SharedPkey pkey_;
  Bytes pub_;
};

// Reads the file and parses it; the buffer that held the file is wiped before
// returning, whatever the outcome. A read error is returned unchanged.
Result<Ed25519PrivateKey> LoadEd25519PrivatePEM(const std::string& path);
// First PEM block, PKCS#8. Errors: "attest: no PEM block", the PKCS#8 parse
// error, "attest: key is <kind>, want ed25519".
Result<Ed25519PrivateKey> ParseEd25519PrivatePEM(std::span<const std::uint8_t> pem);

Result<Ed25519PublicKey> LoadEd25519PublicPEM(const std::string& path);
// First PEM block, PKIX SubjectPublicKeyInfo; errors as above.
Result<Ed25519PublicKey> ParseEd25519PublicPEM(std::span<const std::uint8_t> pem);

// PEM forms for tools and tests: "PRIVATE KEY" (PKCS#8) and "PUBLIC KEY" (PKIX).
Result<SecretBytes> MarshalEd25519PrivatePEM(const Ed25519PrivateKey& key);
Result<std::string> MarshalEd25519PublicPEM(const Ed25519PublicKey& key);

}  // namespace tolvek::attest
