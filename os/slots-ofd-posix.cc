// Linux slots: slot i is a write lock on byte i of DIR/ENC.lock, taken with
// F_OFD_SETLK. The lock belongs to the open file description, so it is
// shared by every descriptor that inherited it and freed when the last one
// closes, whichever process that is. A run of --slots=K locks K bytes of one
// description: one descriptor holds them all.
//
// Taking costs in proportion to the locks held, not to COUNT: a byte found
// held is asked who holds it (F_OFD_GETLK), and the look goes on past the
// end of that lock's range, so one lock over every byte (l_len 0) is one
// step.
//
// The queue of waiting runs lives in the same file, far above every slot:
// ticket t is byte kTicketBase + t. A waiter holds a write lock on its own
// ticket byte for as long as it waits, so the kernel drops it from the
// queue when it dies. It joins under a short lock on the byte below the
// tickets: its ticket is one more than the highest held (found by halving
// the range with F_OFD_GETLK, about 60 steps at most), so the tickets held
// are in the order the runs joined. It then blocks (F_OFD_SETLKW, a read
// lock) on the highest ticket held below its own, and when that one goes,
// looks again; none left below makes it the head. Only the head looks at
// the slots, woken by inotify when any descriptor of the lock file is
// closed. A run that does not wait sees whether anyone waits with one
// F_OFD_GETLK over the whole ticket range. Only locks of a ticket's shape
// count as waiters: another program's lock over the file (lockf) holds the
// slots it covers, with their holder unknown, but waits for nothing; the
// looks go past it (os/bytes-ofd-posix.h). Between the slots and the queue
// lie the locks of the records (os/records-ofd-posix.cc); where each kind
// of lock lies is in os/bytes-ofd-posix.h.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "os/bytes-ofd-posix.h"
#include "os/fd-posix.h"
#include "os/slots-posix.h"

namespace {

bool file_name(const SlotGate* gate, char* file, size_t size) {
  return slot_file_name(file, size, gate->place->enc, ".lock", -1);
}

// One lock request on [start, start + len); len 0: to the end of all bytes.
int lock(int fd, int cmd, short type, off_t start, off_t len) {
  struct flock fl = lock_request(type, start, len);
  return fcntl(fd, cmd, &fl);
}

// Who holds a lock in [start, start + len) that a write lock of ours would
// meet: false when none; -1 on failure, with errno.
int held_in(int fd, off_t start, off_t len, struct flock* found) {
  struct flock fl = lock_request(F_WRLCK, start, len);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  if (found) *found = fl;
  return fl.l_type != F_UNLCK;
}

// How many locks of other programs in the ticket range are looked past
// before the rest of the range is taken to hold no ticket.
constexpr int kForeignLocks = 64;

// Whether a ticket of another waiter is held in [start, end): 1 yes, 0 no,
// -1 on failure. F_OFD_GETLK reports one lock that meets the range; one that
// is not a ticket (another program's, or a waiter's short read lock) holds
// no ticket where it lies, since a ticket is a write lock, so the look goes
// on either side of it.
int ticket_in(int fd, off_t start, off_t end, int* foreign) {
  if (start >= end) return 0;
  struct flock found;
  int r = held_in(fd, start, end - start, &found);
  if (r <= 0 || lock_is_ticket(found)) return r;
  if (++*foreign > kForeignLocks) return 0;
  off_t below = found.l_start < end ? found.l_start : end;
  r = ticket_in(fd, start, below, foreign);
  if (r != 0 || found.l_len == 0) return r;
  off_t above = found.l_start + found.l_len;
  return ticket_in(fd, above > start ? above : start, end, foreign);
}

// Whether ticket bytes lo .. hi-1 hold a ticket of another waiter.
int ticket_held(int fd, int64_t lo, int64_t hi) {
  int foreign = 0;
  return ticket_in(fd, kTicketBase + (off_t)lo, kTicketBase + (off_t)hi, &foreign);
}

// The highest ticket below `below` that is held by someone else, -1 when
// none is, -2 on failure. Each step halves the range: a range found empty
// stays empty from below (new tickets come only above every held one).
int64_t highest_ticket(int fd, int64_t below) {
  int64_t lo = 0, hi = below;
  int r = ticket_held(fd, 0, hi);
  if (r < 0) return -2;
  if (r == 0) return -1;
  while (hi - lo > 1) {
    int64_t mid = lo + (hi - lo) / 2;
    r = ticket_held(fd, mid, hi);
    if (r < 0) return -2;
    if (r) lo = mid;
    else hi = mid;
  }
  return lo;
}

bool fail(SlotGate* gate, SlotProblem* problem, int error) {
  char file[kMaxEncodedName + 16];
  if (!file_name(gate, file, sizeof file)) file[0] = '\0';
  return slot_problem_file(problem, gate->place, file, error, kSlotErrno);
}

// Opens the lock file into gate->file_fd, creating it when missing.
bool open_file(SlotGate* gate, SlotProblem* problem) {
  char file[kMaxEncodedName + 16];
  if (!file_name(gate, file, sizeof file)) {
    return slot_problem_file(problem, gate->place, gate->place->enc, 0, kSlotFileNameTooLong);
  }
  gate->file_fd = slot_file_open(gate->place, file, &gate->file_st, problem);
  return gate->file_fd >= 0;
}

// Lets every lock on slot bytes go, and closes a descriptor of the file so
// that a head that looked while they were held hears of it.
void unlock_slots(SlotGate* gate) {
  // Ignored: unlocking what this description holds cannot fail.
  lock(gate->file_fd, F_OFD_SETLK, F_UNLCK, 0, (off_t)gate->count);
  char file[kMaxEncodedName + 16];
  if (!file_name(gate, file, sizeof file)) return;
  int fd = openat(gate->place->dir_fd, file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) close_unchecked(fd);
}

// The first free byte at or past *pos below count (taking it when `take`),
// or count when none is; false on failure. After a byte found held, the
// next ones are asked before they are tried: one call per lock held.
bool next_free(SlotGate* gate, bool take, int64_t* pos, SlotProblem* problem) {
  bool try_first = take;
  while (*pos < gate->count) {
    if (try_first) {
      if (lock(gate->file_fd, F_OFD_SETLK, F_WRLCK, (off_t)*pos, 1) == 0) return true;
      if (errno != EAGAIN && errno != EACCES) return fail(gate, problem, errno);
    }
    struct flock holder;
    int r = held_in(gate->file_fd, (off_t)*pos, 1, &holder);
    if (r < 0) return fail(gate, problem, errno);
    if (r == 0) {
      if (!take) return true;
      try_first = true;  // free, or freed in between: try it
      continue;
    }
    try_first = false;
    // Past the whole of the holder's lock at once.
    if (holder.l_len == 0 || holder.l_start + holder.l_len >= (off_t)gate->count) {
      *pos = gate->count;
    } else {
      *pos = holder.l_start + holder.l_len;
    }
  }
  return true;
}

}  // namespace

