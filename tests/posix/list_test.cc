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

// The table's header: every column as wide as its widest cell.
const std::string kHeader = "SLOT HOST PID USER STARTED ELAPSED COMMAND\n";  // nothing held
const std::string kNamesHeader = "NAME HELD COUNT\n";

int64_t wall() { return (int64_t)time(nullptr); }

// One line of the table; "-" for what is not known (slot, pid: -1).
struct Row {
  int slot = -1;
  long pid = -1;
  std::string host, user, started, elapsed, command;
};

// The words of a line and where each begins and ends: the first `fixed`
// words by spaces, then the rest of the line (the command) as one.
struct Word {
  size_t begin, end;
  std::string text;
};
std::vector<Word> Words(const std::string& l, size_t fixed) {
  std::vector<Word> words;
  size_t at = 0;
  while (words.size() < fixed && at < l.size()) {
    while (at < l.size() && l[at] == ' ') ++at;
    size_t end = l.find(' ', at);
    if (end == std::string::npos) end = l.size();
    words.push_back({at, end, l.substr(at, end - at)});
    at = end;
  }
  if (at < l.size()) words.push_back({at + 1, l.size(), l.substr(at + 1)});
  return words;
}

// The rows of a table with NAME; *header gets its first line. A row whose
// fixed columns do not line up with the header's (SLOT, PID and ELAPSED on
// the right, the others on the left, the command where COMMAND begins)
// comes back as "UNALIGNED: ..." in its command.
std::vector<Row> Rows(const std::string& out, std::string* header) {
  std::vector<Row> rows;
  std::vector<Word> head;
  size_t start = 0;
  bool first = true;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string l = out.substr(start, end - start);
    start = end + 1;
    if (first) {
      *header = l + "\n";
      head = Words(l, 7);
      first = false;
      continue;
    }
    std::vector<Word> w = Words(l, 6);
    Row r;
    // At a width that leaves the command no room, COMMAND goes too.
    bool aligned = head.size() >= 6 && w.size() >= 6 && w.size() <= head.size();
    for (size_t c = 0; aligned && c < w.size(); ++c) {
      bool right = c == 0 || c == 2 || c == 5;
      aligned = right ? w[c].end == head[c].end : w[c].begin == head[c].begin;
    }
    if (!aligned) {
      r.command = "UNALIGNED: " + l;
      rows.push_back(r);
      continue;
    }
    r.slot = w[0].text == "-" ? -1 : std::stoi(w[0].text);
    r.host = w[1].text;
    r.pid = w[2].text == "-" ? -1 : std::stol(w[2].text);
    r.user = w[3].text;
    r.started = w[4].text;
    r.elapsed = w[5].text;
    r.command = w.size() > 6 ? w[6].text : "";
    rows.push_back(r);
  }
  return rows;
}

// The local time the table's STARTED means: HH:MM:SS today, or a date; -1
// for anything else.
int64_t Parse(const std::string& shown) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  const char* end = strptime(shown.c_str(), "%H:%M:%S", &tm);
  if (!end || *end) {
    tm = {};
    end = strptime(shown.c_str(), "%Y-%m-%d", &tm);
    if (!end || *end) return -1;
  }
  tm.tm_isdst = -1;
  return (int64_t)mktime(&tm);
}

std::string Host() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string h = host;
  return h.substr(0, h.find('.'));
}

// A line with its runs of spaces as one.
std::string Squeezed(const std::string& l) { return std::regex_replace(l, std::regex(" +"), " "); }

std::string Me() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : std::to_string(geteuid());
}

