// The version resource of quindo.exe, read the way Explorer's Details page
// reads it (GetFileVersionInfoA, VerQueryValueA), and the banner that must
// name the same version.
#include "harness.h"

// After <windows.h> (in harness.h), which WIN32_LEAN_AND_MEAN keeps from
// bringing it in.
#include <winver.h>

#include "quindo_version.h"

namespace e2e {
namespace {

using VersionTest = E2eTest;

// The file's version block, or an empty one (with a test failure).
std::vector<char> version_block(const std::string& path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  EXPECT_NE(size, 0u) << "no version resource, error " << GetLastError();
  std::vector<char> block(size);
  if (size && !GetFileVersionInfoA(path.c_str(), 0, size, block.data())) {
    ADD_FAILURE() << "GetFileVersionInfoA failed, error " << GetLastError();
    block.clear();
  }
  return block;
}

// A string of the first translation the block lists; "(none)" when absent.
std::string version_string(std::vector<char>& block, const char* name) {
  struct Translation {
    WORD language;
    WORD code_page;
  };
  Translation* t = NULL;
  UINT len = 0;
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", (void**)&t, &len) ||
      len < sizeof *t)
    return "(no translation)";
  char path[96];
  snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", t->language,
           t->code_page, name);
  char* value = NULL;
  if (!VerQueryValueA(block.data(), path, (void**)&value, &len) || !value)
    return "(none)";
  return std::string(value);  // len counts the zero; the text ends at it
}

TEST_F(VersionTest, ResourceNamesTheProductAndTheBannerVersion) {
  std::vector<char> block = version_block(quindo_path());
  ASSERT_FALSE(block.empty());

  VS_FIXEDFILEINFO* fixed = NULL;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", (void**)&fixed, &len));
  ASSERT_GE(len, sizeof *fixed);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const DWORD major_minor = (QUINDO_VERSION_MAJOR << 16) | QUINDO_VERSION_MINOR;
  EXPECT_EQ(fixed->dwFileVersionMS, major_minor);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, major_minor);
  EXPECT_EQ(fixed->dwFileType, (DWORD)VFT_APP);

  struct Case {
    const char* name;
    std::string value;
  };
  const Case kCases[] = {
      {"ProductName", "Quindo"},
      {"FileDescription",
       "Runs a command only while fewer than a set number run under one name"},
      {"FileVersion", QUINDO_VERSION},
      {"ProductVersion", QUINDO_VERSION},
      {"OriginalFilename", "quindo.exe"},
  };
  for (const Case& c : kCases) EXPECT_EQ(version_string(block, c.name), c.value) << c.name;

  // The banner's version is the file's, read from the file itself.
  Outcome o = run("", base_env());
  ASSERT_TRUE(o.ended);
  const std::string banner =
      "Quindo Version " + version_string(block, "FileVersion") + "\r\n";
  EXPECT_EQ(o.err.substr(0, banner.size()), banner);
}

}  // namespace
}  // namespace e2e
