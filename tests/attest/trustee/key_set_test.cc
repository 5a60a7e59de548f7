/*
 * Tests ParseKeySet and LoadKeySet from key_set.h, which read a JWKS document or a PEM bundle into
 * a KeySet. Each entry has a kind, bits and pkey, kept in an all list in file order plus a by_kid
 * map. Helpers build inputs with TokenSigningKey and raw OpenSSL: self-signed certificates,
 * SubjectPublicKeyInfo PEM, RSA keys assembled from any n and e, and signatures for degenerate
 * keys that verify without a private key. The tests cover load order and kid handling, padded and
 * case-folded JWK members, RSA size and exponent rules, small-order and non-canonical Ed25519
 * points, the point at infinity, allowed curves, and exact error messages per source.
 */
#include "attest/trustee/key_set.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "attest/trustee/jws.h"
#include "attest/trustee/token_signer.h"
#include "base/encoding.h"
#include "base/json.h"

namespace tolvek::attest {
namespace {

// rsa_bits defaults to 2048; tests pass 1024 to make keys the size rule must refuse.
TokenSigningKey Key(JwsAlg alg, int rsa_bits = 2048) {
  auto k = TokenSigningKey::Generate(alg, rsa_bits);
  EXPECT_TRUE(k.has_value());
  return *k;
}

// A kid of "" is used to produce a key that ends up only in all, not in by_kid.
std::string Jwk(const TokenSigningKey& k, const std::string& kid) {
  auto j = k.PublicJwk(kid);
  EXPECT_TRUE(j.has_value());
  return *j;
}

Result<KeySet> Parse(const std::string& text) { return ParseKeySet(AsBytes(text)); }

// Success maps to "<loaded>" so each table case can state one expected string for both outcomes.
std::string ErrorOf(const std::string& text) {
  auto s = Parse(text);
  return s ? std::string("<loaded>") : s.error().Message();
}

// A self-signed certificate over `k`, as PEM.
std::string SelfSignedCertPem(const TokenSigningKey& k) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // X509_set_version takes a zero-based value, so 2 gives an X.509 v3 certificate; it is valid
  // from now for 3600 seconds.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), k.Pkey().get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("attestation"), -1, -1,
                             0);
  // Issuer is set to the subject name, and the certificate is signed by the key it carries, so it
  // is self-signed.
  X509_set_issuer_name(cert.get(), name);
  EXPECT_GT(X509_sign(cert.get(), k.Pkey().get(), nullptr), 0);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  // Memory BIO data is not NUL-terminated, so the returned length bounds the string.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Writes any EVP_PKEY as public-key PEM, including keys TokenSigningKey would not produce, such as
// one with exponent 1.
std::string PublicPem(EVP_PKEY* pkey) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), pkey), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A PEM public key holding `der` as SubjectPublicKeyInfo.
std::string PemOf(std::span<const std::uint8_t> der) {
  // The base64 body is a single unwrapped line; the parser must accept it, since the infinity case
  // expects an error that comes from reading the point.
  return "-----BEGIN PUBLIC KEY-----\n" + Base64Encode(der) + "\n-----END PUBLIC KEY-----\n";
}

// An RSA public key with modulus n and exponent e, built without checks.
ossl::PkeyPtr RsaPublic(const Bytes& n, const Bytes& e) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr), BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  // Importing raw parameters as EVP_PKEY_PUBLIC_KEY lets tests hold keys with exponent 1 or an
  // even exponent, which the key set must then refuse.
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()), 1);
  return ossl::PkeyPtr(raw);
}

// The modulus of a fresh key of `bits`, big-endian.
Bytes ModulusOf(int bits) {
  // Reads n back out of the key's own JWK and decodes it from base64url, giving the raw big-endian
  // modulus.
  const auto k = Key(JwsAlg::kRs256, bits);
  auto doc = json::ParseAll(Jwk(k, ""));
  return *Base64UrlDecode(std::string(doc->as_object()["n"].as_string()));
}

