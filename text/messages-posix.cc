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

constexpr char kTryHelp[] = "Try 'quindo --help' for more information.";

// A message is gathered here and handed over in one write.
struct Out {
  char buf[8192];
  size_t len;
  bool full;  // something did not fit: the rest is cut off
};

void out_bytes(Out* o, const char* s, size_t n) {
  size_t room = sizeof o->buf - 1 - o->len;  // one byte kept for the LF
  if (n > room) {
    n = room;
    o->full = true;
  }
  memcpy(o->buf + o->len, s, n);
  o->len += n;
}

void out_str(Out* o, const char* s) { out_bytes(o, s, strlen(s)); }

// A count, slot index or number of slots: never negative.
void out_count(Out* o, int64_t v) {
  char digits[16];
  text_number(digits, sizeof digits, "", "", v);
  out_str(o, digits);
}

// False when the bytes could not all be written.
bool out_send(Out* o, int fd) {
  o->buf[o->len++] = '\n';
  // A pipe whose reader is gone must not end quindo by SIGPIPE: the write
  // fails with EPIPE instead. Ignored only around quindo's own writes, so
  // that the command starts with the action quindo found. When it cannot be
  // ignored, the write goes ahead as it would have.
  struct sigaction ign = {}, old;
  ign.sa_handler = SIG_IGN;
  bool put_back = sigaction(SIGPIPE, &ign, &old) == 0;
  const char* p = o->buf;
  size_t left = o->len;
  bool ok = true;
  while (left) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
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

// setlocale once, and only when a message is written: a run that says
// nothing never pays for loading the locale.
void locale_ready() {
  static bool done = false;
  if (!done) {
    setlocale(LC_ALL, "");  // ignored, because the C locale stays then
    done = true;
  }
}

bool wants_japanese() {
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* name : names) {
    const char* v = getenv(name);
    if (v && *v) return v[0] == 'j' && v[1] == 'a';
  }
  return false;
}

// The Shift_JIS phrase in the locale's character set, into out[size]; false
// when the language is not Japanese or the set cannot hold the phrase.
bool japanese(const char* sjis, char* out, size_t size) {
  if (!wants_japanese()) return false;
  locale_ready();
  iconv_t cd = iconv_open(nl_langinfo(CODESET), "SHIFT_JIS");
  if (cd == (iconv_t)-1) return false;
  char* in = const_cast<char*>(sjis);
  size_t in_left = strlen(sjis);
  char* to = out;
  size_t to_left = size - 1;
  size_t r = iconv(cd, &in, &in_left, &to, &to_left);
  bool ok = r != (size_t)-1 && in_left == 0 &&
            iconv(cd, nullptr, nullptr, &to, &to_left) != (size_t)-1;
  iconv_close(cd);  // ignored, because the conversion is done
  if (!ok) return false;
  *to = '\0';
  return true;
}

// English and Japanese of each MsgText, in its order.
const struct {
  const char* english;
  const char* sjis;
} kTexts[] = {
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
    {"authentication failed", QUINDO_SJIS_AUTH_FAILED},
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
    {"cannot start the lease keeper", QUINDO_SJIS_KEEPER_CANNOT_START},
    {"is a symbolic link", QUINDO_SJIS_IS_SYMLINK},
    {"is not a directory", QUINDO_SJIS_NOT_DIRECTORY},
    {"is not a regular file", QUINDO_SJIS_NOT_REGULAR},
    {"has more than one hard link", QUINDO_SJIS_HARD_LINKS},
    {"is owned by another user", QUINDO_SJIS_OWNED_BY_OTHER},
    {"is open to group or others (it must be mode 0700)", QUINDO_SJIS_OPEN_TO_OTHERS},
    {"is on a network file system and this machine has no name", QUINDO_SJIS_NETWORK_NO_HOST},
    {"keeps being replaced", QUINDO_SJIS_KEEPS_REPLACED},
    {"another listing does not let go", QUINDO_SJIS_LISTING_HOLDS},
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
    {"more slots than COUNT", QUINDO_SJIS_MORE_SLOTS},
    {"quindo-etcd needs --etcd or QUINDO_ETCD", QUINDO_SJIS_NEEDS_ETCD},
    {"-w takes seconds; --wait alone waits without limit", QUINDO_SJIS_WAIT_NOTE},
};
static_assert(sizeof kTexts / sizeof kTexts[0] == kTextCount, "a text for every MsgText");

