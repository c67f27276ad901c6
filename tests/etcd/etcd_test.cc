// The etcd mode against a real 3-member cluster (cluster.h): the real quindo
// hands the run to quindo-etcd, and the recorder (tests/posix) is the
// command. Each test that needs a cluster starts its own.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "tests/etcd/cluster.h"
#include "tests/etcd/fixture.h"
#include "tests/posix/harness.h"

namespace {

using namespace etcd_test;

// A usage error of the etcd mode stops before anything is run or asked.
TEST_F(EtcdTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* endpoints;  // QUINDO_ETCD, or null
    const char* message;
  } cases[] = {
      {{"--etcd=http://127.0.0.1:9", "--exec", "n", "1", "true"}, nullptr,
       "quindo: --exec cannot be used with --etcd\n"},
      {{"--etcd=http://127.0.0.1:9", "-o", "n", "1", "true"}, nullptr,
       "quindo: --close cannot be used with --etcd\n"},
      {{"-x", "n", "1", "true"}, "http://127.0.0.1:9",
       "quindo: --exec cannot be used with --etcd\n"},
      {{"--ttl=5", "n", "1", "true"}, nullptr,
       "quindo: option needs --etcd or QUINDO_ETCD '--ttl=5'\n"},
      {{"--etcd=http://127.0.0.1:9", "--on-loss=stop", "n", "1", "true"}, nullptr,
       "quindo: invalid --on-loss (term or keep) 'stop'\n"},
      {{"--etcd=http://127.0.0.1:9", "--slots=3", "n", "2", "true"}, nullptr,
       "quindo: --slots=3 is more than COUNT 2\n"},
      {{"--etcd=http://127.0.0.1:9", "--wait", "5", "n", "2", "true"}, nullptr,
       "quindo: invalid maximum count (n)\n"
       "quindo: --wait takes its time after '=' (--wait=5), or use -w 5\n"},
      {{"--etcd=ftp://127.0.0.1:9", "n", "2", "true"}, nullptr,
       "quindo: --etcd: ftp://127.0.0.1:9: not an http:// or https:// URL\n"},
      {{"--etcd=http://127.0.0.1:9", "--user=u", "n", "1", "true"}, nullptr,
       "quindo: u: --user needs the password in QUINDO_ETCD_PASSWORD\n"},
  };
  for (const Case& c : cases) {
    if (c.endpoints) env["QUINDO_ETCD"] = c.endpoints;
    else env.erase("QUINDO_ETCD");
    std::vector<std::string> args = c.args;
    args.back() = kRecorder;
    args.push_back("ready=" + tmp + "/ran");
    Outcome r = Run(args);
    EXPECT_TRUE(r.exited(125)) << c.message << r.describe();
    EXPECT_EQ(r.err.substr(0, r.err.find("Try")), c.message) << r.describe();
    struct stat st;
    EXPECT_NE(stat((tmp + "/ran").c_str(), &st), 0) << c.message;
  }
}

// quindo finds quindo-etcd beside itself, and only runs it in the etcd
// mode: the local run never starts it, and so never loads its libraries.
TEST_F(EtcdTest, HelperBesideQuindoOnlyForEtcd) {
  std::string bin = tmp + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  ASSERT_EQ(system(("cp " + kQuindo + " " + bin + "/quindo").c_str()), 0);
  // Under an emulator kQuindo is a launcher of the quindo beside it.
  struct stat target;
  if (stat((kQuindo + ".target").c_str(), &target) == 0) {
    ASSERT_EQ(system(("cp " + kQuindo + ".target " + bin + "/quindo.target").c_str()), 0);
  }
  std::string marker = tmp + "/helper-ran";
  WriteFile(bin + "/quindo-etcd", "#!/bin/sh\necho \"$@\" > " + marker + "\nexit 42\n", 0700);

  // The local run's locks in this test's own folder: another test (or a
  // copy of this one) may hold a slot of "n" in the default place.
  env["QUINDO_DIR"] = lock_dir();
  Outcome local = Finish(Start(bin + "/quindo", {"n", "1", kRecorder, "ready=" + tmp + "/ran"}));
  env.erase("QUINDO_DIR");
  EXPECT_TRUE(local.exited(0)) << local.describe();
  EXPECT_TRUE(WaitFor(tmp + "/ran"));
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0) << "the local run started quindo-etcd";

  env["QUINDO_ETCD"] = "http://127.0.0.1:9";
  Outcome etcd = Finish(Start(bin + "/quindo", {"-w", "1", "n", "1", "true"}));
  EXPECT_TRUE(etcd.exited(42)) << etcd.describe();
  EXPECT_EQ(ReadFile(marker), "-w 1 n 1 true\n");
}

