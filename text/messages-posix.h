// The message catalogue of the POSIX programs, quindo and quindo-etcd: every
// text either writes comes from here, in English and in Japanese. Each
// message goes to standard error in one write and ends in LF (the help and
// the version go to standard output); a standard error whose reader is gone
// never ends quindo.
//
// Japanese when the first non-empty of LC_ALL, LC_MESSAGES and LANG begins
// with "ja" and the locale's character set can hold the text (the phrases,
// text/phrases-sjis.h, are converted to it from Shift_JIS); English
// otherwise. Names, commands and values, and what the system, a library or
// the etcd cluster said, are inserted as given, their bytes unconverted.
#ifndef QUINDO_TEXT_MESSAGES_POSIX_H_
#define QUINDO_TEXT_MESSAGES_POSIX_H_

#include <stddef.h>
#include <stdint.h>

#include "os/slots-posix.h"

/// The fixed texts, each in both languages: what a message says of its
/// subject, or the REASON inside another message.
enum MsgText {
  kTextNone = 0,                  ///< ""
  kTextEmptyName,                 ///< "empty name"
  kTextNameTooLong,               ///< "name too long"
  kTextStillRunning,              ///< "the command is still running"
  kTextOutOfMemory,               ///< "out of memory"
  kTextNoEndpoint,                ///< "no etcd endpoint given"
  kTextTooManyEndpoints,          ///< "too many endpoints"
  kTextNotUrl,                    ///< "not an http:// or https:// URL"
  kTextNeedsTlsModule,            ///< "https:// needs the TLS module"
  kTextTlsCannotStart,            ///< "TLS cannot start"
  kTextCannotBeRead,              ///< "cannot be read"
  kTextSystemCas,                 ///< "the system's CA certificates"
  kTextCertificateRefused,        ///< "certificate verify failed"
  kTextTlsFailed,                 ///< "TLS failed"
  kTextAuthFailed,                ///< "authentication failed"
  kTextPermissionDenied,          ///< "permission denied"
  kTextNoAuthToken,               ///< "the cluster gave no auth token"
  kTextCannotConnect,             ///< "cannot connect"
  kTextTimedOut,                  ///< "timed out"
  kTextTimedOutConnecting,        ///< "timed out connecting"
  kTextBrokeBeforeAnswer,         ///< "the connection broke before an answer"
  kTextUnavailable,               ///< "unavailable"
  kTextNotHttp,                   ///< "an answer that is not HTTP"
  kTextNotJson,                   ///< "an answer that is not JSON"
  kTextTooLarge,                  ///< "an answer that is too large"
  kTextNoEndpointTried,           ///< "no endpoint was tried"
  kTextEventLoopCannotStart,      ///< "the event loop cannot start"
  kTextEventLoopFailed,           ///< "the event loop failed"
  kTextWatchTooLarge,             ///< "the watch's stream is too large"
  kTextWatchFailed,               ///< "the watch failed"
  kTextWatchEnded,                ///< "the watch ended"
  kTextBadAnswer,                 ///< "an answer that does not fit"
  kTextNoRevision,                ///< "no revision"
  kTextNoKeys,                    ///< "no list of keys"
  kTextKeyOutside,                ///< "a key outside the range asked for"
  kTextNeitherFailedNorSucceeded, ///< "a transaction neither failed nor succeeded"
  kTextNoLease,                   ///< "the cluster granted no lease"
  kTextWaitKeyNotKept,            ///< "the cluster did not keep its wait key"
  kTextLeaseExpired,              ///< "the lease expired"
  kTextLeaseGone,                 ///< "the cluster says its lease is gone"
  kTextKeepAliveNotSent,          ///< "no keep-alive was sent in time"
  kTextKeeperCannotStart,         ///< "cannot start the lease keeper"
  kTextIsSymlink,                 ///< "is a symbolic link"
  kTextNotDirectory,              ///< "is not a directory"
  kTextNotRegular,                ///< "is not a regular file"
  kTextHardLinks,                 ///< "has more than one hard link"
  kTextOwnedByOther,              ///< "is owned by another user"
  kTextOpenToOthers,              ///< "is open to group or others (it must be mode 0700)"
  kTextNetworkNoHost,             ///< "is on a network file system and this machine has no name"
  kTextKeepsReplaced,             ///< "keeps being replaced"
  kTextEmptyValue,                ///< "empty value"
  kTextBadWaitTime,               ///< "invalid wait time"
  kTextBadConflictCode,           ///< "invalid conflict exit code (0-255)"
  kTextBadDirectory,              ///< "invalid directory"
  kTextBadSlots,                  ///< "invalid number of slots (1 to COUNT, at most 1024)"
  kTextBadTtl,                    ///< "invalid TTL (whole seconds, at least 1)"
  kTextBadOnLoss,                 ///< "invalid --on-loss (term or keep)"
  kTextBadKillAfter,              ///< "invalid --kill-after time"
  kTextBadOption,                 ///< "invalid option"
  kTextUnknownOption,             ///< "unrecognized option"
  kTextTakesNoValue,              ///< "option takes no value"
  kTextNeedsValue,                ///< "option requires a value"
  kTextOptionNeedsEtcd,           ///< "option needs --etcd or QUINDO_ETCD"
  kTextExecWithEtcd,              ///< "--exec cannot be used with --etcd"
  kTextCloseWithEtcd,             ///< "--close cannot be used with --etcd"
  kTextCloseWithExec,             ///< "--close and --exec cannot be used together"
  kTextListOneName,               ///< "--list takes one NAME at most"
  kTextJsonWithList,              ///< "--json goes with --list"
  kTextMissingAll,                ///< "missing NAME, COUNT and COMMAND"
  kTextMissingCountCommand,       ///< "missing COUNT and COMMAND"
  kTextMissingCommand,            ///< "missing COMMAND"
  kTextNeedsEtcd,                 ///< "quindo-etcd needs --etcd or QUINDO_ETCD"
  kTextWaitNote,                  ///< "-w takes seconds; --wait alone waits without limit"
  kTextStandardOutput,            ///< "standard output"
  kTextCount
};

