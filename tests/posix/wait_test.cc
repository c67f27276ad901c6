// Waiting runs and runs of several slots, as the real quindo keeps them:
// admission in the order of arrival whatever the COUNT, a killed waiter, a
// stream of refused runs beside a waiter, how soon a freed slot is taken, a
// lock directory removed under a waiter, --slots=K all or none and its
// messages.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "tests/posix/harness.h"

namespace {

int64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void sleep_s(double s) {
  struct timespec ts = {(time_t)s, (long)((s - (time_t)s) * 1e9)};
  nanosleep(&ts, nullptr);
}

class WaitTest : public PosixTest {
 protected:
  // A run of `name` that holds its slot until the test kills its command.
  // Ends a holder: its command killed, quindo reaped.
  void Release(const Holder& h) {
    Signal(h.command, SIGKILL);
    Finish(h.quindo);
    Forget(h.command);
  }
  // A waiting run whose command appends `tag` to `order`.
  Started Waiter(const std::vector<std::string>& options, const std::string& name,
                 const std::string& count, const std::string& tag, const std::string& order) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {name, count, "/bin/sh", "-c", "echo " + tag + " >> " + order});
    Started s = Quindo(args);
    KillAtEnd(s.pid);
    return s;
  }
  bool SlotHeld(const std::string& enc, int slot) { return PosixTest::SlotHeld(Dir(), enc, slot); }
  // How many runs wait in the queue of `enc`, asked from outside as the
  // back end keeps it: tickets are bytes from 2^62 up of the lock file, or
  // the files ENC.wait.T, held while their runs wait.
  int Queued(const std::string& enc, int up_to) {
    std::string base = Dir() + "/" + enc;
    int n = 0;
    if (!kFlock) {
      int fd = open((base + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 0;
      for (int t = 0; t < up_to; ++t) {
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = ((off_t)1 << 62) + t;
        fl.l_len = 1;
        if (fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) ++n;
      }
      close(fd);
      return n;
    }
    for (int t = 0; t < up_to; ++t) {
      int fd = open((base + ".wait." + std::to_string(t)).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) ++n;
      close(fd);
    }
    return n;
  }
  // Waits (at most 20 s) until `n` runs wait in the queue of `enc`.
  bool WaitQueued(const std::string& enc, int n) {
    for (int waited = 0; waited < 20000; waited += 2) {
      if (Queued(enc, n + 8) == n) return true;
      sleep_s(0.002);
    }
    return false;
  }
  // The lock directory the runs of this test use: lock_dir() unless the
  // test moved them to a private place.
  std::string Dir() const { return private_dir_.empty() ? lock_dir() : private_dir_; }
  std::string private_dir_;
};

// Waiters are admitted in the order they came, those of COUNT 2 among those
// of COUNT 1 too: none of COUNT 2 takes the free second slot while one of
// COUNT 1 ahead of it waits. A waiter killed in the queue, the head among
// them, blocks no one.
TEST_F(WaitTest, ArrivalOrderAcrossCountsAndKilledWaiters) {
  const int kWaiters = 24;
  std::string order = tmp + "/order";
  Holder h = Hold({}, "fifo", "1");
  std::vector<Started> waiters;
  std::string expected;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(Waiter({"--wait"}, "fifo", i % 3 == 1 ? "2" : "1", std::to_string(i), order));
    // Each has joined the queue before the next starts: that is the order.
    ASSERT_TRUE(WaitQueued("fifo", i + 1)) << "waiter " << i << " never joined the queue";
  }
  sleep_s(0.1);
  EXPECT_EQ(ReadFile(order), "") << "a waiter of COUNT 2 overtook the head of COUNT 1";
  std::vector<bool> killed(kWaiters, false);
  // Ctrl+C (SIGINT) ends one in the middle at once as well.
  for (int i : {0, 5, 6, 13}) {
    int sig = i == 6 ? SIGINT : SIGKILL;
    ASSERT_TRUE(Signal(waiters[i].pid, sig));
    EXPECT_TRUE(Finish(waiters[i]).signaled(sig)) << "waiter " << i;
    killed[i] = true;
  }
  for (int i = 0; i < kWaiters; ++i) {
    if (!killed[i]) expected += std::to_string(i) + "\n";
  }
  Release(h);
  for (int i = 0; i < kWaiters; ++i) {
    if (killed[i]) continue;
    Outcome o = Finish(waiters[i]);
    EXPECT_TRUE(o.exited(0)) << "waiter " << i << ": " << o.describe();
  }
  // Those of COUNT 1 share slot 0, so their commands run one after another
  // in the order of the queue; one of COUNT 2 may run beside another and
  // write its line out of turn, so of those only their presence is checked
  // (that none overtook is checked above).
  std::vector<std::string> got_1, want_1, got_all, want_all;
  for (int pass = 0; pass < 2; ++pass) {
    std::string all = pass == 0 ? ReadFile(order) : expected;
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = all.substr(at, nl - at);
      (pass == 0 ? got_all : want_all).push_back(line);
      if (atoi(line.c_str()) % 3 != 1) (pass == 0 ? got_1 : want_1).push_back(line);
    }
  }
  EXPECT_EQ(got_1, want_1) << ReadFile(order);
  std::sort(got_all.begin(), got_all.end());
  std::sort(want_all.begin(), want_all.end());
  EXPECT_EQ(got_all, want_all) << ReadFile(order);
}

