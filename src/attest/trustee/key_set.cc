#include "attest/trustee/key_set.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>

#include "base/file_read.h"
#include "attest/pem.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace tolvek::attest {
namespace {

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

constexpr std::size_t kMinRsaModulusBytes = 256;  // 2048 bits

std::string JwkPrefix(std::string_view kid) { return "attest: jwk " + Quote(kid) + ": "; }

// Unpadded base64url; trailing '=' is dropped first since some writers pad.
Result<Bytes> DecodeMember(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return Base64UrlDecode(text);
}

// A key of `type` ("EC", "RSA") built from `params`.
Result<ossl::PkeyPtr> FromData(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) {
    return Fail(ossl::LastError("cannot build key"));
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || raw == nullptr) {
    return Fail(ossl::LastError("invalid key"));
  }
  return ossl::PkeyPtr(raw);
}

Result<ossl::PkeyPtr> EcKey(const char* group, std::span<const std::uint8_t> point) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) <= 0 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) <= 0) {
    return Fail(ossl::LastError("cannot build key"));
  }
  return FromData("EC", bld.get());
}

Result<ossl::PkeyPtr> RsaKey(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e) {
  std::unique_ptr<BIGNUM, BnFree> bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> bn_e(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) <= 0 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) <= 0) {
    return Fail(ossl::LastError("cannot build key"));
  }
  return FromData("RSA", bld.get());
}

Result<KeySet> ParseJwks(std::string_view text) {
  auto doc = json::ParseAll(text);
  if (!doc) return Fail(Error::Wrap("attest: jwks", doc.error()));
  std::vector<boost::json::value> keys;
  json::ObjectDecoder d("jwks");
  d.Custom("keys", [&keys](const boost::json::value& v) -> Status {
    if (!v.is_array()) {
      return Fail("json: cannot unmarshal " + std::string(json::KindName(v)) + " into field jwks.keys of type array");
    }
    keys.assign(v.as_array().begin(), v.as_array().end());
    return Ok();
  });
  if (auto st = d.Decode(*doc, /*strict=*/false); !st) return Fail(Error::Wrap("attest: jwks", st.error()));

  KeySet set;
  for (const auto& k : keys) {
    auto jwk = ParseJwk(k);
    if (!jwk) return Fail(jwk.error());
    if (!jwk->kid.empty()) set.by_kid[jwk->kid] = jwk->key;
    set.all.push_back(std::move(jwk->key));
  }
  return set;
}

Result<KeySet> ParsePemBundle(std::span<const std::uint8_t> content) {
  KeySet set;
  for (const PemBlock& b : AllPemBlocks(content)) {
    const unsigned char* p = b.der.data();
    const long len = static_cast<long>(b.der.size());
    if (b.label == "PUBLIC KEY") {
      ossl::PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, len));
      if (!pkey) return Fail("attest: public key: " + ossl::LastError("cannot parse PKIX public key"));
      set.all.push_back(ClassifyKey(std::move(pkey)));
    } else if (b.label == "CERTIFICATE") {
      std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
      if (!cert) return Fail("attest: certificate: " + ossl::LastError("cannot parse X.509 certificate"));
      // A certificate whose key type OpenSSL does not know still parses; its
      // key stays in the set without an OpenSSL object and verifies nothing.
      ossl::PkeyPtr pkey(X509_get_pubkey(cert.get()));
      ossl::LastError("");  // an unknown key type leaves an error queued
      set.all.push_back(ClassifyKey(std::move(pkey)));
    }
  }
  return set;
}

}  // namespace

PublicKey ClassifyKey(ossl::PkeyPtr pkey) {
  PublicKey k;
  if (!pkey) return k;
  if (EVP_PKEY_is_a(pkey.get(), "RSA")) {
    k.kind = KeyKind::kRsa;
  } else if (EVP_PKEY_is_a(pkey.get(), "EC")) {
    k.kind = KeyKind::kEcdsa;
  } else if (EVP_PKEY_is_a(pkey.get(), "ED25519")) {
    k.kind = KeyKind::kEd25519;
  }
  k.bits = EVP_PKEY_get_bits(pkey.get());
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
  if (auto st = d.Decode(v, /*strict=*/false); !st) return Fail(st.error());

  ParsedJwk out;
  out.kid = kid;
  if (kty == "EC") {
    const char* group = nullptr;
    std::size_t size = 0;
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
    if (!xb || !yb || xb->size() != size || yb->size() != size) return Fail(JwkPrefix(kid) + "bad EC coordinates");
    Bytes point;
    point.reserve(1 + 2 * size);
    point.push_back(0x04);
    point.insert(point.end(), xb->begin(), xb->end());
    point.insert(point.end(), yb->begin(), yb->end());
    auto key = EcKey(group, point);
    if (!key) return Fail(Error::WrapText(JwkPrefix(kid) + key.error().Message(), key.error()));
    out.key = ClassifyKey(std::move(*key));
    return out;
  }
  if (kty == "OKP") {
    auto xb = DecodeMember(x);
    if (crv != "Ed25519" || !xb || xb->size() != 32) return Fail(JwkPrefix(kid) + "unsupported OKP key");
    ossl::PkeyPtr key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, xb->data(), xb->size()));
    if (!key) return Fail(JwkPrefix(kid) + ossl::LastError("invalid Ed25519 key"));
    out.key = ClassifyKey(std::move(key));
    return out;
  }
  if (kty == "RSA") {
    auto nb = DecodeMember(n);
    auto eb = DecodeMember(e);
    if (!nb || !eb || nb->size() < kMinRsaModulusBytes || eb->empty()) {
      return Fail(JwkPrefix(kid) + "RSA key too small");
    }
    auto key = RsaKey(*nb, *eb);
    if (!key) return Fail(Error::WrapText(JwkPrefix(kid) + key.error().Message(), key.error()));
    out.key = ClassifyKey(std::move(*key));
    return out;
  }
  return Fail(JwkPrefix(kid) + "unsupported kty " + Quote(kty));
}

Result<KeySet> ParseKeySet(std::span<const std::uint8_t> content) {
  std::string_view text = TrimUnicodeSpace(AsChars(content));
  auto set = text.starts_with('{') ? ParseJwks(text) : ParsePemBundle(content);
  if (!set) return set;
  if (set->all.empty()) return Fail("attest: no verification keys found");
  return set;
}

Result<KeySet> LoadKeySet(const std::string& path) {
  auto content = ReadWholeFile(path);
  if (!content) return Fail(content.error());
  return ParseKeySet(*content);
}

}  // namespace tolvek::attest
