#include "gate/options-posix.h"

#include <string.h>

namespace {

// Waits are cut to about 292 years / 10: far beyond any deadline, and the
// deadline arithmetic on a 64-bit nanosecond clock cannot overflow.
constexpr int64_t kWaitCap = INT64_C(9000000000) * INT64_C(1000000000);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An exit status: decimal digits, 0 to 255.
bool code_read(const char* text, int* code) {
  if (!*text) return false;
  int v = 0;
  for (const char* p = text; *p; ++p) {
    if (!is_digit(*p)) return false;
    v = v * 10 + (*p - '0');
    if (v > 255) return false;
  }
  *code = v;
  return true;
}

void usage_error(Options* out, const char* error, const char* subject) {
  out->action = kActionUsage;
  out->error = error;
  out->error_subject = subject;
}

// The options that take a value, by their short letter.
bool takes_value(char c) { return c == 'w' || c == 'E' || c == 'd'; }

// Applies one option with its value (null for a flag); false when it was a
// usage error (already recorded in *out).
bool apply(char c, const char* value, const char* as_given, Options* out) {
  switch (c) {
    case 'w':
      if (!value) {
        out->wait_ns = kWaitForever;
      } else if (!seconds_read(value, &out->wait_ns)) {
        usage_error(out, "invalid wait time", value);
        return false;
      }
      return true;
    case 'E':
      if (!code_read(value, &out->conflict_exit_code)) {
        usage_error(out, "invalid conflict exit code (0-255)", value);
        return false;
      }
      return true;
    case 'd':
      if (!*value) {
        usage_error(out, "invalid directory", value);
        return false;
      }
      out->dir = value;
      return true;
    case 'q': out->quiet = true; return true;
    case 'o': out->close = true; return true;
    case 'x': out->exec = true; return true;
    case 'h': out->action = kActionHelp; return true;
    case 'V': out->action = kActionVersion; return true;
    case 'l': out->action = kActionList; return true;
  }
  usage_error(out, "invalid option", as_given);
  return false;
}

struct LongOption {
  const char* name;
  char letter;
  // 0: no value; 1: a value is required; 2: the value is optional and only
  // given after '=' (--wait).
  int value;
};

const LongOption kLongOptions[] = {
    {"wait", 'w', 2},  {"conflict-exit-code", 'E', 1},
    {"quiet", 'q', 0}, {"close", 'o', 0},
    {"exec", 'x', 0},  {"dir", 'd', 1},
    {"help", 'h', 0},  {"version", 'V', 0},
    {"list", 'l', 0},  {"json", '\0', 0},  // --json has no letter
};

}  // namespace

const char* options_error_subject(const Options& o) {
  return o.letter[0] ? o.letter : o.error_subject;
}

bool count_read(const char* text, int32_t* count) {
  const char* p = text;
  if (*p == '+') ++p;
  if (!*p) return false;
  int64_t v = 0;
  for (; *p; ++p) {
    if (!is_digit(*p)) return false;
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) return false;
  }
  if (v < 1) return false;
  *count = (int32_t)v;
  return true;
}

bool seconds_read(const char* text, int64_t* ns) {
  const char* p = text;
  int64_t whole = 0;
  bool digits = false;
  for (; is_digit(*p); ++p, digits = true) {
    // Past the cap the value no longer matters; stopping there keeps the
    // arithmetic from overflowing.
    if (whole < kWaitCap / 1000000000) whole = whole * 10 + (*p - '0');
  }
  int64_t fraction = 0;
  int64_t scale = 100000000;  // the first fraction digit's worth in ns
  if (*p == '.') {
    ++p;
    if (!is_digit(*p)) return false;
    for (; is_digit(*p); ++p, digits = true) {
      fraction += (*p - '0') * scale;
      scale /= 10;
    }
  }
  if (!digits || *p) return false;
  *ns = whole >= kWaitCap / 1000000000 ? kWaitCap : whole * 1000000000 + fraction;
  return true;
}

void options_read(int argc, char** argv, Options* out) {
  memset(out, 0, sizeof *out);
  out->conflict_exit_code = 75;
  int i = 1;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-' || a[1] == '\0') break;  // an operand ("-" is one too)
    if (a[1] == '-' && a[2] == '\0') {
      ++i;
      break;
    }
    if (a[1] == '-') {
      const char* body = a + 2;
      const char* eq = strchr(body, '=');
      size_t len = eq ? (size_t)(eq - body) : strlen(body);
      const LongOption* found = nullptr;
      for (const LongOption& o : kLongOptions) {
        if (strlen(o.name) == len && memcmp(o.name, body, len) == 0) found = &o;
      }
      if (!found) return usage_error(out, "unrecognized option", a);
      const char* value = eq ? eq + 1 : nullptr;
      if (found->value == 0 && value) {
        return usage_error(out, "option takes no value", a);
      }
      if (found->value == 1 && !value) {
        if (i + 1 >= argc) return usage_error(out, "option requires a value", a);
        value = argv[++i];
      }
      if (!found->letter) {
        out->json = true;
      } else if (!apply(found->letter, value, a, out)) {
        return;
      }
    } else {
      // A cluster of short options; a value-taking letter takes the rest of
      // the word, or the next word.
      for (const char* p = a + 1; *p; ++p) {
        const char* value = nullptr;
        if (takes_value(*p)) {
          if (p[1]) {
            value = p + 1;
          } else if (i + 1 < argc) {
            value = argv[++i];
          } else {
            return usage_error(out, "option requires a value", a);
          }
        }
        if (!apply(*p, value, a, out)) {
          if (!value && a[2]) {
            // A bad letter of a cluster: the message names it alone.
            out->letter[0] = '-';
            out->letter[1] = *p;
            out->error_subject = nullptr;
          }
          return;
        }
        if (value) break;
      }
    }
    if (out->action == kActionHelp || out->action == kActionVersion) return;
  }
  if (out->action == kActionList) {
    if (argc - i > 1) return usage_error(out, "--list takes one NAME at most", argv[i + 1]);
    out->name = argc - i == 1 ? argv[i] : nullptr;
    return;
  }
  if (out->json) return usage_error(out, "--json goes with --list", nullptr);
  if (out->close && out->exec) {
    return usage_error(out, "--close and --exec cannot be used together", nullptr);
  }
  if (argc - i < 3) {
    return usage_error(out, argc - i == 0 ? "missing NAME, COUNT and COMMAND"
                            : argc - i == 1 ? "missing COUNT and COMMAND"
                                            : "missing COMMAND",
                       nullptr);
  }
  out->name = argv[i];
  out->count = argv[i + 1];
  out->command = argv + i + 2;
}
