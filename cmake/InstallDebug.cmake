# Install-time step (see Install.cmake): installs the debug info of the built
# executable TOLVEK_SPLIT_BUILT as lib/debug/.build-id/NN/REST.debug, named by
# its GNU build ID, where debuggers find it for the stripped copy.
include("${CMAKE_CURRENT_LIST_DIR}/DebugFile.cmake")
tolvek_debug_file("${TOLVEK_SPLIT_BUILT}" "${TOLVEK_SPLIT_DEBUG}" "${TOLVEK_SPLIT_OBJCOPY}")

execute_process(
  COMMAND "${TOLVEK_SPLIT_READELF}" --notes "${TOLVEK_SPLIT_BUILT}"
  OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${TOLVEK_SPLIT_BUILT} carries no GNU build ID")
endif()
file(INSTALL "${TOLVEK_SPLIT_DEBUG}"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}"
     RENAME "${CMAKE_MATCH_2}.debug"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
