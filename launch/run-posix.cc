#include "launch/run-posix.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gate/messages-posix.h"

extern char** environ;

namespace {

// The signals quindo passes on to the command while it runs.
const int kForwarded[] = {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};

// Tries one file; on ENOEXEC tries it again through /bin/sh, as execvp does.
int attempt_file(const char* path, char** argv, RunAttempt attempt, void* ctx) {
  int error = attempt(path, argv, ctx);
  if (error != ENOEXEC) return error;
  size_t argc = 0;
  while (argv[argc]) ++argc;
  char** sh_argv = (char**)malloc((argc + 2) * sizeof *sh_argv);
  if (!sh_argv) return ENOMEM;
  sh_argv[0] = const_cast<char*>("/bin/sh");
  sh_argv[1] = const_cast<char*>(path);
  for (size_t i = 1; i <= argc; ++i) sh_argv[i + 1] = argv[i];
  error = attempt("/bin/sh", sh_argv, ctx);
  free(sh_argv);
  return error;
}

// Errors after which the PATH search goes on to the next directory.
bool search_goes_on(int error) {
  return error == ENOENT || error == ENOTDIR || error == ESTALE ||
         error == ENODEV || error == ETIMEDOUT || error == ENAMETOOLONG;
}

struct Spawn {
  const sigset_t* mask;  ///< the signal mask the command starts with
  bool default_int;      ///< SIGINT back to its default action in the command
  bool default_quit;     ///< the same for SIGQUIT
  pid_t pid;
};

// Starts one file with vfork and execve. Until it execs, the child runs in
// quindo's memory with quindo suspended: it only puts back the two signals
// quindo ignores and the mask, and reports a failed exec through `error`.
// No signal handler is installed anywhere in quindo, so none can run in the
// child; that is why this needs none of the resetting of every signal that
// posix_spawn does in its child, which costs more than the rest of a gated
// run.
int attempt_spawn(const char* path, char** argv, void* ctx) {
  Spawn* s = (Spawn*)ctx;
  volatile int error = 0;
  pid_t pid = vfork();
  if (pid == 0) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    // Results ignored, because the child can report only the exec.
    if (s->default_int) sigaction(SIGINT, &dfl, nullptr);
    if (s->default_quit) sigaction(SIGQUIT, &dfl, nullptr);
    sigprocmask(SIG_SETMASK, s->mask, nullptr);
    execve(path, argv, environ);
    error = errno;
    _exit(127);
  }
  if (pid < 0) return errno;
  if (error != 0) {
    // The child has ended without starting anything: reap it.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  s->pid = pid;
  return 0;
}

int attempt_exec(const char* path, char** argv, void*) {
  execve(path, argv, environ);
  return errno;
}

int not_started(char** command, int error) {
  pmsg_not_started(command[0], error);
  return run_failure_status(error);
}

// Ends quindo by signal `sig` as the command was ended; returns only when
// that cannot be done.
int die_like(int sig) {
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

}  // namespace

int run_failure_status(int error) {
  return (error == ENOENT || error == ENOTDIR) ? kExitNotFound : kExitCannotRun;
}

int run_search(char** argv, RunAttempt attempt, void* ctx) {
  const char* command = argv[0];
  if (!*command) return ENOENT;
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
      int error = stat(file, &st) == 0 ? attempt_file(file, argv, attempt, ctx) : errno;
      if (error == 0) return 0;
      if (error == EACCES) {
        refused = true;
      } else if (!search_goes_on(error)) {
        return error;
      }
    }
    if (!*end) break;
    dir = end;
  }
  return refused ? EACCES : ENOENT;
}

int run_command(char** command, int slot_fd, RunMode mode, const RunStarted* started) {
  if (mode != kRunClose && fcntl(slot_fd, F_SETFD, 0) != 0) {
    pmsg_failure("slot descriptor", errno, nullptr);
    return kExitOwnFailure;
  }
  if (mode == kRunExec) return not_started(command, run_search(command, attempt_exec, nullptr));

  // Interrupts from the terminal reach the command too: quindo outlives
  // them to report its end. The command gets them at their usual
  // disposition, unless quindo was started with them ignored.
  struct sigaction ign = {}, old_int, old_quit;
  ign.sa_handler = SIG_IGN;
  if (sigaction(SIGINT, &ign, &old_int) != 0 || sigaction(SIGQUIT, &ign, &old_quit) != 0) {
    pmsg_failure("sigaction", errno, nullptr);
    return kExitOwnFailure;
  }
  // With SIGCHLD ignored the command's status would be lost.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  if (sigaction(SIGCHLD, &dfl, nullptr) != 0) {
    pmsg_failure("sigaction", errno, nullptr);
    return kExitOwnFailure;
  }
  // What quindo handles is blocked before the command starts and taken with
  // sigwait, so nothing slips in between a check and the wait.
  sigset_t handled, old_mask;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  for (int sig : kForwarded) sigaddset(&handled, sig);
  if (sigprocmask(SIG_BLOCK, &handled, &old_mask) != 0) {
    pmsg_failure("sigprocmask", errno, nullptr);
    return kExitOwnFailure;
  }

  Spawn s = {&old_mask, old_int.sa_handler != SIG_IGN, old_quit.sa_handler != SIG_IGN, -1};
  int err = run_search(command, attempt_spawn, &s);
  if (err != 0) return not_started(command, err);
  if (started) started->started(s.pid, started->ctx);

  int status = 0;
  for (;;) {
    int sig = 0;
    err = sigwait(&handled, &sig);
    if (err != 0) {
      pmsg_failure("sigwait", err, nullptr);
      return kExitOwnFailure;
    }
    if (sig != SIGCHLD) {
      kill(s.pid, sig);  // ignored, because the command may have just ended
      continue;
    }
    pid_t r = waitpid(s.pid, &status, WNOHANG);
    if (r == s.pid) break;
    if (r < 0 && errno != EINTR) {
      pmsg_failure("waitpid", errno, nullptr);
      return kExitOwnFailure;
    }
  }
  if (WIFSIGNALED(status)) return die_like(WTERMSIG(status));
  return WEXITSTATUS(status);
}
