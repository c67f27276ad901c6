// Waiting runs and runs of several slots, as the real quindo keeps them:
// admission in the order of arrival whatever the COUNT, a killed waiter, a
// stream of refused runs beside a waiter, how soon a freed slot is taken
// (even when the sign of its release came before the release), what a
// waiter costs, a lock directory removed under a waiter, --slots=K all or
// none and its messages.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
        struct flock fl = lock_request(F_WRLCK, ((off_t)1 << 62) + t, 1);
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
  // Runs quindo with `args` and its standard error on a pseudo-terminal
  // (its controlling terminal and standard input too, standard output on
  // /dev/null); returns what it wrote there,
  // as the terminal shows it (LF becomes CR LF), and its wait status in
  // *status.
  std::string RunAtTerminal(const std::vector<std::string>& args, int* status) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
    std::string slave = ptsname(master);
    int tty = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(tty, 0) << slave;
    if (tty < 0) return "";
    pid_t pid = StartQuindoWith(kQuindo, env, args, tty, slave.c_str());
    close(tty);
    KillAtEnd(pid);
    std::string shown;
    // Until every descriptor of the terminal is closed (EIO), or 20 s.
    for (int64_t until = mono_ns() + 20000000000LL; mono_ns() < until;) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, (size_t)n);
    }
    close(master);
    waitpid(pid, status, 0);
    Forget(pid);
    return shown;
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
  // Up to 8 s, for a loaded machine; the waiter takes the slot within
  // milliseconds of the release when it is not starved.
  while (mono_ns() - begin < 8000000000LL) {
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
  EXPECT_LT(took, 0.9);  // not at a recheck a second on, even on a loaded machine
  // Behind a waiter too: the time limit ends a wait in the queue.
  Started head = Quindo({"--wait", "timed", "1", "true"});
  KillAtEnd(head.pid);
  ASSERT_TRUE(WaitQueued("timed", 1));
  t0 = mono_ns();
  o = Run({"-w", ".3", "timed", "1", "true"});
  took = (mono_ns() - t0) / 1e9;
  EXPECT_TRUE(o.exited(75)) << o.describe();
  // No slot was free: the same words as a run that does not wait, in
  // Japanese too.
  EXPECT_EQ(o.err, "quindo: timed: already 1 running\n");
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 0.9);  // not at a recheck a second on, even on a loaded machine
  if (access((std::string(QUINDO_LOCALES) + "/ja_JP.UTF-8").c_str(), F_OK) == 0) {
    env["LOCPATH"] = QUINDO_LOCALES;
    env["LANG"] = "ja_JP.UTF-8";
    o = Run({"-w", ".1", "timed", "1", "true"});
    EXPECT_EQ(o.err, "quindo: timed: \xE6\x97\xA2\xE3\x81\xAB 1 "
                     "\xE5\x8B\x95\xE3\x81\x84\xE3\x81\xA6\xE3\x81\x84\xE3\x81\xBE\xE3\x81\x99\xE3\x80\x82\n");
    env.erase("LOCPATH");
    env.erase("LANG");
  }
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
    // Well under the 1 s recheck, with room for a loaded machine (which
    // was seen to take 120 ms to start the waiter's command): a hand-over
    // that waited for the recheck takes a second or more.
    if (ms >= 0 && ms < 500) ++prompt;
  }
  EXPECT_GE(prompt, kTries - 2) << "ms from the holder's end to the waiter's start: " << latencies;
}