// A refusal is one read: the cluster's revision does not move, and
// nothing of the refused run is left. Both refusals: every slot held, and
// a slot free but owed to a waiter.
TEST_F(EtcdTest, RefusalWritesNothing) {
  StartCluster();
  Started holder = Hold(1, "30");
  long long before = cluster.Revision(), index = RaftIndex();
  ASSERT_GT(index, 0);
  Outcome busy = Run({"n", "1", kRecorder, "ready=" + tmp + "/ran"});
  EXPECT_TRUE(busy.exited(75)) << busy.describe();
  EXPECT_EQ(busy.err, "quindo: n: already 1 running\n");
  EXPECT_EQ(cluster.Revision(), before);
  EXPECT_EQ(RaftIndex(), index) << "the refusal wrote to the cluster";
  // Two of COUNT 2 with one held, in the words of the local gate.
  Outcome short_of = Run({"--slots=2", "n", "2", kRecorder, "ready=" + tmp + "/ran"});
  EXPECT_TRUE(short_of.exited(75)) << short_of.describe();
  EXPECT_EQ(short_of.err, "quindo: n: 2 of 2 slots needed, 1 free\n");
  EXPECT_EQ(RaftIndex(), index) << "the refusal wrote to the cluster";

  // A waiter for the slot, then a run of COUNT 2 that would find one free.
  Started waiter = Quindo({"--wait", "n", "1", kRecorder, "ready=" + tmp + "/waited"});
  for (int i = 0; i < 200 && cluster.Count("quindo/n/wait/") != 1; ++i) sleep_s(0.05);
  ASSERT_EQ(cluster.Count("quindo/n/wait/"), 1);
  before = cluster.Revision();
  index = RaftIndex();
  Outcome owed = Run({"n", "2", kRecorder, "ready=" + tmp + "/ran"});
  EXPECT_TRUE(owed.exited(75)) << owed.describe();
  EXPECT_EQ(owed.err, "quindo: n: others are waiting for its 2 slots\n");
  EXPECT_EQ(cluster.Revision(), before);
  EXPECT_EQ(RaftIndex(), index) << "the refusal wrote to the cluster";
  struct stat st;
  EXPECT_NE(stat((tmp + "/ran").c_str(), &st), 0);

  ASSERT_TRUE(Signal(holder.pid, SIGTERM));
  EXPECT_TRUE(Finish(holder).signaled(SIGTERM));
  Outcome w = Finish(waiter);
  EXPECT_TRUE(w.exited(0)) << w.describe();
  EXPECT_EQ(Keys(), 0) << "keys left in the cluster";
}

