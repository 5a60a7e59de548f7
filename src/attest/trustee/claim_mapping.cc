/*
 * Finds claims in attestation-token JSON through per-TEE lists of JSON Pointers and converts the
 * values found into canonical forms. DefaultClaimMapping builds the pointer lists. LookupFirst
 * walks a list in order through JsonPointer, which splits a pointer on '/', unescapes each token,
 * and steps through objects by key and arrays by parsed index. The value found is then read by
 * NormaliseBinary, Truthy, ReadFlag or AsUint, which share the Number and ParseUintText helpers.
 * NumbersToDoubles can be run on the document beforehand so every number is read as a double.
 */
#include "attest/trustee/claim_mapping.h"

#include <cmath>
#include <limits>

#include "attest/hex_rules.h"
#include "base/encoding.h"
#include "base/text.h"

namespace tolvek::attest {
namespace {

// Replaces "~1" by '/' first, then "~0" by '~', so "~01" reads as "~1".
std::string Unescape(std::string_view token) {
  // Two passes are used. For example, "a~1b" becomes "a/b", and "~10" becomes "/0" because the
  // second pass only sees what the first left behind.
  std::string a;
  a.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
      a.push_back('/');
      ++i;
    } else {
      a.push_back(token[i]);
    }
  }
  std::string b;
  b.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == '~' && i + 1 < a.size() && a[i + 1] == '0') {
      b.push_back('~');
      ++i;
    } else {
      b.push_back(a[i]);
    }
  }
  return b;
}

// A base-10 index with an optional sign; nullopt when it does not read or is
// out of the int64 range.
std::optional<std::int64_t> ParseIndex(std::string_view s) {
  // Examples: "-5" gives -5 and "+007" gives 7, while "-" and "" give nullopt. Negative results
  // pass here and are refused by JsonPointer.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Stops before v*10+9 could exceed uint64. The int64 limit is applied after the loop.
    if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // A negative value may reach 2^63 in magnitude. Negating it as -(v-1)-1 produces
  // -9223372036854775808 without overflowing the signed type.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (v > limit) return std::nullopt;
  return neg ? -static_cast<std::int64_t>(v - 1) - 1 : static_cast<std::int64_t>(v);
}

// Returns any JSON number as a double. Integers beyond 2^53 round to the nearest double.
std::optional<double> Number(const boost::json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

// Letters map to 10..35 and anything else to 99, so every non-digit fails the `d >= base` test for
// bases up to 16.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

std::optional<std::uint64_t> ParseUintText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  bool prefix = false;
  // `| 0x20` lower-cases the prefix letter. So "0x1F" is base 16 (31), "017" is base 8 (15) and
  // "09" is refused. "0" alone is too short for a prefix and reads as decimal 0.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefix = true;
    } else {
      base = 8;  // a bare leading zero
    }
  }
  // Underscores only between digits; a base prefix counts as a digit.
  bool last_digit = prefix, any_digit = false, last_underscore = false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c == '_') {
      // "0x_1" reads as 1 because the prefix counts as a digit, while "_1", "1__2" and "1_" are
      // refused.
      if (!last_digit) return std::nullopt;
      last_digit = false;
      last_underscore = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    const auto b = static_cast<std::uint64_t>(base);
    // Refuses the input when v*base+d would exceed uint64.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / b) return std::nullopt;
    v = v * b + static_cast<std::uint64_t>(d);
    last_digit = true;
    last_underscore = false;
    any_digit = true;
  }
  // A bare "0x" has no digits after its prefix and is refused.
  if (!any_digit || last_underscore) return std::nullopt;
  return v;
}

}  // namespace

ClaimMapping DefaultClaimMapping(std::string_view tee) {
  ClaimMapping m;
  // Every TEE kind gets these. The top-level "/tee" is tried before the first evaluation report's.
  m.tee = {"/tee", "/evaluation-reports/0/tee"};
  if (tee == "snp") {
    // Flattened service claims come first, so they win over a simple token's top-level member when
    // both are non-null. Names such as "snp.measurement" contain dots, not slashes, so each is a
    // single pointer token.
    m.measurement = {"/tcb-status/snp.measurement", "/measurement"};
    m.debug = {"/tcb-status/snp.policy_debug_allowed", "/tcb-status/snp.policy_debug", "/debug"};
    m.svn = {"/tcb-status/snp.reported_tcb_snp", "/svn"};
    m.report_data = {"/tcb-status/snp.report_data", "/report_data", "/reportData"};
    m.host_data = {"/tcb-status/snp.host_data", "/host_data"};
    // The host_data pointer is listed both under host_data and under policy.
    m.policy = {"/tcb-status/snp.policy_abi_major", "/tcb-status/snp.policy_smt_allowed", "/tcb-status/snp.host_data"};
  } else if (tee == "tdx") {
    m.measurement = {"/tcb-status/tdx.quote.body.mr_td", "/measurement"};
    m.debug = {"/tcb-status/tdx.td_attributes.debug", "/debug"};
    m.svn = {"/tcb-status/tdx.quote.body.tee_tcb_svn_summary", "/svn"};
    m.report_data = {"/tcb-status/tdx.quote.body.report_data", "/report_data", "/reportData"};
    // Entry i holds the pointers for register i, in order 0 to 3.
    m.rtmr = {{"/tcb-status/tdx.quote.body.rtmr_0", "/rtmr_0"},
              {"/tcb-status/tdx.quote.body.rtmr_1", "/rtmr_1"},
              {"/tcb-status/tdx.quote.body.rtmr_2", "/rtmr_2"},
              {"/tcb-status/tdx.quote.body.rtmr_3", "/rtmr_3"}};
    m.mr_config_id = {"/tcb-status/tdx.quote.body.mr_config_id", "/mr_config_id"};
    m.policy = {"/tcb-status/tdx.quote.body.mr_config_id"};
  }
  return m;
}

