// The real quindo's command line, statuses, messages, and what the command
// receives from it.
#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "quindo_version.h"
#include "tests/posix/harness.h"

namespace {

const char kTry[] = "Try 'quindo --help' for more information.\n";

TEST_F(PosixTest, StatusesAndMessagesOfTheCommandLine) {
  WriteFile(tmp + "/plain", "echo no\n", 0644);
  WriteFile(tmp + "/script", "exit 7\n", 0755);  // no #! line: /bin/sh runs it
  // The longest encoded name: 239 bytes, so that the flock back end's
  // NAME.lock.2147483646 still fits in 255.
  std::string name239(239, 'a'), name240(240, 'a');
  std::string slashes79(79, '/'), slashes80(80, '/'), upper80(80, 'B');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exactly
    std::string out_prefix;
  } cases[] = {
      {{"-V"}, 0, "", "quindo " QUINDO_VERSION "\n"},
      {{"--version", "x"}, 0, "", "quindo " QUINDO_VERSION "\n"},
      {{"-h"}, 0, "", "Usage: quindo [OPTIONS] NAME COUNT COMMAND [ARGUMENTS...]\n"},
      {{"--help"}, 0, "", "Usage: quindo "},
      {{}, 125, std::string("quindo: missing NAME, COUNT and COMMAND\n") + kTry, ""},
      {{"n", "1"}, 125, std::string("quindo: missing COMMAND\n") + kTry, ""},
      {{"-z", "n", "1", "true"}, 125, std::string("quindo: invalid option '-z'\n") + kTry, ""},
      {{"--frob", "n", "1", "true"}, 125,
       std::string("quindo: unrecognized option '--frob'\n") + kTry, ""},
      {{"-w", "pool", "8", "cmd"}, 125,
       std::string("quindo: invalid wait time 'pool' (-w takes seconds; --wait alone waits "
                   "without limit)\n") + kTry, ""},
      {{"-E", "+9", "-w", "+.2", "n", "+1", "true"}, 0, "", ""},
      {{"-E", "256", "n", "1", "true"}, 125,
       std::string("quindo: invalid conflict exit code (0-255) '256'\n") + kTry, ""},
      {{"-o", "-x", "n", "1", "true"}, 125,
       std::string("quindo: --close and --exec cannot be used together\n") + kTry, ""},
      {{"n", "0", "true"}, 125, "quindo: invalid maximum count (0)\n", ""},
      {{"n", " 1", "true"}, 125, "quindo: invalid maximum count ( 1)\n", ""},
      {{"n", "2147483648", "true"}, 125, "quindo: invalid maximum count (2147483648)\n", ""},
      {{"n", "-1", "true"}, 125, "quindo: invalid maximum count (-1)\n", ""},
      {{"", "1", "true"}, 125, "quindo: empty name\n", ""},
      {{name240, "1", "true"}, 125, "quindo: name too long: 240 bytes encoded, at most 239\n", ""},
      {{slashes80, "1", "true"}, 125, "quindo: name too long: 240 bytes encoded, at most 239\n", ""},
      {{upper80, "1", "true"}, 125, "quindo: name too long: 240 bytes encoded, at most 239\n", ""},
      {{name239, "1", "true"}, 0, "", ""},
      {{slashes79 + "aa", "1", "true"}, 0, "", ""},
      {{"n", "+01", kRecorder, "exit=3"}, 3, "", ""},
      {{"n", "1", "no-such-command-here"}, 127,
       std::string("quindo: no-such-command-here: ") + strerror(ENOENT) + "\n", ""},
      {{"n", "1", "/etc/passwd/x"}, 127,
       std::string("quindo: /etc/passwd/x: ") + strerror(ENOTDIR) + "\n", ""},
      {{"n", "1", ""}, 127, std::string("quindo: : ") + strerror(ENOENT) + "\n", ""},
      {{"n", "1", "/"}, 126, std::string("quindo: /: ") + strerror(EACCES) + "\n", ""},
      {{"n", "1", tmp + "/plain"}, 126,
       "quindo: " + tmp + "/plain: " + strerror(EACCES) + "\n", ""},
      {{"n", "1", tmp + "/script"}, 7, "", ""},
      {{"-x", "n", "1", tmp + "/script"}, 7, "", ""},
      {{"-x", "n", "1", "no-such-command-here"}, 127,
       std::string("quindo: no-such-command-here: ") + strerror(ENOENT) + "\n", ""},
      {{"-x", "n", "1", "/"}, 126, std::string("quindo: /: ") + strerror(EACCES) + "\n", ""},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_TRUE(o.exited(c.status)) << where << ": " << o.describe();
    EXPECT_EQ(o.err, c.err) << where;
    EXPECT_EQ(o.out.compare(0, c.out_prefix.size(), c.out_prefix), 0) << where << ": " << o.out;
    if (c.out_prefix.empty()) {
      EXPECT_EQ(o.out, "") << where;
    }
  }
}

