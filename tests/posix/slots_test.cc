// Slots as the real quindo keeps them: refusal, exactness under contention,
// who holds a slot in each mode, a replaced lock file and the wait. (Where
// the lock files live and their checks: place_test.cc.)
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "tests/posix/harness.h"

namespace {

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

class SlotsTest : public PosixTest {
 protected:
  // Another program's lock on the lock file of `name` (fcntl, as lockf
  // takes one; length 0 is to the end of the file), held by this process
  // until the descriptor returned is closed.
  int Foreign(const std::string& name, short type, off_t start, off_t len) {
    std::string file = lock_file(lock_dir(), name);
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << file << ": " << strerror(errno);
    struct flock fl = lock_request(type, start, len);
    EXPECT_EQ(fcntl(fd, F_SETLK, &fl), 0) << file << ": " << strerror(errno);
    return fd;
  }
  // Whether a run of `name` under `count` gets a slot right now.
  bool Free(const std::string& name, const std::string& count) {
    Outcome o = Run({"-q", name, count, "true"});
    EXPECT_TRUE(o.exited(0) || o.exited(75)) << o.describe();
    return o.exited(0);
  }
};

TEST_F(SlotsTest, RefusalAndItsOptions) {
  Hold({}, "job", "2");
  Hold({}, "job", "2");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"job", "2", "true"}, 75, "quindo: job: already 2 running\n"},
      {{"job", "1", "true"}, 75, "quindo: job: already 1 running\n"},
      {{"-q", "job", "2", "true"}, 75, ""},
      {{"-E", "0", "job", "2", "true"}, 0, "quindo: job: already 2 running\n"},
      {{"--conflict-exit-code=9", "-q", "job", "2", "true"}, 9, ""},
      {{"-w", "0", "job", "2", "true"}, 75, "quindo: job: already 2 running\n"},
      // Each run is judged by its own count.
      {{"job", "3", "true"}, 0, ""},
      {{"other", "1", "true"}, 0, ""},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_TRUE(o.exited(c.status)) << where << ": " << o.describe();
    EXPECT_EQ(o.err, c.err) << where;
  }
}

// 1,000 gates at once on COUNT 8: never more than 8 commands at once, and
// every other gate refused with one line.
TEST_F(SlotsTest, ExactUnderContention) {
  const int kGates = 1000;
  std::string inside = tmp + "/inside";
  std::vector<Started> gates;
  for (int i = 0; i < kGates; ++i) {
    gates.push_back(Quindo({"storm", "8", kRecorder, "inside=" + inside, "sleep=0.05"}));
  }
  int ran = 0, refused = 0;
  for (const Started& g : gates) {
    Outcome o = Finish(g);
    if (o.exited(0)) {
      ++ran;
      EXPECT_EQ(o.err, "");
    } else {
      ASSERT_TRUE(o.exited(75)) << o.describe();
      ++refused;
      EXPECT_EQ(o.err, "quindo: storm: already 8 running\n");
    }
  }
  long now = -1, max = -1;
  ASSERT_EQ(sscanf(ReadFile(inside).c_str(), "%ld %ld", &now, &max), 2);
  EXPECT_EQ(now, 0);
  EXPECT_LE(max, 8);
  EXPECT_GE(ran, 8);
  EXPECT_GT(refused, 0) << "no contention: the storm was too slow to test anything";
  EXPECT_EQ(ran + refused, kGates);
}

// Who holds the slot after quindo or the command is killed with SIGKILL.
TEST_F(SlotsTest, KillNineOfQuindoOrOfTheCommand) {
  struct Case {
    const char* option;
    bool kill_quindo;
    bool held_after;  // with the other of the pair still running
  } cases[] = {
      {"--quiet", true, true},  // the command inherited the slot
      {"--close", true, false},  // the cost of --close
      {"--exec", true, false},  // quindo is the command
      {"--quiet", false, false},
      {"--close", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "k" + std::to_string(n++);
    std::string where = std::string(c.option) + (c.kill_quindo ? " kill quindo" : " kill command");
    Holder h = Hold({c.option}, name, "1");
    ASSERT_GT(h.command, 0) << where;
    ASSERT_FALSE(Free(name, "1")) << where;
    pid_t victim = c.kill_quindo ? h.quindo.pid : h.command;
    ASSERT_TRUE(Signal(victim, SIGKILL)) << where;
    // Killed itself, or ending as its command did.
    EXPECT_TRUE(Finish(h.quindo).signaled(SIGKILL)) << where;
    if (c.kill_quindo && h.command != h.quindo.pid) {
      EXPECT_TRUE(Signal(h.command, 0)) << where << ": the command should live on";
    }
    EXPECT_EQ(Free(name, "1"), !c.held_after) << where;
    if (c.kill_quindo && h.command != h.quindo.pid) Signal(h.command, SIGKILL);
    Forget(h.command);
  }
}

// Anything that inherited the descriptor holds the slot: a background
// grandchild in the default and --exec modes, not with --close; a command
// that closes its descriptors still holds it through quindo.
TEST_F(SlotsTest, WhatInheritsTheSlotHoldsIt) {
  struct Case {
    const char* option;
    bool held;
  } cases[] = {{"--quiet", true}, {"--exec", true}, {"--close", false}};
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "g" + std::to_string(n++), pid_file = tmp + "/" + name + ".pid";
    Outcome o = Run({c.option, name, "1", kRecorder, "pidfile=" + pid_file, "grandchild=30"});
    ASSERT_TRUE(o.exited(0)) << c.option << ": " << o.describe();
    pid_t grandchild = ReadPid(pid_file);
    ASSERT_GT(grandchild, 0) << c.option;
    KillAtEnd(grandchild);
    EXPECT_EQ(Free(name, "1"), !c.held) << c.option;
    Signal(grandchild, SIGKILL);
    Forget(grandchild);
  }

  std::string ready = tmp + "/closed";
  std::string report = tmp + "/closed-report";
  Started s = Quindo({"sudo-like", "1", kRecorder, "report=" + report, "closefds",
                      "ready=" + ready, "sleep=30"});
  KillAtEnd(s.pid);
  ASSERT_TRUE(WaitFor(ready));
  for (const std::string& pid : Values(Report(report), "pid")) {
    if (atol(pid.c_str()) > 0) KillAtEnd((pid_t)atol(pid.c_str()));
  }
  EXPECT_FALSE(Free("sudo-like", "1"));
}

