/*
 * Turns a message id or pattern and its arguments into text in the reader's language, then prints
 * it or hands it back. A Pattern pairs the English with an optional Shift_JIS text: pattern_text
 * picks one, and out_pattern fills in the arguments while gathering the result in an Out. From
 * there say sends it to standard error with the prefix and LF, while compose copies it into the
 * caller's buffer, where it can serve as an argument of a later message. The state kept between
 * calls is the locale, set once by locale_ready, which has to run before nl_langinfo or strerror
 * is asked for text.
 */
#include "text/messages-posix.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "text/phrases-sjis.h"
#include "text/text-posix.h"
#include "quindo_version.h"

namespace {

// A message is gathered here and handed over in one write.
struct Out {
  // Fixed size, on the stack, so that a message can still be built when memory has run out.
  char buf[8192];
  size_t len;
  bool full;  // something did not fit: the rest is cut off
};

void out_bytes(Out* o, const char* s, size_t n) {
  // len stays at 8191 or less while text is gathered, so this cannot wrap below zero. With len
  // 8000 and n 300, room is 191: 191 bytes are copied, len becomes 8191, and the LF still fits at
  // index 8191. Nothing may be appended once out_send has added that LF.
  size_t room = sizeof o->buf - 1 - o->len;  // one byte kept for the LF
  if (n > room) {
    n = room;
    o->full = true;
  }
  memcpy(o->buf + o->len, s, n);
  o->len += n;
}

void out_str(Out* o, const char* s) { out_bytes(o, s, strlen(s)); }

// False when the bytes could not all be written.
bool out_write(Out* o, int fd) {
  // A pipe whose reader is gone must not end quindo by SIGPIPE: the write
  // fails with EPIPE instead. Ignored only around quindo's own writes, so
  // that the command starts with the action quindo found. When it cannot be
  // ignored, the write goes ahead as it would have.
  struct sigaction ign = {}, old;
  ign.sa_handler = SIG_IGN;
  // `old` is filled in only when the call succeeds, so put_back also says whether there is an
  // action to restore.
  bool put_back = sigaction(SIGPIPE, &ign, &old) == 0;
  const char* p = o->buf;
  size_t left = o->len;
  bool ok = true;
  while (left) {
    // A pipe or terminal may take fewer bytes than offered, so the loop goes on with the rest
    // until left is 0.
    ssize_t n = write(fd, p, left);
    // A signal that arrives before any byte was written is no failure: the same bytes are offered
    // again.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too; taken as progress, it would leave p and left unchanged
    // and the loop would never end.
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= (size_t)n;
  }
  // Ignored, because it puts back what the call above read.
  if (put_back) sigaction(SIGPIPE, &old, nullptr);
  return ok;
}

// A message: the gathered bytes and its LF.
bool out_send(Out* o, int fd) {
  // The index is always within buf, because out_bytes keeps its last byte back. A message that was
  // cut off still ends in LF for the same reason.
  o->buf[o->len++] = '\n';
  return out_write(o, fd);
}

// setlocale once, and only when a message is written: a run that says
// nothing never pays for loading the locale.
void locale_ready() {
  // A plain flag without a lock, so the first call has to be over before a second thread can word
  // a message; msg_ready exists to force that.
  static bool done = false;
  if (!done) {
    setlocale(LC_ALL, "");  // ignored, because the C locale stays then
    done = true;
  }
}

// Decides by the environment alone, without loading a locale, so that a user who reads English
// does not pay for one here.
bool wants_japanese() {
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* name : names) {
    const char* v = getenv(name);
    // The first variable that is set and not empty settles it, and later ones are not looked at:
    // LC_ALL=C with LANG=ja_JP.UTF-8 gives English. An empty LC_ALL is passed over as if it were
    // unset.
    if (v && *v) return v[0] == 'j' && v[1] == 'a';
  }
  return false;
}