// Columns a UTF-8 line takes on a terminal: the Japanese characters of the
// help are two wide, the rest one.
size_t Columns(const std::string& line) {
  size_t n = 0;
  for (unsigned char c : line) {
    if (c < 0x80) n += 1;
    else if (c >= 0xE0) n += 2;  // the lead byte of a three-byte character
  }
  return n;
}

// --help names, one line each, every environment variable that quindo reads
// or sets for the command, so a script's author finds them there; and every
// line fits an 80-column terminal. In English and in Japanese.
TEST_F(PosixTest, HelpListsTheEnvironmentOneLineEach) {
  struct Case {
    const char* lang;
    const char* heading;
  } cases[] = {{"C", "Environment:"},
               {"ja_JP.UTF-8", "\xE7\x92\xB0\xE5\xA2\x83\xE5\xA4\x89\xE6\x95\xB0:"}};
  for (const Case& c : cases) {
    if (strcmp(c.lang, "C") != 0) {
      // The locale built, and iconv able to convert from Shift_JIS (a cross
      // C library run under an emulator may have no conversion modules).
      iconv_t cd = iconv_open("UTF-8", "SHIFT_JIS");
      bool can = cd != (iconv_t)-1 &&
                 access((std::string(QUINDO_LOCALES) + "/" + c.lang).c_str(), F_OK) == 0;
      if (cd != (iconv_t)-1) iconv_close(cd);
      if (!can) {
        printf("skipping %s: no such locale, or no conversion from Shift_JIS here\n", c.lang);
        continue;
      }
    }
    env["LANG"] = c.lang;
    env["LOCPATH"] = QUINDO_LOCALES;
    Outcome o = Run({"--help"});
    ASSERT_TRUE(o.exited(0)) << c.lang << ": " << o.describe();
    std::vector<std::string> lines;
    for (size_t at = 0; at < o.out.size();) {
      size_t end = o.out.find('\n', at);
      if (end == std::string::npos) end = o.out.size();
      lines.push_back(o.out.substr(at, end - at));
      at = end + 1;
    }
    auto heading = std::find(lines.begin(), lines.end(), c.heading);
    ASSERT_NE(heading, lines.end()) << c.lang << ": " << o.out;
    for (const char* name :
         {"QUINDO_DIR", "QUINDO_ETCD", "QUINDO_ETCD_PASSWORD", "QUINDO_SLOT", "QUINDO_FENCE"}) {
      std::string lead = std::string("  ") + name + " ";
      auto line = std::find_if(heading, lines.end(), [&](const std::string& l) {
        return l.compare(0, lead.size(), lead) == 0;
      });
      ASSERT_NE(line, lines.end()) << name << " has no line under " << c.heading << "\n" << o.out;
      EXPECT_NE(line->find_first_not_of(' ', lead.size()), std::string::npos)
          << name << " is not described on its line: " << *line;
    }
    for (const std::string& l : lines) EXPECT_LE(Columns(l), 80u) << c.lang << ": " << l;
  }
}

