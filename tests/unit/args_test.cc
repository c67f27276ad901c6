/*
 * Unit tests for splitting a command line into arguments, parsing a count, building the argument
 * vector for a child, and looking up environment variables. They run on a fake OS layer that
 * counts live allocations and can make a chosen one fail. Tests that allocate reset the fake
 * first, and most end by expecting a live count of 0, which catches a leak.
 */
#include "gate/args-win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gate/vector-win32.h"
#include "os/os-win32.h"
#include "tests/unit/os_fake.h"
#include "text/code-page-win32.h"
#include "text/environment-win32.h"

namespace {

// Splits under the given code page and returns what follows argv[0]. It also checks for every
// caller that argv ends with a null at argc, that argv[0] is the path passed in rather than the
// line's first word, and that args_free releases everything.
std::vector<std::string> Split(const std::string& line, unsigned code_page = 1252) {
  fake_os_reset();
  CodePage cp;
  if (code_page == 932) code_page_932(&cp);
  else code_page_single_byte(&cp, code_page);
  Args args;
  EXPECT_TRUE(split_command_line(line.c_str(), "C:\\q.exe", cp, &args));
  // The strings are copied out before args_free. For "q.exe a b" argc is 3, so the range yields a
  // and b.
  std::vector<std::string> out(args.argv + 1, args.argv + args.argc);
  EXPECT_EQ(args.argv[args.argc], nullptr);
  EXPECT_STREQ(args.argv[0], "C:\\q.exe");
  args_free(&args);
  EXPECT_EQ(fake_os().live, 0);
  return out;
}

struct SplitCase {
  const char* line;
  std::vector<std::string> args;
};

// In the row with \\"x y" the first backslash stays and the second makes the quote literal, so no
// stretch opens and the blank splits the text. The last quote then opens an empty stretch, leaving
// y.
TEST(SplitCommandLine, Rules) {
  const SplitCase cases[] = {
      // The first word is dropped unread, quoted or not.
      {"q.exe a b", {"a", "b"}},
      {"  \"C:\\x y\\q.exe\" a", {"a"}},
      {"\"C:\\x y\\q.exe\"rest a", {"rest", "a"}},
      {"\"unclosed first word", {}},
      {"q.exe", {}},
      {"", {}},
      // Blanks and tabs separate; runs of them count once.
      {"q \t a \t\t b  ", {"a", "b"}},
      // Quoted stretches keep blanks, lose their quotes, join touching text.
      {"q \"a b\" c", {"a b", "c"}},
      {"q x\"a b\"y\"c\"", {"xa byc"}},
      {"q \"open to the end", {"open to the end"}},
      {"q \"\" x", {"", "x"}},
      {"q \"\"\"\"", {""}},
      // Backslash-quote is a literal quote, inside or outside a stretch.
      {"q a\\\"b", {"a\"b"}},
      {"q \"a \\\" b\"", {"a \" b"}},
      // Every other backslash stays, doubled ones included.
      {"q C:\\dir\\ a\\\\b \\\\\"x y\"", {"C:\\dir\\", "a\\\\b", "\\\"x", "y"}},
      // No wildcard expansion.
      {"q *.txt a?c", {"*.txt", "a?c"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(Split(c.line), c.args) << "line: " << c.line;
  }
}

TEST(SplitCommandLine, DoubleByteTrailBackslashIsNotAnEscape) {
  // 0x95 0x5C is one Shift_JIS character; its 0x5C must not pair with the
  // following quote under 932, but does under 1252.
  const std::string line = "q \"\x95\\\" x\"";
  // Here the quote after the character closes the stretch, so the blank separates two arguments.
  EXPECT_EQ(Split(line, 932), (std::vector<std::string>{"\x95\\", "x"}));
  // Here the quote is literal and the stretch stays open across the blank, giving one argument.
  EXPECT_EQ(Split(line, 1252), (std::vector<std::string>{"\x95\" x"}));
}

TEST(SplitCommandLine, NoMemory) {
  fake_os_reset().fail_alloc_at = 0;
  CodePage cp;
  code_page_single_byte(&cp, 1252);
  Args args;
  EXPECT_FALSE(split_command_line("q a b", "C:\\q.exe", cp, &args));
}

// Blanks, one optional sign, then digits up to the first other byte; no digits give 0. Values wrap
// modulo 2^32: 4294967297 is 2^32 + 1 and gives 1.
TEST(ParseCount, Table) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"3", 3},          {"+3", 3},           {"3 apples", 3},
      {"\t7", 7},        {"\n\v\f\r 7", 7},    {"1e3", 1},
      {"x3", 0},         {"", 0},             {"0x10", 0},
      {"+-5", 0},        {"- 5", 0},          {"\x81\x40" "3", 0},
      {"\xA0" "3", 0},   {"-2", -2},          {"2147483647", 2147483647},
      {"2147483648", INT32_MIN}, {"4294967297", 1}, {"-2147483648", INT32_MIN},
      {"-4294967295", 1}, {"00012", 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_count(c.text), c.value) << "text: " << c.text;
  }
}

