// Starting the command of the POSIX quindo with its slots, relaying signals
// to it while it runs, and telling how it went as a value. Nothing here
// writes a message or picks quindo's exit status: the gate does both.
//
// The command gets the environment quindo got with QUINDO_SLOT set to the
// run's slot list (and the request's extra entry, if any), and the signal dispositions and mask quindo started with.
#ifndef QUINDO_LAUNCH_RUN_POSIX_H_
#define QUINDO_LAUNCH_RUN_POSIX_H_

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "launch/relay-posix.h"

/// How the command gets the slots.
enum RunMode {
  kRunPass = 0,  ///< the command inherits the slots; quindo keeps copies
  kRunClose,     ///< the command does not get them; quindo holds them alone
  kRunExec,      ///< quindo becomes the command, the slots open across exec
};

/// What to start, and how.
struct RunRequest {
  char** command;        ///< COMMAND and its arguments, null-terminated
  const int* slot_fds;   ///< the descriptors that hold the run's slots
  size_t slot_fd_count;  ///< one for byte locks, one per slot for flock()
  const int32_t* slots;  ///< the run's slots, ascending: QUINDO_SLOT's value
  size_t slot_count;     ///< at most kRunSlotsMax
  RunMode mode;
  /// One more "NAME=VALUE" entry of the command's environment, in place of
  /// any NAME quindo got (QUINDO_FENCE in the etcd mode), or null.
  const char* extra_var;
  /// The command gets SIGTERM when quindo dies before it (Linux
  /// PR_SET_PDEATHSIG; nothing elsewhere). For a mode in which quindo itself
  /// keeps the slot alive, so that the command never outlives its keeper.
  bool parent_death_signal;
};

/// What happened to the command.
enum RunEnd {
  kRunRunning = 0,  ///< started (run_start), or still running (run_wait)
  kRunExited,       ///< it exited: `status` is its exit status
  kRunSignaled,     ///< signal `status` ended it
  kRunNotFound,     ///< no file to run: `error` (ENOENT, ENOTDIR)
  kRunCannotRun,    ///< a file was found but `error` refused it (EACCES...)
  kRunOwnFailure,   ///< quindo's own call `what` failed with `error`
};

struct RunResult {
  RunEnd end;
  int status;        ///< the exit status or the signal
  int error;         ///< an errno value, for the failures
  const char* what;  ///< for kRunOwnFailure: "vfork", "pipe", ...
};

/// The most slots a run's QUINDO_SLOT lists.
constexpr size_t kRunSlotsMax = 1024;

/// Environments of up to this many entries are built in RunChild itself:
/// a run that allocates nothing never pays for setting up the heap.
constexpr size_t kRunEnvInPlace = 512;

/// QUINDO_SLOT entries of up to this many bytes are built in RunChild
/// itself; a longer one (several slots of many digits) is allocated.
constexpr size_t kRunSlotVarInPlace = 64;

/// A command between run_start and the end of run_wait. Filled by
/// run_start; the caller only reads `pid` (to signal it, for instance
/// `kill(child.pid, SIGTERM)` when the slot is lost).
struct RunChild {
  pid_t pid;
  char** envp;      ///< the command's environment: env_in_place or allocated
  char* slot_var;   ///< its "QUINDO_SLOT=..." entry: slot_var_in_place or allocated
  RelayState relay;
  char slot_var_in_place[kRunSlotVarInPlace];
  char* env_in_place[kRunEnvInPlace];
};

/// Writes `slots[0..count-1]` (ascending) as QUINDO_SLOT's value, "0,1",
/// into out[size]. False when it does not fit.
bool run_slot_list(const int32_t* slots, size_t count, char* out, size_t size);

/// Finds `command[0]` as execvp does (a PATH search when it has no slash,
/// "/bin:/usr/bin" when PATH is unset; a file of no executable format runs
/// as "/bin/sh FILE ARGUMENTS...") and starts it by `request.mode`.
///
/// kRunPass and kRunClose: returns kRunRunning with `child` filled, or a
/// failure with nothing left running. From here until run_wait ends, the
/// relayed signals (SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGINT, SIGQUIT) and
/// SIGCHLD are caught by quindo.
///
/// kRunExec: replaces quindo and so returns only a failure.
RunResult run_start(const RunRequest& request, RunChild* child);

/// Waits for the started command, relaying signals to it meanwhile: those
/// that a process sent to quindo (kill, sigqueue, tkill), except those the
/// command itself sent; never those the kernel sent, such as the terminal's
/// Ctrl+C, which reach the command's process group directly. A signal
/// quindo started with ignored is neither caught nor relayed.
///
/// `timeout_ns` < 0 waits until the command ends; otherwise returns
/// kRunRunning when it is still running after that long (call again to go
/// on waiting). Once it has ended (kRunExited or kRunSignaled, or
/// kRunOwnFailure when waiting failed), the relayed signals stay caught and
/// are dropped, so that a late one cannot change quindo's end.
RunResult run_wait(RunChild* child, int64_t timeout_ns);

/// Ends quindo by signal `sig`, as the command was ended, without a core
/// file of quindo's own; returns only where that cannot be done, with
/// 128 + `sig`.
int run_end_like(int sig);

#endif  // QUINDO_LAUNCH_RUN_POSIX_H_
