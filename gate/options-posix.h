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

#include "text/messages-posix.h"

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
  /// without limit. Longer waits are cut to 2^62 ns (about 146 years).
  int64_t wait_ns;
  int conflict_exit_code;  ///< status when no slot is had (kExitNoSlot unless -E)
  bool quiet;              ///< -q: no line when no slot is had
  bool close;              ///< -o: the command does not get the slot
  bool exec;               ///< -x: quindo becomes the command
  const char* dir;         ///< -d DIR, or null for the private directory
  int32_t slots;           ///< -s K: slots the run takes (1 unless given)
  const char* slots_text;  ///< K as given, or null
  bool json;               ///< --json: the listing as one JSON document
  const char* name;        ///< NAME as given (null for --list alone)
  const char* count;       ///< COUNT as given, not yet read
  char** command;          ///< COMMAND and its arguments, null-terminated
  // The etcd mode (quindo-etcd). Null or zero when not given.
  const char* etcd;         ///< --etcd=ENDPOINTS
  const char* etcd_prefix;  ///< --etcd-prefix=PREFIX
  const char* cacert;       ///< --cacert=FILE
  const char* cert;         ///< --cert=FILE
  const char* key;          ///< --key=FILE
  const char* user;         ///< --user=NAME
  int64_t ttl;              ///< --ttl=SECONDS
  bool on_loss_keep;        ///< --on-loss=keep (else term)
  int64_t kill_after_ns;    ///< --kill-after=SECONDS, -1 when not given
  /// --wait was given without '=': "--wait 5 NAME" leaves 5 as the NAME.
  bool wait_bare;
  /// The first option given that only the etcd mode takes, or null.
  const char* etcd_only;
  /// For kActionUsage: what is wrong, and the option or value it is about
  /// (or null), e.g. kTextUnknownOption and "--frob".
  MsgText error;
  const char* error_subject;
  /// A hint the message adds after them, or kTextNone.
  MsgText error_note;
  /// For a bad letter inside a cluster such as "-qz": "-z", which the
  /// message names instead of the whole word.
  char letter[3];
};

/// What a usage error names: the option or value it is about, or null.
const char* options_error_subject(const Options& o);

/// The NAME when it reads as a time and --wait came without a value, so
/// that "--wait 5 job 1 cmd" is likely meant as --wait=5; else null.
const char* options_wait_slip(const Options& o);

/// Reads argv (argv[argc] is null, as main gets it; argv[0] is skipped).
void options_read(int argc, char** argv, Options* out);

/// Takes `endpoints` (from --etcd, or else QUINDO_ETCD; null or empty for
/// none) as the run's cluster, and sets the usage errors of the etcd mode:
/// --exec and --close with it, its own options without it.
void options_use_etcd(Options* o, const char* endpoints);

// Every number on the command line is written the same way: decimal digits
// with an optional leading '+', leading zeros allowed.

/// COUNT: a number from 1 to 2147483647. False for anything else.
bool count_read(const char* text, int32_t* count);

/// Most slots one run may take with -s.
constexpr int32_t kMaxSlotsOption = 1024;

/// An exit status for -E: a number from 0 to 255. False for anything else.
bool code_read(const char* text, int* code);

/// A wait in seconds: a number with an optional point and fraction ("5",
/// "+5", "5.", "0.5", ".5"; not "."), into nanoseconds (digits past the
/// ninth of the fraction are dropped). False for anything else.
bool seconds_read(const char* text, int64_t* ns);

#endif  // QUINDO_GATE_OPTIONS_POSIX_H_
