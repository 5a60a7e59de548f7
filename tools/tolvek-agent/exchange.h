// Pieces every exchange of the agent tool with the service shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "attest/records.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"

namespace tolvek::agent {

// The service answers with small documents; anything larger is not its answer.
inline constexpr std::size_t kMaxResponseBytes = 1 << 20;

// Percent-escapes everything but unreserved characters, so an ID can only
// ever name one path segment.
std::string EscapePathSegment(std::string_view s);

// Reads the service's JSON answer into `out`; unknown members are ignored.
template <class T>
Status ReadAnswer(std::string_view body, T& out) {
  auto v = json::ParseFirst(body);
  if (!v) return Fail(v.error());
  return attest::ReadJson(*v, /*strict=*/false, out);
}

// Prints a refusal: the service's error and reason word when it sent an
// ErrorResponse, otherwise the start of whatever it sent. Returns 1.
int Refused(const net::ClientResponse& resp);

}  // namespace tolvek::agent
