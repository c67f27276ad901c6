// The gate's one pass, from the arguments to the exit status.
#ifndef QUINDO_GATE_GATE_WIN32_H_
#define QUINDO_GATE_GATE_WIN32_H_

#include "gate/args-win32.h"
#include "text/code-page-win32.h"
#include "text/environment-win32.h"

/// Checks the command line, takes a run slot from the named semaphore or says
/// the gate is full, runs the command while holding the slot, gives it back.
/// Returns the process exit status.
int gate_run(const Args& args, const Environment& env, const CodePage& cp);

/// The whole program: reads the command line, the environment and the code
/// page through the OS layer, then runs the gate.
int quindo_main();

#endif  // QUINDO_GATE_GATE_WIN32_H_
