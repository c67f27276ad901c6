#include "gate/wait-posix.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "gate/options-posix.h"
#include "os/clock-posix.h"
#include "os/fd-posix.h"

namespace {

// How long the head waits, with nothing heard, before it looks at the slots
// anyway (and sees that its lock directory is still the one the path names).
constexpr int64_t kRecheckNs = 1000000000;

// How many quick looks follow a sign that found the slots still held, and
// the pause before each: 1, 1, 2, 2, 4, 4 ms, then 8 ms (about 94 ms in all).
// The release that the sign announced comes microseconds after it, unless
// the releasing process is kept from the processor for a while.
constexpr int kQuickLooks = 16;
constexpr int64_t kQuickPauseMaxNs = 8000000;

int64_t quick_pause_ns(int looks_left) {
  int done = kQuickLooks - looks_left;
  int64_t ns = INT64_C(1000000) << (done / 2 < 3 ? done / 2 : 3);
  return ns < kQuickPauseMaxNs ? ns : kQuickPauseMaxNs;
}

// How many times the lock directory, found half removed, is opened again.
constexpr int kReopenRetries = 16;

// The states of a wait (gate/wait-posix.h).
enum WaitState {
  kJoining,
  kQueued,
  kHead,
  kMoving,
};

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

// Opens the place and the gate again after the lock directory was removed.
// While `rm -rf` is still at work, the folder found may vanish before the
// lock file is made in it (ENOENT): then after a pause, again.
bool reopen(const WaitRequest& w, SlotPlace* place, SlotGate* gate, SlotProblem* problem) {
  int32_t count = gate->count, k = gate->k;
  for (int attempt = 0;; ++attempt) {
    bool placed = slot_place_open(w.dir, w.name, place, problem);
    if (placed && slot_gate_open(place, count, k, gate, problem)) return true;
    if (placed) close_unchecked(place->dir_fd);
    if (problem->error != ENOENT || attempt == kReopenRetries) return false;
    struct timespec ts = {0, 10000000};
    nanosleep(&ts, nullptr);  // ignored: an early end only looks sooner
  }
}

// The verdict of a run that gives up behind other waiters (or before it had
// its place): it looks at the slots without taking any, so that it says
// "already COUNT running" when none is free rather than blame the others.
Admission verdict_behind(SlotGate* gate, SlotProblem* problem) {
  int32_t free = slots_free(gate, problem);
  // A look that failed leaves the others as the reason: the run is behind them.
  if (free < 0) free = gate->k;
  gate->free_seen = free < gate->k ? free : gate->k - 1;
  return admission_rule(free, gate->k, true);
}

WaitEnd wait_steps(const WaitRequest& w, const Deadline& deadline, SlotPlace* place,
                   SlotGate* gate, SlotsHeld* held, Admission* verdict, SlotProblem* problem) {
  WaitState state = kJoining;
  int quick = 0;  // quick looks left at the head
  for (;;) {
    switch (state) {
      case kJoining:
      case kQueued: {
        SlotTurn turn =
            state == kJoining ? slot_queue_join(gate, problem) : slot_queue_turn(gate, problem);
        if (turn == kTurnFailed) {
          // A failure because the folder was being removed under the run (a
          // file it made vanished) is no failure: the folder is made anew.
          if (slot_gate_current(gate)) return kWaitFailed;
          state = kMoving;
        } else if (turn == kTurnInterrupted) {
          if (left_ns(deadline) <= 0) {
            *verdict = verdict_behind(gate, problem);
            return kWaitGaveUp;
          }
        } else if (state == kJoining) {
          state = kQueued;
        } else {
          // Watching before the first look, so that nothing freed after it
          // goes unheard.
          slot_watch_start(gate);
          quick = 0;
          state = kHead;
        }
        break;
      }
      case kHead: {
        if (!slot_gate_current(gate)) {
          state = kMoving;
          break;
        }
        SlotTake t = slots_take(gate, true, held, problem);
        if (t == kSlotTaken) return kWaitTaken;
        if (t == kSlotFailed) {
          if (slot_gate_current(gate)) return kWaitFailed;
          state = kMoving;
          break;
        }
        int64_t left = left_ns(deadline);
        if (left <= 0) {
          *verdict = admission_rule(gate->free_seen, gate->k, false);
          return kWaitGaveUp;
        }
        int64_t ns = quick > 0 ? quick_pause_ns(quick) : kRecheckNs;
        int heard = slot_watch_wait(gate, left < ns ? left : ns);
        // Whatever ended the wait, the next round looks.
        if (heard > 0) {
          quick = kQuickLooks;
        } else if (quick > 0) {
          --quick;
        }
        break;
      }
      case kMoving:
        // The lock directory or file was removed: its holders are out of
        // reach now. Open it again, made anew, and wait there, at the end of
        // its queue.
        slot_gate_close(gate, nullptr);
        close_unchecked(place->dir_fd);
        if (!reopen(w, place, gate, problem)) return kWaitFailed;
        state = kJoining;
        break;
    }
  }
}

}  // namespace

WaitEnd gate_wait(const WaitRequest& request, SlotPlace* place, SlotGate* gate, SlotsHeld* held,
                  Admission* verdict, SlotProblem* problem) {
  *verdict = kAdmitShort;
  Deadline deadline;
  if (!deadline_arm(&deadline, request.wait_ns)) {
    int error = errno;
    deadline_disarm(&deadline);
    slot_text_join(problem->subject, sizeof problem->subject, "setitimer", "");
    problem->error = error;
    problem->text[0] = '\0';
    return kWaitFailed;
  }
  WaitEnd end = wait_steps(request, deadline, place, gate, held, verdict, problem);
  deadline_disarm(&deadline);
  return end;
}
