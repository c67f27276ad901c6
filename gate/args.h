// What the program reads at start-up: its arguments, its environment and the
// ANSI code page, and the reading of the maximum count.
#ifndef QUINDO_GATE_ARGS_H_
#define QUINDO_GATE_ARGS_H_

#include <stddef.h>
#include <stdint.h>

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

/// Arguments as the program's own start-up delivers them.
struct Args {
  int argc;
  char** argv;  ///< argv[0] the program path; argv[argc] is null.
};

/// Splits a process command line: argv[0] is `program_path`, the first word
/// of the line is dropped unread, the rest gives argv[1] on. Returns false
/// when no memory can be had. Free with args_free.
bool split_command_line(const char* line, const char* program_path,
                        const CodePage& cp, Args* out);
void args_free(Args* args);

/// The environment as it was at start-up: an array of name=value strings
/// in the order of the environment block, closed by null.
struct Environment {
  char* block;    ///< the block they point into (owned)
  char** entries;
};

/// Takes ownership of `block`. Returns false when no memory can be had.
bool environment_from_block(char* block, Environment* env);
void environment_free(Environment* env);

/// Value of the first entry whose name equals `name`, ASCII letters compared
/// without regard to case, followed by '='. Null when absent or name is empty.
const char* environment_get(const Environment& env, const char* name);

/// Reads the maximum count: optional white space (09-0D, 20), one optional
/// sign, decimal digits accumulated in wrapping 32-bit arithmetic; stops at
/// the first other byte. No digits give 0.
int32_t parse_count(const char* s);

#endif  // QUINDO_GATE_ARGS_H_
