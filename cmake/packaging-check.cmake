# Read by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(QUINDO_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT QUINDO_DPKG_SHLIBDEPS)
    message(FATAL_ERROR
      "quindo: dpkg-shlibdeps is missing, so the package's dependencies "
      "cannot be read; on Debian it is in dpkg-dev (scripts/setup installs it)")
  endif()
endif()
