// Fuzzes the PEM key readers (first block, PKCS#8 and PKIX parsing, key kind).
#include <cstddef>
#include <cstdint>
#include <span>

#include "attest/key_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto priv = tolvek::attest::ParseEd25519PrivatePEM(in)) {
    if (priv->Raw().size() != 64) __builtin_trap();
  }
  if (auto pub = tolvek::attest::ParseEd25519PublicPEM(in)) {
    if (pub->Raw().size() != 32) __builtin_trap();
  }
  return 0;
}
