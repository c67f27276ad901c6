# Read by ctest after the discovered etcd tests (TEST_INCLUDE_FILES), as
# tests/posix/emulated-tests.cmake is: the tests that bound how long a run
# takes are labelled "timing", and under an emulator (QUINDO_EMULATED) they
# are disabled, and so are those the emulator cannot run, with the reasons.
set(quindo_etcd_timing_tests
  EtcdTest.EndedWaitsLeaveNothing
  EtcdTest.KilledGateFreesItsSlotWithinTheTtl
  EtcdTest.NoMemberAtTheStart
  EtcdTest.LeaseLostWhenTheClusterIsSilent
  EtcdTest.KillAfterZeroKillsAtOnce
  EtcdHedgeTest.PausedMemberAnywhereInTheList
  EtcdHedgeTest.SilentOnOneKindOfRequest)
set_tests_properties(${quindo_etcd_timing_tests} PROPERTIES LABELS timing)
if(NOT QUINDO_EMULATED)
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../posix/not-emulated.cmake)
quindo_not_emulated("they measure time" ${quindo_etcd_timing_tests})
