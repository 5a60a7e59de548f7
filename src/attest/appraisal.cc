/*
 * Appraise runs its checks in a fixed order and returns the first refusal: reference values
 * present, TEE type accepted, launch measurement allowed, debug, minimum SVN, then the
 * TEE-specific workload values through AppraiseWorkload. MatchRef does each workload comparison,
 * and AnyEqual compares a normalised value against every entry of a list, so one matching entry is
 * enough.
 */
#include "attest/appraisal.h"

#include "base/text.h"

namespace tolvek::attest {
namespace {

const std::vector<std::string>& DefaultTeeTypes() {
  static const std::vector<std::string> kDefault = {"snp", "tdx"};
  return kDefault;
}

// Whether the normalised `value` equals the normalised form of some entry.
// Every entry is compared in full; no early exit reveals which one matched.
bool AnyEqual(std::string_view value, const std::vector<std::string>& allowed) {
  bool found = false;
  for (const auto& a : allowed) found |= HexEqualFold(value, NormalisedView(a));
  return found;
}

}  // namespace

Status MatchRef(std::string_view name, std::string_view value, const std::vector<std::string>& allowed) {
  std::string_view v = NormalisedView(value);
  // A claimed value that does not normalise to hex is reported as absent, not as a mismatch.
  if (!IsHex(v)) {
    return FailReason(kMeasurement, "attestation claims carry no " + std::string(name) + " but reference values require it");
  }
  if (AnyEqual(v, allowed)) return Ok();
  return FailReason(kMeasurement,
                    std::string(name) + " " + NormaliseHex(value) + " is not an allowed reference value");
}

Status AppraiseWorkload(const ReferenceValues& refs, const Claims& claims) {
  bool bound = false;
  if (claims.tee == "snp") {
    if (!refs.snp_host_data.empty()) {
      if (auto s = MatchRef("host_data", claims.host_data, refs.snp_host_data); !s) return s;
      bound = true;
    }
  } else if (claims.tee == "tdx") {
    for (std::size_t i = 0; i < refs.tdx_rtmr.size(); ++i) {
      // An empty list for one RTMR puts no constraint on it and does not count toward `bound`.
      if (refs.tdx_rtmr[i].empty()) continue;
      // A claims list shorter than the reference list yields an empty value for the missing RTMR
      // rather than an out-of-range read.
      std::string_view claimed = i < claims.rtmr.size() ? std::string_view(claims.rtmr[i]) : std::string_view();
      if (auto s = MatchRef("rtmr" + std::to_string(i), claimed, refs.tdx_rtmr[i]); !s) return s;
      bound = true;
    }
    if (!refs.tdx_mr_config_id.empty()) {
      if (auto s = MatchRef("mrconfigid", claims.mr_config_id, refs.tdx_mr_config_id); !s) return s;
      bound = true;
    }
  } else {
    // Only TEE types that Appraise already accepted reach here; any type other than "snp" or "tdx"
    // skips the workload checks.
    return Ok();  // "sample": no workload values exist
  }
  // `bound` stays false when no non-empty workload list was configured for this TEE; only the
  // explicit operator flag lets the launch measurement stand alone.
  if (!bound && !refs.allow_launch_measurement_only) {
    return FailReason(kMeasurement,
                      "no workload reference values for " + claims.tee +
                          " (tdxRtmr/tdxMrConfigId or snpHostData); the launch measurement alone does not bind the "
                          "guest kernel and agent policy (set allowLaunchMeasurementOnly to accept this risk)");
  }
  return Ok();
}

Status Appraise(const ReferenceValues* refs, const Claims& claims) {
  if (refs == nullptr) return FailReason(kMeasurement, "no reference values configured");

  // An empty `tee_types` falls back to "snp" and "tdx", so any other type, such as "sample", must
  // be listed explicitly.
  const auto& accepted = refs->tee_types.empty() ? DefaultTeeTypes() : refs->tee_types;
  bool tee_ok = false;
  for (const auto& t : accepted) tee_ok = tee_ok || t == claims.tee;
  if (!tee_ok) return FailReason(kTee, "TEE " + Quote(claims.tee) + " not in " + JoinList(accepted));

  std::string_view m = NormalisedView(claims.measurement);
  if (!IsHex(m)) return FailReason(kMeasurement, "claims carry no valid measurement");
  if (!AnyEqual(m, refs->allowed_measurements)) {
    return FailReason(kMeasurement, "measurement " + NormaliseHex(claims.measurement) + " is not in allowedMeasurements");
  }

  if (claims.debug_enabled && !refs->allow_debug) return FailReason(kDebug, "guest has debug enabled");
  if (claims.svn < refs->min_svn) {
    return FailReason(kSvn, "svn " + std::to_string(claims.svn) + " < minSvn " + std::to_string(refs->min_svn));
  }
  return AppraiseWorkload(*refs, claims);
}

}  // namespace tolvek::attest
