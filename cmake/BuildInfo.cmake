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
    -DCOMPILER_ID=${CMAKE_CXX_COMPILER_ID}
    -DCOMPILER_VERSION=${CMAKE_CXX_COMPILER_VERSION}
    -DSYSTEM_NAME=${CMAKE_SYSTEM_NAME}
    -DSYSTEM_PROCESSOR=${CMAKE_SYSTEM_PROCESSOR}
    -DTAGS=${TOLVEK_BUILD_TAGS}
    -P ${CMAKE_SOURCE_DIR}/cmake/GenBuildInfo.cmake
  BYPRODUCTS ${TOLVEK_BUILDINFO_SOURCE}
  COMMENT "Recording build metadata")
set(TOLVEK_BUILD_TAGS "" CACHE STRING "Comma-separated build tags")
set(TOLVEK_COMMIT "" CACHE STRING "Explicit source revision; empty takes it from git (with -dirty for a modified tree)")
