// The message catalogue of the POSIX programs, quindo and quindo-etcd: every
// text either writes comes from here. Each message goes
// to standard error in one write and ends in LF; a standard error whose
// reader is gone never ends quindo.
//
// Japanese when the first non-empty of LC_ALL, LC_MESSAGES and LANG begins
// with "ja" and the locale's character set can hold the text (the phrases
// are converted to it from Shift_JIS); English otherwise. Names, commands
// and values are inserted as given, their bytes unconverted.
#ifndef QUINDO_TEXT_MESSAGES_POSIX_H_
#define QUINDO_TEXT_MESSAGES_POSIX_H_

#include <stddef.h>
#include <stdint.h>

/// The fixed texts, each in both languages: what a message says of its
/// subject, or the REASON inside another message.
enum MsgText {
  kTextEmptyName = 0,  ///< "empty name"
  kTextNameTooLong,    ///< "name too long"
  kTextStillRunning,   ///< "the command is still running"
  kTextCount
};

/// The text in the language of the messages: the Japanese converted into
/// buf[size], or the English text itself.
const char* msg_text(MsgText id, char* buf, size_t size);

/// "quindo: NAME: already COUNT running"
void pmsg_no_slot(const char* name, int32_t count);

/// "quindo: NAME: others are waiting for its COUNT slots": slots may be
/// free, but earlier runs wait for them.
void pmsg_others_waiting(const char* name, int32_t count);

/// "quindo: NAME: K of COUNT slots needed, FREE free" (--slots above 1).
void pmsg_slots_short(const char* name, int32_t k, int32_t count, int32_t free);

/// "quindo: invalid maximum count (VALUE)"
void pmsg_bad_count(const char* value);

/// "quindo: SUBJECT: TEXT", TEXT being strerror(error) in the locale when
/// `error` is not 0, else `text`; "quindo: TEXT" when SUBJECT is empty.
void pmsg_failure(const char* subject, int error, const char* text);

/// "quindo: SUBJECT: TEXT", or "quindo: TEXT" when SUBJECT is empty.
void pmsg_problem(const char* subject, MsgText id);

/// "quindo: COMMAND: REASON", REASON being strerror(error) in the locale.
void pmsg_not_started(const char* command, int error);

/// "quindo: WHAT 'SUBJECT' (NOTE)" (SUBJECT and NOTE only when not null),
/// then the line that points to --help.
void pmsg_usage_error(const char* what, const char* subject, const char* note);

// quindo-etcd's. A REASON is given in the language of the messages (as
// msg_text gives it), or as the cluster or a library said it.

/// "quindo: NAME: lost its slot (REASON)": the lease was lost while the
/// command ran.
void pmsg_lost_slot(const char* name, const char* reason);

/// "quindo: NAME: lost its place in the queue (REASON)"
void pmsg_lost_place(const char* name, const char* reason);

/// "quindo: NAME: cannot reach the etcd cluster at ENDPOINTS: REASON"
void pmsg_unreachable(const char* name, const char* endpoints, const char* reason);

/// "quindo: NAME: etcd: REASON": the cluster refused or failed a call.
void pmsg_etcd_failure(const char* name, const char* reason);

/// "quindo: NAME: could not free its slots, they come free within SECONDS s
/// (REASON)"
void pmsg_not_freed(const char* name, int64_t seconds, const char* reason);

/// "quindo-etcd needs --etcd or QUINDO_ETCD", then the line that points to
/// --help.
void pmsg_needs_etcd();

/// "quindo: USER: --user needs the password in QUINDO_ETCD_PASSWORD"
void pmsg_needs_password(const char* user);

/// The usage and the options, on standard output. False when they could not
/// be written (a closed or full standard output).
bool pmsg_help();

/// "quindo VERSION", on standard output; false when it could not be written.
bool pmsg_version();

#endif  // QUINDO_TEXT_MESSAGES_POSIX_H_
