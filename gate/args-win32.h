// What the program reads at start-up: its arguments, split from the command
// line under the ANSI code page, and the reading of the maximum count.
#ifndef QUINDO_GATE_ARGS_WIN32_H_
#define QUINDO_GATE_ARGS_WIN32_H_

#include <stdint.h>

#include "text/code-page-win32.h"

/// Arguments as the program's own start-up delivers them.
struct Args {
  int argc;
  char** argv;  ///< argv[0] the program path; argv[argc] is null.
};

/// Splits a process command line: argv[0] is `program_path`, the first word
/// of the line is dropped unread, the rest gives argv[1] on. Returns false
/// when no memory can be had. Free with args_free.
bool split_command_line(const char* line, const char* program_path,
                        const CodePage& cp, Args* out);
void args_free(Args* args);

/// Reads the maximum count: optional white space (09-0D, 20), one optional
/// sign, decimal digits accumulated in wrapping 32-bit arithmetic; stops at
/// the first other byte. No digits give 0.
int32_t parse_count(const char* s);

#endif  // QUINDO_GATE_ARGS_WIN32_H_
