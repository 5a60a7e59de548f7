# Writes the build record's values: explicit version, commit and date, plus the
# metadata the record falls back to (revision, its time, modified flag, tags).
# EXPLICIT_COMMIT and EXPLICIT_BUILD_DATE (the TOLVEK_COMMIT and
# TOLVEK_BUILD_DATE settings) win over what git says; without a checkout they
# are the only source of the revision.
find_package(Git QUIET)
set(commit "")
set(commit_time "")
set(modified "false")
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(commit "")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} log -1 --format=%cI
    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT status STREQUAL "")
    set(modified "true")
  endif()
endif()
if(commit_time)
  # Normalise the revision time to UTC.
  execute_process(COMMAND date -u -d "${commit_time}" +%Y-%m-%dT%H:%M:%SZ
    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT "${EXPLICIT_BUILD_DATE}" STREQUAL "")
  set(build_date "${EXPLICIT_BUILD_DATE}")
elseif(DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND date -u -d "@$ENV{SOURCE_DATE_EPOCH}" +%Y-%m-%dT%H:%M:%SZ
    OUTPUT_VARIABLE build_date OUTPUT_STRIP_TRAILING_WHITESPACE)
elseif(commit_time)
  # The commit's time keeps the record reproducible; an uncommitted tree is marked by -dirty.
  set(build_date "${commit_time}")
else()
  string(TIMESTAMP build_date "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
string(TOLOWER "${SYSTEM_NAME}" os)
set(arch "${SYSTEM_PROCESSOR}")
if(arch STREQUAL "x86_64")
  set(arch "amd64")
elseif(arch STREQUAL "aarch64")
  set(arch "arm64")
endif()
string(TOLOWER "${COMPILER_ID}" cid)
if(cid STREQUAL "gnu")
  set(cid "gcc")
endif()
set(content "// Generated at build time; do not edit.
#include \"buildinfo/build_values.h\"
namespace tolvek::buildinfo {
const BuildValues& CompiledBuildValues() {
  static const BuildValues v{
      \"${VERSION}\", \"${EXPLICIT_COMMIT}\", \"${build_date}\",
      \"${cid}${COMPILER_VERSION}\", \"${os}/${arch}\",
      {{\"vcs.revision\", \"${commit}\"}, {\"vcs.time\", \"${commit_time}\"}, {\"vcs.modified\", \"${modified}\"}, {\"tags\", \"${TAGS}\"}}};
  return v;
}
}  // namespace tolvek::buildinfo
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
