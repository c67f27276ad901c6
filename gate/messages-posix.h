// The messages of the POSIX quindo, and its exit statuses. Each message goes
// to standard error in one write and ends in LF; a standard error whose
// reader is gone never ends quindo.
//
// Japanese when the first non-empty of LC_ALL, LC_MESSAGES and LANG begins
// with "ja" and the locale's character set can hold the text (the phrases
// are converted to it from Shift_JIS); English otherwise. Names, commands
// and values are inserted as given, their bytes unconverted.
#ifndef QUINDO_GATE_MESSAGES_POSIX_H_
#define QUINDO_GATE_MESSAGES_POSIX_H_

#include <stdint.h>

/// quindo's own failures: usage, count, name, lock directory or file.
constexpr int kExitOwnFailure = 125;
/// The command was found but could not be run.
constexpr int kExitCannotRun = 126;
/// The command was not found.
constexpr int kExitNotFound = 127;
/// No slot was had, unless -E says otherwise.
constexpr int kExitNoSlot = 75;

/// "quindo: NAME: already COUNT running"
void pmsg_no_slot(const char* name, int32_t count);

/// "quindo: NAME: others are waiting for its COUNT slots" ("its 1 slot"):
/// slots may be free, but earlier runs wait for them.
void pmsg_others_waiting(const char* name, int32_t count);

/// "quindo: NAME: K of COUNT slots needed, FREE free" (--slots above 1).
void pmsg_slots_short(const char* name, int32_t k, int32_t count, int32_t free);

/// "quindo: invalid maximum count (VALUE)"; with `wait_time` (the NAME of
/// "--wait 5 NAME COUNT ...", read as a time that --wait did not take) a
/// second line: "quindo: --wait takes its time after '=' (--wait=5), or use
/// -w 5".
void pmsg_bad_count(const char* value, const char* wait_time);

/// "quindo: --slots=K is more than COUNT N", then the line that points to
/// --help.
void pmsg_slots_over(const char* k_text, int32_t count);

/// "quindo: empty name", or "quindo: name too long: N bytes encoded, at
/// most M", as every run and listing refuses a NAME; true when the NAME
/// may be used.
bool pmsg_name_checked(const char* name);

/// At a terminal, while a run waits: "quindo: NAME: waiting for a slot (W s
/// so far, L s left)" (without the time left when left_s is -1), written
/// over the line the cursor is on, and no LF: the next call rewrites it.
void pmsg_waiting_line(const char* name, int64_t waited_s, int64_t left_s);

/// Erases the line pmsg_waiting_line wrote, leaving the cursor at its start.
void pmsg_waiting_erase();

/// "quindo: SUBJECT: TEXT", TEXT being strerror(error) in the locale when
/// `error` is not 0, else `text`; "quindo: TEXT" when SUBJECT is empty.
void pmsg_failure(const char* subject, int error, const char* text);

/// "quindo: the etcd mode needs quindo-etcd, ...": the helper is found
/// neither beside quindo nor where it is installed.
void pmsg_etcd_missing();

/// "quindo: COMMAND: REASON", REASON being strerror(error) in the locale.
void pmsg_not_started(const char* command, int error);

/// "quindo: WHAT 'SUBJECT' (NOTE)" (SUBJECT and NOTE only when not null),
/// then the line that points to --help.
void pmsg_usage_error(const char* what, const char* subject, const char* note);

/// The usage and the options, on standard output. False when they could not
/// be written (a closed or full standard output).
bool pmsg_help();

/// "quindo VERSION", on standard output; false when it could not be written.
bool pmsg_version();

#endif  // QUINDO_GATE_MESSAGES_POSIX_H_
