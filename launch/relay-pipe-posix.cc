// The relay on macOS and the BSDs: their kernels drop a signal whose
// action is the default "ignore" (SIGCHLD) at the moment it is sent, even
// while it is blocked, so sigwait alone could miss the command's end. Here
// SA_SIGINFO handlers catch SIGCHLD and the relayed signals and write each
// to a pipe; the wait polls the pipe and relays what a process other than
// the command sent. The vfork child puts every action back before it
// execs, with the signals still blocked, so that no handler of quindo's
// ever runs in it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launch/relay-posix.h"
#include "os/clock-posix.h"
#include "os/fd-posix.h"

namespace {

// What a signal handler hands to the wait: one write to the wake pipe,
// shorter than PIPE_BUF, so records never mix.
struct Caught {
  int sig;
  int code;      // si_code: who sent it
  pid_t sender;  // si_pid
};

// The wake pipe's write end while a command runs, else -1: a signal caught
// after the end is dropped.
volatile sig_atomic_t g_wake_write = -1;

void on_signal(int sig, siginfo_t* info, void*) {
  int fd = g_wake_write;
  if (fd < 0) return;
  int saved = errno;
  Caught c = {sig, info ? info->si_code : 0, info ? info->si_pid : 0};
  // A full pipe drops the record; the wait is awake anyway and looks at the
  // command whenever it wakes.
  ssize_t n = write(fd, &c, sizeof c);
  (void)n;
  errno = saved;
}

// A pipe, both ends close-on-exec and non-blocking: a handler must never
// block on it.
bool wake_pipe(int fds[2]) {
#if defined(__APPLE__)
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0 ||
        fcntl(fds[i], F_SETFL, O_NONBLOCK) != 0) {
      int error = errno;
      close_unchecked(fds[0]);
      close_unchecked(fds[1]);
      errno = error;
      return false;
    }
  }
  return true;
#else
  return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
#endif
}

void close_pipe(RelayState* r) {
  g_wake_write = -1;
  close_unchecked(r->wake[0]);
  close_unchecked(r->wake[1]);
  r->wake[0] = r->wake[1] = -1;
}

// Reads what the handlers wrote and relays what a process other than the
// command sent.
void relay_caught(const RelayState* r, pid_t pid) {
  Caught batch[16];
  for (;;) {
    ssize_t n = read(r->wake[0], batch, sizeof batch);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (size_t i = 0; i < (size_t)n / sizeof batch[0]; ++i) {
      const Caught& c = batch[i];
      if (c.sig == SIGCHLD || !relay_sent_by_a_process(c.code) || c.sender == pid) continue;
      kill(pid, c.sig);  // ignored, because the command may have just ended
    }
    if ((size_t)n < sizeof batch) return;
  }
}

}  // namespace

bool relay_begin(RelayState* r, const char** what) {
  r->caught_count = 0;
  r->chld_changed = false;
  if (!wake_pipe(r->wake)) {
    r->wake[0] = r->wake[1] = -1;
    *what = "pipe";
    return false;
  }
  // Blocked first, so that no handler runs in the vfork child before it
  // has put the actions back.
  sigset_t caught;
  relay_caught_set(&caught);
  if (sigprocmask(SIG_BLOCK, &caught, &r->mask) != 0) {
    int error = errno;
    close_pipe(r);
    errno = error;
    *what = "sigprocmask";
    return false;
  }
  g_wake_write = r->wake[1];
  struct sigaction sa = {};
  sa.sa_sigaction = on_signal;
  sa.sa_mask = caught;
  // No SIGCHLD for a stopped command: only its end matters.
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
  for (int sig : kRelayCaught) {
    struct sigaction old;
    if (sigaction(sig, &sa, &old) != 0) {
      int error = errno;
      relay_undo(r);
      errno = error;
      *what = "sigaction";
      return false;
    }
    r->caught[r->caught_count] = sig;
    r->actions[r->caught_count++] = old;
    // A signal quindo started with ignored stays ignored, for quindo and
    // for the command (as nohup leaves SIGHUP). Not SIGCHLD: ignored, it
    // would take the command's status with it.
    if (sig != SIGCHLD && old.sa_handler == SIG_IGN && sigaction(sig, &old, nullptr) != 0) {
      int error = errno;
      relay_undo(r);
      errno = error;
      *what = "sigaction";
      return false;
    }
  }
  return true;
}

void relay_child(const RelayState* r) {
  // Results ignored, because the child can report only the exec.
  for (int i = 0; i < r->caught_count; ++i) sigaction(r->caught[i], &r->actions[i], nullptr);
  sigprocmask(SIG_SETMASK, &r->mask, nullptr);
}

bool relay_started(RelayState*, const char** what) {
  // From here on the handlers run in quindo whenever a signal comes.
  sigset_t caught;
  relay_caught_set(&caught);
  if (sigprocmask(SIG_UNBLOCK, &caught, nullptr) != 0) {
    *what = "sigprocmask";
    return false;
  }
  return true;
}

void relay_undo(RelayState* r) {
  g_wake_write = -1;
  // Results ignored, because each only restores what was set a moment ago
  // with the same calls.
  for (int i = 0; i < r->caught_count; ++i) sigaction(r->caught[i], &r->actions[i], nullptr);
  r->caught_count = 0;
  sigprocmask(SIG_SETMASK, &r->mask, nullptr);
  close_pipe(r);
}

RelayEnd relay_wait(RelayState* r, pid_t pid, int64_t timeout_ns, int* wait_status, int* error,
                    const char** what) {
  int64_t deadline = timeout_ns >= 0 ? monotonic_ns() + timeout_ns : -1;
  for (;;) {
    pid_t w = waitpid(pid, wait_status, WNOHANG);
    if (w == pid) {
      close_pipe(r);
      return kRelayEnded;
    }
    if (w < 0 && errno != EINTR) {
      *error = errno;
      *what = "waitpid";
      close_pipe(r);
      return kRelayFailed;
    }
    int ms = -1;
    if (deadline >= 0) {
      int64_t left = deadline - monotonic_ns();
      if (left <= 0) return kRelayRunning;
      int64_t left_ms = (left + 999999) / 1000000;
      ms = left_ms > INT_MAX ? INT_MAX : (int)left_ms;
    }
    struct pollfd p = {r->wake[0], POLLIN, 0};
    int n = poll(&p, 1, ms);
    if (n < 0 && errno != EINTR) {
      *error = errno;
      *what = "poll";
      close_pipe(r);
      return kRelayFailed;
    }
    if (n > 0) relay_caught(r, pid);
  }
}