// The PATH search of execvp: directories in order, an empty entry is the
// current directory, a found file that may not run is passed over but
// remembered, a file with no #! line runs through /bin/sh.
TEST_F(PosixTest, PathSearch) {
  for (const char* d : {"/a", "/b", "/c"}) ASSERT_EQ(mkdir((tmp + d).c_str(), 0755), 0);
  WriteFile(tmp + "/a/tool", "exit 11\n", 0644);  // not executable
  WriteFile(tmp + "/b/tool", "exit 12\n", 0755);
  WriteFile(tmp + "/c/tool", "exit 13\n", 0755);
  WriteFile(tmp + "/c/only-refused", "exit 14\n", 0600);
  ASSERT_EQ(mkdir((tmp + "/c/dir-tool").c_str(), 0755), 0);
  WriteFile(tmp + "/tool", "exit 15\n", 0755);  // in the current directory
  struct Case {
    std::string path;
    std::string command;
    int status;
  } cases[] = {
      {tmp + "/a:" + tmp + "/b:" + tmp + "/c", "tool", 12},
      {tmp + "/c:" + tmp + "/b", "tool", 13},
      {"/nonexistent:" + tmp + "/a/tool:" + tmp + "/c", "tool", 13},  // ENOTDIR goes on
      {tmp + "/a", "tool", 126},
      {tmp + "/a:/nonexistent", "tool", 126},
      {tmp + "/c", "only-refused", 126},
      {tmp + "/c", "dir-tool", 126},
      {tmp + "/b", "missing", 127},
      {":" + tmp + "/b", "tool", 15},  // the current directory first
      {tmp + "/a:", "tool", 15},
  };
  for (const Case& c : cases) {
    env["PATH"] = c.path;
    Outcome o = Run({"n", "1", c.command});
    EXPECT_TRUE(o.exited(c.status)) << c.path << " " << c.command << ": " << o.describe();
  }
}

// The environment is quindo's own with QUINDO_SLOT set to the slot, in
// place of any QUINDO_SLOT quindo got. The descriptors: the slot's alone,
// which holds the slot's record too, on both back ends and in every mode
// that hands the slot on.
TEST_F(PosixTest, TheCommandGetsArgumentsEnvironmentAndOnlyTheSlotDescriptors) {
  std::string lock = lock_file(lock_dir(), "rec");
  struct Case {
    const char* option;  // the mode
    bool inherited;      // the command sees the slot's descriptors (above 2)
    bool same_pid;
  } cases[] = {{nullptr, true, false}, {"--close", false, false}, {"--exec", true, true}};
  env["ODD VAR"] = "a=b c";
  env["EMPTY"] = "";
  env["QUINDO_SLOT"] = "7,8";
  // Only QUINDO_SLOT itself is replaced: names that begin with it are not it.
  env["QUINDO_SLOTS"] = "keep";
  env["QUINDO_SLOT_"] = "keep too";
  WriteFile(tmp + "/in", "input\n", 0600);
  stdin_file = tmp + "/in";
  for (const Case& c : cases) {
    std::string report = tmp + "/report";
    std::vector<std::string> args;
    if (c.option) args.push_back(c.option);
    std::vector<std::string> command = {kRecorder, "report=" + report, "--", "-q", "", " x y ", "--"};
    args.insert(args.end(), {"rec", "1"});
    args.insert(args.end(), command.begin(), command.end());
    Started s = Quindo(args);
    Outcome o = Finish(s);
    std::string where = c.option ? c.option : "default";
    ASSERT_TRUE(o.exited(0)) << where << ": " << o.describe();
    auto r = Report(report);
    EXPECT_EQ(Values(r, "arg"), command) << where;
    std::vector<std::string> want_env;
    for (auto& kv : env) {
      want_env.push_back(kv.first + "=" + (kv.first == "QUINDO_SLOT" ? "0" : kv.second));
    }
    std::vector<std::string> got_env = Values(r, "env");
    std::sort(got_env.begin(), got_env.end());
    EXPECT_EQ(got_env, want_env) << where;
    EXPECT_EQ(Values(r, "pid")[0] == std::to_string(s.pid), c.same_pid) << where;

    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0) << lock;
    std::string lock_id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    std::vector<std::string> above;
    for (const std::string& fd : Values(r, "fd")) {
      int n = atoi(fd.c_str());
      if (n > 2) above.push_back(fd.substr(fd.find(' ') + 1));
    }
    std::sort(above.begin(), above.end());
    std::vector<std::string> want;
    if (c.inherited) want.push_back(lock_id);
    EXPECT_EQ(above, want) << where << ": " << ReadFile(report);
    // Standard input, output and error are the ones quindo got.
    struct stat in;
    ASSERT_EQ(stat(stdin_file.c_str(), &in), 0);
    std::vector<std::string> fds = Values(r, "fd");
    ASSERT_GE(fds.size(), 3u);
    EXPECT_EQ(fds[0], "0 " + std::to_string(in.st_dev) + ":" + std::to_string(in.st_ino)) << where;
  }
}