// The command gets the indices it holds and a fencing revision that grows
// with every later holder; --list shows the holders with their host.
TEST_F(EtcdTest, SlotFenceAndList) {
  StartCluster();
  Started a = Hold(4, "30", "a");
  Started b = Quindo({"--slots=2", "n", "4", kRecorder, "report=" + tmp + "/report.b",
                      "ready=" + tmp + "/ready.b", "sleep=30"});
  ASSERT_TRUE(WaitFor(tmp + "/ready.b"));
  auto env_of = [&](const std::string& tag, const std::string& var) {
    for (const std::string& e : Values(Report(tmp + "/report." + tag), "env")) {
      if (e.compare(0, var.size() + 1, var + "=") == 0) return e.substr(var.size() + 1);
    }
    return std::string("(unset)");
  };
  EXPECT_EQ(env_of("a", "QUINDO_SLOT"), "0");
  EXPECT_EQ(env_of("b", "QUINDO_SLOT"), "1,2");
  long long fa = atoll(env_of("a", "QUINDO_FENCE").c_str());
  long long fb = atoll(env_of("b", "QUINDO_FENCE").c_str());
  EXPECT_GT(fa, 0);
  EXPECT_GT(fb, fa);

  Outcome list = Run({"--list", "n"});
  EXPECT_TRUE(list.exited(0)) << list.describe();
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  int lines = 0;
  for (size_t at = 0; (at = list.out.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 4) << list.out;  // the header and three slots
  EXPECT_NE(list.out.find(host), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(std::to_string(b.pid)), std::string::npos) << list.out;

  // The same as one JSON document, read back by a JSON parser.
  Outcome json = Run({"--list", "--json", "n"});
  ASSERT_TRUE(json.exited(0)) << json.describe();
  WriteFile(tmp + "/list.json", json.out, 0600);
  std::string check = "import json, sys\n"
                      "h = json.load(open(sys.argv[1]))['names'][0]['holders']\n"
                      "print(' '.join('%d:%d:%s' % (r['slot'], r['pid'], r['host']) for r in h))\n";
  WriteFile(tmp + "/check.py", check, 0600);
  Outcome parsed = Finish(Start("/usr/bin/python3", {tmp + "/check.py", tmp + "/list.json"}));
  EXPECT_EQ(parsed.out, "0:" + std::to_string(a.pid) + ":" + host + " 1:" + std::to_string(b.pid) +
                            ":" + host + " 2:" + std::to_string(b.pid) + ":" + host + "\n")
      << json.out << parsed.describe();

  for (Started* s : {&a, &b}) {
    ASSERT_TRUE(Signal(s->pid, SIGTERM));
    Finish(*s);
  }
  Outcome after = Run({"--list", "n"});
  EXPECT_EQ(after.out.find('\n'), after.out.size() - 1) << after.out;
  EXPECT_EQ(Keys(), 0);
}

// Both modes write the one listing: the same table and the same JSON
// document, which the manual describes and one checker reads from it, with
// and without NAME; a slot key whose record cannot be read is a slot held
// by someone unknown, as a local slot held with no record is.
TEST_F(EtcdTest, BothModesWriteTheOneListing) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  StartCluster();
  std::string endpoints = env["QUINDO_ETCD"];
  struct Mode {
    const char* name;
    bool etcd;
  } modes[] = {{"local", false}, {"etcd", true}};
  std::vector<Started> holders;
  for (const Mode& m : modes) {
    if (m.etcd) {
      env["QUINDO_ETCD"] = endpoints;
      env.erase("QUINDO_DIR");
    } else {
      env.erase("QUINDO_ETCD");
      env["QUINDO_DIR"] = lock_dir();
    }
    std::string tag = m.name;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"n", "4"}, {"--slots=2", "n", "4"}, {"other", "2"}}) {
      std::vector<std::string> line = args;
      std::string ready = tmp + "/ready." + tag + std::to_string(holders.size());
      for (const std::string& w : {kRecorder, "ready=" + ready, std::string("sleep=30")}) {
        line.push_back(w);
      }
      holders.push_back(Quindo(line));
      KillAtEnd(holders.back().pid);
      ASSERT_TRUE(WaitFor(ready)) << tag;
    }
  }
  // Slot 3 of n held with no record to read: a key put by hand, a byte or
  // a slot file locked from outside.
  ASSERT_EQ(cluster.Etcdctl({"put", "quindo/n/slot/3", "not a record"}).status, 0);
  int unknown = TakeSlot(lock_dir(), "n", 3);
  ASSERT_GE(unknown, 0);

  std::string tables[2][2], checked[2];
  std::vector<std::string> files;
  for (int i = 0; i < 2; ++i) {
    if (modes[i].etcd) {
      env["QUINDO_ETCD"] = endpoints;
      env.erase("QUINDO_DIR");
    } else {
      env.erase("QUINDO_ETCD");
      env["QUINDO_DIR"] = lock_dir();
    }
    std::vector<std::string> these;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", "--list", "n"}, {"--json", "--list"},
          {"--json", "--list", "none"}}) {
      Outcome o = Run(args);
      ASSERT_TRUE(o.exited(0)) << modes[i].name << o.describe();
      these.push_back(tmp + "/" + modes[i].name + std::to_string(these.size()) + ".json");
      WriteFile(these.back(), o.out, 0600);
    }
    checked[i] = CheckListings(these);
    // A NAME a run refuses, the listing refuses alike in both modes.
    for (const std::string& name : {std::string(""), std::string(240, 'n')}) {
      Outcome run = Run({name, "1", "true"}), list = Run({"--list", name});
      EXPECT_TRUE(list.exited(125)) << modes[i].name << list.describe();
      EXPECT_EQ(list.err, run.err) << modes[i].name;
      EXPECT_EQ(list.err, name.empty() ? "quindo: empty name\n"
                                       : "quindo: name too long: 240 bytes encoded, at most 239\n");
    }
    Outcome table = Run({"--list", "n"}), names = Run({"--list"});
    ASSERT_TRUE(table.exited(0) && names.exited(0)) << modes[i].name << table.describe();
    // The header, and each row's fixed columns but the pid, user and times:
    // the slot and the host, "-" for the unknown holder.
    std::string rows;
    for (size_t at = 0; at < table.out.size();) {
      size_t nl = table.out.find('\n', at);
      std::string line = std::regex_replace(table.out.substr(at, nl - at), std::regex(" +"), " ");
      at = nl + 1;
      std::smatch m;
      if (rows.empty()) {
        rows = line + "\n";
      } else if (std::regex_match(line, m, std::regex(R"(^ ?(\d+) (\S+) (\S+) .*$)"))) {
        rows += m[1].str() + " " + m[2].str() + (m[3] == "-" ? " -" : " pid") + "\n";
      } else {
        rows += "UNPARSED " + line + "\n";
      }
    }
    tables[i][0] = rows;
    tables[i][1] = names.out;
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(checked[i], "n:0,1,2,3\nn:0,1,2,3 other:0\nnone:\n") << modes[i].name;
    EXPECT_EQ(tables[i][1], "NAME  HELD COUNT\nn        4 4\nother    1 2\n") << modes[i].name;
  }
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string h = std::string(host).substr(0, std::string(host).find('.'));
  EXPECT_EQ(tables[0][0], "SLOT HOST PID USER STARTED ELAPSED COMMAND\n0 " + h + " pid\n1 " + h +
                              " pid\n2 " + h + " pid\n3 " + h + " -\n");
  EXPECT_EQ(tables[1][0], "SLOT HOST PID USER STARTED ELAPSED COMMAND\n0 " + h + " pid\n1 " + h +
                              " pid\n2 " + h + " pid\n3 - -\n");
  close(unknown);
  cluster.Etcdctl({"del", "quindo/n/slot/3"});
}

