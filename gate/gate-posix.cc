// quindo, the POSIX build: runs a command only while fewer than COUNT runs
// under NAME are under way on this machine.
//
//   quindo [OPTIONS] NAME COUNT COMMAND [ARGUMENTS...]
//
// A run slot is a lock held by an open file description on a lock file in a
// private directory (os/slots-posix.h): a run takes the lowest free one of 0 ..
// COUNT-1 (or K of them with --slots=K, all or none) without waiting, or
// with --wait joins the gate's queue and, once at its head, takes them as
// soon as they are free; then it starts the command with the slots'
// descriptors (launch/run-posix.h), and turns how the command went into
// quindo's status and message. The kernel frees a slot when the last
// descriptor goes, however its holders end. A run that does not wait is
// refused while others wait, even with a slot free: they are owed it. Each
// run records who holds its slots (os/records-posix.h), which --list reads
// (gate/list-posix.h).
//
// With --etcd (or QUINDO_ETCD) the slots live on an etcd cluster instead:
// quindo hands the whole command line to the helper program quindo-etcd,
// which links the network client, so that it never loads on the local path.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "gate/list-posix.h"
#include "gate/messages-posix.h"
#include "gate/options-posix.h"
#include "gate/status-posix.h"
#include "launch/run-posix.h"
#include "os/clock-posix.h"
#include "os/fd-posix.h"
#include "os/records-posix.h"
#include "os/slots-posix.h"
#include "os/sys-posix.h"

