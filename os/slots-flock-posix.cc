// Slots for systems without open file description byte locks: slot i is the
// file DIR/ENC.lock.I, locked whole with flock(LOCK_EX | LOCK_NB). As with
// the byte locks, the lock belongs to the open file description. A run of
// --slots=K holds K descriptors, one per slot.
//
// Taking looks at 0, 1, 2 ... and stops at the first k free: a file that does
// not exist yet is free. A run is refused only when fewer than k of COUNT
// are free, so a look costs in proportion to the slots held (plus k), never
// to COUNT.
//
// The queue of waiting runs, in three kinds of files next to the slots:
//   ENC.queue    the ticket counter: the next ticket and the floor (every
//                ticket below it has left), two 64-bit numbers, read and
//                written under flock(LOCK_EX) of this file, held briefly
//   ENC.waiting  held with LOCK_SH by every waiting run: a run that does not
//                wait sees with one flock(LOCK_EX | LOCK_NB) whether any does
//   ENC.wait.T   ticket T, held with LOCK_EX by its waiter; the waiter
//                removes it when it leaves, the kernel frees it when it dies
// Every waiting run, of whichever name, also holds the folder itself with
// LOCK_SH, through a descriptor of its own, from before it holds
// ENC.waiting until after it has let it go. A run that does not wait first
// tries LOCK_EX | LOCK_NB on its descriptor of the folder, open already:
// when it gets it, no one waits in the folder at all, and it lets go at
// once without looking for ENC.waiting, whose name, missing while no one
// ever waited, costs a look-up that some file systems (tmpfs) never keep.
// When it does not (a waiter of any name, another run trying the same, a
// file system without flock on folders), it looks at ENC.waiting.
// A waiter takes the next ticket and blocks (flock(LOCK_SH)) on the ticket
// just below its own; when that one goes (its file removed, or found no
// longer locked after its waiter died) it goes on to the next one below,
// until it reaches the floor: then it is the head. A ticket number is never
// used twice, so a file of a ticket that left cannot come back. The head,
// once it has its slots, raises the floor past itself and removes the files
// of dead waiters below it.
//
// Only the head looks at the slots. On Linux it is woken by inotify when a
// slot file of the name that was open for writing is closed (every holder's
// is); its own looks open the slot files read-only, so they do not wake it.
// Elsewhere it looks again after a short pause.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/fd-posix.h"
#include "os/slots-posix.h"

