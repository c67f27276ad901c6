// Records with flock() (the only kind on macOS and the BSDs): slot i's record
// is the file DIR/ENC.reca.I, its twin DIR/ENC.recb.I an empty lock file.
//
// No flock can be asked who holds it: the listing can only try to take one.
// The holder writes its record with one pwrite, then takes LOCK_SH | LOCK_NB
// on the record file, or on the twin when that fails (a listing is testing
// the record file at that very moment). The listing tests each with
// LOCK_EX | LOCK_NB and lets it go at once: refused means a holder. Listings
// take turns by LOCK_EX on the directory itself, which no run ever locks, so
// at most one file of any pair is under test at a time and a holder always
// gets the other. A run therefore never waits for a listing and is never
// refused by one; its command starts as soon as without the record.
//
// A slot held with no record to show (none written yet, or torn) is still
// listed, with its holder unknown, when the kernel's table of locks
// (/proc/locks, Linux) has a flock on its slot file, DIR/ENC.lock.I: the
// table is read, never a lock taken, so no run can be refused by the look.
// Where there is no such table, such a slot goes unlisted.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "os/fd-posix.h"
#include "os/records-posix.h"
#include "os/sys-posix.h"

namespace {

constexpr char kRecord[] = ".reca.";
constexpr char kTwin[] = ".recb.";
constexpr char kSlot[] = ".lock.";  // the slot files (os/slots-flock-posix.cc)

bool slot_path(const char* enc, const char* kind, int32_t slot, char* file, size_t size) {
  return slot >= 0 && slot_text_number(file, size, enc, kind, slot) < size;
}

// A decimal slot index as the record files spell it (no sign, no leading
// zero); -1 for anything else.
int32_t slot_read(const char* text) {
  if (!*text || (text[0] == '0' && text[1])) return -1;
  int64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) return -1;
  }
  return (int32_t)v;
}

// Whether a holder holds `fd`'s file: it refuses LOCK_EX. -1 on a failure.
int file_held(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Let go at once; a holder arriving now takes the twin meanwhile.
    if (flock(fd, LOCK_UN) != 0) return -1;
    return 0;
  }
  return errno == EWOULDBLOCK ? 1 : -1;
}

int compare_slots(const void* a, const void* b) {
  int32_t x = *(const int32_t*)a, y = *(const int32_t*)b;
  return x < y ? -1 : x > y;
}

}  // namespace

bool record_hold(const SlotPlace* place, const RecordInfo* info, int, bool inherit,
                 RecordHeld* held) {
  held->lock_fd = held->data_fd = -1;
  char file[kMaxEncodedName + 32];
  if (!slot_path(place->enc, kRecord, info->slot, file, sizeof file)) return false;
  SlotProblem ignored;
  struct stat st;
  int fd = slot_file_open(place, file, &st, &ignored);
  if (fd < 0) return false;
  unsigned char region[kRecordSize];
  // Only the bytes used: what lies past them in the region is never read.
  size_t used = record_encode(info, region);
  if (sys_pwrite(fd, region, used, 0) != (ssize_t)used) {
    close_unchecked(fd);
    return false;
  }
  int lock_fd = fd;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    // A listing is testing the record file right now: the twin is free.
    lock_fd = -1;
    if (errno == EWOULDBLOCK && slot_path(place->enc, kTwin, info->slot, file, sizeof file)) {
      lock_fd = slot_file_open(place, file, &st, &ignored);
      if (lock_fd >= 0 && flock(lock_fd, LOCK_SH | LOCK_NB) != 0) {
        close_unchecked(lock_fd);
        lock_fd = -1;
      }
    }
    if (lock_fd < 0) {
      close_unchecked(fd);
      return false;
    }
  }
  if (inherit && sys_fcntl(lock_fd, F_SETFD, 0) != 0) {
    if (lock_fd != fd) close_unchecked(lock_fd);
    close_unchecked(fd);
    return false;
  }
  held->lock_fd = lock_fd;
  held->data_fd = fd;
  held->at = 0;
  return true;
}

const char* const kListed[] = {kRecord, kSlot};

