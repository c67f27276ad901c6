# Run by cpack once a package's files are staged (CPACK_PRE_BUILD_SCRIPTS),
# for the Debian package only: what Debian asks of every package and the
# tarball does not need. The manual page is compressed (gzip -9n), and the
# licence is also written as /usr/share/doc/quindo/copyright, in Debian's
# copyright format.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})

execute_process(COMMAND gzip -9n ${root}/share/man/man1/quindo.1 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "quindo: gzip of the manual page failed (${rc})")
endif()

# LICENSE: a title, the copyright line, then the licence itself.
file(READ ${root}/share/doc/quindo/LICENSE licence)
if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.+)$")
  message(FATAL_ERROR "quindo: LICENSE has no copyright line")
endif()
set(holder "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" terms)
# One space before each line of the licence, " ." for an empty one.
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
file(WRITE ${root}/share/doc/quindo/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: quindo

Files: *
Copyright: ${holder}
License: Expat
 ${terms}
")