// "quindo: NAME: " and the phrase in the locale's language, then "(REASON)"
// in Japanese or " (REASON)" in English: the lost slot and the lost place.
void name_phrase_reason(const char* name, const char* sjis, const char* english,
                        const char* reason) {
  Out o = {};
  char phrase[256];
  out_str(&o, "quindo: ");
  out_str(&o, name);
  out_str(&o, ": ");
  if (japanese(sjis, phrase, sizeof phrase)) {
    out_str(&o, phrase);
    out_str(&o, "(");
  } else {
    out_str(&o, english);
    out_str(&o, " (");
  }
  out_str(&o, reason);
  out_str(&o, ")");
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
}

}  // namespace

const char* msg_text(MsgText id, char* buf, size_t size) {
  return japanese(kTexts[id].sjis, buf, size) ? buf : kTexts[id].english;
}

namespace {

// The text gathered in `o`, into buf[size], cut to fit; returns buf.
const char* out_copy(const Out* o, char* buf, size_t size) {
  size_t n = o->len < size ? o->len : size - 1;
  memcpy(buf, o->buf, n);
  buf[n] = '\0';
  return buf;
}

void out_subject(Out* o, const char* subject) {
  if (!subject) return;
  out_str(o, subject);
  out_str(o, ": ");
}

}  // namespace

const char* msg_about(char* buf, size_t size, const char* subject, MsgText id) {
  Out o = {};
  char text[512];
  out_subject(&o, subject);
  out_str(&o, msg_text(id, text, sizeof text));
  return out_copy(&o, buf, size);
}

const char* msg_said(char* buf, size_t size, const char* subject, const char* said) {
  Out o = {};
  out_subject(&o, subject);
  out_str(&o, said);
  return out_copy(&o, buf, size);
}

const char* msg_detail(char* buf, size_t size, const char* subject, MsgText id,
                       const char* detail) {
  Out o = {};
  char text[512];
  out_subject(&o, subject);
  out_str(&o, msg_text(id, text, sizeof text));
  out_str(&o, " (");
  out_str(&o, detail);
  out_str(&o, ")");
  return out_copy(&o, buf, size);
}

const char* msg_http_status(char* buf, size_t size, int code) {
  Out o = {};
  char status[64];
  out_str(&o, japanese(QUINDO_SJIS_HTTP_STATUS, status, sizeof status) ? status : "HTTP status");
  out_str(&o, " ");
  out_count(&o, code);
  return out_copy(&o, buf, size);
}

const char* msg_silent(char* buf, size_t size, bool keep_alive, int64_t seconds,
                       const char* reason) {
  Out o = {};
  char silent[128];
  if (japanese(keep_alive ? QUINDO_SJIS_SILENT_KEEP_ALIVE : QUINDO_SJIS_SILENT_ANSWER, silent,
               sizeof silent)) {
    out_count(&o, seconds);
    out_str(&o, " ");
    out_str(&o, silent);
  } else {
    out_str(&o, keep_alive ? "no keep-alive succeeded for " : "no answer from the cluster for ");
    out_count(&o, seconds);
    out_str(&o, " s");
  }
  out_str(&o, ": ");
  out_str(&o, reason);
  return out_copy(&o, buf, size);
}

const char* msg_slots_found(char* buf, size_t size, int32_t found, int32_t wanted) {
  Out o = {};
  char under[64], not_but[64], slots[64];
  if (japanese(QUINDO_SJIS_FOUND_UNDER_LEASE, under, sizeof under) &&
      japanese(QUINDO_SJIS_NOT_BUT, not_but, sizeof not_but) &&
      japanese(QUINDO_SJIS_SLOTS_FOUND, slots, sizeof slots)) {
    out_str(&o, under);
    out_str(&o, " ");
    out_count(&o, wanted);
    out_str(&o, " ");
    out_str(&o, not_but);
    out_str(&o, " ");
    out_count(&o, found);
    out_str(&o, " ");
    out_str(&o, slots);
  } else {
    out_str(&o, "found ");
    out_count(&o, found);
    out_str(&o, " slots under its lease, not ");
    out_count(&o, wanted);
  }
  return out_copy(&o, buf, size);
}

void pmsg_no_slot(const char* name, int32_t count) {
  Out o = {};
  char already[64], running[64];
  out_str(&o, "quindo: ");
  out_str(&o, name);
  out_str(&o, ": ");
  if (japanese(QUINDO_SJIS_ALREADY, already, sizeof already) &&
      japanese(QUINDO_SJIS_RUNNING, running, sizeof running)) {
    out_str(&o, already);
    out_str(&o, " ");
    out_count(&o, (uint32_t)count);
    out_str(&o, " ");
    out_str(&o, running);
  } else {
    out_str(&o, "already ");
    out_count(&o, (uint32_t)count);
    out_str(&o, " running");
  }
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
}

