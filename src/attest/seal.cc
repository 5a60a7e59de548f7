/*
 * Implements the sealed-envelope hybrid encryption and its AES-256-GCM wrapper on top of OpenSSL.
 * Seal makes a fresh X25519 key and agrees with the recipient's public key. It then derives an AES
 * key with a single-block HKDF-SHA256 whose salt is the two public keys, and encrypts under a
 * random 12-byte nonce. Open repeats the agreement from the recipient's private key and the
 * envelope's ephemeral key, and rebuilds the same salt from the public key it computes from that
 * private key. The shared secret and the derived key sit in a SealSecrets that is wiped on every
 * return path.
 */
#include "attest/seal.h"

#include <climits>
#include <initializer_list>

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "attest/binding.h"
#include "base/scope_exit.h"

namespace tolvek::attest {
namespace {

// Both failure paths in Agree, an OpenSSL derive error and an all-zero output, report this same
// text.
constexpr const char* kLowOrder = "bad X25519 remote ECDH input: low order point";

// Joins up to four texts into bytes. Parts left at their empty default add nothing, so SealAAD
// passes two parts and RenewalAAD passes four.
Bytes Concat(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
  Bytes out;
  out.reserve(a.size() + b.size() + c.size() + d.size());
  for (auto part : {a, b, c, d}) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The length is checked before OpenSSL sees the bytes, so a wrong size gets a message that names
// it. OpenSSL can still reject bytes of the right length.
Result<ossl::PkeyPtr> X25519Public(std::span<const std::uint8_t> raw) {
  if (raw.size() != kX25519KeySize) {
    return Fail("invalid X25519 public key: " + std::to_string(raw.size()) + " bytes, want 32");
  }
  ossl::PkeyPtr k(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, raw.data(), raw.size()));
  if (!k) return Fail("invalid X25519 public key: " + ossl::LastError("rejected"));
  return k;
}

// Mirrors X25519Public for the private half. The public half of the resulting key can be read back
// with RawPublic, and Open and X25519PublicKey rely on that.
Result<ossl::PkeyPtr> X25519Private(std::span<const std::uint8_t> raw) {
  if (raw.size() != kX25519KeySize) {
    return Fail("invalid X25519 private key: " + std::to_string(raw.size()) + " bytes, want 32");
  }
  ossl::PkeyPtr k(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, raw.data(), raw.size()));
  if (!k) return Fail("invalid X25519 private key: " + ossl::LastError("rejected"));
  return k;
}

// `raw` is wrapped in an owning handle only after keygen succeeds.
Result<ossl::PkeyPtr> GenerateX25519() {
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Fail("attest: generate X25519 key: " + ossl::LastError("failed"));
  }
  return ossl::PkeyPtr(raw);
}

// `len` goes in as the buffer size and comes back as the number of bytes written. Anything other
// than exactly `out.size()` bytes is an error, so callers must size `out` to 32 bytes first.
Status RawPublic(const EVP_PKEY* k, std::span<std::uint8_t> out) {
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(k, out.data(), &len) != 1 || len != out.size()) {
    return Fail("attest: X25519 public key: " + ossl::LastError("unavailable"));
  }
  return Ok();
}

// X25519(own, peer) into `out`, refusing the all-zero result of a low-order
// peer key. OpenSSL refuses it already; the explicit check keeps that
// guarantee independent of the library version.
Status Agree(EVP_PKEY* own, EVP_PKEY* peer, std::span<std::uint8_t, 32> out) {
  // The peer-validation flag passed below is 0, so the derive call and the zero comparison further
  // down are what turn away a low-order peer.
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) != 1) {
    return Fail("attest: ecdh: " + ossl::LastError("key agreement unavailable"));
  }
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    ossl::LastError("");  // the library's own words are less precise than ours
    return Fail(std::string("attest: ecdh: ") + kLowOrder);
  }
  static constexpr std::uint8_t kZero[32] = {};
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(out.data(), kZero, out.size()) == 0) return Fail(std::string("attest: ecdh: ") + kLowOrder);
  return Ok();
}

