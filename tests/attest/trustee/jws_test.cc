/*
 * Tests the compact JWS verifier in jws.h: VerifyJws for whole tokens, VerifySig for a single
 * signature, and JwsKid for reading a token's kid. A key table built once per process supplies one
 * TokenSigningKey per algorithm. SetOf wraps chosen keys into a KeySet, and Sign makes compact
 * tokens over one fixed payload. The tests cover several things: each listed algorithm
 * round-trips, signatures do not pass under another algorithm, curve or key kind, and alg none,
 * HS256 and unlisted names are refused. They also cover how kid narrows the key search, the order
 * in which broken parts are reported, crit handling, and decoding the payload only after the
 * signature verifies.
 */
#include "attest/trustee/jws.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <map>
#include <string>

#include "attest/trustee/token_signer.h"
#include "base/encoding.h"

namespace tolvek::attest {
namespace {

// Every token in this file signs these exact bytes, and a verified result is compared to them byte
// for byte.
const std::string kPayload = R"({"sub":"guest","n":1})";

// Keys generated once: RSA generation is slow.
const TokenSigningKey& KeyFor(JwsAlg alg) {
  // A function-local static is built once, on first call, even with concurrent tests; keys.at
  // throws for any algorithm not inserted below, such as PS512.
  static std::map<JwsAlg, TokenSigningKey> keys = [] {
    std::map<JwsAlg, TokenSigningKey> m;
    // One RSA key is generated and re-imported through its PEM under each RSA and PSS algorithm.
    // All five RSA entries therefore share key material, which lets the cross-algorithm test
    // compare labels on one key.
    auto rsa = TokenSigningKey::Generate(JwsAlg::kRs256);
    for (JwsAlg a : {JwsAlg::kRs256, JwsAlg::kRs384, JwsAlg::kRs512, JwsAlg::kPs256, JwsAlg::kPs384}) {
      auto pem = rsa->PrivatePem();
      // FromPem ties the same private key to algorithm a; the result is dereferenced directly, so
      // an import failure is not reported here.
      m.emplace(a, *TokenSigningKey::FromPem(a, pem->span()));
    }
    // Each curve is tied to one algorithm, so the EC and Ed25519 keys are generated separately
    // rather than shared.
    m.emplace(JwsAlg::kEs256, *TokenSigningKey::Generate(JwsAlg::kEs256));
    m.emplace(JwsAlg::kEs384, *TokenSigningKey::Generate(JwsAlg::kEs384));
    m.emplace(JwsAlg::kEdDsa, *TokenSigningKey::Generate(JwsAlg::kEdDsa));
    return m;
  }();
  return keys.at(alg);
}

// An empty kid puts the key only into all, so a token must find it by falling back to the whole
// list. A repeated kid overwrites the earlier by_kid entry, while all keeps both in call order.
// The pointers are only read during the call.
KeySet SetOf(std::initializer_list<std::pair<std::string, const TokenSigningKey*>> keys) {
  KeySet s;
  for (const auto& [kid, k] : keys) {
    if (!kid.empty()) s.by_kid[kid] = k->Public();
    s.all.push_back(k->Public());
  }
  return s;
}

// The expectation records a signing failure against the current test but does not stop it.
std::string Sign(const TokenSigningKey& k, const std::string& kid, const SignOptions& o = {}) {
  auto t = k.SignCompact(kPayload, kid, o);
  EXPECT_TRUE(t.has_value());
  return *t;
}

// Success maps to "<verified>" so that tables can mix passing and failing cases in a single
// EXPECT_EQ on strings.
std::string ErrorOf(const Result<Bytes>& r) { return r ? std::string("<verified>") : r.error().Message(); }

TEST(JwsTest, EveryListedAlgorithmVerifiesAndReturnsThePayload) {
  for (JwsAlg a : {JwsAlg::kRs256, JwsAlg::kRs384, JwsAlg::kRs512, JwsAlg::kPs256, JwsAlg::kPs384, JwsAlg::kEs256,
                   JwsAlg::kEs384, JwsAlg::kEdDsa}) {
    const auto& k = KeyFor(a);
    // The trailing newline is appended on purpose: the verifier must still accept the token with
    // whitespace after it.
    auto payload = VerifyJws(Sign(k, "k1") + "\n", SetOf({{"k1", &k}}));
    // ASSERT stops at the first failing algorithm and names it through AlgName, so one broken
    // algorithm does not bury the rest.
    ASSERT_TRUE(payload.has_value()) << k.AlgName() << ": " << payload.error().Message();
    EXPECT_EQ(AsChars(*payload), kPayload);
  }
}

TEST(JwsTest, PssAcceptsAnySaltLength) {
  // Salt 32 matches the SHA-256 digest length, and 0, 20 and 48 differ from it. With an empty kid,
  // the key is reached only through the all list.
  for (int salt : {0, 20, 32, 48}) {
    const auto& k = KeyFor(JwsAlg::kPs256);
    EXPECT_TRUE(VerifyJws(Sign(k, "", {.pss_salt_length = salt}), SetOf({{"", &k}})).has_value()) << salt;
  }
}

TEST(JwsTest, SignatureOfOneAlgorithmDoesNotPassAsAnother) {
  // Same RSA key: a PKCS#1 signature relabelled PS256 and the other way round,
  // and SHA-256 relabelled RS384, all fail.
  const auto& rs = KeyFor(JwsAlg::kRs256);
  const auto& ps = KeyFor(JwsAlg::kPs256);
  // A fixed signing input; VerifySig checks bytes only and does not parse this string as a token.
  const std::string input = "eyJhbGciOiJSUzI1NiJ9.eyJhIjoxfQ";
  // rs and ps hold the same RSA key, so each pair below differs only in the padding scheme or hash
  // that the alg name selects.
  auto rs_sig = rs.Sign(AsBytes(input));
  auto ps_sig = ps.Sign(AsBytes(input));
  EXPECT_TRUE(VerifySig("RS256", rs.Public(), AsBytes(input), *rs_sig));
  EXPECT_FALSE(VerifySig("PS256", rs.Public(), AsBytes(input), *rs_sig));
  EXPECT_FALSE(VerifySig("RS384", rs.Public(), AsBytes(input), *rs_sig));
  EXPECT_TRUE(VerifySig("PS256", ps.Public(), AsBytes(input), *ps_sig));
  EXPECT_FALSE(VerifySig("RS256", ps.Public(), AsBytes(input), *ps_sig));
  EXPECT_FALSE(VerifySig("rs256", rs.Public(), AsBytes(input), *rs_sig));  // names are case-sensitive
}

// Each refusal pairs a signature with a key whose kind or curve size does not match the named
// algorithm, or with a name that fits neither.
TEST(JwsTest, VerifySigRefusesWrongKindsAndCurveSizes) {
  const std::string input = "a.b";
  auto es256 = KeyFor(JwsAlg::kEs256).Sign(AsBytes(input));
  auto es384 = KeyFor(JwsAlg::kEs384).Sign(AsBytes(input));
  auto ed = KeyFor(JwsAlg::kEdDsa).Sign(AsBytes(input));
  EXPECT_TRUE(VerifySig("ES256", KeyFor(JwsAlg::kEs256).Public(), AsBytes(input), *es256));
  EXPECT_FALSE(VerifySig("ES384", KeyFor(JwsAlg::kEs256).Public(), AsBytes(input), *es256));
  EXPECT_FALSE(VerifySig("ES256", KeyFor(JwsAlg::kEs384).Public(), AsBytes(input), *es384));
  EXPECT_FALSE(VerifySig("ES512", KeyFor(JwsAlg::kEs256).Public(), AsBytes(input), *es256));
  EXPECT_FALSE(VerifySig("EdDSA", KeyFor(JwsAlg::kEs256).Public(), AsBytes(input), *es256));
  EXPECT_FALSE(VerifySig("ES256", KeyFor(JwsAlg::kEdDsa).Public(), AsBytes(input), *ed));
  EXPECT_FALSE(VerifySig("RS256", KeyFor(JwsAlg::kEdDsa).Public(), AsBytes(input), *ed));
  EXPECT_FALSE(VerifySig("EdDSA", PublicKey{}, AsBytes(input), *ed));  // a key OpenSSL could not read
  Bytes flipped = *ed;
  // Ed25519 signatures are 64 bytes; flipping one bit of byte 10 alters the R half while leaving
  // the length valid.
  flipped[10] ^= 1;
  EXPECT_FALSE(VerifySig("EdDSA", KeyFor(JwsAlg::kEdDsa).Public(), AsBytes(input), flipped));
}

TEST(JwsTest, DerEncodedEcdsaIsRefused) {
  for (JwsAlg a : {JwsAlg::kEs256, JwsAlg::kEs384}) {
    const auto& k = KeyFor(a);
    // With ecdsa_der the signer emits a DER sequence instead of fixed-width r then s. The verifier
    // rejects it with the generic per-key failure message, not a format error.
    auto r = VerifyJws(Sign(k, "e", {.ecdsa_der = true}), SetOf({{"e", &k}}));
    EXPECT_EQ(ErrorOf(r), "no key verifies " + k.AlgName() + " signature (kid \"e\")");
  }
}

TEST(JwsTest, UnsignedAndSymmetricTokensNeverVerify) {
  const auto& ed = KeyFor(JwsAlg::kEdDsa);
  const auto& rsa = KeyFor(JwsAlg::kRs256);
  const KeySet set = SetOf({{"ed", &ed}, {"rsa", &rsa}});
  // alg none with an empty signature.
  EXPECT_EQ(ErrorOf(VerifyJws(CompactJws(R"({"alg":"none","kid":"ed"})", kPayload, {}), set)),
            "no key verifies none signature (kid \"ed\")");
  // HS256 keyed with the public key's PEM text, the classic confusion.
  const std::string pem = *rsa.PublicPem();
  // The header carries no kid, which is why the expected message shows kid "" and every key in the
  // set was tried.
  const std::string input = Base64UrlEncode(AsBytes(R"({"alg":"HS256"})")) + "." + Base64UrlEncode(AsBytes(kPayload));
  // 32 bytes is the SHA-256 output size; HMAC writes the real length into mac_len.
  Bytes mac(32);
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), pem.data(), static_cast<int>(pem.size()), AsBytes(input).data(), input.size(), mac.data(),
       &mac_len);
  // No key accepts HS256, even though the MAC key here is the public PEM text any verifier could
  // read.
  EXPECT_EQ(ErrorOf(VerifyJws(input + "." + Base64UrlEncode(mac), set)), "no key verifies HS256 signature (kid \"\")");
  // PS512 is not on the list even with a valid signature.
  auto ps = TokenSigningKey::FromPem(JwsAlg::kPs256, rsa.PrivatePem()->span());
  // The header names PS512 with no kid, and the signature comes from the shared RSA key imported
  // as PS256.
  const std::string ps512_input =
      Base64UrlEncode(AsBytes(R"({"alg":"PS512"})")) + "." + Base64UrlEncode(AsBytes(kPayload));
  auto ps_sig = ps->Sign(AsBytes(ps512_input));
  EXPECT_EQ(ErrorOf(VerifyJws(ps512_input + "." + Base64UrlEncode(*ps_sig), set)),
            "no key verifies PS512 signature (kid \"\")");
}

