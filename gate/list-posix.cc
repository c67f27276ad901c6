// `quindo --list`: the table and the JSON document of who holds the slots
// (see gate/list-posix.h), for both modes. What is held is decided by
// os/records-posix.h here, by the cluster's keys in quindo-etcd; this file
// only shapes it. The output is gathered whole, then written.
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

#include "gate/exit-posix.h"
#include "os/fd-posix.h"
#include "os/records-posix.h"
#include "os/slots-posix.h"
#include "text/messages-posix.h"
#include "text/text-posix.h"

namespace {


// The user's name, or the uid in decimal when it has none.
void text_user(TextBuf* t, uid_t uid) {
  // A one-entry cache, so that neighbouring rows with the same uid ask the user database once. The
  // test for an empty name is needed because the starting value of last is itself a possible uid:
  // without it, a first call with that uid would print nothing.
  static uid_t last = (uid_t)-1;
  static char name[256];
  if (uid != last || !name[0]) {
    struct passwd* pw = getpwuid(uid);
    // A name too long for the buffer is replaced by the number, never cut, since a cut name could
    // be that of another user.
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
void text_time(TextBuf* t, int64_t sec, bool offset) {
  time_t when = (time_t)sec;
  struct tm tm;
  char b[40];
  // A time that cannot be broken down or formatted is written as plain seconds, so the field is
  // not left empty.
  if (!localtime_r(&when, &tm) || !strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S%z", &tm)) {
    text_num(t, sec);
    return;
  }
  size_t n = strlen(b);
  if (!offset) {
    text_add(t, b, 19);
  } else if (n == 24) {
    // strftime gives the offset without a colon: 2024-05-01T12:34:56+0200 is 24 bytes, so the
    // first 22 end after +02, and the last two follow the colon. Text of another length, such as a
    // year of five digits, is written as it came.
    text_add(t, b, 22);  // +HHMM as +HH:MM
    text_add(t, ":", 1);
    text_add(t, b + 22, 2);
  } else {
    text_str(t, b);
  }
}

// The command's words, shell-quoted, with " ..." when it was cut.
void text_command(TextBuf* t, const ListHolder* h) {
  // The words lie back to back, each closed by a zero byte that command_len counts: "ls" and "-l"
  // take 6 bytes, and at goes 0, 3, 6. The last word needs its zero too, since strlen finds its
  // end.
  for (size_t at = 0; at < h->command_len;) {
    const char* w = h->command + at;
    if (at) text_add(t, " ", 1);
    text_shell_word(t, w);
    at += strlen(w) + 1;
  }
  if (h->cut) text_str(t, " ...");
}

// The start as the table shows it: the time when it was today, else the
// date, as ps does.
void text_start(TextBuf* t, int64_t sec, int64_t now) {
  time_t when = (time_t)sec, today = (time_t)now;
  struct tm tm, tm_now;
  char b[40];
  if (!localtime_r(&when, &tm) || !localtime_r(&today, &tm_now)) {
    text_num(t, sec);
    return;
  }
  // The day is compared in local time. The year must match as well, because tm_yday alone would
  // take the same day of another year for today.
  bool same_day = tm.tm_year == tm_now.tm_year && tm.tm_yday == tm_now.tm_yday;
  if (!strftime(b, sizeof b, same_day ? "%H:%M:%S" : "%Y-%m-%d", &tm)) {
    text_num(t, sec);
    return;
  }
  text_str(t, b);
}

// ---- The table: cells gathered row by row, aligned once all are known.

// Ends the cell whose text was just added.
void cell_end(ListTable* tb) {
  // Adds one byte, the empty string's own zero, as the end mark by which table_render finds the
  // next cell. The count n must grow with it, because a cell's column is worked out from its
  // number.
  text_add(&tb->cells, "", 1);
  ++tb->n;
}

void cell(ListTable* tb, const char* s) {
  text_str(&tb->cells, s);
  cell_end(tb);
}

void cell_num(ListTable* tb, int64_t v) {
  text_num(&tb->cells, v);
  cell_end(tb);
}

// Columns a text takes: a UTF-8 character is one.
size_t columns_of(const char* s, size_t n) {
  size_t c = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted: C3 A9 is two bytes but
  // one column.
  for (size_t i = 0; i < n; ++i) c += ((unsigned char)s[i] & 0xc0) != 0x80;
  return c;
}

// The table into `out`: each column as wide as its widest cell, numbers
// (right_aligned) on the right; the last column is not padded, and when
// `width` is not 0 it is cut so that the line fits `width` columns, as far
// as the columns before it leave room.
void table_render(const ListTable* tb, const bool* right_aligned, size_t width, TextBuf* out) {
  if (tb->cells.failed || !tb->cols) return;
  const int cols = tb->cols;
  // Room for 16 columns, which cols must not exceed; the two tables have 7 and 3. Cells carry no
  // row mark: cell i is in column i % cols, so one cell too few or too many in a row would shift
  // what follows it.
  size_t widths[16] = {};
  const char* p = tb->cells.p;
  for (size_t i = 0; i < tb->n; ++i) {
    size_t len = strlen(p), c = columns_of(p, len);
    if (c > widths[i % cols]) widths[i % cols] = c;
    p += len + 1;
  }
  p = tb->cells.p;
  size_t used = 0;  // columns of the line so far
  for (size_t i = 0; i < tb->n; ++i) {
    int col = (int)(i % cols);
    size_t len = strlen(p), c = columns_of(p, len);
    if (col == 0) used = 0;
    if (col > 0) {
      text_add(out, " ", 1);
      ++used;
    }
    if (col < cols - 1) {
      size_t pad = widths[col] - c;
      if (right_aligned[col]) {
        for (size_t k = 0; k < pad; ++k) text_add(out, " ", 1);
        text_add(out, p, len);
      } else {
        text_add(out, p, len);
        for (size_t k = 0; k < pad; ++k) text_add(out, " ", 1);
      }
      used += widths[col];
    } else {
      // Finds how many bytes of the last cell fit. With width 80 and used 50, room is 30 and the
      // loop stops at the first byte of the 31st character. Continuation bytes never stop it, so a
      // character is not split.
      size_t keep = len;
      if (width) {
        // Both values are unsigned: when the earlier columns already fill the line, the plain
        // difference would wrap to a huge room, so it is set to 0.
        size_t room = width > used ? width - used : 0;
        size_t shown = 0;
        for (keep = 0; keep < len; ++keep) {
          if (((unsigned char)p[keep] & 0xc0) != 0x80 && shown++ == room) break;
        }
      }
      text_add(out, p, keep);
      // A line whose last cell was left empty ends without the space.
      if (keep == 0 && out->len && out->p[out->len - 1] == ' ') --out->len;
      text_add(out, "\n", 1);
    }
    p += len + 1;
  }
}

// The order here is the order in which listing_holder adds its cells, and kHolderRight follows it
// by index. A new column needs a change in those places and in the 7 of listing_begin.
const char* const kHolderColumns[] = {"SLOT", "HOST", "PID", "USER", "STARTED", "ELAPSED",
                                      "COMMAND"};
const bool kHolderRight[] = {true, false, true, false, false, true, false};
const char* const kNameColumns[] = {"NAME", "HELD", "COUNT"};
const bool kNameRight[] = {false, true, false};

// The host as the table shows it: up to its first dot.
void cell_host(ListTable* tb, const char* host) {
  if (!host) return cell(tb, "-");
  const char* dot = strchr(host, '.');
  // Only a dot after the first byte cuts the host, so one that begins with a dot is shown whole
  // and not as an empty cell.
  text_add(&tb->cells, host, dot && dot != host ? (size_t)(dot - host) : strlen(host));
  cell_end(tb);
}

void json_num_or_null(TextBuf* t, bool known, int64_t v) {
  if (known) text_num(t, v); else text_str(t, "null");
}

void json_string_or_null(TextBuf* t, const char* s) {
  if (s) text_json_string(t, s); else text_str(t, "null");
}

// The entry of the name being gathered, when it is to be shown; then none.
void flush_name(Listing* l) {
  if (!l->has_name) return;
  // A name without a held slot is left out of a listing of many names, but stays when it was the
  // one asked for, so that its JSON entry says held 0.
  bool shown = l->held > 0 || l->one_name;
  if (shown && l->json) {
    TextBuf* t = &l->out;
    text_str(t, l->names_shown ? ",\n  {\"name\": " : "\n  {\"name\": ");
    text_json_string(t, l->name);
    text_str(t, ", \"held\": ");
    text_num(t, (int64_t)l->held);
    text_str(t, ", \"counts\": [");
    for (size_t i = 0; i < l->n_counts; ++i) {
      if (i) text_str(t, ", ");
      text_num(t, l->counts[i]);
    }
    text_str(t, "], \"holders\": [");
    // The holders were gathered in a buffer of their own because held and counts come before them
    // in the entry, and are known only once the last holder has been seen. A failure of that
    // buffer is passed on to the listing, since the buffer is reset below.
    if (!l->holders.failed) text_add(t, l->holders.p, l->holders.len);
    if (l->holders.failed) l->failed = true;
    text_str(t, l->held ? "\n  ]}" : "]}");
  } else if (shown && !l->one_name) {
    TextBuf word = {};
    text_shell_word(&word, l->name);
    // The added zero makes the buffer a C string for cell. After a failure an empty cell goes in
    // instead, which keeps the row at three cells; the listing is marked failed and will not be
    // printed.
    text_add(&word, "", 1);
    cell(&l->table, word.failed ? "" : word.p);
    if (word.failed) l->failed = true;
    free(word.p);
    cell_num(&l->table, (int64_t)l->held);
    TextBuf list = {};
    for (size_t i = 0; i < l->n_counts; ++i) {
      if (i) text_add(&list, ",", 1);
      text_num(&list, l->counts[i]);
    }
    text_add(&list, "", 1);
    cell(&l->table, list.failed ? "" : list.p);
    if (list.failed) l->failed = true;
    free(list.p);
  }
  if (shown) ++l->names_shown;
  free(l->name);
  l->name = nullptr;
  free(l->holders.p);
  l->holders = TextBuf{};
  l->has_name = false;
  l->held = 0;
  // The counts array itself is kept, with its capacity, for the next name; listing_drop frees it.
  l->n_counts = 0;
}

// Adds `count` to the name's COUNTs, ascending, each once.
void add_count(Listing* l, int32_t count) {
  // Finds the place that keeps the array sorted. With 2, 4, 8 held, adding 4 stops at index 1 and
  // returns, while adding 5 stops at index 2 and moves the 8 up by one.
  size_t at = 0;
  while (at < l->n_counts && l->counts[at] < count) ++at;
  if (at < l->n_counts && l->counts[at] == count) return;
  if (l->n_counts == l->counts_cap) {
    size_t cap = l->counts_cap ? l->counts_cap * 2 : 8;
    int32_t* more = (int32_t*)realloc(l->counts, cap * sizeof *more);
    // The result goes into a variable of its own: when realloc fails the old array is still valid,
    // and listing_drop must still be able to free it.
    if (!more) {
      l->failed = true;
      return;
    }
    l->counts = more;
    l->counts_cap = cap;
  }
  memmove(l->counts + at + 1, l->counts + at, (l->n_counts - at) * sizeof *l->counts);
  l->counts[at] = count;
  ++l->n_counts;
}

// The user's name of a holder: as given, else from its uid.
void text_holder_user(TextBuf* t, const ListHolder* h) {
  // Writes nothing when neither the name nor the uid is known, so callers test for that first and
  // put null or a dash.
  if (h->user) text_str(t, h->user);
  else if (h->uid_known) text_user(t, (uid_t)h->uid);
}

bool write_all(const TextBuf* t) {
  const char* p = t->p;
  size_t left = t->len;
  while (left) {
    // A write may take only part of the bytes, to a pipe for example, so the loop goes on from
    // where it stopped; a signal that came before any byte was written is no failure.
    ssize_t n = write(1, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= (size_t)n;
  }
  return true;
}

int report(const SlotProblem& p) {
  pmsg_slot_problem(p);
  return kExitOwnFailure;
}

int out_failed(int error) {
  char subject[64];
  pmsg_failure(msg_text(kTextStandardOutput, subject, sizeof subject), error ? error : ENOMEM,
               nullptr);
  return kExitOwnFailure;
}

// ---- The local gate.

struct Local {
  Listing* listing;
  const char* name;  // the NAME the records must carry
};

void visit(const RecordSeen* r, void* ctx) {
  Local* local = (Local*)ctx;
  // Starts from zeros, which listing_holder shows as null or a dash. A slot without a usable
  // record is therefore still listed and counted as held. slots is not set here, so the local
  // gate's JSON has null for it.
  ListHolder h = {};
  h.slot = r->slot;
  h.host = listing_host();
  // A record of another NAME is no record of this slot's holder.
  h.known = r->known && strcmp(r->name, local->name) == 0;
  if (h.known) {
    h.pid = r->holder_pid;
    h.quindo_pid = r->quindo_pid;
    h.command_pid = r->command_pid;
    h.uid_known = true;
    h.uid = r->uid;
    h.count = r->count;
    h.start_known = true;
    h.started_unix = r->started_sec;
    // Borrowed from the record, not copied: listing_holder turns it into text before this function
    // returns.
    h.command = r->command;
    h.command_len = r->command_len;
    h.cut = r->cut;
  }
  listing_holder(local->listing, &h);
}

bool read_holders(const SlotPlace* place, const char* enc, const char* name, Listing* l,
                  SlotProblem* problem) {
  // Must come before the records are read, because visit adds its holders to whichever name is
  // current. After a failure the listing is half filled, and the caller drops it.
  listing_name(l, name);
  Local local = {l, name};
  return records_list(place, enc, visit, &local, problem);
}

int compare_names(const void* a, const void* b) {
  // qsort passes pointers to the array's elements, which are themselves pointers. The order is by
  // bytes of the encoded names, not of the decoded ones.
  return strcmp(*(char* const*)a, *(char* const*)b);
}

// Every name of the directory that may have a held slot, in order.
int list_all(const SlotPlace* place, Listing* l) {
  // Opens the directory anew, because closedir also closes the descriptor given to fdopendir, and
  // place->dir_fd is still needed to read the records afterwards.
  int dfd = openat(place->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = dfd >= 0 ? fdopendir(dfd) : nullptr;
  if (!dir) {
    int error = errno;
    if (dfd >= 0) close_unchecked(dfd);
    listing_drop(l);
    pmsg_failure(place->path, error, nullptr);
    return kExitOwnFailure;
  }
  char** encs = nullptr;
  size_t n = 0, cap = 0;
  bool no_memory = false;
  // readdir returns null both at the end and on an error, and only errno tells the two apart.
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
    // Counted only once the copy exists, so the loop that frees the names never meets a null left
    // by a failed strdup.
    ++n;
  }
  int read_error = no_memory ? ENOMEM : errno;
  closedir(dir);  // result ignored, because only reads were done
  int status = 0;
  if (read_error) {
    pmsg_failure(place->path, read_error, nullptr);
    status = kExitOwnFailure;
  }
  if (n) qsort(encs, n, sizeof *encs, compare_names);
  for (size_t i = 0; i < n && status == 0; ++i) {
    // Several files can give the same encoding. Sorting has put equal ones side by side, so
    // comparing with the one before is enough to list a name once.
    if (i && strcmp(encs[i], encs[i - 1]) == 0) continue;
    char name[kMaxEncodedName + 1];
    name_decode(encs[i], name, sizeof name);
    SlotProblem problem;
    if (!read_holders(place, encs[i], name, l, &problem)) status = report(problem);
  }
  for (size_t i = 0; i < n; ++i) free(encs[i]);
  free(encs);
  if (status != 0) {
    listing_drop(l);
    return status;
  }
  // The listing is used up on every way out of this function: dropped after a failure, or ended
  // here, so the caller must not free it again.
  return listing_end(l);
}

}  // namespace

void text_elapsed(TextBuf* t, int64_t s) {
  char b[40];
  // For 90061 seconds d is 1, h is 25 % 24 = 1, and m and sec are 1, which prints 1-01:01:01; 59
  // seconds print 00:59. s must not be negative, which listing_holder sees to.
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
  // Stops one byte early to leave room for the closing zero, so a name too long for out is cut.
  for (const char* p = enc; *p && n + 1 < size; ++p) {
    int hi, lo;
    // "%2F" gives 2 * 16 + 15 = 47, a slash. A percent sign without two hex digits after it is
    // copied as it stands. p[2] is read only when p[1] was a digit, so an encoding that ends in
    // "%" is not read past its zero.
    if (*p == '%' && (hi = hex(p[1])) >= 0 && (lo = hex(p[2])) >= 0) {
      out[n++] = (char)(hi * 16 + lo);
      p += 2;
    } else {
      out[n++] = *p;
    }
  }
  if (size) out[n] = '\0';
}

void listing_begin(Listing* l, bool json, bool one_name) {
  *l = Listing{};
  l->json = json;
  l->one_name = one_name;
  // Read once, so that the elapsed times of all holders are measured against the same moment.
  l->now = record_now();
  if (json) {
    text_str(&l->out, "{\"names\": [");
    return;
  }
  l->table.cols = one_name ? 7 : 3;
  // The headings are ordinary cells and make up the first row, so they count towards the column
  // widths.
  for (int i = 0; i < l->table.cols; ++i) cell(&l->table, (one_name ? kHolderColumns : kNameColumns)[i]);
}

void listing_name(Listing* l, const char* name) {
  // Closes the entry of the name before, whose totals are complete only now; the last name is
  // closed by listing_end. The new name is copied, as list_all passes a buffer that lives for one
  // turn of its loop.
  flush_name(l);
  l->name = strdup(name);
  if (!l->name) l->failed = true;
  l->has_name = true;
}

void listing_holder(Listing* l, const ListHolder* h) {
  ++l->held;
  if (h->known && h->count > 0) add_count(l, h->count);
  // A start later than now, as after the clock was set back, gives 0 and not a negative time.
  int64_t elapsed = h->start_known && l->now > h->started_unix ? l->now - h->started_unix : 0;
  if (l->json) {
    TextBuf* t = &l->holders;
    // held already includes this holder, so a value above 1 means that another stands before it
    // and a comma is due.
    text_str(t, l->held > 1 ? ",\n    {" : "\n    {");
    text_str(t, "\"slot\": ");
    text_num(t, h->slot);
    text_str(t, ", \"host\": ");
    json_string_or_null(t, h->host);
    text_str(t, ", \"pid\": ");
    json_num_or_null(t, h->pid > 0, h->pid);
    text_str(t, ", \"quindo_pid\": ");
    json_num_or_null(t, h->quindo_pid > 0, h->quindo_pid);
    text_str(t, ", \"command_pid\": ");
    json_num_or_null(t, h->command_pid > 0, h->command_pid);
    text_str(t, ", \"user\": ");
    if (h->user || h->uid_known) {
      // The name goes through a buffer of its own, closed by a zero, because it must be quoted and
      // escaped as one JSON string.
      TextBuf user = {};
      text_holder_user(&user, h);
      text_add(&user, "", 1);
      text_json_string(t, user.failed ? "" : user.p);
      free(user.p);
    } else {
      text_str(t, "null");
    }
    text_str(t, ", \"uid\": ");
    json_num_or_null(t, h->uid_known, h->uid);
    text_str(t, ", \"count\": ");
    json_num_or_null(t, h->count > 0, h->count);
    text_str(t, ", \"slots\": ");
    json_num_or_null(t, h->slots > 0, h->slots);
    text_str(t, ", \"started\": ");
    if (h->start_known) {
      text_str(t, "\"");
      text_time(t, h->started_unix, true);
      text_str(t, "\"");
    } else {
      text_str(t, "null");
    }
    text_str(t, ", \"started_unix\": ");
    json_num_or_null(t, h->start_known, h->started_unix);
    text_str(t, ", \"elapsed\": ");
    json_num_or_null(t, h->start_known, elapsed);
    text_str(t, ", \"command\": ");
    if (h->command) {
      text_str(t, "[");
      for (size_t at = 0; at < h->command_len;) {
        const char* w = h->command + at;
        if (at) text_str(t, ", ");
        text_json_string(t, w);
        at += strlen(w) + 1;
      }
      text_str(t, "]");
    } else {
      text_str(t, "null");
    }
    text_str(t, ", \"command_cut\": ");
    text_str(t, !h->command ? "null}" : h->cut ? "true}" : "false}");
    return;
  }
  // The table of names has no row for a holder: what was counted above is enough, and flush_name
  // writes the row from it.
  if (!l->one_name) return;
  ListTable* tb = &l->table;
  cell_num(tb, h->slot);
  cell_host(tb, h->host);
  if (h->pid > 0) cell_num(tb, h->pid); else cell(tb, "-");
  if (h->user || h->uid_known) {
    text_holder_user(&tb->cells, h);
    cell_end(tb);
  } else {
    cell(tb, "-");
  }
  if (h->start_known) {
    text_start(&tb->cells, h->started_unix, l->now);
    cell_end(tb);
    text_elapsed(&tb->cells, elapsed);
    cell_end(tb);
  } else {
    // Two dashes, for STARTED and ELAPSED: every branch must end as many cells as the other, or
    // the rows after it would move by a column.
    cell(tb, "-");
    cell(tb, "-");
  }
  if (h->command) text_command(&tb->cells, h); else text_str(&tb->cells, "-");
  cell_end(tb);
}

void listing_drop(Listing* l) {
  free(l->name);
  free(l->counts);
  free(l->holders.p);
  free(l->out.p);
  // The reset below leaves null pointers, so dropping the same listing twice does no harm.
  free(l->table.cells.p);
  *l = Listing{};
}

int listing_end(Listing* l) {
  flush_name(l);
  TextBuf out = {};
  if (l->json) {
    out = l->out;
    // The buffer moves to out, and the listing's own copy of the pointer is cleared, so that
    // listing_drop does not free text still to be written.
    l->out = TextBuf{};
    text_str(&out, l->names_shown ? "\n]}\n" : "]}\n");
  } else {
    struct winsize ws;
    size_t width = 0;
    // Only the commands are cut: the table of names is never.
    if (l->one_name && isatty(1) && ioctl(1, TIOCGWINSZ, &ws) == 0) width = ws.ws_col;
    const bool* right = l->one_name ? kHolderRight : kNameRight;
    table_render(&l->table, right, width, &out);
    // table_render writes nothing when the cells ran out of memory; without this, an empty table
    // would pass for a good one.
    if (l->table.cells.failed) out.failed = true;
  }
  // Read before listing_drop, which clears the flag. Any failure on the way ends here with no
  // output at all, so a reader never gets a listing with parts left out for want of memory.
  bool failed = l->failed || out.failed;
  listing_drop(l);
  if (failed) {
    free(out.p);
    return out_failed(ENOMEM);
  }
  errno = 0;
  bool ok = write_all(&out);
  // Saved before free, which may change errno.
  int error = errno;
  free(out.p);
  return ok ? 0 : out_failed(error);
}

const char* listing_host() {
  static char host[256];
  if (!host[0]) {
    if (gethostname(host, sizeof host) != 0 || !host[0]) snprintf(host, sizeof host, "localhost");
    // gethostname may leave out the closing zero when it cuts a long name. The result is static:
    // callers keep the pointer and must not free it.
    host[sizeof host - 1] = '\0';
  }
  return host;
}

int list_run(const char* dir, const char* name, bool json) {
  if (name && !pmsg_name_checked(name)) return kExitOwnFailure;
  SlotPlace place = {};
  SlotProblem problem;
  Listing l;
  // From here each way out must end or drop the listing, since it already holds the opening text
  // or the headings.
  listing_begin(&l, json, name != nullptr);
  bool found = true;
  if (!slot_place_look(dir, name ? name : "", &place, &found, &problem)) {
    listing_drop(&l);
    return report(problem);
  }
  // No private directory yet: nothing was ever held there.
  if (!found) {
    slot_place_close(&place);
    // Naming it lets flush_name write its JSON entry with held 0; without a name the document has
    // an empty list. As a table, both give the headings alone.
    if (name) listing_name(&l, name);
    return listing_end(&l);
  }
  int status;
  if (!records_list_begin(&place, &problem)) {
    listing_drop(&l);
    status = report(problem);
  } else if (!name) {
    status = list_all(&place, &l);
  } else if (!read_holders(&place, place.enc, name, &l, &problem)) {
    listing_drop(&l);
    status = report(problem);
  } else {
    status = listing_end(&l);
  }
  slot_place_close(&place);
  return status;
}
