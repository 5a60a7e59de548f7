#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

#include "base/scope_exit.h"
#include "base/secure.h"
#include "base/text.h"

namespace tolvek::json {

namespace bj = boost::json;

// ================================================================ writing ==

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // flush copies each run of bytes that needs no escaping with a single append.
  std::size_t start = 0;  // first byte not yet copied
  auto flush = [&](std::size_t upto) {
    if (upto > start) out.append(s.substr(start, upto - start));
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Printable ASCII other than the quote, the backslash and < > & passes through unchanged.
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Other control characters and the HTML-sensitive < > &.
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0x0F]);
      }
      start = ++i;
      continue;
    }
    char32_t r;
    // Bytes from 0x80 up are decoded as a UTF-8 sequence whose length comes back in n; a result of
    // 0 is taken as invalid.
    const std::size_t n = DecodeUtf8(s, i, &r);
    if (n == 0) {
      flush(i);
      // An invalid sequence is replaced one byte at a time: the index moves by one and decoding is
      // tried again at the next byte.
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but they end lines in JavaScript source.
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    // A valid sequence stays in the pending run and is copied as it is.
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

namespace {

// Numbers the way JavaScript and peers print them: the shortest text that reads
// back as the same double, in plain notation for ordinary magnitudes and in
// exponent notation (1e+21, 1e-7) for very large or very small ones.
void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no NaN or infinities
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero stays in plain form; only magnitudes below 1e-6 or from 1e21 up switch to exponent form,
  // so 1e-6 prints as 0.000001 and 1e21 as 1e+21.
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  // With no precision argument, to_chars gives the shortest text that reads back as the same
  // double, in the chosen format.
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (exp_form) {
    // "e-07" -> "e-7"
    const std::size_t n = text.size();
    // Only a negative exponent with a leading zero is shortened: positive exponents are at least
    // +21 here, and "e-10" has no leading zero.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return;
    }
  }
  out += text;
}

std::string DoubleText(double v) {
  std::string s;
  AppendDouble(s, v);
  return s;
}

}  // namespace

// Writes the comma before an item when one is needed: first_ holds, for each open container,
// whether it has no items yet. A value right after Key gets no comma, and with no container open
// nothing is written.
void Writer::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  Sep();
  out_.push_back('{');
  first_.push_back(true);
}

// Begin and End calls are expected to nest; an extra End writes its bracket but leaves the empty
// stack alone.
void Writer::EndObject() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeginArray() {
  Sep();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
}

// after_key_ makes the value that follows skip its separator, since any comma was written before
// the key.
void Writer::Key(std::string_view k) {
  Sep();
  AppendString(out_, k);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Sep();
  AppendString(out_, s);
}

void Writer::Int(std::int64_t v) {
  Sep();
  out_ += std::to_string(v);
}

void Writer::Uint(std::uint64_t v) {
  Sep();
  out_ += std::to_string(v);
}

void Writer::Double(double v) {
  Sep();
  AppendDouble(out_, v);
}

void Writer::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  Sep();
  out_ += "null";
}

void Writer::Bytes(std::span<const std::uint8_t> b) {
  Sep();
  out_.push_back('"');
  out_ += Base64Encode(b);  // the alphabet needs no escaping
  out_.push_back('"');
}

void Writer::Time(const tolvek::Time& t) {
  Sep();
  out_.push_back('"');
  out_ += t.Format();
  out_.push_back('"');
}

// json is inserted as given after the separator, so it must already be one complete value.
void Writer::Raw(std::string_view json) {
  Sep();
  out_ += json;
}

// Re-emits a parsed value through the Writer's own methods, so strings get the escaping and
// numbers the formatting above.
void Writer::Value(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: Null(); break;
    case bj::kind::bool_: Bool(v.get_bool()); break;
    case bj::kind::int64: Int(v.get_int64()); break;
    case bj::kind::uint64: Uint(v.get_uint64()); break;
    case bj::kind::double_: Double(v.get_double()); break;
    case bj::kind::string: String(std::string_view(v.get_string().data(), v.get_string().size())); break;
    case bj::kind::array:
      BeginArray();
      for (const bj::value& e : v.get_array()) Value(e);
      EndArray();
      break;
    case bj::kind::object: {
      // Members in key order, as peers write their maps.
      const bj::object& o = v.get_object();
      // Pointers to the members are sorted, leaving the object itself untouched; keys compare
      // bytewise.
      std::vector<const bj::key_value_pair*> members;
      members.reserve(o.size());
      for (const bj::key_value_pair& kv : o) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
      BeginObject();
      for (const auto* kv : members) {
        Key(std::string_view(kv->key().data(), kv->key().size()));
        Value(kv->value());
      }
      EndObject();
      break;
    }
  }
}

