// JSON: a compact, HTML-safe writer of our own for the wire form, and a reader
// built on Boost.JSON with the matching rules peers rely on: member names match
// fields without regard to ASCII case (an exact match wins), the last of
// duplicate members wins, unknown members are ignored unless the record is read
// strictly, and wrong types give precise errors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"

namespace tolvek::json {

// ---------------------------------------------------------------- writing --

// Appends a JSON string literal: escapes " \\ and control characters, and
// < > & U+2028 U+2029 as \u003c \u003e \u0026 \u2028 \u2029; invalid UTF-8
// becomes U+FFFD.
void AppendString(std::string& out, std::string_view s);

// A compact writer. Call order is the member order; commas are inserted.
//   Writer w; w.BeginObject(); w.Key("a"); w.String("x"); w.EndObject();
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);  // shortest round-trip form, like peers expect
  void Bool(bool v);
  void Null();
  void Bytes(std::span<const std::uint8_t> b);  // standard Base64, padded; empty -> ""
  void Time(const tolvek::Time& t);              // RFC 3339 text
  void Raw(std::string_view json);               // an already-encoded value
  void Value(const boost::json::value& v);       // generic document, HTML-safe

  // Member helpers.
  void Member(std::string_view k, std::string_view s) { Key(k); String(s); }
  void Member(std::string_view k, const char* s) { Key(k); String(s); }
  void MemberInt(std::string_view k, std::int64_t v) { Key(k); Int(v); }
  void MemberUint(std::string_view k, std::uint64_t v) { Key(k); Uint(v); }
  void MemberBool(std::string_view k, bool v) { Key(k); Bool(v); }
  void MemberTime(std::string_view k, const tolvek::Time& t) { Key(k); Time(t); }
  void MemberBytes(std::string_view k, std::span<const std::uint8_t> b) { Key(k); Bytes(b); }
  void MemberStrings(std::string_view k, const std::vector<std::string>& v);  // [] for empty

  // Makes room for `extra` more characters, so that writing that much later
  // does not move the text (callers writing secrets rely on it).
  void Reserve(std::size_t extra) { out_.reserve(out_.size() + extra); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// ---------------------------------------------------------------- reading --

// Parses exactly one JSON value from the start of `text`; what follows it is
// not examined. Empty or truncated input: "unexpected end of JSON input".
// Syntax errors are worded as peers word them ("invalid character 'x'
// looking for beginning of value"); parse errors carry the kind "json-syntax".
// Numbers are kept exactly (int64/uint64/double); a number no double can hold
// is an error. Invalid UTF-8 and unpaired surrogate escapes in strings read as
// U+FFFD; of duplicate member names the last wins. Nesting deeper than 64
// arrays/objects is refused ("exceeded max depth").
Result<boost::json::value> ParseFirst(std::string_view text);
// Parses the whole text as one value (trailing non-space is an error).
Result<boost::json::value> ParseAll(std::string_view text);
// Overwrites every string (and member name's value) inside a document, for a
// document that held a secret, before it is freed. A failed parse wipes what
// it had built itself.
void WipeStrings(boost::json::value& v);

// Field-table decoding of one object into a record.
//
//   ObjectDecoder d("ReleaseRequest");
//   d.String("namespace", &r.ns).Int64("ttlSeconds", &r.ttl).Time("renewUntil", &r.renew);
//   Status s = d.Decode(value, /*strict=*/true);
//
// Members are visited in document order; each is matched to a field by exact
// name, else by ASCII case-insensitive name. Strict mode refuses a member that
// matches no field with `json: unknown field "<name>"`. A wrong type gives
// `json: cannot unmarshal <json kind> into field <Type>.<field> of type <t>`.
// JSON null leaves the field untouched (bytes/lists become empty). A value that
// is not an object gives `json: cannot unmarshal <kind> into value of type <Type>`,
// except a null document, which decodes to nothing. A number that does not fit
// an integer field (fraction, exponent, range) reports its value as the kind
// ("number 1.5"). Bytes members with bad Base64 give the decoder's error
// ("illegal base64 data at input byte N"), Time members the parser's
// ("parsing time \"x\" as RFC3339: ..."). The first error in document order is
// returned.
class ObjectDecoder {
 public:
  explicit ObjectDecoder(std::string type_name);

  ObjectDecoder& String(std::string name, std::string* out);
  ObjectDecoder& Bool(std::string name, bool* out);
  ObjectDecoder& Int64(std::string name, std::int64_t* out);    // integral JSON numbers in range
  ObjectDecoder& Uint64(std::string name, std::uint64_t* out);
  ObjectDecoder& Bytes(std::string name, tolvek::Bytes* out);   // standard Base64, padded
  ObjectDecoder& Time(std::string name, tolvek::Time* out);     // RFC 3339 text
  ObjectDecoder& Strings(std::string name, std::vector<std::string>* out);
  ObjectDecoder& BytesList(std::string name, std::vector<tolvek::Bytes>* out);
  ObjectDecoder& Any(std::string name, boost::json::value* out);  // any JSON value, kept as is
  // A nested record or anything else: the callback decodes the member value
  // (it is not called for null).
  ObjectDecoder& Custom(std::string name, std::function<Status(const boost::json::value&)> fn);

  Status Decode(const boost::json::value& v, bool strict) const;

 private:
  struct Field {
    std::string name;
    std::function<Status(const boost::json::value&, const std::string& type_name)> set;
  };
  const Field* Find(std::string_view member) const;
  std::string type_;
  std::vector<Field> fields_;
};

// "string", "number", "bool", "array", "object", "null" as used in messages.
std::string_view KindName(const boost::json::value& v);

}  // namespace tolvek::json
