/*
 * Builds, checks, signs with and verifies Ed25519 keys held as shared OpenSSL key objects, and
 * reads and writes them as PEM key files. Parsing runs from file to FirstPemBlock, then a DER
 * decode, an algorithm check and raw bytes, and ends in FromSeed or FromBytes, so keys parsed from
 * files come out of the same raw-key constructors as generated ones. Marshalling runs the other
 * way: raw bytes, a fresh key object, DER, then PemWrap. A failing OpenSSL call is followed by
 * ossl::LastError, which words the error and also empties the thread's error queue.
 */
#include "attest/key_files.h"

#include <algorithm>
#include <cctype>

#include <openssl/x509.h>

#include "base/file_read.h"
#include "attest/pem.h"

namespace tolvek::attest {
namespace {

// Frees the PKCS#8 structure that is decoded or built here on every return path, including the
// early failures.
struct P8Free { void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); } };

// A short, stable name of a key's algorithm for "attest: key is <name>, want ed25519".
std::string KindName(const EVP_PKEY* k) {
  // Callers only reach this for keys that failed IsEd25519, so Ed25519 needs no case; the fixed
  // names keep the error text the same whatever OpenSSL calls these types.
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: return "rsa";
    case EVP_PKEY_RSA_PSS: return "rsa-pss";
    case EVP_PKEY_EC: return "ecdsa";
    case EVP_PKEY_ED448: return "ed448";
    case EVP_PKEY_X25519: return "x25519";
    case EVP_PKEY_X448: return "x448";
    case EVP_PKEY_DSA: return "dsa";
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX: return "dh";
    default: break;
  }
  // Any other type falls back to OpenSSL's own type name, lower-cased with ASCII tolower; a type
  // without a name gives "unknown".
  const char* name = EVP_PKEY_get0_type_name(k);
  if (name == nullptr) return "unknown";
  std::string s(name);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool IsEd25519(const EVP_PKEY* k) { return EVP_PKEY_get_base_id(k) == EVP_PKEY_ED25519; }

// The Base64 body is cut into 64-character lines, each ending in "\n": a body of 100 characters
// gives one line of 64 and one of 36.
std::string PemWrap(std::string_view label, std::span<const std::uint8_t> der) {
  std::string b64 = Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // Reserving once keeps the appends below from reallocating, which would leave copies of the
  // Base64 key text behind in freed memory.
  out.reserve(out.size() + b64.size() + b64.size() / 64 + 64);
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    // When fewer than 64 characters remain, append copies only what is left, so the last line may
    // be short.
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END " + std::string(label) + "-----\n";
  // For a private key the Base64 text is the key itself, so it is wiped before the function
  // returns.
  Wipe(b64);
  return out;
}

}  // namespace

// ------------------------------------------------------------ public key --

Result<Ed25519PublicKey> Ed25519PublicKey::FromBytes(std::span<const std::uint8_t> raw) {
  // The length is checked before OpenSSL sees the bytes, so the error can name the size that was
  // given.
  if (raw.size() != kEd25519PublicKeySize) {
    return Fail("attest: ed25519 public key must be 32 bytes, got " + std::to_string(raw.size()));
  }
  ossl::PkeyPtr k(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, raw.data(), raw.size()));
  if (!k) return Fail("attest: ed25519 public key: " + ossl::LastError("rejected"));
  Ed25519PublicKey out;
  // Ownership moves into a shared pointer with the same deleter, so copies of this key share one
  // OpenSSL object; raw_ keeps the bytes for Raw() and marshalling.
  out.pkey_ = ossl::Share(std::move(k));
  out.raw_.assign(raw.begin(), raw.end());
  return out;
}

bool Ed25519PublicKey::Verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  // A default-constructed key verifies nothing, and a signature of, say, 63 bytes returns false
  // without calling OpenSSL.
  if (!pkey_ || signature.size() != kEd25519SignatureSize) return false;
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 signs the message itself, and it is checked with the
  // one-shot EVP_DigestVerify rather than update calls.
  bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey_.get(), nullptr) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A failed verify only returns false, but its queued OpenSSL errors are dropped here so a later
  // LastError in this thread does not report them.
  if (!ok) ossl::LastError("");
  return ok;
}