// A row of a slot held by someone unknown.
void ExpectUnknown(const Row& r, int slot) {
  EXPECT_EQ(r.slot, slot);
  EXPECT_EQ(r.host, Host());
  EXPECT_EQ(r.pid, -1);
  for (const std::string& f : {r.user, r.started, r.elapsed, r.command}) EXPECT_EQ(f, "-");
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
  // What quindo writes to a terminal `cols` columns wide.
  std::string OnTerminal(int cols, const std::vector<std::string>& args);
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
  EXPECT_EQ(Squeezed(header), kHeader);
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
    EXPECT_EQ(rows[i].host, Host());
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
  EXPECT_EQ(o.out,
            "NAME        HELD COUNT\n"
            "job            3 3\n"
            "'other one'    1 2\n");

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
      {{"--list", "--json", "job"},
       "{\"names\": [\n  {\"name\": \"job\", \"held\": 0, \"counts\": [], \"holders\": []}\n]}\n"},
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
// slot is held: the slot is, with its holder unknown.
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
  std::vector<Row> rows = Rows(o.out, &header);
  ASSERT_EQ(rows.size(), 1u) << o.out;
  ExpectUnknown(rows[0], 0);
  ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
  close(fd);
  EXPECT_EQ(Rows(Run({"-l", "job"}).out, &header).size(), 1u);
}

// The region an earlier holder of a slot left behind is never shown while
// a new holder has the slot but no record of its own yet (taken here from
// outside, on the slot alone): only the record's own lock says held. The
// slot is listed all the same, its holder unknown; the holder of the next
// slot is shown as ever.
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
  ASSERT_EQ(rows.size(), 2u) << o.out;
  ExpectUnknown(rows[0], 0);
  EXPECT_EQ(rows[1].slot, 1);
  EXPECT_EQ(rows[1].pid, h.quindo.pid);
  EXPECT_EQ(Run({"--list"}).out, "NAME HELD COUNT\njob     2 2\n");
  close(slot0);
  // Once let go, the slot is no longer listed.
  rows = Rows(Run({"--list", "job"}).out, &header);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].slot, 1);
}

// A listing that read the record of a slot's holder, which then ended and
// was followed by another (the record rewritten, its lock taken anew),
// before the listing asked the record's lock: it shows the new holder,
// never the earlier one under the new one's lock.
TEST_F(ListTest, EarlierHoldersRecordNeverShownWhenANewOneTakesOver) {
#ifndef QUINDO_PAUSER
  GTEST_SKIP() << "no preloading here";
#else
  Holder first = Hold({}, "one", "1");
  env["LD_PRELOAD"] = QUINDO_PAUSER;
  env["QUINDO_TEST_PAUSED"] = tmp + "/paused";
  env["QUINDO_TEST_RESUME"] = tmp + "/resume";
  Started listing = Quindo({"--list", "one"});
  for (const char* k : {"LD_PRELOAD", "QUINDO_TEST_PAUSED", "QUINDO_TEST_RESUME"}) env.erase(k);
  ASSERT_TRUE(WaitFor(tmp + "/paused"));
  End(first);
  Holder next = Hold({}, "one", "1");
  WriteFile(tmp + "/resume", "", 0600);
  Outcome o = Finish(listing);
  ASSERT_TRUE(o.exited(0)) << o.describe();
  std::string header;
  std::vector<Row> rows = Rows(o.out, &header);
  ASSERT_EQ(rows.size(), 1u) << o.out;
  EXPECT_EQ(rows[0].pid, next.quindo.pid) << "the earlier holder " << first.quindo.pid << ":\n"
                                          << o.out;
#endif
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
            "NAME HELD COUNT\ngate    " + std::string(other_user ? "2" : "1") + " 4\n");
  // nobody's quindo passes this on to its command, so neither outlives the test.
  if (other_user && Signal(s.pid, SIGTERM)) Finish(s);
  (void)mine;
}