// The kernel reports the close of a holder's file before it drops that
// file's locks, so the head of the queue can be woken, look, and still find
// the slot held, with no further sign to come. The test plays the kernel's
// part: it holds the slot itself, gives the sign (a close of another
// descriptor of the file), and only then lets the lock go without closing
// anything. The head must take the slot at once, not at its next recheck a
// second later (nor never). On the byte locks, a release followed by the
// close of a read-only descriptor (as a run that gives back a slot owed to
// the queue makes) must wake it too.
TEST_F(WaitTest, ASlotReleasedAfterItsSignIsTaken) {
  struct Case {
    const char* what;
    bool sign_first;  // the sign before the release, else after it
    int sign_mode;    // how the descriptor that gives the sign is opened
  } cases[] = {
      {"close, then release", true, O_RDWR},
      {"release, then a read-only close", false, O_RDONLY},
  };
  int n = 0;
  for (const Case& c : cases) {
    if (kFlock && c.sign_mode == O_RDONLY) continue;  // flock: a read-only close wakes no one
    std::string name = "sign" + std::to_string(n++), stamp = tmp + "/" + name + ".start";
    int held = TakeSlot(Dir(), name, 0);
    ASSERT_GE(held, 0) << c.what;
    Started waiter = Quindo({"-w", "5", name, "1", kRecorder, "stamp=" + stamp});
    KillAtEnd(waiter.pid);
    ASSERT_TRUE(WaitQueued(name, 1)) << c.what;
    sleep_s(0.2);  // at the head, its first look made, waiting for a sign
    std::string file = lock_file(Dir(), name);
    auto sign = [&] {
      int fd = open(file.c_str(), c.sign_mode | O_CLOEXEC);
      ASSERT_GE(fd, 0) << file;
      close(fd);
    };
    if (c.sign_first) {
      sign();
      sleep_s(0.005);  // the head wakes and finds the slot still held
    }
    int64_t released = mono_ns();
    if (kFlock) {
      ASSERT_EQ(flock(held, LOCK_UN), 0);
    } else {
      struct flock fl = lock_request(F_UNLCK, 0, 1);
      ASSERT_EQ(fcntl(held, F_OFD_SETLK, &fl), 0);
    }
    if (!c.sign_first) sign();
    // The descriptor stays open until the waiter's command has started, so
    // that its close gives no second sign.
    for (int waited = 0; waited < 4000 && access(stamp.c_str(), F_OK) != 0; ++waited) sleep_s(0.001);
    close(held);
    Outcome o = Finish(waiter);
    EXPECT_TRUE(o.exited(0)) << c.what << ": " << o.describe();
    // A second means a recheck: far beyond any delay of a loaded machine
    // between the release and the command's start.
    double ms = (atoll(ReadFile(stamp).c_str()) - released) / 1e6;
    EXPECT_LT(ms, 700) << c.what << ": ms from the release to the waiter's command";
  }
}

// The queue is more than its first ticket: with two waiters for both slots
// of COUNT 2 (one slot held), the first giving up leaves the second owed
// the free slot, and a run that does not wait is still refused for its sake.
TEST_F(WaitTest, TheOwedSlotIsOwedToEveryWaiter) {
  Holder h = Hold({}, "two", "2");
  Started first = Quindo({"-w", "0.3", "-s2", "two", "2", "true"});
  KillAtEnd(first.pid);
  ASSERT_TRUE(WaitQueued("two", 1));
  std::string ready = tmp + "/second";
  Started second = Quindo({"--wait", "-s2", "two", "2", kRecorder, "ready=" + ready});
  KillAtEnd(second.pid);
  ASSERT_TRUE(WaitQueued("two", 2));
  Outcome gave_up = Finish(first);
  EXPECT_TRUE(gave_up.exited(75)) << gave_up.describe();
  EXPECT_EQ(gave_up.err, "quindo: two: 2 of 2 slots needed, 1 free\n");
  ASSERT_TRUE(WaitQueued("two", 1));
  Outcome o = Run({"two", "2", "true"});
  EXPECT_TRUE(o.exited(75)) << o.describe();
  EXPECT_EQ(o.err, "quindo: two: others are waiting for its 2 slots\n");
  EXPECT_NE(access(ready.c_str(), F_OK), 0);
  Release(h);
  o = Finish(second);
  EXPECT_TRUE(o.exited(0)) << o.describe();
}