// Many gates from separate processes over the three endpoints, at once:
// never more than COUNT commands inside.
TEST_F(EtcdTest, CountIsExactAcrossEndpoints) {
  StartCluster();
  const int kGates = 1000;
  std::string inside = tmp + "/inside";
  std::vector<Started> runs;
  for (int i = 0; i < kGates; ++i) {
    env["QUINDO_ETCD"] = cluster.url(i % EtcdCluster::kMembers);
    runs.push_back(Quindo({i % 4 == 0 ? "-w5" : "-w0", "n", "8", kRecorder, "inside=" + inside,
                           "sleep=0.02"}));
  }
  int admitted = 0, refused = 0;
  for (const Started& s : runs) {
    Outcome r = Finish(s);
    if (r.exited(0)) ++admitted;
    else if (r.exited(75)) ++refused;
    else ADD_FAILURE() << r.describe();
  }
  long now = -1, max = -1;
  ASSERT_EQ(sscanf(ReadFile(inside).c_str(), "%ld %ld", &now, &max), 2);
  EXPECT_EQ(now, 0);
  EXPECT_LE(max, 8);
  EXPECT_GE(admitted, 8);
  EXPECT_EQ(admitted + refused, kGates);
  EXPECT_EQ(Keys(), 0);
}

// Waiters are admitted in the order they began to wait.
TEST_F(EtcdTest, WaitersInArrivalOrder) {
  StartCluster();
  Started holder = Hold(1, "60");
  const int kWaiters = 100;
  std::string order = tmp + "/order";
  std::vector<Started> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    env["QUINDO_ETCD"] = cluster.url(i % EtcdCluster::kMembers);
    waiters.push_back(Quindo({"--wait", "n", "1", "/bin/sh", "-c",
                              "echo " + std::to_string(i) + " >> " + order}));
    // The next one starts once this one is in the queue.
    double until = now_s() + 10;
    while (cluster.Count("quindo/n/wait/") != i + 1 && now_s() < until) sleep_s(0.005);
    ASSERT_EQ(cluster.Count("quindo/n/wait/"), i + 1);
  }
  ASSERT_TRUE(Signal(holder.pid, SIGTERM));
  Finish(holder);
  for (const Started& w : waiters) EXPECT_TRUE(Finish(w).exited(0));
  std::string expected;
  for (int i = 0; i < kWaiters; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(ReadFile(order), expected);
  EXPECT_EQ(Keys(), 0);
}

