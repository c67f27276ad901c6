// `quindo --list`: the table and the JSON document of who holds the slots
// (see gate/list-posix.h). What is held is decided by os/records-posix.h;
// this file only shapes it. The output is gathered whole, then written.
#include "gate/list-posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "gate/messages-posix.h"
#include "os/fd-posix.h"
#include "os/records-posix.h"
#include "os/slots-posix.h"

namespace {

void text_str(ListText* t, const char* s) { text_add(t, s, strlen(s)); }

void text_num(ListText* t, int64_t v) {
  char b[24];
  int n = snprintf(b, sizeof b, "%lld", (long long)v);
  if (n > 0) text_add(t, b, (size_t)n);
}

// Pads what was added since `from` with spaces to `width` columns, on the
// left (numbers) or the right.
void text_pad(ListText* t, size_t from, size_t width, bool left) {
  size_t have = t->len - from;
  if (have >= width || t->failed) return;
  size_t more = width - have;
  for (size_t i = 0; i < more; ++i) text_add(t, " ", 1);
  if (left && !t->failed) {
    memmove(t->p + from + more, t->p + from, have);
    memset(t->p + from, ' ', more);
  }
}

bool word_safe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         strchr("_@%+=:,./-", c) != nullptr;
}

// Whether the UTF-8 sequence at s (of up to `left` bytes) is whole and
// valid; its length in *n.
bool utf8_at(const unsigned char* s, size_t left, size_t* n) {
  unsigned char c = s[0];
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (!len || len > left) return false;
  uint32_t v = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xc0) != 0x80) return false;
    v = (v << 6) | (s[i] & 0x3f);
  }
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kLeast[len] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
  *n = len;
  return true;
}

// The user's name, or the uid in decimal when it has none.
void text_user(ListText* t, uid_t uid) {
  static uid_t last = (uid_t)-1;
  static char name[256];
  if (uid != last || !name[0]) {
    struct passwd* pw = getpwuid(uid);
    if (pw && pw->pw_name && strlen(pw->pw_name) < sizeof name) {
      snprintf(name, sizeof name, "%s", pw->pw_name);
    } else {
      snprintf(name, sizeof name, "%lu", (unsigned long)uid);
    }
    last = uid;
  }
  text_str(t, name);
}

// Local time, ISO 8601 to the second; with the offset from UTC for JSON.
void text_time(ListText* t, int64_t sec, bool offset) {
  time_t when = (time_t)sec;
  struct tm tm;
  char b[40];
  if (!localtime_r(&when, &tm) || !strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S%z", &tm)) {
    text_num(t, sec);
    return;
  }
  size_t n = strlen(b);
  if (!offset) {
    text_add(t, b, 19);
  } else if (n == 24) {
    text_add(t, b, 22);  // +HHMM as +HH:MM
    text_add(t, ":", 1);
    text_add(t, b + 22, 2);
  } else {
    text_str(t, b);
  }
}

// The command's words, shell-quoted, with " ..." when it was cut.
void text_command(ListText* t, const RecordSeen* r) {
  for (size_t at = 0; at < r->command_len;) {
    const char* w = r->command + at;
    if (at) text_add(t, " ", 1);
    text_shell_word(t, w);
    at += strlen(w) + 1;
  }
  if (r->cut) text_str(t, " ...");
}

struct Holders {
  const char* name;  // the name the records must carry
  int64_t now;
  bool json;
  size_t rows;
  size_t user_width;
  ListText body;     // JSON: the objects; text: one line per row, tab-free
  // For the table, the fields of each row are kept apart until the user
  // column's width is known.
  struct Row {
    int32_t slot;
    pid_t pid;
    size_t user_at, user_len, rest_at;  // offsets into `body`
  }* row;
  size_t row_cap;
  int32_t counts[8];
  size_t n_counts;
  bool failed;
};