// A kid found in by_kid restricts the search to that key alone; a kid not found, or no kid,
// searches all.
TEST(JwsTest, KidSelectsOneKeyAndUnknownKidsFallBackToAll) {
  const auto& a = KeyFor(JwsAlg::kEdDsa);
  const auto& b = KeyFor(JwsAlg::kEs256);
  const KeySet set = SetOf({{"a", &a}, {"b", &b}});
  // Signed by b but naming a: a alone is tried.
  EXPECT_EQ(ErrorOf(VerifyJws(CompactJws(R"({"alg":"ES256","kid":"a"})", kPayload,
                                         *b.Sign(AsBytes(Base64UrlEncode(AsBytes(R"({"alg":"ES256","kid":"a"})")) +
                                                         "." + Base64UrlEncode(AsBytes(kPayload))))),
                              set)),
            "no key verifies ES256 signature (kid \"a\")");
  // "unknown" is not in by_kid, so lookup falls back to all, where b verifies.
  EXPECT_TRUE(VerifyJws(Sign(b, "unknown"), set).has_value());
  EXPECT_TRUE(VerifyJws(Sign(b, ""), set).has_value());
}

// Each case expects a specific message prefix. Header damage is reported as "header: " even when
// the signature is intact, and signature damage only once the header reads.
TEST(JwsTest, MalformedTokensInOrder) {
  const auto& k = KeyFor(JwsAlg::kEdDsa);
  const KeySet set = SetOf({{"k", &k}});
  const std::string good = Sign(k, "k");
  const std::string h = good.substr(0, good.find('.'));
  // Splits "H.P.S" by its first and last dot; the payload length is rfind minus find minus 1, for
  // example 10 for a token "hhhhh.pppppppppp.ss", where find is 5 and rfind is 16.
  const std::string p = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  const std::string s = good.substr(good.rfind('.') + 1);
  // Cases cover wrong segment counts, a padded header, bytes outside the base64url alphabet, a
  // JSON array, a non-string alg, truncated JSON, and a padded or invalid signature.
  struct Case {
    std::string token, prefix;
  } cases[] = {
      {"a.b", "not a compact JWS"},
      {"a.b.c.d.e", "not a compact JWS"},
      {"", "not a compact JWS"},
      {h + "=." + p + "." + s, "header: "},
      {"!!." + p + "." + s, "header: "},
      {Base64UrlEncode(AsBytes("[1]")) + "." + p + "." + s, "header: "},
      {Base64UrlEncode(AsBytes(R"({"alg":5})")) + "." + p + "." + s, "header: "},
      {Base64UrlEncode(AsBytes("{")) + "." + p + "." + s, "header: "},
      {h + "." + p + "." + s + "=", "signature: "},
      {h + "." + p + ".*", "signature: "},
  };
  for (const auto& c : cases) {
    const std::string e = ErrorOf(VerifyJws(c.token, set));
    EXPECT_TRUE(e.starts_with(c.prefix)) << c.token << " -> " << e;
    // Shape failures carry exactly this text; the other messages only start with their prefix
    // because the rest comes from the decoder that failed.
    if (c.prefix == "not a compact JWS") {
      EXPECT_EQ(e, c.prefix);
    }
  }
}

