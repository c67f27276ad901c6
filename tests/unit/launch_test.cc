/*
 * Drives launch and its helper functions against the fake system: which names a command is looked
 * up under, which application and command line reach the process call, and which cause and reason
 * a failure gives. The helper Launch puts the environment into the fake, builds the quoted vector,
 * runs launch once and returns the result with the names asked for. It does not reset the fake,
 * and the list of names grows until a reset, so tests reset first and then set files and failures.
 */
#include "launch/launch-win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gate/messages-win32.h"
#include "gate/vector-win32.h"
#include "os/os-win32.h"
#include "tests/unit/os_fake.h"

namespace {

// Runs the launch against the fake OS as the gate would: the command as
// given for the lookup, the quoted vector for the command line.
struct Outcome {
  LaunchResult result;
  std::vector<std::string> asked;  // names the launch looked up, in order
};

Outcome Launch(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
           unsigned code_page = 1252) {
  FakeOs& f = fake_os();
  f.environment = environment;
  CodePage cp;
  if (code_page == 932) code_page_932(&cp);
  else code_page_single_byte(&cp, code_page);
  Environment env;
  EXPECT_TRUE(environment_from_block(os_environment_block(), &env));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  char** vector = child_vector_build(args.data(), (int)args.size());
  // Measured once the environment and the vector exist, so the check covers what launch itself
  // allocates, such as the command line.
  int live = f.live;
  LaunchEnv le = {&env, &cp};
  Outcome run;
  run.result = launch(argv[0].c_str(), vector, le);
  EXPECT_EQ(f.live, live) << "the launch leaked";
  run.asked = f.exists_asked;
  // The vector and the environment stay with the caller, whether or not the launch succeeded.
  child_vector_free(vector);
  environment_free(&env);
  return run;
}

using Names = std::vector<std::string>;

TEST(LaunchSearch, OrderAcrossExtensionsAndDirectories) {
  // Extension is the outer loop and directory the inner one: .EXE is tried in the current
  // directory and along PATH before .BAT is tried anywhere, and .CMD comes last. An empty PATH
  // element gives the bare name, but nothing follows a final semicolon: ;C:\bin; asks for
  // C:\work\tool.EXE, tool.EXE and C:\bin\tool.EXE, then the same three with .BAT.
  const struct {
    const char* what;
    const char* command;
    Names files;
    const char* path;  // null: no PATH at all
    Names asked;
    // For a batch file the application is the command interpreter, which is why the case found as
    // .CMD expects cmd.exe.
    const char* application;  // null: not found
  } cases[] = {
      {"an EXE along PATH beats a BAT in the current directory", "tool",
       {"C:\\work\\tool.BAT", "C:\\bin\\tool.EXE"}, "C:\\bin",
       {"C:\\work\\tool.EXE", "C:\\bin\\tool.EXE"}, "C:\\bin\\tool.EXE"},
      {"the current directory comes first", "tool",
       {"C:\\work\\tool.EXE", "C:\\bin\\tool.EXE"}, "C:\\bin",
       {"C:\\work\\tool.EXE"}, "C:\\work\\tool.EXE"},
      {"semicolon, C:\\bin, semicolon: current directory, bare name, C:\\bin", "tool",
       {}, ";C:\\bin;",
       {"C:\\work\\tool.EXE", "tool.EXE", "C:\\bin\\tool.EXE",
        "C:\\work\\tool.BAT", "tool.BAT", "C:\\bin\\tool.BAT",
        "C:\\work\\tool.CMD", "tool.CMD", "C:\\bin\\tool.CMD"}, nullptr},
      {"quotes dropped, blanks kept, separators not doubled, empty elements bare", "t",
       {"C:\\f\\t.EXE"}, "\"C:\\a b\";C:\\c\\;C:\\d/;\"\";; C:\\e ;C:\\f",
       {"C:\\work\\t.EXE", "C:\\a b\\t.EXE", "C:\\c\\t.EXE", "C:\\d/t.EXE", "t.EXE",
        "t.EXE", " C:\\e \\t.EXE", "C:\\f\\t.EXE"}, "C:\\f\\t.EXE"},
      {"no PATH: the current directory alone", "t", {}, nullptr,
       {"C:\\work\\t.EXE", "C:\\work\\t.BAT", "C:\\work\\t.CMD"}, nullptr},
      {"empty PATH: the current directory alone", "t", {}, "",
       {"C:\\work\\t.EXE", "C:\\work\\t.BAT", "C:\\work\\t.CMD"}, nullptr},
      {"a name with an extension is looked up once per directory, unchanged", "t.exe",
       {"C:\\bin\\t.exe.EXE"}, "C:\\bin", {"C:\\work\\t.exe", "C:\\bin\\t.exe"}, nullptr},
      {"lib.d/tool names its place and has an extension: one lookup as written", "lib.d/tool",
       {"lib.d/tool"}, "C:\\bin", {"lib.d/tool"}, "lib.d/tool"},
      {"a drive and a colon name the place", "C:t", {"C:t.EXE"}, "C:\\bin", {"C:t.EXE"},
       "C:t.EXE"},
      {"the empty command is .EXE, .BAT, .CMD along the search", "",
       {"C:\\bin\\.CMD"}, "C:\\bin",
       {"C:\\work\\.EXE", "C:\\bin\\.EXE", "C:\\work\\.BAT", "C:\\bin\\.BAT",
        "C:\\work\\.CMD", "C:\\bin\\.CMD"}, "C:\\Windows\\cmd.exe"},
  };
  for (const auto& c : cases) {
    FakeOs& f = fake_os_reset();
    for (const std::string& file : c.files) f.files.insert(file);
    Names env = {"COMSPEC=C:\\Windows\\cmd.exe"};
    // Null leaves the variable out, whereas an empty string sets PATH= with no value; the table
    // has a case for both.
    if (c.path) env.push_back(std::string("PATH=") + c.path);
    Outcome run = Launch({c.command}, env);
    EXPECT_EQ(run.asked, c.asked) << c.what;
    if (c.application) {
      ASSERT_EQ(run.result.cause, kLaunchStarted) << c.what;
      ASSERT_EQ(f.spawns.size(), 1u);
      EXPECT_EQ(f.spawns[0].application, c.application) << c.what;
    } else {
      EXPECT_EQ(run.result.cause, kLaunchNotFound) << c.what;
      EXPECT_TRUE(f.spawns.empty());
      EXPECT_EQ(f.flushes, 0) << "a failed lookup flushes nothing";
    }
  }
}

TEST(LaunchSearch, DoubleByteTrailBackslash) {
  // 0x95 0x5C is one character under 932: the name is bare and is searched;
  // under 1252 the 0x5C is a backslash and the name is looked up as written.
  const std::string name = "\x95\\x";
  fake_os_reset();
  // The directory's last byte is 0x5C as well. Under 932 it is the second half of a character and
  // no separator, so a backslash is added and two 0x5C bytes stand before the name.
  Outcome sjis = Launch({name}, {"PATH=C:\\\x95\\"}, 932);
  EXPECT_EQ(sjis.asked[0], "C:\\work\\" + name + ".EXE");
  // A directory ending in that character still gets its backslash.
  EXPECT_EQ(sjis.asked[1], "C:\\\x95\\\\" + name + ".EXE");

  fake_os_reset();
  // Here the name carries its own place, so neither the current directory nor PATH is used, and
  // the three extensions are tried on the name itself.
  Outcome ansi = Launch({name}, {"PATH=C:\\\x95\\"}, 1252);
  EXPECT_EQ(ansi.asked, (Names{name + ".EXE", name + ".BAT", name + ".CMD"}));
}

TEST(LaunchSearch, NamesThatDoNotFitAreNeverFound) {
  // 255 bytes fit, but not with an extension appended.
  FakeOs& f = fake_os_reset();
  std::string longname(255, 'n');
  f.files.insert("C:\\work\\" + longname + ".EXE");
  Outcome run = Launch({longname}, {"PATH=C:\\bin"});
  EXPECT_EQ(run.result.cause, kLaunchNotFound);
  EXPECT_TRUE(run.asked.empty());

  // A directory too long for the name is passed over; the next one is used.
  f = fake_os_reset();
  // The directory has 253 bytes; with a backslash, tool and .EXE the name would reach 262.
  std::string longdir = "C:\\" + std::string(250, 'd');
  f.files.insert("C:\\bin\\tool.EXE");
  run = Launch({"tool"}, {"PATH=" + longdir + ";C:\\bin"});
  EXPECT_EQ(run.asked, (Names{"C:\\work\\tool.EXE", "C:\\bin\\tool.EXE"}));
  EXPECT_EQ(run.result.cause, kLaunchStarted);
  for (const std::string& asked : run.asked) EXPECT_LT(asked.size(), kNameBuffer);

  // An unreadable current directory gives the bare name.
  f = fake_os_reset();
  // The fake's os_current_directory then returns 0. With no PATH either, the bare name is the one
  // candidate per extension.
  f.current_directory_fails = true;
  run = Launch({"tool"}, {});
  EXPECT_EQ(run.asked, (Names{"tool.EXE", "tool.BAT", "tool.CMD"}));
}

TEST(LaunchSearch, NamesOf259BytesAreAskedForAndOf260AreNot) {
  // 259 bytes and the zero fill the system's 260-byte name buffer.
  const std::string n247(247, 'n'), n248(248, 'n');
  const std::string x252(252, 'x'), x253(253, 'x');
  const struct {
    const char* what;
    std::string program;
    std::string first_asked;  // empty: nothing is asked for
  } cases[] = {
      {"searched, 259 with the folder", n247, "C:\\work\\" + n247 + ".EXE"},
      {"searched, 260 with the folder", n248, ""},
      {"written with its place, 259", "C:\\" + x252 + ".exe", "C:\\" + x252 + ".exe"},
      {"written with its place, 260", "C:\\" + x253 + ".exe", ""},
      {"with its place, 259 with .EXE", "C:\\" + x252, "C:\\" + x252 + ".EXE"},
      {"with its place, 260 with .EXE", "C:\\" + x253, ""},
  };
  for (const auto& c : cases) {
    fake_os_reset();
    // No file is registered, so a name that fits is not found either; the cases differ in whether
    // the name was asked for.
    Outcome run = Launch({c.program}, {});
    EXPECT_EQ(run.result.cause, kLaunchNotFound) << c.what;
    if (c.first_asked.empty()) {
      EXPECT_TRUE(run.asked.empty()) << c.what;
    } else {
      ASSERT_FALSE(run.asked.empty()) << c.what;
      EXPECT_EQ(run.asked[0], c.first_asked) << c.what;
      EXPECT_EQ(run.asked[0].size(), 259u) << c.what;
    }
  }
}

TEST(LaunchSearch, FoundNameBecomesFullPathOnlyOnARealDrive) {
  const struct {
    unsigned drive_type;
    const char* application;
  } cases[] = {{3, "C:\\work\\bin\\t.EXE"}, {2, "C:\\work\\bin\\t.EXE"}, {1, "bin\\t.EXE"},
               {0, "bin\\t.EXE"}};
  for (const auto& c : cases) {
    FakeOs& f = fake_os_reset();
    f.files.insert("bin\\t.EXE");
    f.drive_types["C:\\"] = c.drive_type;
    Launch({"t"}, {"PATH=bin"});
    ASSERT_EQ(f.spawns.size(), 1u);
    EXPECT_EQ(f.spawns[0].application, c.application) << "drive type " << c.drive_type;
  }
  // A full path that does not fit keeps the candidate.
  FakeOs& f = fake_os_reset();
  f.files.insert("bin\\t.EXE");
  // These 303 bytes do not fit, so the fake's os_full_path returns 304, the size needed, and
  // leaves the buffer untouched. Its contents must not be used then.
  f.full_paths["bin\\t.EXE"] = "C:\\" + std::string(300, 'x');
  Launch({"t"}, {"PATH=bin"});
  ASSERT_EQ(f.spawns.size(), 1u);
  EXPECT_EQ(f.spawns[0].application, "bin\\t.EXE");
}

// Words are joined with single blanks and an empty argument adds nothing of its own, so prog,
// empty, a b, empty ends up with two blanks after PROG~1 and one at the end. For a batch file the
// name stays as given: job, found as job.BAT, is still written job after /c.
TEST(LaunchCommandLine, ProgramsAndBatchFiles) {
  const struct {
    const char* what;
    Names argv;
    Names files;
    const char* application;
    const char* command_line;
  } cases[] = {
      {"a program: its short form, then the arguments", {"C:\\Long Dir\\prog.exe", "a", "b"},
       {"C:\\Long Dir\\prog.exe"}, "C:\\Long Dir\\prog.exe", "\"C:\\Long Dir\\prog.exe\" a b"},
      {"a program whose short form exists", {"prog", "-x"}, {"C:\\work\\prog.EXE"},
       "C:\\work\\prog.EXE", "PROG~1 -x"},
      {"empty arguments give empty words", {"prog", "", "a b", ""}, {"C:\\work\\prog.EXE"},
       "C:\\work\\prog.EXE", "PROG~1  \"a b\" "},
      {"a batch file: COMSPEC short, /c, the name as given", {"job.bat", "/full"},
       {"C:\\bin\\job.bat"}, "C:\\Program Files\\cmd.exe", "C:\\PROGRA~1\\cmd.exe /c job.bat /full"},
      {"batch detection ignores case", {"JOB.Cmd"}, {"C:\\work\\JOB.Cmd"},
       "C:\\Program Files\\cmd.exe", "C:\\PROGRA~1\\cmd.exe /c JOB.Cmd"},
      {"a bare name found as .BAT", {"job", "x"}, {"C:\\bin\\job.BAT"},
       "C:\\Program Files\\cmd.exe", "C:\\PROGRA~1\\cmd.exe /c job x"},
      {".BATS is no batch file", {"x.bats"}, {"C:\\work\\x.bats"}, "C:\\work\\x.bats", "x.bats"},
  };
  for (const auto& c : cases) {
    FakeOs& f = fake_os_reset();
    for (const std::string& file : c.files) f.files.insert(file);
    // Keyed by the name as typed: the short form is asked for prog, not for the path that was
    // found. A name missing here, such as C:\Long Dir\prog.exe, keeps its quoted long form.
    f.short_paths["prog"] = "PROG~1";
    f.short_paths["C:\\Program Files\\cmd.exe"] = "C:\\PROGRA~1\\cmd.exe";
    Outcome run = Launch(c.argv, {"PATH=C:\\bin", "ComSpec=C:\\Program Files\\cmd.exe"});
    ASSERT_EQ(run.result.cause, kLaunchStarted) << c.what;
    ASSERT_EQ(f.spawns.size(), 1u);
    EXPECT_EQ(f.spawns[0].application, c.application) << c.what;
    EXPECT_EQ(f.spawns[0].command_line, c.command_line) << c.what;
    EXPECT_EQ(f.events, (Names{"flush", "spawn"})) << "streams are flushed just before";
  }
}

// job.bat itself exists; what is missing is the interpreter, since COMSPECX merely begins with the
// wanted name. The cause is the same as for a missing file.
TEST(LaunchCommandLine, BatchFileWithoutComspecIsNotFound) {
  FakeOs& f = fake_os_reset();
  f.files.insert("C:\\work\\job.bat");
  Outcome run = Launch({"job.bat"}, {"PATH=C:\\bin", "COMSPECX=C:\\cmd.exe"});
  EXPECT_EQ(run.result.cause, kLaunchNotFound);
  EXPECT_TRUE(f.spawns.empty());
  EXPECT_EQ(f.flushes, 0);
}

TEST(LaunchCommandLine, NoMemoryForTheLine) {
  FakeOs& f = fake_os_reset();
  f.files.insert("C:\\work\\prog.EXE");
  f.fail_alloc_at = 4;  // the environment copy and its table, the vector and its
                        // element, then the line
  f.environment = {};
  CodePage cp;
  code_page_single_byte(&cp, 1252);
  Environment env;
  ASSERT_TRUE(environment_from_block(os_environment_block(), &env));
  char arg[] = "prog";
  char* args[] = {arg};
  char** vector = child_vector_build(args, 1);
  ASSERT_NE(vector, nullptr);
  LaunchEnv le = {&env, &cp};
  // The lookup has succeeded by now; the missing memory stops the launch before the streams are
  // flushed.
  EXPECT_EQ(launch("prog", vector, le).cause, kLaunchNoMemoryForCommandLine);
  EXPECT_TRUE(f.spawns.empty());
  EXPECT_EQ(f.flushes, 0);
  child_vector_free(vector);
  environment_free(&env);
}

// A process that started counts as a success whatever its exit code. After a failed creation the
// result keeps the full error number, while the reason is chosen by its low 16 bits: 0x20008 &
// 0xFFFF = 8, which gives the same text as error 8.
TEST(LaunchResults, ExitCodesAndCreateFailures) {
  const struct {
    uint32_t create_error;
    uint32_t exit_code;
    LaunchCause cause;
    const char* reason;
  } cases[] = {
      {0, 0, kLaunchStarted, ""},
      {0, 7, kLaunchStarted, ""},
      {0, 0xFFFFFFFFu, kLaunchStarted, ""},  // exit code -1 is still a run
      {1, 0, kLaunchCreateFailed, "Invalid argument"},
      {8, 0, kLaunchCreateFailed, "Not enough memory"},
      {89, 0, kLaunchCreateFailed, "Resource temporarily unavailable"},
      {5, 0, kLaunchCreateFailed, "Exec format error"},      // a directory, on Windows
      {6, 0, kLaunchCreateFailed, "Exec format error"},      // a directory, under Wine
      {193, 0, kLaunchCreateFailed, "Exec format error"},
      {0x20008, 0, kLaunchCreateFailed, "Not enough memory"},  // low 16 bits count
  };
  for (const auto& c : cases) {
    FakeOs& f = fake_os_reset();
    f.files.insert("C:\\work\\prog.EXE");
    f.create_error = c.create_error;
    f.exit_code = c.exit_code;
    Outcome run = Launch({"prog"}, {});
    EXPECT_EQ(run.result.cause, c.cause) << c.create_error;
    if (c.cause == kLaunchStarted) {
      EXPECT_EQ(run.result.exit_code, c.exit_code);
    } else {
      EXPECT_EQ(run.result.error, c.create_error);
    }
    EXPECT_STREQ(msg_launch_reason(run.result), c.reason) << c.create_error;
  }
  LaunchResult not_found = {kLaunchNotFound, 0, 0};
  LaunchResult no_memory = {kLaunchNoMemoryForCommandLine, 0, 0};
  EXPECT_STREQ(msg_launch_reason(not_found), "No such file or directory");
  EXPECT_STREQ(msg_launch_reason(no_memory), "Not enough memory");
}

// A backslash, a slash or a leading letter with a colon gives a name its place; 1:tool does not
// qualify. The extension starts at the last full stop, and a backslash after it cancels it while a
// slash does not: dir.d\tool has none, but lib.d/tool has .d/tool and so is looked up without
// .EXE.
TEST(LaunchPieces, PlaceAndExtension) {
  CodePage ansi, sjis;
  code_page_single_byte(&ansi, 1252);
  code_page_932(&sjis);
  const struct {
    const char* name;
    bool place_1252, place_932;
    const char* ext;  // the same under both here
  } cases[] = {
      {"tool", false, false, nullptr},
      {"tool.exe", false, false, ".exe"},
      {"a.b.c", false, false, ".c"},
      {"dir.d\\tool", true, true, nullptr},
      {"lib.d/tool", true, true, ".d/tool"},
      {"C:tool", true, true, nullptr},
      {"1:tool", false, false, nullptr},
      {".\\x", true, true, nullptr},
      {"\x95\\tool", true, false, nullptr},
      {"", false, false, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch_name_has_location(c.name, ansi), c.place_1252) << c.name;
    EXPECT_EQ(launch_name_has_location(c.name, sjis), c.place_932) << c.name;
    const char* e = launch_extension(c.name, sjis);
    if (c.ext) {
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_STREQ(e, c.ext);
    } else {
      EXPECT_EQ(e, nullptr) << c.name;
    }
  }
  // A trail byte 0x2E is no full stop (0x81 0x2E is not valid Shift_JIS, but
  // 0x81 is still a lead byte and takes the next byte with it).
  EXPECT_EQ(launch_extension("a\x81.b", sjis), nullptr);
  EXPECT_STREQ(launch_extension("a\x81.b", ansi), ".b");
}

}  // namespace