namespace {

// How often the head of the queue checks, with nothing heard, that its lock
// directory is still the one the path names.
constexpr int64_t kRecheckNs = 1000000000;

// How many times the lock directory, found half removed, is opened again.
constexpr int kReopenRetries = 16;

void report(const SlotProblem& p) { pmsg_failure(p.subject, p.error, p.text); }

void on_alarm(int) {}

// The time limit of a wait: SIGALRM interrupts whatever blocks (a lock, a
// poll) when it is reached, and again every 2 ms after, in case it came just
// before the block began. Put back as it was before the command starts.
struct Deadline {
  int64_t at;  ///< CLOCK_MONOTONIC ns; 0: none
  bool armed;
  struct sigaction old_action;
  sigset_t old_mask;
};

bool deadline_arm(Deadline* d, int64_t wait_ns) {
  d->armed = false;
  d->at = 0;
  if (wait_ns == kWaitForever) return true;
  d->at = monotonic_ns() + wait_ns;
  struct sigaction sa = {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: a blocked call returns EINTR
  sigemptyset(&sa.sa_mask);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  if (sigaction(SIGALRM, &sa, &d->old_action) != 0) return false;
  if (sigprocmask(SIG_UNBLOCK, &alarm, &d->old_mask) != 0) return false;
  d->armed = true;
  struct itimerval it = {};
  it.it_interval.tv_usec = 2000;
  it.it_value.tv_sec = (time_t)(wait_ns / 1000000000);
  it.it_value.tv_usec = (suseconds_t)(wait_ns % 1000000000 / 1000);
  if (it.it_value.tv_sec == 0 && it.it_value.tv_usec == 0) it.it_value.tv_usec = 1;
  return setitimer(ITIMER_REAL, &it, nullptr) == 0;
}

void deadline_disarm(Deadline* d) {
  if (!d->armed) return;
  struct itimerval off = {};
  // Ignored: these only undo what deadline_arm did, with values it had.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigprocmask(SIG_SETMASK, &d->old_mask, nullptr);
  sigaction(SIGALRM, &d->old_action, nullptr);
  d->armed = false;
}

// Nanoseconds left of the wait (INT64_MAX without limit); 0 or less: over.
int64_t left_ns(const Deadline& d) { return d.at ? d.at - monotonic_ns() : INT64_MAX; }

// The line for a run that had no slot, unless -q.
void say_no_slot(const Options& o, int32_t count, const SlotGate& g, bool others) {
  if (o.quiet) return;
  if (others) {
    pmsg_others_waiting(o.name, count);
  } else if (o.slots > 1) {
    pmsg_slots_short(o.name, o.slots, count, g.free_seen);
  } else {
    pmsg_no_slot(o.name, count);
  }
}

// Opens the place and the gate again after the lock directory was removed.
// While `rm -rf` is still at work, the folder found may vanish before the
// lock file is made in it (ENOENT): then after a pause, again.
bool reopen(const char* dir, const char* name, int32_t count, int32_t k, SlotPlace* place,
            SlotGate* gate, SlotProblem* problem) {
  for (int attempt = 0;; ++attempt) {
    bool placed = slot_place_open(dir, name, place, problem);
    if (placed && slot_gate_open(place, count, k, gate, problem)) return true;
    if (placed) close_unchecked(place->dir_fd);
    if (problem->error != ENOENT || attempt == kReopenRetries) return false;
    struct timespec ts = {0, 10000000};
    nanosleep(&ts, nullptr);  // ignored: an early end only looks sooner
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
    pmsg_bad_count(o.count);
    return kExitOwnFailure;
  }
  if (o.slots > count) {
    pmsg_usage_error("more slots than COUNT", o.slots_text, nullptr);
    return kExitOwnFailure;
  }
  if (!*o.name) {
    pmsg_failure("", 0, "empty name");
    return kExitOwnFailure;
  }
  // The large pieces of a run are static, so that main's frame stays small:
  // a run then touches a page or two of stack and only the bytes it uses of
  // these (a path's start, a failure's text only on failure).
  static SlotPlace place;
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
  bool others = false;
  if (t == kSlotTaken) {
    int busy = slot_queue_busy(&gate, &problem);
    if (busy < 0) {
      report(problem);
      return kExitOwnFailure;
    }
    others = busy == 1;
    if (others) slots_release(&gate, &held);
  }
  if (t != kSlotTaken || others) {
    if (o.wait_ns == 0) {
      say_no_slot(o, count, gate, others);
      return o.conflict_exit_code;
    }
    // The wait: into the queue, then at its head until the slots are free.
    Deadline deadline;
    if (!deadline_arm(&deadline, o.wait_ns)) {
      pmsg_failure("setitimer", errno, nullptr);
      return kExitOwnFailure;
    }
    bool is_head = false;
    bool look = true;  // at the slots, on the next round at the head
    SlotTurn turn = slot_queue_join(&gate, &problem);
    for (;;) {
      // A failure because the folder was being removed under the run (a
      // file it made vanished) is no failure: the folder is made anew.
      bool stale = false;
      if (turn == kTurnFailed || t == kSlotFailed) {
        if (slot_gate_current(&gate)) {
          report(problem);
          return kExitOwnFailure;
        }
        stale = true;
      } else if (turn == kTurnInterrupted) {
        if (left_ns(deadline) <= 0) {
          say_no_slot(o, count, gate, !is_head);
          return o.conflict_exit_code;
        }
        turn = gate.ticket < 0 ? slot_queue_join(&gate, &problem)
                               : slot_queue_turn(&gate, &problem);
        continue;
      }
      if (!stale && !is_head) {
        turn = slot_queue_turn(&gate, &problem);
        if (turn != kTurnHead) continue;
        is_head = true;
        look = true;
        slot_watch_start(&gate);
      }
      if (stale || !slot_gate_current(&gate)) {
        // The lock directory or file was removed: its holders are out of
        // reach now. Open it again, made anew, and wait there, at the end of
        // its queue.
        slot_gate_close(&gate, nullptr);
        close_unchecked(place.dir_fd);
        if (!reopen(o.dir, o.name, count, o.slots, &place, &gate, &problem)) {
          report(problem);
          return kExitOwnFailure;
        }
        is_head = false;
        t = kSlotBusy;
        turn = slot_queue_join(&gate, &problem);
        continue;
      }
      if (look) {
        t = slots_take(&gate, true, &held, &problem);
        if (t == kSlotTaken) break;
        if (t == kSlotFailed) continue;
      }
      int64_t left = left_ns(deadline);
      if (left <= 0) {
        say_no_slot(o, count, gate, false);
        return o.conflict_exit_code;
      }
      int heard = slot_watch_wait(&gate, left < kRecheckNs ? left : kRecheckNs);
      if (heard < 0) turn = kTurnInterrupted;
      look = heard != 0;
    }
    deadline_disarm(&deadline);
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
  // are held, and held the way the slots are (the command inherits them
  // unless --close). Best effort: a run that cannot be recorded still runs.
  // Room for a few records in place, as for the slots themselves.
  RecordHeld records_in_place[kSlotsInPlace];
  RecordHeld* records = records_in_place;
  if (held.n > kSlotsInPlace) records = (RecordHeld*)malloc((size_t)held.n * sizeof *records);
  pid_t self = sys_getpid();
  RecordInfo info = {0, count, o.name, o.command, self, request.mode == kRunExec ? self : 0,
                     place.euid, record_now()};
  for (int32_t i = 0; records && i < held.n; ++i) {
    info.slot = held.index[i];
    record_hold(&place, &info, held.fd[i < held.n_fd ? i : 0], request.mode != kRunClose,
                &records[i]);
  }
  // With --exec the directory closes itself (close-on-exec).
  if (request.mode != kRunExec) close_unchecked(place.dir_fd);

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
