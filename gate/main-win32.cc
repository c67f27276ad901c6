// quindo: runs a command only while fewer than N runs, counted under a shared
// name, are under way on this machine.
//
//   quindo NAME COUNT COMMAND [ARGUMENTS ...]
//
// The count lives in a named counting semaphore of the system: a run takes one
// unit without waiting, runs COMMAND to its end and gives the unit back; when
// none is free it says so and starts nothing. The command line is read from
// GetCommandLineA by quindo's own rules, not the runtime library's.
#include "gate/gate-win32.h"

int main() { return quindo_main(); }
