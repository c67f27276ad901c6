// The command line as quindo reads it from GetCommandLineA: too few words
// give the usage, a count that is not positive gives the bad-count text;
// either way status 1, nothing on standard output, nothing started.
#include "harness.h"

namespace e2e {
namespace {

using CommandLineTest = E2eTest;

TEST_F(CommandLineTest, FewerThanThreeArgumentsGiveTheUsage) {
  // The usage names the program by GetModuleFileNameA, never by the first
  // word of the command line, which quindo drops unread.
  const char* const kLines[] = {
      "quindo",
      "quindo   \t ",
      "quindo gate",
      "quindo gate 1",
      "quindo \"\" 1",
      "\"C:\\not here\\other.exe\" gate 1",
      "C:\\elsewhere\\q.exe gate\t1",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    Outcome o = start_line(line, base_env())->wait();
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.err, usage_text(quindo_path()));
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(read_records().empty());
}

TEST_F(CommandLineTest, CountThatIsNotPositiveIsRefusedBeforeTheSemaphore) {
  struct Case {
    const char* count;
    const char* shown;  // the value as read, 32-bit wrap included
  };
  const Case kCases[] = {
      {"0", "0"},
      {"-2", "-2"},
      {"abc", "0"},
      {"2147483648", "-2147483648"},
      {"4294967296", "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.count);
    std::string name = unique_name("quindo-e2e-count");
    Outcome o = run(name + " " + c.count + " child", base_env());
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.err, bad_count_text(quindo_path(), c.shown));
    EXPECT_EQ(o.out, "");
    HANDLE sem = OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str());
    EXPECT_EQ(sem, nullptr) << "a refused count still made the semaphore";
    if (sem) CloseHandle(sem);
  }
  EXPECT_TRUE(read_records().empty());
}

}  // namespace
}  // namespace e2e
