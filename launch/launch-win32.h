// The command launch: find the program, build its command line from the child
// argument vector, start it, wait for it, return its exit code.
#ifndef QUINDO_LAUNCH_LAUNCH_WIN32_H_
#define QUINDO_LAUNCH_LAUNCH_WIN32_H_

#include <stddef.h>
#include <stdint.h>

#include "text/code-page-win32.h"
#include "text/environment-win32.h"

/// What came of a launch.
enum LaunchCause {
  kLaunchStarted = 0,             ///< the command ran, whatever its own status
  kLaunchNotFound,                ///< no lookup succeeded, or a batch file without COMSPEC
  kLaunchNoMemoryForCommandLine,  ///< quindo had no memory to build the command line
  kLaunchCreateFailed,            ///< CreateProcessA refused it: `error` says why
};

struct LaunchResult {
  LaunchCause cause;   ///< kLaunchStarted when the command ran
  uint32_t exit_code;  ///< all 32 bits of its exit code, when it ran
  uint32_t error;      ///< CreateProcessA's error code, with kLaunchCreateFailed
};

/// What the launch reads besides its arguments.
struct LaunchEnv {
  const Environment* env;  ///< the environment as it was at start-up
  const CodePage* cp;      ///< the ANSI code page
};

/// Finds `program` (the command as given, without the quotes the vector may
/// have added), runs it with the command line joined from `vector` and waits
/// for it. Frees what it allocated and closes what it opened before it returns.
LaunchResult launch(const char* program, char* const* vector, const LaunchEnv& le);

// --- Pieces of the launch, for its tests. -----------------------------------

/// Names hold at most this many bytes with their terminating zero.
constexpr size_t kNameBuffer = 260;

/// True when the name says where the program is (a drive letter and a colon,
/// or a slash or backslash anywhere), so it is not searched for.
bool launch_name_has_location(const char* name, const CodePage& cp);

/// The extension: from the last full stop after the last backslash to the
/// end, or null when there is none.
const char* launch_extension(const char* name, const CodePage& cp);

/// True for ".BAT" and ".CMD", ASCII letters without regard to case.
bool launch_is_batch_extension(const char* ext);

/// One lookup of `name`, searched for along the current directory and PATH
/// when `search` is set. On success writes the found name into found[260].
bool launch_lookup(const char* name, bool search, const LaunchEnv& le,
                   char* found);

/// Joins `first`, then `middle` unless it is null, then every word of the
/// null-ended `words`, with single blanks into a new string (os_alloc).
/// Nothing is quoted. Null when no memory can be had.
char* launch_join(const char* first, const char* middle, char* const* words);

#endif  // QUINDO_LAUNCH_LAUNCH_WIN32_H_