// A lock file replaced while quindo takes it: quindo must end up holding
// the file the path names, not the old one (the replacing is done by the
// preloaded library, right after quindo opens the lock file).
TEST_F(SlotsTest, AReplacedLockFileIsTakenAgain) {
  std::string report = tmp + "/report";
  std::string file = lock_file(lock_dir(), "rep");
  env["LD_PRELOAD"] = kReplacer;
  env["QUINDO_TEST_REPLACE"] = file;
  env["QUINDO_TEST_REPLACE_TIMES"] = "3";
  Outcome o = Run({"rep", "1", kRecorder, "report=" + report});
  ASSERT_TRUE(o.exited(0)) << o.describe();
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  bool holds_current = false;
  for (const std::string& fd : Values(Report(report), "fd")) {
    if (atoi(fd.c_str()) > 2 && fd.substr(fd.find(' ') + 1) == id) holds_current = true;
  }
  EXPECT_TRUE(holds_current) << ReadFile(report);

  // Replaced every time: quindo gives up rather than loop.
  env["QUINDO_TEST_REPLACE_TIMES"] = "1000";
  o = Run({"rep", "1", "true"});
  EXPECT_TRUE(o.exited(125)) << o.describe();
  EXPECT_EQ(o.err, "quindo: " + file + ": keeps being replaced\n");
}

TEST_F(SlotsTest, WaitMode) {
  // Waits out a holder that ends after 0.3 s: with a limit, and without.
  struct Case {
    std::vector<std::string> options;
  } runs[] = {{{"-w", "20"}}, {{"--wait"}}, {{"--wait=20.5"}}};
  int n = 0;
  for (const Case& c : runs) {
    std::string name = "w" + std::to_string(n++), ready = tmp + "/" + name;
    Started holder = Quindo({name, "1", kRecorder, "ready=" + ready, "sleep=0.3"});
    ASSERT_TRUE(WaitFor(ready));
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {name, "1", kRecorder, "exit=4"});
    Outcome o = Run(args);
    EXPECT_TRUE(o.exited(4)) << o.describe();
    EXPECT_TRUE(Finish(holder).exited(0));
  }

  // The wait runs out: refused after about the time asked, not at once.
  Hold({}, "held", "1");
  double t0 = now_s();
  Outcome o = Run({"-w", ".3", "held", "1", "true"});
  double took = now_s() - t0;
  EXPECT_TRUE(o.exited(75)) << o.describe();
  EXPECT_EQ(o.err, "quindo: held: already 1 running\n");
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 10.0);

  // Ctrl+C ends a waiting quindo, which held nothing yet.
  std::string ready = tmp + "/never";
  Started waiting = Quindo({"--wait", "held", "1", kRecorder, "ready=" + ready});
  struct timespec ts = {0, 100000000};
  nanosleep(&ts, nullptr);
  ASSERT_TRUE(Signal(waiting.pid, SIGINT));
  EXPECT_TRUE(Finish(waiting).signaled(SIGINT));
  EXPECT_NE(access(ready.c_str(), F_OK), 0);
}

