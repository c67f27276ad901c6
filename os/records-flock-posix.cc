// Records with flock() (the only kind on macOS and the BSDs): slot i's record
// is in the slot's own file, DIR/ENC.lock.I, at the start of its data (the
// slot is the flock of the whole file, which takes no data).
//
// The record is tied to the slot through the slot's own description, so the
// command gets no descriptor for it and it ends with the last of the slot's
// holders, quindo killed or not. The listing takes no lock, so it can
// neither delay nor refuse a run:
//   Linux      flock and fcntl locks are apart: the holder, once its record
//              is written, takes an open file description lock (F_OFD_SETLK)
//              on byte kRecordByte through the slot's descriptor, and the
//              listing asks for it with F_OFD_GETLK. A slot taken but not yet
//              recorded shows no earlier holder's record.
//   elsewhere  flock and fcntl locks meet: F_GETLK reports the slot's flock
//              itself. The record is shown while the slot is held and its
//              holder (quindo, or the command) lives, so that a record left
//              by a holder that ended is not shown in the moment between a
//              new holder's flock and its write.
// The listing reads the record, asks, and reads it again: the two reads must
// agree.
//
// A slot held with no record to show (none written yet, torn, or its lock
// not yet taken) is still listed, with its holder unknown, when its flock is
// held; that too is asked without taking a lock:
//   Linux      the kernel's table of locks, /proc/locks, is read.
//   elsewhere  F_GETLK reports the flock (or another program's lock, which
//              keeps the slot from being taken all the same).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(F_OFD_SETLK)
#include <sys/sysmacros.h>
#endif

#include "os/fd-posix.h"
#include "os/records-posix.h"

