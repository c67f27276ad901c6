// Records with byte locks (Linux): in the lock file itself, DIR/ENC.lock,
// slot i's record in the region at i * kRecordSize of the file's data (the
// slots' locks take no data: locks on bytes and the data are independent).
// The holder of a slot writes its region with one pwrite, then takes
// F_OFD_SETLK on byte kRecordLockBase + i through the very description that
// holds the slot, so the record's lock is inherited exactly as the slot's
// and goes with it. The listing asks with F_OFD_GETLK, which takes nothing,
// between two reads of the region that must agree. The file is sparse: the
// listing skips the holes of slots never recorded with SEEK_DATA, so its
// cost follows the slots used, not COUNT. A region left by an earlier holder
// stays until the next holder of its slot writes its own; no lock is held
// on it meanwhile, so it is never shown.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/bytes-ofd-posix.h"
#include "os/fd-posix.h"
#include "os/records-posix.h"

namespace {

constexpr char kSuffix[] = ".lock";

bool records_path(const char* enc, char* file, size_t size) {
  return slot_text_join(file, size, enc, kSuffix) < size;
}

// Whether some description holds the record lock of `slot`.
bool record_locked(int fd, int32_t slot, bool* locked) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kRecordLockBase + slot;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  *locked = fl.l_type != F_UNLCK;
  return true;
}

}  // namespace

bool record_hold(const SlotPlace*, const RecordInfo* info, int slot_fd, bool,
                 RecordHeld* held) {
  // Nothing to do for `inherit`: the slot's descriptor, which holds the
  // record's lock too, is handed to the command as the slot.
  held->lock_fd = held->data_fd = -1;
  unsigned char region[kRecordSize];
  // Only the bytes used: what lies past them in the region is never read.
  size_t used = record_encode(info, region);
  off_t at = (off_t)info->slot * (off_t)kRecordSize;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kRecordLockBase + info->slot;
  fl.l_len = 1;
  // A failed write leaves no lock; a failed lock, a region never shown.
  if (pwrite(slot_fd, region, used, at) != (ssize_t)used ||
      fcntl(slot_fd, F_OFD_SETLK, &fl) != 0) {
    return false;
  }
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

bool records_list(const SlotPlace* place, const char* enc, RecordVisit visit, void* ctx,
                  SlotProblem* problem) {
  char file[kMaxEncodedName + 16];
  if (!records_path(enc, file, sizeof file)) {
    return slot_problem_file(problem, place, enc, 0, "name too long");
  }
  // Read-only: asking about a lock and reading need no more.
  int fd =
      openat(place->dir_fd, file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return true;  // never run: nothing held
    return slot_problem_file(problem, place, file, errno == ELOOP ? 0 : errno,
                             errno == ELOOP ? "is a symbolic link" : nullptr);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close_unchecked(fd);
    return slot_problem_file(problem, place, file, error, nullptr);
  }
  if (!S_ISREG(st.st_mode)) {
    close_unchecked(fd);
    return slot_problem_file(problem, place, file, 0, "is not a regular file");
  }
  static unsigned char first[kRecordSize], again[kRecordSize];
  static RecordSeen seen;
  off_t from = 0;
  for (;;) {
    off_t data = lseek(fd, from, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // no record past `from`; none at all: never held
      int error = errno;
      close_unchecked(fd);
      return slot_problem_file(problem, place, file, error, nullptr);
    }
    int64_t slot64 = data / (off_t)kRecordSize;
    if (slot64 > INT32_MAX) break;
    int32_t slot = (int32_t)slot64;
    off_t at = (off_t)slot * (off_t)kRecordSize;
    from = at + (off_t)kRecordSize;
    // Two reads that agree around a held lock: the record was the holder's
    // while it held. A record rewritten meanwhile is read again.
    for (int attempt = 0; attempt < 4; ++attempt) {
      ssize_t n = pread(fd, first, sizeof first, at);
      bool whole = n >= 0 && record_decode(first, (size_t)n, slot, &seen);
      if (whole) record_find_holder(&seen);  // before the lock: see RecordSeen
      bool locked = false;
      if (n < 0 || !record_locked(fd, slot, &locked)) {
        int error = errno;
        close_unchecked(fd);
        return slot_problem_file(problem, place, file, error, nullptr);
      }
      if (!locked) break;
      // Held but not whole: the read met a new holder's write, which came
      // before its lock; read it again.
      if (!whole) continue;
      ssize_t m = pread(fd, again, sizeof again, at);
      if (m == n && memcmp(first, again, (size_t)n) == 0) {
        visit(&seen, ctx);
        break;
      }
    }
  }
  close_unchecked(fd);
  return true;
}
