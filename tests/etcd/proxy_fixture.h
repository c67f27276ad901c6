// An EtcdTest (fixture.h) with fault proxies (fault_proxy.h) in front of
// its members, stopped when the test ends.
#ifndef QUINDO_TESTS_ETCD_PROXY_FIXTURE_H_
#define QUINDO_TESTS_ETCD_PROXY_FIXTURE_H_

#include <string>
#include <vector>

#include "tests/etcd/fault_proxy.h"
#include "tests/etcd/fixture.h"

namespace etcd_test {

class EtcdProxyTest : public EtcdTest {
 protected:
  void TearDown() override {
    for (FaultProxy* p : proxies) FaultProxyStop(p);
    proxies.clear();
    EtcdTest::TearDown();
  }
  // A proxy in front of member i, passing everything; null (with a test
  // failure) when it cannot start.
  FaultProxy* ProxyTo(int i) {
    std::string error;
    FaultProxy* p = FaultProxyStart(cluster.client_port(i), &error);
    EXPECT_TRUE(p) << error;
    if (p) proxies.push_back(p);
    return p;
  }
  // `first`'s URL, then those of proxies in front of the members from
  // `from` on that hold each request back a little. A client asks its
  // first two endpoints at once before it has had any answer and goes on
  // with the one that answered first: with these behind it, `first`, and
  // back to it when a call of its own has gone to another.
  std::string FirstThenSlowReaders(const std::string& first, int from) {
    std::string endpoints = first;
    for (int i = from; i < EtcdCluster::kMembers; ++i) {
      FaultProxy* p = ProxyTo(i);
      if (!p) continue;
      FaultOrder o;
      o.every = 1;
      o.action = FaultAction::kHoldRequest;
      o.seconds = 0.1;
      FaultProxySet(p, o);
      endpoints += "," + FaultProxyUrl(p);
    }
    return endpoints;
  }
  std::vector<FaultProxy*> proxies;
};

}  // namespace etcd_test

#endif  // QUINDO_TESTS_ETCD_PROXY_FIXTURE_H_
