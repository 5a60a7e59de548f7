// A response signing key that cannot sign, for the tests of what an answer
// whose signature fails leaves behind.
#pragma once

#include <openssl/evp.h>

#include "attest/key_files.h"
#include "attest/openssl_handles.h"

namespace tolvek::attest {
// A signing key whose handle holds an X25519 key: every signature fails.
struct Ed25519PrivateKeyTestPeer {
  static Ed25519PrivateKey CannotSign() {
    Ed25519PrivateKey k;
    k.pkey_ = ossl::SharedPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), ossl::PkeyFree{});
    k.pub_ = Bytes(32, 0);
    return k;
  }
};
}  // namespace tolvek::attest
