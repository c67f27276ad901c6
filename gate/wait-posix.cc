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
#include "text/messages-posix.h"
#include "text/text-posix.h"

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

// How often the waiting line is written again.
constexpr int64_t kLineEveryNs = 500000000;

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
// before the block began. The same alarm wakes a run that shows its waiting
// line, to rewrite it. Put back as it was before the command starts.
struct Deadline {
  int64_t at;  ///< CLOCK_MONOTONIC ns; 0: none
  bool armed;
  struct sigaction old_action;
  sigset_t old_mask;
};

// Sets the alarm for the time limit, or for `tick_at` (CLOCK_MONOTONIC ns;
// 0: none) when that comes first.
bool deadline_set(const Deadline& d, int64_t tick_at) {
  int64_t at = d.at;
  if (tick_at && (!at || tick_at < at)) at = tick_at;
  if (!at) return true;
  int64_t ns = at - monotonic_ns();
  if (ns < 1000) ns = 1000;
  struct itimerval it = {};
  it.it_interval.tv_usec = 2000;
  it.it_value.tv_sec = (time_t)(ns / 1000000000);
  it.it_value.tv_usec = (suseconds_t)(ns % 1000000000 / 1000);
  return setitimer(ITIMER_REAL, &it, nullptr) == 0;
}

// `ticks`: the alarm will also be set for the waiting line.
bool deadline_arm(Deadline* d, int64_t wait_ns, bool ticks) {
  d->armed = false;
  d->at = 0;
  if (wait_ns != kWaitForever) d->at = monotonic_ns() + wait_ns;
  if (!d->at && !ticks) return true;
  struct sigaction sa = {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: a blocked call returns EINTR
  sigemptyset(&sa.sa_mask);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  if (sigaction(SIGALRM, &sa, &d->old_action) != 0) return false;
  if (sigprocmask(SIG_UNBLOCK, &alarm, &d->old_mask) != 0) return false;
  d->armed = true;
  return deadline_set(*d, 0);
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

// The waiting line, when it is due: written, and the alarm set for the next.
void line_update(const WaitRequest& w, const Deadline& deadline, int64_t began,
                 int64_t* next_line) {
  int64_t now = monotonic_ns();
  if (!w.line || now < *next_line) return;
  int64_t left_s = -1;
  if (deadline.at) left_s = deadline.at > now ? (deadline.at - now + 999999999) / 1000000000 : 0;
  pmsg_waiting_line(w.name, (now - began) / 1000000000, left_s);
  while (*next_line <= now) *next_line += kLineEveryNs;
  // Ignored: without the alarm the line is written again less often, when
  // something else wakes the run.
  (void)deadline_set(deadline, *next_line);
}

WaitEnd wait_steps(const WaitRequest& w, const Deadline& deadline, SlotPlace* place,
                   SlotGate* gate, SlotsHeld* held, Admission* verdict, SlotProblem* problem) {
  WaitState state = kJoining;
  int quick = 0;  // quick looks left at the head
  int64_t began = monotonic_ns(), next_line = began;
  for (;;) {
    line_update(w, deadline, began, &next_line);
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
  if (!deadline_arm(&deadline, request.wait_ns, request.line)) {
    int error = errno;
    deadline_disarm(&deadline);
    text_join(problem->subject, sizeof problem->subject, "setitimer", "");
    problem->error = error;
    problem->why = kSlotErrno;
    return kWaitFailed;
  }
  WaitEnd end = wait_steps(request, deadline, place, gate, held, verdict, problem);
  deadline_disarm(&deadline);
  // Gone before the command's output or the run's last word.
  if (request.line) pmsg_waiting_erase();
  return end;
}