// A wait that times out, and one ended by SIGINT, leave nothing of theirs
// in the cluster: only the holder's slot is there.
TEST_F(EtcdTest, EndedWaitsLeaveNothing) {
  StartCluster();
  Started holder = Hold(1, "30");
  ASSERT_EQ(Keys(), 1);
  double start = now_s();
  Outcome timed_out = Run({"-w", "0.5", "n", "1", "true"});
  EXPECT_TRUE(timed_out.exited(75)) << timed_out.describe();
  EXPECT_LT(now_s() - start, 2.0);
  EXPECT_EQ(Keys(), 1);

  Started waiter = Quindo({"--wait", "n", "1", "true"});
  for (int i = 0; i < 200 && Keys() != 2; ++i) sleep_s(0.05);
  ASSERT_EQ(Keys(), 2);
  ASSERT_TRUE(Signal(waiter.pid, SIGINT));
  start = now_s();
  Outcome interrupted = Finish(waiter);
  EXPECT_TRUE(interrupted.signaled(SIGINT)) << interrupted.describe();
  EXPECT_LT(now_s() - start, 2.0);
  EXPECT_EQ(Keys(), 1);
  ASSERT_TRUE(Signal(holder.pid, SIGTERM));
  Finish(holder);
  EXPECT_EQ(Keys(), 0);
}

// --slots: a run holds all K or none; no index is held twice.
TEST_F(EtcdTest, SlotsAllOrNone) {
  StartCluster();
  // Each command locks a file per index it was given (a clash is an index
  // held twice) and checks it got K of them.
  std::string script = tmp + "/hold.sh";
  WriteFile(script,
            "#!/bin/bash\n"
            "n=0\n"
            "for s in ${QUINDO_SLOT//,/ }; do\n"
            "  exec {fd}>" + tmp + "/lock.$s\n"
            "  flock -n $fd || echo \"clash $s\" >> " + tmp + "/bad\n"
            "  [ \"$s\" -lt 8 ] || echo \"out of range $s\" >> " + tmp + "/bad\n"
            "  n=$((n + 1))\n"
            "done\n"
            "[ $n = $1 ] || echo \"partial $QUINDO_SLOT for $1\" >> " + tmp + "/bad\n"
            "sleep 0.02\n",
            0700);
  std::vector<Started> runs;
  srand(7);
  for (int i = 0; i < 200; ++i) {
    int k = 1 + rand() % 4;
    env["QUINDO_ETCD"] = cluster.url(i % EtcdCluster::kMembers);
    runs.push_back(Quindo({"-w20", "--slots=" + std::to_string(k), "n", "8", script,
                           std::to_string(k)}));
  }
  for (const Started& s : runs) {
    Outcome r = Finish(s);
    EXPECT_TRUE(r.exited(0)) << r.describe();
  }
  struct stat st;
  EXPECT_NE(stat((tmp + "/bad").c_str(), &st), 0) << ReadFile(tmp + "/bad");
  EXPECT_EQ(Keys(), 0);
}

// kill -9 of quindo: its command ends (parent-death signal) and the slot
// comes back when the lease runs out, within TTL + 1 s.
TEST_F(EtcdTest, KilledGateFreesItsSlotWithinTheTtl) {
  StartCluster();
  Started s = Quindo({"--ttl=2", "n", "1", kRecorder, "report=" + tmp + "/report",
                      "ready=" + tmp + "/ready", "sleep=60"});
  ASSERT_TRUE(WaitFor(tmp + "/ready"));
  std::vector<std::string> pids = Values(Report(tmp + "/report"), "pid");
  ASSERT_EQ(pids.size(), 1u);
  pid_t command = (pid_t)atol(pids[0].c_str());
  ASSERT_GT(command, 0);
  KillAtEnd(command);
  ASSERT_TRUE(Signal(s.pid, SIGKILL));
  double killed = now_s();
  EXPECT_TRUE(Finish(s).signaled(SIGKILL));
  EXPECT_TRUE(WaitGone(command, 2)) << "the command outlived its gate";
  Outcome next = Run({"-w", "10", "n", "1", "true"});
  double took = now_s() - killed;
  EXPECT_TRUE(next.exited(0)) << next.describe();
  EXPECT_LT(took, 2 + 1 + 0.5) << "the slot came back late";
  EXPECT_GT(took, 1.0) << "the slot came back before the lease ran out";
}

