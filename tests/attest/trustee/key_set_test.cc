#include "attest/trustee/key_set.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "attest/trustee/token_signer.h"
#include "base/encoding.h"
#include "base/json.h"

namespace tolvek::attest {
namespace {

TokenSigningKey Key(JwsAlg alg, int rsa_bits = 2048) {
  auto k = TokenSigningKey::Generate(alg, rsa_bits);
  EXPECT_TRUE(k.has_value());
  return *k;
}

std::string Jwk(const TokenSigningKey& k, const std::string& kid) {
  auto j = k.PublicJwk(kid);
  EXPECT_TRUE(j.has_value());
  return *j;
}

Result<KeySet> Parse(const std::string& text) { return ParseKeySet(AsBytes(text)); }

std::string ErrorOf(const std::string& text) {
  auto s = Parse(text);
  return s ? std::string("<loaded>") : s.error().Message();
}

// A self-signed certificate over `k`, as PEM.
std::string SelfSignedCertPem(const TokenSigningKey& k) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), k.Pkey().get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("attestation"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  EXPECT_GT(X509_sign(cert.get(), k.Pkey().get(), nullptr), 0);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

TEST(KeySetTest, JwksOfEveryKeyTypeLoadsInFileOrder) {
  const auto ed = Key(JwsAlg::kEdDsa), p256 = Key(JwsAlg::kEs256), p384 = Key(JwsAlg::kEs384),
             rsa = Key(JwsAlg::kRs256);
  // Blank lines in front still read as JSON; the un-kidded key is only in all.
  const std::string text = "\n\n  {\"keys\":[" + Jwk(ed, "ed") + "," + Jwk(p256, "") + "," + Jwk(p384, "p384") + "," +
                           Jwk(rsa, "rsa") + "]}\n";
  auto set = Parse(text);
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  ASSERT_EQ(set->Len(), 4u);
  EXPECT_EQ(set->all[0].kind, KeyKind::kEd25519);
  EXPECT_EQ(set->all[1].kind, KeyKind::kEcdsa);
  EXPECT_EQ(set->all[1].bits, 256);
  EXPECT_EQ(set->all[2].bits, 384);
  EXPECT_EQ(set->all[3].kind, KeyKind::kRsa);
  EXPECT_EQ(set->by_kid.size(), 3u);
  EXPECT_EQ(set->by_kid.at("ed").pkey, set->all[0].pkey);
  EXPECT_EQ(set->by_kid.at("rsa").pkey, set->all[3].pkey);
  for (const auto& k : set->all) EXPECT_TRUE(k.pkey);
}

TEST(KeySetTest, SameKidTwiceKeepsTheSecondForLookupAndBothInAll) {
  const auto a = Key(JwsAlg::kEdDsa), b = Key(JwsAlg::kEdDsa);
  auto set = Parse("{\"keys\":[" + Jwk(a, "k") + "," + Jwk(b, "k") + "]}");
  ASSERT_TRUE(set.has_value());
  ASSERT_EQ(set->Len(), 2u);
  EXPECT_EQ(set->by_kid.at("k").pkey, set->all[1].pkey);
  EXPECT_EQ(EVP_PKEY_eq(set->all[1].pkey.get(), b.Pkey().get()), 1);
}

TEST(KeySetTest, PaddedCoordinatesAndCaseFoldedMemberNamesLoad) {
  const auto k = Key(JwsAlg::kEs256);
  auto doc = json::ParseAll(Jwk(k, "p"));
  ASSERT_TRUE(doc.has_value());
  auto& o = doc->as_object();
  const std::string x = std::string(o["x"].as_string()) + "=";
  const std::string y = std::string(o["y"].as_string()) + "==";
  const std::string jwk = R"({"KTY":"EC","Crv":"P-256","X":")" + x + R"(","y":")" + y + R"(","kid":"p"})";
  auto set = Parse("{\"keys\":[" + jwk + "]}");
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(EVP_PKEY_eq(set->all[0].pkey.get(), k.Pkey().get()), 1);
}

TEST(KeySetTest, RsaModulusSizeRule) {
  const auto small = Key(JwsAlg::kRs256, 1024), big = Key(JwsAlg::kRs256, 2048);
  EXPECT_EQ(ErrorOf("{\"keys\":[" + Jwk(big, "ok") + "," + Jwk(small, "weak") + "]}"),
            "attest: jwk \"weak\": RSA key too small");
  EXPECT_TRUE(Parse("{\"keys\":[" + Jwk(big, "ok") + "]}").has_value());
}

TEST(KeySetTest, RefusedJwksWithTheirMessages) {
  const auto p256 = Key(JwsAlg::kEs256);
  auto doc = json::ParseAll(Jwk(p256, ""));
  const std::string x = std::string(doc->as_object()["x"].as_string());
  const std::string y = std::string(doc->as_object()["y"].as_string());
  // A point off the curve: y + 1.
  Bytes ybytes = *Base64UrlDecode(y);
  ybytes.back() ^= 1;
  const std::string bad_y = Base64UrlEncode(ybytes);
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
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.want) << c.text;

  // Errors that come from the readers keep their prefix.
  EXPECT_TRUE(ErrorOf(R"({"keys": {}})").starts_with("attest: jwks: ")) << ErrorOf(R"({"keys": {}})");
  EXPECT_TRUE(ErrorOf(R"({"keys": [})").starts_with("attest: jwks: "));
  EXPECT_TRUE(ErrorOf(R"({"keys":[{"kty":"EC","kid":"c","crv":"P-256","x":")" + x + R"(","y":")" + bad_y + "\"}]}")
                  .starts_with("attest: jwk \"c\": "));
  EXPECT_NE(ErrorOf(R"({"keys":[{"kty":"EC","kid":"c","crv":"P-256","x":")" + x + R"(","y":")" + bad_y + "\"}]}"),
            "<loaded>");
  EXPECT_NE(ErrorOf(R"({"keys":[5]})"), "<loaded>");
}

