// Feeds arbitrary bytes to the JSON reader and decodes whatever parses into a
// small record, so every field kind and the error paths run on hostile input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace {

struct Record {
  std::string name;
  bool flag = false;
  std::int64_t count = 0;
  std::uint64_t svn = 0;
  tolvek::Bytes blob;
  tolvek::Time when;
  std::vector<std::string> tags;
  std::vector<tolvek::Bytes> certs;
  boost::json::value policy;
  std::string inner;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto all = tolvek::json::ParseAll(text);
  auto first = tolvek::json::ParseFirst(text);
  // Whatever parses whole also parses as a first value.
  if (all && !first) __builtin_trap();
  if (!first) return 0;

  Record r;
  tolvek::json::ObjectDecoder d("Record");
  d.String("name", &r.name)
      .Bool("flag", &r.flag)
      .Int64("count", &r.count)
      .Uint64("svn", &r.svn)
      .Bytes("blob", &r.blob)
      .Time("when", &r.when)
      .Strings("tags", &r.tags)
      .BytesList("certs", &r.certs)
      .Any("policy", &r.policy)
      .Custom("inner", [&r](const boost::json::value& v) -> tolvek::Status {
        tolvek::json::ObjectDecoder inner("Inner");
        inner.String("id", &r.inner);
        return inner.Decode(v, true);
      });
  (void)d.Decode(*first, false);
  (void)d.Decode(*first, true);

  // What we write must read back.
  tolvek::json::Writer w;
  w.Value(*first);
  if (!tolvek::json::ParseAll(w.str())) __builtin_trap();
  if (!r.when.IsZero()) {
    if (!tolvek::ParseTime(r.when.Format())) __builtin_trap();
  }
  return 0;
}