// Another program's lock over the lock file holds the slots it covers, with
// their holder unknown: a run is refused as when COUNT are running. It is no
// waiter: a waiter that gives up behind it says no one waits, and a lock
// over the queue's bytes alone refuses nobody. A waiter behind such a lock
// is still seen.
TEST_F(SlotsTest, AForeignLockIsNoWaiter) {
  if (kFlock) GTEST_SKIP() << "flock() slots: an fcntl lock does not meet them";
  const off_t kTickets = (off_t)1 << 62;  // where the waiters' tickets begin
  struct Case {
    const char* what;
    short type;
    off_t start, len;
    std::vector<std::string> options;
    int status;
    std::string err;
  } cases[] = {
      {"lockf over the whole file", F_WRLCK, 0, 0, {}, 75, "quindo: job: already 3 running\n"},
      {"a read lock over the whole file", F_RDLCK, 0, 0, {}, 75,
       "quindo: job: already 3 running\n"},
      {"a waiter that gives up behind lockf", F_WRLCK, 0, 0, {"-w", ".3"}, 75,
       "quindo: job: already 3 running\n"},
      {"a waiter that gives up behind a read lock", F_RDLCK, 0, 0, {"-w", ".3"}, 75,
       "quindo: job: already 3 running\n"},
      {"a lock over all but the slots", F_WRLCK, 3, 0, {}, 0, ""},
      {"a lock over the queue's bytes", F_WRLCK, kTickets - 1, 0, {}, 0, ""},
      {"a lock over the queue's bytes, a waiter", F_WRLCK, kTickets - 1, 0, {"-w", "5"}, 0, ""},
  };
  for (const Case& c : cases) {
    int fd = Foreign("job", c.type, c.start, c.len);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"job", "3", "true"});
    Outcome o = Run(args);
    EXPECT_TRUE(o.exited(c.status)) << c.what << ": " << o.describe();
    EXPECT_EQ(o.err, c.err) << c.what;
    close(fd);
  }
  // Gone, it leaves the slots free, also to a run that waited behind it.
  EXPECT_TRUE(Free("job", "3"));
  int fd = Foreign("job", F_WRLCK, 0, 0);
  Started behind = Quindo({"-w", "20", "job", "3", "true"});
  KillAtEnd(behind.pid);
  usleep(200000);
  close(fd);
  Outcome o = Finish(behind);
  EXPECT_TRUE(o.exited(0)) << "a waiter behind lockf: " << o.describe();

  // A waiter that joined behind another program's lock over the upper
  // ticket bytes, which the kernel reports before the waiter's own lock.
  Hold({}, "q", "1");
  fd = Foreign("q", F_WRLCK, kTickets + 1000, 0);
  std::string ready = tmp + "/q-ready";
  Started waiter = Quindo({"-w", "20", "q", "1", kRecorder, "ready=" + ready});
  KillAtEnd(waiter.pid);
  // Until its ticket, the first, is held. Asked through the descriptor of
  // the foreign lock: closing another of this process's descriptors of the
  // file would let go of it.
  bool waiting = false;
  for (int i = 0; i < 10000 && !waiting; ++i) {
    struct flock fl = lock_request(F_WRLCK, kTickets, 1);
    ASSERT_EQ(fcntl(fd, F_OFD_GETLK, &fl), 0) << strerror(errno);
    waiting = fl.l_type != F_UNLCK;
    if (!waiting) usleep(1000);
  }
  ASSERT_TRUE(waiting) << "the waiter never took its ticket";
  o = Run({"q", "2", "true"});
  EXPECT_TRUE(o.exited(75)) << o.describe();
  EXPECT_NE(o.err.find("others are waiting"), std::string::npos) << o.err;
  close(fd);
  Signal(waiter.pid, SIGKILL);
  Finish(waiter);
}

// A refusal costs in proportion to the locks held, never to COUNT: at the
// largest COUNT behind a lock to the end of the file, and behind one lock
// over 100 million slots, the answer comes at once. A look per slot would
// take minutes; the bound is far above the milliseconds it takes, so that
// a loaded machine passes.
TEST_F(SlotsTest, NoLookPerSlotBehindALargeLock) {
  if (kFlock) GTEST_SKIP() << "flock() slots are a file each: no one lock holds millions";
  struct Case {
    const char* what;
    bool whole_file;  // lockf to the end of the file, else 100 million slots
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"a lock to the end of the file", true, {"big", "2147483647", "true"}, 75,
       "quindo: big: already 2147483647 running\n"},
      {"a lock to the end of the file, several slots", true,
       {"--slots=2", "big", "2147483647", "true"}, 75, ""},
      {"100 million held slots", false, {"big", "100000000", "true"}, 75,
       "quindo: big: already 100000000 running\n"},
      {"100 million held slots, several", false, {"-s", "3", "big", "100000000", "true"}, 75, ""},
      {"100 million held slots and the next one free", false,
       {"big", "2147483647", "/bin/sh", "-c", "test \"$QUINDO_SLOT\" = 100000000"}, 0, ""},
  };
  for (const Case& c : cases) {
    int fd = open(lock_file(lock_dir(), "big").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct flock fl = lock_request(F_WRLCK, 0, c.whole_file ? 0 : 100000000);
    ASSERT_EQ(fcntl(fd, c.whole_file ? F_SETLK : F_OFD_SETLK, &fl), 0) << strerror(errno);
    double t0 = now_s();
    Outcome o = Run(c.args);
    double took = now_s() - t0;
    EXPECT_TRUE(o.exited(c.status)) << c.what << ": " << o.describe();
    if (!c.err.empty()) {
      EXPECT_EQ(o.err, c.err) << c.what;
    }
    EXPECT_LT(took, 5.0) << c.what;
    close(fd);
  }
}

}  // namespace
