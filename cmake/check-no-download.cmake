# Configures this project afresh as if no GoogleTest were installed and no
# sources were on the disk, and checks that the configure stops with the
# message of cmake/googletest.cmake rather than downloading GoogleTest:
# off Windows the download must never be reached.
#
#   cmake -DSOURCE=<top folder> -DBINARY=<scratch folder> -P check-no-download.cmake
file(REMOVE_RECURSE ${BINARY})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G Ninja
          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
          -DQUINDO_GOOGLETEST_SOURCE=${BINARY}/no-googletest-here
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "configure went through without GoogleTest:\n${out}")
endif()
# CMake wraps the message: compare with the white space run together.
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")
if(NOT flat MATCHES "GoogleTest is downloaded on Windows hosts only")
  message(FATAL_ERROR "configure failed for another reason:\n${out}")
endif()
if(flat MATCHES "googletest-populate|FetchContent|[Dd]ownloading")
  message(FATAL_ERROR "configure tried to download GoogleTest:\n${out}")
endif()
message(STATUS "no download off Windows: configure stopped as it should")