// A name's files that count for the listing: ENC.reca.I and ENC.lock.I;
// the slot of one, or -1. `enc` of `enc_len` bytes must be their start.
int32_t listed_slot(const char* f, const char* enc, size_t enc_len) {
  if (strncmp(f, enc, enc_len) != 0) return -1;
  const char* rest = f + enc_len;
  for (const char* kind : kListed) {
    size_t n = strlen(kind);
    if (strncmp(rest, kind, n) == 0) return slot_read(rest + n);
  }
  return -1;
}

bool records_file_name(const char* file, char* enc, size_t size) {
  // The last suffix is the one: an encoded name may hold the text too.
  const char* mark = nullptr;
  for (const char* kind : kListed) {
    for (const char* at = strstr(file, kind); at; at = strstr(at + 1, kind)) {
      if (at != file && slot_read(at + strlen(kind)) >= 0 && (!mark || at > mark)) mark = at;
    }
  }
  if (!mark) return false;
  size_t len = (size_t)(mark - file);
  if (len >= size) return false;
  memcpy(enc, file, len);
  enc[len] = '\0';
  return true;
}

bool records_list_begin(const SlotPlace* place, SlotProblem* problem) {
  // Another listing lets go within moments; a stopped one is given 10 s.
  for (int waited = 0;; ++waited) {
    if (flock(place->dir_fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return slot_problem_file(problem, place, ".", errno, nullptr);
    if (waited == 10000) {
      return slot_problem_file(problem, place, ".", 0, "another listing does not let go");
    }
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);  // ignored, because an early wake only looks sooner
  }
}

namespace {

// A file in the kernel's table of locks.
struct LockedFile {
  unsigned major_id, minor_id;
  unsigned long long ino;
};

// The files that some process holds a flock() on, as the kernel's table of
// locks says (Linux: /proc/locks), read without taking a lock: a test with
// flock() itself could make a run that takes the slot at that moment find
// it held. Each holder's file goes to *files (malloc'd, *n of them). False
// where there is no such table, or memory ran out.
bool flock_table(LockedFile** files, size_t* n) {
  *files = nullptr;
  *n = 0;
  int fd = sys_openat(AT_FDCWD, "/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static char buf[65536];
  size_t have = 0, cap = 0;
  bool ok = true;
  for (;;) {
    ssize_t got = read(fd, buf + have, sizeof buf - 1 - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += (size_t)got;
    buf[have] = '\0';
    // Whole lines only; the rest waits for the next read.
    char* line = buf;
    for (char* nl; ok && (nl = strchr(line, '\n'));) {
      *nl = '\0';
      // A holder's line, not a waiter's ("->"):
      // "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF"
      const char* kind = strstr(line, " FLOCK ");
      LockedFile f;
      if (kind && !strstr(line, "->") &&
          sscanf(kind, " FLOCK %*s %*s %*d %x:%x:%llu", &f.major_id, &f.minor_id, &f.ino) == 3) {
        if (*n == cap) {
          cap = cap ? cap * 2 : 64;
          LockedFile* more = (LockedFile*)realloc(*files, cap * sizeof *more);
          if (!more) {
            ok = false;
            break;
          }
          *files = more;
        }
        (*files)[(*n)++] = f;
      }
      line = nl + 1;
    }
    have = (size_t)(buf + have - line);
    memmove(buf, line, have);
    if (!ok) break;
  }
  close_unchecked(fd);
  return ok;
}

bool in_table(const LockedFile* files, size_t n, const struct stat& st) {
  for (size_t i = 0; i < n; ++i) {
    if (files[i].ino == (unsigned long long)st.st_ino &&
        files[i].major_id == (unsigned)major(st.st_dev) &&
        files[i].minor_id == (unsigned)minor(st.st_dev)) {
      return true;
    }
  }
  return false;
}

// Whether some process holds a flock() on the file `st` describes, as the
// table says now.
bool flock_seen(const struct stat& st) {
  LockedFile* files;
  size_t n;
  bool held = flock_table(&files, &n) && in_table(files, n, st);
  free(files);
  return held;
}

}  // namespace

bool records_list(const SlotPlace* place, const char* enc, RecordVisit visit, void* ctx,
                  SlotProblem* problem) {
  // The slots that have a record or a slot file, from the directory.
  int dfd = sys_openat(place->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = dfd >= 0 ? fdopendir(dfd) : nullptr;
  if (!dir) {
    int error = errno;
    if (dfd >= 0) close_unchecked(dfd);
    return slot_problem_file(problem, place, ".", error, nullptr);
  }
  size_t enc_len = strlen(enc), n = 0, cap = 0;
  int32_t* slots = nullptr;
  bool ok = true;
  errno = 0;
  while (struct dirent* e = readdir(dir)) {
    int32_t slot = listed_slot(e->d_name, enc, enc_len);
    if (slot < 0) continue;
    if (n == cap) {
      cap = cap ? cap * 2 : 64;
      int32_t* more = (int32_t*)realloc(slots, cap * sizeof *slots);
      if (!more) {
        ok = slot_problem_file(problem, place, ".", ENOMEM, nullptr);
        break;
      }
      slots = more;
    }
    slots[n++] = slot;
  }
  if (ok && errno != 0) ok = slot_problem_file(problem, place, ".", errno, nullptr);
  closedir(dir);  // result ignored, because only reads were done
  if (!ok) {
    free(slots);
    return false;
  }
  if (n) qsort(slots, n, sizeof *slots, compare_slots);

  static unsigned char first[kRecordSize], again[kRecordSize];
  static RecordSeen seen;
  char file[kMaxEncodedName + 32];
  LockedFile* table = nullptr;
  size_t table_n = 0;
  bool table_read = false;
  for (size_t i = 0; i < n && ok; ++i) {
    int32_t slot = slots[i];
    if (i && slot == slots[i - 1]) continue;
    bool shown = false;
    int fd = slot_path(enc, kRecord, slot, file, sizeof file) ? record_file_look(place, file) : -1;
    if (fd == -2) {
      ok = slot_problem_file(problem, place, file, errno, nullptr);
      break;
    }
    int twin = -2;  // not opened yet
    char twin_file[kMaxEncodedName + 32];
    for (int attempt = 0; fd >= 0 && attempt < 4 && ok; ++attempt) {
      ssize_t got = pread(fd, first, sizeof first, 0);
      bool whole = got >= 0 && record_decode(first, (size_t)got, slot, &seen);
      if (whole) record_find_holder(&seen);  // before the lock: see RecordSeen
      int held = got < 0 ? -1 : file_held(fd);
      if (held == 0) {
        if (twin == -2 && slot_path(enc, kTwin, slot, twin_file, sizeof twin_file)) {
          twin = record_file_look(place, twin_file);
          if (twin == -2) held = -1;
        }
        if (held == 0 && twin >= 0) held = file_held(twin);
      }
      if (held < 0) {
        ok = slot_problem_file(problem, place, file, errno, nullptr);
        break;
      }
      if (!held) break;
      if (!whole) continue;
      ssize_t again_got = pread(fd, again, sizeof again, 0);
      if (again_got == got && memcmp(first, again, (size_t)got) == 0) {
        seen.known = true;
        visit(&seen, ctx);
        shown = true;
        break;
      }
    }
    if (twin >= 0) close_unchecked(twin);
    if (fd >= 0) close_unchecked(fd);
    if (shown || !ok) continue;
    // No record to show: held all the same when its slot file is locked.
    int slot_fd = slot_path(enc, kSlot, slot, file, sizeof file) ? record_file_look(place, file) : -1;
    if (slot_fd == -2) {
      ok = slot_problem_file(problem, place, file, errno, nullptr);
      break;
    }
    if (slot_fd < 0) continue;
    struct stat st;
    bool stat_ok = sys_fstat(slot_fd, &st) == 0;
    close_unchecked(slot_fd);
    // The table is read once, before the first slot it is asked about; a
    // slot found in it is asked again now, as its holder may have ended.
    if (!table_read) {
      table_read = true;
      flock_table(&table, &table_n);
    }
    if (!stat_ok || !in_table(table, table_n, st) || !flock_seen(st)) continue;
    seen = RecordSeen{};
    seen.slot = slot;
    seen.known = false;
    visit(&seen, ctx);
  }
  free(table);
  free(slots);
  return ok;
}