// --json: one document a JSON parser reads, strings escaped, as the manual
// describes it; with and without NAME the same shape.
TEST_F(ListTest, JsonParsed) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python;
  Holder a = Hold({}, "j", "5", {"q\"b\\s", "t\tn\n", "caf\xc3\xa9", "\xff"});
  Holder b = Hold({"-x"}, "j", "5");
  Hold({}, "k", "2");
  int unknown = TakeSlot(lock_dir(), "j", 3);
  ASSERT_GE(unknown, 0);
  Outcome list = Run({"--list", "--json", "j"});
  ASSERT_TRUE(list.exited(0)) << list.describe();
  Outcome names = Run({"--json", "--list"});
  ASSERT_TRUE(names.exited(0)) << names.describe();
  Outcome none = Run({"--json", "--list", "none"});
  WriteFile(tmp + "/list.json", list.out, 0600);
  WriteFile(tmp + "/names.json", names.out, 0600);
  WriteFile(tmp + "/none.json", none.out, 0600);
  EXPECT_EQ(CheckListings({tmp + "/list.json", tmp + "/names.json", tmp + "/none.json"}),
            "j:0,1,3\nj:0,1,3 k:0\nnone:\n");
  const char* script =
      "import json,sys,time\n"
      "d=json.load(open(sys.argv[1],encoding='utf-8'))['names'][0]\n"
      "print(d['name'],d['held'],d['counts'])\n"
      "for h in d['holders']:\n"
      "  if h['pid'] is None:\n"
      "    print(h['slot'],h['host'],'unknown'); continue\n"
      "  assert abs(time.time()-h['started_unix']-h['elapsed'])<5\n"
      "  assert h['count']==5 and h['command_cut'] is False and h['slots'] is None\n"
      "  print(h['slot'],h['host'],h['pid'],h['quindo_pid'],h['command_pid'],h['user'],h['uid'])\n"
      "  print(json.dumps(h['command'][5:],ensure_ascii=True))\n";
  Outcome o = Finish(Start(python, {"-c", script, tmp + "/list.json"}));
  ASSERT_TRUE(o.exited(0)) << o.describe() << "\n" << list.out;
  std::string me = Me(), uid = std::to_string(geteuid()), host = Host();
  std::string q = std::to_string(a.quindo.pid), c = std::to_string(a.command),
              x = std::to_string(b.quindo.pid);
  EXPECT_EQ(o.out, "j 3 [5]\n"
                   "0 " + host + " " + q + " " + q + " " + c + " " + me + " " + uid + "\n"
                   "[\"q\\\"b\\\\s\", \"t\\tn\\n\", \"caf\\u00e9\", \"\\u00ff\"]\n"
                   "1 " + host + " " + x + " " + x + " " + x + " " + me + " " + uid + "\n"
                   "[]\n"
                   "3 " + host + " unknown\n");
  close(unknown);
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
    EXPECT_EQ(rows.empty() ? header : Squeezed(header), kHeader);
    EXPECT_LE(rows.size(), (size_t)kCount);
    std::set<int> slots;
    for (const Row& r : rows) {
      EXPECT_TRUE(slots.insert(r.slot).second) << "slot " << r.slot << " twice";
      EXPECT_GE(r.slot, 0);
      EXPECT_LT(r.slot, kCount);
      // Held between its take and its record: the holder is not known yet.
      if (r.pid < 0 && r.command == "-") continue;
      ++shown;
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

// On a terminal only the command is cut, to the terminal's width; the fixed
// columns stay whole and aligned at any width, also when they leave the
// command no room. Elsewhere nothing is cut (the other tests read whole
// lines from a file). The table of names is aligned and never cut.
TEST_F(ListTest, CutToTheTerminalsWidth) {
  Hold({}, "job", "12", {std::string(200, 'x')});
  Holder later = Hold({}, "job", "12", {"short"});
  int unknown = TakeSlot(lock_dir(), "job", 10);
  ASSERT_GE(unknown, 0);
  Hold({}, "a-much-longer-name", "3");
  std::string whole = Run({"-l", "job"}).out;
  std::string header;
  std::vector<Row> all = Rows(whole, &header);
  ASSERT_EQ(all.size(), 3u) << whole;
  for (const Row& r : all) EXPECT_EQ(r.command.rfind("UNALIGNED", 0), std::string::npos) << whole;
  size_t command_at = header.find("COMMAND");
  ASSERT_NE(command_at, std::string::npos);
  for (int cols : {20, 40, 80, 200}) {
    std::string got = OnTerminal(cols, {"-l", "job"});
    std::string want;
    for (size_t start = 0; start < whole.size();) {
      size_t nl = whole.find('\n', start);
      std::string line = whole.substr(start, nl - start);
      start = nl + 1;
      // Only what is past the fixed columns is cut; a command left no room
      // at all goes with the space before it.
      size_t keep = std::max((size_t)cols, command_at);
      if (line.size() > keep) line = line.substr(0, keep);
      if (line.size() == command_at) line.pop_back();
      want += line + "\n";
    }
    // The elapsed time may have gone on by a second since `whole`: its
    // digits are not compared, its place and width are.
    size_t elapsed_at = header.find("ELAPSED");
    auto ticking = [&](std::string text) {
      for (size_t at = text.find('\n') + 1; at != 0 && at < text.size(); at = text.find('\n', at) + 1) {
        for (size_t c = at + elapsed_at; c < at + command_at && c < text.size() && text[c] != '\n'; ++c) {
          if (text[c] >= '0' && text[c] <= '9') text[c] = '0';
        }
      }
      return text;
    };
    EXPECT_EQ(ticking(got), ticking(want)) << cols << " columns";
    std::vector<Row> rows = Rows(got, &header);
    ASSERT_EQ(rows.size(), 3u) << got;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].slot, all[i].slot) << cols;
      EXPECT_EQ(rows[i].pid, all[i].pid) << cols;
      EXPECT_EQ(rows[i].user, all[i].user) << cols;
      EXPECT_EQ(rows[i].started, all[i].started) << cols;
      EXPECT_EQ(rows[i].elapsed.size(), all[i].elapsed.size()) << cols;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(all[i].command.rfind(rows[i].command, 0), 0u) << cols;
    }
  }
  EXPECT_GT(whole.size(), 2 * 40 + 200u);
  // The names: aligned, whole at any width.
  std::string names = Run({"-l"}).out;
  EXPECT_EQ(names,
            "NAME               HELD COUNT\n"
            "a-much-longer-name    1 3\n"
            "job                   3 12\n");
  for (int cols : {20, 40}) EXPECT_EQ(OnTerminal(cols, {"-l"}), names) << cols;
  close(unknown);
  (void)later;
}

