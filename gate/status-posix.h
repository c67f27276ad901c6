// What the two POSIX programs, quindo and quindo-etcd, share of the gate's
// flow: reading the command line up to the run, and turning how the command
// went into quindo's exit status and message.
#ifndef QUINDO_GATE_STATUS_POSIX_H_
#define QUINDO_GATE_STATUS_POSIX_H_

#include "gate/options-posix.h"
#include "launch/run-posix.h"

/// Reads the command line into *o and answers what needs no run: help,
/// version and usage errors, the etcd mode's (QUINDO_ETCD read here)
/// included. Returns -1 when a run or a listing follows, else quindo's exit
/// status.
int gate_command_line(int argc, char** argv, Options* o);

/// quindo's exit status for how the command went, with the message when it
/// did not start. When a signal ended the command the status is 128 + N and
/// *end_signal is N (else left as it is): the caller ends itself by it with
/// run_end_like once it has let go of what it holds.
int gate_run_status(const RunResult& r, const char* command, int* end_signal);

#endif  // QUINDO_GATE_STATUS_POSIX_H_
