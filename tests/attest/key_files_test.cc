#include <gtest/gtest.h>

#include "attest/key_files.h"
#include "attest_test_util.h"

namespace tolvek::attest {
namespace {

using testing::B;
using testing::FromHex;

std::string Relabel(std::string pem, const std::string& from, const std::string& to) {
  for (std::size_t p = 0; (p = pem.find(from, p)) != std::string::npos; p += to.size()) pem.replace(p, from.size(), to);
  return pem;
}

// RFC 8032, section 7.1, test 1 (empty message).
TEST(Ed25519Keys, KnownAnswer) {
  auto key = Ed25519PrivateKey::FromSeed(FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(HexEncode(key->PublicKeyBytes()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = key->Sign({});
  ASSERT_TRUE(sig);
  EXPECT_EQ(HexEncode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
            "e24655141438e7a100b");
  EXPECT_TRUE(key->Public().Verify({}, *sig));
  SecretBytes raw = key->Raw();
  ASSERT_EQ(raw.size(), 64u);
  EXPECT_EQ(HexEncode(raw.span()),
            "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60d75a980182b10ab7d54bfed3c964073a0ee172f3daa6"
            "2325af021a68f707511a");
  auto again = Ed25519PrivateKey::FromBytes(raw.span());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PublicKeyBytes(), key->PublicKeyBytes());
}

TEST(Ed25519Keys, RefusesWrongSizesAndMismatchedHalves) {
  EXPECT_FALSE(Ed25519PrivateKey::FromSeed(Bytes(31)));
  EXPECT_FALSE(Ed25519PrivateKey::FromBytes(Bytes(32)));
  EXPECT_FALSE(Ed25519PrivateKey::FromBytes(Bytes(64, 1)));  // public half is not the seed's
  EXPECT_FALSE(Ed25519PublicKey::FromBytes(Bytes(33)));
  EXPECT_TRUE(Ed25519PublicKey().empty());
  EXPECT_FALSE(Ed25519PublicKey().Verify(B("m"), Bytes(64)));
}

TEST(Ed25519Keys, VerifyRefusesAlteredMessagesAndSignatures) {
  auto key = Ed25519PrivateKey::Generate().value();
  auto pub = key.Public();
  Bytes sig = key.Sign(B("message")).value();
  EXPECT_TRUE(pub.Verify(B("message"), sig));
  EXPECT_FALSE(pub.Verify(B("messagE"), sig));
  Bytes flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(pub.Verify(B("message"), flipped));
  EXPECT_FALSE(pub.Verify(B("message"), Bytes(sig.begin(), sig.end() - 1)));
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_FALSE(pub.Verify(B("message"), longer));
  EXPECT_FALSE(Ed25519PrivateKey::Generate()->Public().Verify(B("message"), sig));
}

TEST(KeyFiles, ReadsKeysOpenSslWrote) {
  auto k = testing::MakeKey("ED25519");
  ASSERT_TRUE(k);
  std::string priv_pem = testing::PrivatePem(k.get());
  std::string pub_pem = testing::PublicPem(k.get());
  auto priv = ParseEd25519PrivatePEM(B(priv_pem));
  ASSERT_TRUE(priv) << priv.error().Message();
  auto pub = ParseEd25519PublicPEM(B(pub_pem));
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_EQ(priv->PublicKeyBytes(), testing::RawPublic(k.get()));
  EXPECT_EQ(pub->Raw(), testing::RawPublic(k.get()));

  // The label is not examined, and text around the block is ignored.
  auto relabelled = ParseEd25519PrivatePEM(B("leading text\n" + Relabel(priv_pem, "PRIVATE KEY", "CERTIFICATE") + "tail"));
  ASSERT_TRUE(relabelled) << relabelled.error().Message();
  EXPECT_EQ(relabelled->PublicKeyBytes(), priv->PublicKeyBytes());
  // CRLF line ends.
  EXPECT_TRUE(ParseEd25519PublicPEM(B(Relabel(pub_pem, "\n", "\r\n"))));
}

// Headers end at the first line without a colon; the blank line after them
// is optional.
TEST(KeyFiles, ReadsBlocksWithAndWithoutHeaders) {
  auto ed = testing::MakeKey("ED25519");
  const std::string pub_pem = testing::PublicPem(ed.get());
  const std::string priv_pem = testing::PrivatePem(ed.get());
  const struct {
    const char* name;
    std::string headers;
  } cases[] = {
      {"no headers", ""},
      {"header and blank line", "Comment: hi\n\n"},
      {"header without blank line", "Comment: hi\n"},
      {"two headers without blank line", "Proc-Type: none\nComment: a: b\n"},
      {"header and blank line, CRLF", "Comment: hi\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto pub = ParseEd25519PublicPEM(
        B(Relabel(pub_pem, "-----BEGIN PUBLIC KEY-----\n", "-----BEGIN PUBLIC KEY-----\n" + c.headers)));
    ASSERT_TRUE(pub) << c.name << ": " << pub.error().Message();
    EXPECT_EQ(pub->Raw(), testing::RawPublic(ed.get())) << c.name;
    auto priv = ParseEd25519PrivatePEM(
        B(Relabel(priv_pem, "-----BEGIN PRIVATE KEY-----\n", "-----BEGIN PRIVATE KEY-----\n" + c.headers)));
    ASSERT_TRUE(priv) << c.name << ": " << priv.error().Message();
    EXPECT_EQ(priv->PublicKeyBytes(), testing::RawPublic(ed.get())) << c.name;
  }
}

TEST(KeyFiles, OnlyTheFirstBlockCounts) {
  auto ed = testing::MakeKey("ED25519");
  auto rsa = testing::MakeKey("RSA");
  std::string ed_pem = testing::PrivatePem(ed.get());
  auto first_ed = ParseEd25519PrivatePEM(B(ed_pem + testing::PrivatePem(rsa.get())));
  EXPECT_TRUE(first_ed);
  auto first_rsa = ParseEd25519PrivatePEM(B(testing::PrivatePem(rsa.get()) + ed_pem));
  ASSERT_FALSE(first_rsa);
  EXPECT_EQ(first_rsa.error().Message(), "attest: key is rsa, want ed25519");
}

TEST(KeyFiles, RefusesOtherKeyKinds) {
  struct Case {
    const char* type;
    const char* kind;
  } cases[] = {{"RSA", "rsa"}, {"EC", "ecdsa"}, {"X25519", "x25519"}, {"ED448", "ed448"}};
  for (const auto& c : cases) {
    auto k = testing::MakeKey(c.type);
    ASSERT_TRUE(k) << c.type;
    const std::string want = std::string("attest: key is ") + c.kind + ", want ed25519";
    auto priv = ParseEd25519PrivatePEM(B(testing::PrivatePem(k.get())));
    ASSERT_FALSE(priv) << c.type;
    EXPECT_EQ(priv.error().Message(), want);
    auto pub = ParseEd25519PublicPEM(B(testing::PublicPem(k.get())));
    ASSERT_FALSE(pub) << c.type;
    EXPECT_EQ(pub.error().Message(), want);
  }
}

TEST(KeyFiles, RefusesTextWithoutAUsableBlock) {
  auto ed = testing::MakeKey("ED25519");
  std::string pem = testing::PublicPem(ed.get());
  const std::string cases[] = {
      "",
      "just some text\n",
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n",                       // no END line
      Relabel(pem, "-----END PUBLIC KEY-----", "-----END PRIVATE KEY-----"),  // END label differs
      "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n",         // body is not Base64
      "x-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n",  // BEGIN not at a line start
  };
  for (const auto& text : cases) {
    auto pub = ParseEd25519PublicPEM(B(text));
    ASSERT_FALSE(pub) << text;
    EXPECT_EQ(pub.error().Message(), "attest: no PEM block") << text;
    auto priv = ParseEd25519PrivatePEM(B(text));
    ASSERT_FALSE(priv) << text;
    EXPECT_EQ(priv.error().Message(), "attest: no PEM block") << text;
  }
}

TEST(KeyFiles, SkipsAMalformedBlockForALaterGoodOne) {
  auto ed = testing::MakeKey("ED25519");
  auto pub = ParseEd25519PublicPEM(B("-----BEGIN X-----\n!!\n-----END X-----\n" + testing::PublicPem(ed.get())));
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_EQ(pub->Raw(), testing::RawPublic(ed.get()));
}

TEST(KeyFiles, ReportsParseErrorsOfTheBlockContent) {
  auto ed = testing::MakeKey("ED25519");
  const std::string junk = "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n";
  auto priv = ParseEd25519PrivatePEM(B(junk));
  ASSERT_FALSE(priv);
  EXPECT_TRUE(priv.error().Message().starts_with("pkcs8: ")) << priv.error().Message();
  auto pub = ParseEd25519PublicPEM(B(junk));
  ASSERT_FALSE(pub);
  EXPECT_TRUE(pub.error().Message().starts_with("pkix: ")) << pub.error().Message();
  // A public key is not a PKCS#8 private key, and the other way round.
  EXPECT_FALSE(ParseEd25519PrivatePEM(B(testing::PublicPem(ed.get()))));
  EXPECT_FALSE(ParseEd25519PublicPEM(B(testing::PrivatePem(ed.get()))));
}

TEST(KeyFiles, LoadsFromFilesAndReportsReadErrors) {
  testing::TempDir dir;
  auto ed = testing::MakeKey("ED25519");
  auto priv = LoadEd25519PrivatePEM(dir.Write("k.pem", testing::PrivatePem(ed.get())));
  ASSERT_TRUE(priv) << priv.error().Message();
  auto pub = LoadEd25519PublicPEM(dir.Write("p.pem", testing::PublicPem(ed.get())));
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_EQ(priv->PublicKeyBytes(), pub->Raw());

  auto missing = LoadEd25519PrivatePEM(dir.path() + "/none.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.path() + "/none.pem: no such file or directory");
  auto missing_pub = LoadEd25519PublicPEM(dir.path() + "/none.pem");
  ASSERT_FALSE(missing_pub);
  EXPECT_EQ(missing_pub.error().Message(), "open " + dir.path() + "/none.pem: no such file or directory");
  auto empty = LoadEd25519PrivatePEM(dir.Write("empty.pem", ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "attest: no PEM block");
}

TEST(KeyFiles, MarshalledFormsReadBack) {
  auto key = Ed25519PrivateKey::Generate().value();
  auto priv_pem = MarshalEd25519PrivatePEM(key);
  ASSERT_TRUE(priv_pem);
  auto back = ParseEd25519PrivatePEM(priv_pem->span());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->PublicKeyBytes(), key.PublicKeyBytes());
  auto pub_pem = MarshalEd25519PublicPEM(key.Public());
  ASSERT_TRUE(pub_pem);
  EXPECT_TRUE(pub_pem->starts_with("-----BEGIN PUBLIC KEY-----\n"));
  auto pub = ParseEd25519PublicPEM(B(*pub_pem));
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->Raw(), key.PublicKeyBytes());
}

}  // namespace
}  // namespace tolvek::attest
