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
