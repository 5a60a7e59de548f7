// Where each claim sits in an attestation token. Tokens of different service
// versions and TEE kinds put the same fact in different places (a flattened
// "tcb-status" object with members such as "snp.measurement", or a top-level
// "measurement"), so each claim has a list of JSON Pointers (RFC 6901) tried
// in order; the first that leads to a non-null value wins. Values are then
// normalised: binary values to lower-case hex, flags to booleans, numbers to
// unsigned integers.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::attest {

struct ClaimMapping {
  std::vector<std::string> tee;
  std::vector<std::string> measurement;
  std::vector<std::string> debug;
  std::vector<std::string> svn;
  std::vector<std::string> report_data;
  std::vector<std::vector<std::string>> rtmr;  // entry i: pointers for register i
  std::vector<std::string> mr_config_id;
  std::vector<std::string> host_data;
  std::vector<std::string> policy;  // values copied into Claims.policy under the pointer text
};

// The table for evidence of one TEE kind ("snp" or "tdx"): the service's
// flattened claims of that kind and the top-level claims of simple tokens.
// A token is read only through the table of the evidence's kind, so SNP
// claims in a token never stand in for TDX ones (or the reverse). Members the
// workload supplies itself (the customised claims) are not evidence and are
// never read. Any other kind gets a table of the TEE pointers alone.
ClaimMapping DefaultClaimMapping(std::string_view tee);

// RFC 6901: "" is the whole value; "~1" reads as '/' and then "~0" as '~';
// array indices are base-10 (a sign and leading zeros accepted) within range.
// A value that is null is still found. Null when not found.
const boost::json::value* JsonPointer(const boost::json::value& doc, std::string_view pointer);
// The first pointer that is found and whose value is not null.
const boost::json::value* LookupFirst(const boost::json::value& doc, const std::vector<std::string>& pointers);

// Lower-case hex of the value's bytes: an array of numbers 0..255 (fractions
// truncated), or a text that is hex (after trimming, lower-casing and dropping
// 0x) or else Base64 (standard padded, standard raw, URL padded, URL raw, the
// first that yields bytes). Anything else: "".
std::string NormaliseBinary(const boost::json::value* v);
// Booleans as they are, numbers when not zero, texts "1", "y", "on", "yes",
// "true" (trimmed, any case); anything else false.
bool Truthy(const boost::json::value* v);
// A flag that must be read before a gate opens on it: booleans as they are,
// numbers when not zero, and the texts (trimmed, any case) "1", "y", "on",
// "yes", "true" as true and "0", "n", "off", "no", "false" as false. Any other
// form (other texts, arrays, objects, null, absent) does not read: nullopt.
std::optional<bool> ReadFlag(const boost::json::value* v);
// Non-negative numbers truncated toward zero (saturating at the top); texts
// as unsigned integers with a base prefix (0x, 0o, 0b, a bare leading 0 for
// octal) and single underscores between digits. Nullopt otherwise.
std::optional<std::uint64_t> AsUint(const boost::json::value* v);

// The document with every number turned into a double, as token claims are
// read (large integers lose precision exactly as a double would hold them).
void NumbersToDoubles(boost::json::value& doc);

}  // namespace tolvek::attest
