/*
 * Verifies JWS compact tokens against a loaded key set. VerifyJws splits the token at its two
 * dots, reads alg and kid from the header, refuses any crit member and decodes the signature. It
 * then passes the header-and-payload text to VerifySig, either for the key the kid names or for
 * every key in turn; only after that is the payload decoded and returned. VerifySig routes each
 * algorithm, by key kind and size, to VerifyDigest (RSA PKCS#1 v1.5 and PSS), VerifyEcdsa (raw
 * R||S re-encoded as DER) or VerifyEd25519. JwsKid reads the kid from the same header without
 * verifying anything.
 */
#include "attest/trustee/jws.h"

#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "attest/openssl_handles.h"
#include "base/json.h"
#include "base/text.h"

namespace tolvek::attest {
namespace {

// Deleter that lets a unique_ptr free the ECDSA_SIG on every return path of VerifyEcdsa.
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

// Ed25519 signatures have one fixed length, so any other length is refused before OpenSSL is
// called.
constexpr std::size_t kEd25519SigSize = 64;

// Verifies `sig` over the digest `md` of `input` with the key's public
// operation. RSA needs the digest named (its padding carries the digest's
// identifier); ECDSA signs the bare digest, so nothing is named and the
// provider fetches nothing per call.
bool VerifyDigest(EVP_PKEY* pkey, const EVP_MD* md, std::span<const std::uint8_t> input,
                  std::span<const std::uint8_t> sig, int rsa_padding) {
  // EVP_MAX_MD_SIZE fits every digest used here, including SHA-512's 64 bytes.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // The digest is computed here because EVP_PKEY_verify checks a signature over a digest that has
  // already been computed, not over the message.
  if (EVP_Digest(input.data(), input.size(), digest, &digest_len, md, nullptr) != 1) {
    ossl::LastError("");
    return false;
  }
  // A fresh context per call holds this call's padding and digest settings, so threads that share
  // one pkey share no verify state.
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1;
  // A padding of 0 is the ECDSA case: no padding is set and no digest is named.
  if (ok && rsa_padding != 0) {
    // Naming the digest makes the PKCS#1 check compare the digest identifier inside the signature
    // with md.
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), rsa_padding) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1;
    if (ok && rsa_padding == RSA_PKCS1_PSS_PADDING) {
      // Whatever salt length the signature encodes is accepted.
      ok = EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO) == 1;
    }
  }
  // The && chain reaches EVP_PKEY_verify only when every setup step succeeded, so a null ctx is
  // never used.
  ok = ok && EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest, digest_len) == 1;
  // A failed check is a false result, not an error; the queued OpenSSL error goes to LastError
  // with an empty text and is not returned.
  if (!ok) ossl::LastError("");
  return ok;
}

// ECDSA with the signature as R||S, each `half` bytes big-endian.
bool VerifyEcdsa(EVP_PKEY* pkey, const EVP_MD* md, std::span<const std::uint8_t> input,
                 std::span<const std::uint8_t> sig, std::size_t half) {
  // R and S are fixed width, so the total must be 64 bytes for ES256 and 96 for ES384; a
  // DER-encoded signature fails here.
  if (sig.size() != 2 * half) return false;
  // BN_bin2bn reads each half as big-endian; once ECDSA_SIG_set0 succeeds, es owns r and s and
  // frees them.
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> es(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(sig.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr);
  if (!es || r == nullptr || s == nullptr || ECDSA_SIG_set0(es.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ossl::LastError("");
    return false;
  }
  // 96 bytes of integers plus 16 bytes of headroom: two INTEGERs of at most 49 bytes each (a 0x00
  // pad byte included) with 2 header bytes each, plus a 3-byte SEQUENCE header, is 105 bytes,
  // which fits in 112.
  unsigned char der[2 * 48 + 16];
  unsigned char* p = der;
  // i2d_ECDSA_SIG writes into der and moves p forward; der_len is the encoded size.
  const int der_len = i2d_ECDSA_SIG(es.get(), &p);
  if (der_len <= 0 || static_cast<std::size_t>(der_len) > sizeof(der)) {
    ossl::LastError("");
    return false;
  }
  // Padding 0 makes VerifyDigest check the DER signature over the bare digest.
  return VerifyDigest(pkey, md, input, {der, static_cast<std::size_t>(der_len)}, 0);
}

// Pure Ed25519 hashes the message itself, so the whole input is passed and no digest is named to
// DigestVerifyInit.
bool VerifyEd25519(EVP_PKEY* pkey, std::span<const std::uint8_t> input, std::span<const std::uint8_t> sig) {
  if (sig.size() != kEd25519SigSize) return false;
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey, nullptr) == 1 &&
                  EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), input.data(), input.size()) == 1;
  if (!ok) ossl::LastError("");
  return ok;
}

