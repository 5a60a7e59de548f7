// The attestation service's token signing keys, read once at start from one
// file: a JSON Web Key Set or a PEM bundle of public keys and certificates.
//
// JWKS members read (names matched without regard to case, others ignored):
// kty "EC" (crv P-256 or P-384, x and y), "OKP" (crv Ed25519, x) and "RSA"
// (n of at least 2048 bits, e); kid is optional. Coordinates, modulus and
// exponent are unpadded base64url (trailing '=' is tolerated). PEM keys carry
// no key ID and may be of any type OpenSSL reads; a type no token algorithm
// uses stays in the set but never verifies anything.
//
// Errors are plain (no reason word):
//   "attest: jwks: <reading error>"
//   "attest: jwk <kid quoted>: unsupported curve <crv quoted>"
//   "attest: jwk <kid quoted>: bad EC coordinates"
//   "attest: jwk <kid quoted>: <OpenSSL's reason>"      (point not on the curve)
//   "attest: jwk <kid quoted>: unsupported OKP key"
//   "attest: jwk <kid quoted>: RSA key too small"
//   "attest: jwk <kid quoted>: unsupported kty <kty quoted>"
//   "attest: no verification keys found"
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "attest/openssl_handles.h"
#include "base/error.h"

namespace tolvek::attest {

enum class KeyKind { kRsa, kEcdsa, kEd25519, kOther };

// A parsed public key, shared read-only between request threads.
struct PublicKey {
  KeyKind kind = KeyKind::kOther;
  int bits = 0;           // RSA modulus size or the size of the EC curve
  ossl::SharedPkey pkey;  // null when the key is of a type OpenSSL cannot read
};

struct KeySet {
  // Keys that came with a non-empty kid; a later key with the same kid
  // replaces the earlier one here.
  std::map<std::string, PublicKey, std::less<>> by_kid;
  // Every key in file order, duplicates included.
  std::vector<PublicKey> all;

  std::size_t Len() const { return all.size(); }
};

// The key's kind and size as the token algorithms need them.
PublicKey ClassifyKey(ossl::PkeyPtr pkey);

// Reads the whole file (a read error is returned unchanged) and parses it.
Result<KeySet> LoadKeySet(const std::string& path);
// A JWKS when the text, trimmed, starts with '{'; otherwise PEM.
Result<KeySet> ParseKeySet(std::span<const std::uint8_t> content);

struct ParsedJwk {
  std::string kid;
  PublicKey key;
};
// One JWK; a reading error is returned unchanged.
Result<ParsedJwk> ParseJwk(const boost::json::value& jwk);

}  // namespace tolvek::attest
