// Where in a lock file each lock of the byte-lock back end lies (Linux).
// Locks on byte ranges and the file's data are independent: a record's
// region in the data (os/records-ofd-posix.cc) takes no byte of the locks.
//
//   0 .. COUNT-1                       the slots (os/slots-ofd-posix.cc)
//   kRecordLockBase + i                slot i's record is held
//   kJoinByte                          a waiter taking its ticket
//   kTicketBase + t                    waiter t's ticket
#ifndef QUINDO_OS_BYTES_OFD_POSIX_H_
#define QUINDO_OS_BYTES_OFD_POSIX_H_

#include <fcntl.h>
#include <stdint.h>
#include <sys/types.h>

/// The first ticket byte, and how many tickets there can be: far above the
/// slots (at most 2^31 - 1), and the sum stays below the largest off_t.
constexpr off_t kTicketBase = (off_t)1 << 62;
constexpr int64_t kTicketSpan = (int64_t)1 << 61;
/// The byte whose lock is held while a waiter takes its ticket.
constexpr off_t kJoinByte = kTicketBase - 1;
/// The byte of slot i's record lock is kRecordLockBase + i. Above every
/// slot byte (slots are below 2^31), so that a run with a larger COUNT never
/// meets a record lock where it looks for a free slot; below the join byte
/// and the tickets with room for every slot, so that the queue's looks for
/// the highest ticket and for anyone waiting never count one as a waiter.
constexpr off_t kRecordLockBase = (off_t)1 << 61;

static_assert(kRecordLockBase + INT32_MAX < kJoinByte, "record locks below the queue");

// Another program may lock the file too (lockf, an fcntl lock over the whole
// file): such a lock keeps the slots it covers from being taken, but it is
// no waiter and no record's holder. Waiters and records are read only from
// locks of the shapes quindo's own have, as F_OFD_GETLK reports them.

/// A waiter's ticket: a write lock on one ticket byte.
inline bool lock_is_ticket(const struct flock& fl) {
  return fl.l_type == F_WRLCK && fl.l_len == 1 && fl.l_start >= kTicketBase &&
         fl.l_start - kTicketBase < kTicketSpan;
}

/// A record's lock over `byte`: a write lock within the record locks (one
/// run's locks on the records of adjacent slots are one lock, as the kernel
/// joins them).
inline bool lock_is_record(const struct flock& fl, off_t byte) {
  return fl.l_type == F_WRLCK && fl.l_len > 0 && fl.l_start >= kRecordLockBase &&
         fl.l_start + fl.l_len <= kRecordLockBase + (off_t)INT32_MAX && fl.l_start <= byte &&
         byte < fl.l_start + fl.l_len;
}

#endif  // QUINDO_OS_BYTES_OFD_POSIX_H_
