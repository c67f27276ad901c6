// The gate's one pass, from the arguments to the exit status.
#ifndef QUINDO_GATE_GATE_H_
#define QUINDO_GATE_GATE_H_

#include "gate/args.h"

/// Checks the command line, takes a run slot from the named semaphore or says
/// the gate is full, runs the command while holding the slot, gives it back.
/// Returns the process exit status.
int gate_run(const Args& args, const Environment& env, const CodePage& cp);

/// The whole program: reads the command line, the environment and the code
/// page through the OS layer, then runs the gate.
int quindo_main();

#endif  // QUINDO_GATE_GATE_H_
