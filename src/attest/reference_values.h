// The operator's appraisal policy, read once at start from a JSON file in one
// of two shapes: the plain record below, or one section per TEE kind
// ({"snp": {...}, "tdx": {...}, ...}), which is converted into the plain
// record. Both refuse unknown members: a misspelt policy member would
// otherwise load as its lax default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "attest/hex_rules.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"

namespace tolvek::attest {

struct ReferenceValues {
  std::vector<std::string> allowed_measurements;        // "allowedMeasurements"
  bool allow_debug = false;                             // "allowDebug"
  std::uint64_t min_svn = 0;                            // "minSvn"
  std::vector<std::string> tee_types;                   // "teeTypes", empty = snp and tdx
  std::vector<std::vector<std::string>> tdx_rtmr;       // "tdxRtmr", registers 0..3
  std::vector<std::string> tdx_mr_config_id;            // "tdxMrConfigId"
  std::vector<std::string> snp_host_data;               // "snpHostData"
  bool allow_launch_measurement_only = false;           // "allowLaunchMeasurementOnly"

  // The load-time checks; the first failure is returned (no reason word).
  Status Validate() const;
};

// Reads the whole file; a read failure is returned unchanged (it names the
// file). Other errors get the path in front, with the line and column of a
// JSON syntax error: "<path>:3:14: attest: parse reference values: ...".
Result<ReferenceValues> LoadReferenceValues(const std::string& path);
// Detects the shape, reads, converts and validates.
Result<ReferenceValues> ParseReferenceValues(std::string_view data);

// The effective policy per accepted TEE kind, for the start-up record:
// "snp: measurements=2 hostData=1 minSvn=0 allowDebug=false
// launchMeasurementOnly=false; tdx: measurements=2 rtmr=[0 1 0 0]
// mrConfigId=0 ...". Counts are of distinct allowed values; a register or
// list with 0 places no requirement.
std::string PolicySummary(const ReferenceValues& v);

// The plain shape (omit rules as for the HTTP records).
void WriteJson(json::Writer& w, const ReferenceValues& v);

}  // namespace tolvek::attest