// The Shift_JIS phrase in the locale's character set, into out[size]; false
// when the language is not Japanese or the set cannot hold the phrase.
bool japanese(const char* sjis, char* out, size_t size) {
  if (!wants_japanese()) return false;
  // Has to come before nl_langinfo, which otherwise reports the character set of the C locale, one
  // that cannot be counted on to hold Japanese. If the wanted locale is not installed the C locale
  // stays, and a failed conversion then leads to English.
  locale_ready();
  iconv_t cd = iconv_open(nl_langinfo(CODESET), "SHIFT_JIS");
  if (cd == (iconv_t)-1) return false;
  char* in = const_cast<char*>(sjis);
  size_t in_left = strlen(sjis);
  char* to = out;
  // One byte is kept for the closing NUL.
  size_t to_left = size - 1;
  size_t r = iconv(cd, &in, &in_left, &to, &to_left);
  // A phrase counts only when it was converted whole: a character the set lacks, or too little
  // room in out, makes iconv return -1. The second call, with null input, writes the bytes that
  // return a stateful encoding to its initial state, so that text appended afterwards is read
  // correctly. On failure out may hold half a phrase without a NUL, so callers must not use it.
  bool ok = r != (size_t)-1 && in_left == 0 &&
            iconv(cd, nullptr, nullptr, &to, &to_left) != (size_t)-1;
  iconv_close(cd);  // ignored, because the conversion is done
  if (!ok) return false;
  *to = '\0';
  return true;
}

// A text in both languages. %1 to %4 in it stand for arguments: '%' is
// never a byte of a Shift_JIS double-byte character, nor of a converted
// one. sjis null: the English serves both.
struct Pattern {
  const char* english;
  const char* sjis;
};

// The pattern in the language of the messages: the Japanese converted into
// buf[size], or the English.
const char* pattern_text(const Pattern& p, char* buf, size_t size) {
  // The result is either buf or the English string itself, so callers have to use the returned
  // pointer and never assume that buf was filled. It is valid only as long as both of them are.
  return p.sjis && japanese(p.sjis, buf, size) ? buf : p.english;
}

// Appends `p` in the language of the messages, %1 .. %4 replaced by the
// arguments (a null one by nothing).
void out_pattern(Out* o, const Pattern& p, const char* a1 = nullptr, const char* a2 = nullptr,
                 const char* a3 = nullptr, const char* a4 = nullptr) {
  const char* args[] = {a1, a2, a3, a4};
  // A Japanese pattern that does not fit here once converted is not cut: japanese() fails and the
  // English is used whole.
  char buf[1024];
  const char* s = pattern_text(p, buf, sizeof buf);
  while (const char* mark = strchr(s, '%')) {
    out_bytes(o, s, (size_t)(mark - s));
    // Maps '1' to '4' onto 0 to 3. A '%' that ends the pattern is followed by NUL, which gives a
    // negative number and so takes the else branch; s then points at the NUL and the loop stops.
    int i = mark[1] - '1';
    if (i >= 0 && i < 4) {
      // The argument goes straight to the output and is not scanned again, so a '%1' inside a NAME
      // or command appears as typed. A pattern may use its arguments in any order, more than once
      // or not at all.
      if (args[i]) out_str(o, args[i]);
      s = mark + 2;
    } else {  // not a placeholder: the '%' itself
      out_bytes(o, mark, 1);
      s = mark + 1;
    }
  }
  out_str(o, s);
}

// A number as an argument: num(v).text lives until the end of the call it
// is written in.
struct Num {
  // The longest int64_t, the minimum, takes 20 characters with its sign, and the NUL makes 21.
  char text[24];
};
Num num(int64_t v) {
  Num n;
  text_number(n.text, sizeof n.text, "", "", v);
  return n;
}

// "quindo: " and `p` with its arguments, on standard error.
void say(const Pattern& p, const char* a1 = nullptr, const char* a2 = nullptr,
         const char* a3 = nullptr, const char* a4 = nullptr) {
  Out o = {};
  out_str(&o, "quindo: ");
  out_pattern(&o, p, a1, a2, a3, a4);
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
}

// `p` with its arguments into buf[size], cut to fit; returns buf.
const char* compose(char* buf, size_t size, const Pattern& p, const char* a1 = nullptr,
                    const char* a2 = nullptr, const char* a3 = nullptr) {
  // The text is gathered apart from buf and copied at the end, so an argument may point to a local
  // buffer of the caller, or even into buf itself.
  Out o = {};
  out_pattern(&o, p, a1, a2, a3);
  // size has to be at least 1. With size 8, a text of 7 bytes is kept whole, while one of 8 or
  // more is cut to 7 so that the NUL fits.
  size_t n = o.len < size ? o.len : size - 1;
  memcpy(buf, o.buf, n);
  buf[n] = '\0';
  return buf;
}

