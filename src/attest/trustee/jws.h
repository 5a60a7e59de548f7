// Verification of attestation tokens in JWS compact serialisation. Only these
// algorithms verify: RS256/384/512 (PKCS#1 v1.5), PS256/384 (PSS with MGF1 of
// the same digest, any salt length), ES256/ES384 (raw R||S of exactly 64/96
// bytes on a curve of that size) and EdDSA (pure Ed25519). Every other name
// (none, HS256, PS512, ES512, ...) never verifies.
//
// VerifyJws, in order; the first failure is returned as a plain error:
//   "not a compact JWS"                          not exactly three '.'-separated parts
//   "header: <cause>"                            header not unpadded base64url, or not a JSON object
//   "header: unsupported critical header parameter <name quoted>"
//   "header: crit must be a non-empty list of header parameter names"
//                                                a "crit" member: no extension is understood
//   "signature: <cause>"                         signature not unpadded base64url
//   "payload: <cause>"                           payload not unpadded base64url (only after a signature verified)
//   "no key verifies <alg> signature (kid <kid quoted>)"
// A kid found in the set selects that key alone; an empty or unknown kid tries
// every key in load order.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "attest/trustee/key_set.h"
#include "base/encoding.h"
#include "base/error.h"

namespace tolvek::attest {

enum class JwsAlg { kUnsupported, kRs256, kRs384, kRs512, kPs256, kPs384, kEs256, kEs384, kEdDsa };

// The exact, case-sensitive algorithm name; kUnsupported for anything else.
JwsAlg ParseJwsAlg(std::string_view name);

// The digest that an RSA or ECDSA algorithm signs with; null for EdDSA and
// unsupported algorithms. Fetched once, shared by every caller.
const EVP_MD* JwsDigest(JwsAlg alg);

// True only when `key` is of the kind `alg` needs and `signature` verifies
// over `signing_input`.
bool VerifySig(JwsAlg alg, const PublicKey& key, std::span<const std::uint8_t> signing_input,
               std::span<const std::uint8_t> signature);
bool VerifySig(std::string_view alg, const PublicKey& key, std::span<const std::uint8_t> signing_input,
               std::span<const std::uint8_t> signature);

// The payload bytes of a token whose signature verifies with a key of `keys`.
Result<Bytes> VerifyJws(std::string_view token, const KeySet& keys);

// The kid the token's header names; empty when it names none or the header
// does not read (VerifyJws then gives the error).
std::string JwsKid(std::string_view token);

}  // namespace tolvek::attest
