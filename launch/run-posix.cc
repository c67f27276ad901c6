// Starting the command of the POSIX quindo: execvp's search, the
// environment with QUINDO_SLOT, vfork and execve, the relaying of signals
// while the command runs, and ending quindo like the command.
#include "launch/run-posix.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "os/fd-posix.h"

extern char** environ;

namespace {

// The signals relayed to the command while it runs, and SIGCHLD, which
// tells that it ended: all of them are caught by on_signal.
const int kCaught[] = {SIGCHLD, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGINT, SIGQUIT};
constexpr int kCaughtCount = (int)(sizeof kCaught / sizeof kCaught[0]);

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

// Whether a process sent the signal (kill, sigqueue, tkill), rather than
// the kernel (the terminal's Ctrl+C and Ctrl+\, a child's end).
bool sent_by_a_process(int code) {
  if (code == SI_USER || code == SI_QUEUE) return true;
#ifdef SI_TKILL
  if (code == SI_TKILL) return true;
#endif
#ifdef SI_LWP
  if (code == SI_LWP) return true;  // the BSDs' thr_kill, their tkill
#endif
  return false;
}

// A pipe, both ends close-on-exec and non-blocking: a handler must never
// block on it.
bool wake_pipe(int fds[2]) {
#if defined(__APPLE__)
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0 || fcntl(fds[i], F_SETFL, O_NONBLOCK) != 0) {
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

// In the vfork child: the command gets SIGTERM when quindo dies. Returns
// false when quindo has died already.
bool set_parent_death_signal(pid_t parent) {
#if defined(__linux__)
  // Result ignored, because the child can report only the exec, and the
  // signal only guards against a rare end.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  return getppid() == parent;
#else
  (void)parent;
  return true;
#endif
}

// How one try of a file went: error 0 when it started; `own` names
// quindo's own call when that is what failed.
struct RunTry {
  int error;
  const char* own;
};

typedef RunTry (*RunAttempt)(const char* path, char** argv, void* ctx);

// Tries one file; on ENOEXEC tries it again through /bin/sh, as execvp does.
RunTry attempt_file(const char* path, char** argv, RunAttempt attempt, void* ctx) {
  RunTry t = attempt(path, argv, ctx);
  if (t.error != ENOEXEC || t.own) return t;
  size_t argc = 0;
  while (argv[argc]) ++argc;
  char** sh_argv = (char**)malloc((argc + 2) * sizeof *sh_argv);
  if (!sh_argv) return {ENOMEM, "malloc"};
  sh_argv[0] = const_cast<char*>("/bin/sh");
  sh_argv[1] = const_cast<char*>(path);
  for (size_t i = 1; i <= argc; ++i) sh_argv[i + 1] = argv[i];
  t = attempt("/bin/sh", sh_argv, ctx);
  free(sh_argv);
  return t;
}

// Errors after which the PATH search goes on to the next directory.
bool search_goes_on(int error) {
  return error == ENOENT || error == ENOTDIR || error == ESTALE ||
         error == ENODEV || error == ETIMEDOUT || error == ENAMETOOLONG;
}

// Calls `attempt` for each file that argv[0] names, in execvp's order, until
// one starts. The error is EACCES when a file was found but refused, ENOENT
// when none was, or what stopped the search.
RunTry run_search(char** argv, RunAttempt attempt, void* ctx) {
  const char* command = argv[0];
  if (!*command) return {ENOENT, nullptr};
  if (strchr(command, '/')) return attempt_file(command, argv, attempt, ctx);

  const char* path = getenv("PATH");
  if (!path) path = "/bin:/usr/bin";
  size_t command_len = strlen(command);
  bool refused = false;
  char file[4096];
  for (const char* dir = path;; ++dir) {
    const char* end = strchr(dir, ':');
    if (!end) end = dir + strlen(dir);
    size_t dir_len = (size_t)(end - dir);
    if (dir_len + 1 + command_len < sizeof file) {
      // An empty entry is the current directory.
      size_t n = 0;
      if (dir_len) {
        memcpy(file, dir, dir_len);
        n = dir_len;
        file[n++] = '/';
      }
      memcpy(file + n, command, command_len + 1);
      // A stat first spares a process start for every directory that does
      // not hold the command.
      struct stat st;
      RunTry t = {0, nullptr};
      if (stat(file, &st) == 0) {
        t = attempt_file(file, argv, attempt, ctx);
      } else {
        t.error = errno;
      }
      if (t.error == 0 || t.own) return t;
      if (t.error == EACCES) {
        refused = true;
      } else if (!search_goes_on(t.error)) {
        return t;
      }
    }
    if (!*end) break;
    dir = end;
  }
  return {refused ? EACCES : ENOENT, nullptr};
}

// What the vfork child needs to become the command.
struct Spawn {
  char** envp;
  sigset_t mask;  // the mask quindo started with, for the command
  // The actions quindo found, for the command: caught[i] had actions[i].
  int caught[kCaughtCount];
  struct sigaction actions[kCaughtCount];
  int caught_count;
  bool parent_death_signal;
  pid_t parent;
  pid_t pid;
};

// Starts one file with vfork and execve. Until it execs, the child runs in
// quindo's memory with quindo suspended: it puts back the actions of the
// signals quindo catches (all blocked meanwhile, so no handler of quindo's
// runs in it) and the mask, and reports a failed exec through `error`. That
// is all the resetting it needs: posix_spawn resets every signal in its
// child, which costs more than the rest of a gated run.
RunTry attempt_spawn(const char* path, char** argv, void* ctx) {
  Spawn* s = (Spawn*)ctx;
  volatile int error = 0;
  pid_t pid = vfork();
  if (pid == 0) {
    // Results ignored, because the child can report only the exec.
    for (int i = 0; i < s->caught_count; ++i) sigaction(s->caught[i], &s->actions[i], nullptr);
    if (s->parent_death_signal && !set_parent_death_signal(s->parent)) _exit(128 + SIGTERM);
    sigprocmask(SIG_SETMASK, &s->mask, nullptr);
    execve(path, argv, s->envp);
    error = errno;
    _exit(127);
  }
  if (pid < 0) return {errno, "vfork"};
  if (error != 0) {
    // The child has ended without starting anything: reap it.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {error, nullptr};
  }
  s->pid = pid;
  return {0, nullptr};
}

RunTry attempt_exec(const char* path, char** argv, void* ctx) {
  execve(path, argv, (char**)ctx);
  return {errno, nullptr};
}

RunResult own_failure(const char* what, int error) { return {kRunOwnFailure, 0, error, what}; }

RunResult not_started(RunTry t) {
  if (t.own) return own_failure(t.own, t.error);
  if (t.error == ENOENT || t.error == ENOTDIR) return {kRunNotFound, 0, t.error, nullptr};
  return {kRunCannotRun, 0, t.error, nullptr};
}

// The environment quindo got, with "QUINDO_SLOT=LIST" in place of the first
// QUINDO_SLOT it had (any others dropped), or at the end, into child->envp.
// Returns 0, or the errno that stopped it.
int env_with_slot(const char* list, RunChild* child) {
  static const char kPrefix[] = "QUINDO_SLOT=";
  constexpr size_t kPrefixLen = sizeof kPrefix - 1;
  size_t list_len = strlen(list);
  if (kPrefixLen + list_len >= sizeof child->slot_var) return E2BIG;
  memcpy(child->slot_var, kPrefix, kPrefixLen);
  memcpy(child->slot_var + kPrefixLen, list, list_len + 1);
  size_t n = 0;
  for (char** e = environ; e && *e; ++e) ++n;
  child->envp = child->env_in_place;
  if (n + 2 > kRunEnvInPlace) {
    child->envp = (char**)malloc((n + 2) * sizeof *child->envp);
    if (!child->envp) return ENOMEM;
  }
  size_t k = 0;
  bool placed = false;
  for (char** e = environ; e && *e; ++e) {
    if (strncmp(*e, kPrefix, kPrefixLen) != 0) {
      child->envp[k++] = *e;
    } else if (!placed) {
      child->envp[k++] = child->slot_var;
      placed = true;
    }
  }
  if (!placed) child->envp[k++] = child->slot_var;
  child->envp[k] = nullptr;
  return 0;
}

void release_env(RunChild* child) {
  if (child->envp != child->env_in_place) free(child->envp);
  child->envp = nullptr;
}

// Puts back what run_start changed for the wait: the actions, the mask, the
// pipe and the environment.
void undo_start(const Spawn& s, RunChild* child) {
  g_wake_write = -1;
  // Results ignored, because each only restores what was set a moment ago
  // with the same calls.
  for (int i = 0; i < s.caught_count; ++i) sigaction(s.caught[i], &s.actions[i], nullptr);
  sigprocmask(SIG_SETMASK, &s.mask, nullptr);
  close_unchecked(child->wake[0]);
  close_unchecked(child->wake[1]);
  child->wake[0] = child->wake[1] = -1;
  release_env(child);
}

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);  // ignored, because it cannot fail here
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// The command has ended: later signals are dropped, the pipe and the
// environment go.
void end_wait(RunChild* child) {
  g_wake_write = -1;
  close_unchecked(child->wake[0]);
  close_unchecked(child->wake[1]);
  child->wake[0] = child->wake[1] = -1;
  release_env(child);
}

// Reads what the handlers wrote and relays what a process other than the
// command sent.
void relay_caught(const RunChild* child) {
  Caught batch[16];
  for (;;) {
    ssize_t n = read(child->wake[0], batch, sizeof batch);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (size_t i = 0; i < (size_t)n / sizeof batch[0]; ++i) {
      const Caught& c = batch[i];
      if (c.sig == SIGCHLD || !sent_by_a_process(c.code) || c.sender == child->pid) continue;
      kill(child->pid, c.sig);  // ignored, because the command may have just ended
    }
    if ((size_t)n < sizeof batch) return;
  }
}

}  // namespace

