// OpenSSL handles owned by std::unique_ptr, and the algorithms this module
// uses, fetched once per process. OpenSSL 3 takes global locks on implicit
// fetches, so the hot paths (sealing, signing, verifying) only ever use the
// pre-fetched objects below.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace tolvek::attest::ossl {

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct MacCtxFree { void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); } };

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// A parsed key shared read-only between request threads.
using SharedPkey = std::shared_ptr<EVP_PKEY>;
inline SharedPkey Share(PkeyPtr p) { return SharedPkey(p.release(), PkeyFree{}); }

// Fetched on first use (thread-safe static initialisation) and kept for the
// life of the process. Never null: a library without them aborts at start.
const EVP_MD* Sha256();
const EVP_MD* Sha384();
const EVP_MD* Sha512();
const EVP_CIPHER* Aes256Gcm();
// An HMAC-SHA256 context with its digest already set and no key; callers
// duplicate it (EVP_MAC_CTX_dup) and key the copy, so the digest is not
// fetched again per use. (OpenSSL 3.0's HKDF context cannot be duplicated,
// and naming its digest per call would fetch it every time.)
const EVP_MAC_CTX* HmacSha256Template();

// The reason text of the most recent OpenSSL error (or `fallback` when the
// queue is empty); the thread's error queue is cleared.
std::string LastError(const char* fallback);

}  // namespace tolvek::attest::ossl
