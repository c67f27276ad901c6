// The real quindo's command line, statuses, messages, and what the command
// receives from it.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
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
  std::string name240(240, 'a'), name241(241, 'a');
  std::string slashes80(80, '/'), slashes81(81, '/');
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
      {{"-w", "soon", "n", "1", "true"}, 125,
       std::string("quindo: invalid wait time 'soon'\n") + kTry, ""},
      {{"-E", "256", "n", "1", "true"}, 125,
       std::string("quindo: invalid conflict exit code (0-255) '256'\n") + kTry, ""},
      {{"-o", "-x", "n", "1", "true"}, 125,
       std::string("quindo: --close and --exec cannot be used together\n") + kTry, ""},
      {{"n", "0", "true"}, 125, "quindo: invalid maximum count (0)\n", ""},
      {{"n", " 1", "true"}, 125, "quindo: invalid maximum count ( 1)\n", ""},
      {{"n", "2147483648", "true"}, 125, "quindo: invalid maximum count (2147483648)\n", ""},
      {{"n", "-1", "true"}, 125, "quindo: invalid maximum count (-1)\n", ""},
      {{"", "1", "true"}, 125, "quindo: empty name\n", ""},
      {{name241, "1", "true"}, 125, "quindo: name too long\n", ""},
      {{slashes81, "1", "true"}, 125, "quindo: name too long\n", ""},
      {{name240, "1", "true"}, 0, "", ""},
      {{slashes80, "1", "true"}, 0, "", ""},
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

// The slot's descriptor, and beside it that of the slot's record (held the
// same way, so that --list shows the run as long as the slot is held).
TEST_F(PosixTest, TheCommandGetsArgumentsEnvironmentAndOnlyTheSlotDescriptors) {
  std::string lock = lock_file(lock_dir(), "rec");
  std::string record = lock_dir() + (kFlock ? "/rec.reca.0" : "/rec.rec");
  struct Case {
    const char* option;  // the mode
    int slot_fds;        // descriptors above 2 that the command sees
    bool same_pid;
  } cases[] = {{nullptr, 2, false}, {"--close", 0, false}, {"--exec", 2, true}};
  env["ODD VAR"] = "a=b c";
  env["EMPTY"] = "";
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
    for (auto& kv : env) want_env.push_back(kv.first + "=" + kv.second);
    std::vector<std::string> got_env = Values(r, "env");
    std::sort(got_env.begin(), got_env.end());
    EXPECT_EQ(got_env, want_env) << where;
    EXPECT_EQ(Values(r, "pid")[0] == std::to_string(s.pid), c.same_pid) << where;

    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0) << lock;
    std::string lock_id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    ASSERT_EQ(stat(record.c_str(), &st), 0) << record;
    std::string record_id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    std::vector<std::string> above;
    for (const std::string& fd : Values(r, "fd")) {
      int n = atoi(fd.c_str());
      if (n > 2) above.push_back(fd.substr(fd.find(' ') + 1));
    }
    std::sort(above.begin(), above.end());
    std::vector<std::string> want;
    if (c.slot_fds) want = {lock_id, record_id};
    std::sort(want.begin(), want.end());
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
// messages ever write into a lock file. Help and version that cannot be
// written are a failure of quindo's own.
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
    EXPECT_EQ(ReadFile(lock), "") << where;
  }
  // The command sees 0, 1 and 2 closed, and the slot and its record above
  // them.
  std::string report = tmp + "/report";
  Outcome o = Finish(Start("/bin/sh", {"-c", kClosed, kQuindo, "closed", "1",
                                       kRecorder, "report=" + report}));
  ASSERT_TRUE(o.exited(0)) << o.describe();
  std::vector<std::string> fds = Values(Report(report), "fd");
  ASSERT_EQ(fds.size(), 2u) << ReadFile(report);
  for (const std::string& fd : fds) EXPECT_GT(atoi(fd.c_str()), 2) << fd;

  for (const char* option : {"--help", "--version"}) {
    o = Finish(Start("/bin/sh", {"-c", "exec \"$0\" \"$1\" >/dev/full", kQuindo,
                                 option}));
    EXPECT_TRUE(o.exited(125)) << option << ": " << o.describe();
  }
}

// quindo itself ignores SIGINT and SIGQUIT while the command runs; the
// command gets them, like the forwarded signals, at their usual disposition.
TEST_F(PosixTest, SignalsWhileTheCommandRuns) {
  std::string report = tmp + "/report", ready = tmp + "/ready";
  Started s = Quindo({"n", "1", kRecorder, "report=" + report, "ready=" + ready, "sleep=0.5"});
  ASSERT_TRUE(WaitFor(ready));
  ASSERT_TRUE(Signal(s.pid, SIGINT));
  ASSERT_TRUE(Signal(s.pid, SIGQUIT));
  Outcome o = Finish(s);
  EXPECT_TRUE(o.exited(0)) << o.describe();
  auto r = Report(report);
  for (const char* sig : {"sigINT", "sigQUIT", "sigTERM", "sigHUP", "sigUSR1", "sigUSR2"}) {
    EXPECT_EQ(Values(r, sig), std::vector<std::string>{"default"}) << sig;
  }

  // Forwarded: the command sees the signal and ends with 100 + its number.
  for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
    std::string ready_n = ready + std::to_string(sig);
    Started f = Quindo({"n", "1", kRecorder, "catch", "ready=" + ready_n, "sleep=20"});
    ASSERT_TRUE(WaitFor(ready_n));
    ASSERT_TRUE(Signal(f.pid, sig));
    Outcome fo = Finish(f);
    EXPECT_TRUE(fo.exited(100 + sig)) << strsignal(sig) << ": " << fo.describe();
  }
}

// Dispositions quindo was started with: an ignored SIGINT or SIGHUP (as
// nohup leaves it) stays ignored for the command; an ignored SIGCHLD does
// not lose the command's status.
TEST_F(PosixTest, SignalsIgnoredWhenQuindoStarts) {
  struct Case {
    int sig;
    const char* key;  // in the report
    const char* want;
  } cases[] = {{SIGINT, "sigINT", "ignore"}, {SIGHUP, "sigHUP", "ignore"},
               {SIGQUIT, "sigQUIT", "ignore"}, {SIGCHLD, nullptr, nullptr}};
  for (const Case& c : cases) {
    std::string report = tmp + "/report" + std::to_string(c.sig);
    ignored_in_child = c.sig;
    Outcome o = Run({"n", "1", kRecorder, "report=" + report, "exit=5"});
    ignored_in_child = 0;
    EXPECT_TRUE(o.exited(5)) << strsignal(c.sig) << ": " << o.describe();
    if (c.key) {
      EXPECT_EQ(Values(Report(report), c.key), std::vector<std::string>{c.want}) << c.key;
    }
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