// A closed standard stream stays closed for the command: the slot's
// descriptor never takes its number, so neither the command nor quindo's own
// messages ever write into a lock file (it holds the record, whose first
// bytes such a write, at offset 0, would overwrite). Help and version that
// cannot be written are a failure of quindo's own.
TEST_F(PosixTest, ClosedOrFullStandardStreams) {
  std::string lock = lock_file(lock_dir(), "closed");
  const char* kClosed = "exec \"$0\" \"$@\" <&- >&- 2>&-";
  struct Case {
    std::vector<std::string> words;  // quindo's arguments
    int status;
  } cases[] = {
      {{"closed", "1", "/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 3},
      {{"--exec", "closed", "1", "/bin/sh", "-c", "echo out; echo err >&2; exit 4"}, 4},
      {{"closed", "1", "no-such-command-here"}, 127},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-c", kClosed, kQuindo};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Outcome o = Finish(Start("/bin/sh", args));
    std::string where = ::testing::PrintToString(c.words);
    EXPECT_TRUE(o.exited(c.status)) << where << ": " << o.describe();
    std::string data = ReadFile(lock);
    EXPECT_EQ(data.compare(0, 4, "QRC1"), 0) << where << ": " << data;
    for (const char* text : {"out\n", "err\n", "quindo: "}) {
      EXPECT_EQ(data.find(text), std::string::npos) << where << ": " << text;
    }
  }
  // The command sees 0, 1 and 2 closed, and the slot above them.
  std::string report = tmp + "/report";
  Outcome o = Finish(Start("/bin/sh", {"-c", kClosed, kQuindo, "closed", "1",
                                       kRecorder, "report=" + report}));
  ASSERT_TRUE(o.exited(0)) << o.describe();
  std::vector<std::string> fds = Values(Report(report), "fd");
  ASSERT_EQ(fds.size(), 1u) << ReadFile(report);
  for (const std::string& fd : fds) EXPECT_GT(atoi(fd.c_str()), 2) << fd;

  for (const char* option : {"--help", "--version"}) {
    o = Finish(Start("/bin/sh", {"-c", "exec \"$0\" \"$1\" >/dev/full", kQuindo,
                                 option}));
    EXPECT_TRUE(o.exited(125)) << option << ": " << o.describe();
  }
}

// The command starts with the actions and mask quindo started with, in
// every mode: nothing caught, nothing blocked, SIGPIPE and SIGCHLD at their
// default.
TEST_F(PosixTest, TheCommandStartsWithQuindosSignalActions) {
  for (const char* option : {"--quiet", "--close", "--exec"}) {
    std::string report = tmp + "/report" + option;
    Outcome o = Run({option, "n", "1", kRecorder, "report=" + report});
    ASSERT_TRUE(o.exited(0)) << option << ": " << o.describe();
    auto r = Report(report);
    for (const char* sig : {"sigINT", "sigQUIT", "sigTERM", "sigHUP", "sigUSR1", "sigUSR2",
                            "sigCHLD", "sigPIPE"}) {
      EXPECT_EQ(Values(r, sig), std::vector<std::string>{"default"}) << option << " " << sig;
    }
  }
}

// What a process sends to quindo reaches the command, in the modes where
// quindo waits for it (with --exec it is the command): the recorder ends
// with 100 + the signal's number.
TEST_F(PosixTest, SignalsSentToQuindoAreRelayed) {
  for (const char* option : {"--quiet", "--close"}) {
    for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGINT, SIGQUIT}) {
      std::string where = std::string(option) + " " + strsignal(sig);
      std::string ready = tmp + "/ready" + option + std::to_string(sig);
      Started f = Quindo({option, "n", "1", kRecorder, "catch", "ready=" + ready, "sleep=20"});
      ASSERT_TRUE(WaitFor(ready)) << where;
      ASSERT_TRUE(Signal(f.pid, sig)) << where;
      Outcome fo = Finish(f);
      EXPECT_TRUE(fo.exited(100 + sig)) << where << ": " << fo.describe();
    }
    // A signal quindo started with ignored is not relayed, even to a
    // command that catches it: what nohup left ignored stays so. The
    // command tallies what reaches it: the SIGUSR1 sent after, alone.
    std::string where = std::string(option) + " ignored SIGHUP";
    std::string ready = tmp + "/ready-ignored" + option;
    std::string tally = tmp + "/tally-ignored" + option;
    ignored_in_child = SIGHUP;
    Started f = Quindo({option, "n", "1", kRecorder, "tally=" + tally, "ready=" + ready, "sleep=1"});
    ignored_in_child = 0;
    ASSERT_TRUE(WaitFor(ready)) << where;
    ASSERT_TRUE(Signal(f.pid, SIGHUP)) << where;
    ASSERT_TRUE(Signal(f.pid, SIGUSR1)) << where;
    Outcome fo = Finish(f);
    EXPECT_TRUE(fo.exited(0)) << where << ": " << fo.describe();
    EXPECT_EQ(ReadFile(tally), std::to_string(SIGUSR1) + "\n") << where;
  }
}

