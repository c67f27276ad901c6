// Under ANSI code page 932 (Shift_JIS) the trail byte of a double-byte
// character may be 0x5C, the byte of the backslash: quindo must read such a
// byte as part of its character when it splits its command line, decides
// whether a command names a place, and joins a PATH folder with a name.
//
// Its own driver, since the code page is the whole process's: CTest runs it
// with a Japanese locale (under Wine, LC_ALL=ja_JP.UTF-8 gives code page
// 932). Elsewhere it skips.
#include "harness.h"

namespace e2e {
namespace {

using CodePage932Test = E2eTest;

TEST_F(CodePage932Test, TrailByte5CIsNoBackslash) {
  if (GetACP() != 932) GTEST_SKIP() << "ANSI code page " << GetACP() << ", not 932";
  const std::string hyo = "\x95\x5C";  // 表
  // Wine reports 932 for LC_ALL=ja_JP.UTF-8 even when the C library lacks
  // that locale, but then cannot make such names.
  if (!CreateDirectoryA((root + "\\" + hyo).c_str(), NULL))
    GTEST_SKIP() << "no Shift_JIS file names here, error " << GetLastError();
  // PATH's only folder is named 表, so it ends in 0x5C and still needs its
  // backslash; the command 表 holds 0x5C and is still searched for.
  std::string prog = copy_child(hyo + "\\" + hyo + ".exe");
  Env env = base_env();
  env.set("Path", root + "\\" + hyo);
  // "a表" closes its quote right after a 0x5C trail byte.
  Outcome o = run(unique_name("quindo-e2e-932") + " 1 " + hyo + " \"a" + hyo + "\" b", env);
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.status, 0u);
  EXPECT_EQ(o.err, "");
  std::vector<Record> recs = read_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_PRED2(same_path, recs[0].module, prog);
  EXPECT_EQ(recs[0].command_line, hyo + " a" + hyo + " b");
}

}  // namespace
}  // namespace e2e
