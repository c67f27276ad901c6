# Packages, made by CPack from the install rules (the workflow presets
# win32-zip, posix-tgz and posix-deb run it):
#   Windows  quindo-VERSION-win32.zip: quindo.exe, README.md, LICENSE, at the
#            top of the zip, to unpack into a folder on PATH;
#   POSIX    quindo-VERSION-SYSTEM-CPU.tar.gz, the whole installed tree (bin,
#            libexec, share) under one folder, and on Linux two Debian
#            packages installing under /usr, one per install component, their
#            dependencies read off the binaries by dpkg-shlibdeps:
#              quindo       (component quindo) the program, its manual and
#                           completions; the C library alone;
#              quindo-etcd  (component etcd) the etcd mode's helper and its
#                           TLS module, with libevent, jansson and OpenSSL.
set(CPACK_PACKAGE_NAME quindo)
set(CPACK_PACKAGE_VENDOR "The quindo developers")
# The Debian packages' Maintainer field, and the name on their changelog
# entry: the release's settings name it, -DQUINDO_MAINTAINER="Name
# <address>" or the environment variable of that name when the cache does not
# hold one yet (the release workflow sets it from the repository's settings).
if(DEFINED ENV{QUINDO_MAINTAINER} AND NOT "$ENV{QUINDO_MAINTAINER}" STREQUAL "")
  set(quindo_contact "$ENV{QUINDO_MAINTAINER}")
else()
  set(quindo_contact "Quindo Developers <quindo-devel@lists.quindo.org>")
endif()
set(QUINDO_MAINTAINER "${quindo_contact}" CACHE STRING
    "Maintainer of the Debian packages, as Name <address>")
if(NOT QUINDO_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "quindo: QUINDO_MAINTAINER is '${QUINDO_MAINTAINER}', "
                      "not Name <address>")
endif()
set(CPACK_PACKAGE_CONTACT "${QUINDO_MAINTAINER}")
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
    # quindo_1.0-1_amd64.deb and quindo-etcd_1.0-1_amd64.deb, under /usr:
    # one package per component. The Debian revision (-1) is the packaging's
    # own, so that the changelog is changelog.Debian.gz, as for any package
    # of upstream software.
    list(APPEND CPACK_GENERATOR DEB)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL quindo)
    if(TARGET quindo-etcd)
      list(APPEND CPACK_COMPONENTS_ALL etcd)
    endif()
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
    set(QUINDO_DEBIAN_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    if(CMAKE_CROSSCOMPILING)
      # dpkg-shlibdeps knows the host's libraries only: the C library's
      # version comes from the versions of its symbols that quindo needs,
      # read off the program when the package is made.
      string(REGEX REPLACE "^aarch64$" "arm64" CPACK_DEBIAN_PACKAGE_ARCHITECTURE
             ${CMAKE_SYSTEM_PROCESSOR})
      find_program(QUINDO_READELF readelf REQUIRED)
      set(CPACK_QUINDO_READELF ${QUINDO_READELF})
      set(CPACK_QUINDO_PROGRAM ${PROJECT_BINARY_DIR}/quindo)
      if(TARGET quindo-etcd)
        # quindo-etcd's, by dpkg-shlibdeps for the target's architecture
        # from the symbols files of the target's library packages, unpacked
        # whole into QUINDO_CROSS_PACKAGES/PACKAGE (scripts/setup).
        find_program(QUINDO_DPKG_SHLIBDEPS dpkg-shlibdeps REQUIRED)
        file(GLOB quindo_packages LIST_DIRECTORIES true ${QUINDO_CROSS_PACKAGES}/*/DEBIAN)
        list(TRANSFORM quindo_packages REPLACE "/DEBIAN$" "")
        if(NOT quindo_packages)
          message(FATAL_ERROR "quindo: no unpacked packages in ${QUINDO_CROSS_PACKAGES} "
                              "for quindo-etcd's dependencies (scripts/setup makes them)")
        endif()
        set(CPACK_QUINDO_SHLIBDEPS ${QUINDO_DPKG_SHLIBDEPS})
        set(CPACK_QUINDO_CROSS_PACKAGES ${quindo_packages})
        set(CPACK_QUINDO_ETCD_BINARIES ${PROJECT_BINARY_DIR}/quindo-etcd
                                        ${PROJECT_BINARY_DIR}/quindo-etcd-tls.so)
        set(CPACK_QUINDO_SHLIBDEPS_DIR ${PROJECT_BINARY_DIR}/shlibdeps)
        set(CPACK_QUINDO_MULTIARCH ${CMAKE_LIBRARY_ARCHITECTURE})
      endif()
    else()
      set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    endif()
    set(CPACK_DEBIAN_QUINDO_PACKAGE_NAME quindo)
    set(CPACK_DEBIAN_QUINDO_PACKAGE_SUGGESTS quindo-etcd)
    set(CPACK_DEBIAN_QUINDO_DESCRIPTION
        "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
    # The helper is started by this very build's quindo: the same version.
    set(CPACK_DEBIAN_ETCD_PACKAGE_NAME quindo-etcd)
    set(CPACK_DEBIAN_ETCD_PACKAGE_DEPENDS "quindo (= ${QUINDO_DEBIAN_VERSION})")
    set(CPACK_DEBIAN_ETCD_DESCRIPTION [=[etcd mode for quindo: gates shared by the machines of a cluster
quindo --etcd=ENDPOINTS keeps a gate's slots in an etcd cluster instead of
the local machine's kernel locks, so that COUNT holds across every machine
that uses the cluster. This package holds the helper that quindo starts
for it and its TLS module, which need libevent, jansson and OpenSSL.]=])
    # Checked when the Debian package is made: without dpkg-shlibdeps CPack
    # would write a package with no dependencies at all.
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging-check.cmake)
    # The Debian packages' compressed manual page, copyright file and
    # changelog.
    set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging-debian.cmake)
  endif()
endif()

# Copies for the package checks: include(CPack) leaves CPACK_GENERATOR and
# CPACK_PACKAGE_FILE_NAME set to the source package's.
set(QUINDO_PACKAGE_GENERATORS ${CPACK_GENERATOR})
include(CPack)