std::string RsaJwk(const std::string& kid, const Bytes& n, const Bytes& e) {
  // The kid is pasted into the JSON unescaped, so callers pass only plain kids.
  return R"({"kty":"RSA","kid":")" + kid + R"(","n":")" + Base64UrlEncode(n) + R"(","e":")" + Base64UrlEncode(e) +
         "\"}";
}

std::string OkpJwk(const std::string& kid, const Bytes& x) {
  return R"({"kty":"OKP","crv":"Ed25519","kid":")" + kid + R"(","x":")" + Base64UrlEncode(x) + "\"}";
}

// EMSA-PKCS1-v1_5 of SHA-256(input) for a 2048-bit modulus: with e = 1 it is
// its own signature, made without any private key.
Bytes Pkcs1Sha256Block(std::string_view input) {
  // The block layout is 0x00 0x01, 0xff filler, 0x00, this 19-byte prefix, then the 32-byte
  // digest.
  static const std::uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes digest(32);
  EVP_Digest(input.data(), input.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  Bytes block = {0x00, 0x01};
  // Filler length is 256 - 3 - 19 - 32 = 202 bytes, so the block totals 2 + 202 + 1 + 19 + 32 =
  // 256 bytes. Its leading zero byte keeps it below any 2048-bit modulus, so raising it to e = 1
  // returns it unchanged.
  block.insert(block.end(), 256 - 3 - sizeof(kPrefix) - digest.size(), 0xff);
  block.push_back(0x00);
  block.insert(block.end(), std::begin(kPrefix), std::end(kPrefix));
  block.insert(block.end(), digest.begin(), digest.end());
  return block;
}

// The P-256 SubjectPublicKeyInfo of the point at infinity (one zero byte).
Bytes P256InfinitySpki() {
  return {0x30, 0x19, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
          0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x02, 0x00, 0x00};
}

// ES256 over `input` for a key at infinity: r = x(G), s = SHA-256(input), so
// that u1 = 1 and the check reduces to G = G.
Bytes InfinityEs256Signature(std::string_view input) {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                         EC_GROUP_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bctx(BN_CTX_new(), BN_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> x(BN_new(), BN_free), n(BN_new(), BN_free), s(BN_new(), BN_free);
  EC_POINT_get_affine_coordinates(g.get(), EC_GROUP_get0_generator(g.get()), x.get(), nullptr, bctx.get());
  EC_GROUP_get_order(g.get(), n.get(), bctx.get());
  Bytes digest(32);
  EVP_Digest(input.data(), input.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  BN_bin2bn(digest.data(), 32, s.get());
  // Both halves are reduced mod the group order n so they lie in range, then each is left-padded
  // to 32 bytes for the raw 64-byte JWS form.
  BN_nnmod(x.get(), x.get(), n.get(), bctx.get());
  BN_nnmod(s.get(), s.get(), n.get(), bctx.get());
  Bytes sig(64);
  BN_bn2binpad(x.get(), sig.data(), 32);
  BN_bn2binpad(s.get(), sig.data() + 32, 32);
  return sig;
}

// All four key types load in one JWKS, with leading blank lines and a trailing newline around the
// JSON.
TEST(KeySetTest, JwksOfEveryKeyTypeLoadsInFileOrder) {
  const auto ed = Key(JwsAlg::kEdDsa), p256 = Key(JwsAlg::kEs256), p384 = Key(JwsAlg::kEs384),
             rsa = Key(JwsAlg::kRs256);
  // Blank lines in front still read as JSON; the un-kidded key is only in all.
  const std::string text = "\n\n  {\"keys\":[" + Jwk(ed, "ed") + "," + Jwk(p256, "") + "," + Jwk(p384, "p384") + "," +
                           Jwk(rsa, "rsa") + "]}\n";
  auto set = Parse(text);
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  // Four keys load but only three kids, since the P-256 key was written with an empty kid.
  ASSERT_EQ(set->Len(), 4u);
  EXPECT_EQ(set->all[0].kind, KeyKind::kEd25519);
  EXPECT_EQ(set->all[1].kind, KeyKind::kEcdsa);
  EXPECT_EQ(set->all[1].bits, 256);
  EXPECT_EQ(set->all[2].bits, 384);
  EXPECT_EQ(set->all[3].kind, KeyKind::kRsa);
  EXPECT_EQ(set->by_kid.size(), 3u);
  // The by_kid entry holds the same pkey as the matching all entry.
  EXPECT_EQ(set->by_kid.at("ed").pkey, set->all[0].pkey);
  EXPECT_EQ(set->by_kid.at("rsa").pkey, set->all[3].pkey);
  for (const auto& k : set->all) EXPECT_TRUE(k.pkey);
}

// A repeated kid keeps both keys in all; lookup resolves to the later one.
TEST(KeySetTest, SameKidTwiceKeepsTheSecondForLookupAndBothInAll) {
  const auto a = Key(JwsAlg::kEdDsa), b = Key(JwsAlg::kEdDsa);
  auto set = Parse("{\"keys\":[" + Jwk(a, "k") + "," + Jwk(b, "k") + "]}");
  ASSERT_TRUE(set.has_value());
  ASSERT_EQ(set->Len(), 2u);
  EXPECT_EQ(set->by_kid.at("k").pkey, set->all[1].pkey);
  // EVP_PKEY_eq returning 1 confirms the second entry really is key b, not a copy of a.
  EXPECT_EQ(EVP_PKEY_eq(set->all[1].pkey.get(), b.Pkey().get()), 1);
}

TEST(KeySetTest, PaddedCoordinatesAndCaseFoldedMemberNamesLoad) {
  const auto k = Key(JwsAlg::kEs256);
  auto doc = json::ParseAll(Jwk(k, "p"));
  ASSERT_TRUE(doc.has_value());
  auto& o = doc->as_object();
  const std::string x = std::string(o["x"].as_string()) + "=";
  const std::string y = std::string(o["y"].as_string()) + "==";
  // Member names appear as "KTY", "Crv" and "X", and the coordinates carry "=" and "==" padding;
  // both must still load the same key.
  const std::string jwk = R"({"KTY":"EC","Crv":"P-256","X":")" + x + R"(","y":")" + y + R"(","kid":"p"})";
  auto set = Parse("{\"keys\":[" + jwk + "]}");
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(EVP_PKEY_eq(set->all[0].pkey.get(), k.Pkey().get()), 1);
}

TEST(KeySetTest, RsaModulusSizeRule) {
  const auto small = Key(JwsAlg::kRs256, 1024), big = Key(JwsAlg::kRs256, 2048);
  // One small key fails the whole set, even after a good key, and the message names its kid.
  EXPECT_EQ(ErrorOf("{\"keys\":[" + Jwk(big, "ok") + "," + Jwk(small, "weak") + "]}"),
            "attest: jwk \"weak\": RSA key too small");
  EXPECT_TRUE(Parse("{\"keys\":[" + Jwk(big, "ok") + "]}").has_value());
}

// In the loop, a refused key must carry the exact message. If a key loads, the forged token is
// still checked, and the case is recorded as a failure either way.
TEST(KeySetTest, DegenerateKeysThatVerifyForgeriesNeverLoad) {
  // Each key file comes with a token "signed" without any private key. The
  // set must refuse the key; were it loaded, the forgery must not verify.
  const std::string header = R"({"alg":"RS256"})", payload = R"({"tee":"snp"})";
  const std::string rs_input = Base64UrlEncode(AsBytes(header)) + "." + Base64UrlEncode(AsBytes(payload));
  const std::string ed_header = R"({"alg":"EdDSA"})";
  const std::string ed_input = Base64UrlEncode(AsBytes(ed_header)) + "." + Base64UrlEncode(AsBytes(payload));
  const std::string es_header = R"({"alg":"ES256"})";
  const std::string es_input = Base64UrlEncode(AsBytes(es_header)) + "." + Base64UrlEncode(AsBytes(payload));

  const Bytes n2048 = ModulusOf(2048);
  // The Ed25519 neutral element encodes as little-endian y = 1 with a clear sign bit: byte 0 is 1,
  // the rest zero.
  Bytes identity(32, 0);
  identity[0] = 1;
  Bytes ed_forgery(64, 0);  // R = the identity, S = 0
  ed_forgery[0] = 1;
  const Bytes inf = P256InfinitySpki();
  // The same e = 1 modulus as the JWK case, built through OpenSSL so it reaches the key set as PEM
  // instead of JWK.
  auto e1 = RsaPublic(n2048, Bytes{1});

  struct Case {
    std::string name, key_file, token, want;
  } cases[] = {
      {"RSA JWK with e = 1", "{\"keys\":[" + RsaJwk("e1", n2048, Bytes{1}) + "]}",
       CompactJws(header, payload, Pkcs1Sha256Block(rs_input)),
       "attest: jwk \"e1\": RSA exponent must be odd and at least 3"},
      {"RSA PEM with e = 1", PublicPem(e1.get()), CompactJws(header, payload, Pkcs1Sha256Block(rs_input)),
       "attest: public key: RSA exponent must be odd and at least 3"},
      {"Ed25519 JWK at the identity", "{\"keys\":[" + OkpJwk("id", identity) + "]}",
       CompactJws(ed_header, payload, ed_forgery), "attest: jwk \"id\": small-order Ed25519 point"},
      {"P-256 PEM at infinity", PemOf(inf), CompactJws(es_header, payload, InfinityEs256Signature(es_input)),
       "attest: public key: point at infinity"},
  };
  for (const auto& c : cases) {
    auto set = Parse(c.key_file);
    if (set) {
      EXPECT_FALSE(VerifyJws(c.token, *set).has_value()) << c.name << ": forged token verifies";
      ADD_FAILURE() << c.name << ": loaded";
    } else {
      EXPECT_EQ(set.error().Message(), c.want) << c.name;
    }
  }
}

TEST(KeySetTest, KeyRulesHoldForJwkPemAndCertificateAlike) {
  // A 1024-bit modulus zero-padded to the byte length of a 2048-bit one.
  Bytes padded(128, 0);
  const Bytes n1024 = ModulusOf(1024);
  // padded is 128 zero bytes followed by the 128-byte 1024-bit modulus, 256 bytes in all, the
  // length of a 2048-bit modulus. The size rule must count the value's bits, not the encoded
  // bytes.
  padded.insert(padded.end(), n1024.begin(), n1024.end());
  const Bytes n2048 = ModulusOf(2048);

  // Small-order points as encoded, with the sign bit set too, and values of y
  // at or above p that spell small numbers another way.
  auto hex = [](const char* h) { return *HexDecode(h); };
  const Bytes small_order[] = {
      hex("0000000000000000000000000000000000000000000000000000000000000000"),
      hex("0100000000000000000000000000000000000000000000000000000000000080"),
      hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
      hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
      hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
      hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
  };
  const Bytes non_canonical[] = {
      hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // p (y = 0)
      hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // p + 1 (y = 1)
      hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),  // p + 18, sign set
  };

  struct Case {
    std::string name, key_file, want;
  } cases[] = {
      {"zero-padded 1024-bit modulus", "{\"keys\":[" + RsaJwk("pad", padded, Bytes{1, 0, 1}) + "]}",
       "attest: jwk \"pad\": RSA key too small"},
      {"even exponent", "{\"keys\":[" + RsaJwk("even", n2048, Bytes{1, 0, 0}) + "]}",
       "attest: jwk \"even\": RSA exponent must be odd and at least 3"},
      {"exponent 3", "{\"keys\":[" + RsaJwk("three", n2048, Bytes{3}) + "]}", "<loaded>"},
      {"PEM RSA 1024", *Key(JwsAlg::kRs256, 1024).PublicPem(), "attest: public key: RSA key too small"},
      {"certificate over RSA 1024", SelfSignedCertPem(Key(JwsAlg::kRs256, 1024)),
       "attest: certificate: RSA key too small"},
      {"PEM Ed25519 at the identity", [&] {
         // OpenSSL accepts these 32 bytes as a raw Ed25519 key, so the small-order check has to
         // happen in the PEM path too.
         ossl::PkeyPtr k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, small_order[1].data(), 32));
         return PublicPem(k.get());
       }(),
       "attest: public key: small-order Ed25519 point"},
      {"PEM RSA 2048 with e = 65537", PublicPem(RsaPublic(n2048, Bytes{1, 0, 1}).get()), "<loaded>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.key_file), c.want) << c.name;

  // Every small-order encoding, with or without the sign bit, gets the same JWK message.
  for (const auto& p : small_order) {
    EXPECT_EQ(ErrorOf("{\"keys\":[" + OkpJwk("s", p) + "]}"), "attest: jwk \"s\": small-order Ed25519 point")
        << HexEncode(p);
  }
  // Encodings of y at or above p are refused as non-canonical rather than reduced.
  for (const auto& p : non_canonical) {
    EXPECT_EQ(ErrorOf("{\"keys\":[" + OkpJwk("n", p) + "]}"), "attest: jwk \"n\": non-canonical Ed25519 point")
        << HexEncode(p);
  }
}

// Only P-256 and P-384 keys load. Other curves are refused by name, and the same rule holds
// whether the key arrives as public-key PEM or inside a certificate.
TEST(KeySetTest, PemKeysOnlyOnTheTokenCurves) {
  struct Case {
    int nid;
    std::string want;
  } cases[] = {
      {NID_secp256k1, "unsupported curve \"secp256k1\""},
      {NID_secp521r1, "unsupported curve \"secp521r1\""},
      {NID_X9_62_prime256v1, "<loaded>"},
      {NID_secp384r1, "<loaded>"},
  };
  for (const auto& c : cases) {
    ossl::PkeyPtr k(EVP_EC_gen(OBJ_nid2sn(c.nid)));
    ASSERT_TRUE(k) << OBJ_nid2sn(c.nid);
    // The expected message carries the prefix of the source the key came from: "public key" here,
    // "certificate" below.
    const std::string want_pem = c.want == "<loaded>" ? c.want : "attest: public key: " + c.want;
    EXPECT_EQ(ErrorOf(PublicPem(k.get())), want_pem) << OBJ_nid2sn(c.nid);
    // The same key in a certificate.
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), k.get());
    // An explicit SHA-256 digest is passed because these are EC keys on several curves.
    ASSERT_GT(X509_sign(cert.get(), k.get(), EVP_sha256()), 0);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    const std::string want_cert = c.want == "<loaded>" ? c.want : "attest: certificate: " + c.want;
    EXPECT_EQ(ErrorOf(std::string(data, static_cast<std::size_t>(len))), want_cert) << OBJ_nid2sn(c.nid);
  }
}

