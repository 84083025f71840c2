# Installation and the Debian package.
#   cmake --install build [--prefix /usr]       agent, simulators, systemd unit, examples
#   (cd build && cpack)                          build/osrik-tarnwell_<version>_<arch>.deb
include(GNUInstallDirs)

if(TARGET osrik-tarnwell)
  install(TARGETS osrik-tarnwell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
foreach(_tool tarnwell-gateway-sim tarnwell-device-sim)
  if(TARGET ${_tool})
    install(TARGETS ${_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The unit names the installed binary by its full path, known only at install time
# (cmake --install --prefix, or /usr when CPack builds the package).
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/osrik-tarnwell.service\" _unit)
  string(REPLACE \"/usr/bin/osrik-tarnwell\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/osrik-tarnwell\"
         _unit \"\${_unit}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/packaging/osrik-tarnwell.service\" \"\${_unit}\")
")
# /lib/systemd/system for the package (prefix /usr); systemd also reads
# /usr/local/lib/systemd/system for the default prefix.
install(FILES ${PROJECT_BINARY_DIR}/packaging/osrik-tarnwell.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/agent.env.example
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/osrik-tarnwell)
install(FILES ${PROJECT_SOURCE_DIR}/tools/scenarios/example.yaml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/osrik-tarnwell/scenarios)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME osrik-tarnwell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Osrik Tarnwell device agent and its simulators")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Links Osrik Tarnwell edge devices (MQTT) to the gateway of the IoT platform (gRPC).\nIncludes tarnwell-gateway-sim and tarnwell-device-sim for trying the agent out.")
set(CPACK_STRIP_FILES ON)  # debug information stays in the build tree
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "osrik-tarnwell maintainers <osrik-tarnwell@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # runtime libraries found by dpkg-shlibdeps
set(CPACK_DEBIAN_PACKAGE_SUGGESTS mosquitto)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