const Pattern kTryHelp = {"Try 'quindo --help' for more information.", QUINDO_SJIS_TRY_HELP};

// English and Japanese of each MsgText, in its order.
const Pattern kTexts[] = {
    {"", ""},
    {"empty name", QUINDO_SJIS_EMPTY_NAME},
    {"name too long", QUINDO_SJIS_NAME_TOO_LONG},
    {"the command is still running", QUINDO_SJIS_STILL_RUNNING},
    {"out of memory", QUINDO_SJIS_OUT_OF_MEMORY},
    {"no etcd endpoint given", QUINDO_SJIS_NO_ENDPOINT},
    {"too many endpoints", QUINDO_SJIS_TOO_MANY_ENDPOINTS},
    {"not an http:// or https:// URL", QUINDO_SJIS_NOT_URL},
    {"https:// needs the TLS module", QUINDO_SJIS_NEEDS_TLS_MODULE},
    {"TLS cannot start", QUINDO_SJIS_TLS_CANNOT_START},
    {"cannot be read", QUINDO_SJIS_CANNOT_BE_READ},
    {"the system's CA certificates", QUINDO_SJIS_SYSTEM_CAS},
    {"certificate verify failed", QUINDO_SJIS_CERTIFICATE_REFUSED},
    {"TLS failed", QUINDO_SJIS_TLS_FAILED},
    {"authentication failed", QUINDO_SJIS_AUTH_FAILED},
    {"permission denied", QUINDO_SJIS_PERMISSION_DENIED},
    {"the cluster gave no auth token", QUINDO_SJIS_NO_AUTH_TOKEN},
    {"cannot connect", QUINDO_SJIS_CANNOT_CONNECT},
    {"timed out", QUINDO_SJIS_TIMED_OUT},
    {"timed out connecting", QUINDO_SJIS_TIMED_OUT_CONNECTING},
    {"the connection broke before an answer", QUINDO_SJIS_BROKE_BEFORE_ANSWER},
    {"unavailable", QUINDO_SJIS_UNAVAILABLE},
    {"an answer that is not HTTP", QUINDO_SJIS_NOT_HTTP},
    {"an answer that is not JSON", QUINDO_SJIS_NOT_JSON},
    {"an answer that is too large", QUINDO_SJIS_TOO_LARGE},
    {"no endpoint was tried", QUINDO_SJIS_NO_ENDPOINT_TRIED},
    {"the event loop cannot start", QUINDO_SJIS_LOOP_CANNOT_START},
    {"the event loop failed", QUINDO_SJIS_LOOP_FAILED},
    {"the watch's stream is too large", QUINDO_SJIS_WATCH_TOO_LARGE},
    {"the watch failed", QUINDO_SJIS_WATCH_FAILED},
    {"the watch ended", QUINDO_SJIS_WATCH_ENDED},
    {"an answer that does not fit", QUINDO_SJIS_BAD_ANSWER},
    {"no revision", QUINDO_SJIS_NO_REVISION},
    {"no list of keys", QUINDO_SJIS_NO_KEYS},
    {"a key outside the range asked for", QUINDO_SJIS_KEY_OUTSIDE},
    {"a transaction neither failed nor succeeded", QUINDO_SJIS_NEITHER},
    {"the cluster granted no lease", QUINDO_SJIS_NO_LEASE},
    {"the cluster did not keep its wait key", QUINDO_SJIS_WAIT_KEY_NOT_KEPT},
    {"the lease expired", QUINDO_SJIS_LEASE_EXPIRED},
    {"the cluster says its lease is gone", QUINDO_SJIS_LEASE_GONE},
    {"no keep-alive was sent in time", QUINDO_SJIS_KEEP_ALIVE_NOT_SENT},
    {"cannot start the lease keeper", QUINDO_SJIS_KEEPER_CANNOT_START},
    {"is a symbolic link", QUINDO_SJIS_IS_SYMLINK},
    {"is not a directory", QUINDO_SJIS_NOT_DIRECTORY},
    {"is not a regular file", QUINDO_SJIS_NOT_REGULAR},
    {"has more than one hard link", QUINDO_SJIS_HARD_LINKS},
    {"is owned by another user", QUINDO_SJIS_OWNED_BY_OTHER},
    {"is open to group or others (it must be mode 0700)", QUINDO_SJIS_OPEN_TO_OTHERS},
    {"is on a network file system and this machine has no name", QUINDO_SJIS_NETWORK_NO_HOST},
    {"keeps being replaced", QUINDO_SJIS_KEEPS_REPLACED},
    {"empty value", QUINDO_SJIS_EMPTY_VALUE},
    {"invalid wait time", QUINDO_SJIS_BAD_WAIT_TIME},
    {"invalid conflict exit code (0-255)", QUINDO_SJIS_BAD_CONFLICT_CODE},
    {"invalid directory", QUINDO_SJIS_BAD_DIRECTORY},
    {"invalid number of slots (1 to COUNT, at most 1024)", QUINDO_SJIS_BAD_SLOTS},
    {"invalid TTL (whole seconds, at least 1)", QUINDO_SJIS_BAD_TTL},
    {"invalid --on-loss (term or keep)", QUINDO_SJIS_BAD_ON_LOSS},
    {"invalid --kill-after time", QUINDO_SJIS_BAD_KILL_AFTER},
    {"invalid option", QUINDO_SJIS_BAD_OPTION},
    {"unrecognized option", QUINDO_SJIS_UNKNOWN_OPTION},
    {"option takes no value", QUINDO_SJIS_TAKES_NO_VALUE},
    {"option requires a value", QUINDO_SJIS_NEEDS_VALUE},
    {"option needs --etcd or QUINDO_ETCD", QUINDO_SJIS_OPTION_NEEDS_ETCD},
    {"--exec cannot be used with --etcd", QUINDO_SJIS_EXEC_WITH_ETCD},
    {"--close cannot be used with --etcd", QUINDO_SJIS_CLOSE_WITH_ETCD},
    {"--close and --exec cannot be used together", QUINDO_SJIS_CLOSE_WITH_EXEC},
    {"--list takes one NAME at most", QUINDO_SJIS_LIST_ONE_NAME},
    {"--json goes with --list", QUINDO_SJIS_JSON_WITH_LIST},
    {"missing NAME, COUNT and COMMAND", QUINDO_SJIS_MISSING_ALL},
    {"missing COUNT and COMMAND", QUINDO_SJIS_MISSING_COUNT_COMMAND},
    {"missing COMMAND", QUINDO_SJIS_MISSING_COMMAND},
    {"quindo-etcd needs --etcd or QUINDO_ETCD", QUINDO_SJIS_NEEDS_ETCD},
    {"-w takes seconds; --wait alone waits without limit", QUINDO_SJIS_WAIT_NOTE},
    {"standard output", QUINDO_SJIS_STANDARD_OUTPUT},
};
// Compares only the number of entries, not their order. A new MsgText needs its pair at the same
// position in the table; two swapped pairs would compile and print the wrong text.
static_assert(sizeof kTexts / sizeof kTexts[0] == kTextCount, "a text for every MsgText");

