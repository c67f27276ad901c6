// What both relays share: which signals they catch, and who sent one.
#include "launch/relay-posix.h"

void relay_caught_set(sigset_t* set) {
  sigemptyset(set);
  for (int sig : kRelayCaught) sigaddset(set, sig);
}

bool relay_sent_by_a_process(int code) {
  if (code == SI_USER || code == SI_QUEUE) return true;
#ifdef SI_TKILL
  if (code == SI_TKILL) return true;
#endif
#ifdef SI_LWP
  if (code == SI_LWP) return true;  // the BSDs' thr_kill, their tkill
#endif
  return false;
}
