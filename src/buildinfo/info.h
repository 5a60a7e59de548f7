// The build record of a component: what it is, which version and revision it
// was built from, and on which toolchain and platform. It has a one-line text
// form for logs, a JSON form for the /version route and a Prometheus gauge.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "buildinfo/build_values.h"

namespace tolvek::buildinfo {

struct Info {
  std::string component;
  std::string version;
  std::string commit;      // omitted from JSON when empty
  std::string build_date;  // RFC 3339 UTC; omitted from JSON when empty
  std::string runtime_version;
  std::string platform;  // os/arch, e.g. linux/amd64
  std::vector<std::string> tags;  // sorted; omitted from JSON when empty

  // "v1.2.3" without a commit, else "v1.2.3 (0123456789ab)".
  std::string String() const;
  bool HasTag(std::string_view tag) const;
  // The gauge's label values in label order: component, version, commit,
  // runtimeversion, tags (joined with ",").
  std::vector<std::string> Labels() const;
  // The record as one compact, HTML-safe JSON object and a line feed.
  std::string Json() const;
  // Appends the tolvek_build_info gauge block (HELP, TYPE and sample lines).
  void WriteMetric(std::string& out) const;
};

// The record for this executable, from the explicit values and the build
// metadata compiled into it. An empty version reads "dev".
Info New(std::string component, std::string version, std::string commit, std::string build_date);
// The same from given metadata (tests, tools).
Info NewFrom(std::string component, std::string version, std::string commit, std::string build_date,
             const BuildValues& meta);

// The first 12 characters of a longer commit without a "-" among them, else
// the commit unchanged.
std::string ShortCommit(std::string_view commit);
// A Prometheus label value: backslash, double quote and line feed escaped.
std::string EscapeLabel(std::string_view value);

inline constexpr std::string_view kMetricName = "tolvek_build_info";
inline constexpr std::string_view kMetricHelp = "Build information of the TOLVEK component (always 1).";

}  // namespace tolvek::buildinfo