/// Sets the locale the messages are written in, which is otherwise set
/// when the first message is written. A program calls it before it starts
/// a thread that may word a message: setting the locale is not safe while
/// other threads run.
void msg_ready();

/// The text in the language of the messages: the Japanese converted into
/// buf[size], or the English text itself.
const char* msg_text(MsgText id, char* buf, size_t size);

// REASONs with more in them, written into buf[size] (cut to fit) in the
// language of the messages; each returns buf.

/// "SUBJECT: TEXT", or TEXT when `subject` is null.
const char* msg_about(char* buf, size_t size, const char* subject, MsgText id);

/// "SUBJECT: SAID", SAID being what the cluster, a library or the system
/// said, as it said it; SAID when `subject` is null.
const char* msg_said(char* buf, size_t size, const char* subject, const char* said);

/// "SUBJECT: REASON", REASON being strerror(error) in the locale.
const char* msg_errno(char* buf, size_t size, const char* subject, int error);

/// "SUBJECT: TEXT (DETAIL)", DETAIL as a library or the cluster said it;
/// without " (DETAIL)" when it is null or empty, without "SUBJECT: " when
/// that is null.
const char* msg_detail(char* buf, size_t size, const char* subject, MsgText id,
                       const char* detail);

/// "HTTP status CODE"
const char* msg_http_status(char* buf, size_t size, int code);

/// "no keep-alive succeeded for SECONDS s: REASON" (`keep_alive`), or "no
/// answer from the cluster for SECONDS s: REASON".
const char* msg_silent(char* buf, size_t size, bool keep_alive, int64_t seconds,
                       const char* reason);

/// "found FOUND slots under its lease, not WANTED"
const char* msg_slots_found(char* buf, size_t size, int32_t found, int32_t wanted);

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

/// "quindo: SUBJECT: TEXT", or "quindo: TEXT" when SUBJECT is empty.
void pmsg_problem(const char* subject, MsgText id);

/// "quindo: the etcd mode needs quindo-etcd, ...": the helper is found
/// neither beside quindo nor where it is installed.
void pmsg_etcd_missing();

/// "quindo: SUBJECT: TEXT" for what went wrong with the slots, TEXT being
/// strerror(error) in the locale or what p.why says.
void pmsg_slot_problem(const SlotProblem& p);

/// "quindo: COMMAND: REASON", REASON being strerror(error) in the locale.
void pmsg_not_started(const char* command, int error);

/// "quindo: WHAT 'SUBJECT' (NOTE)" (SUBJECT only when not null, NOTE only
/// when not kTextNone), then the line that points to --help.
void pmsg_usage_error(MsgText what, const char* subject, MsgText note);

// quindo-etcd's. A REASON is given in the language of the messages (as
// msg_text gives it), or as the cluster or a library said it.

/// "quindo: NAME: lost its slot (REASON)": the lease was lost while the
/// command ran.
void pmsg_lost_slot(const char* name, const char* reason);

/// "quindo: NAME: lost its place in the queue (REASON)"
void pmsg_lost_place(const char* name, const char* reason);

// Without "NAME: " when NAME is empty (a listing of every NAME).

/// "quindo: NAME: cannot reach the etcd cluster at ENDPOINTS: REASON"
void pmsg_unreachable(const char* name, const char* endpoints, const char* reason);

/// "quindo: NAME: etcd: REASON": the cluster refused or failed a call.
void pmsg_etcd_failure(const char* name, const char* reason);

/// "quindo: NAME: could not free its slots, they come free within SECONDS s
/// (REASON)"
void pmsg_not_freed(const char* name, int64_t seconds, const char* reason);

/// "quindo: USER: --user needs the password in QUINDO_ETCD_PASSWORD"
void pmsg_needs_password(const char* user);

/// The usage and the options, on standard output. False when they could not
/// be written (a closed or full standard output).
bool pmsg_help();

/// "quindo VERSION", on standard output; false when it could not be written.
bool pmsg_version();

#endif  // QUINDO_TEXT_MESSAGES_POSIX_H_
