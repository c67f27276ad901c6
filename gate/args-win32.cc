#include "gate/args-win32.h"

#include <string.h>

#include "os/os-win32.h"

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Copies one argument from *p into out (which has room for the whole line),
// leaving *p after it. Quoted stretches may touch unquoted text; a backslash
// right before a double quote makes that quote literal; every other byte,
// backslashes included, is copied as it is.
static void split_one(const char** p, const CodePage& cp, char* out) {
  const char* s = *p;
  bool quoted = false;
  while (*s != '\0') {
    if (!quoted && is_blank(*s)) break;
    if (s[0] == '\\' && s[1] == '"') {
      *out++ = '"';
      s += 2;
    } else if (*s == '"') {
      quoted = !quoted;
      ++s;
    } else {
      size_t n = char_len(cp, s);
      memcpy(out, s, n);
      out += n;
      s += n;
    }
  }
  *out = '\0';
  *p = s;
}

bool split_command_line(const char* line, const char* program_path,
                        const CodePage& cp, Args* out) {
  out->argc = 0;
  out->argv = nullptr;
  const char* s = line ? line : "";

  // The first word names the program; it is dropped unread.
  while (is_blank(*s)) ++s;
  if (*s == '"') {
    ++s;
    while (*s != '\0' && *s != '"') ++s;
    if (*s == '"') ++s;
  } else {
    while (*s != '\0' && !is_blank(*s)) ++s;
  }

  // One block holds the pointer table and every string: at most one argument
  // per two bytes of the rest, and no argument is longer than the rest.
  size_t rest = strlen(s);
  size_t path_len = strlen(program_path);
  size_t max_args = rest / 2 + 2;
  size_t size = (max_args + 1) * sizeof(char*) + path_len + 1 + 2 * rest + 2;
  char** argv = (char**)os_alloc(size);
  if (!argv) return false;
  char* text = (char*)(argv + max_args + 1);

  int argc = 0;
  memcpy(text, program_path, path_len + 1);
  argv[argc++] = text;
  text += path_len + 1;
  for (;;) {
    while (is_blank(*s)) ++s;
    if (*s == '\0') break;
    split_one(&s, cp, text);
    argv[argc++] = text;
    text += strlen(text) + 1;
  }
  argv[argc] = nullptr;
  out->argc = argc;
  out->argv = argv;
  return true;
}

void args_free(Args* args) {
  os_free(args->argv);
  args->argv = nullptr;
  args->argc = 0;
}

int32_t parse_count(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  uint32_t value = 0;  // unsigned, so that overflow wraps as defined
  while (*s >= '0' && *s <= '9') value = value * 10u + (uint32_t)(*s++ - '0');
  if (negative) value = 0u - value;
  return (int32_t)value;
}
