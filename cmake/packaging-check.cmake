# Read by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(QUINDO_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT QUINDO_DPKG_SHLIBDEPS)
    message(FATAL_ERROR
      "quindo: dpkg-shlibdeps is missing, so the package's dependencies "
      "cannot be read; on Debian it is in dpkg-dev (scripts/setup installs it)")
  endif()
endif()
# Each package's Description is its component's own, summary line first:
# CPack puts the project's summary before it unless that is CPack's default.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
# A cross build: quindo's Depends on the C library, from the newest version
# of its symbols that the program needs (GLIBC_2.34 gives libc6 (>= 2.34)).
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_QUINDO_READELF)
  execute_process(COMMAND ${CPACK_QUINDO_READELF} -V --wide ${CPACK_QUINDO_PROGRAM}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE versions)
  string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?" versions "${versions}")
  set(newest 0)
  foreach(v IN LISTS versions)
    string(REPLACE "GLIBC_" "" v ${v})
    if(v VERSION_GREATER newest)
      set(newest ${v})
    endif()
  endforeach()
  if(NOT rc EQUAL 0 OR newest STREQUAL "0")
    message(FATAL_ERROR "quindo: no C library version read off ${CPACK_QUINDO_PROGRAM}")
  endif()
  set(CPACK_DEBIAN_QUINDO_PACKAGE_DEPENDS "libc6 (>= ${newest})")
endif()
# A cross build's quindo-etcd: dpkg-shlibdeps for the target's architecture,
# with the target's library packages (unpacked whole, control files and all)
# as the packages being built beside it (-S), so that it reads their symbols
# files: what the host's own packages are is never asked.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_QUINDO_SHLIBDEPS)
  file(REMOVE_RECURSE ${CPACK_QUINDO_SHLIBDEPS_DIR})
  file(WRITE ${CPACK_QUINDO_SHLIBDEPS_DIR}/debian/control
       "Source: quindo\n\nPackage: quindo-etcd\nArchitecture: ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}\n")
  set(packages ${CPACK_QUINDO_CROSS_PACKAGES})
  list(TRANSFORM packages PREPEND -S)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
                          DEB_HOST_MULTIARCH=${CPACK_QUINDO_MULTIARCH}
                          ${CPACK_QUINDO_SHLIBDEPS} -O --warnings=0 ${packages} ${CPACK_QUINDO_ETCD_BINARIES}
                  WORKING_DIRECTORY ${CPACK_QUINDO_SHLIBDEPS_DIR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "quindo: dpkg-shlibdeps read no dependencies off quindo-etcd: ${out}${err}")
  endif()
  set(CPACK_DEBIAN_ETCD_PACKAGE_DEPENDS "${CPACK_DEBIAN_ETCD_PACKAGE_DEPENDS}, ${CMAKE_MATCH_1}")
endif()
