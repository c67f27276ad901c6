// While the command runs, quindo waits for it and relays to it the signals
// that another process sent quindo. Two ways, one per kind of kernel, each
// in a file of its own; the build links one, beside relay-posix.cc, which
// both share:
//
//   relay-sigwait-posix.cc  Linux: the signals stay blocked and the wait
//                           takes them with sigtimedwait. A blocked signal
//                           is kept pending whatever its action, so nothing
//                           is installed: the command inherits quindo's
//                           actions untouched, and the vfork child only puts
//                           the mask back.
//   relay-pipe-posix.cc     macOS and the BSDs: their kernels drop a signal
//                           whose action is the default "ignore" (SIGCHLD)
//                           when it is sent, even while it is blocked, so
//                           handlers catch the signals and write them to a
//                           pipe that the wait polls. The vfork child puts
//                           back every action before it execs.
//
// Relayed: SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGINT and SIGQUIT, when a
// process other than the command sent them (kill, sigqueue, tkill); never
// those the kernel sent, such as the terminal's Ctrl+C, which reach the
// command's process group directly. A signal quindo started with ignored is
// not relayed. SIGCHLD tells that the command ended.
#ifndef QUINDO_LAUNCH_RELAY_POSIX_H_
#define QUINDO_LAUNCH_RELAY_POSIX_H_

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

/// SIGCHLD and the relayed signals: all that the relay catches.
inline constexpr int kRelayCaught[] = {SIGCHLD, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGINT, SIGQUIT};
constexpr int kRelayCaughtMax = (int)(sizeof kRelayCaught / sizeof kRelayCaught[0]);

/// What one relay keeps between its calls. Each way uses its own fields.
struct RelayState {
  sigset_t mask;  ///< the mask quindo started with, for the command
  /// pipe: the handlers' pipe, both ends -1 when closed.
  int wake[2];
  /// pipe: the actions quindo found, put back in the child and at the end.
  int caught[kRelayCaughtMax];
  struct sigaction actions[kRelayCaughtMax];
  int caught_count;
  /// sigwait: SIGCHLD's action was changed to the default (it was ignored,
  /// which would have the kernel reap the command and lose its status);
  /// `chld_action` is what it was.
  bool chld_changed;
  struct sigaction chld_action;
};

/// How a wait went.
enum RelayEnd {
  kRelayEnded = 0,  ///< the command ended: *wait_status is its status
  kRelayRunning,    ///< the time given ran out
  kRelayFailed,     ///< quindo's call *what failed with *error
};

/// Before the command starts: blocks the signals (so that none is handled
/// in the vfork child) and sets up the catching. False with *what naming
/// the call that failed and errno set; nothing is left changed then.
bool relay_begin(RelayState* r, const char** what);

/// In the vfork child, just before execve: puts back the actions and the
/// mask quindo started with. Calls nothing that could allocate.
void relay_child(const RelayState* r);

/// Once the command has started: relaying begins. False with *what and
/// errno set when it cannot; the caller then stops the command.
bool relay_started(RelayState* r, const char** what);

/// Puts back everything relay_begin changed; for a command that did not
/// start, or could not be watched.
void relay_undo(RelayState* r);

/// Waits for the command `pid` to end, relaying meanwhile; `timeout_ns` < 0
/// without limit. After kRelayEnded or kRelayFailed the signals stay caught
/// and are dropped, so that a late one cannot change quindo's end.
RelayEnd relay_wait(RelayState* r, pid_t pid, int64_t timeout_ns, int* wait_status, int* error,
                    const char** what);

/// `set` becomes kRelayCaught.
void relay_caught_set(sigset_t* set);

/// Whether a process sent the signal (kill, sigqueue, tkill), rather than
/// the kernel (the terminal's Ctrl+C and Ctrl+\, a child's end).
bool relay_sent_by_a_process(int code);

#endif  // QUINDO_LAUNCH_RELAY_POSIX_H_
