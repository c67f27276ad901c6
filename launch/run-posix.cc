// Starting the command of the POSIX quindo: execvp's search, the
// environment with QUINDO_SLOT, vfork and execve, and ending quindo like
// the command. The wait and its relaying of signals are the relay's
// (launch/relay-posix.h), one way per kind of kernel.
#include "launch/run-posix.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "os/fd-posix.h"
#include "os/slots-posix.h"
#include "os/sys-posix.h"

extern char** environ;

namespace {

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
  // Static, not on the stack: a command given by path never touches it,
  // and the exec below would otherwise run 4 KiB further down the stack.
  static char file[4096];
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
      if (sys_fstatat(AT_FDCWD, file, &st, 0) == 0) {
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
  const RelayState* relay;  // what the child puts back before it execs
  bool parent_death_signal;
  pid_t parent;
  pid_t pid;
};

// Starts one file with vfork and execve. Until it execs, the child runs in
// quindo's memory with quindo suspended, the caught signals blocked: it puts
// back what the relay changed, and reports a failed exec through `error`.
// That is all the resetting it needs: posix_spawn resets every signal in
// its child, which costs more than the rest of a gated run.
RunTry attempt_spawn(const char* path, char** argv, void* ctx) {
  Spawn* s = (Spawn*)ctx;
  volatile int error = 0;
  pid_t pid = vfork();
  if (pid == 0) {
    if (s->parent_death_signal && !set_parent_death_signal(s->parent)) _exit(128 + SIGTERM);
    relay_child(s->relay);
    sys_execve(path, argv, s->envp);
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
  sys_execve(path, argv, (char**)ctx);
  return {errno, nullptr};
}

RunResult own_failure(const char* what, int error) { return {kRunOwnFailure, 0, error, what}; }

RunResult not_started(RunTry t) {
  if (t.own) return own_failure(t.own, t.error);
  if (t.error == ENOENT || t.error == ENOTDIR) return {kRunNotFound, 0, t.error, nullptr};
  return {kRunCannotRun, 0, t.error, nullptr};
}

constexpr char kSlotPrefix[] = "QUINDO_SLOT=";
constexpr size_t kSlotPrefixLen = sizeof kSlotPrefix - 1;

// Whether environment entry `e` is of the variable that `var` ("NAME=VALUE")
// sets.
bool same_name(const char* e, const char* var) {
  const char* eq = strchr(var, '=');
  size_t n = eq ? (size_t)(eq - var) + 1 : strlen(var);
  return strncmp(e, var, n) == 0;
}

// The environment quindo got, with "QUINDO_SLOT=LIST" in place of the first
// QUINDO_SLOT it had (any others dropped), or at the end, and `extra` (or
// null) in place of every entry of its name, into child->envp. Returns 0,
// or the errno that stopped it.
int env_with_slot(const int32_t* slots, size_t count, const char* extra, RunChild* child) {
  if (count > kRunSlotsMax) return E2BIG;
  size_t need = kSlotPrefixLen + (count ? count * 11 : 1);
  child->slot_var = child->slot_var_in_place;
  if (need > sizeof child->slot_var_in_place) {
    child->slot_var = (char*)malloc(need);
    if (!child->slot_var) return ENOMEM;
  }
  memcpy(child->slot_var, kSlotPrefix, kSlotPrefixLen);
  if (!run_slot_list(slots, count, child->slot_var + kSlotPrefixLen, need - kSlotPrefixLen))
    return E2BIG;
  size_t n = 0;
  for (char** e = environ; e && *e; ++e) ++n;
  child->envp = child->env_in_place;
  if (n + 3 > kRunEnvInPlace) {
    child->envp = (char**)malloc((n + 3) * sizeof *child->envp);
    if (!child->envp) return ENOMEM;
  }
  size_t k = 0;
  bool placed = false;
  for (char** e = environ; e && *e; ++e) {
    if (extra && same_name(*e, extra)) continue;
    if (strncmp(*e, kSlotPrefix, kSlotPrefixLen) != 0) {
      child->envp[k++] = *e;
    } else if (!placed) {
      child->envp[k++] = child->slot_var;
      placed = true;
    }
  }
  if (!placed) child->envp[k++] = child->slot_var;
  if (extra) child->envp[k++] = (char*)extra;
  child->envp[k] = nullptr;
  return 0;
}

void release_env(RunChild* child) {
  if (child->envp && child->envp != child->env_in_place) free(child->envp);
  if (child->slot_var && child->slot_var != child->slot_var_in_place) free(child->slot_var);
  child->envp = nullptr;
  child->slot_var = nullptr;
}

}  // namespace

bool run_slot_list(const int32_t* slots, size_t count, char* out, size_t size) {
  if (size == 0) return false;
  size_t len = 0;
  out[0] = '\0';
  for (size_t i = 0; i < count; ++i) {
    size_t n = slot_text_number(out + len, size - len, i ? "," : "", "", slots[i]);
    if (n >= size - len) return false;
    len += n;
  }
  return true;
}

RunResult run_start(const RunRequest& request, RunChild* child) {
  child->pid = -1;
  child->envp = nullptr;
  child->slot_var = nullptr;
  if (request.mode != kRunClose) {
    for (size_t i = 0; i < request.slot_fd_count; ++i) {
      if (sys_fcntl(request.slot_fds[i], F_SETFD, 0) != 0)
        return own_failure("slot descriptor", errno);
    }
  }
  // Built before the command starts: the vfork child must not allocate.
  int env_error = env_with_slot(request.slots, request.slot_count, request.extra_var, child);
  if (env_error != 0) {
    release_env(child);
    return own_failure("environment", env_error);
  }
  if (request.mode == kRunExec) {
    RunTry t = run_search(request.command, attempt_exec, child->envp);
    release_env(child);
    return not_started(t);
  }

  const char* what = nullptr;
  if (!relay_begin(&child->relay, &what)) {
    int error = errno;
    release_env(child);
    return own_failure(what, error);
  }
  Spawn s = {};
  s.envp = child->envp;
  s.relay = &child->relay;
  s.parent_death_signal = request.parent_death_signal;
  s.parent = request.parent_death_signal ? sys_getpid() : 0;
  s.pid = -1;
  RunTry t = run_search(request.command, attempt_spawn, &s);
  if (t.error != 0) {
    relay_undo(&child->relay);
    release_env(child);
    return not_started(t);
  }
  child->pid = s.pid;
  if (!relay_started(&child->relay, &what)) {
    // The command runs, but its end could not be seen: stop it.
    int error = errno;
    kill(child->pid, SIGKILL);  // ignored, because there is no better way out
    while (waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    relay_undo(&child->relay);
    release_env(child);
    return own_failure(what, error);
  }
  return {kRunRunning, 0, 0, nullptr};
}

RunResult run_wait(RunChild* child, int64_t timeout_ns) {
  int status = 0, error = 0;
  const char* what = nullptr;
  RelayEnd end = relay_wait(&child->relay, child->pid, timeout_ns, &status, &error, &what);
  if (end == kRelayRunning) return {kRunRunning, 0, 0, nullptr};
  release_env(child);
  if (end == kRelayFailed) return own_failure(what, error);
  if (WIFSIGNALED(status)) return {kRunSignaled, WTERMSIG(status), 0, nullptr};
  return {kRunExited, WEXITSTATUS(status), 0, nullptr};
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
