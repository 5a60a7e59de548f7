# tolvek_debug_file(BUILT DEBUG OBJCOPY): writes the debug info of the
# executable BUILT to DEBUG, unless DEBUG is already newer than BUILT.
function(tolvek_debug_file built debug objcopy)
  if(EXISTS "${debug}" AND NOT "${built}" IS_NEWER_THAN "${debug}")
    return()
  endif()
  # Written beside and renamed, so an interrupted run leaves no half file
  # that a later install would take for current.
  execute_process(
    COMMAND "${objcopy}" --only-keep-debug --compress-debug-sections=zlib "${built}" "${debug}.tmp"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE "${debug}.tmp")
    message(FATAL_ERROR "cannot split the debug info off ${built}")
  endif()
  file(RENAME "${debug}.tmp" "${debug}")
endfunction()
