# Cross build for 32-bit Windows with MinGW-w64.
#
# The compilers: whatever -DCMAKE_CXX_COMPILER=... (and CMAKE_C_COMPILER,
# CMAKE_RC_COMPILER) names; otherwise, on Linux, Debian's names
# (g++-mingw-w64-i686-posix); on other hosts, CMake's own choice, which reads
# CXX, CC and RC from the environment. On Windows itself no toolchain file is
# needed: the mingw32 preset uses the native MinGW compiler.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
if(CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux")
  if(NOT CMAKE_C_COMPILER)
    set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
  endif()
  if(NOT CMAKE_CXX_COMPILER)
    set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
  endif()
  if(NOT CMAKE_RC_COMPILER)
    set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
  endif()
  set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
endif()
# Libraries, headers and packages (GoogleTest) for the target only: never the
# build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under Wine, in a private prefix inside the build tree, quietly.
if(NOT CMAKE_HOST_WIN32)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml="
      WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix wine)
endif()
