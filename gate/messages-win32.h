// Every text quindo writes and the exit status of each outcome.
//
// All output goes to standard error, unbuffered, in text mode: each line feed
// goes out as CR LF, every other byte (a CR already there included) as it is.
// The Japanese texts are stored and written as Shift_JIS bytes. Each message
// goes out in one write, so the lines of gates sharing a log never tear.
#ifndef QUINDO_GATE_MESSAGES_WIN32_H_
#define QUINDO_GATE_MESSAGES_WIN32_H_

#include <stdint.h>

#include "launch/launch-win32.h"

/// The command ran (whatever its own status), or the gate was full.
constexpr int kExitOk = 0;
/// Bad command line, no memory, the semaphore refused, or the command not
/// started.
constexpr int kExitFailure = 1;

/// Reasons of a runtime error.
extern const char kReasonNoMemory[];         // "Not enough memory"
extern const char kReasonNotFound[];         // "No such file or directory"
extern const char kReasonInvalidArgument[];  // "Invalid argument"
extern const char kReasonTryAgain[];         // "Resource temporarily unavailable"
extern const char kReasonExecFormat[];       // "Exec format error"

/// The banner's two lines, then the usage with the program path.
void msg_usage(const char* program);

/// "<program>: <maximum count is invalid>(<value>)"
void msg_bad_count(const char* program, int32_t value);

/// "<name>: <already> <count> <running>." -- no run slot was free.
void msg_gate_full(const char* name, int32_t count);

/// "<program>: <system text>" with the text as the system gave it, its own
/// line end included; with no text (null) the error code in decimal instead.
void msg_system_error(const char* program, const char* text, uint32_t code);

/// "<prefix>: <reason>", or just "<reason>" when the prefix is empty.
void msg_runtime_error(const char* prefix, const char* reason);

/// The reason for a command that was not started, by what the launch
/// reports; a refusal of CreateProcessA by the low 16 bits of its code.
/// Empty for a command that ran.
const char* msg_launch_reason(const LaunchResult& r);

#endif  // QUINDO_GATE_MESSAGES_WIN32_H_
