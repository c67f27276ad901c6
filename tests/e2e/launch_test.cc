// The command launch as the child and the user see it: which file runs, the
// exact command line it receives, batch files through COMSPEC, and the
// failures quindo reports instead of running anything.
#include "harness.h"

namespace e2e {
namespace {

using LaunchTest = E2eTest;

std::string system_comspec() {
  char buf[MAX_PATH + 1];
  DWORD n = GetEnvironmentVariableA("ComSpec", buf, sizeof buf);
  if (n > 0 && n < sizeof buf) return buf;
  n = GetSystemDirectoryA(buf, sizeof buf);
  return std::string(buf, n) + "\\cmd.exe";
}

TEST_F(LaunchTest, ExeComesBeforeBatchAndTheCurrentFolderBeforePath) {
  struct Case {
    const char* command;
    std::vector<const char*> children;  // copies of the child, under root
    std::vector<const char*> batches;   // batch files, under root
    const char* runs;                   // which copy runs
  };
  const Case kCases[] = {
      // Every extension is a whole search before the next: tool.EXE on
      // PATH wins over tool.BAT in the current folder.
      {"tool", {"bin\\tool.exe"}, {"work\\tool.bat"}, "bin\\tool.exe"},
      {"both", {"work\\both.exe", "bin\\both.exe"}, {}, "work\\both.exe"},
  };
  // A batch file picked by mistake would run this copy, with "/c" in its
  // command line.
  std::string shell = copy_child("shell\\shell.exe");
  Env env = base_env();
  env.set("COMSPEC", shell);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    for (const char* f : c.children) copy_child(f);
    for (const char* f : c.batches) write_file(f, "@exit /b 0\r\n");
    size_t before = read_records().size();
    Outcome o = run(unique_name("quindo-e2e-lookup") + " 1 " + c.command + " a", env);
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.err, "");
    std::vector<Record> recs = read_records();
    ASSERT_EQ(recs.size(), before + 1);
    const Record& r = recs.back();
    EXPECT_PRED2(same_path, r.module, root + "\\" + c.runs);
    // Nothing on the search path is named just "tool": its short form is
    // the word itself.
    EXPECT_EQ(r.command_line, std::string(c.command) + " a");
  }
}

TEST_F(LaunchTest, BatchFileGoesToComspecWithTheCommandAsGiven) {
  // The interpreter's path holds a blank, so its short form differs.
  std::string shell = copy_child("with space\\shell.exe");
  write_file("work\\tool.bat", "@exit /b 0\r\n");
  write_file("work\\other.cmd", "@exit /b 0\r\n");
  Env env = base_env();
  env.set("COMSPEC", shell);
  struct Case {
    const char* words;  // after NAME COUNT
    const char* tail;   // the interpreter's command line after "/c "
  };
  const Case kCases[] = {
      {"tool   a\t\"b c\"  \"\"", "tool a \"b c\" "},
      {"tool.bat x", "tool.bat x"},
      {"OTHER.Cmd", "OTHER.Cmd"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.words);
    size_t before = read_records().size();
    Outcome o = run(unique_name("quindo-e2e-batch") + "  1 " + c.words, env);
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.err, "");
    std::vector<Record> recs = read_records();
    ASSERT_EQ(recs.size(), before + 1);
    EXPECT_PRED2(same_path, recs.back().module, shell);
    EXPECT_EQ(recs.back().command_line,
              short_path(shell) + " /c " + c.tail);
  }
}

TEST_F(LaunchTest, RealBatchFileRunsInTheCommandInterpreter) {
  write_file("work\\hello.bat", "@echo off\r\necho hello %1\r\nexit /b 3\r\n");
  Env env = base_env();
  env.set("ComSpec", system_comspec());
  Outcome o = run(unique_name("quindo-e2e-cmd") + " 1 hello world", env);
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.status, 0u);  // the batch file's own status does not count
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "hello world\r\n");
}

TEST_F(LaunchTest, CommandUnderAFolderWithABlankRunsAndKeepsItsQuotes) {
  std::string prog = copy_child("with space\\prog.exe");
  Outcome o = run(unique_name("quindo-e2e-blank") + " 1 \"" + prog +
                      "\" x \"y z\"",
                  base_env());
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.status, 0u);
  EXPECT_EQ(o.err, "");
  std::vector<Record> recs = read_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_PRED2(same_path, recs[0].module, prog);
  EXPECT_EQ(recs[0].command_line, "\"" + prog + "\" x \"y z\"");
}

TEST_F(LaunchTest, ChildStartsInQuindosFolderWithItsInheritableHandles) {
  // Not a standard handle: those reach a child on some systems without
  // being inherited.
  SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, /* inheritable */ TRUE};
  HANDLE signal = CreateEventA(&sa, TRUE, FALSE, NULL);
  ASSERT_NE(signal, nullptr);
  Env env = base_env();
  env.set("QUINDO_E2E_SIGNAL", std::to_string((ULONG_PTR)signal));
  Outcome o = run(unique_name("quindo-e2e-heir") + " 1 child", env);
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.status, 0u);
  EXPECT_EQ(o.err, "");
  std::vector<Record> recs = read_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_PRED2(same_path, recs[0].module, bin + "\\child.exe");
  EXPECT_PRED2(same_path, recs[0].cwd, work);
  EXPECT_EQ(WaitForSingleObject(signal, 0), (DWORD)WAIT_OBJECT_0)
      << "the child was not handed quindo's inheritable handle";
  CloseHandle(signal);
}

TEST_F(LaunchTest, CommandNotStartedIsReportedAndGivesTheSlotBack) {
  write_file("work\\tool.bat", "@exit /b 0\r\n");
  make_dir("work\\prog.exe");
  write_file("work\\notes.txt", "not a program\r\n");
  std::string missing = root + "\\no such\\x.exe";
  struct Case {
    std::string words;   // COMMAND [ARGS]
    std::string prefix;  // the message's prefix: the command as the child's
                         // command line would have held it
    const char* reason;
  };
  const Case kCases[] = {
      {"nothere a", "nothere", "No such file or directory"},
      // A batch file, and no COMSPEC to run it with.
      {"tool", "tool", "No such file or directory"},
      {"\"" + missing + "\"", "\"" + missing + "\"", "No such file or directory"},
      // The search finds a folder named prog.exe.
      {"prog", "prog", "Exec format error"},
      {"notes.txt", "notes.txt", "Exec format error"},
      // No command at all: the reason alone.
      {"\"\" x", "", "No such file or directory"},
  };
  // The test keeps the semaphore alive, so a slot not given back stays lost.
  std::string name = unique_name("quindo-e2e-fail");
  HANDLE sem = CreateSemaphoreA(NULL, 1, 1, name.c_str());
  ASSERT_NE(sem, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.words);
    Outcome o = run(name + " 1 " + c.words, base_env());
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.err, runtime_error_text(c.prefix, c.reason));
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(free_units(sem), 1);
  }
  EXPECT_TRUE(read_records().empty());
  CloseHandle(sem);
}

}  // namespace
}  // namespace e2e
