/*
 * Computes the digest that Ed25519 response signatures cover, and signs or verifies it.
 * ResponseSigningInput::Message feeds the label and each field through Framer in a fixed order.
 * SignResponse and VerifyResponse both work on that 32-byte result, so the two sides agree only
 * when they frame the same fields in the same order.
 */
#include "attest/response_signature.h"

#include <cstdlib>

#include "attest/openssl_handles.h"

namespace tolvek::attest {
namespace {

class Framer {
 public:
  Framer() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex2(ctx_.get(), ossl::Sha256(), nullptr) == 1;
  }
  // Each frame is an 8-byte big-endian length, then the bytes; "ab" becomes 00 00 00 00 00 00 00
  // 02 61 62, and an empty field still adds its 8 zero bytes, so adjacent fields cannot run into
  // each other.
  void Frame(std::span<const std::uint8_t> b) {
    std::uint8_t len[8];
    std::uint64_t n = b.size();
    for (int i = 7; i >= 0; --i) {
      len[i] = static_cast<std::uint8_t>(n & 0xff);
      n >>= 8;
    }
    // ok_ stays false after the first failed call, and Sum aborts on it.
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), len, sizeof len) == 1;
    if (!b.empty()) ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), b.data(), b.size()) == 1;
  }
  void Frame(std::string_view s) { Frame(AsBytes(s)); }
  std::array<std::uint8_t, 32> Sum() {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) == 1 && len == out.size();
    // A digest that silently came out wrong would be signed; a SHA-256 over
    // memory we hold only fails when the library is unusable.
    if (!ok_) std::abort();
    return out;
  }

 private:
  ossl::MdCtxPtr ctx_;
  bool ok_ = false;
};

}  // namespace

std::array<std::uint8_t, 32> ResponseSigningInput::Message() const {
  Framer f;
  f.Frame(kResponseSignatureLabel);
  f.Frame(kind);
  f.Frame(id);
  f.Frame(recipient_pub);
  f.Frame(nonce);
  f.Frame(sealed.ephemeral_pub);
  f.Frame(sealed.nonce);
  f.Frame(sealed.ciphertext);
  f.Frame(renewal_id);
  f.Frame(renew_until.IsZero() ? std::string() : renew_until.UTC().Format());
  return f.Sum();
}

Result<Bytes> SignResponse(const Ed25519PrivateKey& key, const ResponseSigningInput& in) {
  auto digest = in.Message();
  return key.Sign(digest);
}

Status VerifyResponse(const Ed25519PublicKey& key, const ResponseSigningInput& in,
                      std::span<const std::uint8_t> signature) {
  auto digest = in.Message();
  if (!key.Verify(digest, signature)) return Fail("attest: response signature invalid");
  return Ok();
}

}  // namespace tolvek::attest