// A stream of runs that do not wait, each holding the slot a while, never
// starves a waiter: while it waits they are refused, with their own line.
TEST_F(WaitTest, RefusedRunsDoNotStarveAWaiter) {
  Holder h = Hold({}, "stream", "1");
  std::string ready = tmp + "/waiter-ready";
  Started waiter = Quindo({"-w", "20", "stream", "1", kRecorder, "ready=" + ready});
  KillAtEnd(waiter.pid);
  ASSERT_TRUE(WaitQueued("stream", 1));
  // The stream begins before the holder ends and goes on after: the waiter
  // must start while it still flows.
  std::vector<Started> stream;
  bool released = false, started = false;
  int64_t begin = mono_ns();
  while (mono_ns() - begin < 3000000000LL) {
    for (int i = 0; i < 4; ++i) {
      stream.push_back(Quindo({"stream", "1", kRecorder, "sleep=0.03"}));
      KillAtEnd(stream.back().pid);
    }
    sleep_s(0.005);
    if (!released && mono_ns() - begin > 300000000LL) {
      Release(h);
      released = true;
    }
    if (released && access(ready.c_str(), F_OK) == 0) {
      started = true;
      break;
    }
  }
  EXPECT_TRUE(started) << "the waiter was starved by runs that do not wait";
  Outcome w = Finish(waiter);
  EXPECT_TRUE(w.exited(0)) << w.describe();
  int others = 0;
  for (const Started& s : stream) {
    Outcome o = Finish(s);
    if (o.exited(75) && o.err == "quindo: stream: others are waiting for its 1 slot\n") {
      ++others;
    } else {
      EXPECT_TRUE(o.exited(0) || (o.exited(75) && o.err == "quindo: stream: already 1 running\n"))
          << o.describe();
    }
  }
  // Refused while the holder held ("already") or while the waiter was owed
  // the slot ("others"): never admitted ahead of the waiter (checked above).
  (void)others;

  // Refused for the waiter's sake: -q silences it, -E gives the status.
  Holder again = Hold({}, "owed", "1");
  Started head = Quindo({"--wait", "owed", "1", "true"});
  KillAtEnd(head.pid);
  ASSERT_TRUE(WaitQueued("owed", 1));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"owed", "3", "true"}, 75, "quindo: owed: others are waiting for its 3 slots\n"},
      {{"-q", "owed", "3", "true"}, 75, ""},
      {{"-E", "9", "owed", "3", "true"}, 9, "quindo: owed: others are waiting for its 3 slots\n"},
      {{"owed", "1", "true"}, 75, "quindo: owed: already 1 running\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_TRUE(o.exited(c.status)) << ::testing::PrintToString(c.args) << ": " << o.describe();
    EXPECT_EQ(o.err, c.err) << ::testing::PrintToString(c.args);
  }
  Release(again);
  EXPECT_TRUE(Finish(head).exited(0));
}

