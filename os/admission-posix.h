// The rule by which every gate admits a run, the local one and the one kept
// on etcd alike: what a run may do with the slots it sees free.
//
// Runs are admitted in the order they came. A run that waits in the queue
// is owed the slots before any run that came after it: a free slot is not
// taken while an earlier run waits for slots, and so the head of the queue,
// needing K, is never overtaken by a later run that needs fewer. Pure code:
// the gates look at their slots and queues themselves and ask this.
#ifndef QUINDO_OS_ADMISSION_POSIX_H_
#define QUINDO_OS_ADMISSION_POSIX_H_

#include <stdint.h>

/// What a run may do, by the rule.
enum Admission {
  kAdmitTake = 0,  ///< it takes its K slots now
  kAdmitOwed,      ///< K are free, but earlier runs wait: they are owed them
  kAdmitShort,     ///< fewer than K are free
};

/// The verdict for a run that needs `k` slots and sees `free` of them free
/// (counted up to k at least), when `earlier_waiting` says whether any run
/// that came before it waits for slots: true for a run behind others in the
/// queue, false for the head of the queue; for a run that has not joined
/// the queue, whether anyone waits at all. A refusal names the verdict:
/// kAdmitOwed "others are waiting", kAdmitShort "already COUNT running" (or
/// how many were free of those needed).
Admission admission_rule(int64_t free, int32_t k, bool earlier_waiting);

#endif  // QUINDO_OS_ADMISSION_POSIX_H_
