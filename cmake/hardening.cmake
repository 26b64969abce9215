# Debian's hardening flags, as dpkg-buildflags gives them with every
# hardening feature on: the stack protector, _FORTIFY_SOURCE, format string
# checks, read-only relocations bound at start (relro, bindnow); PIE for
# the executables.  On every optimised build but the sanitizer ones, so that
# the programs the tests run are those the packages ship.  The optimisation
# and debug flags stay the build type's.
option(TRV_HARDENING "Build with the hardening flags of dpkg-buildflags" ON)
find_program(TRV_DPKG_BUILDFLAGS dpkg-buildflags)
include(CheckPIESupported)
check_pie_supported()

string(TOUPPER "${CMAKE_BUILD_TYPE}" _trv_build_type)
if(TRV_HARDENING AND TRV_DPKG_BUILDFLAGS AND NOT TRV_SANITIZE
   AND _trv_build_type MATCHES "^(RELEASE|RELWITHDEBINFO|MINSIZEREL)$")
  function(trv_buildflags kind out)
    execute_process(COMMAND env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${TRV_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(O|g|ffile-prefix-map)")
    set(${out} ${flags} PARENT_SCOPE)
  endfunction()
  trv_buildflags(CPPFLAGS cppflags)
  trv_buildflags(CFLAGS cflags)
  trv_buildflags(CXXFLAGS cxxflags)
  trv_buildflags(LDFLAGS ldflags)
  add_compile_options(${cppflags})
  foreach(flag ${cflags})
    add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
  endforeach()
  foreach(flag ${cxxflags})
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
  endforeach()
  add_link_options(${ldflags})
  message(STATUS "Hardening flags: ${cppflags} ${cxxflags} ${ldflags}")
endif()