namespace {

constexpr int kNameRoom = kMaxEncodedName + 32;

bool slot_name(const SlotGate* gate, int64_t slot, char* file) {
  return slot >= 0 && slot_file_name(file, kNameRoom, gate->place->enc, ".lock.", slot);
}

// "ENC.SUFFIX" ("ENC" ".waiting"), or "ENC.SUFFIX.NUMBER" ("ENC" ".wait." 3)
// when number >= 0.
bool named(const SlotGate* gate, const char* suffix, int64_t number, char* file) {
  return slot_file_name(file, kNameRoom, gate->place->enc, suffix, number);
}

bool too_long(SlotGate* gate, SlotProblem* problem) {
  return slot_problem_file(problem, gate->place, gate->place->enc, 0, kSlotFileNameTooLong);
}

void close_fd(int* fd) {
  if (*fd >= 0) close_unchecked(*fd);
  *fd = -1;
}

// Opens a file of the gate by the rules of every lock file; -1 with
// *problem set.
int open_named(SlotGate* gate, const char* file, SlotProblem* problem) {
  struct stat st;
  return slot_file_open(gate->place, file, &st, problem);
}

// A file of the gate opened read-only, to look at its lock: the close of a
// read-only descriptor wakes no head. -1 with errno.
int open_to_look(const SlotGate* gate, const char* file) {
  return openat(gate->place->dir_fd, file,
                O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// Whether slot `slot` is free now, looked at through a read-only
// descriptor: 1 free, 0 held.
int looks_free(SlotGate* gate, int64_t slot) {
  char file[kNameRoom];
  if (!slot_name(gate, slot, file)) return 1;  // the take reports it
  int fd = open_to_look(gate, file);
  if (fd < 0) return 1;  // missing is free; anything else the take reports
  int r = flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
  close_unchecked(fd);
  return r;
}

// Takes slot `slot` for real: 1 taken (*fd), 0 held, -1 failed.
int take_one(SlotGate* gate, int64_t slot, int* fd, SlotProblem* problem) {
  char file[kNameRoom];
  if (!slot_name(gate, slot, file)) {
    too_long(gate, problem);
    return -1;
  }
  for (int attempt = 0; attempt <= kReplacedRetries; ++attempt) {
    struct stat held;
    int lock_fd = slot_file_open(gate->place, file, &held, problem);
    if (lock_fd < 0) return -1;
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      int error = errno;
      close_unchecked(lock_fd);
      if (error == EWOULDBLOCK) return 0;
      slot_problem_file(problem, gate->place, file, error, kSlotErrno);
      return -1;
    }
    if (slot_file_current(gate->place, file, held)) {
      *fd = lock_fd;
      return 1;
    }
    // Someone replaced the file: this lock guards nothing. Let it go.
    close_unchecked(lock_fd);
  }
  slot_problem_file(problem, gate->place, file, 0, kSlotReplaced);
  return -1;
}

// Reads the counter: the next ticket and the floor (0 and 0 when empty).
bool read_counter(int fd, int64_t* next, int64_t* floor) {
  int64_t v[2] = {0, 0};
  ssize_t n = pread(fd, v, sizeof v, 0);
  if (n < 0) return false;
  *next = v[0];
  *floor = v[1];
  return true;
}

bool write_counter(int fd, int64_t next, int64_t floor) {
  int64_t v[2] = {next, floor};
  return pwrite(fd, v, sizeof v, 0) == (ssize_t)sizeof v;
}

bool fail_file(SlotGate* gate, SlotProblem* problem, const char* suffix, int error) {
  char file[kNameRoom];
  if (!named(gate, suffix, -1, file)) file[0] = '\0';
  return slot_problem_file(problem, gate->place, file, error, kSlotErrno);
}

// The floor as it is now, under a shared lock of the counter.
bool current_floor(SlotGate* gate, int64_t* floor, SlotProblem* problem) {
  int64_t next = 0;
  *floor = 0;
  if (flock(gate->queue_fd, LOCK_SH) != 0) return fail_file(gate, problem, "queue", errno);
  bool ok = read_counter(gate->queue_fd, &next, floor);
  int error = errno;
  flock(gate->queue_fd, LOCK_UN);  // ignored: closing would unlock it too
  return ok || fail_file(gate, problem, "queue", error);
}

// A look at the floor that failed: a signal's handler that ran while the
// counter was locked (the time limit, the waiting line) only asks again.
SlotTurn floor_failed(const SlotProblem* problem) {
  return problem->error == EINTR ? kTurnInterrupted : kTurnFailed;
}

}  // namespace

bool slot_gate_open(SlotPlace* place, int32_t count, int32_t k, SlotGate* gate,
                    SlotProblem*) {
  *gate = SlotGate{};
  gate->place = place;
  gate->count = count;
  gate->k = k;
  gate->file_fd = gate->queue_fd = gate->presence_fd = gate->folder_fd = gate->ticket_fd =
      gate->watch_fd = -1;
  gate->ticket = -1;
  return true;
}

void slot_gate_close(SlotGate* gate, const SlotsHeld* keep) {
  slot_queue_leave(gate);
  // Going on to the command: the watch is dropped, its slow close left for
  // later. Not going on (the gate is opened anew): closed now.
  slot_watch_drop(gate->watch_fd);
  if (!keep && gate->watch_fd >= 0) close_unchecked(gate->watch_fd);
  gate->watch_fd = -1;
}

bool slot_gate_current(const SlotGate* gate) {
  struct stat named_st, open_st;
  return fstat(gate->place->dir_fd, &open_st) == 0 &&
         fstatat(AT_FDCWD, gate->place->path, &named_st, AT_SYMLINK_NOFOLLOW) == 0 &&
         named_st.st_dev == open_st.st_dev && named_st.st_ino == open_st.st_ino;
}

SlotTake slots_take(SlotGate* gate, bool head, SlotsHeld* held, SlotProblem* problem) {
  held->n = 0;
  held->n_fd = 0;
  if (gate->k == 1 && !head) {
    // The usual run: each slot taken at the first look.
    for (int64_t slot = 0; slot < gate->count; ++slot) {
      int r = take_one(gate, slot, &held->fd[0], problem);
      if (r < 0) return kSlotFailed;
      if (r == 1) {
        held->n = held->n_fd = 1;
        held->index[0] = (int32_t)slot;
        return kSlotTaken;
      }
    }
    gate->free_seen = 0;
    return kSlotBusy;
  }
  // First the k lowest that look free, then each taken; one taken by
  // someone else in between sends it back to the first step.
  for (int attempt = 0;; ++attempt) {
    int32_t n = 0;
    for (int64_t slot = 0; slot < gate->count && n < gate->k; ++slot) {
      if (looks_free(gate, slot)) held->index[n++] = (int32_t)slot;
    }
    if (n < gate->k || attempt > kTakenRetries) {
      gate->free_seen = n < gate->k ? n : gate->k - 1;
      return kSlotBusy;
    }
    bool all = true;
    for (int32_t i = 0; i < n && all; ++i) {
      int r = take_one(gate, held->index[i], &held->fd[held->n_fd], problem);
      if (r < 0) {
        slots_release(gate, held);
        return kSlotFailed;
      }
      if (r == 0) all = false;
      else ++held->n_fd;
    }
    if (all) {
      held->n = n;
      return kSlotTaken;
    }
    slots_release(gate, held);
  }
}

int32_t slots_free(SlotGate* gate, SlotProblem*) {
  int32_t n = 0;
  for (int64_t slot = 0; slot < gate->count && n < gate->k; ++slot) n += looks_free(gate, slot);
  return n;
}

void slots_release(SlotGate*, SlotsHeld* held) {
  // Closing what was open for writing is what wakes the head.
  for (int i = 0; i < held->n_fd; ++i) close_fd(&held->fd[i]);
  held->n = 0;
  held->n_fd = 0;
}

int slot_queue_busy(SlotGate* gate, SlotProblem* problem) {
  int folder = gate->place->dir_fd;
  if (flock(folder, LOCK_EX | LOCK_NB) == 0) {
    // ignored: were it to stay, waiters would only wait for this run's end
    // to join, when its descriptors close
    (void)flock(folder, LOCK_UN);
    return 0;
  }
  // Any failure, EWOULDBLOCK or another: the look that tells.
  char file[kNameRoom];
  if (!named(gate, ".waiting", -1, file)) {
    too_long(gate, problem);
    return -1;
  }
  int fd = open_to_look(gate, file);
  if (fd < 0) {
    if (errno == ENOENT) return 0;  // no run ever waited here
    slot_problem_file(problem, gate->place, file, errno, kSlotErrno);
    return -1;
  }
  int r = 0;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      r = 1;
    } else {
      slot_problem_file(problem, gate->place, file, errno, kSlotErrno);
      r = -1;
    }
  }
  close_unchecked(fd);
  return r;
}

