/*
 * Helpers for the HTTP/1.1 text form, written as free functions that share no state except a
 * per-thread date cache. A request target passes through RawPathOfTarget, which strips the scheme,
 * authority and query, and then through DecodePath, which undoes percent escapes; PathOfTarget
 * chains the two. Outgoing headers use IsToken to check names, SanitizeHeaderValue to clean values
 * and CurrentHttpDate for the Date text, which it reformats at most once per second on each
 * thread.
 */
#include "net/http_wire.h"

#include <cstring>
#include <ctime>
#include <system_error>

#include "base/text.h"

namespace tolvek::net::wire {

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c >= '0' && c <= '9') continue;
    // OR-ing 0x20 folds ASCII upper case to lower, so 'A' (0x41) and 'a' (0x61) both test as 0x61,
    // and no non-letter byte lands in the a-z range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
    // strchr also finds the string's terminating NUL, so a zero byte would count as found; the c
    // != 0 test rejects it.
    if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

std::string SanitizeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Converting to UTC keeps the fields consistent with the fixed " GMT" suffix.
  gmtime_r(&tt, &tm);
  // Pads to two digits: 6 becomes "06", while 37 stays "37".
  auto two = [](int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
  };
  // Built by hand: strftime would follow the process locale.
  return std::string(kDays[tm.tm_wday]) + ", " + two(tm.tm_mday) + " " + kMonths[tm.tm_mon] + " " +
         std::to_string(tm.tm_year + 1900) + " " + two(tm.tm_hour) + ":" + two(tm.tm_min) + ":" +
         two(tm.tm_sec) + " GMT";
}

const std::string& CurrentHttpDate() {
  // second starts at -1, so the first call on a thread always formats. After that, text is rebuilt
  // only when the whole-second time_t changes, and the returned reference keeps pointing at this
  // thread's text.
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (t != second) {
    text = HttpDate(now);
    second = t;
  }
  return text;
}

std::string SniffContentType(std::string_view body) {
  // Only the first 512 bytes are looked at, like common servers do.
  std::string_view head = body.substr(0, 512);
  for (unsigned char c : head) {
    // Control bytes other than tab, LF, FF, CR and ESC (0x09, 0x0A, 0x0C, 0x0D, 0x1B) mark the
    // body binary. Bytes 0x7F and above, UTF-8 included, do not, and an empty body counts as text.
    bool binary = c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // A '%' needs two more characters after it: "a%4" fails here, and so does a trailing '%'.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = HexValue(raw[i + 1]);
    int lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Both hex cases are accepted, so "%2f" and "%2F" each give '/' (2*16+15 = 47).
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::string_view> RawPathOfTarget(std::string_view target) {
  // The asterisk form passes through as it is.
  if (target == "*") return target;
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    // Absolute form, as proxies send it: scheme "://" authority path.
    auto scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    rest.remove_prefix(scheme_end + 3);
    auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) return std::string_view("/");
    rest.remove_prefix(slash);
    if (rest.front() == '?') return std::string_view("/");
  }
  // The query is cut off and escapes are kept: "/a%20b?c=1" gives "/a%20b".
  auto q = rest.find('?');
  if (q != std::string_view::npos) rest = rest.substr(0, q);
  return rest;
}

std::optional<std::string> PathOfTarget(std::string_view target) {
  auto raw = RawPathOfTarget(target);
  if (!raw) return std::nullopt;
  if (*raw == "*") return std::string("*");
  return DecodePath(*raw);
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    // Items are trimmed before the case-insensitive compare, so "keep-alive, Upgrade" lists
    // "upgrade".
    std::string_view item = TrimSpace(value.substr(0, comma));
    if (EqualFoldAscii(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace tolvek::net::wire
