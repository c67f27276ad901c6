// quindo --list against the real binary: the fields of each holder, the pid
// after quindo is killed, nothing held, dead holders and torn records never
// shown, a shared --dir, the JSON document, a storm of runs, and a listing
// that cannot be read.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include "tests/posix/harness.h"

namespace {

// The header when no user name is longer than `user` bytes.
std::string Header(size_t user) {
  std::string pad = user > 4 ? std::string(user - 4, ' ') : "";
  return " SLOT      PID USER" + pad + " STARTED                 ELAPSED COMMAND\n";
}
const std::string kHeader = Header(4);  // nothing held

int64_t wall() { return (int64_t)time(nullptr); }

// One line of the table.
struct Row {
  int slot = -1;
  long pid = -1;
  std::string user, started, elapsed, command;
};

std::vector<Row> Rows(const std::string& out, std::string* header) {
  std::vector<Row> rows;
  static const std::regex line(R"(^ *(\d+) +(\d+) (\S+) +(\S+) +(\S+) (.*)$)");
  size_t start = 0;
  bool first = true;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string l = out.substr(start, end - start);
    start = end + 1;
    if (first) {
      *header = l + "\n";
      first = false;
      continue;
    }
    std::smatch m;
    Row r;
    if (std::regex_match(l, m, line)) {
      r.slot = std::stoi(m[1]);
      r.pid = std::stol(m[2]);
      r.user = m[3];
      r.started = m[4];
      r.elapsed = m[5];
      r.command = m[6];
    } else {
      r.command = "UNPARSED: " + l;
    }
    rows.push_back(r);
  }
  return rows;
}

// The local time of an ISO 8601 "YYYY-MM-DDTHH:MM:SS", or -1.
int64_t Parse(const std::string& iso) {
  struct tm tm = {};
  const char* end = strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end || *end) return -1;
  tm.tm_isdst = -1;
  return (int64_t)mktime(&tm);
}

std::string Me() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : std::to_string(geteuid());
}

class ListTest : public PosixTest {
 protected:
  // A holder whose command carries `more` after a "--".
  Holder Hold(const std::vector<std::string>& options, const std::string& name,
              const std::string& count, const std::vector<std::string>& more = {}) {
    std::vector<std::string> rest = {"--"};
    rest.insert(rest.end(), more.begin(), more.end());
    return PosixTest::Hold(options, name, count, rest);
  }
  // The command of a holder as the listing shows it.
  std::string Shown(int tag, const std::string& rest) {
    std::string t = std::to_string(tag);
    return kRecorder + " report=" + tmp + "/holder." + t + " ready=" + tmp + "/holder-ready." + t +
           " sleep=60 --" + rest;
  }
  // Ends a holder, and waits until its command has let go of its files: a
  // killed process closes them before it becomes a zombie (Linux).
  void End(Holder& h) {
    Signal(h.command, SIGKILL);
    Signal(h.quindo.pid, SIGKILL);
    Finish(h.quindo);
    std::string stat = "/proc/" + std::to_string(h.command) + "/stat";
    for (int i = 0; i < 5000; ++i) {
      std::string s = ReadFile(stat);
      size_t paren = s.rfind(')');
      if (s.empty() || (paren != std::string::npos && s.compare(paren, 4, ") Z ") == 0)) break;
      usleep(1000);
    }
    Forget(h.command);
  }
  // The file that holds slot 0's record: its lock file (with flock(), slot
  // 0's).
  std::string RecordFile(const std::string& enc) { return lock_file(lock_dir(), enc); }
};