// HMAC-SHA256(key, parts...) into `out` (32 bytes).
bool Hmac(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts,
          std::span<std::uint8_t, 32> out) {
  // Each call duplicates a shared template context, so no MAC state carries over from one call to
  // the next.
  ossl::MacCtxPtr mac(EVP_MAC_CTX_dup(ossl::HmacSha256Template()));
  if (!mac || EVP_MAC_init(mac.get(), key.data(), key.size(), nullptr) != 1) return false;
  for (auto p : parts) {
    // Empty parts are skipped instead of being passed to update.
    if (!p.empty() && EVP_MAC_update(mac.get(), p.data(), p.size()) != 1) return false;
  }
  std::size_t len = 0;
  // Success requires OpenSSL to have written exactly 32 bytes.
  return EVP_MAC_final(mac.get(), out.data(), &len, out.size()) == 1 && len == out.size();
}

// HKDF-SHA256 (RFC 5869) with a 32-byte output, which is exactly one block:
//   PRK = HMAC(salt, IKM);  OKM = T(1) = HMAC(PRK, info || 0x01).
Status DeriveInto(std::span<const std::uint8_t> shared, std::span<const std::uint8_t> ephemeral_pub,
                  std::span<const std::uint8_t> recipient_pub, std::span<std::uint8_t, kAesKeySize> out) {
  // The salt is the 64 bytes of the ephemeral key followed by the recipient key. Seal and Open
  // must pass the keys in this same order, or the two sides derive different AES keys.
  if (ephemeral_pub.size() != kX25519KeySize || recipient_pub.size() != kX25519KeySize) {
    return Fail("attest: derive key: public keys must be 32 bytes");
  }
  std::array<std::uint8_t, 2 * kX25519KeySize> salt{};
  std::copy(ephemeral_pub.begin(), ephemeral_pub.end(), salt.begin());
  std::copy(recipient_pub.begin(), recipient_pub.end(), salt.begin() + kX25519KeySize);

  std::array<std::uint8_t, 32> prk{};
  // The pseudorandom key is wiped on every return, whether the derivation succeeds or fails.
  ScopeExit wipe_prk([&] { Zero(prk); });
  static constexpr std::uint8_t kCounter[1] = {1};
  // kCounter is the HKDF-Expand block counter 0x01. With a 32-byte output only T(1) is computed,
  // as HMAC over kSealInfo followed by that one byte.
  if (!Hmac(salt, {shared}, prk) || !Hmac(prk, {AsBytes(kSealInfo), kCounter}, out)) {
    // A half-written key is zeroed, so a failed derivation leaves no usable bytes in `out`.
    Zero(out);
    return Fail("attest: derive key: " + ossl::LastError("HMAC-SHA256 failed"));
  }
  return Ok();
}

}  // namespace

// For release ID "r1" the associated data is the 17 bytes "tolvek-release:r1".
Bytes SealAAD(std::string_view release_id) { return Concat("tolvek-release:", release_id); }

// For renewal ID "a" and nonce "b" this yields "tolvek-renewal:a:b". The sealing side and the
// opening side must build it from the same two values, or Open fails authentication.
Bytes RenewalAAD(std::string_view renewal_id, std::string_view challenge_nonce) {
  return Concat("tolvek-renewal:", renewal_id, ":", challenge_nonce);
}