// A signal sent to quindo with sigqueue() (si_code SI_QUEUE) reaches the
// command once, in every mode.
TEST_F(PosixTest, ASignalSentWithSigqueueReachesTheCommandOnce) {
  for (const char* option : {"--quiet", "--close", "--exec"}) {
    std::string tally = tmp + "/tally" + option, ready = tmp + "/ready" + option;
    Started f = Quindo({option, "n", "1", kRecorder, "tally=" + tally, "ready=" + ready,
                        "sleep=0.5"});
    KillAtEnd(f.pid);
    ASSERT_TRUE(WaitFor(ready)) << option;
    union sigval value;
    value.sival_int = 7;
    ASSERT_EQ(sigqueue(f.pid, SIGUSR1, value), 0) << option << ": " << strerror(errno);
    Outcome o = Finish(f);
    EXPECT_TRUE(o.exited(0)) << option << ": " << o.describe();
    EXPECT_EQ(ReadFile(tally), std::to_string(SIGUSR1) + "\n") << option;
  }
}

// What the command sends to quindo is not sent back to it.
TEST_F(PosixTest, TheCommandsOwnSignalsAreNotRelayed) {
  std::string tally = tmp + "/tally";
  Outcome o = Run({"n", "1", kRecorder, "tally=" + tally, "tell-parent=" + std::to_string(SIGUSR1),
                   "tell-parent=" + std::to_string(SIGTERM), "sleep=0.5"});
  EXPECT_TRUE(o.exited(0)) << o.describe();
  EXPECT_EQ(ReadFile(tally), "");
}

// Actions and mask quindo was started with reach the command in every
// mode: an ignored SIGINT or SIGHUP (as nohup leaves it) stays ignored, an
// ignored SIGCHLD stays ignored without losing the command's status, and a
// blocked signal stays blocked.
TEST_F(PosixTest, SignalsIgnoredOrBlockedWhenQuindoStarts) {
  struct Case {
    int sig;
    const char* key;  // in the report
  } cases[] = {{SIGINT, "sigINT"}, {SIGHUP, "sigHUP"}, {SIGQUIT, "sigQUIT"},
               {SIGCHLD, "sigCHLD"}, {SIGPIPE, "sigPIPE"}};
  for (const char* option : {"--quiet", "--close", "--exec"}) {
    for (const Case& c : cases) {
      std::string where = std::string(option) + " " + c.key;
      std::string report = tmp + "/report" + std::to_string(c.sig) + option;
      ignored_in_child = c.sig;
      Outcome o = Run({option, "n", "1", kRecorder, "report=" + report, "exit=5"});
      ignored_in_child = 0;
      EXPECT_TRUE(o.exited(5)) << where << ": " << o.describe();
      EXPECT_EQ(Values(Report(report), c.key), std::vector<std::string>{"ignore"}) << where;
    }
    std::string report = tmp + "/blocked" + option;
    Outcome o = Finish(Start(kRecorder, {"block=" + std::to_string(SIGUSR1), "exec", kQuindo,
                                         option, "n", "1", kRecorder, "report=" + report}));
    EXPECT_TRUE(o.exited(0)) << option << ": " << o.describe();
    auto r = Report(report);
    EXPECT_EQ(Values(r, "sigUSR1"), std::vector<std::string>{"default blocked"}) << option;
    EXPECT_EQ(Values(r, "sigTERM"), std::vector<std::string>{"default"}) << option;
  }
}

