#include "text/text-posix.h"

#include <stdio.h>
#include <stdlib.h>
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

namespace {

bool word_safe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         strchr("_@%+=:,./-", c) != nullptr;
}

// Whether the UTF-8 sequence at s (of up to `left` bytes) is whole and
// valid; its length in *n.
bool utf8_at(const unsigned char* s, size_t left, size_t* n) {
  unsigned char c = s[0];
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (!len || len > left) return false;
  uint32_t v = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xc0) != 0x80) return false;
    v = (v << 6) | (s[i] & 0x3f);
  }
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kLeast[len] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
  *n = len;
  return true;
}

}  // namespace

void text_add(TextBuf* t, const char* s, size_t n) {
  if (t->failed) return;
  if (t->len + n + 1 > t->cap) {
    size_t cap = t->cap ? t->cap : 4096;
    while (t->len + n + 1 > cap) cap *= 2;
    char* more = (char*)realloc(t->p, cap);
    if (!more) {
      t->failed = true;
      return;
    }
    t->p = more;
    t->cap = cap;
  }
  if (n) memcpy(t->p + t->len, s, n);  // s may be the null of an empty TextBuf
  t->len += n;
  t->p[t->len] = '\0';
}

void text_str(TextBuf* t, const char* s) { text_add(t, s, strlen(s)); }

void text_num(TextBuf* t, int64_t v) {
  char b[24];
  int n = snprintf(b, sizeof b, "%lld", (long long)v);
  if (n > 0) text_add(t, b, (size_t)n);
}

void text_shell_word(TextBuf* t, const char* word) {
  bool safe = *word != '\0', control = false;
  for (const unsigned char* p = (const unsigned char*)word; *p; ++p) {
    if (!word_safe(*p)) safe = false;
    if (*p < 0x20 || *p == 0x7f) control = true;
  }
  if (safe) {
    text_str(t, word);
    return;
  }
  if (!control) {
    text_add(t, "'", 1);
    for (const char* p = word; *p; ++p) {
      if (*p == '\'') text_str(t, "'\\''"); else text_add(t, p, 1);
    }
    text_add(t, "'", 1);
    return;
  }
  text_str(t, "$'");
  for (const unsigned char* p = (const unsigned char*)word; *p; ++p) {
    char b[8];
    if (*p == '\n') {
      text_str(t, "\\n");
    } else if (*p == '\t') {
      text_str(t, "\\t");
    } else if (*p == '\'' || *p == '\\') {
      b[0] = '\\';
      b[1] = (char)*p;
      text_add(t, b, 2);
    } else if (*p < 0x20 || *p == 0x7f) {
      snprintf(b, sizeof b, "\\%03o", *p);
      text_str(t, b);
    } else {
      text_add(t, (const char*)p, 1);
    }
  }
  text_add(t, "'", 1);
}

void text_json_string(TextBuf* t, const char* s) {
  text_add(t, "\"", 1);
  const unsigned char* p = (const unsigned char*)s;
  size_t left = strlen(s);
  while (left) {
    unsigned char c = *p;
    size_t n = 1;
    char b[8];
    if (c == '"' || c == '\\') {
      b[0] = '\\';
      b[1] = (char)c;
      text_add(t, b, 2);
    } else if (c == '\n') {
      text_str(t, "\\n");
    } else if (c == '\t') {
      text_str(t, "\\t");
    } else if (c < 0x20 || c == 0x7f) {
      snprintf(b, sizeof b, "\\u%04x", c);
      text_str(t, b);
    } else if (c < 0x80) {
      text_add(t, (const char*)p, 1);
    } else if (utf8_at(p, left, &n)) {
      text_add(t, (const char*)p, n);
    } else {
      snprintf(b, sizeof b, "\\u%04x", c);  // not UTF-8: the byte as U+00XX
      text_str(t, b);
      n = 1;
    }
    p += n;
    left -= n;
  }
  text_add(t, "\"", 1);
}
