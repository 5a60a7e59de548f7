// Appraisal: whether verified claims satisfy the operator's reference values.
// Pure; every refusal is an attest error with reason "tee", "measurement",
// "debug" or "svn". Hex values are compared in constant time after
// normalisation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "attest/error.h"
#include "attest/records.h"
#include "attest/reference_values.h"

namespace tolvek::attest {

// `refs` may be null (no reference values configured).
Status Appraise(const ReferenceValues* refs, const Claims& claims);
// The TEE-specific workload step (host data, RTMRs, MRCONFIGID).
Status AppraiseWorkload(const ReferenceValues& refs, const Claims& claims);
// One claimed hex value against the allowed list; `name` is used in messages
// ("host_data", "rtmr0".."rtmr3", "mrconfigid").
Status MatchRef(std::string_view name, std::string_view value, const std::vector<std::string>& allowed);

}  // namespace tolvek::attest