void pmsg_others_waiting(const char* name, int32_t count) {
  Out o = {};
  char waiting[128];
  out_str(&o, "quindo: ");
  out_str(&o, name);
  out_str(&o, ": ");
  if (japanese(QUINDO_SJIS_OTHERS_WAITING, waiting, sizeof waiting)) {
    out_count(&o, count);
    out_str(&o, " ");
    out_str(&o, waiting);
  } else {
    out_str(&o, "others are waiting for its ");
    out_count(&o, count);
    out_str(&o, " slots");
  }
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
}

void pmsg_slots_short(const char* name, int32_t k, int32_t count, int32_t free) {
  Out o = {};
  char of[16], needed[64], are[32];
  out_str(&o, "quindo: ");
  out_str(&o, name);
  out_str(&o, ": ");
  if (japanese(QUINDO_SJIS_OF, of, sizeof of) &&
      japanese(QUINDO_SJIS_NEEDED_FREE, needed, sizeof needed) &&
      japanese(QUINDO_SJIS_ARE, are, sizeof are)) {
    out_count(&o, count);
    out_str(&o, " ");
    out_str(&o, of);
    out_str(&o, " ");
    out_count(&o, k);
    out_str(&o, " ");
    out_str(&o, needed);
    out_str(&o, " ");
    out_count(&o, free);
    out_str(&o, " ");
    out_str(&o, are);
  } else {
    out_count(&o, k);
    out_str(&o, " of ");
    out_count(&o, count);
    out_str(&o, " slots needed, ");
    out_count(&o, free);
    out_str(&o, " free");
  }
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
}

void pmsg_bad_count(const char* value) {
  Out o = {};
  char bad[128];
  out_str(&o, "quindo: ");
  if (japanese(QUINDO_SJIS_BAD_COUNT, bad, sizeof bad)) {
    out_str(&o, bad);
    out_str(&o, "(");
  } else {
    out_str(&o, "invalid maximum count (");
  }
  out_str(&o, value);
  out_str(&o, ")");
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
}

void pmsg_failure(const char* subject, int error, const char* text) {
  Out o = {};
  out_str(&o, "quindo: ");
  if (*subject) {
    out_str(&o, subject);
    out_str(&o, ": ");
  }
  if (error) {
    locale_ready();
    out_str(&o, strerror(error));
  } else {
    out_str(&o, text);
  }
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
}

void pmsg_problem(const char* subject, MsgText id) {
  char text[512];
  pmsg_failure(subject, 0, msg_text(id, text, sizeof text));
}

void pmsg_slot_problem(const SlotProblem& p) {
  // The text of each SlotWhy, in its order; kSlotErrno's is strerror's.
  static const MsgText kWhy[] = {
      kTextCount,         kTextNameTooLong, kTextNameTooLong, kTextIsSymlink,
      kTextNotDirectory,  kTextNotRegular,  kTextHardLinks,       kTextOwnedByOther,
      kTextOpenToOthers,  kTextNetworkNoHost, kTextCount,         kTextKeepsReplaced,
      kTextListingHolds,
  };
  static_assert(sizeof kWhy / sizeof kWhy[0] == kSlotListingHolds + 1, "a text for every SlotWhy");
  if (p.why == kSlotErrno) return pmsg_failure(p.subject, p.error, nullptr);
  Out o = {};
  char text[512], more[256], end[256];
  out_str(&o, "quindo: ");
  if (*p.subject) {
    out_str(&o, p.subject);
    out_str(&o, ": ");
  }
  if (p.why == kSlotMadeByOther) {
    bool ja = japanese(QUINDO_SJIS_MADE_BY_OTHER, more, sizeof more) &&
              japanese(QUINDO_SJIS_MADE_IT, end, sizeof end);
    out_str(&o, ja ? more : "was made by another user");
    if (*p.owner) {
      out_str(&o, ja ? " " : ", ");
      out_str(&o, p.owner);
    }
    out_str(&o, " (uid ");
    out_count(&o, (int64_t)p.number);
    out_str(&o, ")");
    out_str(&o, ja ? " " : "; ");
    out_str(&o, ja ? end : "choose a folder with --dir or QUINDO_DIR");
  } else {
    out_str(&o, msg_text(kWhy[p.why], text, sizeof text));
  }
  if (p.why == kSlotNameTooLong) {
    out_str(&o, ": ");
    if (japanese(QUINDO_SJIS_ENCODED, more, sizeof more) &&
        japanese(QUINDO_SJIS_BYTES_AT_MOST, end, sizeof end) &&
        japanese(QUINDO_SJIS_BYTES, text, sizeof text)) {
      out_str(&o, more);
      out_str(&o, " ");
      out_count(&o, (int64_t)p.number);
      out_str(&o, " ");
      out_str(&o, end);
      out_str(&o, " ");
      out_count(&o, (int64_t)kMaxEncodedName);
      out_str(&o, " ");
      out_str(&o, text);
    } else {
      out_count(&o, (int64_t)p.number);
      out_str(&o, " bytes encoded, at most ");
      out_count(&o, (int64_t)kMaxEncodedName);
    }
  }
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
}

