// Every answer is untrusted input: a member's answer altered on its way
// (fault_proxy.h, kRewrite) into one that does not fit the request ends
// the run with 125 and a message that names the endpoint and what is
// wrong, before the command runs; never a read out of bounds (the etcd
// tests also run under AddressSanitizer and UBSan: scripts/test).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>

#include "tests/etcd/proxy_fixture.h"

namespace {

using namespace etcd_test;

class EtcdAnswerTest : public EtcdProxyTest {
 protected:
  // Starts the cluster with a proxy in front of member 0, the runs' one
  // endpoint (its URL in `url`); false when the proxy cannot start.
  bool StartBehindProxy() {
    StartCluster();
    proxy = ProxyTo(0);
    if (!proxy) return false;
    url = FaultProxyUrl(proxy);
    env["QUINDO_ETCD"] = url;
    return true;
  }
  // An order that alters every answer to `path` (the alterations to be
  // filled in).
  static FaultOrder Rewrite(const std::string& path) {
    FaultOrder o;
    o.path = path;
    o.every = 1;
    o.action = FaultAction::kRewrite;
    return o;
  }
  FaultProxy* proxy = nullptr;
  std::string url;
};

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
  ASSERT_TRUE(StartBehindProxy());
  for (const Case& c : cases) {
    FaultOrder o = Rewrite(c.path);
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

// The listing reads the same untrusted answers: one that does not fit the
// range asked for ends --list with 125 and says what is wrong; a slot key
// whose value is not a record a run writes (not base64, not JSON, a field
// missing or of another type) is a slot held by someone unknown, every
// field but the slot null, as a local slot held with no record is.
TEST_F(EtcdAnswerTest, ListingAnswersThatDoNotFit) {
  const std::string record =
      R"({"name":"n","host":"h1","pid":4242,"user":"u1","start":"2023-11-14T22:13:20+0000",)"
      R"("start_unix":1700000000,"command":["sleep","30"],"slots":1,"count":2})";
  auto with = [&](const std::string& from, const std::string& to) {
    std::string r = record;
    r.replace(r.find(from), from.size(), to);
    return r;
  };
  // A range answer of one key, and a value in base64 as given.
  auto one_key = [](const std::string& key, const std::string& value64) {
    return R"({"header":{"revision":"5"},"kvs":[{"key":")" + FaultBase64(key) +
           R"(","create_revision":"5","mod_revision":"5","version":"1","value":")" + value64 +
           R"("}],"count":"1"})";
  };
  const std::string unknown =
      R"({"slot": 0, "host": null, "pid": null, "quindo_pid": null, "command_pid": null, )"
      R"("user": null, "uid": null, "count": null, "slots": null, "started": null, )"
      R"("started_unix": null, "elapsed": null, "command": null, "command_cut": null})";
  const std::string unknown_row = "0 - - - - - -";
  struct Case {
    std::string what;
    std::string body;     // the range answer instead of the member's
    std::string message;  // what the listings say after "ENDPOINT: ", or...
    std::string holder;   // ...what --list --json n shows of slot 0
    std::string row;      // ...and how its row in --list n begins
  } cases[] = {
      {"a record", one_key("quindo/n/slot/0", FaultBase64(record)), "",
       R"({"slot": 0, "host": "h1", "pid": 4242, "quindo_pid": 4242, "command_pid": null, )"
       R"("user": "u1", "uid": null, "count": 2, "slots": 1, "started": ")",
       "0 h1 4242 u1 "},
      {"a key shorter than the prefix", one_key("q", FaultBase64(record)),
       "an answer that does not fit (a key outside the range asked for)", "", ""},
      {"a key outside the prefix", one_key("quindX/n/slot/0", FaultBase64(record)),
       "an answer that does not fit (a key outside the range asked for)", "", ""},
      {"a key with a zero byte",
       one_key(std::string("quindo/n\0/slot/0", 16), FaultBase64(record)),
       "an answer that does not fit (a key outside the range asked for)", "", ""},
      {"a key that is not base64",
       R"({"header":{"revision":"5"},"kvs":[{"key":"cXVpbmRv!!!","value":"e30="}]})",
       "an answer that does not fit (a key outside the range asked for)", "", ""},
      {"a key that is not a string", R"({"header":{"revision":"5"},"kvs":[{"key":[1]}]})",
       "an answer that does not fit (a key outside the range asked for)", "", ""},
      {"keys that are not objects", R"({"header":{"revision":"5"},"kvs":[null]})",
       "an answer that does not fit (a key outside the range asked for)", "", ""},
      {"keys that are not a list", R"({"header":{"revision":"5"},"kvs":{"key":"cQ=="}})",
       "an answer that does not fit (no list of keys)", "", ""},
      {"no revision", R"({"kvs":[]})", "an answer that does not fit (no revision)", "", ""},
      {"not JSON", R"({"kvs":[{"key":)", "an answer that is not JSON", "", ""},
      {"a value that is not base64", one_key("quindo/n/slot/0", "e30!!!=="), "", unknown,
       unknown_row},
      {"a value that is not a string",
       R"({"header":{"revision":"5"},"kvs":[{"key":")" + FaultBase64("quindo/n/slot/0") +
           R"(","value":{"host":"h1"}}]})",
       "", unknown, unknown_row},
      {"no value", R"({"header":{"revision":"5"},"kvs":[{"key":")" +
                       FaultBase64("quindo/n/slot/0") + R"("}]})",
       "", unknown, unknown_row},
      {"a record that is not JSON", one_key("quindo/n/slot/0", FaultBase64("{\"host\":")), "",
       unknown, unknown_row},
      {"a record that is not an object", one_key("quindo/n/slot/0", FaultBase64("[1,2]")), "",
       unknown, unknown_row},
      {"a record with no pid", one_key("quindo/n/slot/0", FaultBase64(with("\"pid\":4242,", ""))),
       "", unknown, unknown_row},
      {"a record with host and user alone",
       one_key("quindo/n/slot/0", FaultBase64(R"({"host":"h1","user":"u1"})")), "", unknown,
       unknown_row},
      {"a host that is not a string",
       one_key("quindo/n/slot/0", FaultBase64(with("\"h1\"", "7"))), "", unknown, unknown_row},
      {"a pid that is a string",
       one_key("quindo/n/slot/0", FaultBase64(with("4242", "\"4242\""))), "", unknown,
       unknown_row},
      {"a COUNT past any COUNT",
       one_key("quindo/n/slot/0", FaultBase64(with("\"count\":2", "\"count\":4294967298"))), "",
       unknown, unknown_row},
      {"more slots than the COUNT",
       one_key("quindo/n/slot/0", FaultBase64(with("\"slots\":1", "\"slots\":3"))), "", unknown,
       unknown_row},
      {"a start before any clock",
       one_key("quindo/n/slot/0", FaultBase64(with("1700000000", "-9223372036854775807"))),
       "", unknown, unknown_row},
      {"a command that is not a list of words",
       one_key("quindo/n/slot/0", FaultBase64(with("[\"sleep\",\"30\"]", "[\"sleep\",30]"))),
       "", unknown, unknown_row},
  };
  ASSERT_TRUE(StartBehindProxy());
  for (const Case& c : cases) {
    FaultOrder o = Rewrite("/v3/kv/range");
    o.body = c.body;
    FaultProxySet(proxy, o);
    Outcome all = Run({"--list"}), one = Run({"--list", "n"});
    Outcome json = Run({"--list", "--json", "n"});
    EXPECT_EQ(FaultProxyPicked(proxy), 3) << c.what << ": the answers were not all altered";
    FaultProxySet(proxy, FaultOrder());
    if (!c.message.empty()) {
      for (const Outcome* r : {&all, &one, &json}) {
        EXPECT_TRUE(r->exited(125)) << c.what << ": " << r->describe();
        EXPECT_EQ(r->err, std::string("quindo: ") + (r == &all ? "" : "n: ") + "etcd: " + url +
                              ": " + c.message + "\n")
            << c.what;
        EXPECT_EQ(r->out, "") << c.what;
      }
      continue;
    }
    for (const Outcome* r : {&all, &one, &json}) {
      EXPECT_TRUE(r->exited(0)) << c.what << ": " << r->describe();
      EXPECT_EQ(r->err, "") << c.what;
    }
    EXPECT_NE(json.out.find(c.holder), std::string::npos) << c.what << ": " << json.out;
    std::string rows = std::regex_replace(one.out, std::regex(" +"), " ");
    rows = std::regex_replace(rows, std::regex("(^|\n) "), "$1");
    EXPECT_EQ(rows.compare(0, 8, "SLOT HOS"), 0) << c.what << ": " << one.out;
    size_t nl = rows.find('\n');
    EXPECT_EQ(rows.compare(nl + 1, c.row.size(), c.row), 0) << c.what << ": " << one.out;
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2) << c.what << ": " << one.out;
    // The COUNTs of the known holders alone.
    std::string names = std::regex_replace(all.out, std::regex(" +"), " ");
    names = std::regex_replace(names, std::regex(" \n"), "\n");
    EXPECT_EQ(names, c.holder == unknown ? "NAME HELD COUNT\nn 1\n" : "NAME HELD COUNT\nn 1 2\n")
        << c.what << ": " << all.out;
  }
}

// A member with no leader says so with gRPC's code for "unavailable"
// (14); through some gateways and proxies with another HTTP status than
// 503. The client asks the next member at once and the run goes through
// them. The member's every answer is made into "no leader", with each
// status, and the others' reads are held back a little (proxies of their
// own), so that its answer comes first.
TEST_F(EtcdAnswerTest, NoLeaderWithAnyStatusAsksTheNextMember) {
  ASSERT_TRUE(StartBehindProxy());
  env["QUINDO_ETCD"] = FirstThenSlowReaders(url, 1);
  for (int status : {503, 500, 504, 429}) {
    FaultOrder o = Rewrite("/v3/kv/range");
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
