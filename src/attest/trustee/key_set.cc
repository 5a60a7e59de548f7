/*
 * Builds the set of token verification keys from a JWKS document or a PEM bundle. ParseKeySet
 * picks the format from the first non-space character. ParseJwks runs each entry of "keys" through
 * ParseJwk, which decodes the members, builds an OpenSSL key from parameters, classifies it and
 * applies CheckTokenKey. ParsePemBundle does the same for PUBLIC KEY and CERTIFICATE blocks. Here
 * one bad key fails the whole set, whereas ParseFetchedKeySet skips it; keys that carry a kid go
 * into by_kid as well as all.
 */
#include "attest/trustee/key_set.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "base/file_read.h"
#include "attest/pem.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace tolvek::attest {
namespace {

// unique_ptr deleters for the OpenSSL objects built below, so every early return frees them.
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

// Applied to a JWK modulus before the key is built, and to any built RSA key in CheckRsa.
constexpr int kMinRsaModulusBits = 2048;
constexpr std::size_t kEd25519KeySize = 32;

// The y coordinates (sign bit cleared) of the eight points of small order on
// edwards25519: the identity (order 1), y = -1 (order 2), y = 0 (the two
// points of order 4) and the two y values of the four points of order 8. A
// key at any of them verifies a forged signature (R and S chosen without a
// private key), so such keys are refused.
constexpr std::uint8_t kSmallOrderY[][kEd25519KeySize] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
};

// The start of every JWK error, with the kid quoted; an empty kid is quoted too.
std::string JwkPrefix(std::string_view kid) { return "attest: jwk " + Quote(kid) + ": "; }

// Unpadded base64url; trailing '=' is dropped first since some writers pad.
Result<Bytes> DecodeMember(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // With the padding stripped first, "AQAB==" decodes the same as "AQAB".
  return Base64UrlDecode(text);
}

// Bits of a big-endian unsigned integer without its leading zeros.
int SignificantBits(std::span<const std::uint8_t> be) {
  // Leading zero bytes are skipped. For bytes 00 01 00: i = 1, (3 - 1 - 1) * 8 = 8, plus
  // bit_width(1) = 1, gives 9 bits; all zeros gives 0.
  std::size_t i = 0;
  while (i < be.size() && be[i] == 0) ++i;
  if (i == be.size()) return 0;
  return static_cast<int>((be.size() - i - 1) * 8) + std::bit_width(static_cast<unsigned>(be[i]));
}

// A key of `type` ("EC", "RSA") built from `params`.
Result<ossl::PkeyPtr> FromData(const char* type, OSSL_PARAM_BLD* bld) {
  // The builder stays owned by the caller; only the flattened params are freed here.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) {
    return Fail(ossl::LastError("cannot build key"));
  }
  EVP_PKEY* raw = nullptr;
  // EVP_PKEY_PUBLIC_KEY asks for the public parts only, which is all a verifier needs.
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || raw == nullptr) {
    return Fail(ossl::LastError("invalid key"));
  }
  // The new key's ownership moves into the PkeyPtr.
  return ossl::PkeyPtr(raw);
}

Result<ossl::PkeyPtr> EcKey(const char* group, std::span<const std::uint8_t> point) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // A length of 0 for the UTF-8 group name makes OpenSSL measure the string itself.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) <= 0 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) <= 0) {
    return Fail(ossl::LastError("cannot build key"));
  }
  return FromData("EC", bld.get());
}

Result<ossl::PkeyPtr> RsaKey(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e) {
  // BN_bin2bn reads big-endian bytes, and leading zero bytes do not change the value.
  std::unique_ptr<BIGNUM, BnFree> bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> bn_e(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder holds pointers to bn_n and bn_e until OSSL_PARAM_BLD_to_param runs inside
  // FromData, so both must live to the end of this function.
  if (!bn_n || !bn_e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) <= 0 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) <= 0) {
    return Fail(ossl::LastError("cannot build key"));
  }
  return FromData("RSA", bld.get());
}