// The text of each SlotWhy, in its order; kSlotErrno's is strerror's, and
// kSlotNameTooLong's and kSlotMadeByOther's have patterns of their own.
const MsgText kWhy[] = {
    kTextNone,         kTextNone,          kTextNameTooLong, kTextIsSymlink,
    kTextNotDirectory, kTextNotRegular,    kTextHardLinks,   kTextOwnedByOther,
    kTextOpenToOthers, kTextNetworkNoHost, kTextNone,        kTextKeepsReplaced,
};
// Holds only while kSlotReplaced is the last SlotWhy. A value added after it would make
// pmsg_slot_problem read past the end of kWhy without this check noticing, so the check has to
// move along with it.
static_assert(sizeof kWhy / sizeof kWhy[0] == kSlotReplaced + 1, "a text for every SlotWhy");

}  // namespace

void msg_ready() { locale_ready(); }

// `id` indexes the table unchecked and must be below kTextCount.
const char* msg_text(MsgText id, char* buf, size_t size) {
  return pattern_text(kTexts[id], buf, size);
}

// The converted text lives in a local buffer; that is enough, because msg_said copies it into buf
// before this returns.
const char* msg_about(char* buf, size_t size, const char* subject, MsgText id) {
  char text[512];
  return msg_said(buf, size, subject, msg_text(id, text, sizeof text));
}