// -w .3 gives up after 0.3 s, not a whole second; a freed slot is taken by
// the waiter at once (most of several tries within 50 ms of the holder's
// end; polling every 100 ms or more would miss that).
TEST_F(WaitTest, WaitTiming) {
  Holder h = Hold({}, "timed", "1");
  int64_t t0 = mono_ns();
  Outcome o = Run({"-w", ".3", "timed", "1", "true"});
  double took = (mono_ns() - t0) / 1e9;
  EXPECT_TRUE(o.exited(75)) << o.describe();
  EXPECT_EQ(o.err, "quindo: timed: already 1 running\n");
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 0.6);
  // Behind a waiter too: the time limit ends a wait in the queue.
  Started head = Quindo({"--wait", "timed", "1", "true"});
  KillAtEnd(head.pid);
  ASSERT_TRUE(WaitQueued("timed", 1));
  t0 = mono_ns();
  o = Run({"-w", ".3", "timed", "1", "true"});
  took = (mono_ns() - t0) / 1e9;
  EXPECT_TRUE(o.exited(75)) << o.describe();
  EXPECT_EQ(o.err, "quindo: timed: others are waiting for its 1 slot\n");
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 0.6);
  Release(h);
  EXPECT_TRUE(Finish(head).exited(0));

  const int kTries = 7;
  int prompt = 0;
  std::string latencies;
  for (int i = 0; i < kTries; ++i) {
    std::string name = "soon" + std::to_string(i), end = tmp + "/end" + std::to_string(i),
                start = tmp + "/start" + std::to_string(i);
    Started holder = Quindo({name, "1", kRecorder, "ready=" + end + ".ready", "sleep=0.25", "stamp=" + end});
    ASSERT_TRUE(WaitFor(end + ".ready"));
    Outcome w = Run({"--wait", name, "1", kRecorder, "stamp=" + start});
    EXPECT_TRUE(w.exited(0)) << w.describe();
    EXPECT_TRUE(Finish(holder).exited(0));
    double ms = (atoll(ReadFile(start).c_str()) - atoll(ReadFile(end).c_str())) / 1e6;
    latencies += std::to_string(ms) + " ";
    if (ms >= 0 && ms < 50) ++prompt;
  }
  EXPECT_GE(prompt, kTries - 2) << "ms from the holder's end to the waiter's start: " << latencies;
}

// The private lock directory removed under a waiter: it makes the directory
// anew and takes a slot there (the holder still holds its lock on the
// removed file: the gate is split). A folder given by --dir or QUINDO_DIR is
// the user's to make: its waiter ends instead.
TEST_F(WaitTest, AWaiterOutlivesItsRemovedDirectory) {
  if (!PrivatePlaces()) GTEST_SKIP() << "needs root: a mount namespace of its own";
  private_dir_ = system_path("/run/quindo");
  Holder h = Hold({}, "gone", "1");
  std::string ready = tmp + "/after";
  Started waiter = Quindo({"--wait", "gone", "1", kRecorder, "ready=" + ready});
  KillAtEnd(waiter.pid);
  ASSERT_TRUE(WaitQueued("gone", 1));
  // The waiter may make its new lock file while rm still works on the
  // folder, which rm then cannot remove: again, as a user would.
  bool removed = false;
  for (int i = 0; i < 10 && !removed; ++i) {
    removed = system(("rm -rf '" + Dir() + "' 2>/dev/null").c_str()) == 0;
  }
  ASSERT_TRUE(removed);
  EXPECT_TRUE(WaitFor(ready));
  Outcome o = Finish(waiter);
  EXPECT_TRUE(o.exited(0)) << o.describe();
  EXPECT_TRUE(Signal(h.command, 0)) << "the holder should still run";
  Release(h);
}

TEST_F(WaitTest, SlotsOptionAndItsMessages) {
  Hold({"-s", "2"}, "k", "5");  // slots 0 and 1
  Hold({}, "k", "5");            // slot 2
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-s", "2", "k", "5", "true"}, 0, ""},
      {{"--slots=+2", "k", "5", "true"}, 0, ""},
      {{"-s", "3", "k", "5", "true"}, 75, "quindo: k: 3 of 5 slots needed, 2 free\n"},
      {{"-q", "-s3", "k", "5", "true"}, 75, ""},
      {{"-s", "4", "k", "4", "true"}, 75, "quindo: k: 4 of 4 slots needed, 1 free\n"},
      {{"-s", "1", "k", "3", "true"}, 75, "quindo: k: already 3 running\n"},
      {{"-s", "3", "k", "2", "true"}, 125,
       "quindo: --slots=3 is more than COUNT 2\nTry 'quindo --help' for more information.\n"},
      {{"-s", "0", "k", "2", "true"}, 125,
       "quindo: invalid number of slots (1 to COUNT, at most 1024) '0'\n"
       "Try 'quindo --help' for more information.\n"},
      {{"--slots=1025", "k", "2000", "true"}, 125,
       "quindo: invalid number of slots (1 to COUNT, at most 1024) '1025'\n"
       "Try 'quindo --help' for more information.\n"},
      {{"--slots", "x", "k", "5", "true"}, 125,
       "quindo: invalid number of slots (1 to COUNT, at most 1024) 'x'\n"
       "Try 'quindo --help' for more information.\n"},
      {{"--slots=1024", "big", "2000", "true"}, 0, ""},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_TRUE(o.exited(c.status)) << ::testing::PrintToString(c.args) << ": " << o.describe();
    EXPECT_EQ(o.err, c.err) << ::testing::PrintToString(c.args);
  }
  if (access((std::string(QUINDO_LOCALES) + "/ja_JP.UTF-8").c_str(), F_OK) != 0) {
    printf("skipping the Japanese lines: no ja_JP.UTF-8 locale was made\n");
    return;
  }
  env["LOCPATH"] = QUINDO_LOCALES;
  env["LANG"] = "ja_JP.UTF-8";
  Outcome o = Run({"-s", "3", "k", "5", "true"});
  EXPECT_EQ(o.err, "quindo: k: 5 中 3 個必要ですが、空きは 2 個です。\n");
  Started waiter = Quindo({"--wait", "k", "3", "true"});
  KillAtEnd(waiter.pid);
  ASSERT_TRUE(WaitQueued("k", 1));
  o = Run({"k", "6", "true"});
  EXPECT_TRUE(o.exited(75)) << o.describe();
  EXPECT_EQ(o.err, "quindo: k: 6 個の枠を待っている起動があります。\n");
  Signal(waiter.pid, SIGKILL);
  Finish(waiter);
}