TEST_F(ListTest, EachHolderWithItsFields) {
  int64_t before = wall();
  Holder pass = Hold({}, "job", "3", {"a b", "it's", "$x", "two\nlines", ""});
  Holder exec = Hold({"--exec"}, "job", "3");
  Holder close = Hold({"--close"}, "job", "3", {"-o"});
  Outcome o = Run({"--list", "job"});
  int64_t after = wall();
  ASSERT_TRUE(o.exited(0)) << o.describe();
  EXPECT_EQ(o.err, "");
  std::string header;
  std::vector<Row> rows = Rows(o.out, &header);
  EXPECT_EQ(header, Header(Me().size()));
  ASSERT_EQ(rows.size(), 3u) << o.out;
  struct Want {
    long pid;
    std::string command;
  } want[] = {
      {pass.quindo.pid, Shown(0, " 'a b' 'it'\\''s' '$x' $'two\\nlines' ''")},
      {exec.quindo.pid, Shown(1, "")},  // quindo became the command
      {close.quindo.pid, Shown(2, " -o")},
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].slot, i);
    EXPECT_EQ(rows[i].pid, want[i].pid) << i;
    EXPECT_EQ(rows[i].user, Me());
    int64_t started = Parse(rows[i].started);
    EXPECT_GE(started, before - 1) << rows[i].started;
    EXPECT_LE(started, after + 1) << rows[i].started;
    EXPECT_TRUE(std::regex_match(rows[i].elapsed, std::regex(R"(\d\d:\d\d)"))) << rows[i].elapsed;
    EXPECT_EQ(rows[i].command, want[i].command);
  }
  EXPECT_EQ(exec.command, exec.quindo.pid);

  // Without NAME: one line per name that has a holder.
  Hold({}, "other one", "2");
  o = Run({"-l"});
  ASSERT_TRUE(o.exited(0)) << o.describe();
  EXPECT_EQ(o.out, "NAME HELD COUNT\njob 3 3\n'other one' 1 2\n");

  // A run of several slots is listed once for each of them.
  Holder wide = Hold({"--slots=2", "--close"}, "wide", "4");
  rows = Rows(Run({"--list", "wide"}).out, &header);
  ASSERT_EQ(rows.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rows[i].slot, i);
    EXPECT_EQ(rows[i].pid, wide.quindo.pid);
  }
}

// In the default mode the command holds the slot after quindo is killed:
// its pid is shown then; quindo's, while quindo lives.
TEST_F(ListTest, AfterKillNineOfQuindoTheCommandsPid) {
  Holder h = Hold({}, "job", "1");
  std::string header;
  std::vector<Row> rows = Rows(Run({"--list", "job"}).out, &header);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, h.quindo.pid);
  ASSERT_TRUE(Signal(h.quindo.pid, SIGKILL));
  EXPECT_TRUE(Finish(h.quindo).signaled(SIGKILL));
  rows = Rows(Run({"--list", "job"}).out, &header);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, h.command);
  EXPECT_EQ(rows[0].slot, 0);
  // The command's end frees the slot, and the record is gone from the list.
  ASSERT_TRUE(Signal(h.command, SIGKILL));
  for (int i = 0; i < 2000 && !Rows(Run({"-l", "job"}).out, &header).empty(); ++i) usleep(1000);
  EXPECT_TRUE(Rows(Run({"-l", "job"}).out, &header).empty());
}

// Status 0 and the header alone when nothing is held, also when the records
// of ended runs are still in the file: the lock decides, not the record.
TEST_F(ListTest, NothingHeldAndEndedHolders) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--list", "job"}, kHeader},
      {{"--list"}, "NAME HELD COUNT\n"},
      {{"--list", "--json", "job"}, "{\"name\": \"job\", \"holders\": []}\n"},
      {{"--list", "--json"}, "{\"names\": []}\n"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      Outcome o = Run(c.args);
      EXPECT_TRUE(o.exited(0)) << o.describe();
      EXPECT_EQ(o.out, c.out) << ::testing::PrintToString(c.args) << " round " << round;
    }
    if (round == 1) break;
    ASSERT_TRUE(Run({"job", "2", "true"}).exited(0));
    Holder h = Hold({}, "job", "2");
    End(h);
    // Ended by SIGKILL too, its record left behind.
    struct stat st;
    ASSERT_EQ(stat(RecordFile("job").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
  }
}

