// Arbitrary bytes as one journal record: where the fast reader of the written
// form takes a record, the general reader takes it too and makes the same
// event of it; and the combined reader never differs from the general one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/store_event.h"
#include "service/store_event_compact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvek::service;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto general = DecodeStoreEventGeneral(text);
  StoreEvent fast;
  if (DecodeCompactStoreEvent(text, fast)) {
    if (!general) abort();
    if (EncodeStoreEvent(fast) != EncodeStoreEvent(*general)) abort();
  }
  auto both = DecodeStoreEvent(text);
  if (both.has_value() != general.has_value()) abort();
  if (both) {
    if (EncodeStoreEvent(*both) != EncodeStoreEvent(*general)) abort();
  } else if (both.error().Message() != general.error().Message()) {
    abort();
  }
  return 0;
}
