/*
 * Checks the exact bytes the message functions send to stderr, which the fake keeps with one entry
 * per write. Expected texts are built from hex bytes with Hex where needed and put through Crlf,
 * because the line ends are already converted when the bytes reach the system call.
 */
#include "gate/messages-win32.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/os_fake.h"

namespace {

// Bytes from hex, as the catalogue lists them.
std::string Hex(const char* hex) {
  // Digits must come in whole pairs, since two characters are read at a time; 8E 0A gives the
  // bytes 0x8E and 0x0A.
  std::string out;
  for (const char* p = hex; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out += (char)std::stoi(std::string(p, 2), nullptr, 16);
    p += 2;
  }
  return out;
}

// Text mode as the stream applies it: LF becomes CR LF.
std::string Crlf(const std::string& s) {
  std::string out;
  // An LF gets a CR even if one stands before it already: CR LF LF becomes CR CR LF CR LF.
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const char kProgram[] = "C:\\tools\\quindo.exe";

TEST(Messages, UsageIsBannerThenUsageInOneWrite) {
  fake_os_reset();
  msg_usage(kProgram);
  ASSERT_EQ(fake_os().writes.size(), 1u);
  const std::string usage = Hex(
      "8E 67 97 70 96 40 3A 20") + kProgram + Hex(
      "20 83 5A 83 7D 83 74 83 48 96 BC 20 8D C5 91 E5 8B 4E 93 AE 90 94 20 83 52 83 7D "
      "83 93 83 68 20 5B 88 F8 90 94 20 2E 2E 2E 5D 0A");
  const std::string& out = fake_os().writes[0];
  const std::string banner1 = "Quindo Version 1.0\r\n";
  ASSERT_EQ(out.compare(0, banner1.size(), banner1), 0);
  // Finds the end of the banner's second line, whose text is not compared. The usage line must
  // follow it and end the output.
  size_t second = out.find("\r\n", banner1.size());
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(out.substr(second + 2), Crlf(usage));
}

TEST(Messages, CatalogueBytes) {
  // The lowest int is written as -2147483647 - 1 because 2147483648 does not fit an int. Error
  // 4294967295 must print unsigned, not as -1, and an empty prefix takes its colon and blank with
  // it.
  const struct {
    void (*write)();
    std::string bytes;
  } cases[] = {
      {[] { msg_bad_count(kProgram, -2147483647 - 1); },
       kProgram + Hex("3A 20 8D C5 91 E5 8B 4E 93 AE 90 94 82 AA 88 D9 8F ED 82 C5 82 B7 81 42 28") +
           "-2147483648" + Hex("29 0A")},
      {[] { msg_bad_count(kProgram, 0); },
       kProgram + Hex("3A 20 8D C5 91 E5 8B 4E 93 AE 90 94 82 AA 88 D9 8F ED 82 C5 82 B7 81 42 28") +
           "0" + Hex("29 0A")},
      {[] { msg_gate_full("nightly", 2); },
       "nightly" + Hex("3A 20 8A F9 82 C9 20") + "2" +
           Hex("20 93 AE 82 A2 82 C4 82 A2 82 DC 82 B7 81 42 0A")},
      {[] { msg_gate_full("x", 2147483647); },
       "x" + Hex("3A 20 8A F9 82 C9 20") + "2147483647" +
           Hex("20 93 AE 82 A2 82 C4 82 A2 82 DC 82 B7 81 42 0A")},
      // The system's own CR LF stays; the line feed after it adds a CR.
      {[] { msg_system_error(kProgram, "Invalid handle.\r\n", 6); },
       std::string(kProgram) + ": Invalid handle.\r\n\n"},
      {[] { msg_system_error(kProgram, nullptr, 4294967295u); },
       std::string(kProgram) + ": 4294967295\n"},
      {[] { msg_runtime_error("\"my tool\"", kReasonNotFound); },
       "\"my tool\": No such file or directory\n"},
      {[] { msg_runtime_error("", kReasonExecFormat); }, "Exec format error\n"},
  };
  for (const auto& c : cases) {
    fake_os_reset();
    c.write();
    ASSERT_EQ(fake_os().writes.size(), 1u) << c.bytes;
    EXPECT_EQ(fake_os().writes[0], Crlf(c.bytes));
  }
}

TEST(Messages, LongTextStillGoesOutWhole) {
  fake_os_reset();
  // The joined text is compared, not the number of writes: 10000 letters, CR LF, 19 bytes of
  // message and CR LF make 10023 bytes.
  std::string prefix(10000, 'p');
  prefix += "\n";  // a line feed inside a prefix is converted too
  msg_runtime_error(prefix.c_str(), kReasonNoMemory);
  EXPECT_EQ(fake_os().stderr_text(), Crlf(prefix + ": Not enough memory\n"));
}

}  // namespace