// A record that does not match its checksum is never shown, even while its
// slot is held.
TEST_F(ListTest, TornRecordNeverShown) {
  Hold({}, "job", "1");
  std::string header;
  ASSERT_EQ(Rows(Run({"-l", "job"}).out, &header).size(), 1u);
  int fd = open(RecordFile("job").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned char byte;
  const off_t at = 60 + 3;  // the first byte of the command, after "job"
  ASSERT_EQ(pread(fd, &byte, 1, at), 1);
  unsigned char changed = byte ^ 0x20;
  ASSERT_EQ(pwrite(fd, &changed, 1, at), 1);
  Outcome o = Run({"-l", "job"});
  EXPECT_TRUE(o.exited(0)) << o.describe();
  EXPECT_EQ(o.out, kHeader);
  ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
  close(fd);
  EXPECT_EQ(Rows(Run({"-l", "job"}).out, &header).size(), 1u);
}

// The region an earlier holder of a slot left behind is never shown while
// a new holder has the slot but no record of its own yet (taken here from
// outside, on the slot alone): only the record's own lock says held. The
// holder of the next slot is shown as ever.
TEST_F(ListTest, EarlierHoldersRecordNeverShownUnderANewHolder) {
  ASSERT_TRUE(Run({"job", "2", "true"}).exited(0));  // leaves slot 0's record
  struct stat st;
  ASSERT_EQ(stat(RecordFile("job").c_str(), &st), 0);
  ASSERT_GT(st.st_size, 0);
  int slot0 = TakeSlot(lock_dir(), "job", 0);
  ASSERT_GE(slot0, 0) << strerror(errno);
  Holder h = Hold({}, "job", "2");
  Outcome o = Run({"--list", "job"});
  std::string header;
  std::vector<Row> rows = Rows(o.out, &header);
  ASSERT_EQ(rows.size(), 1u) << o.out;
  EXPECT_EQ(rows[0].slot, 1);
  EXPECT_EQ(rows[0].pid, h.quindo.pid);
  EXPECT_EQ(Run({"--list"}).out, "NAME HELD COUNT\njob 1 2\n");
  close(slot0);
}

// Another program's lock over the lock file (lockf: to its end) never
// brings back the record of a run that ended: a record is held only by a
// lock of a record's shape.
TEST_F(ListTest, AForeignLockRevivesNoEndedRun) {
  Started ended = Quindo({"job", "2", kRecorder, "--", "ended-run"});
  ASSERT_TRUE(Finish(ended).exited(0));
  int fd = open(RecordFile("job").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_GT(lseek(fd, 0, SEEK_END), 0) << "no record left behind";
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  ASSERT_EQ(lockf(fd, F_TLOCK, 0), 0) << strerror(errno);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--list", "job"}, {"--list"}, {"--list", "--json", "job"}, {"--list", "--json"}}) {
    Outcome o = Run(args);
    std::string where = ::testing::PrintToString(args);
    EXPECT_TRUE(o.exited(0)) << where << ": " << o.describe();
    EXPECT_EQ(o.out.find("ended-run"), std::string::npos) << where << ": " << o.out;
    if (args.size() == 2 && args[1] == "job") {
      std::string header;
      for (const Row& r : Rows(o.out, &header)) EXPECT_NE(r.pid, ended.pid) << o.out;
    }
  }
  close(fd);
}

// A record that fills its whole region (its command cut) leaves the
// records of the slots beside it whole.
TEST_F(ListTest, AFullRegionLeavesItsNeighboursWhole) {
  std::string x(3000, 'x');  // more than a region's 2,048 bytes
  Hold({}, "job", "3");
  Hold({}, "job", "3", {x});
  Hold({}, "job", "3");
  std::string header;
  std::vector<Row> rows = Rows(Run({"--list", "job"}).out, &header);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].command, Shown(0, ""));
  EXPECT_EQ(rows[2].command, Shown(2, ""));
  std::string cut = rows[1].command, whole = Shown(1, " " + x);
  EXPECT_GT(cut.size(), 1500u);
  EXPECT_LT(cut.size(), 2048u);
  EXPECT_EQ(cut.substr(cut.size() - 4), " ...");
  EXPECT_EQ(cut.substr(0, cut.size() - 4), whole.substr(0, cut.size() - 4));
}

