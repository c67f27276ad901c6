// quindo, the POSIX build: runs a command only while fewer than COUNT runs
// under NAME are under way on this machine.
//
//   quindo [OPTIONS] NAME COUNT COMMAND [ARGUMENTS...]
//
// A run slot is a lock held by an open file description on a lock file in a
// private directory (os/slots.h): a run takes the lowest free one of 0 ..
// COUNT-1 without waiting, or waits with --wait, then starts the command
// with the slot's descriptor (launch/run-posix.h), and turns how the command
// went into quindo's status and message. The kernel frees the slot when the
// last descriptor goes, however its holders end.
//
// With --etcd (or QUINDO_ETCD) the slots live on an etcd cluster instead:
// quindo hands the whole command line to the helper program quindo-etcd,
// which links libcurl, so that the network client never loads on the local
// path (linking libcurl alone makes a program start ten times slower).
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "gate/messages-posix.h"
#include "gate/options-posix.h"
#include "launch/run-posix.h"
#include "os/fd-posix.h"
#include "os/slots.h"

namespace {

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);  // ignored, because it cannot fail here
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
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

// Runs quindo-etcd with quindo's own arguments: from the folder of quindo's
// own executable, else from ../libexec/quindo beside it (an installed
// tree), else from the folder it was installed to. Never through PATH or
// the environment, which could hand the gate to another program. Returns
// only on failure.
int hand_over_to_etcd(char** argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  int error = ENOENT;
  char path[PATH_MAX + 64];
  if (n > 0) {
    self[n] = '\0';
    char* slash = strrchr(self, '/');
    if (slash) *slash = '\0';
    static const char* const kBeside[] = {"/quindo-etcd", "/../libexec/quindo/quindo-etcd"};
    for (const char* rel : kBeside) {
      if ((size_t)snprintf(path, sizeof path, "%s%s", self, rel) >= sizeof path) continue;
      execv(path, argv);
      if (errno != ENOENT) error = errno;
    }
  }
  execv(QUINDO_ETCD_HELPER, argv);
  if (errno != ENOENT) error = errno;
  pmsg_failure("quindo-etcd", error, nullptr);
  return kExitOwnFailure;
}

// quindo's status for how the command went, with its message when it did
// not start.
int run_status(const RunResult& r, const char* command) {
  switch (r.end) {
    case kRunExited:
      return r.status;
    case kRunSignaled:
      return run_end_like(r.status);
    case kRunNotFound:
      pmsg_not_started(command, r.error);
      return kExitNotFound;
    case kRunCannotRun:
      pmsg_not_started(command, r.error);
      return kExitCannotRun;
    case kRunOwnFailure:
      pmsg_failure(r.what, r.error, nullptr);
      return kExitOwnFailure;
    case kRunRunning:
      break;
  }
  pmsg_failure("", 0, "the command is still running");
  return kExitOwnFailure;
}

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
      pmsg_usage_error(o.error, options_error_subject(o), o.error_note);
      return kExitOwnFailure;
    case kActionRun:
    case kActionList:
      break;
  }
  options_use_etcd(&o, o.etcd ? o.etcd : getenv("QUINDO_ETCD"));
  if (o.action == kActionUsage) {
    pmsg_usage_error(o.error, options_error_subject(o), o.error_note);
    return kExitOwnFailure;
  }
  if (o.etcd) return hand_over_to_etcd(argv);
  if (o.action == kActionList) {
    pmsg_usage_error("--list needs --etcd or QUINDO_ETCD", nullptr, nullptr);
    return kExitOwnFailure;
  }
  int32_t slots = 1;
  if (o.slots && (!count_read(o.slots, &slots) || slots != 1)) {
    pmsg_usage_error("--slots above 1 needs --etcd or QUINDO_ETCD", nullptr, nullptr);
    return kExitOwnFailure;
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
  SlotProblem problem;
  if (!slot_place_open(o.dir, o.name, &place, &problem)) {
    report(problem);
    return kExitOwnFailure;
  }

  int64_t deadline = o.wait_ns > 0 ? now_ns() + o.wait_ns : 0;
  uint32_t seed = 0;  // set on the first pause
  int slot_fd = -1;
  int32_t slot = 0;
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
  close_unchecked(place.dir_fd);

  char slot_list[kRunSlotListSize];
  if (!run_slot_list(&slot, 1, slot_list, sizeof slot_list)) {
    pmsg_failure("QUINDO_SLOT", 0, "slot list too long");
    return kExitOwnFailure;
  }
  RunRequest request = {};
  request.command = o.command;
  request.slot_fds = &slot_fd;
  request.slot_fd_count = 1;
  request.slot_list = slot_list;
  request.mode = o.exec ? kRunExec : o.close ? kRunClose : kRunPass;
  return run_status(run_command(request), o.command[0]);
}
