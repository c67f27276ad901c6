#include "text/text-posix.h"

#include <string.h>

size_t text_join(char* out, size_t size, const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  if (la + lb < size) {
    memcpy(out, a, la);
    memcpy(out + la, b, lb + 1);
  }
  return la + lb;
}

size_t text_number(char* out, size_t size, const char* a, const char* b, int64_t number) {
  char digits[20];
  size_t n = 0;
  for (uint64_t v = (uint64_t)number; number >= 0 && (n == 0 || v); v /= 10) {
    digits[n++] = (char)('0' + v % 10);
  }
  size_t head = text_join(out, size, a, b);
  if (head + n >= size) return head + n;
  for (size_t i = 0; i < n; ++i) out[head + i] = digits[n - 1 - i];
  out[head + n] = '\0';
  return head + n;
}