// The pattern has no Japanese, since its parts are already worded and must not be converted again.
// Without a subject the pattern skips %1 rather than renumbering, so the same arguments serve both
// forms.
const char* msg_said(char* buf, size_t size, const char* subject, const char* said) {
  return compose(buf, size, {subject ? "%1: %2" : "%2", nullptr}, subject, said);
}

const char* msg_errno(char* buf, size_t size, const char* subject, int error) {
  // strerror answers in the language of the locale, and nothing else on this path would set it: a
  // pattern without Japanese never reaches japanese().
  locale_ready();
  return msg_said(buf, size, subject, strerror(error));
}

const char* msg_detail(char* buf, size_t size, const char* subject, MsgText id,
                       const char* detail) {
  char text[512];
  bool more = detail && *detail;
  // Subject and detail are optional independently of each other, hence four patterns. With a
  // subject "ca.pem", kTextCannotBeRead and an empty detail, the English result is "ca.pem: cannot
  // be read".
  const char* pattern = subject ? (more ? "%1: %2 (%3)" : "%1: %2") : (more ? "%2 (%3)" : "%2");
  return compose(buf, size, {pattern, nullptr}, subject, msg_text(id, text, sizeof text), detail);
}

const char* msg_http_status(char* buf, size_t size, int code) {
  return compose(buf, size, {"HTTP status %1", QUINDO_SJIS_HTTP_STATUS " %1"}, num(code).text);
}

const char* msg_silent(char* buf, size_t size, bool keep_alive, int64_t seconds,
                       const char* reason) {
  const Pattern kKeepAlive = {"no keep-alive succeeded for %1 s: %2",
                              "%1 " QUINDO_SJIS_SILENT_KEEP_ALIVE ": %2"};
  const Pattern kAnswer = {"no answer from the cluster for %1 s: %2",
                           "%1 " QUINDO_SJIS_SILENT_ANSWER ": %2"};
  // The Num made here is a temporary that lives until compose has returned, by which time its
  // digits are copied.
  return compose(buf, size, keep_alive ? kKeepAlive : kAnswer, num(seconds).text, reason);
}

const char* msg_slots_found(char* buf, size_t size, int32_t found, int32_t wanted) {
  // The two languages take the numbers in opposite order: found 2 and wanted 3 reads "found 2
  // slots under its lease, not 3" in English, while the Japanese names the 3 first. The arguments
  // keep their places, and only the pattern differs.
  return compose(buf, size,
                 {"found %1 slots under its lease, not %2", QUINDO_SJIS_FOUND_UNDER_LEASE
                  " %2 " QUINDO_SJIS_NOT_BUT " %1 " QUINDO_SJIS_SLOTS_FOUND},
                 num(found).text, num(wanted).text);
}

void pmsg_no_slot(const char* name, int32_t count) {
  say({"%1: already %2 running", "%1: " QUINDO_SJIS_ALREADY " %2 " QUINDO_SJIS_RUNNING}, name,
      num(count).text);
}

void pmsg_others_waiting(const char* name, int32_t count) {
  // Only the English has a singular; one Japanese phrase serves every count.
  say({count == 1 ? "%1: others are waiting for its %2 slot"
                  : "%1: others are waiting for its %2 slots",
       "%1: %2 " QUINDO_SJIS_OTHERS_WAITING},
      name, num(count).text);
}

void pmsg_slots_short(const char* name, int32_t k, int32_t count, int32_t free) {
  // For k 3, count 4 and free 2 the English says "3 of 4 slots needed, 2 free"; the Japanese puts
  // the total before the part, so %3 comes ahead of %2 there.
  say({"%1: %2 of %3 slots needed, %4 free",
       "%1: %3 " QUINDO_SJIS_OF " %2 " QUINDO_SJIS_NEEDED_FREE " %4 " QUINDO_SJIS_ARE},
      name, num(k).text, num(count).text, num(free).text);
}

