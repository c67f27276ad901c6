# Fails unless PROGRAM (an ELF program or module) has full RELRO: it binds
# every symbol at start (BIND_NOW in its dynamic section), and its GNU_RELRO
# segment, made read-only once the dynamic linker is done, covers the global
# offset table, .got and .got.plt alike. Run where the build was linked with
# -z now (Debian's hardening flags do that).
#
#   cmake -DREADELF=readelf -DPROGRAM=FILE -P relro.cmake
cmake_minimum_required(VERSION 3.21)
execute_process(COMMAND ${READELF} -lW ${PROGRAM} OUTPUT_VARIABLE segments RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -lW ${PROGRAM} failed")
endif()
execute_process(COMMAND ${READELF} -dW ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -dW ${PROGRAM} failed")
endif()

# BIND_NOW: its own tag, or a flag of FLAGS (BIND_NOW) or FLAGS_1 (NOW).
if(NOT dynamic MATCHES "\\(BIND_NOW\\)|\\(FLAGS\\)[^\n]*BIND_NOW|\\(FLAGS_1\\)[^\n]*NOW")
  message(FATAL_ERROR "${PROGRAM}: no BIND_NOW in its dynamic section:\n${dynamic}")
endif()

# The program headers, in order (their index is the one the section to
# segment mapping gives), then each segment's sections.
string(REGEX REPLACE ".*Program Headers:\n[^\n]*\n(.*)\n\n Section to Segment mapping:.*" "\\1"
       headers "${segments}")
string(REGEX REPLACE ".*Segment Sections\\.\\.\\.\n" "" mapping "${segments}")
string(REGEX MATCHALL "(^|\n)  [A-Z_]+" types "${headers}")
set(relro -1)
set(index 0)
foreach(type IN LISTS types)
  string(STRIP "${type}" type)
  if(type STREQUAL "GNU_RELRO")
    set(relro ${index})
  endif()
  math(EXPR index "${index} + 1")
endforeach()
if(relro LESS 0)
  message(FATAL_ERROR "${PROGRAM}: no GNU_RELRO segment:\n${segments}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${mapping}")
set(relro_sections "")
set(all_sections "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ +([0-9]+) +(.*)$")
    set(segment ${CMAKE_MATCH_1})
    string(REGEX REPLACE " +" ";" sections "${CMAKE_MATCH_2}")
    list(APPEND all_sections ${sections})
    if(segment EQUAL relro)
      set(relro_sections ${sections})
    endif()
  endif()
endforeach()
foreach(got .got .got.plt)
  if(got IN_LIST all_sections AND NOT got IN_LIST relro_sections)
    message(FATAL_ERROR "${PROGRAM}: ${got} lies outside GNU_RELRO (${relro_sections}):\n"
                        "${segments}")
  endif()
endforeach()
if(NOT ".got" IN_LIST relro_sections AND NOT ".got.plt" IN_LIST relro_sections)
  message(FATAL_ERROR "${PROGRAM}: GNU_RELRO holds no global offset table "
                      "(${relro_sections}):\n${segments}")
endif()