bool slot_gate_open(SlotPlace* place, int32_t count, int32_t k, SlotGate* gate,
                    SlotProblem* problem) {
  *gate = SlotGate{};
  gate->place = place;
  gate->count = count;
  gate->k = k;
  gate->queue_fd = gate->presence_fd = gate->folder_fd = gate->ticket_fd = gate->watch_fd = -1;
  gate->ticket = -1;
  return open_file(gate, problem);
}

void slot_gate_close(SlotGate* gate, const SlotsHeld* keep) {
  slot_queue_leave(gate);
  // Going on to the command: the watch is dropped, its slow close left for
  // later. Not going on (the gate is opened anew): closed now.
  slot_watch_drop(gate->watch_fd);
  if (!keep && gate->watch_fd >= 0) close_unchecked(gate->watch_fd);
  gate->watch_fd = -1;
  bool kept = keep && keep->n_fd > 0 && keep->fd[0] == gate->file_fd;
  if (gate->file_fd >= 0 && !kept) close_unchecked(gate->file_fd);
  gate->file_fd = -1;
}

bool slot_gate_current(const SlotGate* gate) {
  char file[kMaxEncodedName + 16];
  return file_name(gate, file, sizeof file) &&
         slot_file_current(gate->place, file, gate->file_st);
}

SlotTake slots_take(SlotGate* gate, bool head, SlotsHeld* held, SlotProblem* problem) {
  int races = 0;  // slots taken by another run between the look and the lock
  for (int attempt = 0; attempt <= kReplacedRetries; ++attempt) {
    held->n = 0;
    held->n_fd = 0;
    int64_t pos = 0;
    if (gate->k == 1) {
      if (!next_free(gate, true, &pos, problem)) return kSlotFailed;
      if (pos < gate->count) held->index[held->n++] = (int32_t)pos;
    } else {
      // Free bytes are found first without taking any, so that a run that
      // cannot have all K never holds some of them.
      while (held->n < gate->k) {
        if (!next_free(gate, false, &pos, problem)) return kSlotFailed;
        if (pos >= gate->count) break;
        held->index[held->n++] = (int32_t)pos++;
      }
      if (held->n == gate->k) {
        for (int32_t i = 0; i < held->n; ++i) {
          if (lock(gate->file_fd, F_OFD_SETLK, F_WRLCK, held->index[i], 1) != 0) {
            int error = errno;
            unlock_slots(gate);
            if (error != EAGAIN && error != EACCES) {
              fail(gate, problem, error);
              return kSlotFailed;
            }
            held->n = -1;  // taken in between: look again
            break;
          }
        }
        if (held->n < 0) {
          // A lost race is no replaced file: it has its own bound, and
          // past it the slots count as busy (a waiter looks again later).
          if (++races > kTakenRetries) {
            held->n = 0;
            gate->free_seen = gate->k - 1;
            return kSlotBusy;
          }
          --attempt;
          continue;
        }
      }
    }
    if (held->n < gate->k) {
      gate->free_seen = held->n;
      held->n = 0;
      return kSlotBusy;
    }
    if (slot_gate_current(gate)) {
      held->n_fd = 1;
      held->fd[0] = gate->file_fd;
      return kSlotTaken;
    }
    // Someone replaced the file: these locks guard nothing. A waiter keeps
    // its place in the old file's queue until it is the head; the head moves
    // (the caller reopens the place). Others open the file again.
    unlock_slots(gate);
    if (head || gate->ticket >= 0) {
      held->n = 0;
      gate->free_seen = 0;
      return kSlotBusy;
    }
    close_unchecked(gate->file_fd);
    gate->file_fd = -1;
    if (!open_file(gate, problem)) return kSlotFailed;
  }
  char file[kMaxEncodedName + 16];
  if (!file_name(gate, file, sizeof file)) file[0] = '\0';
  slot_problem_file(problem, gate->place, file, 0, kSlotReplaced);
  return kSlotFailed;
}

