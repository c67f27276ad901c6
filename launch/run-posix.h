// Starting the command of the POSIX quindo, and what its end means for
// quindo's own.
#ifndef QUINDO_LAUNCH_RUN_POSIX_H_
#define QUINDO_LAUNCH_RUN_POSIX_H_

#include <sys/types.h>

/// How the command gets the slot.
enum RunMode {
  kRunPass = 0,  ///< the command inherits the slot; quindo keeps a copy
  kRunClose,     ///< the command does not get it; quindo holds it alone
  kRunExec,      ///< quindo becomes the command, the slot open across exec
};

/// Finds `command[0]` as execvp does (a PATH search when it has no slash; a
/// file of no executable format runs through /bin/sh), runs it by `mode`
/// with `slot_fd` held and returns quindo's exit status: the command's, or
/// 126 / 127 with the message written when it could not be started. When a
/// signal ended the command, quindo ends itself by that signal and returns
/// only where it cannot (then 128 + the signal number). With kRunExec it
/// returns only on failure.
int run_command(char** command, int slot_fd, RunMode mode,
                const struct RunStarted* started = nullptr);

/// Told the command's pid once it has started, before quindo waits for it
/// (kRunPass and kRunClose): the listing's record learns it so.
struct RunStarted {
  void (*started)(pid_t pid, void* ctx);
  void* ctx;
};

/// The exit status for a command that could not be started with `error`:
/// 127 when it was not found (ENOENT, ENOTDIR), else 126.
int run_failure_status(int error);

/// Calls `attempt(path, argv, ctx)` for each file that `argv[0]` names, in
/// execvp's order, until one succeeds (returns 0). A file that fails with
/// ENOEXEC is tried once more as "/bin/sh FILE ARGUMENTS...". Returns 0, or
/// the errno to report (EACCES when a file was found but refused, ENOENT when
/// none was).
typedef int (*RunAttempt)(const char* path, char** argv, void* ctx);
int run_search(char** argv, RunAttempt attempt, void* ctx);

#endif  // QUINDO_LAUNCH_RUN_POSIX_H_