// A command ended by a signal ends quindo by the same signal.
TEST_F(PosixTest, TheCommandsSignalBecomesQuindos) {
  // Cores allowed, so that a core of quindo's own would show; the command
  // writes none.
  struct rlimit old, any;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &old), 0);
  any = old;
  any.rlim_cur = any.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &any), 0);
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGKILL, SIGUSR1}) {
    for (const char* option : {"--close", "--exec", "--quiet"}) {
      Outcome o = Run({option, "n", "1", kRecorder, "nocore", "raise=" + std::to_string(sig)});
      EXPECT_TRUE(o.signaled(sig)) << strsignal(sig) << " " << option << ": " << o.describe();
#ifdef WCOREDUMP
      EXPECT_FALSE(WCOREDUMP(o.wstatus)) << strsignal(sig) << " " << option;
#endif
    }
  }
  setrlimit(RLIMIT_CORE, &old);
}

}  // namespace

namespace {

// The terminal's Ctrl+C and Ctrl+\ reach the command once, from the
// terminal itself: quindo, in the same process group, does not send them
// again, and outlives them. A command that they end ends quindo alike (130
// in a shell), and the slot is free again.
TEST_F(PosixTest, TheTerminalsInterruptsReachTheCommandOnce) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0) << strerror(errno);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string terminal = ptsname(master);
  int err = open((tmp + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err, 0);
  struct Case {
    const char* keys;  // typed on the terminal
    int sig;
  } cases[] = {{"\x03", SIGINT}, {"\x1c", SIGQUIT}};
  for (const Case& c : cases) {
    std::string where = strsignal(c.sig);
    std::string tally = tmp + "/tally" + std::to_string(c.sig);
    std::string ready = tmp + "/ready" + std::to_string(c.sig);
    Started s;
    s.pid = StartQuindoWith(kQuindo, env, {"n", "1", kRecorder, "tally=" + tally, "ready=" + ready,
                                  "sleep=1"}, err, terminal.c_str());
    KillAtEnd(s.pid);
    ASSERT_TRUE(WaitFor(ready)) << where;
    ASSERT_EQ(write(master, c.keys, 1), 1);
    Outcome o = Finish(s);
    EXPECT_TRUE(o.exited(0)) << where << ": " << o.describe();
    EXPECT_EQ(ReadFile(tally), std::to_string(c.sig) + "\n") << where;

    ready += "-ends";
    s.pid = StartQuindoWith(kQuindo, env, {"n", "1", kRecorder, "nocore", "ready=" + ready, "sleep=20"},
                            err, terminal.c_str());
    KillAtEnd(s.pid);
    ASSERT_TRUE(WaitFor(ready)) << where;
    ASSERT_EQ(write(master, c.keys, 1), 1);
    o = Finish(s);
    EXPECT_TRUE(o.signaled(c.sig)) << where << ": " << o.describe();
    EXPECT_TRUE(Run({"n", "1", "true"}).exited(0)) << where << ": the slot is still held";
  }
  close(err);
  close(master);
  EXPECT_EQ(ReadFile(tmp + "/err"), "");
}

// Standard error a pipe whose reader is gone: the message is lost, the
// status is what it would have been, never quindo ended by SIGPIPE.
TEST_F(PosixTest, AStandardErrorWithNoReaderDoesNotEndQuindo) {
  std::string ready = tmp + "/ready";
  Started holder = Quindo({"held", "1", kRecorder, "ready=" + ready, "sleep=30"});
  KillAtEnd(holder.pid);
  ASSERT_TRUE(WaitFor(ready));
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"held", "1", "true"}, 75},
      {{"n", "1", "no-such-command-here"}, 127},
      {{"n", "1", "/"}, 126},
      {{"-z", "n", "1", "true"}, 125},
      {{"--exec", "n", "1", "no-such-command-here"}, 127},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    Started s;
    s.pid = StartQuindoWith(kQuindo, env, c.args, fds[1], nullptr);
    close(fds[1]);
    Outcome o = Finish(s);
    EXPECT_TRUE(o.exited(c.status)) << ::testing::PrintToString(c.args) << ": " << o.describe();
  }
  ASSERT_TRUE(Signal(holder.pid, SIGTERM));
  Finish(holder);
}