void pmsg_bad_count(const char* value, const char* wait_time) {
  const Pattern kBad = {"invalid maximum count (%1)", QUINDO_SJIS_BAD_COUNT "(%1)"};
  // For "--wait 5 job 2 cmd", value is "job" and wait_time is "5", which %2 inserts twice. The
  // second line carries its own "quindo: ", because say puts the prefix on the first line only.
  // The hex escapes close their literal on purpose: an escape would take in any hex digits that
  // followed it in the same literal.
  const Pattern kSlip = {
      "invalid maximum count (%1)\nquindo: --wait takes its time after '=' (--wait=%2), or use "
      "-w %2",
      QUINDO_SJIS_BAD_COUNT "(%1)\nquindo: " QUINDO_SJIS_WAIT_AFTER_EQUALS " (--wait=%2)\x81\x42"
      QUINDO_SJIS_OR_USE " -w %2"};
  say(wait_time ? kSlip : kBad, value, wait_time);
}

void pmsg_slots_over(const char* k_text, int32_t count) {
  char try_help[256];
  // The hint goes in as an argument and is put into the message's language on its own, so a failed
  // conversion of one part does not change the language of the other.
  say({"--slots=%1 is more than COUNT %2\n%3",
       "--slots=%1 " QUINDO_SJIS_MORE_THAN_COUNT " %2\n%3"},
      k_text, num(count).text, pattern_text(kTryHelp, try_help, sizeof try_help));
}

namespace {

// Apart, so that a run whose name is good never has this problem's 4 KiB
// on its stack, a page further down.
__attribute__((noinline)) bool name_too_long(size_t encoded) {
  // Zeroed, so the subject is empty and the message has no "SUBJECT: " part. For this problem
  // `number` carries the encoded length.
  SlotProblem p = {};
  p.number = encoded;
  p.why = kSlotNameTooLong;
  pmsg_slot_problem(p);
  return false;
}

}  // namespace

bool pmsg_name_checked(const char* name) {
  if (!*name) {
    pmsg_problem("", kTextEmptyName);
    return false;
  }
  // With no buffer and size 0 the call is used for its length alone. The limit applies to the
  // encoded form, not to the bytes typed, and a length of exactly kMaxEncodedName passes.
  size_t encoded = name_encode(name, nullptr, 0);
  // name_too_long runs only when the limit is passed; it prints the refusal and returns false,
  // which becomes the result.
  return encoded <= kMaxEncodedName || name_too_long(encoded);
}

void pmsg_waiting_line(const char* name, int64_t waited_s, int64_t left_s) {
  // The prefix is part of the pattern because the carriage return has to come before it, which
  // rules out say.
  const Pattern kLine = {"\rquindo: %1: waiting for a slot (%2 s so far)\033[K",
                         "\rquindo: %1: " QUINDO_SJIS_WAITING " (%2 " QUINDO_SJIS_SO_FAR ")\033[K"};
  const Pattern kLineLeft = {
      "\rquindo: %1: waiting for a slot (%2 s so far, %3 s left)\033[K",
      "\rquindo: %1: " QUINDO_SJIS_WAITING " (%2 " QUINDO_SJIS_SO_FAR "\x81\x41" QUINDO_SJIS_LEFT
      " %3 " QUINDO_SJIS_SECONDS ")\033[K"};
  // Sent with out_write and not out_send: an LF would move the cursor down, and the next call
  // could no longer overwrite the line. A left_s of 0 still shows "0 s left"; only a negative one
  // drops that part.
  Out o = {};
  // The rest of an earlier, longer line is cleared (ESC [ K).
  out_pattern(&o, left_s >= 0 ? kLineLeft : kLine, name, num(waited_s).text, num(left_s).text);
  // Ignored, because a line that could not be shown changes nothing.
  (void)out_write(&o, 2);
}

void pmsg_waiting_erase() {
  Out o = {};
  // Contains no words, so the locale is not touched.
  out_str(&o, "\r\033[K");
  (void)out_write(&o, 2);  // ignored, as above
}

void pmsg_etcd_missing() {
  say({"the etcd mode needs quindo-etcd, which is not installed (on Debian: apt install "
       "quindo-etcd)",
       QUINDO_SJIS_ETCD_MISSING});
}

void pmsg_failure(const char* subject, int error, const char* text) {
  // A non-zero error wins over `text`, which may then be null. The locale has to be set first,
  // since the pattern below has no Japanese and would not cause it to be.
  if (error) {
    locale_ready();
    text = strerror(error);
  }
  // An empty subject, not a null one, stands for "none" here, unlike in msg_said; a null subject
  // would be dereferenced.
  say({*subject ? "%1: %2" : "%2", nullptr}, subject, text);
}

