/*
 * Tests the sealing layer, where Seal encrypts a plaintext to a recipient's X25519 public key
 * using a fresh ephemeral key and nonce. Open reverses it with the recipient's private key and the
 * same associated data. The expected envelope has a 32-byte ephemeral key, a 12-byte nonce and a
 * ciphertext 16 bytes longer than the plaintext, that being the AES-GCM tag. DeriveKey is checked
 * against OpenSSL's HKDF, and SealAAD, RenewalAAD, NewGCM, Zero and X25519PublicKey are each
 * checked directly. The failure tests cover altered envelopes, wrong lengths, small-order points,
 * and the wiping of secrets on the success and failure paths of detail::SealWith.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include "attest/seal.h"
#include "attest_test_util.h"

namespace tolvek::attest {
namespace {

using testing::B;
using testing::FromHex;

// Encodings of Curve25519 points of small order (u = 0, 1, the two points of
// order 8, p-1, and the non-canonical p and p+1): X25519 with any private key
// gives the all-zero result for each.
const char* const kLowOrderPoints[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

// Each call gives a newly generated recipient key pair.
X25519KeyPair Recipient() { return GenerateX25519KeyPair().value(); }

// Also true for an empty span, since all_of over no elements holds.
bool AllZero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

TEST(SealAAD, Forms) {
  // The release form is a fixed prefix followed by the id; an empty id still keeps the prefix and
  // colon, and the renewal form joins id and nonce with another colon.
  EXPECT_EQ(SealAAD("0123abcd"), B("tolvek-release:0123abcd"));
  EXPECT_EQ(SealAAD(""), B("tolvek-release:"));
  EXPECT_EQ(RenewalAAD("w1", "nonce"), B("tolvek-renewal:w1:nonce"));
}

TEST(Seal, RoundTripsAndHasTheEnvelopeShape) {
  auto r = Recipient();
  // An empty body and sizes around the 16-byte AES block show that GCM adds exactly 16 tag bytes
  // with no padding: 17 bytes in gives 33 out.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 4096u}) {
    Bytes plain(n);
    // Multiplying by 7 gives every position a different byte, wrapping past 255, so a swapped or
    // shifted byte would show.
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    auto env = Seal(r.public_key, plain, SealAAD("rel"));
    ASSERT_TRUE(env) << env.error().Message();
    EXPECT_EQ(env->ephemeral_pub.size(), 32u);
    EXPECT_EQ(env->nonce.size(), 12u);
    EXPECT_EQ(env->ciphertext.size(), n + 16);
    auto opened = Open(*env, r.private_key.span(), SealAAD("rel"));
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), plain.begin(), plain.end())) << n;
  }
}

// An empty body leaves GCM with nothing but associated data to authenticate:
// the tag alone must carry it, under each form the service seals with.
TEST(Seal, EmptyPlaintextRoundTripsUnderEachAssociatedData) {
  auto r = Recipient();
  const struct {
    const char* name;
    Bytes aad;
  } cases[] = {
      {"release", SealAAD("0123456789abcdef0123456789abcdef")},
      {"renewal", RenewalAAD(std::string(64, 'c'), std::string(43, 'n'))},
      {"none", Bytes{}},
  };
  for (const auto& c : cases) {
    auto env = Seal(r.public_key, Bytes{}, c.aad);
    ASSERT_TRUE(env) << c.name << ": " << env.error().Message();
    // Only the 16-byte tag is left.
    EXPECT_EQ(env->ciphertext.size(), 16u) << c.name;
    auto opened = Open(*env, r.private_key.span(), c.aad);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().Message();
    EXPECT_EQ(opened->size(), 0u) << c.name;
    // Each other associated data, including none at all, must fail authentication for this
    // envelope.
    for (const auto& other : cases) {
      if (&other == &c) continue;
      auto wrong = Open(*env, r.private_key.span(), other.aad);
      ASSERT_FALSE(wrong) << c.name << " opened under " << other.name;
      EXPECT_EQ(wrong.error().Message(), "attest: open: message authentication failed") << c.name;
    }
  }
}

TEST(Seal, EverySealIsFresh) {
  auto r = Recipient();
  auto a = Seal(r.public_key, B("token"), SealAAD("rel")).value();
  auto b = Seal(r.public_key, B("token"), SealAAD("rel")).value();
  // Two seals of the same token to the same key differ in all three fields, and the ephemeral key
  // is not the recipient's own.
  EXPECT_NE(a.ephemeral_pub, b.ephemeral_pub);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_NE(a.ephemeral_pub, r.public_key);
}

// Every case fails with no reason set. A wrong key, wrong associated data and flipped bytes all
// give the same authentication message, while a short ciphertext, nonce or key fails with its own
// prefix, pinned only by its start.
TEST(Open, RefusesAnythingAltered) {
  auto r = Recipient();
  auto other = Recipient();
  const Envelope env = Seal(r.public_key, B("token"), SealAAD("rel-1")).value();
  auto altered = [&](auto fn) {
    Envelope e = env;
    fn(e);
    return e;
  };
  struct Case {
    const char* name;
    Envelope env;
    Bytes priv;
    Bytes aad;
    const char* want_prefix;
  } cases[] = {
      {"another release's associated data", env, Bytes(r.private_key.span().begin(), r.private_key.span().end()),
       SealAAD("rel-2"), "attest: open: message authentication failed"},
      {"renewal associated data", env, Bytes(r.private_key.span().begin(), r.private_key.span().end()),
       RenewalAAD("rel-1", "n"), "attest: open: message authentication failed"},
      {"another recipient", env, Bytes(other.private_key.span().begin(), other.private_key.span().end()),
       SealAAD("rel-1"), "attest: open: message authentication failed"},
      {"flipped ciphertext byte", altered([](Envelope& e) { e.ciphertext[0] ^= 1; }),
       Bytes(r.private_key.span().begin(), r.private_key.span().end()), SealAAD("rel-1"),
       "attest: open: message authentication failed"},
      {"flipped tag byte", altered([](Envelope& e) { e.ciphertext.back() ^= 1; }),
       Bytes(r.private_key.span().begin(), r.private_key.span().end()), SealAAD("rel-1"),
       "attest: open: message authentication failed"},
      {"flipped nonce byte", altered([](Envelope& e) { e.nonce[0] ^= 1; }),
       Bytes(r.private_key.span().begin(), r.private_key.span().end()), SealAAD("rel-1"),
       "attest: open: message authentication failed"},
      {"truncated below the tag", altered([](Envelope& e) { e.ciphertext.resize(15); }),
       Bytes(r.private_key.span().begin(), r.private_key.span().end()), SealAAD("rel-1"), "attest: open: "},
      {"short nonce", altered([](Envelope& e) { e.nonce.resize(11); }),
       Bytes(r.private_key.span().begin(), r.private_key.span().end()), SealAAD("rel-1"), "attest: AES-GCM nonce"},
      {"short ephemeral key", altered([](Envelope& e) { e.ephemeral_pub.resize(31); }),
       Bytes(r.private_key.span().begin(), r.private_key.span().end()), SealAAD("rel-1"),
       "attest: envelope ephemeralPub: "},
      {"short private key", env, Bytes(31, 1), SealAAD("rel-1"), "attest: recipient private key: "},
  };
  // The tag-length case keeps only "attest: open: ", since 15 bytes are too short to hold a tag at
  // all.
  for (const auto& c : cases) {
    auto opened = Open(c.env, c.priv, c.aad);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(opened.error().Message().starts_with(c.want_prefix)) << c.name << ": " << opened.error().Message();
    EXPECT_FALSE(opened.error().Reason().has_value()) << c.name;
  }
}

TEST(Seal, RefusesRecipientKeysOfTheWrongLength) {
  // Lengths on both sides of 32 are refused before any key agreement.
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    auto env = Seal(Bytes(n, 9), B("token"), SealAAD("rel"));
    ASSERT_FALSE(env) << n;
    EXPECT_TRUE(env.error().Message().starts_with("attest: recipient key: ")) << env.error().Message();
  }
}

TEST(Seal, RefusesLowOrderRecipientKeys) {
  for (const char* hex : kLowOrderPoints) {
    // Seal must fail at the ecdh step for each point rather than seal under a key derived from a
    // zero secret.
    auto env = Seal(FromHex(hex), B("token"), SealAAD("rel"));
    ASSERT_FALSE(env) << hex;
    EXPECT_TRUE(env.error().Message().starts_with("attest: ecdh: ")) << hex << ": " << env.error().Message();
  }
}

TEST(Open, RefusesLowOrderEphemeralKeys) {
  auto r = Recipient();
  Envelope env = Seal(r.public_key, B("token"), SealAAD("rel")).value();
  for (const char* hex : kLowOrderPoints) {
    // Replacing the ephemeral key makes Open fail at ecdh, before authentication is tried.
    env.ephemeral_pub = FromHex(hex);
    auto opened = Open(env, r.private_key.span(), SealAAD("rel"));
    ASSERT_FALSE(opened) << hex;
    EXPECT_TRUE(opened.error().Message().starts_with("attest: ecdh: ")) << hex << ": " << opened.error().Message();
  }
}

// The memory that held the shared secret and the derived key holds zeros once
// Seal returns, on success and on failure.
TEST(Seal, WipesSharedSecretAndKeyOnEveryPath) {
  auto r = Recipient();
  struct Case {
    const char* name;
    Bytes recipient;
    bool ok;
  } cases[] = {
      {"success", r.public_key, true},
      {"low order recipient", FromHex(kLowOrderPoints[2]), false},
      {"short recipient", Bytes(31, 1), false},
  };
  // One case succeeds, one fails at key agreement and one fails at the length check, and the
  // buffers must be zero after each.
  for (const auto& c : cases) {
    // SealWith takes its secret buffers from the caller so the test can read them after it
    // returns, and the 0xaa and 0xbb fills make a missed wipe visible.
    detail::SealSecrets secrets;
    secrets.shared.fill(0xaa);  // stands for whatever the stack held before
    secrets.key.fill(0xbb);
    auto env = detail::SealWith(secrets, c.recipient, B("token"), SealAAD("rel"));
    EXPECT_EQ(env.has_value(), c.ok) << c.name;
    EXPECT_TRUE(AllZero(secrets.shared)) << c.name;
    EXPECT_TRUE(AllZero(secrets.key)) << c.name;
  }
}

// The result is deterministic. Swapping the ephemeral and recipient keys or changing the shared
// secret gives a different key, and a 31-byte public key is refused.
TEST(DeriveKey, DependsOnEveryInputAndRefusesBadSizes) {
  Bytes shared(32, 1), a(32, 2), b(32, 3);
  auto k = DeriveKey(shared, a, b).value();
  EXPECT_EQ(k.size(), 32u);
  auto same = DeriveKey(shared, a, b).value();
  EXPECT_TRUE(std::equal(k.span().begin(), k.span().end(), same.span().begin()));
  for (auto other : {DeriveKey(shared, b, a).value(), DeriveKey(Bytes(32, 9), a, b).value()}) {
    EXPECT_FALSE(std::equal(k.span().begin(), k.span().end(), other.span().begin()));
  }
  EXPECT_FALSE(DeriveKey(shared, Bytes(31), b));
}

// The derivation agrees with OpenSSL's own HKDF: salt = ephemeral || recipient,
// info "tolvek-attest-v1", 32 bytes.
TEST(DeriveKey, MatchesLibraryHkdf) {
  // A fixed shared secret and counting byte patterns make the derivation repeatable.
  Bytes shared = FromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  Bytes eph(32), rcp(32);
  for (int i = 0; i < 32; ++i) {
    eph[i] = static_cast<std::uint8_t>(i);
    rcp[i] = static_cast<std::uint8_t>(0xff - i);
  }
  // The salt is the ephemeral key followed by the recipient key, 64 bytes in all.
  Bytes salt = eph;
  salt.insert(salt.end(), rcp.begin(), rcp.end());
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  char info[] = "tolvek-attest-v1";
  // 16 is the length of the info string without its terminator.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 16),
      OSSL_PARAM_construct_end(),
  };
  Bytes want(32);
  // EVP_KDF_derive returns 1 on success, and want then holds the library's 32-byte output.
  ASSERT_EQ(EVP_KDF_derive(ctx, want.data(), want.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  auto got = DeriveKey(shared, eph, rcp);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(HexEncode(got->span()), HexEncode(want));
}

// Only 32-byte keys are accepted, so 16- and 24-byte AES keys are refused as well. The sealed
// output is the 5-byte body plus a 16-byte tag.
TEST(NewGCM, NeedsA32ByteKey) {
  for (std::size_t n : {0u, 16u, 24u, 31u, 33u}) EXPECT_FALSE(NewGCM(Bytes(n, 1))) << n;
  auto g = NewGCM(Bytes(32, 1));
  ASSERT_TRUE(g);
  Bytes nonce(12, 5);
  auto ct = g->Seal(nonce, B("hello"), B("aad")).value();
  EXPECT_EQ(ct.size(), 5u + 16u);
  auto pt = g->Open(nonce, ct, B("aad"));
  ASSERT_TRUE(pt) << pt.error().Message();
  EXPECT_EQ(Bytes(pt->span().begin(), pt->span().end()), B("hello"));
}

TEST(Zero, OverwritesEveryByte) {
  Bytes b = {1, 2, 3};
  Zero(b);
  EXPECT_EQ(b, (Bytes{0, 0, 0}));
  Bytes empty;
  // An empty buffer must be accepted and left empty.
  Zero(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(X25519Keys, PublicHalfMatchesGeneratedPair) {
  auto kp = GenerateX25519KeyPair().value();
  EXPECT_EQ(kp.private_key.size(), 32u);
  // Recomputing the public half from the private key must match the generated pair, and a 16-byte
  // private key is refused.
  EXPECT_EQ(X25519PublicKey(kp.private_key.span()).value(), kp.public_key);
  EXPECT_FALSE(X25519PublicKey(Bytes(16)));
}

TEST(Seal, ManyThreadsAtOnce) {
  auto r = Recipient();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread seals and opens 50 distinct tokens to one shared recipient, four threads at
    // once.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Bytes plain = B("token-" + std::to_string(t) + "-" + std::to_string(i));
        auto env = Seal(r.public_key, plain, SealAAD("rel"));
        // A failed seal becomes a failed open, so both kinds of failure are counted.
        auto opened = env ? Open(*env, r.private_key.span(), SealAAD("rel")) : Result<SecretBytes>(Fail("seal"));
        if (!opened || Bytes(opened->span().begin(), opened->span().end()) != plain) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tolvek::attest
