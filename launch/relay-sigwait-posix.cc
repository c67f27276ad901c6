// The relay on Linux: SIGCHLD and the relayed signals are blocked from
// before the command starts until quindo ends, and the wait takes them one
// by one with sigtimedwait. Linux keeps a blocked signal pending whatever
// its action (SIGCHLD at its default "ignore" included), so no handler is
// installed: the command starts with quindo's actions as they were, and
// the vfork child has only the mask to put back.
//
// Ignored signals are the exception on the way out: one that quindo started
// with ignored is still taken by the wait (it was blocked when sent), and
// dropped there after a look at its action. SIGCHLD ignored would have the
// kernel reap the command, status and all: it is set to the default for
// quindo and put back to ignored in the child.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include "launch/relay-posix.h"
#include "os/clock-posix.h"

namespace {

// Whether quindo ignores `sig` now, as it started: its action is never
// changed here, so now is then.
bool ignored(int sig) {
  struct sigaction now;
  return sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

}  // namespace

bool relay_begin(RelayState* r, const char** what) {
  r->wake[0] = r->wake[1] = -1;
  r->caught_count = 0;
  r->chld_changed = false;
  sigset_t caught;
  relay_caught_set(&caught);
  if (sigprocmask(SIG_BLOCK, &caught, &r->mask) != 0) {
    *what = "sigprocmask";
    return false;
  }
  struct sigaction chld;
  if (sigaction(SIGCHLD, nullptr, &chld) != 0) {
    int error = errno;
    sigprocmask(SIG_SETMASK, &r->mask, nullptr);  // ignored: it restores what just worked
    errno = error;
    *what = "sigaction";
    return false;
  }
  if (chld.sa_handler == SIG_IGN || (chld.sa_flags & SA_NOCLDWAIT)) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    if (sigaction(SIGCHLD, &dfl, &r->chld_action) != 0) {
      int error = errno;
      sigprocmask(SIG_SETMASK, &r->mask, nullptr);  // ignored, as above
      errno = error;
      *what = "sigaction";
      return false;
    }
    r->chld_changed = true;
  }
  return true;
}

void relay_child(const RelayState* r) {
  // Results ignored, because the child can report only the exec.
  if (r->chld_changed) sigaction(SIGCHLD, &r->chld_action, nullptr);
  sigprocmask(SIG_SETMASK, &r->mask, nullptr);
}

bool relay_started(RelayState*, const char**) { return true; }

void relay_undo(RelayState* r) {
  // Results ignored, because each only restores what relay_begin set a
  // moment ago with the same calls.
  if (r->chld_changed) sigaction(SIGCHLD, &r->chld_action, nullptr);
  r->chld_changed = false;
  sigprocmask(SIG_SETMASK, &r->mask, nullptr);
}

RelayEnd relay_wait(RelayState*, pid_t pid, int64_t timeout_ns, int* wait_status, int* error,
                    const char** what) {
  sigset_t caught;
  relay_caught_set(&caught);
  int64_t deadline = timeout_ns >= 0 ? monotonic_ns() + timeout_ns : -1;
  for (;;) {
    siginfo_t info;
    int sig;
    if (deadline < 0) {
      sig = sigwaitinfo(&caught, &info);
    } else {
      int64_t left = deadline - monotonic_ns();
      if (left < 0) left = 0;
      struct timespec ts = {(time_t)(left / 1000000000), (long)(left % 1000000000)};
      sig = sigtimedwait(&caught, &info, &ts);
    }
    if (sig < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return kRelayRunning;
      *error = errno;
      *what = "sigtimedwait";
      return kRelayFailed;
    }
    if (sig == SIGCHLD) {
      // Also for a command that stopped or went on, and for a SIGCHLD left
      // pending from before: only an end is an end.
      pid_t w;
      while ((w = waitpid(pid, wait_status, WNOHANG)) < 0 && errno == EINTR) {
      }
      if (w == pid) return kRelayEnded;
      if (w < 0) {
        *error = errno;
        *what = "waitpid";
        return kRelayFailed;
      }
      continue;
    }
    if (!relay_sent_by_a_process(info.si_code) || info.si_pid == pid || ignored(sig)) continue;
    kill(pid, sig);  // ignored, because the command may have just ended
  }
}