namespace {

// Opens ENC.SUFFIX into *fd unless it is open, and takes `how` on it,
// waiting: kTurnHead once it is held.
SlotTurn hold_named(SlotGate* gate, int* fd, const char* suffix, int how, SlotProblem* problem) {
  if (*fd < 0) {
    char file[kNameRoom];
    if (!named(gate, suffix, -1, file)) {
      too_long(gate, problem);
      return kTurnFailed;
    }
    *fd = open_named(gate, file, problem);
    if (*fd < 0) return kTurnFailed;
  }
  if (flock(*fd, how) == 0) return kTurnHead;
  if (errno == EINTR) return kTurnInterrupted;
  fail_file(gate, problem, suffix, errno);
  return kTurnFailed;
}

}  // namespace

SlotTurn slot_queue_join(SlotGate* gate, SlotProblem* problem) {
  if (gate->folder_fd < 0) {
    int fd = openat(gate->place->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      slot_problem_file(problem, gate->place, nullptr, errno, kSlotErrno);
      return kTurnFailed;
    }
    if (flock(fd, LOCK_SH) != 0) {
      int error = errno;
      if (error == EINTR || error == ENOLCK || error == ENOMEM) {
        close_unchecked(fd);
        if (error == EINTR) return kTurnInterrupted;
        slot_problem_file(problem, gate->place, nullptr, error, kSlotErrno);
        return kTurnFailed;
      }
      // Any other failure is the file system's, which has no flock for
      // folders (or, as NFS, none of LOCK_EX on a folder open to read):
      // the others' tries fail alike, and they look at ENC.waiting.
    }
    gate->folder_fd = fd;
  }
  SlotTurn held = hold_named(gate, &gate->presence_fd, ".waiting", LOCK_SH, problem);
  if (held != kTurnHead) return held;
  held = hold_named(gate, &gate->queue_fd, ".queue", LOCK_EX, problem);
  if (held != kTurnHead) return held;
  char file[kNameRoom];
  int64_t next, floor;
  SlotTurn turn = kTurnHead;
  if (!read_counter(gate->queue_fd, &next, &floor)) {
    fail_file(gate, problem, "queue", errno);
    turn = kTurnFailed;
  }
  // A ticket file still locked (its counter was lost with its folder) is
  // passed over.
  for (; turn == kTurnHead && gate->ticket < 0; ++next) {
    if (!named(gate, ".wait.", next, file)) {
      too_long(gate, problem);
      turn = kTurnFailed;
      break;
    }
    int fd = open_named(gate, file, problem);
    if (fd < 0) {
      turn = kTurnFailed;
      break;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      gate->ticket_fd = fd;
      gate->ticket = next;
    } else {
      close_unchecked(fd);
    }
  }
  if (turn == kTurnHead && !write_counter(gate->queue_fd, next, floor)) {
    fail_file(gate, problem, "queue", errno);
    turn = kTurnFailed;
  }
  flock(gate->queue_fd, LOCK_UN);  // ignored: closing would unlock it too
  if (turn == kTurnFailed) {
    slot_queue_leave(gate);
    return turn;
  }
  gate->ahead = gate->ticket - 1;
  return kTurnHead;
}

