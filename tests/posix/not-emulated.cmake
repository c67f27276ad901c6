# Read by ctest, from the suites' emulated-tests.cmake (QUINDO_EMULATED set).
#   quindo_not_emulated(REASON TEST...)  under an emulator the tests are
#                                        disabled, and the reason is said once
#   quindo_timing_tests(TEST...)         the tests measure time: labelled
#                                        "timing", and not emulated, for an
#                                        emulated machine's times say
#                                        nothing of a real one's
function(quindo_not_emulated reason)
  if(QUINDO_EMULATED)
    set_tests_properties(${ARGN} PROPERTIES DISABLED TRUE)
    string(JOIN ", " names ${ARGN})
    message("quindo: not run under the emulator (${reason}): ${names}")
  endif()
endfunction()

function(quindo_timing_tests)
  set_tests_properties(${ARGN} PROPERTIES LABELS timing)
  quindo_not_emulated("they measure time" ${ARGN})
endfunction()
