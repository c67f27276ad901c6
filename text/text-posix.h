// The text routines of the POSIX programs: strings and numbers joined in a
// buffer of fixed size, and text that grows as needed, with the shell's and
// JSON's quoting.
#ifndef QUINDO_TEXT_TEXT_POSIX_H_
#define QUINDO_TEXT_TEXT_POSIX_H_

#include <stddef.h>
#include <stdint.h>

/// Writes `a` and then `b` into out[size] with a terminating zero, when
/// they fit; returns their whole length, so that a result >= size means
/// nothing was written.
size_t text_join(char* out, size_t size, const char* a, const char* b);

/// As text_join, and then `number` in decimal when it is not negative:
/// "a" "b" "12".
size_t text_number(char* out, size_t size, const char* a, const char* b, int64_t number);

/// Text that grows as needed (malloc); `failed` once memory ran out.
struct TextBuf {
  char* p;
  size_t len, cap;
  bool failed;
};

/// Appends `n` bytes.
void text_add(TextBuf* t, const char* s, size_t n);

/// Appends `s`.
void text_str(TextBuf* t, const char* s);

/// Appends `v` in decimal.
void text_num(TextBuf* t, int64_t v);

/// Appends `word` as a POSIX shell reads it back: bare when it holds only
/// safe characters, else in single quotes ('\'' for a quote), or as $'...'
/// when it holds control characters, which a line-per-slot listing must not
/// carry raw.
void text_shell_word(TextBuf* t, const char* word);

/// Appends `s` as a JSON string, quotes included; bytes that are not UTF-8
/// become \u00XX, so that the document is always valid.
void text_json_string(TextBuf* t, const char* s);

#endif  // QUINDO_TEXT_TEXT_POSIX_H_
