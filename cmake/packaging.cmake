# What `cmake --install` puts beside the daemon and the client module, and
# the Debian package `cpack -G DEB` makes of it all: the p11-kit module
# file, the systemd units with their user, and the manual pages.
include(GNUInstallDirs)

pkg_get_variable(TRV_P11_MODULE_CONFIGS p11-kit-1 p11_module_configs)
if(NOT TRV_P11_MODULE_CONFIGS)
  set(TRV_P11_MODULE_CONFIGS ${CMAKE_INSTALL_DATADIR}/p11-kit/modules)
endif()
install(FILES contrib/trv-rpc-client.module DESTINATION ${TRV_P11_MODULE_CONFIGS})

# The units name the daemon where the installation puts it, which is known
# only when it runs: cpack installs under its own prefix.
install(CODE "
  foreach(unit trv-rpc.service trv-rpc.socket)
    file(READ \"${CMAKE_CURRENT_SOURCE_DIR}/contrib/systemd/\${unit}\" text)
    string(REPLACE \"/usr/bin/trv-rpc-daemon-standalone\"
      \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/trv-rpc-daemon-standalone\" text \"\${text}\")
    file(WRITE \"${CMAKE_BINARY_DIR}/systemd/\${unit}\" \"\${text}\")
  endforeach()")
install(FILES ${CMAKE_BINARY_DIR}/systemd/trv-rpc.service ${CMAKE_BINARY_DIR}/systemd/trv-rpc.socket
  DESTINATION lib/systemd/system)
install(FILES contrib/systemd/trv-rpc.sysusers DESTINATION lib/sysusers.d RENAME trv-rpc.conf)

install(FILES man/trv-rpc-daemon-standalone.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES man/trv-rpc-client.7 DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)

set(CPACK_PACKAGE_NAME trv-rpc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "a PKCS #11 module served to other processes over a socket")
set(CPACK_PACKAGE_DESCRIPTION
  "trv-rpc-daemon-standalone loads one PKCS #11 module and serves it over TCP or a Unix-domain socket; libtrv-rpc-client.so is the PKCS #11 module applications load to reach it.")
set(CPACK_PACKAGE_CONTACT "trv-rpc maintainers <maintainers@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed as into the final root, so that the prefix seen at install
# time (in the units) is /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "p11-kit")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "softhsm2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/contrib/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Only what is installed above and by the daemon's and the client's rules:
# no test or benchmark program.
include(CPack)
