/*
 * Generates, loads and exports the keys that sign attestation tokens, and signs compact JWS with
 * them through OpenSSL. Generate and FromPem create a TokenSigningKey, and FromPem also checks the
 * key's kind against the algorithm with Fits. Public, PublicJwk, PublicPem and PrivatePem read the
 * shared EVP_PKEY held in pkey_. Sign produces the raw signature in the form the algorithm needs,
 * and SignCompact wraps it in a header.payload.signature token.
 */
#include "attest/trustee/token_signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "base/json.h"

namespace tolvek::attest {
namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

// Decides whether a key's kind and size suit the algorithm. The default branch accepts any RSA key
// for every RS and PS algorithm, with no check on its bits.
bool Fits(JwsAlg alg, const PublicKey& k) {
  switch (alg) {
    case JwsAlg::kEdDsa:
      return k.kind == KeyKind::kEd25519;
    case JwsAlg::kEs256:
      return k.kind == KeyKind::kEcdsa && k.bits == 256;
    case JwsAlg::kEs384:
      return k.kind == KeyKind::kEcdsa && k.bits == 384;
    case JwsAlg::kUnsupported:
      return false;
    default:
      return k.kind == KeyKind::kRsa;
  }
}

// Reads one big-number parameter of the key as big-endian bytes. With a nonzero pad the value is
// left-padded with zeros to exactly that width, as fixed-width EC coordinates need. With pad 0 it
// takes its minimal length, as for RSA n and e. BN_bn2binpad fails when the value needs more than
// n bytes.
Result<Bytes> BnParam(EVP_PKEY* pkey, const char* name, std::size_t pad) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return Fail(ossl::LastError("cannot read key parameter"));
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  const std::size_t n = pad != 0 ? pad : static_cast<std::size_t>(BN_num_bytes(bn.get()));
  Bytes out(n);
  if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(n)) < 0) return Fail("attest: key parameter too large");
  return out;
}

}  // namespace

std::string CompactJws(std::string_view header_json, std::string_view payload_json,
                       std::span<const std::uint8_t> signature) {
  return Base64UrlEncode(AsBytes(header_json)) + "." + Base64UrlEncode(AsBytes(payload_json)) + "." +
         Base64UrlEncode(signature);
}

// rsa_bits is used only by the default branch, which covers the RS and PS algorithms. A null
// result from keygen is reported with the OpenSSL error queue's text.
Result<TokenSigningKey> TokenSigningKey::Generate(JwsAlg alg, int rsa_bits) {
  EVP_PKEY* raw = nullptr;
  switch (alg) {
    case JwsAlg::kEdDsa:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case JwsAlg::kEs256:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case JwsAlg::kEs384:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case JwsAlg::kUnsupported:
      return Fail("attest: no key type for this algorithm");
    default:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsa_bits));
  }
  if (raw == nullptr) return Fail("attest: keygen: " + ossl::LastError("failed"));
  TokenSigningKey k;
  k.alg_ = alg;
  k.pkey_ = ossl::Share(ossl::PkeyPtr(raw));
  return k;
}

// The kind check runs after parsing, so a well-formed PEM of the wrong kind, such as an Ed25519
// key for ES256, is still refused.
Result<TokenSigningKey> TokenSigningKey::FromPem(JwsAlg alg, std::span<const std::uint8_t> pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ossl::PkeyPtr pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!pkey) return Fail("attest: private key: " + ossl::LastError("cannot parse PEM"));
  TokenSigningKey k;
  k.alg_ = alg;
  k.pkey_ = ossl::Share(std::move(pkey));
  if (!Fits(alg, k.Public())) return Fail("attest: private key does not fit " + k.AlgName());
  return k;
}

// Returns the JWS "alg" name. kUnsupported yields an empty string, which then appears as-is in
// headers and JWKs.
std::string TokenSigningKey::AlgName() const {
  switch (alg_) {
    case JwsAlg::kRs256:
      return "RS256";
    case JwsAlg::kRs384:
      return "RS384";
    case JwsAlg::kRs512:
      return "RS512";
    case JwsAlg::kPs256:
      return "PS256";
    case JwsAlg::kPs384:
      return "PS384";
    case JwsAlg::kEs256:
      return "ES256";
    case JwsAlg::kEs384:
      return "ES384";
    case JwsAlg::kEdDsa:
      return "EdDSA";
    case JwsAlg::kUnsupported:
      break;
  }
  return "";
}

// A key with no EVP_PKEY classifies as a null key. Otherwise the up_ref adds a reference for the
// handle passed to ClassifyKey, so pkey_ keeps its own reference.
PublicKey TokenSigningKey::Public() const {
  PublicKey k = ClassifyKey(nullptr);
  if (!pkey_) return k;
  EVP_PKEY_up_ref(pkey_.get());
  return ClassifyKey(ossl::PkeyPtr(pkey_.get()));
}

// Writes the key unencrypted, because no cipher is given, into secure-heap memory. The pointer
// from BIO_get_mem_data points into the BIO and is read before the BIO is freed on return.
Result<SecretBytes> TokenSigningKey::PrivatePem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("attest: private key: " + ossl::LastError("cannot write PEM"));
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return SecretBytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n)));
}