// OPENSSL_cleanse is used instead of a plain fill so that the stores are not dropped as dead
// writes. An empty span is skipped.
void Zero(std::span<std::uint8_t> b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

Result<SecretBytes> DeriveKey(std::span<const std::uint8_t> shared, std::span<const std::uint8_t> ephemeral_pub,
                              std::span<const std::uint8_t> recipient_pub) {
  // The key is derived straight into heap SecretBytes through a fixed-extent view of its 32 bytes.
  // If derivation fails, DeriveInto has already zeroed it.
  SecretBytes key(kAesKeySize);
  if (auto s = DeriveInto(shared, ephemeral_pub, recipient_pub, std::span<std::uint8_t, kAesKeySize>(key.data(), kAesKeySize));
      !s) {
    return std::unexpected(s.error());
  }
  return key;
}

// ---------------------------------------------------------------- AES-GCM --

Result<Gcm> NewGCM(std::span<const std::uint8_t> key) {
  if (key.size() != kAesKeySize) {
    return Fail("attest: AES-256-GCM key must be 32 bytes, got " + std::to_string(key.size()));
  }
  Gcm g;
  g.ctx_.reset(EVP_CIPHER_CTX_new());
  // The key is installed once with no nonce. Seal and Open later re-initialise only the nonce and
  // keep this key.
  if (!g.ctx_ || EVP_EncryptInit_ex2(g.ctx_.get(), ossl::Aes256Gcm(), key.data(), nullptr, nullptr) != 1) {
    return Fail("attest: AES-256-GCM: " + ossl::LastError("cannot initialise"));
  }
  return g;
}

Result<Bytes> Gcm::Seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plaintext,
                        std::span<const std::uint8_t> aad) {
  if (nonce.size() != kGcmNonceSize) return Fail("attest: AES-GCM nonce must be 12 bytes");
  // OpenSSL takes int lengths, so the output (plaintext plus the 16-byte tag) and the AAD must
  // both fit in an int before the casts below.
  if (plaintext.size() > INT_MAX - kGcmTagSize || aad.size() > INT_MAX) return Fail("attest: AES-GCM input too long");
  // Ciphertext and tag share one buffer: a 5-byte plaintext gives 21 bytes, with the tag at
  // offsets 5 to 20. An empty plaintext skips the body update and yields only the 16-byte tag.
  Bytes out(plaintext.size() + kGcmTagSize);
  // The associated data's length must not move the output pointer: only the
  // bytes the body update wrote come before Final's output.
  int aad_n = 0, n = 0, fin = 0;
  EVP_CIPHER_CTX* c = ctx_.get();
  // Passing only the nonce keeps the cipher and key from NewGCM and restarts the GCM state for
  // this message.
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &aad_n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(c, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(c, out.data() + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + plaintext.size()) != 1) {
    return Fail("attest: AES-GCM seal: " + ossl::LastError("failed"));
  }
  return out;
}

Result<SecretBytes> Gcm::Open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext,
                              std::span<const std::uint8_t> aad) {
  if (nonce.size() != kGcmNonceSize) return Fail("attest: AES-GCM nonce must be 12 bytes");
  if (ciphertext.size() < kGcmTagSize) return Fail("attest: open: ciphertext shorter than the tag");
  if (ciphertext.size() > INT_MAX || aad.size() > INT_MAX) return Fail("attest: AES-GCM input too long");
  // The tag is the last 16 bytes. A 21-byte input has a 5-byte body with the tag at offsets 5 to
  // 20, and a 16-byte input opens to an empty plaintext.
  const std::size_t body = ciphertext.size() - kGcmTagSize;
  SecretBytes out(body);
  std::array<std::uint8_t, kGcmTagSize> tag{};
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end(), tag.begin());
  // As in Seal: Final writes after the body's bytes, never after the AAD's
  // count (an empty body may even leave `out` without storage).
  int aad_n = 0, n = 0, fin = 0;
  EVP_CIPHER_CTX* c = ctx_.get();
  // Decrypt-init with only the nonce switches the context to decryption under the same key. The
  // expected tag must be set before Final, which is where it is checked. Any mismatch in key,
  // nonce, AAD or tag produces the same message.
  if (EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &aad_n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (body > 0 && EVP_DecryptUpdate(c, out.data(), &n, ciphertext.data(), static_cast<int>(body)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c, out.data() + n, &fin) != 1) {
    ossl::LastError("");
    out.Clear();  // never hand out unauthenticated plaintext
    return Fail("attest: open: message authentication failed");
  }
  return out;
}

// ---------------------------------------------------------------- sealing --

