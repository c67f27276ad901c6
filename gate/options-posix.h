// The command line of the POSIX quindo:
//
//   quindo [OPTIONS] NAME COUNT COMMAND [ARGUMENTS...]
//
//   quindo [--dir=DIR] --list [--json] [NAME]
//
// Options come first; the first operand ends them, and so does "--", so the
// options of COMMAND are never read. Reading them is pure: nothing here
// writes or exits.
#ifndef QUINDO_GATE_OPTIONS_POSIX_H_
#define QUINDO_GATE_OPTIONS_POSIX_H_

#include <stdint.h>

/// What the command line asks for.
enum OptionsAction {
  kActionRun = 0,  ///< gate COMMAND under NAME and COUNT
  kActionHelp,     ///< -h, --help
  kActionVersion,  ///< -V, --version
  kActionUsage,    ///< a usage error: `error` says what is wrong
  kActionList,     ///< -l, --list [NAME]: who holds the slots
};

/// Wait without limit (--wait with no value).
constexpr int64_t kWaitForever = -1;

struct Options {
  OptionsAction action;
  /// Nanoseconds to wait for a slot: 0 refuses at once, kWaitForever waits
  /// without limit. Longer values than a few centuries are cut to that.
  int64_t wait_ns;
  int conflict_exit_code;  ///< status when no slot is had (75 unless -E)
  bool quiet;              ///< -q: no line when no slot is had
  bool close;              ///< -o: the command does not get the slot
  bool exec;               ///< -x: quindo becomes the command
  const char* dir;         ///< -d DIR, or null for the private directory
  bool json;               ///< --json: the listing as one JSON document
  const char* name;        ///< NAME as given (null for --list alone)
  const char* count;       ///< COUNT as given, not yet read
  char** command;          ///< COMMAND and its arguments, null-terminated
  /// For kActionUsage: what is wrong, and the option or value it is about
  /// (or null), e.g. "unrecognized option" and "--frob".
  const char* error;
  const char* error_subject;
  /// For a bad letter inside a cluster such as "-qz": "-z", which the
  /// message names instead of the whole word.
  char letter[3];
};

/// What a usage error names: the option or value it is about, or null.
const char* options_error_subject(const Options& o);

/// Reads argv (argv[argc] is null, as main gets it; argv[0] is skipped).
void options_read(int argc, char** argv, Options* out);

/// COUNT: decimal digits with an optional leading '+', leading zeros allowed,
/// 1 to 2147483647. False for anything else.
bool count_read(const char* text, int32_t* count);

/// A wait in seconds: digits with an optional fraction ("5", "0.5", ".5"),
/// into nanoseconds (digits past the ninth of the fraction are dropped).
/// False for anything else.
bool seconds_read(const char* text, int64_t* ns);

#endif  // QUINDO_GATE_OPTIONS_POSIX_H_
