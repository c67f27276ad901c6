// What both record back ends share: the layout of a record's region, its
// checksum, and the late write of the command's pid.
//
// A region (native byte order: a gate never leaves its machine):
//
//   0   magic "QRC1"             24  slot          40  started, seconds (64 bits)
//   4   bytes used               28  COUNT         48  flags (1: command cut)
//   8   command's pid            32  quindo's pid  52  name length (16 bits)
//   12  ~ command's pid          36  uid           54  words of the command (16 bits)
//   16  checksum of 24 .. used (64-bit FNV-1a)     56  command length (32 bits)
//   60  the name, then the command's words, each ended by a zero byte
//
// The command's pid is written after the rest, once the command has started,
// so it is outside the checksum; its complement beside it tells a pair
// caught half-written.
#include "os/records-posix.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "os/fd-posix.h"

namespace {

constexpr uint32_t kMagic = 0x31435251;  // "QRC1" read as bytes
constexpr size_t kHead = 60;
constexpr uint32_t kFlagCut = 1;

uint64_t checksum(const unsigned char* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

void put32(unsigned char* at, uint32_t v) { memcpy(at, &v, 4); }
uint32_t get32(const unsigned char* at) {
  uint32_t v;
  memcpy(&v, at, 4);
  return v;
}

}  // namespace

size_t record_encode(const RecordInfo* info, unsigned char* region) {
  // Every byte up to the size used is written below; past it nothing is
  // written or read, so the region is not cleared first (that would touch
  // a page more of the stack).
  size_t name_len = strlen(info->name);
  if (name_len > kMaxEncodedName) name_len = kMaxEncodedName;
  memcpy(region + kHead, info->name, name_len);
  unsigned char* cmd = region + kHead + name_len;
  size_t room = kRecordSize - kHead - name_len;
  size_t used = 0;
  uint32_t words = 0, flags = 0;
  for (char** w = info->command; *w; ++w) {
    size_t len = strlen(*w);
    if (used + len + 1 > room) {
      // As much of this word as fits, still ended by its zero byte.
      if (used + 1 < room) {
        memcpy(cmd + used, *w, room - used - 1);
        cmd[room - 1] = '\0';
        used = room;
        ++words;
      }
      flags |= kFlagCut;
      break;
    }
    memcpy(cmd + used, *w, len + 1);
    used += len + 1;
    ++words;
  }
  size_t size = kHead + name_len + used;
  put32(region + 0, kMagic);
  put32(region + 4, (uint32_t)size);
  put32(region + 8, (uint32_t)info->command_pid);
  put32(region + 12, ~(uint32_t)info->command_pid);
  put32(region + 24, (uint32_t)info->slot);
  put32(region + 28, (uint32_t)info->count);
  put32(region + 32, (uint32_t)info->quindo_pid);
  put32(region + 36, (uint32_t)info->uid);
  memcpy(region + 40, &info->started_sec, 8);
  put32(region + 48, flags);
  uint16_t n16 = (uint16_t)name_len, w16 = (uint16_t)words;
  memcpy(region + 52, &n16, 2);
  memcpy(region + 54, &w16, 2);
  put32(region + 56, (uint32_t)used);
  uint64_t sum = checksum(region + 24, size - 24);
  memcpy(region + 16, &sum, 8);
  return size;
}

bool record_write(int fd, const RecordInfo* info, off_t at) {
  unsigned char region[kRecordSize];
  // Only the bytes used: what lies past them in the region is never read.
  size_t used = record_encode(info, region);
  return pwrite(fd, region, used, at) == (ssize_t)used;
}

bool record_decode(const unsigned char* region, size_t len, int32_t slot, RecordSeen* seen) {
  if (len < kHead || get32(region) != kMagic) return false;
  size_t size = get32(region + 4);
  if (size < kHead || size > len || size > kRecordSize) return false;
  uint64_t sum;
  memcpy(&sum, region + 16, 8);
  if (sum != checksum(region + 24, size - 24)) return false;
  uint16_t name_len;
  memcpy(&name_len, region + 52, 2);
  size_t cmd_len = get32(region + 56);
  if (kHead + name_len + cmd_len != size || name_len > kMaxEncodedName) return false;
  if ((int32_t)get32(region + 24) != slot) return false;
  seen->slot = slot;
  seen->count = (int32_t)get32(region + 28);
  seen->quindo_pid = (pid_t)get32(region + 32);
  seen->uid = (uid_t)get32(region + 36);
  memcpy(&seen->started_sec, region + 40, 8);
  seen->cut = (get32(region + 48) & kFlagCut) != 0;
  memcpy(seen->name, region + kHead, name_len);
  seen->name[name_len] = '\0';
  memcpy(seen->command, region + kHead + name_len, cmd_len);
  seen->command_len = cmd_len;
  // Every word ends in its zero byte: a reader may walk them safely.
  if (cmd_len && seen->command[cmd_len - 1] != '\0') return false;
  uint32_t pid = get32(region + 8);
  seen->command_pid = (pid == ~get32(region + 12)) ? (pid_t)pid : 0;
  return true;
}

void record_find_holder(RecordSeen* seen) {
  seen->holder_pid = seen->quindo_pid;
  if (seen->command_pid > 0 && seen->command_pid != seen->quindo_pid &&
      kill(seen->quindo_pid, 0) != 0 && errno == ESRCH) {
    seen->holder_pid = seen->command_pid;
  }
}

int record_file_look(const SlotPlace* place, const char* file) {
  int fd =
      openat(place->dir_fd, file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // A link (ELOOP), a socket (ENXIO), a file closed to this user: none is
    // a lock file this listing may read.
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == EACCES ||
        errno == ENOTDIR) {
      return -1;
    }
    return -2;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close_unchecked(fd);
    errno = error;
    return -2;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (!place->shared && st.st_uid != place->euid)) {
    close_unchecked(fd);
    return -1;
  }
  return fd;
}

int64_t record_now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);  // ignored, because it cannot fail here
  return (int64_t)ts.tv_sec;
}

void record_note_command(const RecordHeld* held, pid_t pid) {
  if (held->lock_fd < 0) return;
  unsigned char pair[8];
  put32(pair, (uint32_t)pid);
  put32(pair + 4, ~(uint32_t)pid);
  // Ignored, because the record stays right without it: the listing then
  // shows quindo's pid, which is the holder's while quindo lives.
  (void)pwrite(held->data_fd, pair, sizeof pair, held->at + (off_t)kRecordPidAt);
}