// 125 with a message when the records cannot be read.
TEST_F(ListTest, UnreadableIs125) {
  WriteFile(tmp + "/file", "", 0600);
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"--dir=" + tmp + "/missing", "--list"}},
      {{"--dir=" + tmp + "/missing", "--list", "job"}},
      {{"--dir=" + tmp + "/file", "--list"}},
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

// Entries named like lock files that are none (a link, a FIFO, a folder, a
// file with a second link) are passed over: whoever can write to a shared
// folder cannot stop the listing, nor hide the other names' holders.
TEST_F(ListTest, NeverBlindedByWhatIsNotALockFile) {
  Holder h = Hold({}, "job", "2");
  WriteFile(tmp + "/target", "", 0600);
  // Each under every name a back end reads: the lock file, a slot file
  // (where flock()'s records are too).
  for (const char* suffix : {".lock", ".lock.0"}) {
    std::string sym = lock_dir() + "/link" + suffix, fifo = lock_dir() + "/fifo" + suffix,
                dir = lock_dir() + "/dir" + suffix, hard = lock_dir() + "/hard" + suffix;
    ASSERT_EQ(symlink((tmp + "/target").c_str(), sym.c_str()), 0) << sym;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    ASSERT_EQ(link((tmp + "/target").c_str(), hard.c_str()), 0) << hard;
  }
  Outcome o = Run({"--list"});
  EXPECT_TRUE(o.exited(0)) << o.describe();
  EXPECT_EQ(o.out, "NAME HELD COUNT\njob     1 2\n");
  for (const char* name : {"link", "fifo", "dir", "hard"}) {
    for (const char* json : {"", "--json"}) {
      std::vector<std::string> args = {"--list", name};
      if (*json) args.insert(args.begin(), json);
      o = Run(args);
      EXPECT_TRUE(o.exited(0)) << name << json << ": " << o.describe();
      EXPECT_EQ(o.err, "") << name;
    }
  }
  o = Run({"--list", "--json"});
  EXPECT_TRUE(o.exited(0)) << o.describe();
  EXPECT_NE(o.out.find("\"name\": \"job\""), std::string::npos) << o.out;
  std::string header;
  std::vector<Row> rows = Rows(Run({"--list", "job"}).out, &header);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, h.quindo.pid);
}