const boost::json::value* JsonPointer(const boost::json::value& doc, std::string_view pointer) {
  // An empty pointer names the whole document, and a non-empty one must begin with '/'.
  if (pointer.empty()) return &doc;
  if (pointer.front() != '/') return nullptr;
  pointer.remove_prefix(1);
  const boost::json::value* cur = &doc;
  while (true) {
    const std::size_t slash = pointer.find('/');
    // substr with npos takes the rest of the text, so the last token needs no special case. A
    // trailing '/' yields a final empty token, looked up as the key "".
    const std::string token = Unescape(pointer.substr(0, slash));
    if (const auto* obj = cur->if_object()) {
      auto it = obj->find(token);
      if (it == obj->end()) return nullptr;
      cur = &it->value();
    } else if (const auto* arr = cur->if_array()) {
      // Indices such as "01" and "+1" read as 1. Negative indices, past-the-end indices and "-"
      // are not found.
      auto idx = ParseIndex(token);
      if (!idx || *idx < 0 || static_cast<std::uint64_t>(*idx) >= arr->size()) return nullptr;
      cur = &(*arr)[static_cast<std::size_t>(*idx)];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return cur;
    pointer.remove_prefix(slash + 1);
  }
}

const boost::json::value* LookupFirst(const boost::json::value& doc, const std::vector<std::string>& pointers) {
  for (const auto& p : pointers) {
    const auto* v = JsonPointer(doc, p);
    // JsonPointer finds a null value, but it is skipped here so a later pointer can still supply
    // the claim.
    if (v != nullptr && !v->is_null()) return v;
  }
  return nullptr;
}

std::string NormaliseBinary(const boost::json::value* v) {
  if (v == nullptr) return "";
  if (const auto* arr = v->if_array()) {
    Bytes out;
    out.reserve(arr->size());
    for (const auto& e : *arr) {
      auto n = Number(e);
      // Each element must be a number in 0..255. The cast truncates fractions, so 12.7 becomes
      // 0x0c. A value of 256, -1, NaN or a non-number makes the whole array read as "".
      if (!n || !(*n >= 0 && *n <= 255)) return "";
      out.push_back(static_cast<std::uint8_t>(*n));
    }
    return HexEncode(out);
  }
  if (const auto* s = v->if_string()) {
    const std::string_view text(s->data(), s->size());
    // Hex is tried first, so a text that is valid both as hex and as Base64, such as "abcd", is
    // read as hex.
    if (std::string h = NormaliseHex(text); IsHex(h)) return h;
    for (auto decode : {Base64Decode, Base64RawStdDecode, Base64UrlPaddedDecode, Base64UrlDecode}) {
      // A decode that yields no bytes moves on to the next decoder.
      if (auto b = decode(text); b && !b->empty()) return HexEncode(*b);
    }
  }
  return "";
}

// Unlike ReadFlag, this never reports "unreadable": unknown forms and absence both count as false.
bool Truthy(const boost::json::value* v) {
  if (v == nullptr) return false;
  if (v->is_bool()) return v->get_bool();
  if (auto n = Number(*v)) return *n != 0;
  if (const auto* s = v->if_string()) {
    const std::string t = ToLowerAscii(TrimUnicodeSpace(std::string_view(s->data(), s->size())));
    return t == "1" || t == "y" || t == "on" || t == "yes" || t == "true";
  }
  return false;
}

std::optional<bool> ReadFlag(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_bool()) return v->get_bool();
  // Any number other than zero reads as true, and zero reads as false.
  if (auto n = Number(*v)) return *n != 0;
  if (const auto* s = v->if_string()) {
    const std::string t = ToLowerAscii(TrimUnicodeSpace(std::string_view(s->data(), s->size())));
    if (t == "1" || t == "y" || t == "on" || t == "yes" || t == "true") return true;
    if (t == "0" || t == "n" || t == "off" || t == "no" || t == "false") return false;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> AsUint(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) {
    if (v->get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v->get_int64());
  }
  if (v->is_double()) {
    const double d = v->get_double();
    // Negative numbers and NaN fail this comparison and are refused.
    if (!(d >= 0)) return std::nullopt;
    // 2^64 and above saturate rather than wrap: a far-future time stays far.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    // Below 2^64 the cast truncates toward zero, so 3.9 reads as 3.
    return static_cast<std::uint64_t>(d);
  }
  // Texts are trimmed first, then parsed with a base prefix and underscores. For example, " 0x1_0
  // " reads as 16.
  if (const auto* s = v->if_string()) return ParseUintText(TrimUnicodeSpace(std::string_view(s->data(), s->size())));
  return std::nullopt;
}

void NumbersToDoubles(boost::json::value& doc) {
  // Booleans, strings and null are neither int64 nor uint64 and are left alone. Arrays and objects
  // are processed recursively.
  if (doc.is_int64()) {
    doc = static_cast<double>(doc.get_int64());
  } else if (doc.is_uint64()) {
    doc = static_cast<double>(doc.get_uint64());
  } else if (auto* arr = doc.if_array()) {
    for (auto& e : *arr) NumbersToDoubles(e);
  } else if (auto* obj = doc.if_object()) {
    for (auto& m : *obj) NumbersToDoubles(m.value());
  }
}

}  // namespace tolvek::attest