Result<std::string> TokenSigningKey::PublicPem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey_.get()) != 1) {
    return Fail("attest: public key: " + ossl::LastError("cannot write PEM"));
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Builds the JWK from the key's own parameters: the raw 32-byte key for Ed25519, x and y padded to
// 32 or 48 bytes for P-256 or P-384, and minimal-length n and e for RSA. "alg" and "use":"sig" are
// always written, and "kid" is written only when it is non-empty.
Result<std::string> TokenSigningKey::PublicJwk(std::string_view kid) const {
  const PublicKey pub = Public();
  json::Writer w;
  w.BeginObject();
  if (pub.kind == KeyKind::kEd25519) {
    Bytes x(32);
    std::size_t len = x.size();
    if (EVP_PKEY_get_raw_public_key(pkey_.get(), x.data(), &len) != 1) return Fail(ossl::LastError("raw key"));
    w.Member("kty", "OKP");
    w.Member("crv", "Ed25519");
    w.Member("x", Base64UrlEncode(x));
  } else if (pub.kind == KeyKind::kEcdsa) {
    const std::size_t size = pub.bits == 384 ? 48 : 32;
    auto x = BnParam(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_X, size);
    auto y = BnParam(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, size);
    if (!x || !y) return Fail(!x ? x.error() : y.error());
    w.Member("kty", "EC");
    w.Member("crv", pub.bits == 384 ? "P-384" : "P-256");
    w.Member("x", Base64UrlEncode(*x));
    w.Member("y", Base64UrlEncode(*y));
  } else if (pub.kind == KeyKind::kRsa) {
    auto n = BnParam(pkey_.get(), OSSL_PKEY_PARAM_RSA_N, 0);
    auto e = BnParam(pkey_.get(), OSSL_PKEY_PARAM_RSA_E, 0);
    if (!n || !e) return Fail(!n ? n.error() : e.error());
    w.Member("kty", "RSA");
    w.Member("n", Base64UrlEncode(*n));
    w.Member("e", Base64UrlEncode(*e));
  } else {
    return Fail("attest: key has no JWK form here");
  }
  if (!kid.empty()) w.Member("kid", kid);
  w.Member("alg", AlgName());
  w.Member("use", "sig");
  w.EndObject();
  return w.Take();
}

Result<Bytes> TokenSigningKey::Sign(std::span<const std::uint8_t> input, const SignOptions& opts) const {
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return Fail("attest: out of memory");
  EVP_PKEY_CTX* pctx = nullptr;
  const EVP_MD* md = JwsDigest(alg_);
  // When JwsDigest returns null, a null digest name is passed on.
  if (EVP_DigestSignInit_ex(ctx.get(), &pctx, md != nullptr ? EVP_MD_get0_name(md) : nullptr, nullptr, nullptr,
                            pkey_.get(), nullptr) != 1) {
    return Fail("attest: sign: " + ossl::LastError("init"));
  }
  // The PSS salt defaults to the digest size, for example 32 bytes for PS256 with SHA-256. A
  // negative pss_salt_length selects that default.
  if (alg_ == JwsAlg::kPs256 || alg_ == JwsAlg::kPs384) {
    const int salt = opts.pss_salt_length >= 0 ? opts.pss_salt_length : EVP_MD_get_size(md);
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) != 1) {
      return Fail("attest: sign: " + ossl::LastError("pss"));
    }
  } else if (alg_ == JwsAlg::kRs256 || alg_ == JwsAlg::kRs384 || alg_ == JwsAlg::kRs512) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
      return Fail("attest: sign: " + ossl::LastError("padding"));
    }
  }
  // The first EVP_DigestSign call only reports the maximum size. The second call signs and may
  // shrink len, since a DER ECDSA signature varies in length, so the resize keeps only the written
  // bytes.
  std::size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, input.data(), input.size()) != 1) {
    return Fail("attest: sign: " + ossl::LastError("size"));
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, input.data(), input.size()) != 1) {
    return Fail("attest: sign: " + ossl::LastError("sign"));
  }
  sig.resize(len);
  // Unless ecdsa_der is set, the DER signature is converted to the fixed R||S form. For ES256, r
  // fills bytes 0 to 31 and s fills bytes 32 to 63, each left-padded with zeros.
  if ((alg_ == JwsAlg::kEs256 || alg_ == JwsAlg::kEs384) && !opts.ecdsa_der) {
    const unsigned char* p = sig.data();
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
    if (!es) return Fail("attest: sign: " + ossl::LastError("ecdsa"));
    const std::size_t half = alg_ == JwsAlg::kEs384 ? 48 : 32;
    Bytes raw(2 * half);
    BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), raw.data(), static_cast<int>(half));
    BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), raw.data() + half, static_cast<int>(half));
    return raw;
  }
  return sig;
}

Result<std::string> TokenSigningKey::SignCompact(std::string_view payload_json, std::string_view kid,
                                                 const SignOptions& opts) const {
  // Header members are written in the order alg, kid, typ, and kid is left out when it is empty.
  // The signature covers the base64url text of both parts joined by a dot.
  json::Writer h;
  h.BeginObject();
  h.Member("alg", AlgName());
  if (!kid.empty()) h.Member("kid", kid);
  h.Member("typ", "JWT");
  h.EndObject();
  const std::string input = Base64UrlEncode(AsBytes(h.str())) + "." + Base64UrlEncode(AsBytes(payload_json));
  auto sig = Sign(AsBytes(input), opts);
  if (!sig) return Fail(sig.error());
  return input + "." + Base64UrlEncode(*sig);
}

}  // namespace tolvek::attest
