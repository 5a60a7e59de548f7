// The sealed envelope: a token encrypted to a workload's ephemeral X25519
// public key. One-shot hybrid encryption: a fresh X25519 key pair per seal,
// X25519 agreement, HKDF-SHA256 (salt = ephemeral pub || recipient pub, info
// "tolvek-attest-v1"), AES-256-GCM with associated data naming the release or
// renewal. Errors are plain errors (no reason word); on error no envelope.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "attest/openssl_handles.h"
#include "attest/records.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/secure.h"

namespace tolvek::attest {

inline constexpr std::string_view kSealInfo = "tolvek-attest-v1";
inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// "tolvek-release:" + release ID.
Bytes SealAAD(std::string_view release_id);
// "tolvek-renewal:" + renewal ID + ":" + challenge nonce.
Bytes RenewalAAD(std::string_view renewal_id, std::string_view challenge_nonce);

// Seals `plaintext` to the 32-byte X25519 `recipient_pub`. The caller wipes
// the plaintext once this returns, whatever the outcome.
Result<Envelope> Seal(std::span<const std::uint8_t> recipient_pub, std::span<const std::uint8_t> plaintext,
                      std::span<const std::uint8_t> aad);

// The workload side: opens an envelope with the recipient's 32-byte X25519
// private key and the same associated data.
Result<SecretBytes> Open(const Envelope& env, std::span<const std::uint8_t> recipient_private,
                         std::span<const std::uint8_t> aad);

// HKDF-SHA256 of the shared secret into the 32-byte AES key.
Result<SecretBytes> DeriveKey(std::span<const std::uint8_t> shared, std::span<const std::uint8_t> ephemeral_pub,
                              std::span<const std::uint8_t> recipient_pub);

// AES-256-GCM bound to one key (12-byte nonces, 16-byte tags appended to the
// ciphertext). One object serves one thread at a time.
class Gcm {
 public:
  Result<Bytes> Seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plaintext,
                     std::span<const std::uint8_t> aad);
  Result<SecretBytes> Open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext,
                           std::span<const std::uint8_t> aad);

 private:
  friend Result<Gcm> NewGCM(std::span<const std::uint8_t> key);
  ossl::CipherCtxPtr ctx_;
};
Result<Gcm> NewGCM(std::span<const std::uint8_t> key);

// Overwrites every byte with zero in a way the compiler keeps.
void Zero(std::span<std::uint8_t> b);

struct X25519KeyPair {
  SecretBytes private_key;  // 32 bytes
  Bytes public_key;         // 32 bytes
};
Result<X25519KeyPair> GenerateX25519KeyPair();
// The public half of a 32-byte X25519 private key.
Result<Bytes> X25519PublicKey(std::span<const std::uint8_t> private_key);

namespace detail {
// Where Seal keeps the shared secret and the derived key while it runs. Seal
// uses one on its stack; tests pass their own to check it holds zeros after
// every way out.
struct SealSecrets {
  std::array<std::uint8_t, 32> shared{};
  std::array<std::uint8_t, kAesKeySize> key{};
};
Result<Envelope> SealWith(SealSecrets& secrets, std::span<const std::uint8_t> recipient_pub,
                          std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad);
}  // namespace detail

}  // namespace tolvek::attest
