// The harness's own tests: a real cluster comes up, takes faults, answers
// with the TLS and auth it was asked for, its proxies pass, fall silent and
// reset, and it leaves nothing behind.
#include "tests/etcd/cluster.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The value etcdctl prints for `get key` through `endpoint` (first member
// answering when empty), or "" on failure.
std::string get(const EtcdCluster& c, const std::string& key, const std::string& endpoint = "") {
  std::vector<std::string> args;
  if (!endpoint.empty()) args.push_back("--endpoints=" + endpoint);
  args.insert(args.end(), {"get", key, "--print-value-only"});
  EtcdctlResult r = c.Etcdctl(args);
  return r.ok() ? r.out : "";
}

// Under load an election can be under way at any moment (heartbeats come
// late, a member calls one): the questions about the leader and the writes
// that need one are asked until they go through, within a bound that a
// busy machine keeps.
constexpr int kBusyMs = 30000;

// A write that no test counts the revisions of, asked again when it fails.
bool put_until_ok(const EtcdCluster& c, const std::vector<std::string>& args) {
  for (int tries = 0; tries < 6; ++tries) {
    if (c.Etcdctl(args).ok()) return true;
  }
  return false;
}

TEST(EtcdCluster, StartsHealthyAndLeavesNothing) {
  EtcdCluster c;
  ASSERT_TRUE(c.Start()) << c.error();
  std::string dir = c.dir();
  ASSERT_TRUE(exists(dir + "/m0"));
  std::vector<pid_t> pids;
  for (int i = 0; i < EtcdCluster::kMembers; ++i) {
    ASSERT_GT(c.pid(i), 0);
    pids.push_back(c.pid(i));
  }

  long long before = c.Revision();
  ASSERT_GT(before, 0) << c.error();
  // One write, not asked again: the revision must move by exactly one.
  ASSERT_TRUE(c.Etcdctl({"--command-timeout=30s", "put", "quindo/a", "1"}).ok());
  EXPECT_EQ(get(c, "quindo/a"), "1\n");
  EXPECT_EQ(c.Revision(), before + 1);
  EXPECT_EQ(c.Count("quindo/"), 1);
  EXPECT_EQ(c.Count("quindo/b"), 0);

  // The leader killed: the other two elect another and still answer.
  int leader = c.WaitForLeader(kBusyMs);
  ASSERT_GE(leader, 0) << c.error();
  ASSERT_TRUE(c.Kill(leader)) << c.error();
  EXPECT_EQ(c.pid(leader), -1);
  EXPECT_TRUE(gone(pids[leader]));
  int next = c.WaitForLeader(kBusyMs);
  ASSERT_GE(next, 0) << c.error();
  EXPECT_NE(next, leader);
  for (int i = 0; i < EtcdCluster::kMembers; ++i) {
    if (i == leader) continue;
    EXPECT_TRUE(put_until_ok(c, {"--endpoints=" + c.url(i), "put", "quindo/b", std::to_string(i)}));
    EXPECT_EQ(get(c, "quindo/b", c.url(i)), std::to_string(i) + "\n");
  }
  ASSERT_TRUE(c.Restart(leader)) << c.error();
  EXPECT_EQ(get(c, "quindo/a", c.url(leader)), "1\n");  // its data kept

  // Two paused: no quorum, so a write through the third fails; resumed, it
  // goes through again.
  int third = (leader + 1) % EtcdCluster::kMembers;
  for (int i = 0; i < EtcdCluster::kMembers; ++i) {
    if (i == third) continue;
    ASSERT_TRUE(c.Pause(i)) << c.error();
  }
  EXPECT_FALSE(c.Etcdctl({"--endpoints=" + c.url(third), "--command-timeout=1s",
                          "put", "quindo/c", "1"}).ok());
  for (int i = 0; i < EtcdCluster::kMembers; ++i) {
    if (i == third) continue;
    ASSERT_TRUE(c.Resume(i)) << c.error();
  }
  for (int i = 0; i < EtcdCluster::kMembers; ++i) {
    EXPECT_TRUE(c.WaitHealthy(i, kBusyMs)) << c.error();
  }
  EXPECT_TRUE(put_until_ok(c, {"--endpoints=" + c.url(third), "put", "quindo/c", "2"}));

  // A paused member is stopped too.
  ASSERT_TRUE(c.Pause(third)) << c.error();
  pids.push_back(c.pid(leader));
  c.Stop();
  EXPECT_EQ(c.dir(), "");
  EXPECT_FALSE(exists(dir));
  for (pid_t pid : pids) {
    EXPECT_TRUE(gone(pid)) << pid;
    EXPECT_TRUE(kill(-pid, 0) != 0 && errno == ESRCH) << "process group " << pid;
  }
}

