# Run by `cmake --install` after the programs are in place: gives the installed server the one
# capability it needs to listen on port 1001 as an ordinary user (ports below 1024 are kept for
# root otherwise). Only root can grant it, and only the installed file is worth it: a DESTDIR
# stage is a package in the making, and the package grants it in its post-install script.
if(IS_ABSOLUTE "${ZAVRIX_BINDIR}")
  set(zavrix_server "${ZAVRIX_BINDIR}/zavrix-server")
else()
  set(zavrix_server "${CMAKE_INSTALL_PREFIX}/${ZAVRIX_BINDIR}/zavrix-server")
endif()
set(zavrix_grant "setcap cap_net_bind_service=+ep ${zavrix_server}")

if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
execute_process(COMMAND id -u OUTPUT_VARIABLE zavrix_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT zavrix_uid STREQUAL "0")
  message(STATUS "Not root: for ports below 1024 (the default 1001) run: sudo ${zavrix_grant}")
  return()
endif()
find_program(zavrix_setcap setcap PATHS /usr/sbin /sbin NO_CACHE)
if(NOT zavrix_setcap)
  message(WARNING "setcap (Debian package libcap2-bin) is missing: ports below 1024 (the "
                  "default 1001) will need root. Install it and run: ${zavrix_grant}")
  return()
endif()
execute_process(COMMAND "${zavrix_setcap}" cap_net_bind_service=+ep "${zavrix_server}"
                RESULT_VARIABLE zavrix_result ERROR_VARIABLE zavrix_error)
if(zavrix_result EQUAL 0)
  message(STATUS "Granted: ${zavrix_grant}")
else()
  message(WARNING "${zavrix_grant} failed (${zavrix_error}): ports below 1024 (the default "
                  "1001) will need root")
endif()