// A listing takes no lock: one held on the lock folder (as listings once
// took turns by) keeps it waiting for nothing, and the holder is shown.
TEST_F(ListTest, AListingWaitsForNoLock) {
  Holder h = Hold({}, "job", "2");
  int dir = open(lock_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(flock(dir, LOCK_EX | LOCK_NB), 0);
  Outcome o = Run({"--list", "job"});
  EXPECT_TRUE(o.exited(0)) << o.describe();
  std::string header;
  std::vector<Row> rows = Rows(o.out, &header);
  ASSERT_EQ(rows.size(), 1u) << o.out;
  EXPECT_EQ(rows[0].pid, h.quindo.pid);
  close(dir);
}

// A gate shared in --dir: each holder with its own user.
TEST_F(ListTest, SharedDirShowsEachUser) {
  std::string dir = tmp + "/shared";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  bool other_user = geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0 && getpwnam("nobody");
  if (other_user) {
    // Shared as a group shares a gate: the folder set-group-ID, of nobody's
    // group, so that every file made in it is the group's.
    ASSERT_EQ(chmod(tmp.c_str(), 0711), 0);
    ASSERT_EQ(chown(dir.c_str(), 0, getpwnam("nobody")->pw_gid), 0);
    ASSERT_EQ(chmod(dir.c_str(), 02770), 0);
  }
  Holder mine = Hold({"--dir=" + dir}, "gate", "4");
  std::string expect_users = Me();
  Started s;
  if (other_user) {
    struct passwd* pw = getpwnam("nobody");
    std::string ready = dir + "/ready.nobody";
    s = Start("/usr/bin/setpriv",
                      {"--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
                       "--clear-groups", kQuindo, "--dir=" + dir, "gate", "4", kRecorder,
                       "ready=" + ready, "sleep=30"});
    KillAtEnd(s.pid);
    ASSERT_TRUE(WaitFor(ready));
    expect_users += " nobody";
  }
  // Not in the private directory: nothing there.
  EXPECT_EQ(Run({"-l", "gate"}).out, kHeader);
  Outcome o = Run({"--dir", dir, "--list", "gate"});
  ASSERT_TRUE(o.exited(0)) << o.describe();
  std::string header, users;
  for (const Row& r : Rows(o.out, &header)) users += (users.empty() ? "" : " ") + r.user;
  EXPECT_EQ(users, expect_users) << o.out;
  EXPECT_EQ(Run({"--dir=" + dir, "--list"}).out,
            "NAME HELD COUNT\ngate " + std::string(other_user ? "2" : "1") + " 4\n");
  // nobody's quindo passes this on to its command, so neither outlives the test.
  if (other_user && Signal(s.pid, SIGTERM)) Finish(s);
  (void)mine;
}

// --json: one document a JSON parser reads, strings escaped.
TEST_F(ListTest, JsonParsed) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python;
  Holder a = Hold({}, "j", "5", {"q\"b\\s", "t\tn\n", "caf\xc3\xa9", "\xff"});
  Holder b = Hold({"-x"}, "j", "5");
  Hold({}, "k", "2");
  Outcome list = Run({"--list", "--json", "j"});
  ASSERT_TRUE(list.exited(0)) << list.describe();
  Outcome names = Run({"--json", "--list"});
  ASSERT_TRUE(names.exited(0)) << names.describe();
  WriteFile(tmp + "/list.json", list.out, 0600);
  WriteFile(tmp + "/names.json", names.out, 0600);
  const char* script =
      "import json,sys,time\n"
      "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
      "n=json.load(open(sys.argv[2],encoding='utf-8'))\n"
      "print(d['name'])\n"
      "for h in d['holders']:\n"
      "  assert abs(time.time()-h['started_unix']-h['elapsed'])<5\n"
      "  assert h['count']==5 and h['command_cut'] is False\n"
      "  print(h['slot'],h['pid'],h['quindo_pid'],h['command_pid'],h['user'],h['uid'])\n"
      "  print(json.dumps(h['command'][5:],ensure_ascii=True))\n"
      "print(json.dumps(n,ensure_ascii=True))\n";
  Outcome o = Finish(Start(python, {"-c", script, tmp + "/list.json", tmp + "/names.json"}));
  ASSERT_TRUE(o.exited(0)) << o.describe() << "\n" << list.out;
  std::string me = Me(), uid = std::to_string(geteuid());
  std::string q = std::to_string(a.quindo.pid), c = std::to_string(a.command),
              x = std::to_string(b.quindo.pid);
  EXPECT_EQ(o.out, "j\n"
                   "0 " + q + " " + q + " " + c + " " + me + " " + uid + "\n"
                   "[\"q\\\"b\\\\s\", \"t\\tn\\n\", \"caf\\u00e9\", \"\\u00ff\"]\n"
                   "1 " + x + " " + x + " " + x + " " + me + " " + uid + "\n"
                   "[]\n"
                   "{\"names\": [{\"name\": \"j\", \"held\": 2, \"counts\": [5]}, "
                   "{\"name\": \"k\", \"held\": 1, \"counts\": [2]}]}\n");
}