bool run_slot_list(const int32_t* slots, size_t count, char* out, size_t size) {
  if (size == 0) return false;
  size_t len = 0;
  out[0] = '\0';
  for (size_t i = 0; i < count; ++i) {
    int n = snprintf(out + len, size - len, i ? ",%ld" : "%ld", (long)slots[i]);
    if (n < 0 || (size_t)n >= size - len) return false;
    len += (size_t)n;
  }
  return true;
}

RunResult run_start(const RunRequest& request, RunChild* child) {
  child->pid = -1;
  child->wake[0] = child->wake[1] = -1;
  child->envp = nullptr;
  if (request.mode != kRunClose) {
    for (size_t i = 0; i < request.slot_fd_count; ++i) {
      if (fcntl(request.slot_fds[i], F_SETFD, 0) != 0) return own_failure("slot descriptor", errno);
    }
  }
  // Built before the command starts: the vfork child must not allocate.
  int env_error = env_with_slot(request.slot_list, child);
  if (env_error != 0) return own_failure("environment", env_error);
  if (request.mode == kRunExec) {
    RunTry t = run_search(request.command, attempt_exec, child->envp);
    release_env(child);
    return not_started(t);
  }

  if (!wake_pipe(child->wake)) {
    int error = errno;
    release_env(child);
    return own_failure("pipe", error);
  }
  Spawn s = {};
  s.envp = child->envp;
  s.parent_death_signal = request.parent_death_signal;
  s.parent = request.parent_death_signal ? getpid() : 0;
  s.pid = -1;
  // Blocked first, so that no handler runs in the vfork child before it
  // has put the actions back.
  sigset_t caught;
  sigemptyset(&caught);
  for (int sig : kCaught) sigaddset(&caught, sig);
  if (sigprocmask(SIG_BLOCK, &caught, &s.mask) != 0) {
    int error = errno;
    close_unchecked(child->wake[0]);
    close_unchecked(child->wake[1]);
    release_env(child);
    return own_failure("sigprocmask", error);
  }
  g_wake_write = child->wake[1];
  struct sigaction sa = {};
  sa.sa_sigaction = on_signal;
  sa.sa_mask = caught;
  // No SIGCHLD for a stopped command: only its end matters. Handlers, not
  // sigwait: BSD kernels drop a SIGCHLD left at its default action even
  // while it is blocked.
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
  for (int sig : kCaught) {
    struct sigaction old;
    if (sigaction(sig, &sa, &old) != 0) {
      int error = errno;
      undo_start(s, child);
      return own_failure("sigaction", error);
    }
    s.caught[s.caught_count] = sig;
    s.actions[s.caught_count++] = old;
    // A signal quindo started with ignored stays ignored, for quindo and
    // for the command (as nohup leaves SIGHUP). Not SIGCHLD: ignored, it
    // would take the command's status with it.
    if (sig != SIGCHLD && old.sa_handler == SIG_IGN && sigaction(sig, &old, nullptr) != 0) {
      int error = errno;
      undo_start(s, child);
      return own_failure("sigaction", error);
    }
  }
  RunTry t = run_search(request.command, attempt_spawn, &s);
  if (t.error != 0) {
    undo_start(s, child);
    return not_started(t);
  }
  child->pid = s.pid;
  // From here on the handlers run in quindo whenever a signal comes.
  if (sigprocmask(SIG_UNBLOCK, &caught, nullptr) != 0) {
    // The command runs, but its end could not be seen: stop it.
    int error = errno;
    kill(child->pid, SIGKILL);  // ignored, because there is no better way out
    while (waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    undo_start(s, child);
    return own_failure("sigprocmask", error);
  }
  return {kRunRunning, 0, 0, nullptr};
}

RunResult run_wait(RunChild* child, int64_t timeout_ns) {
  int64_t deadline = timeout_ns >= 0 ? now_ns() + timeout_ns : -1;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid) {
      end_wait(child);
      if (WIFSIGNALED(status)) return {kRunSignaled, WTERMSIG(status), 0, nullptr};
      return {kRunExited, WEXITSTATUS(status), 0, nullptr};
    }
    if (r < 0 && errno != EINTR) {
      int error = errno;
      end_wait(child);
      return own_failure("waitpid", error);
    }
    int ms = -1;
    if (deadline >= 0) {
      int64_t left = deadline - now_ns();
      if (left <= 0) return {kRunRunning, 0, 0, nullptr};
      int64_t left_ms = (left + 999999) / 1000000;
      ms = left_ms > INT_MAX ? INT_MAX : (int)left_ms;
    }
    struct pollfd p = {child->wake[0], POLLIN, 0};
    int n = poll(&p, 1, ms);
    if (n < 0 && errno != EINTR) {
      int error = errno;
      end_wait(child);
      return own_failure("poll", error);
    }
    if (n > 0) relay_caught(child);
  }
}

int run_end_like(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  // Ignored, because it fails only for SIGKILL and SIGSTOP, whose action is
  // fixed anyway.
  sigaction(sig, &dfl, nullptr);
  // The command's core file, if any, is the one that matters.
  struct rlimit rl;
  if (getrlimit(RLIMIT_CORE, &rl) == 0) {
    rl.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &rl);  // ignored, because a core is only untidy
  }
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  if (sigprocmask(SIG_UNBLOCK, &one, nullptr) == 0) raise(sig);
  return 128 + sig;
}
