// The clock every wait of the POSIX build is measured by.
#ifndef QUINDO_OS_CLOCK_POSIX_H_
#define QUINDO_OS_CLOCK_POSIX_H_

#include <stdint.h>
#include <time.h>

/// CLOCK_MONOTONIC in nanoseconds.
inline int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);  // ignored, because it cannot fail here
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

#endif  // QUINDO_OS_CLOCK_POSIX_H_