// The RSA rules: a modulus of at least 2048 significant bits (leading zero
// bytes do not count) and an odd exponent of at least 3 (e = 1 makes every
// padded message its own signature).
Status CheckRsa(EVP_PKEY* pkey) {
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  // Each successful read allocates a BIGNUM; both are wrapped at once, so they are freed even when
  // only one read succeeded.
  const bool got = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n_raw) == 1 &&
                   EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e_raw) == 1;
  std::unique_ptr<BIGNUM, BnFree> n(n_raw), e(e_raw);
  if (!got || !n || !e) return Fail(ossl::LastError("cannot read RSA key"));
  // BN_num_bits counts significant bits: a modulus below 2^2047 fails however many bytes encode
  // it.
  if (BN_num_bits(n.get()) < kMinRsaModulusBits) return Fail("RSA key too small");
  // 65537 passes; 2 and 0 fail as even, and 1 fails explicitly.
  if (!BN_is_odd(e.get()) || BN_is_one(e.get())) return Fail("RSA exponent must be odd and at least 3");
  return Ok();
}

// Only the curves the token algorithms name, and a point that passes
// OpenSSL's public-key check: a PEM key may hold the point at infinity, which
// verifies forged ECDSA signatures.
Status CheckEc(EVP_PKEY* pkey) {
  char name[64] = {0};
  std::size_t len = 0;
  // This lookup fails for a curve given by explicit parameters; every failure is reported under
  // that name.
  if (EVP_PKEY_get_group_name(pkey, name, sizeof(name), &len) != 1) {
    ossl::LastError("");
    return Fail("unsupported curve " + Quote("explicit parameters"));
  }
  const std::string_view group(name, len);
  // Both OpenSSL's names and the NIST names are accepted; P-521 and secp256k1 are refused.
  if (group != "prime256v1" && group != "P-256" && group != "secp384r1" && group != "P-384") {
    return Fail("unsupported curve " + Quote(group));
  }
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  // The check runs on the built key, so PEM keys and JWK keys pass the same test.
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) return Fail(ossl::LastError("invalid EC public key"));
  return Ok();
}

Status CheckEd25519(EVP_PKEY* pkey) {
  std::uint8_t raw[kEd25519KeySize];
  std::size_t len = sizeof(raw);
  // The key must come back as exactly 32 raw bytes.
  if (EVP_PKEY_get_raw_public_key(pkey, raw, &len) != 1 || len != sizeof(raw)) {
    return Fail(ossl::LastError("cannot read Ed25519 key"));
  }
  return CheckEd25519Point(std::span<const std::uint8_t>(raw, len));
}

Result<KeySet> ParseJwks(std::string_view text) {
  auto keys = JwksKeys(text);
  if (!keys) return Fail(keys.error());

  KeySet set;
  for (const auto& k : *keys) {
    auto jwk = ParseJwk(k);
    if (!jwk) return Fail(jwk.error());
    // The copy into by_kid must come before the move into all; otherwise by_kid would receive a
    // moved-from key.
    if (!jwk->kid.empty()) set.by_kid[jwk->kid] = jwk->key;
    set.all.push_back(std::move(jwk->key));
  }
  return set;
}

Result<KeySet> ParsePemBundle(std::span<const std::uint8_t> content) {
  KeySet set;
  // Blocks with any other label, such as a private key or "RSA PUBLIC KEY", are ignored.
  for (const PemBlock& b : AllPemBlocks(content)) {
    const unsigned char* p = b.der.data();
    const long len = static_cast<long>(b.der.size());
    if (b.label == "PUBLIC KEY") {
      ossl::PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, len));
      if (!pkey) return Fail("attest: public key: " + ossl::LastError("cannot parse PKIX public key"));
      // PEM keys carry no kid, so they go only into all.
      PublicKey key = ClassifyKey(std::move(pkey));
      if (auto st = CheckTokenKey(key); !st) return Fail(Error::Wrap("attest: public key", st.error()));
      set.all.push_back(std::move(key));
    } else if (b.label == "CERTIFICATE") {
      std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
      if (!cert) return Fail("attest: certificate: " + ossl::LastError("cannot parse X.509 certificate"));
      // A certificate whose key type OpenSSL does not know still parses; its
      // key stays in the set without an OpenSSL object and verifies nothing.
      ossl::PkeyPtr pkey(X509_get_pubkey(cert.get()));
      ossl::LastError("");  // an unknown key type leaves an error queued
      PublicKey key = ClassifyKey(std::move(pkey));
      if (auto st = CheckTokenKey(key); !st) return Fail(Error::Wrap("attest: certificate", st.error()));
      set.all.push_back(std::move(key));
    }
  }
  // A bundle with no usable blocks returns an empty set, which ParseKeySet refuses.
  return set;
}

}  // namespace

