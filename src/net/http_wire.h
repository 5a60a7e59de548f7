// Small pieces of the HTTP/1.1 wire form shared by the server, the router and
// the client: header validation, dates, content sniffing and path decoding.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::net::wire {

// RFC 9110 token characters (method names, header field names).
bool IsToken(std::string_view s);

// A header value as it may be sent: CR, LF and NUL become spaces, so a value
// taken from outside input can never start another header line.
std::string SanitizeHeaderValue(std::string_view v);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

// HttpDate of now, formatted once a second per thread: every response carries
// it, and its text changes only with the second.
const std::string& CurrentHttpDate();

// The Content-Type for a body whose handler named none: plain UTF-8 text
// unless binary bytes show up.
std::string SniffContentType(std::string_view body);

// Percent-decodes a path; nullopt on a malformed escape.
std::optional<std::string> DecodePath(std::string_view raw);

// The path of a request target as sent (escapes kept, no query); nullopt as
// for PathOfTarget.
std::optional<std::string_view> RawPathOfTarget(std::string_view target);

// The decoded path of a request target: origin form ("/a?b"), absolute form
// ("http://h/a?b") or "*"; nullopt when the target is none of them.
std::optional<std::string> PathOfTarget(std::string_view target);

// Whether a comma-separated header value lists `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token);

}  // namespace tolvek::net::wire
