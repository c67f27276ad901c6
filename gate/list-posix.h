// `quindo --list [NAME]`: who holds the slots, from the records of
// os/records-posix.h, as a table or (--json) as one JSON document.
//
// With NAME, a header line and one line per held slot: the slot, the pid of
// the process that holds it (quindo's while it lives, else the command's),
// the user, when it started (local time), how long it has run, and the
// command, shell-quoted. Without NAME, one line per NAME of the directory
// that has a held slot: the NAME, how many of its slots are held, and the
// COUNTs its holders gave. On a terminal each line is cut to its width.
#ifndef QUINDO_GATE_LIST_POSIX_H_
#define QUINDO_GATE_LIST_POSIX_H_

#include <stddef.h>
#include <stdint.h>

/// Text that grows as needed (malloc); `failed` once memory ran out.
struct ListText {
  char* p;
  size_t len, cap;
  bool failed;
};

/// Appends `n` bytes.
void text_add(ListText* t, const char* s, size_t n);

/// Appends `word` as a POSIX shell reads it back: bare when it holds only
/// safe characters, else in single quotes ('\'' for a quote), or as $'...'
/// when it holds control characters, which a line-per-slot listing must not
/// carry raw.
void text_shell_word(ListText* t, const char* word);

/// Appends `s` as a JSON string, quotes included; bytes that are not UTF-8
/// become \u00XX, so that the document is always valid.
void text_json_string(ListText* t, const char* s);

/// "MM:SS", "HH:MM:SS" or "D-HH:MM:SS", as ps shows elapsed time.
void text_elapsed(ListText* t, int64_t seconds);

/// The inverse of name_encode: every %XX (either case of hexadecimal) as its
/// byte, anything else as it is. Writes at most `size` - 1 bytes and a zero.
void name_decode(const char* enc, char* out, size_t size);

/// Lists the holders in the lock directory (`dir` from --dir, or null for
/// the private one): of `name`, or of every name when it is null. Writes to
/// standard output; returns 0, or 125 with the message written when the
/// records could not be read.
int list_run(const char* dir, const char* name, bool json);

#endif  // QUINDO_GATE_LIST_POSIX_H_