// A waiter of --slots=3 with 2 free holds neither of them while it waits,
// and one of --slots=1 behind it does not overtake it.
TEST_F(WaitTest, AWaiterForKHoldsNoneAndIsNotOvertaken) {
  Holder h = Hold({"-s", "6"}, "big", "8");
  std::string ready_big = tmp + "/big", ready_small = tmp + "/small";
  Started big = Quindo({"--wait", "-s", "3", "big", "8", kRecorder, "ready=" + ready_big});
  KillAtEnd(big.pid);
  ASSERT_TRUE(WaitQueued("big", 1));
  Started small = Quindo({"--wait", "big", "8", kRecorder, "ready=" + ready_small});
  KillAtEnd(small.pid);
  ASSERT_TRUE(WaitQueued("big", 2));
  sleep_s(0.3);
  EXPECT_FALSE(SlotHeld("big", 6));
  EXPECT_FALSE(SlotHeld("big", 7));
  EXPECT_TRUE(SlotHeld("big", 5));
  EXPECT_NE(access(ready_small.c_str(), F_OK), 0) << "a run of one slot overtook the head";
  EXPECT_NE(access(ready_big.c_str(), F_OK), 0);
  Release(h);
  EXPECT_TRUE(Finish(big).exited(0));
  EXPECT_TRUE(Finish(small).exited(0));
}

// 1,000 gates at once, each taking a random 1 to 4 of 16 slots, a third of
// them waiting: never more than 16 slots' worth of commands at once, and a
// refused run left nothing held (a run of all 16 gets them afterwards).
TEST_F(WaitTest, AllOrNoneUnderContention) {
  const int kGates = 1000;
  std::string inside = tmp + "/inside";
  std::mt19937 random(12345);
  std::vector<Started> gates;
  std::vector<int> wants;
  for (int i = 0; i < kGates; ++i) {
    int k = 1 + (int)(random() % 4);
    std::vector<std::string> args;
    if (i % 3 == 0) args.push_back("--wait");
    args.insert(args.end(), {"-s", std::to_string(k), "pool", "16", kRecorder,
                             "weight=" + std::to_string(k), "inside=" + inside, "sleep=0.01"});
    gates.push_back(Quindo(args));
    KillAtEnd(gates.back().pid);
    wants.push_back(k);
  }
  int ran = 0;
  for (int i = 0; i < kGates; ++i) {
    Outcome o = Finish(gates[i]);
    if (o.exited(0)) {
      ++ran;
      continue;
    }
    ASSERT_NE(i % 3, 0) << "a waiting gate: " << o.describe();
    ASSERT_TRUE(o.exited(75)) << o.describe();
    std::string k = std::to_string(wants[i]);
    bool known = o.err == "quindo: pool: others are waiting for its 16 slots\n" ||
                 (wants[i] == 1 ? o.err == "quindo: pool: already 16 running\n"
                                : o.err.rfind("quindo: pool: " + k + " of 16 slots needed, ", 0) == 0);
    EXPECT_TRUE(known) << o.err;
  }
  long now = -1, max = -1;
  ASSERT_EQ(sscanf(ReadFile(inside).c_str(), "%ld %ld", &now, &max), 2);
  EXPECT_EQ(now, 0);
  EXPECT_LE(max, 16);
  EXPECT_GE(max, 4) << "no contention: the storm was too slow to test anything";
  EXPECT_GE(ran, kGates / 3);
  Outcome all = Run({"-s", "16", "pool", "16", "true"});
  EXPECT_TRUE(all.exited(0)) << all.describe();
}

}  // namespace
