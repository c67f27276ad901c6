// Characters as quindo.exe reads them: the ANSI code page's double-byte
// lead bytes, and ASCII upper-casing for the names compared without regard
// to case.
#ifndef QUINDO_TEXT_CODE_PAGE_WIN32_H_
#define QUINDO_TEXT_CODE_PAGE_WIN32_H_

#include <stddef.h>

/// The system's ANSI code page, read once at start-up.
struct CodePage {
  unsigned id;
  bool lead[256];  ///< lead[b]: byte b opens a double-byte character.
};

/// A single-byte code page (every byte is a character); for tests and tools.
void code_page_single_byte(CodePage* cp, unsigned id);
/// Code page 932 (Shift_JIS) lead bytes: 0x81-0x9F and 0xE0-0xFC.
void code_page_932(CodePage* cp);

/// Length of the character that starts at s under cp: 1, or 2 for a lead byte
/// followed by a trail byte (a lead byte right before the end counts as 1).
inline size_t char_len(const CodePage& cp, const char* s) {
  return (cp.lead[(unsigned char)s[0]] && s[1] != '\0') ? 2 : 1;
}

/// c in upper case when it is an ASCII letter; every other byte as it is.
inline char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
}

#endif  // QUINDO_TEXT_CODE_PAGE_WIN32_H_