TEST(KeySetTest, RefusedJwksWithTheirMessages) {
  const auto p256 = Key(JwsAlg::kEs256);
  auto doc = json::ParseAll(Jwk(p256, ""));
  const std::string x = std::string(doc->as_object()["x"].as_string());
  const std::string y = std::string(doc->as_object()["y"].as_string());
  // A point off the curve: y + 1.
  Bytes ybytes = *Base64UrlDecode(y);
  // Flipping the low bit of y moves it by one, so the point no longer satisfies the curve equation
  // for this x.
  ybytes.back() ^= 1;
  const std::string bad_y = Base64UrlEncode(ybytes);
  // 32 bytes is a valid X25519 length, so the refusal below comes from the curve name, not from
  // the size.
  const std::string x32 = Base64UrlEncode(Bytes(32, 7));

  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"keys": []})", "attest: no verification keys found"},
      {R"({"keys": null})", "attest: no verification keys found"},
      {R"({"keys":[{"kty":"EC","kid":"a","crv":"P-521","x":"AA","y":"AA"}]})",
       "attest: jwk \"a\": unsupported curve \"P-521\""},
      {R"({"keys":[{"kty":"EC","crv":"P-256","x":")" + x + R"(","y":"AAAA"}]})",
       "attest: jwk \"\": bad EC coordinates"},
      {R"({"keys":[{"kty":"EC","crv":"P-256","x":")" + x + R"(","y":"!!"}]})", "attest: jwk \"\": bad EC coordinates"},
      {R"({"keys":[{"kty":"OKP","kid":"x","crv":"X25519","x":")" + x32 + R"("}]})",
       "attest: jwk \"x\": unsupported OKP key"},
      {R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":"AAAA"}]})", "attest: jwk \"\": unsupported OKP key"},
      {R"({"keys":[{"kty":"RSA","kid":"r","n":"AQAB","e":"AQAB"}]})", "attest: jwk \"r\": RSA key too small"},
      {R"({"keys":[{"kty":"oct","kid":"h","k":"c2VjcmV0"}]})", "attest: jwk \"h\": unsupported kty \"oct\""},
      {R"({"keys":[null]})", "attest: jwk \"\": unsupported kty \"\""},
  };
  // "AAAA" decodes to 3 bytes, too short for a P-256 coordinate or an Ed25519 key. An RSA n of
  // "AQAB" is far below the size rule, and a null entry reads as an empty kty.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.want) << c.text;

  // Errors that come from the readers keep their prefix.
  EXPECT_TRUE(ErrorOf(R"({"keys": {}})").starts_with("attest: jwks: ")) << ErrorOf(R"({"keys": {}})");
  EXPECT_TRUE(ErrorOf(R"({"keys": [})").starts_with("attest: jwks: "));
  EXPECT_TRUE(ErrorOf(R"({"keys":[{"kty":"EC","kid":"c","crv":"P-256","x":")" + x + R"(","y":")" + bad_y + "\"}]}")
                  .starts_with("attest: jwk \"c\": "));
  EXPECT_NE(ErrorOf(R"({"keys":[{"kty":"EC","kid":"c","crv":"P-256","x":")" + x + R"(","y":")" + bad_y + "\"}]}"),
            "<loaded>");
  // A number in place of a key object must not load.
  EXPECT_NE(ErrorOf(R"({"keys":[5]})"), "<loaded>");
}

