// Answers lost after the member applied the request (fault_proxy.h): the
// client sends the request again, to another member or on a new
// connection, and a run must still hold exactly its K slots, never wait on
// itself, and free them when it ends.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/etcd/proxy_fixture.h"

namespace {

using namespace etcd_test;

class EtcdFaultTest : public EtcdProxyTest {
 protected:
  // The cluster, and a fault proxy in front of member 0, listed first; the
  // run's writes go through it.
  void StartWithProxy() {
    StartCluster();
    proxy = ProxyTo(0);
    ASSERT_TRUE(proxy);
    through_proxy = FirstThenSlowReaders(FaultProxyUrl(proxy), 1);
  }
  long long SlotKeys() { return cluster.Count("quindo/n/slot/"); }
  long long WaitKeys() { return cluster.Count("quindo/n/wait/"); }
  FaultProxy* proxy = nullptr;
  std::string through_proxy;
};

// The requests a run makes, as the proxy finds them: a take puts slot
// keys, a queue entry puts a wait key and no slot key.
FaultOrder Take() {
  FaultOrder o;
  o.path = "/v3/kv/txn";
  o.include = {"request_put", FaultKeyPrefix64("quindo/n/slot/")};
  return o;
}
FaultOrder QueueEntry() {
  FaultOrder o;
  o.path = "/v3/kv/txn";
  o.include = {"request_put", FaultKeyPrefix64("quindo/n/wait/")};
  o.exclude = {FaultKeyPrefix64("quindo/n/slot/")};
  return o;
}
FaultOrder Path(const char* path) {
  FaultOrder o;
  o.path = path;
  return o;
}

// For each request a run writes, its answer held past the client's limit
// for that member, and its connection reset once the member has answered:
// the run is admitted at once with K slots (QUINDO_SLOT and the slot keys
// while its command runs, which ends only when the test has counted them),
// and nothing is left when it ends.
TEST_F(EtcdFaultTest, LostAnswersNeverCostASlot) {
  struct Case {
    const char* what;
    FaultOrder order;
    int count, k;
    bool behind_holder;  // waits for a holder that leaves (the head's take)
    const char* ttl;
    double runs;         // the command runs at least this long
  } cases[] = {
      {"take, lone run", Take(), 1, 1, false, "20", 0},
      {"take, one of three", Take(), 3, 1, false, "20", 0},
      {"take, two of three", Take(), 3, 2, false, "20", 0},
      {"take at the head of the queue", Take(), 2, 2, true, "20", 0},
      {"queue entry", QueueEntry(), 1, 1, true, "20", 0},
      {"keep-alive", Path("/v3/lease/keepalive"), 1, 1, false, "3", 4},
      {"revoke", Path("/v3/lease/revoke"), 1, 1, false, "20", 0},
  };
  StartWithProxy();
  int round = 0;
  for (const Case& c : cases) {
    for (FaultAction action : {FaultAction::kHoldAnswer, FaultAction::kResetAfter}) {
      std::string what = std::string(c.what) +
                         (action == FaultAction::kHoldAnswer ? ", answer held" : ", reset");
      std::string tag = std::to_string(round++);
      FaultOrder order = c.order;
      order.action = action;
      order.seconds = 3;
      Started holder;
      if (c.behind_holder) {
        env["QUINDO_ETCD"] = cluster.url(1);
        holder = Quindo({"--slots=" + std::to_string(c.count - c.k + 1), "n",
                         std::to_string(c.count), kRecorder, "ready=" + tmp + "/held." + tag,
                         "sleep=60"});
        ASSERT_TRUE(WaitFor(tmp + "/held." + tag)) << what;
      }
      FaultProxySet(proxy, order);
      env["QUINDO_ETCD"] = through_proxy;
      std::string ready = tmp + "/ready." + tag, slots = tmp + "/slots." + tag,
                  go = tmp + "/go." + tag;
      Started run = Quindo({"--ttl=" + std::string(c.ttl), "-w", "20",
                            "--slots=" + std::to_string(c.k), "n", std::to_string(c.count),
                            "/bin/sh", "-c",
                            "printf %s \"$QUINDO_SLOT\" > " + slots + "; : > " + ready +
                                "; while [ ! -e " + go + " ]; do sleep 0.02; done"});
      if (c.behind_holder) {
        for (int i = 0; i < 400 && WaitKeys() != 1; ++i) sleep_s(0.05);
        EXPECT_EQ(WaitKeys(), 1) << what;
        ASSERT_TRUE(Signal(holder.pid, SIGTERM));
        Finish(holder);
      }
      if (!WaitFor(ready)) {
        WriteFile(go, "", 0600);
        Outcome r = Finish(run);
        ADD_FAILURE() << what << ": the command never ran: " << r.describe();
        FaultProxySet(proxy, FaultOrder());
        continue;
      }
      // The holder is gone: the slot keys are the run's alone.
      EXPECT_EQ(SlotKeys(), c.k) << what << ": slot keys while the command runs";
      std::string list = ReadFile(slots);
      EXPECT_EQ((long)std::count(list.begin(), list.end(), ',') + 1, c.k)
          << what << ": QUINDO_SLOT=" << list;
      sleep_s(c.runs);
      WriteFile(go, "", 0600);
      Outcome r = Finish(run);
      EXPECT_TRUE(r.exited(0)) << what << ": " << r.describe();
      EXPECT_EQ(r.err, "") << what;
      EXPECT_EQ(Keys(), 0) << what << ": keys left once the run ended";
      EXPECT_GE(FaultProxyPicked(proxy), 1) << what << ": the fault never came";
      FaultProxySet(proxy, FaultOrder());
    }
  }
}

// Keep-alives answered with an error that may pass (out of resources, an
// internal error) while the lease lives: the keeper asks again, and the
// run keeps its slot to its end.
TEST_F(EtcdFaultTest, KeepAliveErrorsAreAskedAgain) {
  StartWithProxy();
  env["QUINDO_ETCD"] = through_proxy;
  for (int code : {8, 13}) {
    FaultOrder order = Path("/v3/lease/keepalive");
    order.every = 1;
    order.times = 3;
    order.action = FaultAction::kErrorAnswer;
    order.code = code;
    FaultProxySet(proxy, order);
    Outcome r = Run({"--ttl=3", "n", "1", kRecorder, "sleep=3"});
    EXPECT_TRUE(r.exited(0)) << code << ": " << r.describe();
    EXPECT_EQ(r.err, "") << code;
    EXPECT_EQ(FaultProxyPicked(proxy), 3) << code;
    EXPECT_EQ(Keys(), 0) << code;
  }
}

// Sixteen waiters through a member whose every second take answer comes
// too late: every one is admitted, none gives up its lease, COUNT holds.
TEST_F(EtcdFaultTest, EverySecondTakeAnswerLate) {
  StartWithProxy();
  FaultOrder order = Take();
  order.every = 2;
  order.action = FaultAction::kHoldAnswer;
  order.seconds = 3;
  FaultProxySet(proxy, order);
  env["QUINDO_ETCD"] = through_proxy;
  std::string inside = tmp + "/inside";
  std::vector<Started> runs;
  for (int i = 0; i < 16; ++i) {
    runs.push_back(Quindo({"--ttl=5", "--wait", "n", "2", kRecorder, "inside=" + inside,
                           "sleep=0.1"}));
  }
  for (const Started& s : runs) {
    Outcome r = Finish(s);
    EXPECT_TRUE(r.exited(0)) << r.describe();
  }
  EXPECT_GE(FaultProxyPicked(proxy), 2);
  long now = -1, max = -1;
  ASSERT_EQ(sscanf(ReadFile(inside).c_str(), "%ld %ld", &now, &max), 2);
  EXPECT_EQ(now, 0);
  EXPECT_LE(max, 2);
  EXPECT_EQ(Keys(), 0);
}

// A waiter that joins between a newcomer's read and its take must not be
// overtaken: the newcomer's take, kept back at the proxy until the waiter
// is in the queue, fails, and the newcomer is refused as others wait.
TEST_F(EtcdFaultTest, WaiterJoiningBeforeTheTakeIsNotOvertaken) {
  StartWithProxy();
  env["QUINDO_ETCD"] = cluster.url(1);
  Started holder = Hold(2, "60");
  FaultOrder order = Take();
  order.action = FaultAction::kHoldRequest;
  order.seconds = 30;
  FaultProxySet(proxy, order);
  env["QUINDO_ETCD"] = FaultProxyUrl(proxy);
  Started newcomer = Quindo({"n", "2", kRecorder, "ready=" + tmp + "/newcomer"});
  for (int i = 0; i < 400 && FaultProxyPicked(proxy) != 1; ++i) sleep_s(0.02);
  ASSERT_EQ(FaultProxyPicked(proxy), 1) << "the newcomer's take never came";
  env["QUINDO_ETCD"] = cluster.url(2);
  Started waiter = Quindo({"--wait", "--slots=2", "n", "2", kRecorder, "ready=" + tmp + "/waiter"});
  for (int i = 0; i < 400 && WaitKeys() != 1; ++i) sleep_s(0.02);
  ASSERT_EQ(WaitKeys(), 1);
  FaultProxyRelease(proxy);
  Outcome n = Finish(newcomer);
  EXPECT_TRUE(n.exited(75)) << n.describe();
  EXPECT_EQ(n.err, "quindo: n: others are waiting for its 2 slots\n");
  ASSERT_TRUE(Signal(holder.pid, SIGTERM));
  Finish(holder);
  Outcome w = Finish(waiter);
  EXPECT_TRUE(w.exited(0)) << w.describe();
  EXPECT_EQ(Keys(), 0);
}

}  // namespace
