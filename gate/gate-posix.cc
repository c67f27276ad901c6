// quindo, the POSIX build: runs a command only while fewer than COUNT runs
// under NAME are under way on this machine.
//
//   quindo [OPTIONS] NAME COUNT COMMAND [ARGUMENTS...]
//
// A run slot is a lock held by an open file description on a lock file in a
// private directory (os/slots.h): a run takes the lowest free one of 0 ..
// COUNT-1 without waiting, or waits with --wait, then starts the command
// with the slot's descriptor (launch/run-posix.h). The kernel frees the slot
// when the last descriptor goes, however its holders end. Each run records
// who holds its slot (os/records-posix.h), which --list reads
// (gate/list-posix.h).
#include <errno.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include "gate/list-posix.h"
#include "gate/messages-posix.h"
#include "gate/options-posix.h"
#include "launch/run-posix.h"
#include "os/records-posix.h"
#include "os/slots.h"

namespace {

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);  // ignored, because it cannot fail here
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t wall_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);  // ignored, because it cannot fail here
  return (int64_t)ts.tv_sec;
}

// A pause between looks at the slots: 10 to 20 ms, varied so that waiters
// started together do not look together.
void pause_briefly(uint32_t* seed, int64_t at_most_ns) {
  if (*seed == 0) *seed = ((uint32_t)getpid() ^ (uint32_t)now_ns()) | 1u;
  *seed = *seed * 1103515245u + 12345u;
  int64_t ns = 10000000 + (int64_t)((*seed >> 8) % 10000000);
  if (ns > at_most_ns) ns = at_most_ns;
  struct timespec ts = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void report(const SlotProblem& p) { pmsg_failure(p.subject, p.error, p.text); }

// The command's pid into the run's record, once it has started.
void note_started(pid_t pid, void* ctx) { record_note_command((const RecordHeld*)ctx, pid); }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  options_read(argc, argv, &o);
  switch (o.action) {
    case kActionHelp:
      return pmsg_help() ? 0 : kExitOwnFailure;
    case kActionVersion:
      return pmsg_version() ? 0 : kExitOwnFailure;
    case kActionUsage:
      pmsg_usage_error(o.error, options_error_subject(o));
      return kExitOwnFailure;
    case kActionList:
      return list_run(o.dir, o.name, o.json);
    case kActionRun:
      break;
  }
  int32_t count;
  if (!count_read(o.count, &count)) {
    pmsg_bad_count(o.count);
    return kExitOwnFailure;
  }
  if (!*o.name) {
    pmsg_failure("", 0, "empty name");
    return kExitOwnFailure;
  }
  SlotPlace place;
  if (name_encode(o.name, place.enc, sizeof place.enc) > kMaxEncodedName) {
    pmsg_failure("", 0, "name too long");
    return kExitOwnFailure;
  }
  SlotProblem problem;
  if (!slot_place_open(o.dir, &place, &problem)) {
    report(problem);
    return kExitOwnFailure;
  }

  int64_t deadline = o.wait_ns > 0 ? now_ns() + o.wait_ns : 0;
  uint32_t seed = 0;  // set on the first pause
  int slot_fd = -1;
  int32_t slot = -1;
  for (;;) {
    SlotTake t = slots_try_take(&place, count, &slot_fd, &slot, &problem);
    if (t == kSlotTaken) break;
    if (t == kSlotFailed) {
      report(problem);
      return kExitOwnFailure;
    }
    int64_t left = INT64_MAX;
    if (o.wait_ns != kWaitForever) {
      left = o.wait_ns == 0 ? 0 : deadline - now_ns();
      if (left <= 0) {
        if (!o.quiet) pmsg_no_slot(o.name, count);
        return o.conflict_exit_code;
      }
    }
    pause_briefly(&seed, left);
  }
  RunMode mode = o.exec ? kRunExec : o.close ? kRunClose : kRunPass;
  // Who holds the slot, for --list: written once the slot is held, and held
  // the way the slot is (the command inherits it unless --close). Best
  // effort: a run that cannot be recorded still runs.
  RecordInfo info = {slot, count, o.name, o.command, getpid(),
                     mode == kRunExec ? getpid() : 0, place.euid, wall_seconds()};
  RecordHeld held;
  record_hold(&place, &info, mode != kRunClose, &held);
  close(place.dir_fd);  // ignored, because only reads were done on it

  RunStarted started = {note_started, &held};
  return run_command(o.command, slot_fd, mode, &started);
}