// Writes the key and then an array of the strings; an empty vector gives [].
void Writer::MemberStrings(std::string_view k, const std::vector<std::string>& v) {
  Key(k);
  BeginArray();
  for (const std::string& s : v) String(s);
  EndArray();
}

// ================================================================ reading ==

namespace {

// Used both for the parser options and for the Scanner's stack, so both stop at the same nesting
// depth.
constexpr std::size_t kMaxDepth = 64;

// ------------------------------------------------------------ diagnostics --
//
// Boost.JSON finds the errors; this scanner words them the way peers do
// ("invalid character 'x' after object key"). It follows the same grammar and
// runs only after a parse failed.

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // A single quote is escaped because it would end the quoted form, and a double quote needs no
  // escape inside single quotes; any other byte is quoted as the code point of the same value,
  // with the outer double quotes exchanged for single ones.
  std::string utf8;
  AppendUtf8(utf8, c);
  std::string q = Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

class Scanner {
 public:
  // Returns the message of the first error in `text`, or an empty string when
  // the scanner finds the first value well formed. `whole` also demands that
  // only white space follows the value.
  static std::string FirstError(std::string_view text, bool whole) {
    // Feeds one byte at a time; the first byte that Step refuses ends the scan with that byte's
    // message.
    Scanner s;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!s.Step(c)) return s.err_;
      // Without whole, the scan ends as soon as the first value is complete, whatever follows it.
      if (s.state_ == State::kEndTop && !whole) return "";
    }
    if (s.state_ == State::kEndTop) return "";
    // A top-level number ends at the end of the input.
    if (s.stack_.empty() && (s.state_ == State::k1 || s.state_ == State::k0 || s.state_ == State::kDot0 ||
                             s.state_ == State::kE0)) {
      return "";
    }
    // Any other final state, such as inside a string, in an open container or after "1.", means
    // the input stopped early.
    return "unexpected end of JSON input";
  }

 private:
  // Each state names what may come next: k1 follows a nonzero first digit, k0 a leading 0 after
  // which no digit may follow, kDot and kDot0 come before and after the first fraction digit, kE,
  // kESign and kE0 run through the exponent, and kT to kNul record the letters of a literal
  // matched so far.
  enum class State {
    kBeginValue, kBeginValueOrEmpty, kBeginStringOrEmpty, kBeginString, kEndValue, kEndTop,
    kInString, kInStringEsc, kInStringEscU, kInStringEscU1, kInStringEscU12, kInStringEscU123,
    kNeg, k1, k0, kDot, kDot0, kE, kESign, kE0,
    kT, kTr, kTru, kF, kFa, kFal, kFals, kN, kNu, kNul,
  };
  // One entry per open container, telling what the next token belongs to: a key, a member value or
  // an array element.
  enum class Parse { kObjectKey, kObjectValue, kArrayValue };

  static bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool IsHex(unsigned char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool Error(unsigned char c, std::string_view context) {
    err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return false;
  }
  // The depth is checked at each opening bracket, so the 65th nested container is the one refused.
  bool Push(Parse p) {
    if (stack_.size() >= kMaxDepth) {
      err_ = "exceeded max depth";
      return false;
    }
    stack_.push_back(p);
    return true;
  }
  bool Literal(unsigned char c, char want, State next, std::string_view context) {
    if (c == static_cast<unsigned char>(want)) {
      state_ = next;
      return true;
    }
    return Error(c, context);
  }

  bool Step(unsigned char c) {
    switch (state_) {
      case State::kBeginValueOrEmpty:
        // Right after '[' a ']' closes an empty array; EndValue finds kArrayValue on top of the
        // stack and pops it.
        if (IsSpace(c)) return true;
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case State::kBeginValue: return BeginValue(c);
      case State::kBeginStringOrEmpty:
        if (IsSpace(c)) return true;
        if (c == '}') {
          // An empty object: switching the top from kObjectKey to kObjectValue lets EndValue's '}'
          // branch close it.
          stack_.back() = Parse::kObjectValue;
          return EndValue(c);
        }
        [[fallthrough]];
      case State::kBeginString:
        if (IsSpace(c)) return true;
        if (c == '"') {
          state_ = State::kInString;
          return true;
        }
        return Error(c, "looking for beginning of object key string");
      case State::kEndValue: return EndValue(c);
      case State::kEndTop:
        if (IsSpace(c)) return true;
        return Error(c, "after top-level value");
      case State::kInString:
        if (c == '"') {
          state_ = State::kEndValue;
          return true;
        }
        if (c == '\\') {
          state_ = State::kInStringEsc;
          return true;
        }
        // Raw control characters below 0x20 may not appear in strings; bytes from 0x80 up pass
        // without any UTF-8 check.
        if (c < 0x20) return Error(c, "in string literal");
        return true;
      case State::kInStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            state_ = State::kInString;
            return true;
          case 'u':
            state_ = State::kInStringEscU;
            return true;
          default: return Error(c, "in string escape code");
        }
      case State::kInStringEscU:
      case State::kInStringEscU1:
      case State::kInStringEscU12:
      case State::kInStringEscU123:
        if (!IsHex(c)) return Error(c, "in \\u hexadecimal character escape");
        // The four hex digits advance through the U, U1, U12 and U123 states and then return to
        // the string.
        state_ = state_ == State::kInStringEscU    ? State::kInStringEscU1
                 : state_ == State::kInStringEscU1  ? State::kInStringEscU12
                 : state_ == State::kInStringEscU12 ? State::kInStringEscU123
                                                    : State::kInString;
        return true;
      case State::kNeg:
        if (c == '0') {
          state_ = State::k0;
          return true;
        }
        if (c >= '1' && c <= '9') {
          state_ = State::k1;
          return true;
        }
        return Error(c, "in numeric literal");
      case State::k1:
        if (IsDigit(c)) return true;
        [[fallthrough]];
      case State::k0:
        if (c == '.') {
          state_ = State::kDot;
          return true;
        }
        if (c == 'e' || c == 'E') {
          state_ = State::kE;
          return true;
        }
        // Any other character ends the number and is then handled as what follows a value, such as
        // the ',' in [1,2].
        return EndValue(c);
      case State::kDot:
        if (IsDigit(c)) {
          state_ = State::kDot0;
          return true;
        }
        return Error(c, "after decimal point in numeric literal");
      case State::kDot0:
        if (IsDigit(c)) return true;
        if (c == 'e' || c == 'E') {
          state_ = State::kE;
          return true;
        }
        return EndValue(c);
      case State::kE:
        if (c == '+' || c == '-') {
          state_ = State::kESign;
          return true;
        }
        [[fallthrough]];
      case State::kESign:
        if (IsDigit(c)) {
          state_ = State::kE0;
          return true;
        }
        return Error(c, "in exponent of numeric literal");
      case State::kE0:
        if (IsDigit(c)) return true;
        return EndValue(c);
      case State::kT: return Literal(c, 'r', State::kTr, "in literal true (expecting 'r')");
      case State::kTr: return Literal(c, 'u', State::kTru, "in literal true (expecting 'u')");
      case State::kTru: return Literal(c, 'e', State::kEndValue, "in literal true (expecting 'e')");
      case State::kF: return Literal(c, 'a', State::kFa, "in literal false (expecting 'a')");
      case State::kFa: return Literal(c, 'l', State::kFal, "in literal false (expecting 'l')");
      case State::kFal: return Literal(c, 's', State::kFals, "in literal false (expecting 's')");
      case State::kFals: return Literal(c, 'e', State::kEndValue, "in literal false (expecting 'e')");
      case State::kN: return Literal(c, 'u', State::kNu, "in literal null (expecting 'u')");
      case State::kNu: return Literal(c, 'l', State::kNul, "in literal null (expecting 'l')");
      case State::kNul: return Literal(c, 'l', State::kEndValue, "in literal null (expecting 'l')");
    }
    return true;
  }

  bool BeginValue(unsigned char c) {
    if (IsSpace(c)) return true;
    switch (c) {
      case '{':
        state_ = State::kBeginStringOrEmpty;
        return Push(Parse::kObjectKey);
      case '[':
        state_ = State::kBeginValueOrEmpty;
        return Push(Parse::kArrayValue);
      case '"': state_ = State::kInString; return true;
      case '-': state_ = State::kNeg; return true;
      case '0': state_ = State::k0; return true;
      case 't': state_ = State::kT; return true;
      case 'f': state_ = State::kF; return true;
      case 'n': state_ = State::kN; return true;
      default:
        if (c >= '1' && c <= '9') {
          state_ = State::k1;
          return true;
        }
        return Error(c, "looking for beginning of value");
    }
  }

  // Called with the first character after a complete value. At top level it moves to kEndTop and
  // replays that character there, so white space passes and anything else is reported as after the
  // top-level value.
  bool EndValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = State::kEndTop;
      return Step(c);
    }
    state_ = State::kEndValue;
    if (IsSpace(c)) return true;
    switch (stack_.back()) {
      case Parse::kObjectKey:
        if (c == ':') {
          stack_.back() = Parse::kObjectValue;
          state_ = State::kBeginValue;
          return true;
        }
        return Error(c, "after object key");
      case Parse::kObjectValue:
        if (c == ',') {
          stack_.back() = Parse::kObjectKey;
          state_ = State::kBeginString;
          return true;
        }
        if (c == '}') {
          stack_.pop_back();
          // Closing the outermost container ends the top-level value.
          state_ = stack_.empty() ? State::kEndTop : State::kEndValue;
          return true;
        }
        return Error(c, "after object key:value pair");
      case Parse::kArrayValue:
        if (c == ',') {
          state_ = State::kBeginValue;
          return true;
        }
        if (c == ']') {
          stack_.pop_back();
          state_ = stack_.empty() ? State::kEndTop : State::kEndValue;
          return true;
        }
        return Error(c, "after array element");
    }
    return true;
  }

  State state_ = State::kBeginValue;
  std::vector<Parse> stack_;
  std::string err_;
};