TEST(KeySetTest, PemBundleOfCertificateAndPublicKey) {
  const auto ca = Key(JwsAlg::kEs256), pk = Key(JwsAlg::kEdDsa);
  auto priv = Key(JwsAlg::kEdDsa).PrivatePem();
  ASSERT_TRUE(priv.has_value());
  // Text outside PEM blocks is ignored, and a private-key block is skipped. Keys from the
  // certificate and from the public-key block load in file order.
  const std::string text = "leading text\n" + SelfSignedCertPem(ca) + "between\n" + std::string(AsChars(priv->span())) +
                           *pk.PublicPem() + "trailing\n";
  auto set = Parse(text);
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  ASSERT_EQ(set->Len(), 2u);  // the private key block is skipped
  // PEM carries no kids, so every key is reachable only through all.
  EXPECT_TRUE(set->by_kid.empty());
  EXPECT_EQ(EVP_PKEY_eq(set->all[0].pkey.get(), ca.Pkey().get()), 1);
  EXPECT_EQ(set->all[0].kind, KeyKind::kEcdsa);
  EXPECT_EQ(EVP_PKEY_eq(set->all[1].pkey.get(), pk.Pkey().get()), 1);
}

TEST(KeySetTest, PemWithoutPublicKeysOrWithABrokenOneFails) {
  auto priv = Key(JwsAlg::kEdDsa).PrivatePem();
  // A file holding only a private key, or nothing at all, yields the same "no keys" message.
  EXPECT_EQ(ErrorOf(std::string(AsChars(priv->span()))), "attest: no verification keys found");
  EXPECT_EQ(ErrorOf(""), "attest: no verification keys found");
  const std::string broken = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  EXPECT_NE(ErrorOf(broken), "<loaded>");
  // A malformed PUBLIC KEY block fails with its own error instead of being skipped as if absent.
  EXPECT_NE(ErrorOf(broken), "attest: no verification keys found");
}

TEST(KeySetTest, LoadKeySetReturnsTheReadErrorUnchanged) {
  auto s = LoadKeySet("/nonexistent/jwks.json");
  ASSERT_FALSE(s.has_value());
  // The file-read error is passed on as is, without an "attest: " prefix.
  EXPECT_EQ(s.error().Message(), "open /nonexistent/jwks.json: no such file or directory");
}

}  // namespace
}  // namespace tolvek::attest