// RFC 7515 4.1.11: a recipient must refuse a token whose "crit" names an
// extension it does not understand. This verifier understands none, so any
// "crit" (matched without regard to case, as the other members are) refuses.
Status CheckCritical(const boost::json::value& header) {
  // A header that is not an object has no crit to find here; VerifyJws decodes the header before
  // this check runs.
  const auto* obj = header.if_object();
  if (obj == nullptr) return Ok();
  for (const auto& kv : *obj) {
    // The ASCII case-insensitive match means "CRIT" or "Crit" is refused as well.
    if (!EqualFoldAscii(std::string_view(kv.key().data(), kv.key().size()), "crit")) continue;
    const auto* names = kv.value().if_array();
    // A malformed crit gets its own message. A well-formed one is refused with its first name: for
    // ["exp","b64"] the error quotes "exp".
    if (names == nullptr || names->empty() || !(*names)[0].is_string()) {
      return Fail("crit must be a non-empty list of header parameter names");
    }
    const auto& first = (*names)[0].get_string();
    return Fail("unsupported critical header parameter " + Quote(std::string_view(first.data(), first.size())));
  }
  return Ok();
}

}  // namespace

// Exact, case-sensitive match, so "rs256" is kUnsupported; PS512 and ES512 have no entry.
JwsAlg ParseJwsAlg(std::string_view name) {
  if (name == "RS256") return JwsAlg::kRs256;
  if (name == "RS384") return JwsAlg::kRs384;
  if (name == "RS512") return JwsAlg::kRs512;
  if (name == "PS256") return JwsAlg::kPs256;
  if (name == "PS384") return JwsAlg::kPs384;
  if (name == "ES256") return JwsAlg::kEs256;
  if (name == "ES384") return JwsAlg::kEs384;
  if (name == "EdDSA") return JwsAlg::kEdDsa;
  return JwsAlg::kUnsupported;
}

