# Installation: cmake --install build [--prefix /usr]
#   the agent, the simulators, the systemd unit, the service's settings file, the scenarios.
# The Debian packages (debian/, scripts/package.sh) are built from these same rules.
include(GNUInstallDirs)

if(TARGET osrik-tarnwell)
  install(TARGETS osrik-tarnwell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
foreach(_tool tarnwell-gateway-sim tarnwell-device-sim)
  if(TARGET ${_tool})
    install(TARGETS ${_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The unit names the installed binary by its full path, known only at install time.
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/osrik-tarnwell.service\" _unit)
  string(REPLACE \"/usr/bin/osrik-tarnwell\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/osrik-tarnwell\"
         _unit \"\${_unit}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/packaging/osrik-tarnwell.service\" \"\${_unit}\")
")
# /lib/systemd/system for prefix /usr (Debian 12's place for units); systemd also reads
# /usr/local/lib/systemd/system for the default prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_unit_dir /lib/systemd/system)
else()
  set(_unit_dir lib/systemd/system)
endif()
install(FILES ${PROJECT_BINARY_DIR}/packaging/osrik-tarnwell.service DESTINATION ${_unit_dir})
# The settings file holds the agent's token: root only. /etc for prefix /usr.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/agent.env
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/osrik-tarnwell
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${PROJECT_SOURCE_DIR}/tools/scenarios/example.yaml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/osrik-tarnwell-tools/scenarios)

# The unit passes the sandbox review: systemd-analyze scores it without a running systemd
# (exposure in tenths: 25 is 2.5).
find_program(TARNWELL_SYSTEMD_ANALYZE systemd-analyze)
if(TARNWELL_BUILD_TESTS AND TARNWELL_SYSTEMD_ANALYZE)
  add_test(NAME systemd_unit_security
    COMMAND sh -c "d=$(mktemp -d) && sed 's|/usr/bin/osrik-tarnwell|/bin/true|' \"$0\" > \"$d/osrik-tarnwell.service\" && \"$1\" security --offline=yes --threshold=25 \"$d/osrik-tarnwell.service\"; r=$?; rm -rf \"$d\"; exit $r"
            ${PROJECT_SOURCE_DIR}/packaging/osrik-tarnwell.service ${TARNWELL_SYSTEMD_ANALYZE})
endif()
