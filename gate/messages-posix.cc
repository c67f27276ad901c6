#include "gate/messages-posix.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "gate/phrases-sjis.h"
#include "os/slots-posix.h"
#include "quindo_version.h"

namespace {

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
void out_count(Out* o, uint32_t v) {
  char digits[16];
  slot_text_number(digits, sizeof digits, "", "", v);
  out_str(o, digits);
}

// False when the bytes could not all be written.
bool out_write(Out* o, int fd) {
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

// A message: the gathered bytes and its LF.
bool out_send(Out* o, int fd) {
  o->buf[o->len++] = '\n';
  return out_write(o, fd);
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

}  // namespace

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
    out_str(&o, count == 1 ? " slot" : " slots");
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

void pmsg_waiting_line(const char* name, int64_t waited_s, int64_t left_s) {
  Out o = {};
  out_str(&o, "\rquindo: ");
  out_str(&o, name);
  out_str(&o, ": waiting for a slot (");
  out_count(&o, (uint32_t)(waited_s < UINT32_MAX ? waited_s : UINT32_MAX));
  out_str(&o, " s so far");
  if (left_s >= 0) {
    out_str(&o, ", ");
    out_count(&o, (uint32_t)(left_s < UINT32_MAX ? left_s : UINT32_MAX));
    out_str(&o, " s left");
  }
  out_str(&o, ")\033[K");  // the rest of an earlier, longer line cleared
  // Ignored, because a line that could not be shown changes nothing.
  (void)out_write(&o, 2);
}

void pmsg_waiting_erase() {
  Out o = {};
  out_str(&o, "\r\033[K");
  (void)out_write(&o, 2);  // ignored, as above
}

void pmsg_bad_count(const char* value, const char* wait_time) {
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
  if (wait_time) {
    out_str(&o, "\nquindo: --wait takes its time after '=' (--wait=");
    out_str(&o, wait_time);
    out_str(&o, "), or use -w ");
    out_str(&o, wait_time);
  }
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
}

void pmsg_slots_over(const char* k_text, int32_t count) {
  Out o = {};
  out_str(&o, "quindo: --slots=");
  out_str(&o, k_text);
  out_str(&o, " is more than COUNT ");
  out_count(&o, (uint32_t)count);
  out_str(&o, "\nTry 'quindo --help' for more information.");
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
}

bool pmsg_name_checked(const char* name) {
  if (!*name) {
    pmsg_failure("", 0, "empty name");
    return false;
  }
  char enc[kMaxEncodedName + 1];
  size_t encoded = name_encode(name, enc, sizeof enc);
  if (encoded <= kMaxEncodedName) return true;
  Out o = {};
  out_str(&o, "quindo: name too long: ");
  out_count(&o, (uint32_t)encoded);
  out_str(&o, " bytes encoded, at most ");
  out_count(&o, (uint32_t)kMaxEncodedName);
  // Ignored, because there is nowhere left to report it.
  (void)out_send(&o, 2);
  return false;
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

void pmsg_etcd_missing() {
  Out o = {};
  out_str(&o, "quindo: the etcd mode needs quindo-etcd, which is not installed "
              "(on Debian: apt install quindo-etcd)");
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

void pmsg_usage_error(const char* what, const char* subject, const char* note) {
  Out o = {};
  out_str(&o, "quindo: ");
  out_str(&o, what);
  if (subject) {
    out_str(&o, " '");
    out_str(&o, subject);
    out_str(&o, "'");
  }
  if (note) {
    out_str(&o, " (");
    out_str(&o, note);
    out_str(&o, ")");
  }
  out_str(&o, "\nTry 'quindo --help' for more information.");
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
