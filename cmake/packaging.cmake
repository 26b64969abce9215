# What `cmake --install` puts beside the daemon and the client module, and
# the two Debian packages `cpack -G DEB` makes of it:
#   trv-rpc-daemon  the daemon and its set-up command in sbin, the systemd
#                   units with their user, /etc/default/trv-rpc, the
#                   section-8 pages, the maintainer scripts
#   trv-rpc-client  the client module, its p11-kit module file, the
#                   section-7 page (also as libtrv-rpc-client.so(7))
# Each has the licence as its copyright file and the changelog; manual
# pages and changelogs are installed compressed, as Debian keeps them.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The package's version is the changelog's: the two may not part.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/contrib/debian/changelog TRV_CHANGELOG_HEAD LIMIT_COUNT 1)
string(REGEX MATCH "^trv-rpc \\(([^)]+)\\)" _ "${TRV_CHANGELOG_HEAD}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "contrib/debian/changelog is at version '${CMAKE_MATCH_1}', the project at ${PROJECT_VERSION}")
endif()

pkg_get_variable(TRV_P11_MODULE_CONFIGS p11-kit-1 p11_module_configs)
if(NOT TRV_P11_MODULE_CONFIGS)
  set(TRV_P11_MODULE_CONFIGS ${CMAKE_INSTALL_DATADIR}/p11-kit/modules)
endif()
install(FILES contrib/trv-rpc-client.module DESTINATION ${TRV_P11_MODULE_CONFIGS} COMPONENT client)

install(PROGRAMS contrib/trv-rpc-setup-softhsm DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemon)

# The units name the daemon where the installation puts it, which is known
# only when it runs: cpack installs under its own prefix.
install(CODE "
  foreach(unit trv-rpc.service trv-rpc.socket)
    file(READ \"${CMAKE_CURRENT_SOURCE_DIR}/contrib/systemd/\${unit}\" text)
    string(REPLACE \"/usr/sbin/trv-rpc-daemon-standalone\"
      \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/trv-rpc-daemon-standalone\" text \"\${text}\")
    file(WRITE \"${CMAKE_BINARY_DIR}/systemd/\${unit}\" \"\${text}\")
  endforeach()" COMPONENT daemon)
install(FILES ${CMAKE_BINARY_DIR}/systemd/trv-rpc.service ${CMAKE_BINARY_DIR}/systemd/trv-rpc.socket
  DESTINATION lib/systemd/system COMPONENT daemon)
install(FILES contrib/systemd/trv-rpc.sysusers DESTINATION lib/sysusers.d RENAME trv-rpc.conf COMPONENT daemon)
# Where the unit reads it, whatever the prefix.
install(FILES contrib/default/trv-rpc DESTINATION /etc/default COMPONENT daemon)

# Manual pages and the changelog, compressed as gzip -9n does (no name, no
# time stamp: the same bytes at every build).
set(TRV_COMPRESSED ${CMAKE_BINARY_DIR}/compressed)
file(MAKE_DIRECTORY ${TRV_COMPRESSED})
function(trv_gzip source name)
  add_custom_command(OUTPUT ${TRV_COMPRESSED}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TRV_COMPRESSED}
    COMMAND gzip -9n -c ${source} > ${TRV_COMPRESSED}/${name}.gz
    DEPENDS ${source} VERBATIM)
  set_property(GLOBAL APPEND PROPERTY TRV_COMPRESSED_FILES ${TRV_COMPRESSED}/${name}.gz)
endfunction()
foreach(page trv-rpc-daemon-standalone.8 trv-rpc-setup-softhsm.8 trv-rpc-client.7)
  trv_gzip(${CMAKE_CURRENT_SOURCE_DIR}/man/${page} ${page})
endforeach()
trv_gzip(${CMAKE_CURRENT_SOURCE_DIR}/contrib/debian/changelog changelog)
get_property(TRV_COMPRESSED_FILES GLOBAL PROPERTY TRV_COMPRESSED_FILES)
add_custom_target(trv-compressed ALL DEPENDS ${TRV_COMPRESSED_FILES})

install(FILES ${TRV_COMPRESSED}/trv-rpc-daemon-standalone.8.gz ${TRV_COMPRESSED}/trv-rpc-setup-softhsm.8.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT daemon)
install(FILES ${TRV_COMPRESSED}/trv-rpc-client.7.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man7 COMPONENT client)
# `man libtrv-rpc-client.so` finds the client's page under the module's name.
# Made once: a configure run while tests read the build tree (run.sh in the
# walk-through test) leaves it be.
if(NOT IS_SYMLINK ${TRV_COMPRESSED}/libtrv-rpc-client.so.7.gz)
  file(CREATE_LINK trv-rpc-client.7.gz ${TRV_COMPRESSED}/libtrv-rpc-client.so.7.gz SYMBOLIC)
endif()
install(FILES ${TRV_COMPRESSED}/libtrv-rpc-client.so.7.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man7 COMPONENT client)

foreach(component daemon client)
  install(FILES contrib/debian/copyright ${TRV_COMPRESSED}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/trv-rpc-${component} COMPONENT ${component})
endforeach()

set(TRV_PACKAGE_MAINTAINER "trv-rpc developers <trv-rpc@example.org>" CACHE STRING
  "The Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME trv-rpc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TRV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed as into the final root, so that the prefix seen at install
# time (in the units) is /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon client)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# Directories as Debian has them, whatever the umask of the one who builds.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package-directories.cmake)

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME trv-rpc-daemon)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION admin)
# systemd runs the units and makes the user; softhsm2 and opensc are what
# /etc/default/trv-rpc and trv-rpc-setup-softhsm use.
set(CPACK_DEBIAN_DAEMON_PACKAGE_RECOMMENDS "systemd, softhsm2, opensc")
set(CPACK_DEBIAN_DAEMON_PACKAGE_SUGGESTS "trv-rpc-client")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/contrib/debian/daemon/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/contrib/debian/daemon/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/contrib/debian/daemon/postrm
  ${CMAKE_CURRENT_SOURCE_DIR}/contrib/debian/daemon/conffiles)
set(CPACK_COMPONENT_DAEMON_DESCRIPTION "PKCS #11 module served to other processes over a socket
trv-rpc-daemon-standalone loads one PKCS #11 module (an HSM's library or
a soft token such as SoftHSM2) and serves it to other processes over a
Unix-domain socket, TCP or TLS, each application by a worker process of
its own. This package holds the daemon, its systemd socket and service
(run as the system user trv-rpc, set up in /etc/default/trv-rpc) and
trv-rpc-setup-softhsm, which makes the service's SoftHSM2 token store.")

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME trv-rpc-client)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "p11-kit")
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS "trv-rpc-daemon")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "PKCS #11 module that reaches a trv-rpc daemon
libtrv-rpc-client.so is an ordinary PKCS #11 module that applications
load in place of the real one; it hands every call to a
trv-rpc-daemon-standalone over a Unix-domain socket, TCP or TLS. The
package registers it with p11-kit, so that p11-kit based software finds
the daemon's tokens.")
# Only what is installed above and by the daemon's and the client's rules:
# no test or benchmark program.
include(CPack)
