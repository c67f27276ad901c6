# Finds GoogleTest for the unit tests and the end-to-end driver and sets
# QUINDO_GTEST_MAIN to the target to link (GoogleTest with its main()).
# Included once from the top CMakeLists.txt, before the test folders.
#
# In this order:
#   1. an installed GoogleTest (find_package: Debian's libgtest-dev on the
#      host, MSYS2's mingw-w64-i686-gtest, vcpkg's gtest:x86-windows-static);
#   2. GoogleTest sources in QUINDO_GOOGLETEST_SOURCE (Debian's googletest
#      package; this is what a cross build for Windows uses, since no
#      installed GoogleTest is built for the target there);
#   3. on Windows hosts only, a fixed GoogleTest release downloaded by
#      FetchContent. Never on other hosts: our Linux machines have what they
#      need from Debian, and a configure that would download fails instead.

set(QUINDO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest sources, built here when no installed GoogleTest is found")

# GoogleTest built in this tree: the options below stand (CMP0077) and the
# runtime library follows CMAKE_MSVC_RUNTIME_LIBRARY (CMP0091), whatever
# minimum its own CMakeLists.txt declares.
set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
set(CMAKE_POLICY_DEFAULT_CMP0091 NEW)
set(BUILD_GMOCK OFF)
set(INSTALL_GTEST OFF)

find_package(GTest QUIET)
if(TARGET GTest::gtest_main)
  set(QUINDO_GTEST_MAIN GTest::gtest_main)
  message(STATUS "quindo: GoogleTest: installed")
elseif(EXISTS ${QUINDO_GOOGLETEST_SOURCE}/CMakeLists.txt)
  add_subdirectory(${QUINDO_GOOGLETEST_SOURCE}
                   ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(QUINDO_GTEST_MAIN gtest_main)
  message(STATUS "quindo: GoogleTest: built from ${QUINDO_GOOGLETEST_SOURCE}")
elseif(CMAKE_HOST_WIN32)
  include(FetchContent)
  FetchContent_Declare(googletest
    URL https://github.com/google/googletest/archive/refs/tags/v1.14.0.tar.gz
    URL_HASH SHA256=8ad598c73ad796e0d8280b082cebd82a630d73e73cd3c70057938a6501bba5d7)
  FetchContent_MakeAvailable(googletest)
  set(QUINDO_GTEST_MAIN gtest_main)
  message(STATUS "quindo: GoogleTest: downloaded release 1.14.0")
else()
  message(FATAL_ERROR
    "quindo: no GoogleTest: none installed, and no sources in "
    "QUINDO_GOOGLETEST_SOURCE (${QUINDO_GOOGLETEST_SOURCE}). On Debian, "
    "scripts/setup installs libgtest-dev and googletest. GoogleTest is "
    "downloaded on Windows hosts only.")
endif()
