/*
 * Runs whole passes of the gate against the in-memory system of os_fake and checks the exit
 * status, the bytes sent to stderr and the order of system calls. A test resets the fake, sets up
 * files, semaphores or failures, and calls Gate, which builds arguments and environment and hands
 * them to gate_run; the last test goes through quindo_main instead. Gate does not reset the fake,
 * so a test's settings hold during the pass and its records can be read afterwards.
 */
#include "gate/gate-win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gate/messages-win32.h"
#include "os/os-win32.h"
#include "tests/unit/os_fake.h"

namespace {

using Words = std::vector<std::string>;

const char kProgram[] = "C:\\tools\\quindo.exe";

// Runs one pass of the gate with these arguments after the program path.
int Gate(const Words& words, unsigned code_page = 1252) {
  FakeOs& f = fake_os();
  std::vector<char*> argv = {const_cast<char*>(kProgram)};
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  // The count leaves out the closing null: with name, 2 and prog, argv has five entries and the
  // count is 4.
  Args args = {(int)argv.size() - 1, argv.data()};
  CodePage cp;
  if (code_page == 932) code_page_932(&cp);
  else code_page_single_byte(&cp, code_page);
  // Taken before the environment block is allocated, so the block and its table must be given back
  // too for the two numbers to agree.
  int live = f.live;
  Environment env;
  EXPECT_TRUE(environment_from_block(os_environment_block(), &env));
  int status = gate_run(args, env, cp);
  environment_free(&env);
  EXPECT_EQ(f.live, live) << "the pass leaked";
  return status;
}

// Bytes of a catalogue text with the program path, as the stream sends them.
std::string BadCount(const std::string& value) {
  return std::string(kProgram) +
         ": \x8D\xC5\x91\xE5\x8B\x4E\x93\xAE\x90\x94\x82\xAA\x88\xD9\x8F\xED\x82\xC5\x82\xB7\x81\x42(" +
         value + ")\r\n";
}

std::string GateFull(const std::string& name, const std::string& count) {
  return name + ": \x8A\xF9\x82\xC9 " + count +
         " \x93\xAE\x82\xA2\x82\xC4\x82\xA2\x82\xDC\x82\xB7\x81\x42\r\n";
}

TEST(GateCommandLine, TooFewArgumentsWriteUsageAndTouchNothing) {
  for (const Words& words : {Words{}, Words{"name"}, Words{"name", "2"}}) {
    FakeOs& f = fake_os_reset();
    EXPECT_EQ(Gate(words), kExitFailure);
    ASSERT_EQ(f.writes.size(), 1u);
    EXPECT_EQ(f.writes[0].rfind("Quindo Version 1.0\r\n", 0), 0u);
    EXPECT_NE(f.writes[0].find(std::string(": ") + kProgram + " "), std::string::npos);
    EXPECT_EQ(f.allocations, 2) << "only the environment copy and its table";
    EXPECT_EQ(f.events, (Words{"write"}));
  }
}

// Counts are read as signed 32-bit numbers that wrap: 2147483648 - 4294967296 = -2147483648, which
// is refused like 0 and -2. Text without digits and an empty count both read as 0. The message
// shows the number as read, not as typed.
TEST(GateCommandLine, BadCounts) {
  const struct {
    const char* count;
    const char* shown;
  } cases[] = {{"0", "0"}, {"-2", "-2"}, {"abc", "0"}, {"2147483648", "-2147483648"}, {"", "0"}};
  for (const auto& c : cases) {
    FakeOs& f = fake_os_reset();
    EXPECT_EQ(Gate({"name", c.count, "my tool", "arg"}), kExitFailure);
    EXPECT_EQ(f.stderr_text(), BadCount(c.shown)) << c.count;
    // The whole vector, the quoted element included, came first.
    EXPECT_EQ(f.allocations, 2 + 3);
    EXPECT_EQ(f.events, (Words{"write"}));
  }
}

TEST(GateCommandLine, NoMemoryComesBeforeABadCount) {
  for (int fail : {2, 3, 4}) {  // after the environment: block, element, element
    FakeOs& f = fake_os_reset();
    // The fake numbers allocations from 0, and the environment uses 0 and 1. The count given here
    // is 0, so checking it before building the vector would bring up the other message.
    f.fail_alloc_at = fail;
    EXPECT_EQ(Gate({"name", "0", "cmd", "a b"}), kExitFailure);
    EXPECT_EQ(f.stderr_text(), std::string(kProgram) + ": Not enough memory\r\n");
    EXPECT_EQ(f.events, (Words{"write"}));
  }
}

// 4294967298 is 2^32 + 2 and wraps to a count of 2. The child's exit code does not reach the
// gate's status: 0, 3 and 0xFFFFFFFF end in kExitOk alike. The slot must be taken before the child
// starts and given back before the handle is closed.
TEST(GateRun, AdmittedRunHoldsASlotForExactlyTheLaunch) {
  const uint32_t exit_codes[] = {0, 3, 0xFFFFFFFFu};
  for (uint32_t code : exit_codes) {
    FakeOs& f = fake_os_reset();
    f.files.insert("C:\\work\\prog.EXE");
    f.exit_code = code;
    EXPECT_EQ(Gate({"nightly", "4294967298", "prog", "/full"}), kExitOk) << code;
    EXPECT_TRUE(f.writes.empty()) << "a run writes nothing of its own";
    EXPECT_EQ(f.events, (Words{"open", "ignore-interrupts", "take", "flush", "spawn", "give",
                               "close"}));
    ASSERT_EQ(f.spawns.size(), 1u);
    EXPECT_EQ(f.spawns[0].command_line, "prog /full");
    EXPECT_EQ(f.spawns[0].free_slots, 1) << "count 2 (wrapped), one slot taken";
    EXPECT_EQ(f.semaphores["nightly"].count, 2);
    EXPECT_EQ(f.semaphores["nightly"].maximum, 2);
    EXPECT_EQ(f.semaphores["nightly"].handles, 0);
  }
}

TEST(GateRun, FullGateSaysSoWithItsOwnCountAndStartsNothing) {
  FakeOs& f = fake_os_reset();
  f.files.insert("C:\\work\\prog.EXE");
  // The fields are count, maximum and open handles. With 0 handles the fake would replace the
  // entry by a new one with 5 free slots, and the take would succeed.
  f.semaphores["nightly"] = FakeSemaphore{0, 1, 1};  // another run holds the only slot
  EXPECT_EQ(Gate({"nightly", "5", "prog"}), kExitOk);
  EXPECT_EQ(f.stderr_text(), GateFull("nightly", "5"));
  EXPECT_EQ(f.writes.size(), 1u);
  EXPECT_TRUE(f.spawns.empty());
  EXPECT_EQ(f.semaphores["nightly"].count, 0);
  EXPECT_EQ(f.semaphores["nightly"].maximum, 1) << "the creator's maximum governs";
  // After a failed take there is no give, which would free the slot the other run still holds.
  EXPECT_EQ(f.events, (Words{"open", "ignore-interrupts", "take", "write", "close"}));
}

TEST(GateRun, RefusedSemaphoreIsASystemErrorAndAFailure) {
  // The system's text already ends in CR LF and the message adds an LF. Text mode puts a CR before
  // both LFs, which gives CR CR LF CR LF. Without a text the error number takes its place.
  const struct {
    bool has_text;
    std::string expected;
  } cases[] = {
      {true, std::string(kProgram) + ": The handle is invalid.\r\r\n\r\n"},
      {false, std::string(kProgram) + ": 6\r\n"},
  };
  for (const auto& c : cases) {
    FakeOs& f = fake_os_reset();
    f.files.insert("C:\\work\\prog.EXE");
    f.refused_names["taken"] = 6;
    if (c.has_text) f.error_texts[6] = "The handle is invalid.\r\n";
    EXPECT_EQ(Gate({"taken", "2", "prog"}), kExitFailure);
    EXPECT_EQ(f.stderr_text(), c.expected);
    EXPECT_EQ(f.writes.size(), 1u);
    EXPECT_EQ(f.error_texts_live, 0) << "the system's text is given back";
    // There is no close, because a refused open hands out no handle.
    EXPECT_EQ(f.events, (Words{"open", "write"}));
  }
}

TEST(GateRun, LaunchFailureNamesTheCommandGivesTheSlotBackAndFails) {
  const struct {
    Words words;
    uint32_t create_error;
    std::string expected;
  } cases[] = {
      {{"n", "1", "nosuch", "x"}, 0, "nosuch: No such file or directory\r\n"},
      // The lookup uses the command as given; the message keeps its quotes.
      {{"n", "1", "C:\\no where\\t.exe"}, 0, "\"C:\\no where\\t.exe\": No such file or directory\r\n"},
      {{"n", "1", "prog"}, 6, "prog: Exec format error\r\n"},
      {{"n", "1", ""}, 0, "No such file or directory\r\n"},
  };
  for (const auto& c : cases) {
    FakeOs& f = fake_os_reset();
    f.files.insert("C:\\work\\prog.EXE");
    f.create_error = c.create_error;
    EXPECT_EQ(Gate(c.words), kExitFailure);
    EXPECT_EQ(f.stderr_text(), c.expected);
    EXPECT_EQ(f.semaphores["n"].count, 1) << "the slot is free again";
    EXPECT_EQ(f.events.back(), "close");
  }
  FakeOs& f = fake_os_reset();
  Gate({"n", "1", "C:\\no where\\t.exe"});
  EXPECT_EQ(f.exists_asked, (Words{"C:\\no where\\t.exe"}));
}

TEST(GateRun, QuotedCommandUnderAFolderWithABlankRuns) {
  FakeOs& f = fake_os_reset();
  f.files.insert("C:\\Program Files\\t.exe");
  EXPECT_EQ(Gate({"n", "1", "C:\\Program Files\\t.exe", "a b", "c"}), kExitOk);
  ASSERT_EQ(f.spawns.size(), 1u);
  EXPECT_EQ(f.spawns[0].application, "C:\\Program Files\\t.exe");
  EXPECT_EQ(f.spawns[0].command_line, "\"C:\\Program Files\\t.exe\" \"a b\" c");
}

TEST(QuindoMain, ReadsItsOwnCommandLineModulePathAndEnvironment) {
  FakeOs& f = fake_os_reset();
  f.module_path = "C:\\real\\quindo.exe";
  // The first word is dropped as the program's name and the rest is passed on as written, with
  // *.txt not expanded. job.bat is found through Path and runs under ComSpec; the case of these
  // variable names does not matter.
  f.command_line = "\"typed name\" nightly 2 job.bat \"a b\" *.txt";
  f.environment = {"ComSpec=C:\\cmd.exe", "Path=C:\\jobs"};
  f.files.insert("C:\\jobs\\job.bat");
  EXPECT_EQ(quindo_main(), kExitOk);
  ASSERT_EQ(f.spawns.size(), 1u);
  EXPECT_EQ(f.spawns[0].application, "C:\\cmd.exe");
  EXPECT_EQ(f.spawns[0].command_line, "C:\\cmd.exe /c job.bat \"a b\" *.txt");
  EXPECT_EQ(f.live, 0);

  // Messages show the module path, not what was typed.
  f = fake_os_reset();
  f.module_path = "C:\\real\\quindo.exe";
  f.command_line = "q.exe name";
  EXPECT_EQ(quindo_main(), kExitFailure);
  EXPECT_NE(f.stderr_text().find(": C:\\real\\quindo.exe "), std::string::npos);

  // Without memory for the copies nothing runs.
  f = fake_os_reset();
  // A null environment block is reported as lack of memory.
  f.environment_unreadable = true;
  f.command_line = "q n 1 prog";
  EXPECT_EQ(quindo_main(), kExitFailure);
  EXPECT_EQ(f.stderr_text(), "C:\\tools\\quindo.exe: Not enough memory\r\n");
}

}  // namespace