// The leader killed while the command runs: the run goes on through the
// other members and frees its slot at the end.
TEST_F(EtcdTest, LeaderKilledMidRun) {
  StartCluster();
  // The leader first, so that quindo talks to it until it is gone.
  int leader = cluster.WaitForLeader();
  ASSERT_GE(leader, 0) << cluster.error();
  std::string endpoints = cluster.url(leader);
  for (int i = 0; i < EtcdCluster::kMembers; ++i) {
    if (i != leader) endpoints += "," + cluster.url(i);
  }
  env["QUINDO_ETCD"] = endpoints;
  // A TTL of 3 s leaves room for the election (500 ms here, more on a busy
  // machine) and a keep-alive or two after it.
  Started s = Quindo({"--ttl=3", "n", "1", kRecorder, "ready=" + tmp + "/ready", "sleep=6"});
  ASSERT_TRUE(WaitFor(tmp + "/ready"));
  double start = now_s();
  ASSERT_TRUE(cluster.Kill(leader)) << cluster.error();
  // Past the TTL, the slot is still held: the lease was kept alive.
  sleep_s(4.5 - (now_s() - start));
  Outcome refused = Run({"n", "1", "true"});
  EXPECT_TRUE(refused.exited(75)) << refused.describe();
  Outcome r = Finish(s);
  EXPECT_TRUE(r.exited(0)) << r.describe();
  EXPECT_EQ(r.err, "");
  ASSERT_GE(cluster.WaitForLeader(), 0);
  EXPECT_EQ(Keys(), 0);
}

// The member quindo talks to falls silent mid-run (paused: it takes
// connections and never answers): the run goes on through the others and
// keeps its slot past the TTL.
TEST_F(EtcdTest, SilentMemberMidRun) {
  StartCluster();
  env["QUINDO_ETCD"] = cluster.url(0) + "," + cluster.url(1) + "," + cluster.url(2);
  Started s = Quindo({"--ttl=2", "n", "1", kRecorder, "ready=" + tmp + "/ready", "sleep=5"});
  ASSERT_TRUE(WaitFor(tmp + "/ready"));
  double start = now_s();
  ASSERT_TRUE(cluster.Pause(0));
  sleep_s(3.5 - (now_s() - start));
  env["QUINDO_ETCD"] = cluster.url(1);
  Outcome refused = Run({"n", "1", "true"});
  EXPECT_TRUE(refused.exited(75)) << refused.describe();
  Outcome r = Finish(s);
  ASSERT_TRUE(cluster.Resume(0));
  EXPECT_TRUE(r.exited(0)) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Keys(), 0);
}

// No member answers at the start: 125 within the bound, naming the
// endpoints.
TEST_F(EtcdTest, NoMemberAtTheStart) {
  StartCluster();
  for (int i = 0; i < EtcdCluster::kMembers; ++i) ASSERT_TRUE(cluster.Kill(i)) << cluster.error();
  double start = now_s();
  Outcome r = Run({"n", "1", kRecorder, "ready=" + tmp + "/ran"});
  double took = now_s() - start;
  EXPECT_TRUE(r.exited(125)) << r.describe();
  EXPECT_EQ(r.err.find("quindo: n: cannot reach the etcd cluster at " + cluster.endpoints() + ": "),
            0u) << r.err;
  // The reach is 5 s over every endpoint; the margin is for starting
  // quindo and quindo-etcd on a busy machine, and still tells a deadline
  // per endpoint (15 s) or a doubled one from the bound.
  EXPECT_LT(took, 5 + 3.5);
  EXPECT_GT(took, 4.5) << "gave up before the reach";
  struct stat st;
  EXPECT_NE(stat((tmp + "/ran").c_str(), &st), 0);
}

// Every member paused for longer than the TTL: the lease is lost. With
// term the command is stopped and quindo says so with 125; with keep the
// command runs on.
TEST_F(EtcdTest, LeaseLostWhenTheClusterIsSilent) {
  StartCluster();
  Started term = Quindo({"--ttl=2", "--kill-after=1", "n", "2", kRecorder, "catch",
                         "ready=" + tmp + "/ready.term", "sleep=30"});
  Started keep = Quindo({"--ttl=2", "--on-loss=keep", "n", "2", kRecorder,
                         "ready=" + tmp + "/ready.keep", "sleep=6"});
  ASSERT_TRUE(WaitFor(tmp + "/ready.term"));
  ASSERT_TRUE(WaitFor(tmp + "/ready.keep"));
  double start = now_s();
  for (int i = 0; i < EtcdCluster::kMembers; ++i) ASSERT_TRUE(cluster.Pause(i));
  Outcome t = Finish(term);
  double took = now_s() - start;
  // The kept run counts its own TTL from its own last keep-alive: the
  // members stay paused until it too has said that it lost its slot
  // (resumed first, they could renew its lease).
  for (int waited = 0; waited < 10000; waited += 20) {
    if (ReadFile(keep.err_file).find("lost its slot (") != std::string::npos) break;
    usleep(20000);
  }
  for (int i = 0; i < EtcdCluster::kMembers; ++i) ASSERT_TRUE(cluster.Resume(i));
  EXPECT_TRUE(t.exited(125)) << t.describe();
  EXPECT_EQ(t.err.find("quindo: n: lost its slot (no answer from the cluster for 2 s"), 0u)
      << t.err;
  EXPECT_LT(took, 2 + 1 + 1.5);
  Outcome k = Finish(keep);
  EXPECT_TRUE(k.exited(0)) << k.describe();
  EXPECT_EQ(k.err.find("quindo: n: lost its slot ("), 0u) << k.err;
  double all = now_s() - start;
  EXPECT_GT(all, 4.0) << "the kept command was stopped";
}