TEST(KeySetTest, PemBundleOfCertificateAndPublicKey) {
  const auto ca = Key(JwsAlg::kEs256), pk = Key(JwsAlg::kEdDsa);
  auto priv = Key(JwsAlg::kEdDsa).PrivatePem();
  ASSERT_TRUE(priv.has_value());
  const std::string text = "leading text\n" + SelfSignedCertPem(ca) + "between\n" + std::string(AsChars(priv->span())) +
                           *pk.PublicPem() + "trailing\n";
  auto set = Parse(text);
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  ASSERT_EQ(set->Len(), 2u);  // the private key block is skipped
  EXPECT_TRUE(set->by_kid.empty());
  EXPECT_EQ(EVP_PKEY_eq(set->all[0].pkey.get(), ca.Pkey().get()), 1);
  EXPECT_EQ(set->all[0].kind, KeyKind::kEcdsa);
  EXPECT_EQ(EVP_PKEY_eq(set->all[1].pkey.get(), pk.Pkey().get()), 1);
}

TEST(KeySetTest, PemWithoutPublicKeysOrWithABrokenOneFails) {
  auto priv = Key(JwsAlg::kEdDsa).PrivatePem();
  EXPECT_EQ(ErrorOf(std::string(AsChars(priv->span()))), "attest: no verification keys found");
  EXPECT_EQ(ErrorOf(""), "attest: no verification keys found");
  const std::string broken = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  EXPECT_NE(ErrorOf(broken), "<loaded>");
  EXPECT_NE(ErrorOf(broken), "attest: no verification keys found");
}

TEST(KeySetTest, LoadKeySetReturnsTheReadErrorUnchanged) {
  auto s = LoadKeySet("/nonexistent/jwks.json");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "open /nonexistent/jwks.json: no such file or directory");
}

}  // namespace
}  // namespace tolvek::attest
