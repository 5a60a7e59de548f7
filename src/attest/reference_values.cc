/*
 * Reads the operator's appraisal policy from JSON text into ReferenceValues, checks it, and
 * renders it back as a summary line or as JSON. ParseReferenceValues takes the per-TEE shape when
 * the text is one object with a top-level snp or tdx member: ReadPerTee decodes it and folds the
 * sections into the plain record. Otherwise it decodes the first JSON value with the members
 * registered by AddPlainFields. Both paths decode strictly and end in Validate, whose error is
 * returned without the parse prefix. LoadReferenceValues puts the file path in front, plus a line
 * and column from SyntaxErrorPosition when the error is a JSON syntax error.
 */
#include "attest/reference_values.h"

#include <boost/json/stream_parser.hpp>
#include <optional>
#include <set>
#include <utility>

#include "base/file_read.h"
#include "base/text.h"

namespace tolvek::attest {
namespace {

// Validate refuses more lists than this in tdxRtmr, and PolicySummary always prints this many
// register counts, filling 0 past the end.
constexpr std::size_t kMaxRtmrRegisters = 4;

// Prefixes decode failures so they read "attest: parse reference values: <cause>"; Validate
// failures never pass through here.
Error ParseError(Error cause) { return Error::Wrap("attest: parse reference values", std::move(cause)); }

// Builds the decoder-style message, e.g. "json: cannot unmarshal <kind> into field
// ReferenceValues.tdxRtmr of type [][]string", with the kind name from json::KindName.
std::unexpected<Error> TypeError(const boost::json::value& v, const std::string& field, const std::string& want) {
  return Fail("json: cannot unmarshal " + std::string(json::KindName(v)) + " into field " + field + " of type " +
              want);
}

// A list of lists of text (tdxRtmr, the TDX section's rtmr).
Status ReadStringLists(const boost::json::value& v, const std::string& field,
                       std::vector<std::vector<std::string>>& out) {
  if (!v.is_array()) return TypeError(v, field, "[][]string");
  std::vector<std::vector<std::string>> lists;
  for (const auto& entry : v.get_array()) {
    std::vector<std::string> items;
    // A null entry becomes an empty list rather than being dropped, so later registers keep their
    // index: [null, ["ab"]] reads as register 0 empty and register 1 holding "ab".
    if (entry.is_array()) {
      for (const auto& item : entry.get_array()) {
        if (item.is_string()) {
          items.emplace_back(item.get_string().data(), item.get_string().size());
        } else if (item.is_null()) {
          // A null item reads as an empty string and stays in the list.
          items.emplace_back();
        } else {
          return TypeError(item, field, "string");
        }
      }
    } else if (!entry.is_null()) {
      return TypeError(entry, field, "[]string");
    }
    lists.push_back(std::move(items));
  }
  // out is replaced only after every entry has been read, so a type error leaves the caller's
  // value as it was.
  out = std::move(lists);
  return Ok();
}

// Only registers members against r's fields; they are filled when Decode runs, so r must outlive
// that call.
void AddPlainFields(json::ObjectDecoder& d, ReferenceValues& r) {
  d.Strings("allowedMeasurements", &r.allowed_measurements)
      .Bool("allowDebug", &r.allow_debug)
      .Uint64("minSvn", &r.min_svn)
      .Strings("teeTypes", &r.tee_types)
      .Custom("tdxRtmr",
              [&r](const boost::json::value& x) { return ReadStringLists(x, "ReferenceValues.tdxRtmr", r.tdx_rtmr); })
      .Strings("tdxMrConfigId", &r.tdx_mr_config_id)
      .Strings("snpHostData", &r.snp_host_data)
      .Bool("allowLaunchMeasurementOnly", &r.allow_launch_measurement_only);
}

// Hold each section's members while decoding; ReadPerTee merges them into the plain record only
// after the whole document has decoded.
struct SnpSection {
  std::vector<std::string> measurements;
  std::vector<std::string> host_data;
};

struct TdxSection {
  std::vector<std::string> mrtd;
  std::vector<std::vector<std::string>> rtmr;
  std::vector<std::string> mr_config_id;
};

// The per-TEE shape, read strictly (the chart's minimumTcb object is carried
// whole and not looked into) and converted.
Result<ReferenceValues> ReadPerTee(const boost::json::value& doc) {
  // Set only after a section decodes without error; they decide which sections are folded in
  // below.
  bool has_snp = false, has_tdx = false;
  SnpSection snp;
  TdxSection tdx;
  ReferenceValues out;

  json::ObjectDecoder d("helmReferenceValues");
  d.Custom("snp",
           [&](const boost::json::value& x) -> Status {
             json::ObjectDecoder s("snpSection");
             s.Strings("measurements", &snp.measurements)
                 .Custom("minimumTcb",  // carried by the chart, not used here
                         [](const boost::json::value& t) -> Status {
                           // minimumTcb is only required to be an object; its members are not
                           // read, so strict mode does not reach inside it.
                           if (!t.is_object()) return TypeError(t, "snpSection.minimumTcb", "object");
                           return Ok();
                         })
                 .Strings("hostData", &snp.host_data);
             if (auto st = s.Decode(x, /*strict=*/true); !st) return st;
             has_snp = true;
             return Ok();
           })
      .Custom("tdx",
              [&](const boost::json::value& x) -> Status {
                json::ObjectDecoder t("tdxSection");
                t.Strings("mrtd", &tdx.mrtd)
                    .Custom("rtmr",
                            [&](const boost::json::value& r) { return ReadStringLists(r, "tdxSection.rtmr", tdx.rtmr); })
                    .Strings("mrConfigId", &tdx.mr_config_id);
                if (auto st = t.Decode(x, /*strict=*/true); !st) return st;
                has_tdx = true;
                return Ok();
              })
      .Bool("allowDebug", &out.allow_debug)
      .Uint64("minSvn", &out.min_svn)
      .Bool("allowLaunchMeasurementOnly", &out.allow_launch_measurement_only);
  if (auto st = d.Decode(doc, /*strict=*/true); !st) return std::unexpected(ParseError(st.error()));

  // snp is handled first, so a document with both sections yields teeTypes ["snp", "tdx"] and
  // lists SNP measurements ahead of the TDX mrtd values.
  if (has_snp) {
    out.tee_types = {"snp"};
    out.allowed_measurements.insert(out.allowed_measurements.end(), snp.measurements.begin(), snp.measurements.end());
    out.snp_host_data = std::move(snp.host_data);
  }
  if (has_tdx) {
    out.tee_types.push_back("tdx");
    // TDX mrtd values join the same allowed_measurements list as SNP measurements; the plain
    // record keeps no per-TEE split of them.
    out.allowed_measurements.insert(out.allowed_measurements.end(), tdx.mrtd.begin(), tdx.mrtd.end());
    out.tdx_rtmr = std::move(tdx.rtmr);
    out.tdx_mr_config_id = std::move(tdx.mr_config_id);
  }
  return out;
}

// The 1-based line and column of the first JSON syntax error in `data`, as
// far as the parser can place it (the start of a bad literal; the end of the
// text when it is cut short); nullopt when it finds none.
std::optional<std::pair<std::size_t, std::size_t>> SyntaxErrorPosition(std::string_view data) {
  boost::json::parse_options opt;
  opt.max_depth = 64;
  // These options apply only to the search for an error position; allowing invalid UTF-8 keeps bad
  // bytes inside strings from being placed as the syntax error.
  opt.allow_invalid_utf8 = true;
  boost::json::stream_parser p({}, opt);
  boost::system::error_code ec;
  std::size_t at = 0;
  try {
    // write_some stops after the first complete value, so at is the end of that value, the offset
    // where parsing failed, or the full length for text cut short.
    at = p.write_some(data.data(), data.size(), ec);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // No position when the first value parsed cleanly, whether or not text follows it; text cut
  // short (no error, not done, all consumed) falls through and is placed at its end.
  if (!ec && (p.done() || at < data.size())) return std::nullopt;
  // Only '\n' starts a line and every other byte counts one column, so a multibyte character
  // advances the column by its byte count; "{\n  x" failing at the x gives 2:3.
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < at && i < data.size(); ++i) {
    if (data[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return std::make_pair(line, col);
}

Status CheckHexList(const char* name, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    // Each entry is tested after NormaliseHex, but the message quotes it as written.
    if (!IsHex(NormaliseHex(v))) return Fail(std::string("attest: ") + name + ": " + Quote(v) + " is not hex");
  }
  return Ok();
}

}  // namespace

// Checks run in a fixed order, so a policy with several problems reports the first of
// allowedMeasurements, the tdxRtmr register count, register values, tdxMrConfigId, snpHostData,
// teeTypes.
Status ReferenceValues::Validate() const {
  for (const auto& m : allowed_measurements) {
    if (!IsHex(NormaliseHex(m))) return Fail("attest: allowedMeasurements: " + Quote(m) + " is not hex");
  }
  if (tdx_rtmr.size() > kMaxRtmrRegisters) {
    return Fail("attest: tdxRtmr: at most " + std::to_string(kMaxRtmrRegisters) + " registers");
  }
  for (std::size_t i = 0; i < tdx_rtmr.size(); ++i) {
    for (const auto& v : tdx_rtmr[i]) {
      if (!IsHex(NormaliseHex(v))) {
        return Fail("attest: tdxRtmr[" + std::to_string(i) + "]: " + Quote(v) + " is not hex");
      }
    }
  }
  if (auto s = CheckHexList("tdxMrConfigId", tdx_mr_config_id); !s) return s;
  if (auto s = CheckHexList("snpHostData", snp_host_data); !s) return s;
  // An empty tee_types passes; elsewhere it stands for snp and tdx.
  for (const auto& t : tee_types) {
    if (t != "snp" && t != "tdx" && t != "sample") return Fail("attest: teeTypes: unknown TEE " + Quote(t));
  }
  return Ok();
}

Result<ReferenceValues> ParseReferenceValues(std::string_view data) {
  // The per-TEE shape is recognised by a top-level member named exactly
  // "snp" or "tdx" (null included) in a document that is one JSON object.
  if (auto whole = json::ParseAll(data); whole && whole->is_object()) {
    const auto& obj = whole->get_object();
    if (obj.contains("snp") || obj.contains("tdx")) {
      auto refs = ReadPerTee(*whole);
      // ReadPerTee errors already carry the parse prefix; Validate errors are returned bare.
      if (!refs) return refs;
      if (auto s = refs->Validate(); !s) return std::unexpected(s.error());
      return refs;
    }
  }

  // The plain shape: the first JSON value, read strictly; what follows it is
  // not examined.
  auto first = json::ParseFirst(data);
  // Text whose whole parse failed also arrives here, so its syntax error is reported from this
  // first-value parse.
  if (!first) return std::unexpected(ParseError(first.error()));
  ReferenceValues refs;
  json::ObjectDecoder d("ReferenceValues");
  AddPlainFields(d, refs);
  if (auto s = d.Decode(*first, /*strict=*/true); !s) return std::unexpected(ParseError(s.error()));
  if (auto s = refs.Validate(); !s) return std::unexpected(s.error());
  return refs;
}

Result<ReferenceValues> LoadReferenceValues(const std::string& path) {
  auto data = ReadWholeFile(path);
  // A read failure is returned as is; every other error is wrapped once in the path.
  if (!data) return std::unexpected(data.error());
  auto refs = ParseReferenceValues(AsChars(*data));
  if (refs) return refs;
  std::string where = path;
  // The position is added only for JSON syntax errors and is found by parsing the same bytes
  // again; if that finds no error, the path alone is used.
  if (refs.error().Is("json-syntax")) {
    if (auto pos = SyntaxErrorPosition(AsChars(*data))) {
      where += ":" + std::to_string(pos->first) + ":" + std::to_string(pos->second);
    }
  }
  return std::unexpected(Error::Wrap(where, std::move(refs).error()));
}

std::string PolicySummary(const ReferenceValues& v) {
  // Counts values that are equal after NormaliseHex once, so ["ab", "ab"] counts 1.
  auto distinct = [](const std::vector<std::string>& values) {
    std::set<std::string> seen;
    for (const auto& x : values) seen.insert(NormaliseHex(x));
    return std::to_string(seen.size());
  };
  const std::string common = " minSvn=" + std::to_string(v.min_svn) +
                             " allowDebug=" + (v.allow_debug ? "true" : "false");
  const std::string launch_only =
      std::string(" launchMeasurementOnly=") + (v.allow_launch_measurement_only ? "true" : "false");
  // An empty teeTypes summarises both snp and tdx, matching its meaning in the policy.
  const std::vector<std::string> kinds =
      v.tee_types.empty() ? std::vector<std::string>{"snp", "tdx"} : v.tee_types;
  std::string out;
  for (const auto& kind : kinds) {
    if (!out.empty()) out += "; ";
    // Every kind reports the count over the whole allowed_measurements list, which holds SNP and
    // TDX values together.
    out += kind + ": measurements=" + distinct(v.allowed_measurements);
    if (kind == "snp") {
      out += " hostData=" + distinct(v.snp_host_data) + common + launch_only;
    } else if (kind == "tdx") {
      out += " rtmr=[";
      // Always four slots: tdx_rtmr [["a","b"], []] prints rtmr=[2 0 0 0].
      for (std::size_t i = 0; i < kMaxRtmrRegisters; ++i) {
        if (i > 0) out += " ";
        out += i < v.tdx_rtmr.size() ? distinct(v.tdx_rtmr[i]) : "0";
      }
      out += "] mrConfigId=" + distinct(v.tdx_mr_config_id) + common + launch_only;
    } else {
      // Other kinds, such as sample, get the common part without the launch-only flag.
      out += common;
    }
  }
  return out;
}

// allowedMeasurements is written null when empty, allowDebug and minSvn always, teeTypes,
// tdxMrConfigId and snpHostData only when non-empty, and allowLaunchMeasurementOnly only when
// true.
void WriteJson(json::Writer& w, const ReferenceValues& v) {
  w.BeginObject();
  if (v.allowed_measurements.empty()) {
    w.Key("allowedMeasurements");
    w.Null();
  } else {
    w.MemberStrings("allowedMeasurements", v.allowed_measurements);
  }
  w.MemberBool("allowDebug", v.allow_debug);
  w.MemberUint("minSvn", v.min_svn);
  if (!v.tee_types.empty()) w.MemberStrings("teeTypes", v.tee_types);
  if (!v.tdx_rtmr.empty()) {
    w.Key("tdxRtmr");
    w.BeginArray();
    for (const auto& entry : v.tdx_rtmr) {
      // An empty register list is written as null, which ReadStringLists reads back as an empty
      // list, so later registers keep their index.
      if (entry.empty()) {
        w.Null();
      } else {
        w.BeginArray();
        for (const auto& s : entry) w.String(s);
        w.EndArray();
      }
    }
    w.EndArray();
  }
  if (!v.tdx_mr_config_id.empty()) w.MemberStrings("tdxMrConfigId", v.tdx_mr_config_id);
  if (!v.snp_host_data.empty()) w.MemberStrings("snpHostData", v.snp_host_data);
  if (v.allow_launch_measurement_only) w.MemberBool("allowLaunchMeasurementOnly", true);
  w.EndObject();
}

}  // namespace tolvek::attest
