# The mirror's core, in plain C++20 without Qt or system headers: zavrix-mirror's build
# (../CMakeLists.txt) and zavrix-bridge.exe's mingw-w64 build (bridge/windows/CMakeLists.txt)
# both read this list, so that a file added here is compiled for both.
#
# The protocol, the key and the sessions: bytes and time in, bytes out.
set(ZAVRIX_MIRROR_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/mirrorprotocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mirrorkey.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mirrorsession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inputlink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inputplayer.cpp)
# The loops, which call the platform's sockets (core/mirrorsocket.h) and so are linked with them.
set(ZAVRIX_MIRROR_LOOP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/mirrorends.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inputbridgeloop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inputkey.cpp)
# Includes are rooted at mirror/ ("core/mirrorends.h") and at src/ for the Qt-free headers of
# common ("common/result.h").
set(ZAVRIX_MIRROR_INCLUDE_DIRS
  ${CMAKE_CURRENT_LIST_DIR}/..
  ${CMAKE_CURRENT_LIST_DIR}/../../src)
