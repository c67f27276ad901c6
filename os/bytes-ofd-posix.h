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

#endif  // QUINDO_OS_BYTES_OFD_POSIX_H_
