# Install rules (`cmake --install build [--prefix /usr]`).
#
# Components:
#   service  the service and the agent tool, stripped, and the docs
#   debug    the debug info split off those two, under lib/debug/.build-id/
#            where gdb and debuginfod look for it
#   dev      the dev identity broker and dev attestation service; never part
#            of a plain install (they hand out tokens to anyone on loopback),
#            only with `--component dev`
#
# The split happens at install time: each executable's debug info is kept in
# <build>/<name>.debug, and the installed copy is stripped and points at it
# with a debug link, so the build's unstripped binary stays as it was.

set(TOLVEK_DOC_DIR share/doc/tolvek-attest)

foreach(tool tolvek-attest tolvek-agent)
  install(TARGETS ${tool} RUNTIME DESTINATION bin COMPONENT service)
  install(CODE "
    set(TOLVEK_SPLIT_BUILT \"$<TARGET_FILE:${tool}>\")
    set(TOLVEK_SPLIT_INSTALLED \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${tool}\")
    set(TOLVEK_SPLIT_DEBUG \"${CMAKE_BINARY_DIR}/${tool}.debug\")
    set(TOLVEK_SPLIT_OBJCOPY \"${CMAKE_OBJCOPY}\")
    set(TOLVEK_SPLIT_STRIP \"${CMAKE_STRIP}\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/SplitDebug.cmake\")
    " COMPONENT service)
  install(CODE "
    set(TOLVEK_SPLIT_BUILT \"$<TARGET_FILE:${tool}>\")
    set(TOLVEK_SPLIT_DEBUG \"${CMAKE_BINARY_DIR}/${tool}.debug\")
    set(TOLVEK_SPLIT_OBJCOPY \"${CMAKE_OBJCOPY}\")
    set(TOLVEK_SPLIT_READELF \"${CMAKE_READELF}\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/InstallDebug.cmake\")
    " COMPONENT debug)
endforeach()

# The docs are written alongside the code: whatever docs/ holds when `cmake
# --install` runs (guides, the API document, alert rules, dashboard and test
# vectors, which the guides link to) is installed, none of it when it is absent.
install(CODE "
  file(GLOB tolvek_docs \"${CMAKE_SOURCE_DIR}/docs/*.md\" \"${CMAKE_SOURCE_DIR}/docs/*.yaml\" \"${CMAKE_SOURCE_DIR}/docs/*.yml\" \"${CMAKE_SOURCE_DIR}/docs/*.json\")
  if(tolvek_docs)
    file(INSTALL \${tolvek_docs} DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${TOLVEK_DOC_DIR}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  " COMPONENT service)

foreach(tool tolvek-dev-broker tolvek-dev-trustee)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin COMPONENT dev EXCLUDE_FROM_ALL)
  endif()
endforeach()

install(FILES packaging/man/tolvek-attest.1 packaging/man/tolvek-agent.1
        DESTINATION share/man/man1 COMPONENT service)
