# Packages, made by CPack from the install rules (the workflow presets
# win32-zip, posix-tgz and posix-deb run it):
#   Windows  quindo-VERSION-win32.zip: quindo.exe, README.md, LICENSE, at the
#            top of the zip, to unpack into a folder on PATH;
#   POSIX    quindo-VERSION-SYSTEM-CPU.tar.gz, the installed tree (bin, share)
#            under one folder, and on Linux a Debian package installing
#            under /usr, its dependencies read off the binary by
#            dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME quindo)
set(CPACK_PACKAGE_VENDOR "The quindo developers")
# The Debian package's Maintainer field; a release may name a person and an
# address (lintian asks for one): -DQUINDO_PACKAGE_CONTACT="Name <address>".
set(QUINDO_PACKAGE_CONTACT "The quindo developers" CACHE STRING
    "Maintainer of the Debian package, as Name <address>")
set(CPACK_PACKAGE_CONTACT "${QUINDO_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "run a command only while fewer than COUNT runs under a name are under way")
# The long description, as the Debian package shows it, one line a line.
set(CPACK_PACKAGE_DESCRIPTION [=[quindo NAME COUNT COMMAND runs COMMAND only while fewer than COUNT
runs under NAME are under way on the machine; otherwise it says so and
starts nothing. Put it in front of cron lines, CI steps and scripts.
Released under the MIT licence.]=])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
# A .sha256 file beside each package, for the release page.
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME quindo-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  string(TOLOWER ${CMAKE_SYSTEM_NAME} quindo_system)
  set(QUINDO_PACKAGE_FILE_NAME
      quindo-${PROJECT_VERSION}-${quindo_system}-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_PACKAGE_FILE_NAME ${QUINDO_PACKAGE_FILE_NAME})
  set(CPACK_STRIP_FILES ON)
  set(CPACK_GENERATOR TGZ)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # quindo_1.0_amd64.deb, under /usr.
    list(APPEND CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # Checked when the Debian package is made: without dpkg-shlibdeps CPack
    # would write a package with no dependencies at all.
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging-check.cmake)
    # The Debian package's compressed manual page and copyright file.
    set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging-debian.cmake)
  endif()
endif()

# Copies for the package checks: include(CPack) leaves CPACK_GENERATOR and
# CPACK_PACKAGE_FILE_NAME set to the source package's.
set(QUINDO_PACKAGE_GENERATORS ${CPACK_GENERATOR})
include(CPack)