// A NAME a run refuses, --list refuses the same way (125, the same message),
// and --list makes nothing, not even the private folder it would read.
TEST_F(ListTest, RefusedAsARunAndMakesNothing) {
  std::string long_name(240, 'n');
  for (const std::string& name : {std::string(""), long_name, std::string(80, '/')}) {
    Outcome run = Run({name, "1", "true"});
    EXPECT_TRUE(run.exited(125)) << run.describe();
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"--list", name};
      if (json) args.insert(args.begin(), "--json");
      Outcome o = Run(args);
      EXPECT_TRUE(o.exited(125)) << name << ": " << o.describe();
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, run.err);
    }
  }
  EXPECT_EQ(Run({"--list", ""}).err, "quindo: empty name\n");
  EXPECT_EQ(Run({"--list", long_name}).err, "quindo: name too long: 240 bytes encoded, at most 239\n");
  EXPECT_TRUE(Run({"--list", std::string(239, 'n')}).exited(0));

  if (!PrivatePlaces()) GTEST_SKIP() << "no mount namespace for the private place";
  std::string home = tmp + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), 4321, 4321), 0);
  AddUser(4321, home);
  struct Case {
    long uid;  // -1: root, as the tests run
    std::string made;  // what a run makes and a listing must not
  } cases[] = {
      {-1, system_path("/run/quindo")},
      {65534, system_path("/dev/shm/quindo-65534")},
      {4321, home + "/.local"},
  };
  for (const Case& c : cases) {
    run_as = c.uid;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--list"}, {"--list", "job"}, {"--list", "--json"}}) {
      Outcome o = Run(args);
      EXPECT_TRUE(o.exited(0)) << c.made << ": " << o.describe();
      struct stat st;
      EXPECT_NE(lstat(c.made.c_str(), &st), 0) << c.made << " made by " << ::testing::PrintToString(args);
    }
    EXPECT_EQ(Run({"--list", "job"}).out, kHeader);
    EXPECT_EQ(Run({"--list", "--json", "job"}).out,
              "{\"names\": [\n  {\"name\": \"job\", \"held\": 0, \"counts\": [], \"holders\": []}\n]}\n");
    // A run makes it, and the listing reads it then.
    ASSERT_TRUE(Run({"job", "1", "true"}).exited(0));
    struct stat st;
    EXPECT_EQ(lstat(c.made.c_str(), &st), 0) << c.made;
    EXPECT_TRUE(Run({"--list"}).exited(0));
  }
  // In the private folder, a held lock file of another user is none of
  // quindo's (a run refuses it too): passed over.
  run_as = -1;
  std::string place = system_path("/run/quindo");
  Holder mine = Hold({}, "mine", "1");
  int foreign = TakeSlot(place, "foreign", 0);
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(chown(lock_file(place, "foreign").c_str(), 65534, 65534), 0);
  EXPECT_EQ(Run({"foreign", "1", "true"}).exited(125), true);
  Outcome o = Run({"--list"});
  EXPECT_TRUE(o.exited(0)) << o.describe();
  EXPECT_EQ(o.out, "NAME HELD COUNT\nmine    1 1\n");
  close(foreign);
  (void)mine;
}

