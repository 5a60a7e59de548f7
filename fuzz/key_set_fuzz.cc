// Fuzzes the token key-set reader (JWKS and PEM bundles).
#include <cstddef>
#include <cstdint>
#include <span>

#include "attest/trustee/key_set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto set = tolvek::attest::ParseKeySet(std::span<const std::uint8_t>(data, size));
  if (set) {
    if (set->Len() == 0 || set->by_kid.size() > set->Len()) __builtin_trap();
  }
  return 0;
}
