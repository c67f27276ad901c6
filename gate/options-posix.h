// The command line of the POSIX quindo:
//
//   quindo [OPTIONS] NAME COUNT COMMAND [ARGUMENTS...]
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
  int32_t slots;           ///< -s K: slots the run takes (1 unless given)
  const char* slots_text;  ///< K as given, or null
  const char* name;        ///< NAME as given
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

/// Most slots one run may take with -s.
constexpr int32_t kMaxSlotsOption = 1024;

/// A wait in seconds: digits with an optional fraction ("5", "0.5", ".5"),
/// into nanoseconds (digits past the ninth of the fraction are dropped).
/// False for anything else.
bool seconds_read(const char* text, int64_t* ns);

#endif  // QUINDO_GATE_OPTIONS_POSIX_H_
