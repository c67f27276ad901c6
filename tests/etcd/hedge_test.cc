// A silent member costs a run little, wherever it stands in the list and
// whichever request it falls silent on: a call with no answer after a short
// delay goes to the next endpoint too, and the first answer wins. A run
// here takes some 10 ms (a few tenths of a second more where it goes
// through the slow proxies of proxy_fixture.h); one that waited for the
// silent member would give it a third of the 5 s a call has to reach the
// cluster.
#include <signal.h>

#include <string>
#include <vector>

#include "tests/etcd/proxy_fixture.h"

namespace {

using namespace etcd_test;

// Far above a run that does not wait for the silent member, even on a busy
// machine, far below one that does.
constexpr double kBound = 1.2;

class EtcdHedgeTest : public EtcdProxyTest {
 protected:
  // A run of "n" on COUNT 1 that must be admitted; the seconds it took.
  double TimedRun(const std::string& what) {
    double start = now_s();
    Outcome r = Run({"n", "1", kRecorder, "ready=" + tmp + "/ran"});
    double took = now_s() - start;
    EXPECT_TRUE(r.exited(0)) << what << ": " << r.describe();
    EXPECT_EQ(r.err, "") << what;
    return took;
  }
};

// A follower paused (SIGSTOP: it takes connections and never answers), at
// each place in the endpoint list.
TEST_F(EtcdHedgeTest, PausedMemberAnywhereInTheList) {
  StartCluster();
  int leader = cluster.WaitForLeader();
  ASSERT_GE(leader, 0) << cluster.error();
  int paused = (leader + 1) % EtcdCluster::kMembers;
  std::vector<int> others;
  for (int i = 0; i < EtcdCluster::kMembers; ++i) {
    if (i != paused) others.push_back(i);
  }
  ASSERT_TRUE(cluster.Pause(paused));
  for (int place = 0; place < EtcdCluster::kMembers; ++place) {
    std::vector<int> order = others;
    order.insert(order.begin() + place, paused);
    std::string endpoints;
    for (int i : order) endpoints += (endpoints.empty() ? "" : ",") + cluster.url(i);
    env["QUINDO_ETCD"] = endpoints;
    std::string what = "paused member at place " + std::to_string(place);
    EXPECT_LT(TimedRun(what), kBound) << what;
  }
  ASSERT_TRUE(cluster.Resume(paused));
  EXPECT_EQ(Keys(), 0);
}

// The member the run goes on with (the first in the list, which answers
// its first read first: the others' reads are held back a little) falls
// silent on one kind of request: that request is held there, and goes to
// the next member too.
TEST_F(EtcdHedgeTest, SilentOnOneKindOfRequest) {
  StartCluster();
  FaultProxy* silent = ProxyTo(0);
  ASSERT_TRUE(silent);
  env["QUINDO_ETCD"] = FirstThenSlowReaders(FaultProxyUrl(silent), 1);
  for (const char* path : {"/v3/lease/grant", "/v3/kv/txn", "/v3/lease/revoke"}) {
    FaultOrder held;
    held.path = path;
    held.every = 1;
    held.action = FaultAction::kHoldRequest;
    held.seconds = 5;
    FaultProxySet(silent, held);
    EXPECT_LT(TimedRun(path), kBound) << path << " held";
    EXPECT_GE(FaultProxyPicked(silent), 1) << path << ": never sent to the silent member";
    FaultProxyRelease(silent);
    FaultProxySet(silent, FaultOrder());
    // What a held request did once let go (a second lease, with nothing
    // under it) leaves no key.
    for (int i = 0; i < 100 && Keys() != 0; ++i) sleep_s(0.05);
    EXPECT_EQ(Keys(), 0) << path;
  }
}

}  // namespace
