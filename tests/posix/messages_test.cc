// The messages in both languages: Japanese in a Japanese locale whose
// character set can hold it, converted to that set; English otherwise.
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tests/posix/harness.h"

namespace {

const std::string kAlreadyUtf8 = "\xE6\x97\xA2\xE3\x81\xAB";
const std::string kRunningUtf8 =
    "\xE5\x8B\x95\xE3\x81\x84\xE3\x81\xA6\xE3\x81\x84\xE3\x81\xBE\xE3\x81\x99\xE3\x80\x82";
const std::string kBadUtf8 =
    "\xE6\x9C\x80\xE5\xA4\xA7\xE8\xB5\xB7\xE5\x8B\x95\xE6\x95\xB0\xE3\x81\x8C\xE7\x95\xB0"
    "\xE5\xB8\xB8\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82";
const std::string kAlreadyEuc = "\xB4\xFB\xA4\xCB";
const std::string kRunningEuc = "\xC6\xB0\xA4\xA4\xA4\xC6\xA4\xA4\xA4\xDE\xA4\xB9\xA1\xA3";
const std::string kBadEuc =
    "\xBA\xC7\xC2\xE7\xB5\xAF\xC6\xB0\xBF\xF4\xA4\xAC\xB0\xDB\xBE\xEF\xA4\xC7\xA4\xB9\xA1\xA3";
const std::string kAlreadySjis = "\x8A\xF9\x82\xC9";
const std::string kRunningSjis = "\x93\xAE\x82\xA2\x82\xC4\x82\xA2\x82\xDC\x82\xB7\x81\x42";
const std::string kBadSjis =
    "\x8D\xC5\x91\xE5\x8B\x4E\x93\xAE\x90\x94\x82\xAA\x88\xD9\x8F\xED\x82\xC5\x82\xB7\x81\x42";
// The hint for a time --wait did not take, in each set.
const std::string kSlipUtf8 =
    "quindo: --wait \xE3\x81\xAE\xE6\x99\x82\xE9\x96\x93\xE3\x81\xAF = \xE3\x81\xAE\xE5\xBE"
    "\x8C\xE3\x81\xAB\xE6\x9B\xB8\xE3\x81\x8D\xE3\x81\xBE\xE3\x81\x99 (--wait=5)\xE3\x80\x82"
    "\xE3\x81\xBE\xE3\x81\x9F\xE3\x81\xAF\xE6\xAC\xA1\xE3\x82\x92\xE4\xBD\xBF\xE3\x81\xA3\xE3"
    "\x81\xA6\xE3\x81\x8F\xE3\x81\xA0\xE3\x81\x95\xE3\x81\x84: -w 5\n";
const std::string kSlipEuc =
    "quindo: --wait \xA4\xCE\xBB\xFE\xB4\xD6\xA4\xCF = \xA4\xCE\xB8\xE5\xA4\xCB\xBD\xF1\xA4"
    "\xAD\xA4\xDE\xA4\xB9 (--wait=5)\xA1\xA3\xA4\xDE\xA4\xBF\xA4\xCF\xBC\xA1\xA4\xF2\xBB\xC8"
    "\xA4\xC3\xA4\xC6\xA4\xAF\xA4\xC0\xA4\xB5\xA4\xA4: -w 5\n";
const std::string kSlipSjis =
    "quindo: --wait \x82\xCC\x8E\x9E\x8A\xD4\x82\xCD = \x82\xCC\x8C\xE3\x82\xC9\x8F\x91\x82"
    "\xAB\x82\xDC\x82\xB7 (--wait=5)\x81\x42\x82\xDC\x82\xBD\x82\xCD\x8E\x9F\x82\xF0\x8Eg\x82"
    "\xC1\x82\xC4\x82\xAD\x82\xBE\x82\xB3\x82\xA2: -w 5\n";

bool locale_built(const std::string& name) {
  return access((std::string(QUINDO_LOCALES) + "/" + name).c_str(), F_OK) == 0;
}

TEST_F(PosixTest, MessagesInBothLanguages) {
  // A name with bytes that are no valid text in any of the sets: inserted
  // as given.
  const std::string name = "\xFF\x81j";
  std::string ready = tmp + "/ready", report = tmp + "/holder";
  Started holder = Quindo({name, "1", kRecorder, "report=" + report, "ready=" + ready, "sleep=30"});
  KillAtEnd(holder.pid);
  ASSERT_TRUE(WaitFor(ready));
  for (const std::string& pid : Values(Report(report), "pid")) {
    if (atol(pid.c_str()) > 0) KillAtEnd((pid_t)atol(pid.c_str()));
  }

  struct Case {
    std::map<std::string, std::string> vars;
    const char* needs;  // the locale it needs built, or null
    std::string already, running, bad, slip;  // empty: English
  } cases[] = {
      {{}, nullptr, "", "", "", ""},
      {{{"LANG", "C"}}, nullptr, "", "", "", ""},
      {{{"LANG", "ja_JP.UTF-8"}}, "ja_JP.UTF-8", kAlreadyUtf8, kRunningUtf8, kBadUtf8, kSlipUtf8},
      {{{"LC_ALL", "ja_JP.EUC-JP"}, {"LANG", "C"}}, "ja_JP.EUC-JP", kAlreadyEuc, kRunningEuc, kBadEuc,
       kSlipEuc},
      {{{"LC_ALL", "ja_JP.SHIFT_JIS"}}, "ja_JP.SHIFT_JIS", kAlreadySjis, kRunningSjis, kBadSjis,
       kSlipSjis},
      // The first non-empty of LC_ALL, LC_MESSAGES, LANG decides the language.
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, "ja_JP.UTF-8",
       kAlreadyUtf8, kRunningUtf8, kBadUtf8, kSlipUtf8},
      {{{"LC_MESSAGES", "C"}, {"LANG", "ja_JP.UTF-8"}}, "ja_JP.UTF-8", "", "", "", ""},
      {{{"LC_ALL", "C"}, {"LANG", "ja_JP.UTF-8"}}, nullptr, "", "", "", ""},
      // Japanese asked for, but the character set cannot hold it.
      {{{"LC_MESSAGES", "ja_JP.UTF-8"}}, nullptr, "", "", "", ""},
      {{{"LANG", "ja_JP.UTF-8"}, {"LOCPATH", "/nonexistent"}}, nullptr, "", "", "", ""},
  };
  for (const Case& c : cases) {
    std::string where = ::testing::PrintToString(c.vars);
    if (c.needs && !locale_built(c.needs)) {
      printf("skipping %s: the %s locale could not be built\n", where.c_str(), c.needs);
      continue;
    }
    env.erase("LOCPATH");
    if (locale_built("ja_JP.UTF-8")) env["LOCPATH"] = QUINDO_LOCALES;
    for (const auto& kv : c.vars) env[kv.first] = kv.second;

    Outcome full = Run({name, "1", "true"});
    EXPECT_TRUE(full.exited(75)) << where << ": " << full.describe();
    std::string want = c.already.empty()
                           ? "quindo: " + name + ": already 1 running\n"
                           : "quindo: " + name + ": " + c.already + " 1 " + c.running + "\n";
    EXPECT_EQ(full.err, want) << where;

    Outcome bad = Run({name, "1\xFF", "true"});
    EXPECT_TRUE(bad.exited(125)) << where;
    want = c.bad.empty() ? "quindo: invalid maximum count (1\xFF)\n"
                         : "quindo: " + c.bad + "(1\xFF)\n";
    EXPECT_EQ(bad.err, want) << where;

    // A time --wait did not take, read as NAME: the hint follows.
    Outcome slip = Run({"--wait", "5", "x", "true"});
    EXPECT_TRUE(slip.exited(125)) << where;
    want = (c.bad.empty() ? "quindo: invalid maximum count (x)\n" : "quindo: " + c.bad + "(x)\n") +
           (c.slip.empty() ? "quindo: --wait takes its time after '=' (--wait=5), or use -w 5\n"
                           : c.slip);
    EXPECT_EQ(slip.err, want) << where;

    // Not started: the reason is the system's text, in either language.
    Outcome missing = Run({name, "2", "no-such-command-here"});
    EXPECT_TRUE(missing.exited(127)) << where;
    EXPECT_EQ(missing.err.rfind("quindo: no-such-command-here: ", 0), 0u) << where << missing.err;
    for (const auto& kv : c.vars) env.erase(kv.first);
  }
}