namespace detail {

// The steps run in order: parse the recipient key, make a fresh ephemeral key, agree, and export
// the ephemeral public key into the envelope. Then derive the AES key from that key and the
// caller's recipient bytes, and encrypt under a random nonce. The ephemeral private key never
// leaves this function.
Result<Envelope> SealWith(SealSecrets& secrets, std::span<const std::uint8_t> recipient_pub,
                          std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
  // Bound before anything else so that every way out wipes both buffers.
  ScopeExit wipe_shared([&] { Zero(secrets.shared); });
  ScopeExit wipe_key([&] { Zero(secrets.key); });

  auto recipient = X25519Public(recipient_pub);
  if (!recipient) return std::unexpected(Error::Wrap("attest: recipient key", recipient.error()));

  auto eph = GenerateX25519();
  if (!eph) return std::unexpected(eph.error());

  if (auto s = Agree(eph->get(), recipient->get(), secrets.shared); !s) return std::unexpected(s.error());

  Envelope env;
  env.ephemeral_pub.resize(kX25519KeySize);
  if (auto s = RawPublic(eph->get(), env.ephemeral_pub); !s) return std::unexpected(s.error());

  if (auto s = DeriveInto(secrets.shared, env.ephemeral_pub, recipient_pub, secrets.key); !s) {
    return std::unexpected(s.error());
  }
  auto gcm = NewGCM(secrets.key);
  if (!gcm) return std::unexpected(gcm.error());

  env.nonce.resize(kGcmNonceSize);
  // A new random nonce is drawn per envelope. The AES key is also new per envelope, because each
  // call generates a new ephemeral key.
  if (auto s = RandomFill(env.nonce); !s) return std::unexpected(s.error());

  auto ct = gcm->Seal(env.nonce, plaintext, aad);
  if (!ct) return std::unexpected(ct.error());
  env.ciphertext = std::move(*ct);
  return env;
}

}  // namespace detail

Result<Envelope> Seal(std::span<const std::uint8_t> recipient_pub, std::span<const std::uint8_t> plaintext,
                      std::span<const std::uint8_t> aad) {
  // The secrets live in this stack frame, and SealWith wipes them before it returns.
  detail::SealSecrets secrets;
  return detail::SealWith(secrets, recipient_pub, plaintext, aad);
}

Result<SecretBytes> Open(const Envelope& env, std::span<const std::uint8_t> recipient_private,
                         std::span<const std::uint8_t> aad) {
  auto own = X25519Private(recipient_private);
  if (!own) return std::unexpected(Error::Wrap("attest: recipient private key", own.error()));
  // The recipient's public key is recomputed from its private key because the HKDF salt needs it
  // and the envelope does not carry it.
  std::array<std::uint8_t, kX25519KeySize> own_pub{};
  if (auto s = RawPublic(own->get(), own_pub); !s) return std::unexpected(s.error());

  auto sender = X25519Public(env.ephemeral_pub);
  if (!sender) return std::unexpected(Error::Wrap("attest: envelope ephemeralPub", sender.error()));

  detail::SealSecrets secrets;
  // Wiping is bound before Agree, so the shared secret and the key are cleared on every return,
  // including a failed Open.
  ScopeExit wipe_shared([&] { Zero(secrets.shared); });
  ScopeExit wipe_key([&] { Zero(secrets.key); });
  if (auto s = Agree(own->get(), sender->get(), secrets.shared); !s) return std::unexpected(s.error());
  if (auto s = DeriveInto(secrets.shared, env.ephemeral_pub, own_pub, secrets.key); !s) {
    return std::unexpected(s.error());
  }
  auto gcm = NewGCM(secrets.key);
  if (!gcm) return std::unexpected(gcm.error());
  // A wrong private key, different AAD or a tampered envelope shows up here as the generic
  // authentication failure.
  return gcm->Open(env.nonce, env.ciphertext, aad);
}

Result<X25519KeyPair> GenerateX25519KeyPair() {
  auto k = GenerateX25519();
  if (!k) return std::unexpected(k.error());
  X25519KeyPair kp;
  // The private half is copied into SecretBytes, and OpenSSL must report exactly 32 bytes written.
  kp.private_key = SecretBytes(kX25519KeySize);
  std::size_t len = kX25519KeySize;
  if (EVP_PKEY_get_raw_private_key(k->get(), kp.private_key.data(), &len) != 1 || len != kX25519KeySize) {
    return Fail("attest: X25519 private key: " + ossl::LastError("unavailable"));
  }
  kp.public_key.resize(kX25519KeySize);
  if (auto s = RawPublic(k->get(), kp.public_key); !s) return std::unexpected(s.error());
  return kp;
}

// Goes through an OpenSSL key object, so an input of the wrong length fails with X25519Private's
// size message.
Result<Bytes> X25519PublicKey(std::span<const std::uint8_t> private_key) {
  auto k = X25519Private(private_key);
  if (!k) return std::unexpected(k.error());
  Bytes pub(kX25519KeySize);
  if (auto s = RawPublic(k->get(), pub); !s) return std::unexpected(s.error());
  return pub;
}

}  // namespace tolvek::attest
