# Read by ctest after the discovered etcd tests (TEST_INCLUDE_FILES), as
# tests/posix/emulated-tests.cmake is: the tests that bound how long a run
# takes are labelled "timing", and disabled under an emulator
# (QUINDO_EMULATED).
include(${CMAKE_CURRENT_LIST_DIR}/../posix/not-emulated.cmake)
quindo_timing_tests(
  EtcdTest.EndedWaitsLeaveNothing
  EtcdTest.KilledGateFreesItsSlotWithinTheTtl
  EtcdTest.NoMemberAtTheStart
  EtcdTest.LeaseLostWhenTheClusterIsSilent
  EtcdTest.KillAfterZeroKillsAtOnce
  EtcdHedgeTest.PausedMemberAnywhereInTheList
  EtcdHedgeTest.SilentOnOneKindOfRequest)
if(NOT QUINDO_EMULATED)
  return()
endif()
# The two that start many runs at once, each run an emulated quindo and
# quindo-etcd, count as eight processors for ctest -j.
set_tests_properties(EtcdTest.SlotsAllOrNone EtcdTest.WaitersInArrivalOrder PROPERTIES PROCESSORS 8)
