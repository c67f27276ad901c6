// Linux slots: slot i is a write lock on byte i of DIR/ENC.lock, taken with
// F_OFD_SETLK. The lock belongs to the open file description, so it is
// shared by every descriptor that inherited it and freed when the last one
// closes, whichever process that is.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "os/slots.h"

SlotTake slots_try_take(const SlotPlace* place, int32_t count, int* fd, int32_t* taken,
                        SlotProblem* problem) {
  char file[kMaxEncodedName + 16];
  int n = snprintf(file, sizeof file, "%s.lock", place->enc);
  if (n < 0 || (size_t)n >= sizeof file) {
    slot_problem_file(problem, place, place->enc, 0, "name too long");
    return kSlotFailed;
  }
  for (int attempt = 0; attempt <= kReplacedRetries; ++attempt) {
    struct stat held;
    int lock_fd = slot_file_open(place, file, &held, problem);
    if (lock_fd < 0) return kSlotFailed;
    int32_t slot = 0;
    for (; slot < count; ++slot) {
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = slot;
      fl.l_len = 1;
      if (fcntl(lock_fd, F_OFD_SETLK, &fl) == 0) break;
      if (errno != EAGAIN && errno != EACCES) {
        int error = errno;
        close(lock_fd);  // result ignored, because nothing was written
        slot_problem_file(problem, place, file, error, nullptr);
        return kSlotFailed;
      }
    }
    if (slot == count) {
      close(lock_fd);  // result ignored, because nothing was written
      return kSlotBusy;
    }
    if (slot_file_current(place, file, held)) {
      *fd = lock_fd;
      *taken = slot;
      return kSlotTaken;
    }
    // Someone replaced the file: this lock guards nothing. Let it go.
    close(lock_fd);  // result ignored, because nothing was written
  }
  slot_problem_file(problem, place, file, 0, "keeps being replaced");
  return kSlotFailed;
}