// A waiter whose lease is gone (revoked from outside, long before its
// keeper would look) finds its wait key gone once the slot comes free, and
// says so: 125, naming the lease, not the cluster's reach. The run after
// it is not held back.
TEST_F(EtcdTest, WaiterWhoseLeaseIsGoneSaysSo) {
  StartCluster();
  Started holder = Hold(1, "60");
  Started waiter = Quindo({"--ttl=60", "--wait", "n", "1", kRecorder, "ready=" + tmp + "/ran"});
  for (int i = 0; i < 200 && cluster.Count("quindo/n/wait/") != 1; ++i) sleep_s(0.05);
  ASSERT_EQ(cluster.Count("quindo/n/wait/"), 1);
  EtcdctlResult got = cluster.Etcdctl({"get", "--prefix", "quindo/n/wait/", "-w", "fields"});
  std::vector<std::string> lease = EtcdCluster::Fields(got.out, "Lease");
  ASSERT_EQ(lease.size(), 1u) << got.describe();
  char hex[32];
  snprintf(hex, sizeof hex, "%llx", atoll(lease[0].c_str()));
  ASSERT_TRUE(cluster.Etcdctl({"lease", "revoke", hex}).ok());
  ASSERT_TRUE(Signal(holder.pid, SIGTERM));
  Finish(holder);
  Outcome w = Finish(waiter);
  EXPECT_TRUE(w.exited(125)) << w.describe();
  EXPECT_EQ(w.err, "quindo: n: lost its place in the queue (the lease expired)\n");
  struct stat st;
  EXPECT_NE(stat((tmp + "/ran").c_str(), &st), 0);
  Outcome next = Run({"n", "1", "true"});
  EXPECT_TRUE(next.exited(0)) << next.describe();
  EXPECT_EQ(Keys(), 0);
}

// --kill-after=0: once the lease is lost (revoked from outside here), the
// command, which ignores SIGTERM, is killed at once, not after the default
// 5 s. Timed from the loss message to quindo's end.
TEST_F(EtcdTest, KillAfterZeroKillsAtOnce) {
  StartCluster();
  std::string tally = tmp + "/tally";
  Started s = Quindo({"--ttl=3", "--kill-after=0", "n", "1", kRecorder, "tally=" + tally,
                      "ready=" + tmp + "/ready", "sleep=30"});
  ASSERT_TRUE(WaitFor(tmp + "/ready"));
  EtcdctlResult got = cluster.Etcdctl({"get", "quindo/n/slot/0", "-w", "fields"});
  std::vector<std::string> lease = EtcdCluster::Fields(got.out, "Lease");
  ASSERT_EQ(lease.size(), 1u) << got.describe();
  char hex[32];
  snprintf(hex, sizeof hex, "%llx", atoll(lease[0].c_str()));
  EtcdctlResult revoked = cluster.Etcdctl({"lease", "revoke", hex});
  ASSERT_TRUE(revoked.ok()) << revoked.describe();
  // The keeper finds the lease gone at its next keep-alive (TTL/3).
  double until = now_s() + 10, lost = 0;
  while (now_s() < until) {
    if (ReadFile(s.err_file).find("lost its slot") != std::string::npos) {
      lost = now_s();
      break;
    }
    sleep_s(0.005);
  }
  ASSERT_GT(lost, 0) << "no loss reported";
  Outcome r = Finish(s);
  double took = now_s() - lost;
  EXPECT_TRUE(r.exited(125)) << r.describe();
  EXPECT_EQ(r.err, "quindo: n: lost its slot (the cluster says its lease is gone)\n");
  EXPECT_LT(took, 1.5) << "the command was not killed at once (the default waits 5 s)";
}

