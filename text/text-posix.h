// Small text routines of the POSIX programs: joining strings and writing
// numbers into a buffer of fixed size.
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

#endif  // QUINDO_TEXT_TEXT_POSIX_H_
