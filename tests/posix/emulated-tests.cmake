# Read by ctest after the discovered tests (TEST_INCLUDE_FILES): the tests
# that measure time get the label "timing" (ctest -LE timing leaves them
# out). Under an emulator (QUINDO_EMULATED: qemu-user for the arm64 cross
# build) those are disabled, for an emulated machine's times say nothing of
# a real one's, and so are the tests that meet the emulator's own limits,
# each group with its reason.
include(${CMAKE_CURRENT_LIST_DIR}/not-emulated.cmake)
quindo_timing_tests(WaitTest.WaitTiming WaitTest.RefusedRunsDoNotStarveAWaiter SlotsTest.WaitMode)
if(NOT QUINDO_EMULATED)
  return()
endif()

# qemu-user runs vfork as fork: the child's report of an execve that failed
# never reaches quindo's memory, so quindo sees the child end with 127.
quindo_not_emulated("qemu-user's vfork is a fork"
  PosixRun.StartThenWaitWithALimitThenKill
  PosixTest.StatusesAndMessagesOfTheCommandLine
  PosixTest.PathSearch
  PosixTest.AScriptWithoutAHashBangLineGetsExactlyItsArguments
  PosixTest.NoProcessForTheCommandIsQuindosOwnFailure
  PosixTest.AStandardErrorWithNoReaderDoesNotEndQuindo)
# Debian's cross C library (libc6-arm64-cross) has no gconv modules, so
# iconv cannot convert the Japanese messages.
quindo_not_emulated("no gconv modules in the cross C library"
  PosixTest.MessagesInBothLanguages
  PosixTest.TheReasonIsTheSystemsTextInTheLocale
  WaitTest.SlotsOptionAndItsMessages)
# qemu-user sets its own signal actions, and reports a signal that ends
# the emulated program itself.
quindo_not_emulated("qemu-user's own signal handling"
  PosixTest.SignalsIgnoredOrBlockedWhenQuindoStarts
  PosixTest.TheTerminalsInterruptsReachTheCommandOnce)
# LD_PRELOAD reaches the emulator's own loader too, which cannot load the
# target's library and says so on standard error.
quindo_not_emulated("LD_PRELOAD is read by the emulator's loader too"
  SlotsTest.AReplacedLockFileIsTakenAgain)
