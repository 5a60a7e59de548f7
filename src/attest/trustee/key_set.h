// The attestation service's token signing keys, read once at start from one
// file: a JSON Web Key Set or a PEM bundle of public keys and certificates.
//
// JWKS members read (names matched without regard to case, others ignored):
// kty "EC" (crv P-256 or P-384, x and y), "OKP" (crv Ed25519, x) and "RSA"
// (n, e); kid is optional. Coordinates, modulus and exponent are unpadded
// base64url (trailing '=' is tolerated). PEM keys carry no key ID and may be
// of any type OpenSSL reads; a type no token algorithm uses stays in the set
// but never verifies anything.
//
// Every key, from a JWK, a PEM public key or a certificate, meets the same
// rules, since a degenerate key verifies signatures made without any private
// key: RSA with a modulus of at least 2048 significant bits and an odd
// exponent of at least 3; EC on P-256 or P-384 with a valid point (not the
// point at infinity); Ed25519 at a canonically encoded point that is not of
// small order.
//
// Errors are plain (no reason word):
//   "attest: jwks: <reading error>"
//   "attest: jwk <kid quoted>: unsupported curve <crv quoted>"
//   "attest: jwk <kid quoted>: bad EC coordinates"
//   "attest: jwk <kid quoted>: <OpenSSL's reason>"      (point not on the curve)
//   "attest: jwk <kid quoted>: unsupported OKP key"
//   "attest: jwk <kid quoted>: small-order Ed25519 point"
//   "attest: jwk <kid quoted>: non-canonical Ed25519 point"
//   "attest: jwk <kid quoted>: RSA key too small"
//   "attest: jwk <kid quoted>: RSA exponent must be odd and at least 3"
//   "attest: jwk <kid quoted>: unsupported kty <kty quoted>"
//   "attest: public key: <rule>", "attest: certificate: <rule>"  (a PEM key
//               that breaks a rule above, e.g. "unsupported curve \"secp256k1\"")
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

// The rules above for one key; the error names the rule broken, without a
// prefix. Keys of other kinds pass (they never verify a token).
Status CheckTokenKey(const PublicKey& key);
// The Ed25519 rule for a 32-byte encoded point.
Status CheckEd25519Point(std::span<const std::uint8_t> point);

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
// The members of a JWKS document's "keys" array, each still to be checked by
// ParseJwk ("attest: jwks: ..." when the document or its "keys" does not read).
Result<std::vector<boost::json::value>> JwksKeys(std::string_view text);

}  // namespace tolvek::attest
