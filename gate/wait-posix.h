// The wait of a run that found no slot it may take and was told to wait
// (--wait, -w): into the gate's queue, forward in it, and at its head until
// its slots are free, within the time limit.
//
// The states of a wait, in the order a run usually meets them:
//   joining    taking a place at the end of the queue
//   queued     behind other waiters, blocked until the one ahead leaves
//   head       first in the queue: looks at the slots, and between looks
//              waits for a sign that one was freed
//   moving     the lock directory was removed under the run: it opens the
//              place anew and joins the queue there
// and it ends taken, given up (the time limit) or failed.
//
// What wakes the head is the close of a holder's descriptor (inotify), but
// the kernel reports a close before it drops the locks of the file, so a
// head woken by it can find the slot still held, and nothing announces the
// release itself. After every sign that finds the slots held the head
// therefore looks again a few times in quick succession (about 100 ms in
// all, never more than 8 ms apart); and a whole second with no sign always
// ends in a look too.
//
// At a terminal (and without -q) a waiting run says so on one line of
// standard error, written again twice a second in place: how long it has
// waited and, with -w, how long it may still wait. The line is erased when
// the wait ends, before the command's output or the run's last word.
#ifndef QUINDO_GATE_WAIT_POSIX_H_
#define QUINDO_GATE_WAIT_POSIX_H_

#include <stdint.h>

#include "os/admission-posix.h"
#include "os/slots-posix.h"

/// How a wait ended.
enum WaitEnd {
  kWaitTaken = 0,  ///< *held has the slots
  kWaitGaveUp,     ///< the time limit came; the verdict says why no slot was had
  kWaitFailed,     ///< *problem says why
};

/// What a wait is asked to do.
struct WaitRequest {
  const char* dir;   ///< --dir, or null (to open the place anew when removed)
  const char* name;  ///< NAME
  int64_t wait_ns;   ///< the time limit; kWaitForever: none
  bool line;         ///< show the waiting line (standard error a terminal, no -q)
};

/// Waits for the slots of `gate` (open on `place`) as the run's request
/// says, and takes them. On kWaitGaveUp, *verdict is what the rule said of
/// the last look (kAdmitShort or kAdmitOwed) and gate->free_seen the free
/// slots seen. The place and the gate may be opened anew on the way.
WaitEnd gate_wait(const WaitRequest& request, SlotPlace* place, SlotGate* gate, SlotsHeld* held,
                  Admission* verdict, SlotProblem* problem);

#endif  // QUINDO_GATE_WAIT_POSIX_H_
