# The Windows zip: made by cpack from this build, it holds exactly
# quindo.exe, README.md and LICENSE at its top, the same bytes as the build's
# and the sources', and the quindo.exe taken out of it runs.
#   cmake -DCPACK=... -DCONFIG=CPackConfig.cmake -DBUILD_CONFIG=Release
#         -DWORK=dir -DSOURCE=dir -DPROGRAM=quindo.exe -DVERSION=x.y
#         -DEMULATOR="wine|..." -P check-zip.cmake
cmake_minimum_required(VERSION 3.21)

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "quindo package check: ${text}")
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/out ${WORK}/unpacked)
execute_process(COMMAND ${CPACK} --config ${CONFIG} -C ${BUILD_CONFIG} -G ZIP -B ${WORK}/out
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(zip ${WORK}/out/quindo-${VERSION}-win32.zip)
if(NOT rc EQUAL 0 OR NOT EXISTS ${zip})
  fail("cpack made no quindo-${VERSION}-win32.zip (${rc}):\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip}
                RESULT_VARIABLE rc OUTPUT_VARIABLE listing)
string(REPLACE "\n" ";" entries "${listing}")
list(FILTER entries EXCLUDE REGEX "^$")
list(SORT entries)
if(NOT rc EQUAL 0 OR NOT entries STREQUAL "LICENSE;README.md;quindo.exe")
  list(JOIN entries ", " shown)
  fail("the zip holds ${shown}, not LICENSE, README.md and quindo.exe")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip}
                WORKING_DIRECTORY ${WORK}/unpacked RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  fail("the zip cannot be unpacked")
endif()
foreach(pair "quindo.exe;${PROGRAM}" "README.md;${SOURCE}/README.md" "LICENSE;${SOURCE}/LICENSE")
  list(GET pair 0 name)
  list(GET pair 1 original)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
                  ${WORK}/unpacked/${name} ${original} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("${name} in the zip differs from ${original}")
  endif()
endforeach()

# The unpacked program: with no arguments, banner and usage and status 1; as
# a gate, it runs its command.
string(REPLACE "|" ";" emulator "${EMULATOR}")
set(exe ${WORK}/unpacked/quindo.exe)
execute_process(COMMAND ${emulator} ${exe}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "^Quindo Version ${VERSION}\r?\n")
  fail("quindo.exe from the zip, with no arguments: status ${rc}, wrote \"${err}\"")
endif()
execute_process(COMMAND ${emulator} ${exe} quindo-zip-check 1 cmd /c echo ran-from-zip
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^ran-from-zip\r?\n$" OR NOT err STREQUAL "")
  fail("quindo.exe from the zip did not run its command: status ${rc}, "
       "output \"${out}\", errors \"${err}\"")
endif()
