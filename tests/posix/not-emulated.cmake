# quindo_not_emulated(REASON TEST...): the tests are disabled, and the
# reason is said once for them (read by ctest, from emulated-tests.cmake).
function(quindo_not_emulated reason)
  set_tests_properties(${ARGN} PROPERTIES DISABLED TRUE)
  string(JOIN ", " names ${ARGN})
  message("quindo: not run under the emulator (${reason}): ${names}")
endfunction()