void slots_release(SlotGate* gate, SlotsHeld* held) {
  if (held->n > 0) unlock_slots(gate);
  held->n = 0;
  held->n_fd = 0;
}

int32_t slots_free(SlotGate* gate, SlotProblem* problem) {
  int32_t n = 0;
  for (int64_t pos = 0; n < gate->k; ++n, ++pos) {
    if (!next_free(gate, false, &pos, problem)) return -1;
    if (pos >= gate->count) break;
  }
  return n;
}

int slot_queue_busy(SlotGate* gate, SlotProblem* problem) {
  int r = ticket_held(gate->file_fd, 0, kTicketSpan);
  if (r < 0) fail(gate, problem, errno);
  return r;
}

SlotTurn slot_queue_join(SlotGate* gate, SlotProblem* problem) {
  if (lock(gate->file_fd, F_OFD_SETLKW, F_WRLCK, kJoinByte, 1) != 0) {
    if (errno == EINTR) return kTurnInterrupted;
    fail(gate, problem, errno);
    return kTurnFailed;
  }
  int64_t last = highest_ticket(gate->file_fd, kTicketSpan);
  int error = errno;
  SlotTurn turn = kTurnHead;
  if (last == -2 || last + 1 >= kTicketSpan) {
    turn = kTurnFailed;
    if (last != -2) error = EOVERFLOW;
  } else if (lock(gate->file_fd, F_OFD_SETLK, F_WRLCK, kTicketBase + last + 1, 1) != 0) {
    turn = kTurnFailed;
    error = errno;
  } else {
    gate->ticket = last + 1;
  }
  // Ignored: unlocking what this description holds cannot fail.
  lock(gate->file_fd, F_OFD_SETLK, F_UNLCK, kJoinByte, 1);
  if (turn == kTurnFailed) fail(gate, problem, error);
  return turn;
}

SlotTurn slot_queue_turn(SlotGate* gate, SlotProblem* problem) {
  for (;;) {
    int64_t ahead = highest_ticket(gate->file_fd, gate->ticket);
    if (ahead == -2) {
      fail(gate, problem, errno);
      return kTurnFailed;
    }
    if (ahead < 0) return kTurnHead;
    // A read lock waits for the holder's write lock, and never for another
    // waiter's read lock on the same byte.
    if (lock(gate->file_fd, F_OFD_SETLKW, F_RDLCK, kTicketBase + ahead, 1) != 0) {
      if (errno == EINTR) return kTurnInterrupted;
      fail(gate, problem, errno);
      return kTurnFailed;
    }
    // Ignored: unlocking what this description holds cannot fail.
    lock(gate->file_fd, F_OFD_SETLK, F_UNLCK, kTicketBase + ahead, 1);
  }
}

void slot_queue_leave(SlotGate* gate) {
  if (gate->ticket < 0 || gate->file_fd < 0) return;
  // Ignored: unlocking what this description holds cannot fail.
  lock(gate->file_fd, F_OFD_SETLK, F_UNLCK, kTicketBase + gate->ticket, 1);
  gate->ticket = -1;
}

void slot_watch_start(SlotGate* gate) {
  if (gate->watch_fd >= 0) return;
  char file[kMaxEncodedName + 16], path[4096 + sizeof file];
  if (!file_name(gate, file, sizeof file)) return;
  int n = snprintf(path, sizeof path, "%s/%s", gate->place->path, file);
  if (n >= 0 && (size_t)n < sizeof path) gate->watch_fd = slot_watch_open(path, kWatchFile);
}

int slot_watch_wait(SlotGate* gate, int64_t ns) {
  return slot_watch_events(gate->watch_fd, nullptr, &gate->polls, ns);
}
