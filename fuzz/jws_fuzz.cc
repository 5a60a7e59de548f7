// Fuzzes token verification against a fixed key set of every supported kind.
// A token that verifies must carry a signature made by one of these keys, which
// the fuzzer cannot forge: any success is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "attest/trustee/jws.h"
#include "attest/trustee/token_signer.h"

namespace {

const tolvek::attest::KeySet& Keys() {
  static const tolvek::attest::KeySet keys = [] {
    using tolvek::attest::JwsAlg;
    tolvek::attest::KeySet s;
    int n = 0;
    for (JwsAlg a : {JwsAlg::kEdDsa, JwsAlg::kEs256, JwsAlg::kEs384, JwsAlg::kRs256}) {
      auto k = tolvek::attest::TokenSigningKey::Generate(a);
      if (!k) __builtin_trap();
      s.by_kid["k" + std::to_string(n++)] = k->Public();
      s.all.push_back(k->Public());
    }
    return s;
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  if (tolvek::attest::VerifyJws(token, Keys())) __builtin_trap();
  return 0;
}
