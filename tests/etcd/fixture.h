// What the etcd mode's tests share: a PosixTest (tests/posix/harness.h)
// with a real 3-member cluster of its own (cluster.h) and a few questions
// to it. Each test that needs a cluster starts its own.
#ifndef QUINDO_TESTS_ETCD_FIXTURE_H_
#define QUINDO_TESTS_ETCD_FIXTURE_H_

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "tests/etcd/cluster.h"
#include "tests/posix/harness.h"

namespace etcd_test {

inline double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

inline void sleep_s(double s) {
  struct timespec ts = {(time_t)s, (long)((s - (time_t)s) * 1e9)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

inline bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Until `pid` is gone (a grandchild: not ours to reap), at most `s` seconds.
inline bool WaitGone(pid_t pid, double s) {
  double until = now_s() + s;
  while (!gone(pid)) {
    if (now_s() > until) return false;
    sleep_s(0.01);
  }
  return true;
}

class EtcdTest : public PosixTest {
 protected:
  void SetUp() override {
    PosixTest::SetUp();
    for (const char* k : {"QUINDO_ETCD", "QUINDO_ETCD_PASSWORD", "QUINDO_DIR"}) env.erase(k);
  }
  // Starts the cluster and points QUINDO_ETCD at it.
  void StartCluster(const EtcdOptions& o = EtcdOptions()) {
    ASSERT_TRUE(cluster.Start(o)) << cluster.error();
    env["QUINDO_ETCD"] = cluster.endpoints();
  }
  // The highest raft index any member reports: every write moves it, a
  // lease granted or revoked too (which the revision does not show).
  long long RaftIndex() {
    EtcdctlResult r = cluster.Etcdctl({"endpoint", "status", "-w", "fields"});
    long long max = -1;
    for (const std::string& v : EtcdCluster::Fields(r.out, "RaftIndex")) {
      max = std::max(max, atoll(v.c_str()));
    }
    return max;
  }
  // Keys quindo has left for NAME "n" (slots and waiters).
  long long Keys() { return cluster.Count("quindo/n/"); }
  // A holder of one slot of "n" (of `count`) that sleeps `secs`; returns
  // once its command runs.
  Started Hold(int count, const std::string& secs, const std::string& tag = "h") {
    std::string ready = tmp + "/ready." + tag;
    Started s = Quindo({"n", std::to_string(count), kRecorder, "report=" + tmp + "/report." + tag,
                        "ready=" + ready, "sleep=" + secs});
    EXPECT_TRUE(WaitFor(ready)) << tag;
    return s;
  }
  EtcdCluster cluster;
};

}  // namespace etcd_test

#endif  // QUINDO_TESTS_ETCD_FIXTURE_H_
