// quindo, the POSIX build: runs a command only while fewer than COUNT runs
// under NAME are under way on this machine.
//
//   quindo [OPTIONS] NAME COUNT COMMAND [ARGUMENTS...]
//
// A run slot is a lock held by an open file description on a lock file in a
// private directory (os/slots-posix.h): a run takes the lowest free one of 0 ..
// COUNT-1 (or K of them with --slots=K, all or none) without waiting, or
// with --wait joins the gate's queue and, once at its head, takes them as
// soon as they are free (gate/wait-posix.h); then it starts the command with
// the slots' descriptors (launch/run-posix.h), and turns how the command went
// into quindo's status and message. The kernel frees a slot when the last
// descriptor goes, however its holders end. A run that does not wait is
// refused while others wait, even with a slot free: they are owed it
// (os/admission-posix.h). Each
// run records who holds its slots (os/records-posix.h), which --list reads
// (gate/list-posix.h).
//
// With --etcd (or QUINDO_ETCD) the slots live on an etcd cluster instead:
// quindo hands the whole command line to the helper program quindo-etcd,
// which links the network client, so that it never loads on the local path.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "gate/exit-posix.h"
#include "gate/list-posix.h"
#include "gate/options-posix.h"
#include "gate/status-posix.h"
#include "gate/wait-posix.h"
#include "launch/run-posix.h"
#include "os/admission-posix.h"
#include "os/fd-posix.h"
#include "os/records-posix.h"
#include "os/slots-posix.h"
#include "text/messages-posix.h"

namespace {

void report(const SlotProblem& p) { pmsg_slot_problem(p); }

// The line for a run that had no slot, unless -q: why, as the admission
// rule said.
void say_no_slot(const Options& o, int32_t count, const SlotGate& g, Admission verdict) {
  if (o.quiet) return;
  if (verdict == kAdmitOwed) {
    pmsg_others_waiting(o.name, count);
  } else if (o.slots > 1) {
    pmsg_slots_short(o.name, o.slots, count, g.free_seen);
  } else {
    pmsg_no_slot(o.name, count);
  }
}

// Runs quindo-etcd with quindo's own arguments: from the folder of quindo's
// own executable, else from ../libexec/quindo beside it (an installed
// tree), else from the folder it was installed to. Never through PATH or
// the environment, which could hand the gate to another program. Returns
// only on failure. Never inlined: its 8 KiB of paths would otherwise sit in
// main's frame and push every local run a few pages further down the stack.
__attribute__((noinline)) int hand_over_to_etcd(char** argv) {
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
  // Found nowhere: the etcd mode is a package of its own, not installed here.
  if (error == ENOENT) {
    pmsg_etcd_missing();
  } else {
    pmsg_failure("quindo-etcd", error, nullptr);
  }
  return kExitOwnFailure;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int done = gate_command_line(argc, argv, &o);
  if (done >= 0) return done;
  if (o.etcd) return hand_over_to_etcd(argv);
  if (o.action == kActionList) return list_run(o.dir, o.name, o.json);
  int32_t count;
  if (!count_read(o.count, &count)) {
    pmsg_bad_count(o.count, options_wait_slip(o));
    return kExitOwnFailure;
  }
  if (o.slots > count) {
    pmsg_slots_over(o.slots_text, count);
    return kExitOwnFailure;
  }
  if (!pmsg_name_checked(o.name)) return kExitOwnFailure;
  // The large pieces of a run are static, so that main's frame stays small:
  // a run then touches a page or two of stack and only the bytes it uses of
  // these (a failure's text only on failure).
  SlotPlace place = {};
  static SlotProblem problem;
  SlotGate gate;
  if (!slot_place_open(o.dir, o.name, &place, &problem) ||
      !slot_gate_open(&place, count, o.slots, &gate, &problem)) {
    report(problem);
    return kExitOwnFailure;
  }

  // First look: a free slot is taken unless earlier runs wait for one.
  static_assert(kMaxSlotsOption <= kMaxSlotsPerRun && kMaxSlotsOption <= (int32_t)kRunSlotsMax,
                "the most slots -s allows must fit the slots and QUINDO_SLOT");
  SlotsHeld held;
  if (!slots_held_init(&held, o.slots)) {
    pmsg_failure("malloc", errno, nullptr);
    return kExitOwnFailure;
  }
  SlotTake t = slots_take(&gate, false, &held, &problem);
  if (t == kSlotFailed) {
    report(problem);
    return kExitOwnFailure;
  }
  // Taken first and asked about the queue after, so that the usual run, with
  // a slot free and no one waiting, makes one look at the queue; given back
  // when the rule says earlier runs are owed it.
  int busy = 0;
  if (t == kSlotTaken && (busy = slot_queue_busy(&gate, &problem)) < 0) {
    report(problem);
    return kExitOwnFailure;
  }
  Admission verdict = admission_rule(t == kSlotTaken ? o.slots : gate.free_seen, o.slots, busy == 1);
  if (verdict != kAdmitTake) {
    slots_release(&gate, &held);
    if (o.wait_ns == 0) {
      say_no_slot(o, count, gate, verdict);
      return o.conflict_exit_code;
    }
    WaitRequest request = {o.dir, o.name, o.wait_ns, !o.quiet && isatty(2)};
    WaitEnd end = gate_wait(request, &place, &gate, &held, &verdict, &problem);
    if (end == kWaitFailed) {
      report(problem);
      return kExitOwnFailure;
    }
    if (end == kWaitGaveUp) {
      say_no_slot(o, count, gate, verdict);
      return o.conflict_exit_code;
    }
  }
  slot_gate_close(&gate, &held);

  RunRequest request = {};
  request.command = o.command;
  request.slot_fds = held.fd;
  request.slot_fd_count = held.n_fd;
  request.slots = held.index;
  request.slot_count = (size_t)held.n;
  request.mode = o.exec ? kRunExec : o.close ? kRunClose : kRunPass;

  // Who holds the slots, for --list: one record a slot, written once they
  // are held, and tied to the slots' own descriptors (the command gets
  // nothing more for them). Best effort: a run that cannot be recorded
  // still runs.
  // Room for a few records in place, as for the slots themselves.
  RecordHeld records_in_place[kSlotsInPlace];
  RecordHeld* records = records_in_place;
  if (held.n > kSlotsInPlace) records = (RecordHeld*)malloc((size_t)held.n * sizeof *records);
  pid_t self = getpid();
  RecordInfo info = {0, count, o.name, o.command, self, request.mode == kRunExec ? self : 0,
                     place.euid, record_now()};
  for (int32_t i = 0; records && i < held.n; ++i) {
    info.slot = held.index[i];
    record_hold(&place, &info, held.fd[i < held.n_fd ? i : 0], &records[i]);
  }
  // With --exec the directory closes itself (close-on-exec).
  if (request.mode != kRunExec) slot_place_close(&place);

  static RunChild child;
  RunResult r = run_start(request, &child);
  if (r.end == kRunRunning) {
    for (int32_t i = 0; records && i < held.n; ++i) record_note_command(&records[i], child.pid);
    r = run_wait(&child, -1);
  }
  int end_signal = 0;
  int status = gate_run_status(r, o.command[0], &end_signal);
  return end_signal ? run_end_like(end_signal) : status;
}