// Holders of one slot come and go, one after another, while listings run:
// a listing never shows a holder that had ended before it began (each
// holder's record is overwritten by the next one's, and a region read
// between two holders must not pass for the new holder's). Between two
// runs the slot is held from outside, with no record: a listing then shows
// it held by someone unknown, never the run before.
TEST_F(ListTest, AlternateHoldersNeverShowAnEndedOne) {
  const int kHolders = 60;
  std::vector<pid_t> ended;  // in the order they were reaped
  std::vector<std::pair<size_t, Started>> listings;  // ended.size() at its start
  Started listing;
  bool listing_on = false;
  size_t ended_at_start = 0;
  for (int i = 0; i < kHolders; ++i) {
    Started run = Quindo({"--wait=20", "one", "1", kRecorder, "sleep=0.0" + std::to_string(i % 3 + 1),
                          "--", "run=" + std::to_string(i)});
    for (;;) {
      if (!listing_on) {
        ended_at_start = ended.size();
        listing = Quindo({"--list", "one"});
        listing_on = true;
      }
      int st;
      if (waitpid(listing.pid, &st, WNOHANG) == listing.pid) {
        listings.push_back({ended_at_start, listing});
        listing_on = false;
      }
      if (waitpid(run.pid, &st, WNOHANG) == run.pid) {
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << i;
        ended.push_back(run.pid);
        break;
      }
      usleep(500);
    }
    if (i % 2) continue;
    int outside = -1;
    for (int k = 0; k < 2000 && outside < 0; ++k) {
      outside = TakeSlot(lock_dir(), "one", 0);
      if (outside < 0) usleep(1000);  // the command's descriptor is still going
    }
    ASSERT_GE(outside, 0);
    std::string out = Run({"--list", "one"}).out, header;
    std::vector<Row> rows = Rows(out, &header);
    ASSERT_EQ(rows.size(), 1u) << out;
    EXPECT_EQ(rows[0].pid, -1) << "the run before was listed:\n" << out;
    close(outside);
  }
  if (listing_on) listings.push_back({ended_at_start, listing});
  size_t shown = 0;
  for (const auto& l : listings) {
    int st = 0;
    waitpid(l.second.pid, &st, 0);
    std::string out = ReadFile(l.second.out_file), header;
    for (const Row& r : Rows(out, &header)) {
      if (r.pid < 0) continue;  // held, its record not written yet
      ++shown;
      for (size_t k = 0; k < l.first; ++k) {
        EXPECT_NE(r.pid, ended[k]) << "a holder that had ended was listed:\n" << out;
      }
    }
  }
  EXPECT_GT(listings.size(), 20u);
  EXPECT_GT(shown, 0u) << "no listing met a holder: it tested nothing";
}

std::string ListTest::OnTerminal(int cols, const std::vector<std::string>& args) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "NO PTY";
  struct winsize ws = {};
  ws.ws_col = (unsigned short)cols;
  ws.ws_row = 24;
  if (ioctl(master, TIOCSWINSZ, &ws) != 0) return "NO WINSIZE";
  std::string slave = ptsname(master);
  std::string line = "exec \"$0\"";
  for (size_t i = 0; i < args.size(); ++i) line += " \"$" + std::to_string(i + 2) + "\"";
  line += " >\"$1\"";
  std::vector<std::string> words = {"-c", line, kQuindo, slave};
  words.insert(words.end(), args.begin(), args.end());
  Started sh = Start("/bin/sh", words);
  std::string got;
  char buf[4096];
  // Until the listing has ended and closed the terminal (read then fails
  // with EIO); the time is only a bound against a hang, for a loaded
  // machine may take long to start it.
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  Finish(sh);
  close(master);
  got.erase(std::remove(got.begin(), got.end(), '\r'), got.end());
  return got;
}

}  // namespace
