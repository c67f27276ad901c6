// Records with byte locks (Linux): in the lock file itself, DIR/ENC.lock,
// slot i's record in the region at i * kRecordSize of the file's data (the
// slots' locks take no data: locks on bytes and the data are independent).
// The holder of a slot writes its region with one pwrite, then takes
// F_OFD_SETLK on byte kRecordLockBase + i through the very description that
// holds the slot, so the record's lock is inherited exactly as the slot's
// and goes with it. The listing finds the held slots from their locks with
// F_OFD_GETLK, which takes nothing, so its cost follows the locks held, not
// COUNT; then it asks each slot's record lock between two reads of the
// region that must agree. A region left by an earlier holder stays until
// the next holder of its slot writes its own; no lock is held on it
// meanwhile, so it is never shown: a slot held without a record lock is
// shown with its holder unknown.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "os/bytes-ofd-posix.h"
#include "os/fd-posix.h"
#include "os/records-posix.h"

namespace {

constexpr char kSuffix[] = ".lock";

bool records_path(const char* enc, char* file, size_t size) {
  return slot_file_name(file, size, enc, kSuffix, -1);
}

// Whether some description holds the record lock of `slot`. Another
// program's lock over the byte (lockf over the whole file) is none: where it
// lies no record lock can be, and it must not bring back the record of a run
// that ended.
bool record_locked(int fd, int32_t slot, bool* locked) {
  struct flock fl = lock_request(F_WRLCK, kRecordLockBase + slot, 1);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  *locked = fl.l_type != F_UNLCK && lock_is_record(fl, kRecordLockBase + slot);
  return true;
}

}  // namespace

bool record_hold(const SlotPlace*, const RecordInfo* info, int slot_fd, RecordHeld* held) {
  held->lock_fd = held->data_fd = -1;
  off_t at = (off_t)info->slot * (off_t)kRecordSize;
  struct flock fl = lock_request(F_WRLCK, kRecordLockBase + info->slot, 1);
  // A failed write leaves no lock; a failed lock, a region never shown.
  if (!record_write(slot_fd, info, at) || fcntl(slot_fd, F_OFD_SETLK, &fl) != 0) return false;
  held->lock_fd = held->data_fd = slot_fd;
  held->at = at;
  return true;
}

bool records_file_name(const char* file, char* enc, size_t size) {
  size_t len = strlen(file), suffix = sizeof kSuffix - 1;
  if (len <= suffix || strcmp(file + len - suffix, kSuffix) != 0) return false;
  if (len - suffix >= size) return false;
  memcpy(enc, file, len - suffix);
  enc[len - suffix] = '\0';
  return true;
}

bool records_list_begin(const SlotPlace*, SlotProblem*) { return true; }

namespace {

// A listing's walk over the slot locks of one lock file.
struct Walk {
  int fd;
  RecordVisit visit;
  void* ctx;
  int error;  // the errno of a failed call; 0 while none failed
};

// Whether some description holds a lock on byte `at`; -1 on failure.
int byte_locked(int fd, off_t at) {
  struct flock fl = lock_request(F_WRLCK, at, 1);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type != F_UNLCK;
}

// Shows held slot `slot`: with its record when the record's lock is held
// around two reads of the region that agree, else as held by someone
// unknown, when its byte is still held after the look.
void show_slot(Walk* w, int32_t slot) {
  static unsigned char first[kRecordSize], again[kRecordSize];
  static RecordSeen seen;
  off_t at = (off_t)slot * (off_t)kRecordSize;
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = pread(w->fd, first, sizeof first, at);
    if (n < 0) {
      w->error = errno;
      return;
    }
    bool whole = record_decode(first, (size_t)n, slot, &seen);
    if (whole) record_find_holder(&seen);  // before the lock: see RecordSeen
    bool locked = false;
    if (!record_locked(w->fd, slot, &locked)) {
      w->error = errno;
      return;
    }
    if (!locked) break;
    // Held but not whole: the read met a new holder's write, which came
    // before its lock; read it again.
    if (!whole) continue;
    ssize_t m = pread(w->fd, again, sizeof again, at);
    if (m == n && memcmp(first, again, (size_t)n) == 0) {
      seen.known = true;
      w->visit(&seen, w->ctx);
      return;
    }
  }
  int held = byte_locked(w->fd, (off_t)slot);
  if (held < 0) {
    w->error = errno;
    return;
  }
  if (!held) return;  // its holder ended meanwhile
  seen = RecordSeen{};
  seen.slot = slot;
  seen.known = false;
  w->visit(&seen, w->ctx);
}

// Shows the held slots in [from, to), lowest first. F_OFD_GETLK names one
// lock that meets the range, not the lowest: the part below it is walked
// first. The cost follows the locks held, not the slots.
void walk_held(Walk* w, off_t from, off_t to) {
  while (from < to && !w->error) {
    struct flock fl = lock_request(F_WRLCK, from, to - from);
    if (fcntl(w->fd, F_OFD_GETLK, &fl) != 0) {
      w->error = errno;
      return;
    }
    if (fl.l_type == F_UNLCK) return;
    if (fl.l_start > from) walk_held(w, from, fl.l_start);
    off_t start = fl.l_start > from ? fl.l_start : from;
    off_t end = fl.l_len == 0 || fl.l_start + fl.l_len > to ? to : fl.l_start + fl.l_len;
    // No run holds more slots in one lock than it may take: a longer lock
    // is another program's, shown by its first slots only.
    off_t shown_end = end - start > kMaxSlotsPerRun ? start + kMaxSlotsPerRun : end;
    for (off_t slot = start; slot < shown_end && !w->error; ++slot) show_slot(w, (int32_t)slot);
    from = end;
  }
}

}  // namespace

bool records_list(const SlotPlace* place, const char* enc, RecordVisit visit, void* ctx,
                  SlotProblem* problem) {
  char file[kMaxEncodedName + 16];
  if (!records_path(enc, file, sizeof file)) {
    return slot_problem_file(problem, place, enc, 0, kSlotFileNameTooLong);
  }
  int fd = record_file_look(place, file);
  if (fd == -1) return true;  // never run, or not a lock file of quindo's
  if (fd < 0) return slot_problem_file(problem, place, file, errno, kSlotErrno);
  // Slots are bytes 0 .. 2^31 - 2: below every record lock.
  Walk w = {fd, visit, ctx, 0};
  walk_held(&w, 0, (off_t)INT32_MAX);
  close_unchecked(fd);
  if (w.error) return slot_problem_file(problem, place, file, w.error, kSlotErrno);
  return true;
}
