// Fuzzes the claim mapping over arbitrary JSON: the first line is a JSON
// Pointer, the rest a claims document; every default lookup and normaliser
// runs over it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "attest/hex_rules.h"
#include "attest/trustee/claim_mapping.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvek::attest;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  const std::string_view pointer = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  auto doc = tolvek::json::ParseAll(nl == std::string_view::npos ? in : in.substr(nl + 1));
  if (!doc) return 0;
  NumbersToDoubles(*doc);

  auto check = [](const boost::json::value* v) {
    const std::string hex = NormaliseBinary(v);
    if (!hex.empty() && !IsHex(hex)) __builtin_trap();
    (void)Truthy(v);
    const auto flag = ReadFlag(v);
    // A flag that reads never disagrees with the lenient reading.
    if (flag && *flag != Truthy(v)) __builtin_trap();
    (void)AsUint(v);
  };
  check(JsonPointer(*doc, pointer));
  static const ClaimMapping tables[] = {DefaultClaimMapping("snp"), DefaultClaimMapping("tdx")};
  for (const auto& m : tables) {
    for (const auto* list :
         {&m.tee, &m.measurement, &m.debug, &m.svn, &m.report_data, &m.mr_config_id, &m.host_data, &m.policy}) {
      const auto* v = LookupFirst(*doc, *list);
      if (v != nullptr && v->is_null()) __builtin_trap();
      check(v);
    }
    for (const auto& r : m.rtmr) check(LookupFirst(*doc, r));
  }
  return 0;
}
