// Helpers shared by the attestation unit tests: temporary files, keys of
// other algorithms written by OpenSSL itself, a logger that records lines.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/encoding.h"
#include "base/log.h"

namespace tolvek::attest::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "attest-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = p != nullptr ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct PkeyDel { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDel>;

// A key made by OpenSSL directly ("RSA", "EC", "X25519", "ED25519", "ED448").
inline Pkey MakeKey(const std::string& type) {
  if (type == "RSA") return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  if (type == "EC") return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, type.c_str()));
}

inline std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// PKCS#8 "PRIVATE KEY" PEM as OpenSSL writes it.
inline std::string PrivatePem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b);
}

// PKIX "PUBLIC KEY" PEM as OpenSSL writes it.
inline std::string PublicPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k);
  return BioText(b);
}

inline Bytes RawPublic(EVP_PKEY* k) {
  Bytes out(32);
  size_t n = out.size();
  EVP_PKEY_get_raw_public_key(k, out.data(), &n);
  out.resize(n);
  return out;
}

inline Bytes FromHex(std::string_view hex) { return HexDecode(hex).value(); }
inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Collects every record the logger writes.
class CapturedLog {
 public:
  CapturedLog()
      : logger_(std::make_shared<Logger>([this](std::string_view line) {
          std::lock_guard<std::mutex> l(mu_);
          lines_.emplace_back(line);
        })) {}
  std::shared_ptr<const Logger> logger() const { return logger_; }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace tolvek::attest::testing
