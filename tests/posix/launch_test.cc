// The run API in quindo's own process: a split start and wait with a time
// limit, the command signalled by its pid, and the slot list.
#include "launch/run-posix.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(PosixRun, StartThenWaitWithALimitThenKill) {
  char sleep_path[] = "/bin/sleep", secs[] = "20";
  char* command[] = {sleep_path, secs, nullptr};
  // The count below is 0, so this -1 only fills the array and names no descriptor to pass on.
  int no_fds[1] = {-1};
  RunRequest request = {};
  request.command = command;
  request.slot_fds = no_fds;
  request.slot_fd_count = 0;
  const int32_t slot = 0;
  request.slots = &slot;
  request.slot_count = 1;
  request.mode = kRunClose;
  request.parent_death_signal = true;
  RunChild child;
  RunResult r = run_start(request, &child);
  ASSERT_EQ(r.end, kRunRunning) << r.what << ": " << r.error;
  ASSERT_GT(child.pid, 0);
  // The limit runs out long before the 20-second sleep does, so the result is still kRunRunning
  // and the child must stay valid for the kill and the second wait.
  r = run_wait(&child, 50 * 1000000);
  EXPECT_EQ(r.end, kRunRunning);
  ASSERT_EQ(kill(child.pid, SIGTERM), 0);
  // Sending SIGTERM does not collect the child; this wait does, and it reports the signal's number
  // in status.
  r = run_wait(&child, -1);
  EXPECT_EQ(r.end, kRunSignaled);
  EXPECT_EQ(r.status, SIGTERM);

  char missing[] = "/nonexistent/x";
  // request.command points at this array, so the request sees the new path without being filled in
  // again. The old argument "20" stays behind it.
  command[0] = missing;
  r = run_start(request, &child);
  EXPECT_EQ(r.end, kRunNotFound);
  EXPECT_EQ(r.error, ENOENT);
}

TEST(PosixRun, SlotList) {
  char out[32];
  const int32_t one[] = {3}, two[] = {0, 1}, big[] = {7, 2147483646};
  ASSERT_TRUE(run_slot_list(one, 1, out, sizeof out));
  EXPECT_STREQ(out, "3");
  ASSERT_TRUE(run_slot_list(two, 2, out, sizeof out));
  EXPECT_STREQ(out, "0,1");
  ASSERT_TRUE(run_slot_list(big, 2, out, sizeof out));
  EXPECT_STREQ(out, "7,2147483646");
  EXPECT_FALSE(run_slot_list(big, 2, out, 12));  // one byte short
  EXPECT_TRUE(run_slot_list(big, 2, out, 13));
}

}  // namespace