// Runs start and end all the while the listing runs: every line it shows
// is whole and names a run that was under way while it listed, on a slot no
// other line has.
TEST_F(ListTest, StormNeverShowsAFalseHolder) {
  const int kRuns = 240, kInFlight = 12, kCount = 4;
  struct Flight {
    Started s;
    double start = 0, end = 1e18;
  };
  auto now = [] {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
  };
  std::vector<Flight> runs(kRuns);
  std::vector<int> flying;
  int next = 0, listings = 0, shown = 0;
  while (next < kRuns || !flying.empty()) {
    while (next < kRuns && (int)flying.size() < kInFlight) {
      runs[next].start = now();
      runs[next].s = Quindo({"--wait=20", "storm", std::to_string(kCount), kRecorder,
                             "sleep=0.0" + std::to_string(next % 4 + 1), "--",
                             "run=" + std::to_string(next)});
      flying.push_back(next++);
    }
    double t0 = now();
    Started l = Quindo({"--list", "storm"});
    // Reap the runs that end while the listing runs.
    int status = 0;
    while (waitpid(l.pid, &status, WNOHANG) == 0) {
      for (size_t i = 0; i < flying.size(); ++i) {
        int st;
        if (waitpid(runs[flying[i]].s.pid, &st, WNOHANG) == runs[flying[i]].s.pid) {
          EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "run " << flying[i];
          runs[flying[i]].end = now();
          flying.erase(flying.begin() + (long)i--);
        }
      }
      usleep(200);
    }
    double t1 = now();
    ++listings;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string header;
    std::vector<Row> rows = Rows(ReadFile(l.out_file), &header);
    EXPECT_EQ(header, rows.empty() ? kHeader : Header(Me().size()));
    EXPECT_LE(rows.size(), (size_t)kCount);
    std::set<int> slots;
    for (const Row& r : rows) {
      ++shown;
      EXPECT_TRUE(slots.insert(r.slot).second) << "slot " << r.slot << " twice";
      EXPECT_GE(r.slot, 0);
      EXPECT_LT(r.slot, kCount);
      std::smatch m;
      std::string prefix = kRecorder + " sleep=0.0";
      ASSERT_TRUE(std::regex_match(r.command, m, std::regex(R"(.* -- run=(\d+)$)"))) << r.command;
      int n = std::stoi(m[1]);
      ASSERT_LT(n, kRuns);
      EXPECT_EQ(r.command, prefix + std::to_string(n % 4 + 1) + " -- run=" + std::to_string(n));
      EXPECT_EQ(r.pid, runs[n].s.pid) << "run " << n;
      EXPECT_LE(runs[n].start, t1) << "run " << n << " shown before it started";
      EXPECT_GE(runs[n].end, t0) << "run " << n << " shown after it ended";
    }
  }
  EXPECT_GT(listings, 20);
  EXPECT_GT(shown, 0) << "the storm never showed a holder: it tested nothing";
}

// On a terminal every line is cut to its width; elsewhere nothing is cut
// (the other tests read whole lines from a file).
TEST_F(ListTest, CutToTheTerminalsWidth) {
  Hold({}, "job", "1", {std::string(200, 'x')});
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  struct winsize ws = {};
  ws.ws_col = 40;
  ws.ws_row = 24;
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
  std::string slave = ptsname(master);
  Outcome o = Finish(Start("/bin/sh", {"-c", "exec \"$0\" -l job >\"$1\"", kQuindo, slave}));
  EXPECT_TRUE(o.exited(0)) << o.describe();
  std::string got;
  char buf[4096];
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  close(master);
  got.erase(std::remove(got.begin(), got.end(), '\r'), got.end());
  std::string whole = Run({"-l", "job"}).out;
  size_t nl = whole.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string row = whole.substr(nl + 1, 40);
  EXPECT_EQ(got, Header(Me().size()).substr(0, 40) + "\n" + row + "\n");
  EXPECT_GT(whole.size(), 2 * 40 + 200u);
}

// 125 with a message when the records cannot be read.
TEST_F(ListTest, UnreadableIs125) {
  WriteFile(tmp + "/file", "", 0600);
  std::string bad = tmp + "/bad";
  ASSERT_EQ(mkdir(bad.c_str(), 0700), 0);
  // A file of the records (the lock file; with flock(), a slot's) that is
  // a folder.
  ASSERT_EQ(mkdir(lock_file(bad, "job").c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"--dir=" + tmp + "/missing", "--list"}},
      {{"--dir=" + tmp + "/missing", "--list", "job"}},
      {{"--dir=" + tmp + "/file", "--list"}},
      {{"--dir=" + bad, "--list", "job"}},
      {{"--dir=" + bad, "--list"}},
      {{"--dir=" + bad, "--list", "--json"}},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_TRUE(o.exited(125)) << where << ": " << o.describe();
    EXPECT_EQ(o.out, "") << where;
    EXPECT_EQ(o.err.rfind("quindo: ", 0), 0u) << where << ": " << o.err;
  }
  // The private directory open to others is refused as for a run.
  if (!PrivatePlaces()) GTEST_SKIP() << "needs root: a mount namespace for the private place";
  ASSERT_EQ(mkdir(system_path("/run/quindo").c_str(), 0755), 0);
  Outcome o = Run({"--list"});
  EXPECT_TRUE(o.exited(125)) << o.describe();
}

}  // namespace