// Signs `header_json` over kPayload with `k`, as a service that puts extra
// members in its header would.
std::string SignWithHeader(const TokenSigningKey& k, const std::string& header_json) {
  // Signs the header bytes exactly as given, so members SignCompact would never write, such as
  // crit, reach the verifier with a valid signature.
  const std::string input = Base64UrlEncode(AsBytes(header_json)) + "." + Base64UrlEncode(AsBytes(kPayload));
  return CompactJws(header_json, kPayload, *k.Sign(AsBytes(input)));
}

// Any name listed in crit is refused, even one whose member is present. The "CRIT" case shows
// member names are matched without regard to case. Every non-list, empty, null or non-string crit
// gets one shared message.
TEST(JwsTest, CriticalHeaderParametersAreNeverUnderstood) {
  const auto& k = KeyFor(JwsAlg::kEdDsa);
  const KeySet set = SetOf({{"k", &k}});
  struct Case {
    std::string header, want;
  } cases[] = {
      {R"({"alg":"EdDSA","kid":"k","crit":["exp"],"exp":1})", "header: unsupported critical header parameter \"exp\""},
      {R"({"alg":"EdDSA","kid":"k","crit":["b64"],"b64":false})",
       "header: unsupported critical header parameter \"b64\""},
      {R"({"alg":"EdDSA","kid":"k","CRIT":["x-policy"]})", "header: unsupported critical header parameter \"x-policy\""},
      {R"({"alg":"EdDSA","kid":"k","crit":[]})", "header: crit must be a non-empty list of header parameter names"},
      {R"({"alg":"EdDSA","kid":"k","crit":"exp"})", "header: crit must be a non-empty list of header parameter names"},
      {R"({"alg":"EdDSA","kid":"k","crit":null})", "header: crit must be a non-empty list of header parameter names"},
      {R"({"alg":"EdDSA","kid":"k","crit":[5]})", "header: crit must be a non-empty list of header parameter names"},
      // Other unknown members are ignored, as before.
      {R"({"alg":"EdDSA","kid":"k","typ":"JWT","x-note":"ignored"})", "<verified>"},
  };
  // All cases expect an exact message, with "<verified>" for the header that only carries unknown
  // non-critical members.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(VerifyJws(SignWithHeader(k, c.header), set)), c.want) << c.header;
}