namespace {

constexpr char kSlot[] = ".lock.";

bool slot_path(const char* enc, int32_t slot, char* file, size_t size) {
  return slot >= 0 && slot_file_name(file, size, enc, kSlot, slot);
}

// A decimal slot index as the slot files spell it (no sign, no leading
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

int compare_slots(const void* a, const void* b) {
  int32_t x = *(const int32_t*)a, y = *(const int32_t*)b;
  return x < y ? -1 : x > y;
}

#if defined(F_OFD_SETLK)

// The byte of a slot file whose lock says its record is the holder's: far
// past any record's data.
constexpr off_t kRecordByte = (off_t)1 << 62;

// Takes the record's lock once the record is written.
bool record_lock_take(int fd) {
  struct flock fl = lock_request(F_WRLCK, kRecordByte, 1);
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// 1 when the record's lock is held, 0 when not, -1 on failure. Another
// program's lock over the byte (lockf over the whole file) is none.
int record_lock_held(int fd, const RecordSeen*) {
  struct flock fl = lock_request(F_WRLCK, kRecordByte, 1);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_WRLCK && fl.l_start == kRecordByte && fl.l_len == 1;
}

// A file in the kernel's table of locks.
struct LockedFile {
  unsigned major_id, minor_id;
  unsigned long long ino;
};

// The files that some process holds a flock() on, as the kernel's table of
// locks says (/proc/locks), read without taking a lock. Each holder's file
// goes to *files (malloc'd, *n of them). False where there is no such table,
// or memory ran out (what was read before stays in *files).
bool flock_table(LockedFile** files, size_t* n) {
  *files = nullptr;
  *n = 0;
  int fd = openat(AT_FDCWD, "/proc/locks", O_RDONLY | O_CLOEXEC);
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

// /proc/locks is no snapshot: the kernel hands it out a page a read, and a
// lock let go meanwhile shifts the rest, so one reading can miss a lock
// that was held throughout. A file counts as held when any of a few
// readings shows it.
constexpr int kTableReadings = 4;

// Whether any of kTableReadings readings of the table shows the file `st`
// describes; with `all`, every file any of them shows goes to *all too.
bool table_shows(const struct stat* st, LockedFile** all, size_t* n_all) {
  bool found = false;
  for (int r = 0; r < kTableReadings && !found; ++r) {
    LockedFile* files;
    size_t n;
    flock_table(&files, &n);
    if (st) found = in_table(files, n, *st);
    if (all) {
      LockedFile* more = n ? (LockedFile*)realloc(*all, (*n_all + n) * sizeof *more) : *all;
      if (more) {
        memcpy(more + *n_all, files, n * sizeof *files);
        *all = more;
        *n_all += n;
      }
    }
    free(files);
  }
  return found;
}

// The table as one listing read it: once (kTableReadings readings), before
// the first slot it is asked about.
struct FlockLook {
  bool read;
  LockedFile* files;
  size_t n;
};

void flock_look_end(FlockLook* look) { free(look->files); }

// Whether the slot file `st` describes is held by a flock. A slot found in
// the table read once is asked again now, as its holder may have ended
// since; one not in it is taken as not held (a holder that came since is
// the listing's later news).
bool slot_flock_held(int, const struct stat& st, FlockLook* look) {
  if (!look->read) {
    look->read = true;
    table_shows(nullptr, &look->files, &look->n);
  }
  if (!in_table(look->files, look->n, st)) return false;
  return table_shows(&st, nullptr, nullptr);
}

#else

bool record_lock_take(int) { return true; }  // the slot's flock is the record's lock

bool process_lives(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// 1 when the slot's flock is held and the recorded holder lives, 0 when
// not, -1 on failure.
int record_lock_held(int fd, const RecordSeen* seen) {
  struct flock fl = lock_request(F_WRLCK, 0, 0);
  if (fcntl(fd, F_GETLK, &fl) != 0) return -1;
  if (fl.l_type == F_UNLCK) return 0;
  return process_lives(seen->quindo_pid) || process_lives(seen->command_pid);
}

struct FlockLook {};

void flock_look_end(FlockLook*) {}

// Whether the slot file `fd` is held: F_GETLK reports its flock, or another
// program's lock, which keeps the slot from being taken as well.
bool slot_flock_held(int fd, const struct stat&, FlockLook*) {
  struct flock fl = lock_request(F_WRLCK, 0, 0);
  return fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

#endif

// Reads the record of `slot` from its slot file `fd` and visits it when it
// is the holder's; *shown says whether it was. False on a failure, with
// errno set.
bool record_read(int fd, int32_t slot, RecordVisit visit, void* ctx, bool* shown) {
  *shown = false;
  static unsigned char first[kRecordSize], again[kRecordSize];
  static RecordSeen seen;
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t got = pread(fd, first, sizeof first, 0);
    if (got < 0) return false;
    bool whole = record_decode(first, (size_t)got, slot, &seen);
    if (!whole) {
      seen.quindo_pid = seen.command_pid = 0;
    } else {
      record_find_holder(&seen);  // before the lock: see RecordSeen
    }
    int held = record_lock_held(fd, &seen);
    if (held < 0) return false;
    if (!held) return true;
    // Held but not whole: the read met a new holder's write, which came
    // before its lock; read it again.
    if (!whole) continue;
    ssize_t again_got = pread(fd, again, sizeof again, 0);
    if (again_got == got && memcmp(first, again, (size_t)got) == 0) {
      seen.known = true;
      visit(&seen, ctx);
      *shown = true;
      return true;
    }
  }
  return true;
}

}  // namespace

bool record_hold(const SlotPlace*, const RecordInfo* info, int slot_fd, RecordHeld* held) {
  held->lock_fd = held->data_fd = -1;
  // A failed write leaves no lock; a failed lock, a record never shown.
  if (!record_write(slot_fd, info, 0) || !record_lock_take(slot_fd)) return false;
  held->lock_fd = held->data_fd = slot_fd;
  held->at = 0;
  return true;
}

bool records_file_name(const char* file, char* enc, size_t size) {
  const char* mark = strstr(file, kSlot);
  if (!mark || mark == file) return false;
  // The last ".lock." is the suffix: an encoded name may hold the text too.
  for (const char* next; (next = strstr(mark + 1, kSlot));) mark = next;
  if (slot_read(mark + sizeof kSlot - 1) < 0) return false;
  size_t len = (size_t)(mark - file);
  if (len >= size) return false;
  memcpy(enc, file, len);
  enc[len] = '\0';
  return true;
}

bool records_list_begin(const SlotPlace*, SlotProblem*) { return true; }

bool records_list(const SlotPlace* place, const char* enc, RecordVisit visit, void* ctx,
                  SlotProblem* problem) {
  // The slots that have a slot file, from the directory.
  int dfd = openat(place->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = dfd >= 0 ? fdopendir(dfd) : nullptr;
  if (!dir) {
    int error = errno;
    if (dfd >= 0) close_unchecked(dfd);
    return slot_problem_file(problem, place, ".", error, kSlotErrno);
  }
  size_t enc_len = strlen(enc), n = 0, cap = 0;
  int32_t* slots = nullptr;
  bool ok = true;
  errno = 0;
  while (struct dirent* e = readdir(dir)) {
    const char* f = e->d_name;
    if (strncmp(f, enc, enc_len) != 0 || strncmp(f + enc_len, kSlot, sizeof kSlot - 1) != 0) {
      continue;
    }
    int32_t slot = slot_read(f + enc_len + sizeof kSlot - 1);
    if (slot < 0) continue;
    if (n == cap) {
      cap = cap ? cap * 2 : 64;
      int32_t* more = (int32_t*)realloc(slots, cap * sizeof *slots);
      if (!more) {
        ok = slot_problem_file(problem, place, ".", ENOMEM, kSlotErrno);
        break;
      }
      slots = more;
    }
    slots[n++] = slot;
  }
  if (ok && errno != 0) ok = slot_problem_file(problem, place, ".", errno, kSlotErrno);
  closedir(dir);  // result ignored, because only reads were done
  if (!ok) {
    free(slots);
    return false;
  }
  if (n) qsort(slots, n, sizeof *slots, compare_slots);

  char file[kMaxEncodedName + 32];
  FlockLook look = {};
  for (size_t i = 0; i < n && ok; ++i) {
    if (!slot_path(enc, slots[i], file, sizeof file)) continue;
    // A link, a FIFO, a folder, another user's file: not a slot file.
    int fd = record_file_look(place, file);
    if (fd == -1) continue;
    if (fd < 0) {
      ok = slot_problem_file(problem, place, file, errno, kSlotErrno);
      break;
    }
    bool shown = false;
    struct stat st;
    if (!record_read(fd, slots[i], visit, ctx, &shown) || fstat(fd, &st) != 0) {
      ok = slot_problem_file(problem, place, file, errno, kSlotErrno);
    } else if (!shown && slot_flock_held(fd, st, &look)) {
      // Held with no record to show: its holder is unknown.
      static RecordSeen unknown;
      unknown = RecordSeen{};
      unknown.slot = slots[i];
      unknown.known = false;
      visit(&unknown, ctx);
    }
    close_unchecked(fd);
  }
  flock_look_end(&look);
  free(slots);
  return ok;
}