SlotTurn slot_queue_turn(SlotGate* gate, SlotProblem* problem) {
  int64_t floor;
  if (!current_floor(gate, &floor, problem)) return floor_failed(problem);
  while (gate->ahead >= floor) {
    char file[kNameRoom];
    if (!named(gate, ".wait.", gate->ahead, file)) {
      too_long(gate, problem);
      return kTurnFailed;
    }
    int fd = open_to_look(gate, file);
    if (fd >= 0) {
      if (flock(fd, LOCK_SH) != 0) {
        int error = errno;
        close_unchecked(fd);
        if (error == EINTR) return kTurnInterrupted;
        slot_problem_file(problem, gate->place, file, error, kSlotErrno);
        return kTurnFailed;
      }
      close_unchecked(fd);
      // It has gone: the head before it may have raised the floor past it.
      if (!current_floor(gate, &floor, problem)) return floor_failed(problem);
    } else if (errno != ENOENT) {
      slot_problem_file(problem, gate->place, file, errno, kSlotErrno);
      return kTurnFailed;
    }
    --gate->ahead;
  }
  return kTurnHead;
}

void slot_queue_leave(SlotGate* gate) {
  if (gate->ticket >= 0) {
    char file[kNameRoom];
    int64_t next, floor;
    // The head (nothing left ahead) raises the floor past itself and clears
    // away the files of dead waiters below it; the counter's lock keeps two
    // heads from writing at once.
    if (gate->queue_fd >= 0 && flock(gate->queue_fd, LOCK_EX) == 0) {
      if (read_counter(gate->queue_fd, &next, &floor) && gate->ahead < floor) {
        for (int64_t t = floor; t < gate->ticket; ++t) {
          if (named(gate, ".wait.", t, file)) unlinkat(gate->place->dir_fd, file, 0);  // ignored: only tidying
        }
        if (floor <= gate->ticket) write_counter(gate->queue_fd, next, gate->ticket + 1);  // ignored: the next head does it
      }
      flock(gate->queue_fd, LOCK_UN);  // ignored: closing would unlock it too
    }
    // Removed before it is let go: whoever waits on it next finds it gone.
    if (named(gate, ".wait.", gate->ticket, file)) unlinkat(gate->place->dir_fd, file, 0);  // ignored: the lock is what counts
    gate->ticket = -1;
  }
  close_fd(&gate->ticket_fd);
  close_fd(&gate->presence_fd);
  close_fd(&gate->queue_fd);
  close_fd(&gate->folder_fd);  // after ENC.waiting: the folder's lock covers it
}

void slot_watch_start(SlotGate* gate) {
  if (gate->watch_fd < 0) gate->watch_fd = slot_watch_open(gate->place->path, kWatchDir);
}

int slot_watch_wait(SlotGate* gate, int64_t ns) {
  char prefix[kNameRoom];
  bool named_ok = slot_file_name(prefix, sizeof prefix, gate->place->enc, ".lock.", -1);
  return slot_watch_events(gate->watch_fd, named_ok ? prefix : nullptr,
                           &gate->polls, ns);
}