void visit(const RecordSeen* r, void* ctx) {
  Holders* h = (Holders*)ctx;
  if (strcmp(r->name, h->name) != 0) return;  // not this name's record
  ListText* t = &h->body;
  int64_t elapsed = h->now > r->started_sec ? h->now - r->started_sec : 0;
  pid_t pid = r->holder_pid;
  bool known = false;
  for (size_t i = 0; i < h->n_counts; ++i) known = known || h->counts[i] == r->count;
  if (!known && h->n_counts < sizeof h->counts / sizeof h->counts[0]) {
    h->counts[h->n_counts++] = r->count;
  }
  if (h->json) {
    text_str(t, h->rows ? ",\n    {" : "\n    {");
    text_str(t, "\"slot\": ");
    text_num(t, r->slot);
    text_str(t, ", \"pid\": ");
    text_num(t, pid);
    text_str(t, ", \"quindo_pid\": ");
    text_num(t, r->quindo_pid);
    text_str(t, ", \"command_pid\": ");
    if (r->command_pid > 0) text_num(t, r->command_pid); else text_str(t, "null");
    text_str(t, ", \"uid\": ");
    text_num(t, r->uid);
    text_str(t, ", \"user\": ");
    ListText user = {};
    text_user(&user, r->uid);
    text_add(&user, "", 1);
    text_json_string(t, user.failed ? "" : user.p);
    free(user.p);
    text_str(t, ", \"started\": \"");
    text_time(t, r->started_sec, true);
    text_str(t, "\", \"started_unix\": ");
    text_num(t, r->started_sec);
    text_str(t, ", \"elapsed\": ");
    text_num(t, elapsed);
    text_str(t, ", \"count\": ");
    text_num(t, r->count);
    text_str(t, ", \"command\": [");
    for (size_t at = 0; at < r->command_len;) {
      const char* w = r->command + at;
      if (at) text_str(t, ", ");
      text_json_string(t, w);
      at += strlen(w) + 1;
    }
    text_str(t, "], \"command_cut\": ");
    text_str(t, r->cut ? "true}" : "false}");
    ++h->rows;
    return;
  }
  if (h->rows == h->row_cap) {
    size_t cap = h->row_cap ? h->row_cap * 2 : 64;
    Holders::Row* more = (Holders::Row*)realloc(h->row, cap * sizeof *more);
    if (!more) {
      h->failed = true;
      return;
    }
    h->row = more;
    h->row_cap = cap;
  }
  Holders::Row* row = &h->row[h->rows++];
  row->slot = r->slot;
  row->pid = pid;
  row->user_at = t->len;
  text_user(t, r->uid);
  row->user_len = t->len - row->user_at;
  if (row->user_len > h->user_width) h->user_width = row->user_len;
  row->rest_at = t->len;
  text_time(t, r->started_sec, false);
  size_t from = t->len;
  text_add(t, " ", 1);
  text_elapsed(t, elapsed);
  text_pad(t, from, 12, true);
  text_add(t, " ", 1);
  text_command(t, r);
  text_add(t, "", 1);  // the end of the row's rest
}

// Cuts every line of `t` to `width` columns (a UTF-8 character is one).
void cut_lines(ListText* t, size_t width) {
  size_t out = 0, col = 0;
  bool cutting = false;
  for (size_t i = 0; i < t->len; ++i) {
    char c = t->p[i];
    if (c == '\n') {
      col = 0;
      cutting = false;
      t->p[out++] = c;
      continue;
    }
    if (cutting) continue;
    if (((unsigned char)c & 0xc0) != 0x80) {
      if (col == width) {
        cutting = true;
        continue;
      }
      ++col;
    }
    t->p[out++] = c;
  }
  t->len = out;
}

