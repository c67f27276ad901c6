# Run by cpack once the packages' files are staged (CPACK_PRE_BUILD_SCRIPTS),
# for the Debian packages only: what Debian asks of every package and the
# tarball does not need. Each component is staged in a folder of its own and
# becomes one package; in each, the manual pages are compressed (gzip -9n),
# and /usr/share/doc/PACKAGE gets Debian's copyright file (the licence in
# Debian's copyright format, in place of LICENSE), changelog.Debian.gz (the
# entry of this version, by the maintainer) and a lintian override for the
# one tag that does not apply to a package built upstream.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

function(gzip_n file)
  execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "quindo: gzip of ${file} failed (${rc})")
  endif()
endfunction()

# LICENSE: a title, the copyright line, then the licence itself.
file(READ ${CPACK_RESOURCE_FILE_LICENSE} licence)
if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.+)$")
  message(FATAL_ERROR "quindo: LICENSE has no copyright line")
endif()
set(holder "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" terms)
# One space before each line of the licence, " ." for an empty one.
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")

# The date honours SOURCE_DATE_EPOCH, so that a rebuild gives the same bytes.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(version ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX})
  file(GLOB pages ${root}/share/man/man*/*)
  foreach(page IN LISTS pages)
    gzip_n(${page})
  endforeach()
  set(doc ${root}/share/doc/${package})
  file(WRITE ${doc}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: quindo

Files: *
Copyright: ${holder}
License: Expat
 ${terms}
")
  file(WRITE ${doc}/changelog.Debian
"quindo (${version}) unstable; urgency=medium

  * quindo ${CPACK_PACKAGE_VERSION}, packaged from the upstream build: the
    program as quindo, the etcd mode's helper as quindo-etcd.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
  gzip_n(${doc}/changelog.Debian)
  file(REMOVE ${doc}/LICENSE)
  # A first Debian upload closes the bug that announced it; a package made
  # by its upstream has no such bug.
  file(WRITE ${root}/share/lintian/overrides/${package}
"# Built by upstream, not uploaded to Debian: no ITP bug to close.
${package}: initial-upload-closes-no-bugs
")
endforeach()
