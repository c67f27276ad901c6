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
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "os/fd-posix.h"
#include "os/records-posix.h"

namespace {

constexpr char kRecord[] = ".reca.";
constexpr char kTwin[] = ".recb.";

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

int open_quiet(const SlotPlace* place, const char* file) {
  return openat(place->dir_fd, file,
                O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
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
  if (pwrite(fd, region, used, 0) != (ssize_t)used) {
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
  if (inherit && fcntl(lock_fd, F_SETFD, 0) != 0) {
    if (lock_fd != fd) close_unchecked(lock_fd);
    close_unchecked(fd);
    return false;
  }
  held->lock_fd = lock_fd;
  held->data_fd = fd;
  held->at = 0;
  return true;
}

bool records_file_name(const char* file, char* enc, size_t size) {
  const char* mark = strstr(file, kRecord);
  if (!mark || mark == file) return false;
  // The last ".reca." is the suffix: an encoded name may hold the text too.
  for (const char* next; (next = strstr(mark + 1, kRecord));) mark = next;
  if (slot_read(mark + sizeof kRecord - 1) < 0) return false;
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

bool records_list(const SlotPlace* place, const char* enc, RecordVisit visit, void* ctx,
                  SlotProblem* problem) {
  // The slots that have a record file, from the directory.
  int dfd = openat(place->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    const char* f = e->d_name;
    if (strncmp(f, enc, enc_len) != 0 || strncmp(f + enc_len, kRecord, sizeof kRecord - 1) != 0) {
      continue;
    }
    int32_t slot = slot_read(f + enc_len + sizeof kRecord - 1);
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
  qsort(slots, n, sizeof *slots, compare_slots);

  static unsigned char first[kRecordSize], again[kRecordSize];
  static RecordSeen seen;
  char file[kMaxEncodedName + 32];
  for (size_t i = 0; i < n && ok; ++i) {
    int32_t slot = slots[i];
    if (!slot_path(enc, kRecord, slot, file, sizeof file)) continue;
    int fd = open_quiet(place, file);
    if (fd < 0) {
      if (errno != ENOENT) ok = slot_problem_file(problem, place, file, errno, nullptr);
      continue;
    }
    int twin = -2;  // not opened yet
    char twin_file[kMaxEncodedName + 32];
    for (int attempt = 0; attempt < 4 && ok; ++attempt) {
      ssize_t got = pread(fd, first, sizeof first, 0);
      bool whole = got >= 0 && record_decode(first, (size_t)got, slot, &seen);
      if (whole) record_find_holder(&seen);  // before the lock: see RecordSeen
      int held = got < 0 ? -1 : file_held(fd);
      if (held == 0) {
        if (twin == -2 && slot_path(enc, kTwin, slot, twin_file, sizeof twin_file)) {
          twin = open_quiet(place, twin_file);
          if (twin < 0 && errno != ENOENT) held = -1;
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
        visit(&seen, ctx);
        break;
      }
    }
    if (twin >= 0) close_unchecked(twin);
    close_unchecked(fd);
  }
  free(slots);
  return ok;
}