// TLS with the test's own certificates: the right CA and a client
// certificate work; a wrong CA, no client certificate where one is
// required, or a member whose certificate does not name the address of
// its endpoint (the same member through a proxy on 127.0.0.2; the
// certificate names 127.0.0.1) is refused with 125 and nothing runs.
TEST_F(EtcdTest, Tls) {
  EtcdOptions o;
  o.tls = true;
  o.client_cert_auth = true;
  StartCluster(o);
  std::string ca = "--cacert=" + cluster.ca_file();
  std::string cert = "--cert=" + cluster.client_cert_file();
  std::string key = "--key=" + cluster.client_key_file();
  int named = cluster.StartProxy(0, "127.0.0.1"), unnamed = cluster.StartProxy(0, "127.0.0.2");
  ASSERT_GE(named, 0) << cluster.error();
  ASSERT_GE(unnamed, 0) << cluster.error();
  struct Case {
    std::vector<std::string> tls;
    std::string endpoints;  // "" for the cluster's
    int status;
    const char* message;    // in quindo's, when it fails: what it says of the endpoint
  } cases[] = {
      {{ca, cert, key}, "", 0, ""},
      {{"--cacert=" + cluster.wrong_ca_file(), cert, key}, "", 125, ": certificate verify failed ("},
      {{ca}, "", 125, ": TLS failed ("},
      {{ca, "--cert=" + cluster.wrong_cert_file(), "--key=" + cluster.wrong_key_file()}, "", 125,
       ": TLS failed ("},
      {{ca, cert, key}, cluster.proxy_url(named), 0, ""},
      {{ca, cert, key}, cluster.proxy_url(unnamed), 125,
       ": certificate verify failed (IP address mismatch)"},
      {{"--cacert=/nonexistent/ca.pem"}, "", 125, ": /nonexistent/ca.pem: cannot be read ("},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.tls;
    if (!c.endpoints.empty()) args.push_back("--etcd=" + c.endpoints);
    args.insert(args.end(), {"n", "1", kRecorder, "ready=" + tmp + "/ran"});
    unlink((tmp + "/ran").c_str());
    Outcome r = Run(args);
    std::string what = c.tls[0] + " " + c.endpoints;
    EXPECT_TRUE(r.exited(c.status)) << what << " " << r.describe();
    EXPECT_NE(r.err.find(c.message), std::string::npos) << what << " " << r.err;
    struct stat st;
    EXPECT_EQ(stat((tmp + "/ran").c_str(), &st) == 0, c.status == 0) << r.describe();
  }
  // The first member silent (stopped: it times out, a failure that may
  // pass, and is asked again until the end) and the others refusing the
  // missing certificate: what is said is the refusal, which explains.
  ASSERT_TRUE(cluster.Pause(0)) << cluster.error();
  Outcome r = Run({ca, "n", "1", "true"});
  EXPECT_TRUE(r.exited(125)) << r.describe();
  EXPECT_NE(r.err.find(": TLS failed ("), std::string::npos) << r.err;
}

// etcd's auth: the user's password from QUINDO_ETCD_PASSWORD; a wrong one
// is refused with 125.
TEST_F(EtcdTest, Auth) {
  EtcdOptions o;
  o.auth = true;
  StartCluster(o);
  std::string user = std::string("--user=") + EtcdCluster::kUser;
  env["QUINDO_ETCD_PASSWORD"] = EtcdCluster::kPassword;
  Outcome good = Run({user, "n", "1", kRecorder, "ready=" + tmp + "/ran"});
  EXPECT_TRUE(good.exited(0)) << good.describe();
  env["QUINDO_ETCD_PASSWORD"] = "wrong";
  Outcome bad = Run({user, "n", "1", "true"});
  EXPECT_TRUE(bad.exited(125)) << bad.describe();
  EXPECT_NE(bad.err.find("authentication failed"), std::string::npos) << bad.err;
  // The role may touch only its prefix.
  env["QUINDO_ETCD_PASSWORD"] = EtcdCluster::kPassword;
  Outcome other = Run({user, "--etcd-prefix=elsewhere/", "n", "1", "true"});
  EXPECT_TRUE(other.exited(125)) << other.describe();
  EXPECT_NE(other.err.find("permission denied"), std::string::npos) << other.err;
}

}  // namespace
