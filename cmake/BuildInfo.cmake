# Build metadata reaches the executable through a generated source file that is
# rewritten at every build but only touched when its content changes, so an
# unchanged tree does not relink.
set(TOLVEK_BUILDINFO_SOURCE ${CMAKE_BINARY_DIR}/generated/buildinfo_values.cc)
add_custom_target(tolvek_buildinfo_gen
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${TOLVEK_BUILDINFO_SOURCE}
    -DVERSION=${TOLVEK_VERSION}
    -DEXPLICIT_COMMIT=${TOLVEK_COMMIT}
    -DEXPLICIT_BUILD_DATE=${TOLVEK_BUILD_DATE}
    -DCOMPILER_ID=${CMAKE_CXX_COMPILER_ID}
    -DCOMPILER_VERSION=${CMAKE_CXX_COMPILER_VERSION}
    -DSYSTEM_NAME=${CMAKE_SYSTEM_NAME}
    -DSYSTEM_PROCESSOR=${CMAKE_SYSTEM_PROCESSOR}
    -DTAGS=${TOLVEK_BUILD_TAGS}
    -P ${CMAKE_SOURCE_DIR}/cmake/GenBuildInfo.cmake
  BYPRODUCTS ${TOLVEK_BUILDINFO_SOURCE}
  COMMENT "Recording build metadata")
set(TOLVEK_BUILD_TAGS "" CACHE STRING "Comma-separated build tags")
set(TOLVEK_COMMIT "" CACHE STRING "Explicit source revision (40 hex digits); empty takes it from git (with -dirty for a modified tree)")
set(TOLVEK_BUILD_DATE "" CACHE STRING "Explicit build date (RFC 3339 UTC, whole seconds, e.g. 2026-01-02T03:04:05Z); empty takes SOURCE_DATE_EPOCH, the commit time or the current time")
# A release cut from a source archive has no git metadata to fall back on, so
# what it is given must be right: refused at configure time otherwise.
if(NOT TOLVEK_COMMIT STREQUAL "" AND NOT TOLVEK_COMMIT MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "TOLVEK_COMMIT must be a lower-case hexadecimal revision, got \"${TOLVEK_COMMIT}\"")
endif()
if(NOT TOLVEK_BUILD_DATE STREQUAL "" AND
   NOT TOLVEK_BUILD_DATE MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z$")
  message(FATAL_ERROR "TOLVEK_BUILD_DATE must read like 2026-01-02T03:04:05Z, got \"${TOLVEK_BUILD_DATE}\"")
endif()