// The document must parse as a whole. keys starts empty and is filled only by the callback for
// "keys".
Result<std::vector<boost::json::value>> JwksKeys(std::string_view text) {
  auto doc = json::ParseAll(text);
  if (!doc) return Fail(Error::Wrap("attest: jwks", doc.error()));
  std::vector<boost::json::value> keys;
  json::ObjectDecoder d("jwks");
  d.Custom("keys", [&keys](const boost::json::value& v) -> Status {
    if (!v.is_array()) {
      return Fail("json: cannot unmarshal " + std::string(json::KindName(v)) + " into field jwks.keys of type array");
    }
    // The elements are copied, so they outlive doc once this function returns.
    keys.assign(v.as_array().begin(), v.as_array().end());
    return Ok();
  });
  if (auto st = d.Decode(*doc, /*strict=*/false); !st) return Fail(Error::Wrap("attest: jwks", st.error()));
  return keys;
}

Status CheckEd25519Point(std::span<const std::uint8_t> point) {
  // Any length other than 32 bytes gets the same message as a bad OKP JWK.
  if (point.size() != kEd25519KeySize) return Fail("unsupported OKP key");
  std::uint8_t y[kEd25519KeySize];
  // The point is copied so the caller's bytes keep their sign bit.
  std::copy(point.begin(), point.end(), y);
  // The top bit of the last byte is the sign of x. Clearing it lets both signs of a point match
  // one table row.
  y[kEd25519KeySize - 1] &= 0x7f;  // the sign of x
  // y must be below p = 2^255 - 19: ed ff .. ff 7f and above are other
  // spellings of small values, which a strict verifier would not accept.
  bool all_ff = true;
  // Bytes 1 to 30 all 0xff, the last byte 0x7f and the first byte at least 0xed together mean y >=
  // 2^255 - 19; ed ff..ff 7f is p itself.
  for (std::size_t i = 1; i + 1 < kEd25519KeySize; ++i) all_ff = all_ff && y[i] == 0xff;
  if (all_ff && y[kEd25519KeySize - 1] == 0x7f && y[0] >= 0xed) return Fail("non-canonical Ed25519 point");
  for (const auto& bad : kSmallOrderY) {
    // Constant-time compare against each table row; a match with any row refuses the key.
    if (CRYPTO_memcmp(y, bad, kEd25519KeySize) == 0) return Fail("small-order Ed25519 point");
  }
  return Ok();
}

Status CheckTokenKey(const PublicKey& key) {
  switch (key.kind) {
    case KeyKind::kRsa:
      return CheckRsa(key.pkey.get());
    case KeyKind::kEcdsa:
      return CheckEc(key.pkey.get());
    case KeyKind::kEd25519:
      return CheckEd25519(key.pkey.get());
    case KeyKind::kOther:
      // Such keys have kind kOther, which VerifySig never accepts for any algorithm.
      return Ok();  // never verifies a token
  }
  // Reached only for a value outside the listed enumerators.
  return Ok();
}

PublicKey ClassifyKey(ossl::PkeyPtr pkey) {
  PublicKey k;
  // A null key gives kind kOther, bits 0 and a null pkey.
  if (!pkey) return k;
  if (EVP_PKEY_is_a(pkey.get(), "RSA")) {
    k.kind = KeyKind::kRsa;
  } else if (EVP_PKEY_is_a(pkey.get(), "EC")) {
    k.kind = KeyKind::kEcdsa;
  } else if (EVP_PKEY_is_a(pkey.get(), "ED25519")) {
    // Any other OpenSSL type, such as Ed448 or DSA, keeps kind kOther but still gets its bits and
    // pkey.
    k.kind = KeyKind::kEd25519;
  }
  k.bits = EVP_PKEY_get_bits(pkey.get());
  // Share turns the key into the shared handle, so the copies of this PublicKey in by_kid and all
  // refer to one key.
  k.pkey = ossl::Share(std::move(pkey));
  return k;
}