// Only a plain space brings quotes; a tab or an empty argument does not.
TEST(ChildVector, QuotingRule) {
  const struct {
    const char* arg;
    const char* element;
  } cases[] = {
      {"a b", "\"a b\""},
      {"a\tb", "a\tb"},
      {"", ""},
      {"plain", "plain"},
      {"\"a b\"", "\"\"a b\"\""},       // wrapped once more, inner quotes kept
      {"say \"hi\"", "\"say \"hi\"\""},
      {"x\\ y\\", "\"x\\ y\\\""},        // backslashes copied, not escaped
      {"\x81\x40\x95\x5C", "\x81\x40\x95\x5C"},  // ideographic space: no quotes
      {" ", "\" \""},
  };
  for (const auto& c : cases) {
    fake_os_reset();
    char* e = child_vector_element(c.arg);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, c.element) << "arg: " << c.arg;
    os_free(e);
  }
}

TEST(ChildVector, BuildOwnsCopiesAndEndsWithNull) {
  fake_os_reset();
  char a0[] = "run me", a1[] = "x";
  char* args[] = {a0, a1};
  char** v = child_vector_build(args, 2);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v[0], "\"run me\"");
  EXPECT_STREQ(v[1], "x");
  EXPECT_EQ(v[2], nullptr);
  // An element that needs no quotes is still a copy.
  EXPECT_NE(v[1], a1);
  EXPECT_STREQ(a0, "run me");  // the arguments themselves are not touched
  child_vector_free(v);
  EXPECT_EQ(fake_os().live, 0);
}

TEST(ChildVector, NoMemoryForBlockOrAnyElement) {
  char a0[] = "a", a1[] = "b c";
  char* args[] = {a0, a1};
  // Two arguments take three allocations, the block and two elements, so each fails in turn.
  for (int fail = 0; fail < 3; ++fail) {
    fake_os_reset().fail_alloc_at = fail;
    EXPECT_EQ(child_vector_build(args, 2), nullptr) << "failing allocation " << fail;
    EXPECT_EQ(fake_os().live, 0);
  }
}

TEST(Environment, LookupIgnoresAsciiCaseAndNeedsTheEqualsSign) {
  fake_os_reset();
  const char block[] = "=C:=C:\\\0PATHEXT=.X\0Path=first\0PATH=second\0comspec=C:\\cmd.exe\0\0";
  char* copy = (char*)os_alloc(sizeof block);
  // sizeof takes in the embedded nulls, where a string copy would stop at the first.
  memcpy(copy, block, sizeof block);
  Environment env;
  ASSERT_TRUE(environment_from_block(copy, &env));
  EXPECT_STREQ(environment_get(env, "PATH"), "first");
  EXPECT_STREQ(environment_get(env, "ComSpec"), "C:\\cmd.exe");
  // A prefix of PATHEXT must not match.
  EXPECT_EQ(environment_get(env, "PATHE"), nullptr);
  EXPECT_EQ(environment_get(env, ""), nullptr);
  EXPECT_EQ(environment_get(env, "C:"), nullptr);
  // This also frees copy, which the environment took over.
  environment_free(&env);
  EXPECT_EQ(fake_os().live, 0);

}

}  // namespace