void pmsg_problem(const char* subject, MsgText id) {
  char text[512];
  // Passing 0 as the error makes pmsg_failure print the text as it is. That text may already be
  // converted, which is why the pattern there has no Japanese.
  pmsg_failure(subject, 0, msg_text(id, text, sizeof text));
}

void pmsg_slot_problem(const SlotProblem& p) {
  // Taken first, because the errno case has no entry of its own in kWhy.
  if (p.why == kSlotErrno) return pmsg_failure(p.subject, p.error, nullptr);
  char text[1024];
  // What `number` means depends on p.why: the encoded length in this case, and the owner's uid in
  // the two that follow.
  if (p.why == kSlotNameTooLong) {
    compose(text, sizeof text,
            {"name too long: %1 bytes encoded, at most %2",
             QUINDO_SJIS_NAME_TOO_LONG ": " QUINDO_SJIS_ENCODED " %1 " QUINDO_SJIS_BYTES_AT_MOST
                                       " %2 " QUINDO_SJIS_BYTES},
            num((int64_t)p.number).text, num((int64_t)kMaxEncodedName).text);
  } else if (p.why == kSlotMadeByOther && *p.owner) {
    compose(text, sizeof text,
            {"was made by another user, %1 (uid %2); choose a folder with --dir or QUINDO_DIR",
             QUINDO_SJIS_MADE_BY_OTHER " %1 (uid %2) " QUINDO_SJIS_MADE_IT},
            p.owner, num((int64_t)p.number).text);
  } else if (p.why == kSlotMadeByOther) {
    compose(text, sizeof text,
            {"was made by another user (uid %1); choose a folder with --dir or QUINDO_DIR",
             QUINDO_SJIS_MADE_BY_OTHER " (uid %1) " QUINDO_SJIS_MADE_IT},
            num((int64_t)p.number).text);
  } else {
    // The remaining reasons are fixed texts. p.why indexes kWhy unchecked, so it must not go
    // beyond kSlotReplaced.
    pmsg_problem(p.subject, kWhy[p.why]);
    return;
  }
  // `text` is already in the language of the messages, so it goes out as an argument and is not
  // converted a second time.
  pmsg_failure(p.subject, 0, text);
}

void pmsg_not_started(const char* command, int error) {
  locale_ready();
  say({"%1: %2", nullptr}, command, strerror(error));
}

void pmsg_usage_error(MsgText what, const char* subject, MsgText note) {
  char text[512], hint[512], try_help[256];
  // The arguments keep their numbers whether or not they are shown: 1 what, 2 subject, 3 note, 4
  // the hint. An unrecognized "--foo" without a note gives "quindo: unrecognized option '--foo'"
  // and then the hint on a line of its own.
  const char* pattern = subject ? (note != kTextNone ? "%1 '%2' (%3)\n%4" : "%1 '%2'\n%4")
                                : (note != kTextNone ? "%1 (%3)\n%4" : "%1\n%4");
  // Each text gets a buffer of its own, because all three pointers have to stay valid until say
  // has gathered the message.
  say({pattern, nullptr}, msg_text(what, text, sizeof text), subject,
      msg_text(note, hint, sizeof hint), pattern_text(kTryHelp, try_help, sizeof try_help));
}

void pmsg_lost_slot(const char* name, const char* reason) {
  // `reason` is inserted as it comes, so the caller words it beforehand, with msg_text or one of
  // the functions that compose a REASON.
  say({"%1: lost its slot (%2)", "%1: " QUINDO_SJIS_LOST_SLOT "(%2)"}, name, reason);
}

void pmsg_lost_place(const char* name, const char* reason) {
  say({"%1: lost its place in the queue (%2)", "%1: " QUINDO_SJIS_LOST_PLACE "(%2)"}, name,
      reason);
}

void pmsg_unreachable(const char* name, const char* endpoints, const char* reason) {
  const Pattern kNamed = {"%1: cannot reach the etcd cluster at %2: %3",
                          "%1: %2 " QUINDO_SJIS_UNREACHABLE ": %3"};
  const Pattern kUnnamed = {"cannot reach the etcd cluster at %2: %3",
                            "%2 " QUINDO_SJIS_UNREACHABLE ": %3"};
  // kUnnamed simply leaves out %1, so the arguments are the same for both. `name` may be empty but
  // not null.
  say(*name ? kNamed : kUnnamed, name, endpoints, reason);
}