void pmsg_not_started(const char* command, int error) {
  Out o = {};
  locale_ready();
  out_str(&o, "quindo: ");
  out_str(&o, command);
  out_str(&o, ": ");
  out_str(&o, strerror(error));
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
}

void pmsg_usage_error(MsgText what, const char* subject, MsgText note) {
  Out o = {};
  char text[512], try_help[128];
  out_str(&o, "quindo: ");
  out_str(&o, msg_text(what, text, sizeof text));
  if (subject) {
    out_str(&o, " '");
    out_str(&o, subject);
    out_str(&o, "'");
  }
  if (note != kTextNone) {
    out_str(&o, " (");
    out_str(&o, msg_text(note, text, sizeof text));
    out_str(&o, ")");
  }
  out_str(&o, "\n");
  out_str(&o, japanese(QUINDO_SJIS_TRY_HELP, try_help, sizeof try_help) ? try_help : kTryHelp);
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
}

void pmsg_lost_slot(const char* name, const char* reason) {
  name_phrase_reason(name, QUINDO_SJIS_LOST_SLOT, "lost its slot", reason);
}

void pmsg_lost_place(const char* name, const char* reason) {
  name_phrase_reason(name, QUINDO_SJIS_LOST_PLACE, "lost its place in the queue", reason);
}

void pmsg_unreachable(const char* name, const char* endpoints, const char* reason) {
  Out o = {};
  char unreachable[128];
  out_str(&o, "quindo: ");
  out_str(&o, name);
  out_str(&o, ": ");
  if (japanese(QUINDO_SJIS_UNREACHABLE, unreachable, sizeof unreachable)) {
    out_str(&o, endpoints);
    out_str(&o, " ");
    out_str(&o, unreachable);
  } else {
    out_str(&o, "cannot reach the etcd cluster at ");
    out_str(&o, endpoints);
  }
  out_str(&o, ": ");
  out_str(&o, reason);
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
}

void pmsg_etcd_failure(const char* name, const char* reason) {
  Out o = {};
  out_str(&o, "quindo: ");
  out_str(&o, name);
  out_str(&o, ": etcd: ");
  out_str(&o, reason);
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
}

void pmsg_not_freed(const char* name, int64_t seconds, const char* reason) {
  Out o = {};
  char not_freed[128], within[64];
  out_str(&o, "quindo: ");
  out_str(&o, name);
  out_str(&o, ": ");
  if (japanese(QUINDO_SJIS_NOT_FREED, not_freed, sizeof not_freed) &&
      japanese(QUINDO_SJIS_FREE_WITHIN, within, sizeof within)) {
    out_str(&o, not_freed);
    out_count(&o, seconds);
    out_str(&o, " ");
    out_str(&o, within);
    out_str(&o, "(");
  } else {
    out_str(&o, "could not free its slots, they come free within ");
    out_count(&o, seconds);
    out_str(&o, " s (");
  }
  out_str(&o, reason);
  out_str(&o, ")");
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
}

void pmsg_needs_password(const char* user) {
  Out o = {};
  char needs[128];
  out_str(&o, "quindo: ");
  out_str(&o, user);
  out_str(&o, ": ");
  if (japanese(QUINDO_SJIS_NEEDS_PASSWORD, needs, sizeof needs)) {
    out_str(&o, needs);
  } else {
    out_str(&o, "--user needs the password in QUINDO_ETCD_PASSWORD");
  }
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
}

bool pmsg_help() {
  Out o = {};
  out_str(&o,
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
          "found.");
  return out_send(&o, 1);
}

bool pmsg_version() {
  Out o = {};
  out_str(&o, "quindo " QUINDO_VERSION);
  return out_send(&o, 1);
}
