/*
 * Checks that a signed attestation response covers every one of its fields. The tests build the
 * expected input by hand, with Frame writing each field as an 8-byte big-endian length followed by
 * its bytes. They hash that input with SHA-256 through OpenSSL and compare the hex with
 * ResponseSigningInput::Message, so the framing layout and field order are fixed by the tests. A
 * table of single-field mutations then shows that any change to the input alters the digest and
 * makes VerifyResponse reject a signature made over the original.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "attest/response_signature.h"
#include "attest_test_util.h"

namespace tolvek::attest {
namespace {

using testing::B;

// Frames written out by hand: 8-byte big-endian length, then the bytes.
std::string Frame(std::string_view s) {
  // The eight zero bytes hold the length prefix, and the loop below fills it in place.
  std::string out(8, '\0');
  std::uint64_t n = s.size();
  // The least significant byte goes at index 7 and n shifts right one byte per step, so a 25-byte
  // string gets the prefix 00 00 00 00 00 00 00 19.
  for (int i = 7; i >= 0; --i, n >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
  return out + std::string(s);
}

// Hashes in one EVP_Digest call; OpenSSL sets len to the digest size, 32 for SHA-256, so the span
// covers the whole digest.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(std::span<const std::uint8_t>(md, len));
}

// Gives each field its own fill byte so any one of them can be mutated on its own. nonce,
// renewal_id and renew_until keep their defaults, and the first test expects these to frame as
// empty.
ResponseSigningInput ReleaseInput() {
  ResponseSigningInput in;
  in.kind = "release";
  in.id = "0123456789abcdef0123456789abcdef";
  in.recipient_pub = Bytes(32, 0x11);
  in.sealed = Envelope{Bytes(32, 0x22), Bytes(12, 0x33), Bytes(21, 0x44)};
  return in;
}

// Reinterprets raw bytes as a std::string so byte fields can be passed to Frame unchanged.
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(ResponseDigest, ReleaseWithoutRenewalFramesEmptyFields) {
  ResponseSigningInput in = ReleaseInput();
  // The expected order is domain tag, kind, id, recipient key, nonce, the three envelope fields,
  // renewal id and deadline. Each std::string(8, '\0') is an empty field: a zero length with no
  // body, here for the nonce, the renewal id and the deadline.
  std::string framed = Frame("tolvek-attest-response-v1") + Frame("release") + Frame(in.id) +
                       Frame(Str(in.recipient_pub)) + std::string(8, '\0') + Frame(Str(in.sealed.ephemeral_pub)) +
                       Frame(Str(in.sealed.nonce)) + Frame(Str(in.sealed.ciphertext)) + std::string(8, '\0') +
                       std::string(8, '\0');
  // The domain tag has 25 characters, so its prefix ends in 0x19; this pins the big-endian layout
  // before the digest is compared.
  ASSERT_EQ(framed.substr(0, 8), std::string("\0\0\0\0\0\0\0\x19", 8));
  // Message returns the SHA-256 of the framed bytes, not the framed bytes themselves.
  auto digest = in.Message();
  EXPECT_EQ(HexEncode(digest), Sha256Hex(framed));
}

TEST(ResponseDigest, RenewalFramesNonceIdAndUtcDeadline) {
  ResponseSigningInput in = ReleaseInput();
  in.kind = "renewal";
  in.id = "w";
  in.nonce = "challenge";
  in.renewal_id = "w";
  // The deadline is framed as UTC text, and 500000000 ns is written as .5 with its trailing zeros
  // dropped.
  in.renew_until = Time::FromUnix(1893553445, 500000000);  // 2030-01-02T03:04:05.5Z
  std::string framed = Frame("tolvek-attest-response-v1") + Frame("renewal") + Frame("w") +
                       Frame(Str(in.recipient_pub)) + Frame("challenge") + Frame(Str(in.sealed.ephemeral_pub)) +
                       Frame(Str(in.sealed.nonce)) + Frame(Str(in.sealed.ciphertext)) + Frame("w") +
                       Frame("2030-01-02T03:04:05.5Z");
  EXPECT_EQ(HexEncode(in.Message()), Sha256Hex(framed));

  // The same instant written with another offset frames identically.
  ResponseSigningInput shifted = in;
  // The third argument is an offset in seconds, two hours here. The instant does not change, so
  // the framed text, written in UTC with a Z suffix, must not change either.
  shifted.renew_until = Time::FromUnix(1893553445, 500000000, 2 * 3600);
  EXPECT_EQ(shifted.Message(), in.Message());
  // A whole second has no fraction.
  in.renew_until = Time::FromUnix(1893553445, 0);
  // Cuts the old deadline frame off the end of the expected bytes and appends the whole-second
  // form, leaving every other field as it was.
  framed = framed.substr(0, framed.size() - Frame("2030-01-02T03:04:05.5Z").size()) + Frame("2030-01-02T03:04:05Z");
  EXPECT_EQ(HexEncode(in.Message()), Sha256Hex(framed));
}

// Signs the base input once. Each mutation must then change the digest and make that one signature
// fail verification.
TEST(ResponseDigest, EveryFieldCounts) {
  const ResponseSigningInput base = ReleaseInput();
  auto key = Ed25519PrivateKey::Generate().value();
  auto pub = key.Public();
  Bytes sig = SignResponse(key, base).value();
  // Ed25519 signatures are 64 bytes.
  ASSERT_EQ(sig.size(), 64u);
  ASSERT_TRUE(VerifyResponse(pub, base, sig));

  struct Case {
    const char* name;
    void (*mutate)(ResponseSigningInput&);
  } cases[] = {
      {"kind", [](ResponseSigningInput& i) { i.kind = "renewal"; }},
      {"id byte", [](ResponseSigningInput& i) { i.id[0] = '1'; }},
      {"recipient key byte", [](ResponseSigningInput& i) { i.recipient_pub[31] ^= 1; }},
      {"nonce", [](ResponseSigningInput& i) { i.nonce = "n"; }},
      {"envelope key byte", [](ResponseSigningInput& i) { i.sealed.ephemeral_pub[0] ^= 1; }},
      {"envelope nonce byte", [](ResponseSigningInput& i) { i.sealed.nonce[11] ^= 1; }},
      {"ciphertext byte", [](ResponseSigningInput& i) { i.sealed.ciphertext[5] ^= 1; }},
      {"renewal id", [](ResponseSigningInput& i) { i.renewal_id = "w"; }},
      {"renewal deadline", [](ResponseSigningInput& i) { i.renew_until = Time::FromUnix(1, 0); }},
      {"bytes moved between adjacent fields",
       [](ResponseSigningInput& i) {
         // Moving the id's last character to the end of kind leaves the joined text identical, and
         // only the length prefixes tell the two inputs apart.
         i.id.pop_back();
         i.kind += "f";
       }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so only the mutated field differs from the signed base.
    ResponseSigningInput in = base;
    c.mutate(in);
    EXPECT_NE(in.Message(), base.Message()) << c.name;
    auto s = VerifyResponse(pub, in, sig);
    ASSERT_FALSE(s) << c.name;
    // Every mismatch gives this same text, so the error does not say which field differed.
    EXPECT_EQ(s.error().Message(), "attest: response signature invalid");
  }
  // The valid signature is checked under an unrelated public key, and a 63-byte truncation of it
  // under the right key; both must be refused.
  EXPECT_FALSE(VerifyResponse(Ed25519PrivateKey::Generate()->Public(), base, sig));
  EXPECT_FALSE(VerifyResponse(pub, base, Bytes(sig.begin(), sig.begin() + 63)));
}

}  // namespace
}  // namespace tolvek::attest
