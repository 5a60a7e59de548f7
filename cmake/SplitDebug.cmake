# Install-time step (see Install.cmake): keeps the debug info of the built
# executable TOLVEK_SPLIT_BUILT in TOLVEK_SPLIT_DEBUG and strips the installed
# copy TOLVEK_SPLIT_INSTALLED, leaving a debug link to that file in it.
include("${CMAKE_CURRENT_LIST_DIR}/DebugFile.cmake")
tolvek_debug_file("${TOLVEK_SPLIT_BUILT}" "${TOLVEK_SPLIT_DEBUG}" "${TOLVEK_SPLIT_OBJCOPY}")

# The copy may be one a previous install already stripped (it is only copied
# again when the build's file is newer), so an old debug link goes first.
execute_process(
  COMMAND "${TOLVEK_SPLIT_STRIP}" --remove-section=.comment --remove-section=.note
          --remove-section=.gnu_debuglink "${TOLVEK_SPLIT_INSTALLED}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot strip ${TOLVEK_SPLIT_INSTALLED}")
endif()
get_filename_component(debug_dir "${TOLVEK_SPLIT_DEBUG}" DIRECTORY)
get_filename_component(debug_name "${TOLVEK_SPLIT_DEBUG}" NAME)
# objcopy records the link by file name; run it beside the file so that no
# build path ends up in the installed binary.
execute_process(
  COMMAND "${TOLVEK_SPLIT_OBJCOPY}" "--add-gnu-debuglink=${debug_name}" "${TOLVEK_SPLIT_INSTALLED}"
  WORKING_DIRECTORY "${debug_dir}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot add a debug link to ${TOLVEK_SPLIT_INSTALLED}")
endif()
