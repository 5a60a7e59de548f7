/*
 * Holds the OpenSSL algorithm objects and the HMAC template the module uses, each fetched once,
 * and the helper that turns the thread's OpenSSL error queue into text. Each getter builds its
 * object inside a function-local static, so the first caller does the fetch and every later caller
 * gets the same pointer. These objects are never freed.
 */
#include "attest/openssl_handles.h"

#include <cstdlib>
#include <cstdio>

#include <openssl/core_names.h>
#include <openssl/err.h>

namespace tolvek::attest::ossl {
namespace {

// A library without an algorithm the service needs is treated as fatal: the process reports it on
// stderr and aborts rather than running on without it.
[[noreturn]] void Missing(const char* what) {
  std::fprintf(stderr, "attest: OpenSSL does not provide %s\n", what);
  std::abort();
}

}  // namespace

const EVP_MD* Sha256() {
  // C++ runs this lambda once even when threads race on the first call; the fetched digest is kept
  // for the life of the process.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (m == nullptr) Missing("SHA-256");
    return m;
  }();
  return md;
}

const EVP_MD* Sha384() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
    if (m == nullptr) Missing("SHA-384");
    return m;
  }();
  return md;
}

const EVP_MD* Sha512() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
    if (m == nullptr) Missing("SHA-512");
    return m;
  }();
  return md;
}

const EVP_CIPHER* Aes256Gcm() {
  static const EVP_CIPHER* c = [] {
    EVP_CIPHER* x = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (x == nullptr) Missing("AES-256-GCM");
    return x;
  }();
  return c;
}

const EVP_MAC_CTX* HmacSha256Template() {
  static const EVP_MAC_CTX* t = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) Missing("HMAC");
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    if (ctx == nullptr) Missing("an HMAC context");
    // A writable array is used because the OpenSSL parameter constructor takes a non-const char
    // pointer; a size of 0 makes OpenSSL take the length with strlen.
    char digest[] = "SHA2-256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // Keyed once with a fixed dummy key: OpenSSL copies only an initialised
    // HMAC context, and every copy is re-keyed before use.
    static const unsigned char kDummyKey[32] = {};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1 || EVP_MAC_init(ctx, kDummyKey, sizeof kDummyKey, nullptr) != 1) {
      Missing("HMAC with SHA-256");
    }
    return ctx;
  }();
  return t;
}

std::string LastError(const char* fallback) {
  // The most recent error is reported, not the first one queued.
  unsigned long code = ERR_peek_last_error();
  std::string out;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    out = reason != nullptr ? reason : ("error code " + std::to_string(code));
  } else {
    out = fallback;
  }
  // Clearing the queue stops this error from showing up in the next message on the same thread.
  ERR_clear_error();
  return out;
}

}  // namespace tolvek::attest::ossl