// What a client can do against a cluster with TLS, client certificate auth
// and etcd's auth, through etcdctl.
TEST(EtcdCluster, TlsAndAuthAsAsked) {
  for (bool client_cert_auth : {true, false}) {
    SCOPED_TRACE(client_cert_auth ? "client certificates required" : "no client certificate needed");
    EtcdCluster c;
    EtcdOptions o;
    o.tls = true;
    o.client_cert_auth = client_cert_auth;
    o.auth = true;
    ASSERT_TRUE(c.Start(o)) << c.error();
    EXPECT_EQ(c.url(0).rfind("https://127.0.0.1:", 0), 0u) << c.url(0);
    std::string user = std::string("--user=") + EtcdCluster::kUser + ":" + EtcdCluster::kPassword;
    std::string bad_pw = std::string("--user=") + EtcdCluster::kUser + ":wrong";
    struct Case {
      const char* what;
      std::vector<std::string> args;
      bool ok;
    } cases[] = {
        {"the user, inside its prefix", {user, "put", "quindo/x", "1"}, true},
        {"the user, outside its prefix", {user, "put", "other/x", "1"}, false},
        {"a wrong password", {bad_pw, "put", "quindo/x", "1"}, false},
        {"the wrong CA", {user, "--cacert=" + c.wrong_ca_file(), "put", "quindo/x", "1"}, false},
        {"no client certificate", {user, EtcdCluster::kNoClientCert, "put", "quindo/x", "1"}, !client_cert_auth},
        {"a client certificate of the wrong CA",
         {user, "--cert=" + c.wrong_cert_file(), "--key=" + c.wrong_key_file(), "put", "quindo/x", "1"},
         !client_cert_auth},
        {"plain http", {user, "--endpoints=http://127.0.0.1:" + std::to_string(c.client_port(0)),
                        "put", "quindo/x", "1"}, false},
    };
    for (const Case& k : cases) {
      // A refusal comes at once; what must go through gets the time a busy
      // machine needs (signing in hashes the password: bcrypt, on purpose slow).
      std::vector<std::string> args = {k.ok ? "--dial-timeout=10s" : "--dial-timeout=1s",
                                       k.ok ? "--command-timeout=20s" : "--command-timeout=2s"};
      args.insert(args.end(), k.args.begin(), k.args.end());
      EtcdctlResult r = c.Etcdctl(args);
      EXPECT_EQ(r.ok(), k.ok) << k.what << ": " << r.describe();
    }
    EXPECT_EQ(c.Count("other/"), 0);
    EXPECT_EQ(c.Count("quindo/"), 1);

    // etcd's JSON gateway, which clients without gRPC use, takes the same
    // client certificate and signs the user in.
    EtcdctlResult g = EtcdCluster::RunProgram(
        {QUINDO_CURL_BINARY, "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", c.ca_file(),
         "--cert", c.client_cert_file(), "--key", c.client_key_file(), "-X", "POST",
         c.url(2) + "/v3/auth/authenticate", "-d",
         std::string("{\"name\":\"") + EtcdCluster::kUser + "\",\"password\":\"" +
             EtcdCluster::kPassword + "\"}"},
        {"PATH=/usr/bin:/bin"}, 30000);
    EXPECT_EQ(g.out, "200") << g.describe();
  }
}

// What one connection to `port` gives back for `request` within `ms`:
// the bytes, and whether the other end closed (or reset) it.
struct Exchange {
  bool connected = false, closed = false;
  std::string reply;
};

Exchange exchange(int port, const std::string& request, int ms) {
  Exchange x;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return x;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  x.connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (x.connected && send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) x.closed = true;
  struct timespec t0, t;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  while (x.connected && !x.closed) {
    clock_gettime(CLOCK_MONOTONIC, &t);
    int left = ms - static_cast<int>((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000);
    struct pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) x.closed = true;
    else x.reply.append(buf, static_cast<size_t>(n));
    // One answer is enough: the member keeps the connection open after it.
    if (x.reply.find("\r\n\r\n") != std::string::npos) break;
  }
  close(fd);
  return x;
}

TEST(EtcdCluster, ProxyPassesFallsSilentAndResets) {
  EtcdCluster c;
  ASSERT_TRUE(c.Start()) << c.error();
  int p = c.StartProxy(1);
  ASSERT_GE(p, 0) << c.error();
  std::string url = c.proxy_url(p);
  int port = atoi(url.substr(url.rfind(':') + 1).c_str());
  ASSERT_NE(port, c.client_port(1));
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::string> put = {"--endpoints=" + url, "--dial-timeout=1s",
                                  "--command-timeout=1s", "put", "quindo/p", "1"};

  Exchange x = exchange(port, health, 5000);
  EXPECT_EQ(x.reply.rfind("HTTP/1.1 200", 0), 0u) << x.reply;
  EXPECT_TRUE(c.Etcdctl(put).ok());

  // Silent: connections are taken, nothing comes back, and a client gives
  // up only when its own time runs out.
  ASSERT_TRUE(c.SetProxyMode(p, ProxyMode::kSilent));
  int before = c.proxy_accepted(p);
  x = exchange(port, health, 1500);
  EXPECT_TRUE(x.connected);
  EXPECT_FALSE(x.closed);
  EXPECT_EQ(x.reply, "");
  EXPECT_EQ(c.proxy_accepted(p), before + 1);
  EXPECT_FALSE(c.Etcdctl(put).ok());

  // Reset: taken and at once cut off.
  ASSERT_TRUE(c.SetProxyMode(p, ProxyMode::kReset));
  x = exchange(port, health, 5000);
  EXPECT_TRUE(x.closed);
  EXPECT_EQ(x.reply, "");
  EXPECT_FALSE(c.Etcdctl(put).ok());

  // Passing again, and nothing of the member's own port changed meanwhile.
  ASSERT_TRUE(c.SetProxyMode(p, ProxyMode::kPass));
  x = exchange(port, health, 5000);
  EXPECT_EQ(x.reply.rfind("HTTP/1.1 200", 0), 0u) << x.reply;
  EXPECT_TRUE(c.Etcdctl(put).ok());
  c.Stop();
  EXPECT_FALSE(exchange(port, health, 1000).connected);  // the proxy is gone too
}

}  // namespace