// ----------------------------------------------------------- private key --

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kEd25519SeedSize) {
    return Fail("attest: ed25519 seed must be 32 bytes, got " + std::to_string(seed.size()));
  }
  // OpenSSL derives the public key from the 32-byte seed.
  ossl::PkeyPtr k(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()));
  if (!k) return Fail("attest: ed25519 private key: " + ossl::LastError("rejected"));
  Ed25519PrivateKey out;
  out.pub_.resize(kEd25519PublicKeySize);
  std::size_t len = out.pub_.size();
  // len is both in and out: it must come back as 32, or the public half is missing.
  if (EVP_PKEY_get_raw_public_key(k.get(), out.pub_.data(), &len) != 1 || len != kEd25519PublicKeySize) {
    return Fail("attest: ed25519 private key: " + ossl::LastError("no public key"));
  }
  // pkey_ is set only after every check has passed, so a failed FromSeed never hands back a
  // half-built key.
  out.pkey_ = ossl::Share(std::move(k));
  return out;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromBytes(std::span<const std::uint8_t> key) {
  if (key.size() != kEd25519PrivateKeySize) {
    return Fail("attest: ed25519 private key must be 64 bytes, got " + std::to_string(key.size()));
  }
  // The first 32 bytes are the seed; the public key derived from it is then compared with bytes 32
  // to 63.
  auto k = FromSeed(key.first(kEd25519SeedSize));
  // A FromSeed failure is returned unchanged.
  if (!k) return k;
  if (!std::equal(k->pub_.begin(), k->pub_.end(), key.begin() + kEd25519SeedSize)) {
    return Fail("attest: ed25519 private key: public half does not match the seed");
  }
  return k;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  SecretBytes seed(kEd25519SeedSize);
  // A failure of the random source is passed on as it is; no key is made from an unfilled seed.
  if (auto s = RandomFill(seed.span()); !s) return std::unexpected(s.error());
  return FromSeed(seed.span());
}

Result<Bytes> Ed25519PrivateKey::Sign(std::span<const std::uint8_t> message) const {
  if (!pkey_) return Fail("attest: no ed25519 private key");
  Bytes sig(kEd25519SignatureSize);
  std::size_t len = sig.size();
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  // A signature whose length is not exactly 64 counts as a failure.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey_.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return Fail("attest: ed25519 sign: " + ossl::LastError("failed"));
  }
  return sig;
}

SecretBytes Ed25519PrivateKey::Raw() const {
  SecretBytes out(kEd25519PrivateKeySize);
  std::size_t len = kEd25519SeedSize;
  // len starts at 32, so OpenSSL writes only the seed into the first half; any failure returns an
  // empty SecretBytes, which MarshalEd25519PrivatePEM reads as having no key.
  if (!pkey_ || EVP_PKEY_get_raw_private_key(pkey_.get(), out.data(), &len) != 1 || len != kEd25519SeedSize) {
    ossl::LastError("");
    return SecretBytes();
  }
  // The cached public key fills bytes 32 to 63, giving the seed followed by the public key.
  std::copy(pub_.begin(), pub_.end(), out.data() + kEd25519SeedSize);
  return out;
}

Ed25519PublicKey Ed25519PrivateKey::Public() const {
  auto p = Ed25519PublicKey::FromBytes(pub_);
  // If pub_ is not 32 bytes, as in a default-constructed private key, the result is an empty
  // public key.
  return p ? std::move(*p) : Ed25519PublicKey();
}

// -------------------------------------------------------------- parsing --

Result<Ed25519PrivateKey> ParseEd25519PrivatePEM(std::span<const std::uint8_t> pem) {
  PemBlock block;
  if (!FirstPemBlock(pem, block)) return Fail("attest: no PEM block");
  // d2i advances p past what it decodes; only the first PEM block is ever read.
  const unsigned char* p = block.der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block.der.size())));
  if (!p8) return Fail("pkcs8: cannot parse private key: " + ossl::LastError("malformed"));
  ossl::PkeyPtr k(EVP_PKCS82PKEY_ex(p8.get(), nullptr, nullptr));
  if (!k) return Fail("pkcs8: cannot parse private key: " + ossl::LastError("unsupported key"));
  // The algorithm is checked after decoding, so the error can name the kind of key that was found.
  if (!IsEd25519(k.get())) return Fail("attest: key is " + KindName(k.get()) + ", want ed25519");
  // Rebuild from the raw seed so the key is a plain provider key that
  // threads may share without any export cache being filled in later.
  SecretBytes seed(kEd25519SeedSize);
  std::size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(k.get(), seed.data(), &len) != 1 || len != kEd25519SeedSize) {
    return Fail("pkcs8: cannot parse private key: " + ossl::LastError("no raw ed25519 key"));
  }
  // FromSeed derives and caches the public half again from the seed.
  return Ed25519PrivateKey::FromSeed(seed.span());
}

