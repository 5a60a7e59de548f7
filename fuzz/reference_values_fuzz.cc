// Fuzzes the reference-values reader: shape detection, both readers, the
// conversion and the validation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "attest/reference_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto refs = tolvek::attest::ParseReferenceValues(std::string_view(reinterpret_cast<const char*>(data), size));
  if (refs) {
    // Whatever loads must write out and load again.
    tolvek::json::Writer w;
    tolvek::attest::WriteJson(w, *refs);
    if (!tolvek::attest::ParseReferenceValues(w.str())) __builtin_trap();
  }
  return 0;
}
