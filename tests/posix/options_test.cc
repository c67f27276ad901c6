// The pure pieces of the POSIX command line: options, COUNT, wait times, and
// the lock file name.
#include "gate/options-posix.h"

#include <ctype.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/slots-posix.h"

namespace {

// An argv as main would get it. The pointers lead into the strings of `words`, so an Argv must
// stay where it was built: a copy would still point into the first one's strings.
struct Argv {
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    // The program name goes in before any pointer is taken, because inserting at the front moves
    // the strings and would leave earlier pointers stale.
    words.insert(words.begin(), "quindo");
    for (std::string& s : words) ptrs.push_back(&s[0]);
    // A real argv ends in a null pointer that argc does not count, which is why argc() goes by
    // `words` and not by `ptrs`.
    ptrs.push_back(nullptr);
  }
  int argc() const { return (int)words.size(); }
};

// The words stay alive until the next call, as the Options point into them.
Options Read(std::vector<std::string> words) {
  static Argv* last = nullptr;
  // A no-op on the first call, when `last` is null. Later it ends the life of the previous words,
  // so a test must be done with the strings of one Options before it reads the next.
  delete last;
  last = new Argv(std::move(words));
  Options o;
  options_read(last->argc(), last->ptrs.data(), &o);
  return o;
}

TEST(PosixOptions, EachOptionInEachSpelling) {
  struct Case {
    // The value of -w may be a word of its own or attached, but --wait takes one only after "=":
    // alone it means kWaitForever, and the "n" that follows is still the NAME.
    std::vector<std::string> before;  // the options, before "n 2 cmd"
    int64_t wait_ns;
    // 75 is the code when no -E is given.
    int code;
    bool quiet, close, exec;
    const char* dir;
  } cases[] = {
      {{}, 0, 75, false, false, false, nullptr},
      {{"-w", "5"}, 5000000000, 75, false, false, false, nullptr},
      {{"-w0.5"}, 500000000, 75, false, false, false, nullptr},
      {{"--wait=.25"}, 250000000, 75, false, false, false, nullptr},
      {{"--wait"}, kWaitForever, 75, false, false, false, nullptr},
      {{"-E", "0"}, 0, 0, false, false, false, nullptr},
      {{"-E255"}, 0, 255, false, false, false, nullptr},
      {{"--conflict-exit-code=9"}, 0, 9, false, false, false, nullptr},
      {{"--conflict-exit-code", "9"}, 0, 9, false, false, false, nullptr},
      {{"-q"}, 0, 75, true, false, false, nullptr},
      {{"--quiet", "--close"}, 0, 75, true, true, false, nullptr},
      {{"-qo"}, 0, 75, true, true, false, nullptr},
      {{"-x"}, 0, 75, false, false, true, nullptr},
      {{"--exec"}, 0, 75, false, false, true, nullptr},
      {{"-d", "/srv/g"}, 0, 75, false, false, false, "/srv/g"},
      {{"-qd/srv/g"}, 0, 75, true, false, false, "/srv/g"},
      {{"--dir=/srv/g"}, 0, 75, false, false, false, "/srv/g"},
      {{"--dir", "/srv/g", "--"}, 0, 75, false, false, false, "/srv/g"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> w = c.before;
    // The last "-q" belongs to the command. If it were read as an option, the rows that expect
    // `quiet` to be false would fail.
    w.insert(w.end(), {"n", "2", "cmd", "-q"});
    Options o = Read(w);
    std::string where = ::testing::PrintToString(c.before);
    // Stops here on a usage error, before the checks below read through o.command.
    ASSERT_EQ(o.action, kActionRun) << where << ": usage error " << o.error;
    EXPECT_EQ(o.wait_ns, c.wait_ns) << where;
    EXPECT_EQ(o.conflict_exit_code, c.code) << where;
    EXPECT_EQ(o.quiet, c.quiet) << where;
    EXPECT_EQ(o.close, c.close) << where;
    EXPECT_EQ(o.exec, c.exec) << where;
    // EXPECT_STREQ takes two nulls as equal and a null as different from any string, so null here
    // means that no folder was given.
    EXPECT_STREQ(o.dir, c.dir) << where;
    EXPECT_STREQ(o.name, "n") << where;
    EXPECT_STREQ(o.count, "2") << where;
    ASSERT_STREQ(o.command[0], "cmd") << where;
    // The command's own options are never read.
    EXPECT_STREQ(o.command[1], "-q") << where;
    // The list must end in null to be handed to an exec call.
    EXPECT_EQ(o.command[2], nullptr) << where;
  }
}

TEST(PosixOptions, OperandsEndTheOptions) {
  // "--" ends them, and so does the first operand: "-q" here is the NAME.
  Options o = Read({"--", "-q", "1", "cmd"});
  ASSERT_EQ(o.action, kActionRun);
  EXPECT_FALSE(o.quiet);
  EXPECT_STREQ(o.name, "-q");
  o = Read({"n", "-q", "cmd"});
  ASSERT_EQ(o.action, kActionRun);
  // COUNT is only kept as text at this stage, so even "-q" passes as one and the action is still
  // kActionRun. Turning it into a number is the work of count_read.
  EXPECT_STREQ(o.count, "-q");
  // A lone "-" is an operand.
  o = Read({"-", "1", "cmd"});
  ASSERT_EQ(o.action, kActionRun);
  EXPECT_STREQ(o.name, "-");
}

TEST(PosixOptions, HelpAndVersionWinOverMissingOperands) {
  EXPECT_EQ(Read({"-h"}).action, kActionHelp);
  // --help takes effect as soon as it is met, so the unknown option after it is no error.
  EXPECT_EQ(Read({"--help", "--bogus"}).action, kActionHelp);
  EXPECT_EQ(Read({"-V"}).action, kActionVersion);
  EXPECT_EQ(Read({"-q", "--version"}).action, kActionVersion);
}

TEST(PosixOptions, UsageErrors) {
  struct Case {
    std::vector<std::string> words;
    // An unknown option, or one whose value is missing, is named itself; a bad value is named
    // instead of its option. It is null when operands are missing and when -o and -x are given
    // together. From a cluster only the faulty letter is named, so "-qz" gives "-z", and "--wai"
    // shows that long options cannot be shortened.
    const char* subject;  // what the message names, or null
  } cases[] = {
      {{}, nullptr},
      {{"n"}, nullptr},
      {{"n", "1"}, nullptr},
      {{"-q", "n", "1"}, nullptr},
      {{"--", "n", "1"}, nullptr},
      {{"-z", "n", "1", "c"}, "-z"},
      {{"-qz", "n", "1", "c"}, "-z"},
      {{"--frob", "n", "1", "c"}, "--frob"},
      {{"--wai", "n", "1", "c"}, "--wai"},
      {{"--quiet=1", "n", "1", "c"}, "--quiet=1"},
      {{"-w"}, "-w"},
      {{"-d"}, "-d"},
      {{"--dir"}, "--dir"},
      {{"--dir=", "n", "1", "c"}, ""},
      {{"-d", "", "n", "1", "c"}, ""},
      {{"-w", "-1", "n", "1", "c"}, "-1"},
      {{"-w", "1..", "n", "1", "c"}, "1.."},
      {{"-w", "+", "n", "1", "c"}, "+"},
      {{"-E", "+", "n", "1", "c"}, "+"},
      {{"-w", "x", "n", "1", "c"}, "x"},
      {{"--wait=", "n", "1", "c"}, ""},
      {{"-E", "256", "n", "1", "c"}, "256"},
      {{"-E", "-1", "n", "1", "c"}, "-1"},
      {{"-E", "", "n", "1", "c"}, ""},
      {{"--conflict-exit-code=1x", "n", "1", "c"}, "1x"},
      {{"-o", "-x", "n", "1", "c"}, nullptr},
  };
  for (const Case& c : cases) {
    Options o = Read(c.words);
    std::string where = ::testing::PrintToString(c.words);
    EXPECT_EQ(o.action, kActionUsage) << where;
    EXPECT_NE(o.error, kTextNone) << where;
    // Null and "" are different answers here: "--dir=" has an empty value as its subject, while
    // missing operands have no subject at all.
    EXPECT_STREQ(options_error_subject(o), c.subject) << where;
  }
  // A wait time that is no number says what -w and --wait take.
  for (std::vector<std::string> words : {std::vector<std::string>{"-w", "pool", "8", "cmd"},
                                         {"--wait=pool", "n", "8", "cmd"}}) {
    // In the first case -w takes "pool" as its time, although it stands where a NAME would if -w
    // could go without a value. The note explains just that.
    Options o = Read(words);
    ASSERT_EQ(o.action, kActionUsage);
    EXPECT_EQ(o.error_note, kTextWaitNote);
  }
  // The note belongs to wait times alone; a bad -E gets none.
  EXPECT_EQ(Read({"-E", "x", "n", "1", "c"}).error_note, kTextNone);
}

// An optional single "+" and then digits alone, from 1 to 2147483647, the largest int32_t. Leading
// zeros do not make a number octal ("007" is 7), and no blanks, hex or trailing characters are let
// through.
TEST(PosixOptions, CountIsStrict) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"1", true, 1},          {"+8", true, 8},
      {"007", true, 7},        {"2147483647", true, 2147483647},
      {"0", false, 0},         {"+0", false, 0},
      {"2147483648", false, 0}, {"99999999999999999999", false, 0},
      {"-1", false, 0},        {"", false, 0},
      {"+", false, 0},         {" 1", false, 0},
      {"1 ", false, 0},        {"1x", false, 0},
      {"0x10", false, 0},      {"++1", false, 0},
  };
  for (const Case& c : cases) {
    // No row expects -5, so a success that forgets to store its result is caught.
    int32_t v = -5;
    EXPECT_EQ(count_read(c.text, &v), c.ok) << '"' << c.text << '"';
    // What is left in `v` after a failure is not part of the contract, so it is not checked.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// -E takes a number as COUNT does, from 0 to 255.
TEST(PosixOptions, CodeRead) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  } cases[] = {
      {"0", true, 0},      {"+9", true, 9},     {"255", true, 255},  {"+0255", true, 255},
      {"256", false, 0},   {"+256", false, 0},  {"", false, 0},      {"+", false, 0},
      {"-1", false, 0},    {"++1", false, 0},   {" 1", false, 0},    {"1.", false, 0},
  };
  for (const Case& c : cases) {
    int v = -5;
    EXPECT_EQ(code_read(c.text, &v), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // Once through the whole command line too, to show that -E accepts the same "+" form.
  Options o = Read({"-E", "+9", "n", "1", "c"});
  ASSERT_EQ(o.action, kActionRun);
  EXPECT_EQ(o.conflict_exit_code, 9);
}

// Digits may be missing on one side of the point but not on both: "5." and ".5" are times, "." and
// "+." are not. Digits past the ninth decimal are dropped, not rounded, so 1.0000000019 gives
// 1000000001 ns.
TEST(PosixOptions, SecondsRead) {
  struct Case {
    const char* text;
    bool ok;
    int64_t ns;
  } cases[] = {
      {"0", true, 0},
      {"5", true, 5000000000},
      {"0.5", true, 500000000},
      {".5", true, 500000000},
      {"1.000000001", true, 1000000001},
      {"1.0000000019", true, 1000000001},
      {"5.", true, 5000000000},
      {"+1", true, 1000000000},
      {"+.5", true, 500000000},
      {"+0.25", true, 250000000},
      {"", false, 0},
      {".", false, 0},
      {"+", false, 0},
      {"+.", false, 0},
      {"++1", false, 0},
      {"1..", false, 0},
      {"1.2.", false, 0},
      {"-1", false, 0},
      {"1e3", false, 0},
      {"1.5s", false, 0},
  };
  for (const Case& c : cases) {
    int64_t ns = -5;
    EXPECT_EQ(seconds_read(c.text, &ns), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(ns, c.ns) << c.text;
    }
  }
  // Huge waits are cut, never wrapped round to something short: 2^64 and
  // ten times it once overflowed on their way to the cap.
  for (const char* huge : {"99999999999999999999999", "18446744073709551616",
                           "184467440737095516160", "9223372036854775808.5"}) {
    int64_t ns = 0;
    ASSERT_TRUE(seconds_read(huge, &ns)) << huge;
    // The bound is 100 years in nanoseconds, about 3.15e18, which still fits in an int64_t;
    // INT64_C makes the whole product 64 bits wide. A wrapped 2^64 would come out as 0 and fail.
    EXPECT_GT(ns, INT64_C(1000000000) * 3600 * 24 * 365 * 100) << huge;
  }
}

// A byte that may not stand as it is becomes "%" and two hex digits, byte by byte, so one
// three-byte UTF-8 character takes nine. A dot is encoded only at the front: "..x" gives "%2E.x".
TEST(PosixSlots, NameEncoding) {
  struct Case {
    const char* name;
    const char* enc;
  } cases[] = {
      {"nightly-build_2.x", "nightly-build_2.x"},
      {"..x", "%2E.x"},
      {".", "%2E"},
      {"a/b", "a%2Fb"},
      {"a b%", "a%20b%25"},
      {"\xE6\x97\xA5", "%E6%97%A5"},
      // Upper case too, for file systems blind to case; hex stays upper.
      {"Build", "%42uild"},
      {"AZaz\xFF", "%41%5Aaz%FF"},
  };
  for (const Case& c : cases) {
    char out[kMaxEncodedName + 1];
    // The return value is the length without the terminator.
    EXPECT_EQ(name_encode(c.name, out, sizeof out), strlen(c.enc)) << c.name;
    EXPECT_STREQ(out, c.enc) << c.name;
  }
  // One-to-one even where case is not told apart: no two of these names,
  // which differ in case alone, give encodings equal once folded.
  auto folded = [](const char* name) {
    char out[kMaxEncodedName + 1];
    name_encode(name, out, sizeof out);
    // The cast matters because tolower is undefined for negative values, which a plain char above
    // 0x7F can be.
    for (char* p = out; *p; ++p) *p = (char)tolower((unsigned char)*p);
    return std::string(out);
  };
  // "%42uild" is what "Build" encodes to. As a name of its own it must not meet it, and does not,
  // since its "%" is encoded in turn and gives "%2542uild".
  const char* const same_but_case[] = {"build", "Build", "BUILD", "bUiLd", "%42uild", "%62uild"};
  for (const char* a : same_but_case) {
    for (const char* b : same_but_case) {
      // Compares pointers, which is enough to skip an entry paired with itself, as both loops walk
      // the same array.
      if (a != b) {
        EXPECT_NE(folded(a), folded(b)) << a << " and " << b;
      }
    }
  }
  // Too long for the buffer: cut, yet the full length is told.
  std::string long_name(100, '/');
  char out[kMaxEncodedName + 1];
  // Each of the 100 slashes becomes "%2F", so the whole encoding would take 300 bytes. A caller
  // learns of the cut by comparing this length with kMaxEncodedName.
  EXPECT_EQ(name_encode(long_name.c_str(), out, sizeof out), 300u);
  EXPECT_EQ(strlen(out), kMaxEncodedName);
}

}  // namespace
