// The exit statuses of the POSIX quindo and quindo-etcd of their own, beside
// the command's.
#ifndef QUINDO_GATE_EXIT_POSIX_H_
#define QUINDO_GATE_EXIT_POSIX_H_

/// quindo's own failures: usage, count, name, lock directory or file.
constexpr int kExitOwnFailure = 125;
/// The command was found but could not be run.
constexpr int kExitCannotRun = 126;
/// The command was not found.
constexpr int kExitNotFound = 127;
/// No slot was had, unless -E says otherwise.
constexpr int kExitNoSlot = 75;

#endif  // QUINDO_GATE_EXIT_POSIX_H_