Result<ParsedJwk> ParseJwk(const boost::json::value& v) {
  std::string kty, kid, crv, x, y, n, e;
  json::ObjectDecoder d("jwk");
  d.String("kty", &kty)
      .String("kid", &kid)
      .String("crv", &crv)
      .String("x", &x)
      .String("y", &y)
      .String("n", &n)
      .String("e", &e);
  // A decoding error is returned without the jwk prefix.
  if (auto st = d.Decode(v, /*strict=*/false); !st) return Fail(st.error());

  ParsedJwk out;
  out.kid = kid;
  // kty is matched exactly, so "ec" ends at the unsupported-kty error.
  if (kty == "EC") {
    const char* group = nullptr;
    std::size_t size = 0;
    // The crv name selects both the OpenSSL group and the exact coordinate length.
    if (crv == "P-256") {
      group = "P-256";
      size = 32;
    } else if (crv == "P-384") {
      group = "P-384";
      size = 48;
    } else {
      return Fail(JwkPrefix(kid) + "unsupported curve " + Quote(crv));
    }
    auto xb = DecodeMember(x);
    auto yb = DecodeMember(y);
    // Each coordinate must be exactly size bytes: a 31-byte P-256 x with its leading zero stripped
    // fails.
    if (!xb || !yb || xb->size() != size || yb->size() != size) return Fail(JwkPrefix(kid) + "bad EC coordinates");
    Bytes point;
    // 0x04 plus x and y: 65 bytes for P-256, 97 for P-384, in uncompressed point form.
    point.reserve(1 + 2 * size);
    point.push_back(0x04);
    point.insert(point.end(), xb->begin(), xb->end());
    point.insert(point.end(), yb->begin(), yb->end());
    auto key = EcKey(group, point);
    // OpenSSL's reason, such as a point not on the curve, is kept behind the jwk prefix.
    if (!key) return Fail(Error::WrapText(JwkPrefix(kid) + key.error().Message(), key.error()));
    out.key = ClassifyKey(std::move(*key));
    // Runs the curve and point checks on the built key.
    if (auto st = CheckTokenKey(out.key); !st) return Fail(JwkPrefix(kid) + st.error().Message());
    return out;
  }
  if (kty == "OKP") {
    auto xb = DecodeMember(x);
    // Only Ed25519 with a 32-byte x is accepted; Ed448 and X25519 are refused here.
    if (crv != "Ed25519" || !xb || xb->size() != kEd25519KeySize) return Fail(JwkPrefix(kid) + "unsupported OKP key");
    if (auto st = CheckEd25519Point(*xb); !st) return Fail(JwkPrefix(kid) + st.error().Message());
    ossl::PkeyPtr key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, xb->data(), xb->size()));
    if (!key) return Fail(JwkPrefix(kid) + ossl::LastError("invalid Ed25519 key"));
    // CheckTokenKey is not run here because CheckEd25519Point has already checked these same
    // bytes.
    out.key = ClassifyKey(std::move(key));
    return out;
  }
  if (kty == "RSA") {
    auto nb = DecodeMember(n);
    auto eb = DecodeMember(e);
    // The size is judged on the decoded bytes before the key is built. An empty e, and a decoding
    // failure of n or e, also give "too small".
    if (!nb || !eb || eb->empty() || SignificantBits(*nb) < kMinRsaModulusBits) {
      return Fail(JwkPrefix(kid) + "RSA key too small");
    }
    auto key = RsaKey(*nb, *eb);
    if (!key) return Fail(Error::WrapText(JwkPrefix(kid) + key.error().Message(), key.error()));
    out.key = ClassifyKey(std::move(*key));
    // The exponent rule is enforced on the built key, by CheckRsa.
    if (auto st = CheckTokenKey(out.key); !st) return Fail(JwkPrefix(kid) + st.error().Message());
    return out;
  }
  // A missing kty gives this error with "" quoted.
  return Fail(JwkPrefix(kid) + "unsupported kty " + Quote(kty));
}

Result<KeySet> ParseKeySet(std::span<const std::uint8_t> content) {
  // The trimmed text is used to detect the format and is passed to the JWKS parser; the PEM parser
  // gets the untrimmed bytes.
  std::string_view text = TrimUnicodeSpace(AsChars(content));
  auto set = text.starts_with('{') ? ParseJwks(text) : ParsePemBundle(content);
  if (!set) return set;
  // For example, a PEM file holding only private keys, or a JWKS with "keys": [].
  if (set->all.empty()) return Fail("attest: no verification keys found");
  return set;
}

Result<KeySet> LoadKeySet(const std::string& path) {
  auto content = ReadWholeFile(path);
  if (!content) return Fail(content.error());
  return ParseKeySet(*content);
}

}  // namespace tolvek::attest