// ----------------------------------------------------------- value builder --

// Builds a boost::json::value from the parser's events with the rules peers
// follow: invalid UTF-8 in strings and keys becomes U+FFFD, and of duplicate
// member names the last one wins (kept at the place of its last occurrence, so
// that a decoder walking members in order ends with the same fields as one
// that saw every duplicate).
class Builder {
 public:
  // basic_parser reads these limits from its handler; size_t(-1) sets no size limit, leaving only
  // the depth limit.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  // The n elements are the last n entries of values_, in document order; they are moved into the
  // array, which replaces them, so values_ stays a stack of finished values.
  bool on_array_end(std::size_t n, bj::error_code&) {
    bj::array a;
    a.reserve(n);
    for (std::size_t i = values_.size() - n; i < values_.size(); ++i) a.push_back(std::move(values_[i]));
    values_.resize(values_.size() - n);
    values_.emplace_back(std::move(a));
    return true;
  }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    // An object's n members are the last n keys and the last n values, paired by position.
    const std::size_t kbase = keys_.size() - n;
    const std::size_t vbase = values_.size() - n;
    bj::object o;
    o.reserve(n);
    // superseded[i]: a later member has the same name.
    std::vector<bool> superseded(n, false);
    // Small objects compare every pair directly; larger ones map each name to its latest index and
    // mark the earlier index superseded. Either way, for keys a, b, a the first a is dropped and
    // the object holds b then a.
    if (n <= 16) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n && !superseded[i]; ++j) superseded[i] = keys_[kbase + i] == keys_[kbase + j];
      }
    } else {
      // The string_view keys point into keys_, which stays unchanged until the resize below.
      std::unordered_map<std::string_view, std::size_t> last;
      last.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto [it, inserted] = last.try_emplace(keys_[kbase + i], i);
        if (!inserted) {
          superseded[it->second] = true;
          it->second = i;
        }
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Only unsuperseded members remain, so each emplace adds a new name.
      if (!superseded[i]) o.emplace(keys_[kbase + i], std::move(values_[vbase + i]));
    }
    keys_.resize(kbase);
    values_.resize(vbase);
    values_.emplace_back(std::move(o));
    return true;
  }
  // A long string arrives in parts, which collect in buf_ until on_string delivers the last one.
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    buf_.append(s.data(), s.size());
    // Invalid UTF-8 is replaced with U+FFFD; the cleaned copy is wiped once the value has been
    // built from it.
    if (ValidUtf8(buf_)) {
      values_.emplace_back(bj::string_view(buf_.data(), buf_.size()));
    } else {
      std::string clean = ToValidUtf8(buf_);
      values_.emplace_back(bj::string_view(clean.data(), clean.size()));
      Wipe(clean);
    }
    // buf_ is wiped before clear because clearing keeps its capacity, and the allocator only wipes
    // memory it frees.
    Wipe(buf_.data(), buf_.size());
    buf_.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    buf_.append(s.data(), s.size());
    // Clean returns a copy, so buf_ can be cleared for the next string or key.
    keys_.push_back(Clean());
    buf_.clear();
    return true;
  }
  // Number parts are kept only for the range message in on_double; the integer handlers discard
  // them.
  bool on_number_part(bj::string_view s, bj::error_code&) {
    num_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    num_.clear();
    values_.emplace_back(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    num_.clear();
    values_.emplace_back(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    // The final piece completes the literal text, so the message quotes the number as written,
    // such as 1e400.
    num_.append(s.data(), s.size());
    if (!std::isfinite(d)) {
      // 1e400 is well formed but no double holds it.
      range_error_ = "json: cannot unmarshal number " + num_ + " into value of type float64";
      // An error code and a false return stop the parser; ParseValue then reports range_error_ in
      // place of the parser's message.
      ec = bj::error::exception;
      return false;
    }
    num_.clear();
    values_.emplace_back(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    values_.emplace_back(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    values_.emplace_back(nullptr);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  // A parse that fails leaves what it built here; it may hold a secret.
  ~Builder() {
    for (auto& v : values_) WipeStrings(v);
  }

  // After a successful parse the document is the only entry left on values_; an empty stack gives
  // null.
  bj::value Take() { return values_.empty() ? bj::value() : std::move(values_.back()); }
  const std::string& range_error() const { return range_error_; }

 private:
  std::string Clean() const {
    const std::string_view b(buf_.data(), buf_.size());
    return ValidUtf8(b) ? std::string(b) : ToValidUtf8(b);
  }

  // Strings pass through these on their way into the document, secrets
  // (tokens in a broker's answer) among them: what they free is wiped.
  std::vector<bj::value, WipingAllocator<bj::value>> values_;
  std::vector<std::string> keys_;
  std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> buf_;
  std::string num_;
  std::string range_error_;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at text[i], or -1.
int EscapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = HexDigit(text[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Peers read an escaped surrogate that is not part of a pair as U+FFFD; the
// parser refuses it. Rewrites each such escape as \ufffd (same length, so
// offsets are unchanged). Returns false when there is nothing to rewrite.
bool ReplaceLoneSurrogates(std::string_view text, std::string* out) {
  if (text.find("\\ud") == std::string_view::npos && text.find("\\uD") == std::string_view::npos) return false;
  bool changed = false;
  std::string fixed(text);
  for (std::size_t i = 0; i + 1 < fixed.size(); ++i) {
    if (fixed[i] != '\\') continue;
    const int u = EscapedUnit(fixed, i);
    if (u < 0) {
      ++i;  // a two-character escape such as \\ or \"
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int low = EscapedUnit(fixed, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // A valid high-low pair spans 12 characters; 11 here plus the loop's increment step past
        // it.
        i += 11;
        continue;
      }
    } else if (u < 0xDC00 || u > 0xDFFF) {
      // Not a surrogate: step over the six-character escape.
      i += 5;
      continue;
    }
    // Reached for a high surrogate not followed by a low one, or for a low surrogate on its own;
    // only that escape is replaced, and scanning resumes after it.
    fixed.replace(i, 6, "\\ufffd");
    changed = true;
    i += 5;
  }
  if (changed) *out = std::move(fixed);
  return changed;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Parses the first value; *consumed receives the count of bytes it took.
Result<bj::value> ParseValue(std::string_view text, bool whole, std::size_t* consumed) {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;  // replaced with U+FFFD by the builder
  std::string fixed;  // a copy of the whole text, secrets included
  ScopeExit wipe_fixed([&] { Wipe(fixed); });
  // Replacement keeps the length, so n, counted in input, also indexes text below.
  const std::string_view input = ReplaceLoneSurrogates(text, &fixed) ? std::string_view(fixed) : text;
  bj::basic_parser<Builder> p(opt);
  bj::error_code ec;
  std::size_t n = 0;
  try {
    // more=false marks the text as complete; write_some stops after the first value and returns
    // how many bytes it used, or the offset of the failure, leaving any rest unread.
    n = p.write_some(false, input.data(), input.size(), ec);
  } catch (const std::exception& e) {
    // Exceptions thrown while building, such as a failed allocation, become a failed result.
    return Fail(std::string("json: ") + e.what());
  }
  // A number too large for a double is reported with the Builder's message before any syntax
  // message is considered.
  if (ec && !p.handler().range_error().empty()) return Fail(p.handler().range_error());
  if (!ec && whole) {
    // In whole mode, white space may follow the value; the first other byte is reported with the
    // Scanner's wording for that case.
    std::size_t i = n;
    while (i < text.size() && IsJsonSpace(text[i])) ++i;
    if (i < text.size()) {
      return Fail(Error::OfKind("json-syntax", "invalid character " +
                                                   QuoteChar(static_cast<unsigned char>(text[i])) +
                                                   " after top-level value"));
    }
  }
  if (ec) {
    // Running out of input is worded directly, without scanning.
    if (ec == bj::error::incomplete) return Fail(Error::OfKind("json-syntax", "unexpected end of JSON input"));
    // The Scanner rereads the original text, not the rewritten copy; when it finds nothing wrong,
    // the parser's message and offset are used instead.
    std::string msg = Scanner::FirstError(text, whole);
    if (msg.empty()) msg = "json: " + ec.message() + " at offset " + std::to_string(n);
    return Fail(Error::OfKind("json-syntax", std::move(msg)));
  }
  if (consumed != nullptr) *consumed = n;
  return p.handler().Take();
}

// ------------------------------------------------------------- decoding --

Error TypeError(std::string_view kind, const std::string& type_name, const std::string& field,
                std::string_view target) {
  // TypeError("string", "Config", "port", "int64") reads "json: cannot unmarshal string into field
  // Config.port of type int64".
  return Error("json: cannot unmarshal " + std::string(kind) + " into field " + type_name + "." + field +
               " of type " + std::string(target));
}

// "number 1.5" for a number that does not fit the field.
std::string NumberKind(const bj::value& v) {
  // Integers print in full and doubles in their shortest form, so 1.5 gives "number 1.5"; other
  // kinds fall back to their kind name.
  switch (v.kind()) {
    case bj::kind::int64: return "number " + std::to_string(v.get_int64());
    case bj::kind::uint64: return "number " + std::to_string(v.get_uint64());
    case bj::kind::double_: return "number " + DoubleText(v.get_double());
    default: return std::string(KindName(v));
  }
}

std::string ToStd(const bj::string& s) { return std::string(s.data(), s.size()); }

}  // namespace

// All three number representations share the name "number"; the final return covers any kind
// outside the switch.
std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

// Overwrites the characters of every string value, recursing through arrays and object member
// values; numbers, booleans and null are left as they are.
void WipeStrings(bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string: {
      auto& s = v.get_string();
      Wipe(s.data(), s.size());
      break;
    }
    case bj::kind::array:
      for (auto& e : v.get_array()) WipeStrings(e);
      break;
    case bj::kind::object:
      for (auto& kv : v.get_object()) WipeStrings(kv.value());
      break;
    default:
      break;
  }
}

// ParseFirst ignores whatever follows the first value; ParseAll allows only white space there.
Result<bj::value> ParseFirst(std::string_view text) { return ParseValue(text, false, nullptr); }

Result<bj::value> ParseAll(std::string_view text) { return ParseValue(text, true, nullptr); }

ObjectDecoder::ObjectDecoder(std::string type_name) : type_(std::move(type_name)) {}

// Each setter keeps its own copy of the field name for error messages, because name is moved into
// the Field. A null member leaves *out as it was.
ObjectDecoder& ObjectDecoder::String(std::string name, std::string* out) {
  std::string field = name;
  fields_.push_back({std::move(name), [out, field](const bj::value& v, const std::string& type) -> Status {
                       if (v.is_null()) return Ok();
                       if (!v.is_string()) return Fail(TypeError(KindName(v), type, field, "string"));
                       *out = ToStd(v.get_string());
                       return Ok();
                     }});
  return *this;
}

ObjectDecoder& ObjectDecoder::Bool(std::string name, bool* out) {
  std::string field = name;
  fields_.push_back({std::move(name), [out, field](const bj::value& v, const std::string& type) -> Status {
                       if (v.is_null()) return Ok();
                       if (!v.is_bool()) return Fail(TypeError(KindName(v), type, field, "bool"));
                       *out = v.get_bool();
                       return Ok();
                     }});
  return *this;
}

ObjectDecoder& ObjectDecoder::Int64(std::string name, std::int64_t* out) {
  std::string field = name;
  fields_.push_back({std::move(name), [out, field](const bj::value& v, const std::string& type) -> Status {
                       if (v.is_null()) return Ok();
                       if (v.is_int64()) {
                         *out = v.get_int64();
                         return Ok();
                       }
                       // An unsigned value is accepted when it fits in int64, that is, up to
                       // 9223372036854775807.
                       if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(
                                                                  std::numeric_limits<std::int64_t>::max())) {
                         *out = static_cast<std::int64_t>(v.get_uint64());
                         return Ok();
                       }
                       // Fractions, exponents and out-of-range values are all refused.
                       return Fail(TypeError(NumberKind(v), type, field, "int64"));
                     }});
  return *this;
}

ObjectDecoder& ObjectDecoder::Uint64(std::string name, std::uint64_t* out) {
  std::string field = name;
  fields_.push_back({std::move(name), [out, field](const bj::value& v, const std::string& type) -> Status {
                       if (v.is_null()) return Ok();
                       if (v.is_uint64()) {
                         *out = v.get_uint64();
                         return Ok();
                       }
                       // Non-negative signed integers are accepted; negative integers and any
                       // double are refused.
                       if (v.is_int64() && v.get_int64() >= 0) {
                         *out = static_cast<std::uint64_t>(v.get_int64());
                         return Ok();
                       }
                       return Fail(TypeError(NumberKind(v), type, field, "uint64"));
                     }});
  return *this;
}

ObjectDecoder& ObjectDecoder::Bytes(std::string name, tolvek::Bytes* out) {
  std::string field = name;
  fields_.push_back({std::move(name), [out, field](const bj::value& v, const std::string& type) -> Status {
                       // For Bytes, Strings and BytesList, a null member empties *out instead of
                       // leaving it unchanged.
                       if (v.is_null()) {
                         out->clear();
                         return Ok();
                       }
                       if (!v.is_string()) return Fail(TypeError(KindName(v), type, field, "[]byte"));
                       // A base64 decoding failure is returned with its own error, not as a type
                       // error.
                       auto b = Base64Decode(std::string_view(v.get_string().data(), v.get_string().size()));
                       if (!b) return Fail(b.error());
                       *out = std::move(*b);
                       return Ok();
                     }});
  return *this;
}

ObjectDecoder& ObjectDecoder::Time(std::string name, tolvek::Time* out) {
  std::string field = name;
  fields_.push_back({std::move(name), [out, field](const bj::value& v, const std::string& type) -> Status {
                       if (v.is_null()) return Ok();
                       if (!v.is_string()) return Fail(TypeError(KindName(v), type, field, "time"));
                       auto t = ParseTime(std::string_view(v.get_string().data(), v.get_string().size()));
                       if (!t) return Fail(t.error());
                       *out = *t;
                       return Ok();
                     }});
  return *this;
}

ObjectDecoder& ObjectDecoder::Strings(std::string name, std::vector<std::string>* out) {
  std::string field = name;
  fields_.push_back({std::move(name), [out, field](const bj::value& v, const std::string& type) -> Status {
                       if (v.is_null()) {
                         out->clear();
                         return Ok();
                       }
                       if (!v.is_array()) return Fail(TypeError(KindName(v), type, field, "[]string"));
                       std::vector<std::string> items;
                       items.reserve(v.get_array().size());
                       for (const bj::value& e : v.get_array()) {
                         // A null element becomes an empty string; any other non-string element
                         // fails the whole field, and *out keeps its old contents because it is
                         // assigned only at the end.
                         if (e.is_null()) {
                           items.emplace_back();
                         } else if (e.is_string()) {
                           items.push_back(ToStd(e.get_string()));
                         } else {
                           return Fail(TypeError(KindName(e), type, field, "string"));
                         }
                       }
                       *out = std::move(items);
                       return Ok();
                     }});
  return *this;
}

ObjectDecoder& ObjectDecoder::BytesList(std::string name, std::vector<tolvek::Bytes>* out) {
  std::string field = name;
  fields_.push_back({std::move(name), [out, field](const bj::value& v, const std::string& type) -> Status {
                       if (v.is_null()) {
                         out->clear();
                         return Ok();
                       }
                       if (!v.is_array()) return Fail(TypeError(KindName(v), type, field, "[][]byte"));
                       std::vector<tolvek::Bytes> items;
                       items.reserve(v.get_array().size());
                       for (const bj::value& e : v.get_array()) {
                         if (e.is_null()) {
                           items.emplace_back();
                         } else if (e.is_string()) {
                           auto b = Base64Decode(std::string_view(e.get_string().data(), e.get_string().size()));
                           if (!b) return Fail(b.error());
                           items.push_back(std::move(*b));
                         } else {
                           return Fail(TypeError(KindName(e), type, field, "[]byte"));
                         }
                       }
                       *out = std::move(items);
                       return Ok();
                     }});
  return *this;
}

// The member is copied as it is, null included, and no type is checked.
ObjectDecoder& ObjectDecoder::Any(std::string name, bj::value* out) {
  fields_.push_back({std::move(name), [out](const bj::value& v, const std::string&) -> Status {
                       *out = v;
                       return Ok();
                     }});
  return *this;
}

ObjectDecoder& ObjectDecoder::Custom(std::string name, std::function<Status(const bj::value&)> fn) {
  // The caller's function is never called with null.
  fields_.push_back({std::move(name), [fn = std::move(fn)](const bj::value& v, const std::string&) -> Status {
                       if (v.is_null()) return Ok();
                       return fn(v);
                     }});
  return *this;
}

// An exact match wins over a case-insensitive one, and with neither the result is nullptr; for
// fields "id" and "ID", the member "Id" goes to whichever was registered first.
const ObjectDecoder::Field* ObjectDecoder::Find(std::string_view member) const {
  for (const Field& f : fields_) {
    if (f.name == member) return &f;
  }
  for (const Field& f : fields_) {
    if (EqualFoldAscii(f.name, member)) return &f;
  }
  return nullptr;
}

Status ObjectDecoder::Decode(const bj::value& v, bool strict) const {
  if (v.is_null()) return Ok();  // null decodes to nothing, as peers do
  if (!v.is_object()) {
    // For example, an array given for a Config gives "json: cannot unmarshal array into value of
    // type Config".
    return Fail("json: cannot unmarshal " + std::string(KindName(v)) + " into value of type " + type_);
  }
  // Members are applied in object order, and the first failing setter stops decoding, so fields
  // before it have already been written.
  for (const bj::key_value_pair& kv : v.get_object()) {
    const std::string_view key(kv.key().data(), kv.key().size());
    const Field* f = Find(key);
    if (f == nullptr) {
      // Unknown members are skipped unless strict, in which case the first one fails the decode.
      if (strict) return Fail("json: unknown field " + Quote(key));
      continue;
    }
    // The type name is passed so that each setter can name Type.field in its error.
    if (auto s = f->set(kv.value(), type_); !s) return s;
  }
  return Ok();
}

}  // namespace tolvek::json