bool VerifySig(JwsAlg alg, const PublicKey& key, std::span<const std::uint8_t> signing_input,
               std::span<const std::uint8_t> signature) {
  // A key with no OpenSSL object, such as a certificate key of an unknown type, verifies nothing.
  if (!key.pkey) return false;
  switch (alg) {
    case JwsAlg::kRs256:
    case JwsAlg::kRs384:
    case JwsAlg::kRs512:
      // The key kind is checked before any crypto runs, so an RSA algorithm never runs on an EC or
      // Ed25519 key.
      return key.kind == KeyKind::kRsa &&
             VerifyDigest(key.pkey.get(), JwsDigest(alg), signing_input, signature, RSA_PKCS1_PADDING);
    case JwsAlg::kPs256:
    case JwsAlg::kPs384:
      return key.kind == KeyKind::kRsa &&
             VerifyDigest(key.pkey.get(), JwsDigest(alg), signing_input, signature, RSA_PKCS1_PSS_PADDING);
    case JwsAlg::kEs256:
      // The curve size must match the algorithm: ES256 with a P-384 key fails before the signature
      // is looked at.
      return key.kind == KeyKind::kEcdsa && key.bits == 256 &&
             VerifyEcdsa(key.pkey.get(), JwsDigest(alg), signing_input, signature, 32);
    case JwsAlg::kEs384:
      return key.kind == KeyKind::kEcdsa && key.bits == 384 &&
             VerifyEcdsa(key.pkey.get(), JwsDigest(alg), signing_input, signature, 48);
    case JwsAlg::kEdDsa:
      return key.kind == KeyKind::kEd25519 && VerifyEd25519(key.pkey.get(), signing_input, signature);
    case JwsAlg::kUnsupported:
      return false;
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

bool VerifySig(std::string_view alg, const PublicKey& key, std::span<const std::uint8_t> signing_input,
               std::span<const std::uint8_t> signature) {
  return VerifySig(ParseJwsAlg(alg), key, signing_input, signature);
}

Result<Bytes> VerifyJws(std::string_view token, const KeySet& keys) {
  // The signing input is taken from the trimmed token, so whitespace around it does not change
  // what is verified.
  token = TrimUnicodeSpace(token);
  const std::size_t dot1 = token.find('.');
  // dot2 stays npos when there is no first dot, so one test covers both missing dots.
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots: "a.b" and "a.b.c.d" both fail with the same message.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail("not a compact JWS");
  }
  const std::string_view header_part = token.substr(0, dot1);
  const std::string_view payload_part = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view sig_part = token.substr(dot2 + 1);

  auto header_bytes = Base64UrlDecode(header_part);
  if (!header_bytes) return Fail(Error::Wrap("header", header_bytes.error()));
  // Each field stays empty when the header does not carry it.
  std::string alg, kid;
  {
    auto doc = json::ParseAll(AsChars(*header_bytes));
    if (!doc) return Fail(Error::Wrap("header", doc.error()));
    json::ObjectDecoder d("header");
    d.String("alg", &alg).String("kid", &kid);
    // strict is false, so header members other than alg and kid do not fail the decode.
    if (auto st = d.Decode(*doc, /*strict=*/false); !st) return Fail(Error::Wrap("header", st.error()));
    // The crit check runs after the decode, so a header that is not an object has already failed
    // above.
    if (auto st = CheckCritical(*doc); !st) return Fail(Error::Wrap("header", st.error()));
  }
  auto sig = Base64UrlDecode(sig_part);
  if (!sig) return Fail(Error::Wrap("signature", sig.error()));

  // The signing input is the encoded text "header.payload", up to but not including the second
  // dot.
  const auto signing_input = AsBytes(token.substr(0, dot2));
  // An unsupported or empty alg still reaches VerifySig, fails for every key, and produces the "no
  // key verifies" error.
  const JwsAlg parsed = ParseJwsAlg(alg);
  auto verified = [&]() -> bool {
    // A kid found in by_kid pins that one key: if it fails, no other key is tried. A kid not found
    // falls through to every key.
    if (!kid.empty()) {
      if (auto it = keys.by_kid.find(kid); it != keys.by_kid.end()) {
        return VerifySig(parsed, it->second, signing_input, *sig);
      }
    }
    for (const PublicKey& k : keys.all) {
      if (VerifySig(parsed, k, signing_input, *sig)) return true;
    }
    return false;
  }();
  if (!verified) return Fail("no key verifies " + alg + " signature (kid " + Quote(kid) + ")");

  // The payload is decoded only after verification, so an unverified token never reports a payload
  // decoding error.
  auto payload = Base64UrlDecode(payload_part);
  if (!payload) return Fail(Error::Wrap("payload", payload.error()));
  return payload;
}

const EVP_MD* JwsDigest(JwsAlg alg) {
  switch (alg) {
    case JwsAlg::kRs256:
    case JwsAlg::kPs256:
    case JwsAlg::kEs256:
      return ossl::Sha256();
    case JwsAlg::kRs384:
    case JwsAlg::kPs384:
    case JwsAlg::kEs384:
      return ossl::Sha384();
    case JwsAlg::kRs512:
      return ossl::Sha512();
    // PS512, ES512 and EdDSA have no digest here; EdDSA never calls this function.
    default:
      return nullptr;
  }
}

// Only the first part is read: the token is not checked for three parts and nothing is verified;
// any failure gives "".
std::string JwsKid(std::string_view token) {
  token = TrimUnicodeSpace(token);
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return {};
  auto header_bytes = Base64UrlDecode(token.substr(0, dot));
  if (!header_bytes) return {};
  auto doc = json::ParseAll(AsChars(*header_bytes));
  if (!doc) return {};
  std::string alg, kid;
  json::ObjectDecoder d("header");
  d.String("alg", &alg).String("kid", &kid);
  if (!d.Decode(*doc, /*strict=*/false)) return {};
  return kid;
}

}  // namespace tolvek::attest
