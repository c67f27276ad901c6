// Every answer is untrusted input: a member's answer altered on its way
// (fault_proxy.h, kRewrite) into one that does not fit the request ends
// the run with 125 and a message that names the endpoint and what is
// wrong, before the command runs; never a read out of bounds (the etcd
// tests also run under AddressSanitizer and UBSan: scripts/test).
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/etcd/proxy_fixture.h"

namespace {

using namespace etcd_test;

using EtcdAnswerTest = EtcdProxyTest;

TEST_F(EtcdAnswerTest, AnswersThatDoNotFitEndTheRun) {
  struct Case {
    const char* what;
    const char* path;    // the request whose answer is altered
    const char* body;    // the answer's body instead of the member's...
    const char* from;    // ...or the member's with `from` replaced by `to`
    const char* to;
    size_t repeat;       // `body` this many times over
    int status;          // 0: the member's
    const char* message; // what quindo says after "ENDPOINT: "
  } cases[] = {
      {"a key shorter than the prefix", "/v3/kv/range",
       R"({"header":{"revision":"5"},"kvs":[{"key":"cQ=="}],"count":"1"})", "", "", 1, 0,
       "an answer that does not fit (a key outside the range asked for)"},
      {"a key that is not a string", "/v3/kv/range",
       R"({"header":{"revision":"5"},"kvs":[{"key":7}],"count":"1"})", "", "", 1, 0,
       "an answer that does not fit (a key outside the range asked for)"},
      {"a key that is not base64", "/v3/kv/range",
       R"({"header":{"revision":"5"},"kvs":[{"key":"cXVpbmRv!!!"}],"count":"1"})", "", "", 1, 0,
       "an answer that does not fit (a key outside the range asked for)"},
      {"a key with a zero byte", "/v3/kv/range",
       R"({"header":{"revision":"5"},"kvs":[{"key":"cXVpbmRvL24vc2xvdC8AMQ=="}],"count":"1"})",
       "", "", 1, 0, "an answer that does not fit (a key outside the range asked for)"},
      {"keys that are not a list", "/v3/kv/range",
       R"({"header":{"revision":"5"},"kvs":{"key":"cQ=="}})", "", "", 1, 0,
       "an answer that does not fit (no list of keys)"},
      {"a list of keys that are not objects", "/v3/kv/range",
       R"({"header":{"revision":"5"},"kvs":[1,"x",null]})", "", "", 1, 0,
       "an answer that does not fit (a key outside the range asked for)"},
      {"no revision", "/v3/kv/range", R"({"kvs":[]})", "", "", 1, 0,
       "an answer that does not fit (no revision)"},
      {"a revision that is not a number", "/v3/kv/range", R"({"header":{"revision":"5x"}})", "",
       "", 1, 0, "an answer that does not fit (no revision)"},
      {"a header that is not an object", "/v3/kv/range", R"({"header":[]})", "", "", 1, 0,
       "an answer that does not fit (no revision)"},
      {"not JSON", "/v3/kv/range", R"({"header":{"revision":)", "", "", 1, 0,
       "an answer that is not JSON"},
      {"JSON that is not an object", "/v3/kv/range", "[1,2,3]", "", "", 1, 0,
       "an answer that is not JSON"},
      {"nested past any limit", "/v3/kv/range", "[", "", "", 100000, 0,
       "an answer that is not JSON"},
      {"huge", "/v3/kv/range", "                ", "", "", (65u << 20) / 16, 0,
       "an answer that is too large"},
      {"an error whose fields are of other types", "/v3/kv/range",
       R"({"error":5,"message":[],"code":"14"})", "", "", 1, 500, "HTTP status 500"},
      {"a take that neither failed nor succeeded", "/v3/kv/txn", "", R"("succeeded":true)",
       R"("succeeded":"yes")", 1, 0,
       "an answer that does not fit (a transaction neither failed nor succeeded)"},
      {"a take with no revision", "/v3/kv/txn", "", R"("revision":")", R"("revision":"x)", 1, 0,
       "an answer that does not fit (no revision)"},
      {"a lease ID that is not a number", "/v3/lease/grant", "", R"("ID":")", R"("ID":"x)", 1, 0,
       "the cluster granted no lease"},
  };
  StartCluster();
  FaultProxy* proxy = ProxyTo(0);
  ASSERT_TRUE(proxy);
  std::string url = FaultProxyUrl(proxy);
  env["QUINDO_ETCD"] = url;
  for (const Case& c : cases) {
    FaultOrder o;
    o.path = c.path;
    o.every = 1;
    o.action = FaultAction::kRewrite;
    o.body = c.body;
    o.body_repeat = c.repeat;
    o.from = c.from;
    o.to = c.to;
    o.status = c.status;
    FaultProxySet(proxy, o);
    std::string ran = tmp + "/ran";
    unlink(ran.c_str());
    Outcome r = Run({"n", "1", kRecorder, "ready=" + ran});
    EXPECT_TRUE(r.exited(125)) << c.what << ": " << r.describe();
    EXPECT_NE(r.err.find(url + ": " + c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_GE(FaultProxyPicked(proxy), 1) << c.what << ": the answer was never altered";
    struct stat st;
    EXPECT_NE(stat(ran.c_str(), &st), 0) << c.what << ": the command ran";
    FaultProxySet(proxy, FaultOrder());
    // What a run left (a lease granted before the altered answer) runs out
    // by itself; the slot must be free for the next case.
    for (int i = 0; i < 200 && Keys() != 0; ++i) sleep_s(0.05);
    EXPECT_EQ(Keys(), 0) << c.what;
  }
}

// A member with no leader says so with gRPC's code for "unavailable"
// (14); through some gateways and proxies with another HTTP status than
// 503. The client asks the next member at once and the run goes through
// them. The member's every answer is made into "no leader", with each
// status, and the others' reads are held back a little (proxies of their
// own), so that its answer comes first.
TEST_F(EtcdAnswerTest, NoLeaderWithAnyStatusAsksTheNextMember) {
  StartCluster();
  FaultProxy* proxy = ProxyTo(0);
  ASSERT_TRUE(proxy);
  std::string endpoints = FirstThenSlowReaders(FaultProxyUrl(proxy), 1);
  env["QUINDO_ETCD"] = endpoints;
  for (int status : {503, 500, 504, 429}) {
    FaultOrder o;
    o.path = "/v3/kv/range";
    o.every = 1;
    o.action = FaultAction::kRewrite;
    o.body = R"({"error":"etcdserver: no leader","message":"etcdserver: no leader","code":14})";
    o.status = status;
    FaultProxySet(proxy, o);
    std::string ran = tmp + "/ran";
    unlink(ran.c_str());
    Outcome r = Run({"n", "1", kRecorder, "ready=" + ran});
    EXPECT_TRUE(r.exited(0)) << status << ": " << r.describe();
    EXPECT_EQ(r.err, "") << status;
    EXPECT_GE(FaultProxyPicked(proxy), 1) << status << ": the member was never asked";
    struct stat st;
    EXPECT_EQ(stat(ran.c_str(), &st), 0) << status << ": the command did not run";
    EXPECT_EQ(Keys(), 0) << status;
  }
}

}  // namespace
