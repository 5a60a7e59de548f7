// Header access on the plain request and response values.
#include <algorithm>

#include "base/text.h"
#include "net/http.h"

namespace tolvek::net {

namespace {
// Names match case-insensitively and the first matching entry wins. An absent header and an empty
// value both give an empty string.
std::string FirstValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return std::string();
}
}  // namespace

std::string Request::Header(std::string_view name) const { return FirstValue(headers, name); }

std::string Response::Header(std::string_view name) const { return FirstValue(headers, name); }

// Every entry matching the name in any case is removed, then one is appended under the given
// spelling, so "content-type" and then "Content-Type" leaves a single header.
void Response::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& kv) { return EqualFoldAscii(kv.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string ClientResponse::Header(std::string_view name) const { return FirstValue(headers, name); }

}  // namespace tolvek::net