// REASON is the system's text in the current locale: Japanese here, where
// the C library has Japanese texts for its errors.
TEST_F(PosixTest, TheReasonIsTheSystemsTextInTheLocale) {
  if (!locale_built("ja_JP.UTF-8")) {
    printf("skipping: the ja_JP.UTF-8 locale could not be built\n");
    return;
  }
  setenv("LOCPATH", QUINDO_LOCALES, 1);
  locale_t ja = newlocale(LC_ALL_MASK, "ja_JP.UTF-8", (locale_t)0);
  unsetenv("LOCPATH");
  ASSERT_NE(ja, (locale_t)0);
  env["LOCPATH"] = QUINDO_LOCALES;
  env["LANG"] = "ja_JP.UTF-8";
  struct Case {
    const char* command;
    int error;
    int status;
  } cases[] = {{"no-such-command-here", ENOENT, 127}, {"/", EACCES, 126}};
  for (const Case& c : cases) {
    std::string reason = strerror_l(c.error, ja);
    if (reason == strerror(c.error)) {
      printf("skipping %s: no Japanese text for it here\n", c.command);
      continue;
    }
    for (const char* option : {"--quiet", "--exec"}) {
      Outcome o = Run({option, "n", "1", c.command});
      EXPECT_TRUE(o.exited(c.status)) << c.command << " " << option << ": " << o.describe();
      EXPECT_EQ(o.err, std::string("quindo: ") + c.command + ": " + reason + "\n")
          << c.command << " " << option;
    }
  }
  freelocale(ja);
}