bool write_all(const ListText* t) {
  const char* p = t->p;
  size_t left = t->len;
  while (left) {
    ssize_t n = write(1, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= (size_t)n;
  }
  return true;
}

int report(const SlotProblem& p) {
  pmsg_failure(p.subject, p.error, p.text);
  return kExitOwnFailure;
}

int out_failed() {
  pmsg_failure("standard output", errno ? errno : ENOMEM, nullptr);
  return kExitOwnFailure;
}

// Writes the listing (a table cut to the terminal's width, when standard
// output is one) and frees it; the status of the listing.
int send(ListText* out, bool json) {
  struct winsize ws;
  if (!json && isatty(1) && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    cut_lines(out, ws.ws_col);
  }
  errno = 0;
  bool ok = write_all(out);
  free(out->p);
  return ok ? 0 : out_failed();
}

// Reads the holders of one encoded name into *h.
bool read_holders(const SlotPlace* place, const char* enc, Holders* h, SlotProblem* problem) {
  return records_list(place, enc, visit, h, problem);
}

int compare_names(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

int list_one(const SlotPlace* place, const char* name, bool json) {
  char enc[kMaxEncodedName + 1];
  if (name_encode(name, enc, sizeof enc) > kMaxEncodedName) {
    pmsg_failure("", 0, "name too long");
    return kExitOwnFailure;
  }
  Holders h = {};
  h.name = name;
  h.now = record_now();
  h.json = json;
  h.user_width = 4;
  SlotProblem problem;
  if (!read_holders(place, enc, &h, &problem)) return report(problem);
  ListText out = {};
  if (json) {
    text_str(&out, "{\"name\": ");
    text_json_string(&out, name);
    text_str(&out, ", \"holders\": [");
    text_add(&out, h.body.p, h.body.len);
    text_str(&out, h.rows ? "\n]}\n" : "]}\n");
  } else {
    size_t from = out.len;
    text_str(&out, "SLOT");
    text_pad(&out, from, 5, true);
    from = out.len;
    text_str(&out, " PID");
    text_pad(&out, from, 9, true);
    text_add(&out, " ", 1);
    from = out.len;
    text_str(&out, "USER");
    text_pad(&out, from, h.user_width, false);
    text_add(&out, " ", 1);
    from = out.len;
    text_str(&out, "STARTED");
    text_pad(&out, from, 19, false);
    from = out.len;
    text_str(&out, "ELAPSED");
    text_pad(&out, from, 12, true);
    text_str(&out, " COMMAND\n");
    for (size_t i = 0; i < h.rows; ++i) {
      const Holders::Row& r = h.row[i];
      from = out.len;
      text_num(&out, r.slot);
      text_pad(&out, from, 5, true);
      from = out.len;
      text_add(&out, " ", 1);
      text_num(&out, r.pid);
      text_pad(&out, from, 9, true);
      text_add(&out, " ", 1);
      from = out.len;
      if (!h.body.failed) text_add(&out, h.body.p + r.user_at, r.user_len);
      text_pad(&out, from, h.user_width, false);
      text_add(&out, " ", 1);
      if (!h.body.failed) text_str(&out, h.body.p + r.rest_at);
      text_add(&out, "\n", 1);
    }
  }
  bool failed = h.failed || h.body.failed || out.failed;
  free(h.body.p);
  free(h.row);
  if (failed) {
    free(out.p);
    errno = ENOMEM;
    return out_failed();
  }
  return send(&out, json);
}

int list_all(const SlotPlace* place, bool json) {
  // The encoded names that may have records (byte locks: every name's lock
  // file), each once, in order.
  int dfd = openat(place->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = dfd >= 0 ? fdopendir(dfd) : nullptr;
  if (!dir) {
    int error = errno;
    if (dfd >= 0) close_unchecked(dfd);
    pmsg_failure(place->path, error, nullptr);
    return kExitOwnFailure;
  }
  char** encs = nullptr;
  size_t n = 0, cap = 0;
  bool no_memory = false;
  errno = 0;
  while (struct dirent* e = readdir(dir)) {
    char enc[kMaxEncodedName + 1];
    if (!records_file_name(e->d_name, enc, sizeof enc)) continue;
    if (n == cap) {
      cap = cap ? cap * 2 : 16;
      char** more = (char**)realloc(encs, cap * sizeof *encs);
      if (!more) {
        no_memory = true;
        break;
      }
      encs = more;
    }
    encs[n] = strdup(enc);
    if (!encs[n]) {
      no_memory = true;
      break;
    }
    ++n;
  }
  int read_error = no_memory ? ENOMEM : errno;
  closedir(dir);  // result ignored, because only reads were done
  int status = 0;
  if (read_error) {
    pmsg_failure(place->path, read_error, nullptr);
    status = kExitOwnFailure;
  }
  qsort(encs, n, sizeof *encs, compare_names);

  ListText out = {};
  text_str(&out, json ? "{\"names\": [" : "NAME HELD COUNT\n");
  size_t shown = 0;
  int64_t now = record_now();
  for (size_t i = 0; i < n && status == 0; ++i) {
    if (i && strcmp(encs[i], encs[i - 1]) == 0) continue;
    char name[kMaxEncodedName + 1];
    name_decode(encs[i], name, sizeof name);
    Holders h = {};
    h.name = name;
    h.now = now;
    h.json = true;  // rows kept as JSON text, which is thrown away
    SlotProblem problem;
    if (!read_holders(place, encs[i], &h, &problem)) {
      status = report(problem);
    } else if (h.rows) {
      if (json) {
        text_str(&out, shown ? ",\n  {\"name\": " : "\n  {\"name\": ");
        text_json_string(&out, name);
        text_str(&out, ", \"held\": ");
        text_num(&out, (int64_t)h.rows);
        text_str(&out, ", \"counts\": [");
      } else {
        text_shell_word(&out, name);
        text_add(&out, " ", 1);
        text_num(&out, (int64_t)h.rows);
        text_add(&out, " ", 1);
      }
      // The COUNTs in ascending order.
      for (size_t a = 0; a < h.n_counts; ++a) {
        for (size_t b = a + 1; b < h.n_counts; ++b) {
          if (h.counts[b] < h.counts[a]) {
            int32_t c = h.counts[a];
            h.counts[a] = h.counts[b];
            h.counts[b] = c;
          }
        }
        if (a) text_str(&out, json ? ", " : ",");
        text_num(&out, h.counts[a]);
      }
      text_str(&out, json ? "]}" : "\n");
      ++shown;
    }
    if (h.body.failed) out.failed = true;
    free(h.body.p);
    free(h.row);
  }
  for (size_t i = 0; i < n; ++i) free(encs[i]);
  free(encs);
  if (status != 0) {
    free(out.p);
    return status;
  }
  if (json) text_str(&out, shown ? "\n]}\n" : "]}\n");
  if (out.failed) {
    free(out.p);
    errno = ENOMEM;
    return out_failed();
  }
  return send(&out, json);
}

}  // namespace

void text_add(ListText* t, const char* s, size_t n) {
  if (t->failed) return;
  if (t->len + n + 1 > t->cap) {
    size_t cap = t->cap ? t->cap : 4096;
    while (t->len + n + 1 > cap) cap *= 2;
    char* more = (char*)realloc(t->p, cap);
    if (!more) {
      t->failed = true;
      return;
    }
    t->p = more;
    t->cap = cap;
  }
  memcpy(t->p + t->len, s, n);
  t->len += n;
  t->p[t->len] = '\0';
}

void text_shell_word(ListText* t, const char* word) {
  bool safe = *word != '\0', control = false;
  for (const unsigned char* p = (const unsigned char*)word; *p; ++p) {
    if (!word_safe(*p)) safe = false;
    if (*p < 0x20 || *p == 0x7f) control = true;
  }
  if (safe) {
    text_str(t, word);
    return;
  }
  if (!control) {
    text_add(t, "'", 1);
    for (const char* p = word; *p; ++p) {
      if (*p == '\'') text_str(t, "'\\''"); else text_add(t, p, 1);
    }
    text_add(t, "'", 1);
    return;
  }
  text_str(t, "$'");
  for (const unsigned char* p = (const unsigned char*)word; *p; ++p) {
    char b[8];
    if (*p == '\n') {
      text_str(t, "\\n");
    } else if (*p == '\t') {
      text_str(t, "\\t");
    } else if (*p == '\'' || *p == '\\') {
      b[0] = '\\';
      b[1] = (char)*p;
      text_add(t, b, 2);
    } else if (*p < 0x20 || *p == 0x7f) {
      snprintf(b, sizeof b, "\\%03o", *p);
      text_str(t, b);
    } else {
      text_add(t, (const char*)p, 1);
    }
  }
  text_add(t, "'", 1);
}

void text_json_string(ListText* t, const char* s) {
  text_add(t, "\"", 1);
  const unsigned char* p = (const unsigned char*)s;
  size_t left = strlen(s);
  while (left) {
    unsigned char c = *p;
    size_t n = 1;
    char b[8];
    if (c == '"' || c == '\\') {
      b[0] = '\\';
      b[1] = (char)c;
      text_add(t, b, 2);
    } else if (c == '\n') {
      text_str(t, "\\n");
    } else if (c == '\t') {
      text_str(t, "\\t");
    } else if (c < 0x20 || c == 0x7f) {
      snprintf(b, sizeof b, "\\u%04x", c);
      text_str(t, b);
    } else if (c < 0x80) {
      text_add(t, (const char*)p, 1);
    } else if (utf8_at(p, left, &n)) {
      text_add(t, (const char*)p, n);
    } else {
      snprintf(b, sizeof b, "\\u%04x", c);  // not UTF-8: the byte as U+00XX
      text_str(t, b);
      n = 1;
    }
    p += n;
    left -= n;
  }
  text_add(t, "\"", 1);
}

void text_elapsed(ListText* t, int64_t s) {
  char b[40];
  int64_t d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
  int n;
  if (d) {
    n = snprintf(b, sizeof b, "%lld-%02lld:%02lld:%02lld", (long long)d, (long long)h,
                 (long long)m, (long long)sec);
  } else if (h) {
    n = snprintf(b, sizeof b, "%02lld:%02lld:%02lld", (long long)h, (long long)m, (long long)sec);
  } else {
    n = snprintf(b, sizeof b, "%02lld:%02lld", (long long)m, (long long)sec);
  }
  if (n > 0) text_add(t, b, (size_t)n);
}

void name_decode(const char* enc, char* out, size_t size) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  size_t n = 0;
  for (const char* p = enc; *p && n + 1 < size; ++p) {
    int hi, lo;
    if (*p == '%' && (hi = hex(p[1])) >= 0 && (lo = hex(p[2])) >= 0) {
      out[n++] = (char)(hi * 16 + lo);
      p += 2;
    } else {
      out[n++] = *p;
    }
  }
  if (size) out[n] = '\0';
}

int list_run(const char* dir, const char* name, bool json) {
  SlotPlace place;
  SlotProblem problem;
  if (!slot_place_open(dir, "", &place, &problem)) return report(problem);
  if (!records_list_begin(&place, &problem)) return report(problem);
  return name ? list_one(&place, name, json) : list_all(&place, json);
}