TEST(JwsTest, PayloadIsDecodedOnlyAfterTheSignatureVerifies) {
  const auto& k = KeyFor(JwsAlg::kEdDsa);
  const KeySet set = SetOf({{"k", &k}});
  const std::string header = Base64UrlEncode(AsBytes(R"({"alg":"EdDSA","kid":"k"})"));
  // The signature below covers this input, so the only fault left is the payload segment's bad
  // character.
  const std::string input = header + ".e30*";  // '*' is outside the alphabet
  auto sig = k.Sign(AsBytes(input));
  // A valid signature over a payload that will not decode must fail with the payload prefix, which
  // shows decoding happens after verification.
  EXPECT_TRUE(ErrorOf(VerifyJws(input + "." + Base64UrlEncode(*sig), set)).starts_with("payload: "));
  // Unsigned, the same bad payload gives the signature failure instead.
  EXPECT_EQ(ErrorOf(VerifyJws(input + "." + Base64UrlEncode(Bytes(64, 1)), set)),
            "no key verifies EdDSA signature (kid \"k\")");
}

// The kid that decides whether the key set must be fetched again is read
// from the header alone, and only from a header that reads.
TEST(JwsKid, ReadsTheHeadersKidOrNothing) {
  // JwsKid needs no key of its own; this key only produces real tokens for the first three cases.
  const auto& key = KeyFor(JwsAlg::kEdDsa);
  // An empty header slot and an empty signature keep three segments, so each case below varies
  // only the header text.
  const std::string no_sig = std::string(".") + Base64UrlEncode(AsBytes(std::string_view(kPayload))) + ".";
  struct Case {
    std::string token;
    std::string want;
  } cases[] = {
      {*key.SignCompact(kPayload, "k-2026"), "k-2026"},
      {"  " + *key.SignCompact(kPayload, "spaced") + "\n", "spaced"},
      {*key.SignCompact(kPayload, ""), ""},
      {Base64UrlEncode(AsBytes(std::string_view(R"({"alg":"EdDSA","kid":7})"))) + no_sig, ""},
      {Base64UrlEncode(AsBytes(std::string_view(R"(["kid"])"))) + no_sig, ""},
      {"not-base64!" + no_sig, ""},
      {"", ""},
      {"no-dots-at-all", ""},
  };
  // Whitespace around a token is trimmed. A non-string kid, a non-object header, an unreadable
  // header or an input without dots all yield "".
  for (const auto& c : cases) EXPECT_EQ(JwsKid(c.token), c.want) << c.token;
}

}  // namespace
}  // namespace tolvek::attest
