// Values fixed when the executable was built (see cmake/GenBuildInfo.cmake).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tolvek::buildinfo {

struct BuildValues {
  std::string version;     // e.g. "v0.1.0"
  std::string commit;      // explicit revision; usually empty so the metadata one (with -dirty) is used
  std::string build_date;  // RFC 3339 UTC, whole seconds
  std::string runtime_version;
  std::string platform;  // os/arch
  // Build-system metadata in order: vcs.revision, vcs.time, vcs.modified, tags.
  std::vector<std::pair<std::string, std::string>> settings;
};

const BuildValues& CompiledBuildValues();

}  // namespace tolvek::buildinfo