// Each message is one write, whole: on a SOCK_SEQPACKET socket each write
// is one record, so the record read back is the message read from a file.
TEST_F(PosixTest, EachMessageIsOneWrite) {
  std::string ready = tmp + "/ready";
  Started holder = Quindo({"held", "1", kRecorder, "ready=" + ready, "sleep=30"});
  KillAtEnd(holder.pid);
  ASSERT_TRUE(WaitFor(ready));
  std::vector<std::vector<std::string>> cases = {
      {"held", "1", "true"},
      {"n", "1", "no-such-command-here"},
      {"-w", "pool", "8", "cmd"},
      {"n", "0", "true"},
      {"", "1", "true"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string where = ::testing::PrintToString(args);
    Outcome by_file = Run(args);
    ASSERT_NE(by_file.err, "") << where;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    Started s;
    s.pid = StartQuindoWith(kQuindo, env, args, sv[1], nullptr);
    close(sv[1]);
    Outcome o = Finish(s);
    EXPECT_EQ(o.wstatus, by_file.wstatus) << where;
    std::vector<std::string> records;
    char buf[16384];
    for (;;) {
      ssize_t n = recv(sv[0], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      records.push_back(std::string(buf, (size_t)n));
    }
    close(sv[0]);
    EXPECT_EQ(records, std::vector<std::string>{by_file.err}) << where;
  }
  ASSERT_TRUE(Signal(holder.pid, SIGTERM));
  Finish(holder);
}

// With PATH unset the search goes through the default path.
TEST_F(PosixTest, NoPathSearchesTheDefaultPath) {
  env.erase("PATH");
  for (const char* option : {"--quiet", "--exec"}) {
    EXPECT_TRUE(Run({option, "n", "1", "true"}).exited(0)) << option;
    EXPECT_TRUE(Run({option, "n", "1", "false"}).exited(1)) << option;
  }
}

// A script with no #! line runs as "/bin/sh SCRIPT ARGUMENTS...": it gets
// exactly its own arguments, found by path or through PATH, in the default
// and --exec modes.
TEST_F(PosixTest, AScriptWithoutAHashBangLineGetsExactlyItsArguments) {
  ASSERT_EQ(mkdir((tmp + "/bin").c_str(), 0755), 0);
  WriteFile(tmp + "/bin/noline", "printf '%s\\n' \"$#\" \"$@\" >\"$OUT\"\n", 0755);
  env["PATH"] = tmp + "/bin:/usr/bin:/bin";
  const std::vector<std::string> given = {"", " a b ", "-x", "--", "$HOME"};
  std::string want = std::to_string(given.size()) + "\n";
  for (const std::string& a : given) want += a + "\n";
  for (const char* option : {"--quiet", "--exec"}) {
    for (std::string command : {tmp + "/bin/noline", std::string("noline")}) {
      std::string where = std::string(option) + " " + command;
      std::string out = tmp + "/out-" + std::to_string(command.size()) + option;
      env["OUT"] = out;
      std::vector<std::string> args = {option, "n", "1", command};
      args.insert(args.end(), given.begin(), given.end());
      Outcome o = Run(args);
      EXPECT_TRUE(o.exited(0)) << where << ": " << o.describe();
      EXPECT_EQ(ReadFile(out), want) << where;
    }
  }
}

}  // namespace

namespace {

// QUINDO_SLOT is the slot the run holds, in every mode (with no QUINDO_SLOT
// given; the environment test replaces one).
TEST_F(PosixTest, QuindoSlotIsTheSlotHeld) {
  // The QUINDO_SLOT values the recorder saw in its environment.
  auto SlotValues = [](const std::string& report) {
    std::vector<std::string> slots;
    for (const std::string& e : Values(Report(report), "env")) {
      if (e.rfind("QUINDO_SLOT=", 0) == 0) slots.push_back(e.substr(12));
    }
    return slots;
  };
  for (const char* option : {"--quiet", "--close", "--exec"}) {
    std::vector<Started> runs;
    for (int slot = 0; slot < 3; ++slot) {
      std::string where = std::string(option) + " run " + std::to_string(slot);
      std::string report = tmp + "/report" + std::to_string(slot) + option;
      std::string ready = tmp + "/ready" + std::to_string(slot) + option;
      runs.push_back(Quindo({option, "gpu", "4", kRecorder, "report=" + report,
                             "ready=" + ready, "sleep=20"}));
      KillAtEnd(runs.back().pid);
      ASSERT_TRUE(WaitFor(ready)) << where;
      EXPECT_EQ(SlotValues(report), std::vector<std::string>{std::to_string(slot)}) << where;
      EXPECT_TRUE(SlotHeld(lock_dir(), "gpu", slot)) << where;
      EXPECT_FALSE(SlotHeld(lock_dir(), "gpu", slot + 1)) << where;
    }
    // Runs of two slots each: the two lowest free, ascending.
    const char* const wants[] = {"0,1", "2,3"};
    for (int run = 0; run < 2; ++run) {
      std::string where = std::string(option) + " run of two slots " + std::to_string(run);
      std::string tag = std::to_string(run) + option;
      std::string report = tmp + "/report-k" + tag, ready = tmp + "/ready-k" + tag;
      runs.push_back(Quindo({option, "--slots=2", "wide", "5", kRecorder, "report=" + report,
                             "ready=" + ready, "sleep=20"}));
      KillAtEnd(runs.back().pid);
      ASSERT_TRUE(WaitFor(ready)) << where;
      EXPECT_EQ(SlotValues(report), std::vector<std::string>{wants[run]}) << where;
      for (int slot = 0; slot < 5; ++slot) {
        EXPECT_EQ(SlotHeld(lock_dir(), "wide", slot), slot < 2 * run + 2)
            << where << ", slot " << slot;
      }
    }
    // A list longer than quindo keeps in place: 30 slots, 79 bytes.
    {
      std::string where = std::string(option) + " run of 30 slots";
      std::string report = tmp + std::string("/report-30") + option;
      std::string ready = tmp + std::string("/ready-30") + option;
      runs.push_back(Quindo({option, "--slots=30", "many", "40", kRecorder, "report=" + report,
                             "ready=" + ready, "sleep=20"}));
      KillAtEnd(runs.back().pid);
      ASSERT_TRUE(WaitFor(ready)) << where;
      std::string want;
      for (int slot = 0; slot < 30; ++slot) want += (slot ? "," : "") + std::to_string(slot);
      EXPECT_EQ(SlotValues(report), std::vector<std::string>{want}) << where;
      EXPECT_TRUE(SlotHeld(lock_dir(), "many", 29)) << where;
      EXPECT_FALSE(SlotHeld(lock_dir(), "many", 30)) << where;
    }
    for (const Started& s : runs) {
      ASSERT_TRUE(Signal(s.pid, SIGTERM)) << option;
      Finish(s);
    }
  }
}

}  // namespace

namespace {

// quindo's own failure to start the command is 125, not the command's 126:
// here vfork fails with EAGAIN under a limit of one process for the user.
// RLIMIT_NPROC does not bind root, so the run is made as nobody, which only
// root can do.
TEST_F(PosixTest, NoProcessForTheCommandIsQuindosOwnFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: runs quindo as another user";
  const uid_t kNobody = 65534;
  std::string dir = tmp + "/nobody";
  ASSERT_EQ(chmod(tmp.c_str(), 0711), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  for (const char* option : {"--quiet", "--close"}) {
    Started s = Start(kRecorder, {"as-nobody-one-process", "exec", kQuindo, option,
                                  "--dir=" + dir, "n", "1", "true"});
    Outcome o = Finish(s);
    EXPECT_TRUE(o.exited(125)) << option << ": " << o.describe();
    EXPECT_EQ(o.err, std::string("quindo: vfork: ") + strerror(EAGAIN) + "\n") << option;
  }
}

}  // namespace