// Whether others wait is asked of the name, not of the folder: a waiter of
// another name in it refuses no one here, and neither does a lock that
// someone else takes on the folder itself (flock, which quindo's own runs
// take there too), which keeps no waiter past its time limit either.
TEST_F(WaitTest, AWaiterOfAnotherNameOrALockOnTheFolderRefusesNoOne) {
  Holder h = Hold({}, "busy", "1");
  int folder = open(Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(flock(folder, LOCK_EX), 0);
  Outcome o = Run({"free", "1", "true"});
  EXPECT_TRUE(o.exited(0)) << "the folder locked from outside: " << o.describe();
  int64_t begin = mono_ns();
  o = Run({"-w", "0.5", "busy", "1", "true"});
  EXPECT_TRUE(o.exited(75)) << "a waiter, the folder locked from outside: " << o.describe();
  EXPECT_EQ(o.err, "quindo: busy: already 1 running\n");
  EXPECT_LT(mono_ns() - begin, 10000000000LL) << "kept past its time limit";
  close(folder);

  std::string ready = tmp + "/first";
  Started first = Quindo({"-w", "20", "busy", "1", kRecorder, "ready=" + ready});
  KillAtEnd(first.pid);
  ASSERT_TRUE(WaitQueued("busy", 1));
  o = Run({"free", "1", "true"});
  EXPECT_TRUE(o.exited(0)) << "beside a waiter of another name: " << o.describe();
  EXPECT_NE(access(ready.c_str(), F_OK), 0);
  Release(h);
  o = Finish(first);
  EXPECT_TRUE(o.exited(0)) << o.describe();
}

// A waiter costs nothing while nothing changes: over a 1.5 s -w behind a
// holder it wakes a few times (a recheck a second, the time limit), not
// every few milliseconds. Counted by the kernel: the voluntary context
// switches and the CPU of the waiter, with a wide margin for a loaded
// machine (a waiter that woke every 2 ms would make some 750 switches).
TEST_F(WaitTest, ATimedWaitSleeps) {
  Hold({}, "idle", "1");
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"-w", "1.5", "idle", "1", "true"}},
      {{"-w", "1.5", "-s", "2", "idle", "3", "true"}},
  };
  Hold({}, "idle", "3");
  Hold({}, "idle", "3");
  for (const Case& c : cases) {
    struct rusage before, after;
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &before), 0);
    Outcome o = Run(c.args);
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &after), 0);
    EXPECT_TRUE(o.exited(75)) << o.describe();
    long switches = after.ru_nvcsw - before.ru_nvcsw;
    double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                 (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                 ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                  (after.ru_stime.tv_usec - before.ru_stime.tv_usec)) / 1e6;
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_LT(switches, 150) << where;
    EXPECT_LT(cpu, 0.1) << where;
  }
}

