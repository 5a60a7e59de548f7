/*
 * Escapes IDs for use as one URL path segment and turns a refused answer into a single error line
 * on standard output.
 */
#include "exchange.h"

#include "attest/records.h"
#include "base/json.h"
#include "base/text.h"
#include "output.h"

namespace tolvek::agent {
namespace {
// How much of an answer that is not an ErrorResponse is shown.
constexpr std::size_t kMaxShownBody = 200;
}  // namespace

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte is handled on its own, so a multibyte UTF-8 character becomes one %XX per byte.
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high nibble comes first: '/' (0x2F) becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

int Refused(const net::ClientResponse& resp) {
  Line l("error");
  l.W().MemberInt("status", resp.status);
  attest::ErrorResponse er;
  auto v = json::ParseFirst(resp.body);
  // The read is non-strict, so extra members are ignored. Anything that is not an ErrorResponse
  // object falls to the other branch.
  if (v && v->is_object() && attest::ReadJson(*v, /*strict=*/false, er)) {
    l.W().Member("error", er.error);
    l.W().Member("reason", er.reason);
  } else {
    l.W().Member("error", "unexpected answer");
    // Cutting at 200 bytes can split a character, so the excerpt is made valid UTF-8 before it
    // goes into JSON.
    l.W().Member("body", ToValidUtf8(std::string_view(resp.body).substr(0, kMaxShownBody)));
  }
  l.Emit();
  return 1;
}

}  // namespace tolvek::agent
