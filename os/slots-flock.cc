// Slots for systems without open file description byte locks: slot i is the
// file DIR/ENC.lock.I, locked whole with flock(LOCK_EX | LOCK_NB). As with
// the byte locks, the lock belongs to the open file description.
#include <errno.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include "os/slots.h"

SlotTake slots_try_take(const SlotPlace* place, int32_t count, int* fd, int32_t* taken,
                        SlotProblem* problem) {
  char file[kMaxEncodedName + 32];
  for (int32_t slot = 0; slot < count; ++slot) {
    int n = snprintf(file, sizeof file, "%s.lock.%ld", place->enc, (long)slot);
    if (n < 0 || (size_t)n >= sizeof file) {
      slot_problem_file(problem, place, place->enc, 0, "name too long");
      return kSlotFailed;
    }
    for (int attempt = 0;; ++attempt) {
      if (attempt > kReplacedRetries) {
        slot_problem_file(problem, place, file, 0, "keeps being replaced");
        return kSlotFailed;
      }
      struct stat held;
      int lock_fd = slot_file_open(place, file, &held, problem);
      if (lock_fd < 0) return kSlotFailed;
      if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        close(lock_fd);  // result ignored, because nothing was written
        if (error == EWOULDBLOCK) break;  // held: the next slot
        slot_problem_file(problem, place, file, error, nullptr);
        return kSlotFailed;
      }
      if (slot_file_current(place, file, held)) {
        *fd = lock_fd;
        *taken = slot;
        return kSlotTaken;
      }
      // Someone replaced the file: this lock guards nothing. Let it go.
      close(lock_fd);  // result ignored, because nothing was written
    }
  }
  return kSlotBusy;
}