// At a terminal a waiting run says so on one line, written again in place
// a few times a second at most: how long it has waited and how long it may
// still wait. The line is erased before the run's last word, or before its
// command's output. With -q nothing; and nothing when standard error is not
// a terminal (every other test of a waiter sees its standard error whole).
TEST_F(WaitTest, AWaiterAtATerminalShowsWhatItWaitsFor) {
  const std::string kErase = "\r\033[K";
  Hold({}, "tty", "1");
  int status = -1;
  int64_t t0 = mono_ns();
  std::string shown = RunAtTerminal({"-w", "1.6", "tty", "1", "true"}, &status);
  double took = (mono_ns() - t0) / 1e9;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 75) << status;
  const std::string first = "\rquindo: tty: waiting for a slot (0 s so far, 2 s left)\033[K";
  EXPECT_EQ(shown.substr(0, first.size()), first) << ::testing::PrintToString(shown);
  std::string last = kErase + "quindo: tty: already 1 running\r\n";
  ASSERT_GE(shown.size(), last.size());
  EXPECT_EQ(shown.substr(shown.size() - last.size()), last) << ::testing::PrintToString(shown);
  int lines = 0;
  for (size_t at = 0; (at = shown.find("waiting for a slot", at)) != std::string::npos; ++at) ++lines;
  EXPECT_GE(lines, 2) << ::testing::PrintToString(shown);
  EXPECT_LE(lines, 1 + took * 4) << ::testing::PrintToString(shown);
  EXPECT_NE(shown.find("(1 s so far, 1 s left)"), std::string::npos) << ::testing::PrintToString(shown);

  shown = RunAtTerminal({"-q", "-w", "0.6", "tty", "1", "true"}, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 75) << status;
  EXPECT_EQ(shown, "");

  // Without a limit, and admitted: the command's words start on a clean line.
  std::string ready = tmp + "/tty2";
  Started holder = Quindo({"tty2", "1", kRecorder, "ready=" + ready, "sleep=0.8"});
  ASSERT_TRUE(WaitFor(ready));
  shown = RunAtTerminal({"--wait", "tty2", "1", "/bin/sh", "-c", "echo hello >&2"}, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string open_ended = "\rquindo: tty2: waiting for a slot (0 s so far)\033[K";
  EXPECT_EQ(shown.substr(0, open_ended.size()), open_ended) << ::testing::PrintToString(shown);
  EXPECT_EQ(shown.find(" left"), std::string::npos) << ::testing::PrintToString(shown);
  last = kErase + "hello\r\n";
  ASSERT_GE(shown.size(), last.size());
  EXPECT_EQ(shown.substr(shown.size() - last.size()), last) << ::testing::PrintToString(shown);
  EXPECT_TRUE(Finish(holder).exited(0));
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
  // flock() holds a descriptor per slot: the most slots need more than the
  // soft limit of 1024 descriptors that most users start with. The limit
  // is raised (up to the hard one) for the runs, as a user would.
  struct rlimit files;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const struct rlimit before = files;
  const rlim_t kNeeded = 1024 + 64;
  if (kFlock && files.rlim_cur < kNeeded) {
    files.rlim_cur = files.rlim_max < kNeeded ? files.rlim_max : kNeeded;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  for (const Case& c : cases) {
    if (kFlock && c.args[0] == "--slots=1024" && files.rlim_cur < kNeeded) {
      printf("skipping --slots=1024: the hard limit of descriptors is under %lu\n",
             (unsigned long)kNeeded);
      continue;
    }
    Outcome o = Run(c.args);
    EXPECT_TRUE(o.exited(c.status)) << ::testing::PrintToString(c.args) << ": " << o.describe();
    EXPECT_EQ(o.err, c.err) << ::testing::PrintToString(c.args);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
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

// flock: a run of --slots=2 that took slot 0 and then lost the race for
// slot 1 gives slot 0 back before it looks again, so that it takes 0 and 2,
// never three slots (0 kept, then 2 and 3) nor refuses itself with its own
// slot 0. The race is lost on purpose: a preloaded library takes slot 1
// just before the run does.
TEST_F(WaitTest, ARunThatLosesARaceForASlotKeepsNoneOfTheOthers) {
  if (!kFlock) GTEST_SKIP() << "the byte locks take K slots with no race between them";
  struct Case {
    std::string count;
  } cases[] = {{"3"}, {"4"}};
  for (const Case& c : cases) {
    std::string name = "race" + c.count, ready = tmp + "/" + name, report = ready + ".report";
    env["LD_PRELOAD"] = QUINDO_REPLACER;
    env["QUINDO_TEST_STEAL"] = Dir() + "/" + name + ".lock.1";
    Started run = Quindo({"-s", "2", name, c.count, kRecorder, "report=" + report,
                          "ready=" + ready, "sleep=30"});
    KillAtEnd(run.pid);
    env.erase("LD_PRELOAD");
    env.erase("QUINDO_TEST_STEAL");
    bool started = false;
    for (int waited = 0; waited < 20000 && !started; waited += 2) {
      started = access(ready.c_str(), F_OK) == 0;
      siginfo_t info = {};
      if (!started && waitid(P_PID, run.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == run.pid) {
        break;  // it ended (refused): Finish collects it
      }
      if (!started) sleep_s(0.002);
    }
    if (!started) {
      ADD_FAILURE() << "COUNT " << c.count << ": " << ReadFile(run.err_file);
      Finish(run);
      continue;
    }
    std::multimap<std::string, std::string> r = Report(report);
    pid_t command = Values(r, "pid").empty() ? -1 : (pid_t)atol(Values(r, "pid")[0].c_str());
    if (command > 0) KillAtEnd(command);
    std::vector<std::string> slot;
    for (const std::string& e : Values(r, "env")) {
      if (e.rfind("QUINDO_SLOT=", 0) == 0) slot.push_back(e);
    }
    EXPECT_EQ(slot, std::vector<std::string>{"QUINDO_SLOT=0,2"}) << "COUNT " << c.count;
    int held = 0;
    for (int i = 0; i < atoi(c.count.c_str()); ++i) held += i != 1 && SlotHeld(name, i);
    EXPECT_EQ(held, 2) << "COUNT " << c.count << ": slots held besides the stolen one";
    if (command > 0) Signal(command, SIGKILL);
    Finish(run);
    if (command > 0) Forget(command);  // reaped by quindo: its id may be reused
  }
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