// The messages that name numbers read right: a slot or slots as the count
// has it, --slots above COUNT with both, and a hint where "--wait 5" left
// its time to be read as NAME (--wait takes its value only after '=').
TEST_F(PosixTest, MessagesReadRight) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-s", "6", "n", "5", "true"},
       "quindo: --slots=6 is more than COUNT 5\nTry 'quindo --help' for more information.\n"},
      {{"--slots=2", "n", "1", "true"},
       "quindo: --slots=2 is more than COUNT 1\nTry 'quindo --help' for more information.\n"},
      {{"--wait", "5", "job", "1", "true"},
       "quindo: invalid maximum count (job)\n"
       "quindo: --wait takes its time after '=' (--wait=5), or use -w 5\n"},
      {{"--wait", "-q", "1.5", "job", "1", "true"},
       "quindo: invalid maximum count (job)\n"
       "quindo: --wait takes its time after '=' (--wait=1.5), or use -w 1.5\n"},
      // No hint where --wait had its value, or NAME is no time.
      {{"--wait=5", "job", "x", "true"}, "quindo: invalid maximum count (x)\n"},
      {{"-w", "5", "job", "x", "true"}, "quindo: invalid maximum count (x)\n"},
      {{"--wait", "job", "x", "true"}, "quindo: invalid maximum count (x)\n"},
      {{"5", "job", "true"}, "quindo: invalid maximum count (job)\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_TRUE(o.exited(125)) << ::testing::PrintToString(c.args) << ": " << o.describe();
    EXPECT_EQ(o.err, c.err) << ::testing::PrintToString(c.args);
  }

  // Owed to a waiter, with COUNT 1: "its 1 slot". The waiter is stopped, so
  // that the slot stays free while it is owed.
  Holder h = Hold({}, "one", "1");
  Started waiter = Quindo({"--wait", "one", "1", "true"});
  KillAtEnd(waiter.pid);
  bool queued = false;
  for (int i = 0; i < 2000 && !queued; ++i) {
    Outcome o = Run({"one", "2", "true"});
    queued = o.exited(75) && o.err == "quindo: one: others are waiting for its 2 slots\n";
    if (!queued) usleep(1000);
  }
  ASSERT_TRUE(queued) << "the waiter never queued";
  ASSERT_TRUE(Signal(waiter.pid, SIGSTOP));
  ASSERT_TRUE(Signal(h.command, SIGKILL));
  ASSERT_TRUE(Signal(h.quindo.pid, SIGKILL));
  Finish(h.quindo);
  Outcome owed;
  for (int i = 0; i < 2000; ++i) {
    owed = Run({"one", "1", "true"});
    if (owed.err != "quindo: one: already 1 running\n") break;
    usleep(1000);  // until the killed command's descriptor is gone
  }
  EXPECT_TRUE(owed.exited(75)) << owed.describe();
  EXPECT_EQ(owed.err, "quindo: one: others are waiting for its 1 slot\n");
  Signal(waiter.pid, SIGCONT);
  EXPECT_TRUE(Finish(waiter).exited(0));
}

}  // namespace
