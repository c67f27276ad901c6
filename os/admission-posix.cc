#include "os/admission-posix.h"

Admission admission_rule(int64_t free, int32_t k, bool earlier_waiting) {
  if (free < k) return kAdmitShort;
  return earlier_waiting ? kAdmitOwed : kAdmitTake;
}