Result<Ed25519PublicKey> ParseEd25519PublicPEM(std::span<const std::uint8_t> pem) {
  PemBlock block;
  if (!FirstPemBlock(pem, block)) return Fail("attest: no PEM block");
  const unsigned char* p = block.der.data();
  ossl::PkeyPtr k(d2i_PUBKEY(nullptr, &p, static_cast<long>(block.der.size())));
  if (!k) return Fail("pkix: cannot parse public key: " + ossl::LastError("malformed"));
  if (!IsEd25519(k.get())) return Fail("attest: key is " + KindName(k.get()) + ", want ed25519");
  Bytes raw(kEd25519PublicKeySize);
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), raw.data(), &len) != 1 || len != kEd25519PublicKeySize) {
    return Fail("pkix: cannot parse public key: " + ossl::LastError("no raw ed25519 key"));
  }
  // Going through FromBytes gives parsed keys the same checks as raw ones.
  return Ed25519PublicKey::FromBytes(raw);
}

Result<Ed25519PrivateKey> LoadEd25519PrivatePEM(const std::string& path) {
  auto content = ReadSecretFile(path);  // wiped when it goes out of scope
  if (!content) return std::unexpected(content.error());
  return ParseEd25519PrivatePEM(content->span());
}

Result<Ed25519PublicKey> LoadEd25519PublicPEM(const std::string& path) {
  // A public key file is read with the plain reader; its buffer is not wiped.
  auto content = ReadWholeFile(path);
  if (!content) return std::unexpected(content.error());
  return ParseEd25519PublicPEM(*content);
}

// ------------------------------------------------------------- marshal --

Result<SecretBytes> MarshalEd25519PrivatePEM(const Ed25519PrivateKey& key) {
  SecretBytes raw = key.Raw();
  if (raw.empty()) return Fail("attest: no ed25519 private key");
  // Only the first 32 bytes, the seed, are handed to OpenSSL.
  ossl::PkeyPtr k(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, raw.data(), kEd25519SeedSize));
  if (!k) return Fail("attest: ed25519 private key: " + ossl::LastError("rejected"));
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(k.get()));
  if (!p8) return Fail("attest: pkcs8: " + ossl::LastError("cannot encode"));
  // The encoding takes two passes: with a null output it returns the length, then the second call
  // writes the DER and must report the same count.
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (n <= 0) return Fail("attest: pkcs8: " + ossl::LastError("cannot encode"));
  SecretBytes der(static_cast<std::size_t>(n));
  unsigned char* out = der.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out) != n) return Fail("attest: pkcs8: " + ossl::LastError("cannot encode"));
  std::string text = PemWrap("PRIVATE KEY", der.span());
  // The PEM text is copied into SecretBytes and the std::string is wiped, so only the
  // wiped-on-scope copy remains.
  SecretBytes pem(AsBytes(text));
  Wipe(text);
  return pem;
}

Result<std::string> MarshalEd25519PublicPEM(const Ed25519PublicKey& key) {
  if (key.empty()) return Fail("attest: no ed25519 public key");
  ossl::PkeyPtr k(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, key.Raw().data(), key.Raw().size()));
  // A rejected raw key leaves k null, which is handled by the same n <= 0 failure.
  int n = k ? i2d_PUBKEY(k.get(), nullptr) : 0;
  if (n <= 0) return Fail("attest: pkix: " + ossl::LastError("cannot encode"));
  Bytes der(static_cast<std::size_t>(n));
  unsigned char* out = der.data();
  if (i2d_PUBKEY(k.get(), &out) != n) return Fail("attest: pkix: " + ossl::LastError("cannot encode"));
  return PemWrap("PUBLIC KEY", der);
}

}  // namespace tolvek::attest
