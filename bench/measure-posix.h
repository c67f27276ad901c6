// What both POSIX benchmark drivers measure with: the monotonic clock, in
// seconds, and quantiles of a set of timings.
#ifndef QUINDO_BENCH_MEASURE_POSIX_H_
#define QUINDO_BENCH_MEASURE_POSIX_H_

#include <time.h>

#include <algorithm>
#include <vector>

inline double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/// The q-quantile of v (0 the least, 1 the most), interpolated; 0 when v is
/// empty.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  double at = q * (double)(v.size() - 1);
  size_t lo = (size_t)at;
  size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - (double)lo);
}

inline double median(const std::vector<double>& v) { return quantile(v, 0.5); }

#endif  // QUINDO_BENCH_MEASURE_POSIX_H_