void pmsg_etcd_failure(const char* name, const char* reason) {
  say({*name ? "%1: etcd: %2" : "etcd: %2", nullptr}, name, reason);
}

void pmsg_not_freed(const char* name, int64_t seconds, const char* reason) {
  // With seconds 10 and the reason "timed out" the English ends in "they come free within 10 s
  // (timed out)".
  say({"%1: could not free its slots, they come free within %2 s (%3)",
       "%1: " QUINDO_SJIS_NOT_FREED "%2 " QUINDO_SJIS_FREE_WITHIN "(%3)"},
      name, num(seconds).text, reason);
}

void pmsg_needs_password(const char* user) {
  say({"%1: --user needs the password in QUINDO_ETCD_PASSWORD",
       "%1: " QUINDO_SJIS_NEEDS_PASSWORD},
      user);
}

bool pmsg_help() {
  static const Pattern kHelp = {
      "Usage: quindo [OPTIONS] NAME COUNT COMMAND [ARGUMENTS...]\n"
      "       quindo [-d DIR] --list [--json] [NAME]\n"
      "Run COMMAND only while fewer than COUNT runs under NAME are under way\n"
      "on this machine; otherwise start nothing and exit with status 75.\n"
      "\n"
      "  -w, --wait=SECONDS   wait up to SECONDS for a slot (0, the default,\n"
      "                       refuses at once); --wait alone waits without limit\n"
      "  -E, --conflict-exit-code=CODE\n"
      "                       exit with CODE (0-255) when no slot is had\n"
      "  -s, --slots=K        take K of the COUNT slots at once (all or none)\n"
      "  -q, --quiet          say nothing when no slot is had\n"
      "  -o, --close          do not pass the slot on to COMMAND\n"
      "  -x, --exec           replace quindo by COMMAND\n"
      "  -d, --dir=DIR        keep the lock files in DIR, shared with its group\n"
      "  -l, --list [NAME]    show who holds the slots (of NAME, or every name)\n"
      "      --json           with --list: one JSON document\n"
      "\n"
      "One gate across machines, kept on an etcd v3 cluster:\n"
      "      --etcd=ENDPOINTS comma-separated http(s):// URLs\n"
      "      --etcd-prefix=PREFIX  keys under PREFIX (default quindo/)\n"
      "      --ttl=SECONDS    lease of each run (default 10)\n"
      "      --on-loss=term|keep   when the lease is lost: stop COMMAND (default)\n"
      "                       or let it run on\n"
      "      --kill-after=SECONDS  SIGKILL that long after SIGTERM (default 5)\n"
      "      --cacert=FILE, --cert=FILE, --key=FILE  TLS\n"
      "      --user=NAME      etcd user; the password from QUINDO_ETCD_PASSWORD\n"
      "\n"
      "  -h, --help           show this help\n"
      "  -V, --version        show the version\n"
      "\n"
      "Environment:\n"
      "  QUINDO_DIR           the lock files' folder when --dir is not given\n"
      "  QUINDO_ETCD          the endpoints when --etcd is not given\n"
      "  QUINDO_ETCD_PASSWORD the password of the etcd user of --user\n"
      "  QUINDO_SLOT          set for COMMAND: its slots' indices, such as 0 or 1,2\n"
      "  QUINDO_FENCE         set for COMMAND with --etcd: its fencing token\n"
      "\n"
      "Exit status: COMMAND's own; 75 (or CODE) when no slot is had; 125 when\n"
      "quindo itself fails; 126 when COMMAND cannot be run; 127 when it is not\n"
      "found.",
      QUINDO_SJIS_HELP};
  Out o = {};
  // As large as the message buffer, and the reason out_pattern is not used: its 1024 bytes would
  // be too small for a help text of this length, and the Japanese would then never be shown. The
  // help has no placeholders to fill in either.
  char text[sizeof o.buf];
  out_str(&o, pattern_text(kHelp, text, sizeof text));
  // The text ends without an LF because out_send adds it. Here the result is passed on, unlike in
  // say, since standard error is still there to report a failed write to standard output.
  return out_send(&o, 1);
}

bool pmsg_version() {
  Out o = {};
  // The same in both languages, so no locale is loaded.
  out_str(&o, "quindo " QUINDO_VERSION);
  return out_send(&o, 1);
}
