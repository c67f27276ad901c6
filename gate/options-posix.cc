#include "gate/options-posix.h"

#include <string.h>

#include "gate/exit-posix.h"

namespace {

// Waits are cut to 2^62 ns, about 146 years: beyond any deadline, and small
// enough that a deadline, a 64-bit nanosecond reading of the monotonic clock
// plus the wait, stays below INT64_MAX (2^63 - 1 ns, about 292 years) for
// as long as that clock reads less than 146 years (on Linux it counts from
// boot).
constexpr int64_t kWaitCap = INT64_C(1) << 62;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Past the optional '+' that every number may have.
const char* past_plus(const char* text) { return *text == '+' ? text + 1 : text; }

void usage_error(Options* out, MsgText error, const char* subject) {
  out->action = kActionUsage;
  out->error = error;
  out->error_subject = subject;
}

// The letters of the options that have no short form: below ' ', so that
// no command line can spell them in a cluster.
enum : char {
  kOptEtcd = 1, kOptPrefix, kOptTtl, kOptCacert, kOptCert, kOptKey, kOptUser,
  kOptOnLoss, kOptKillAfter,
};

// The options that take a value, by their short letter.
bool takes_value(char c) { return c == 'w' || c == 'E' || c == 'd' || c == 's'; }

// Records a value of an option only the etcd mode takes.
bool etcd_value(const char** field, const char* value, const char* as_given, Options* out) {
  if (!*value) {
    usage_error(out, kTextEmptyValue, as_given);
    return false;
  }
  *field = value;
  if (!out->etcd_only) out->etcd_only = as_given;
  return true;
}

// Applies one option with its value (null for a flag); false when it was a
// usage error (already recorded in *out).
bool apply(char c, const char* value, const char* as_given, Options* out) {
  switch (c) {
    case 'w':
      if (!value) {
        out->wait_ns = kWaitForever;
        out->wait_bare = true;
      } else if (!seconds_read(value, &out->wait_ns)) {
        usage_error(out, kTextBadWaitTime, value);
        // "-w pool 8 cmd" reads as a mistaken "--wait pool 8 cmd".
        out->error_note = kTextWaitNote;
        return false;
      }
      return true;
    case 'E':
      if (!code_read(value, &out->conflict_exit_code)) {
        usage_error(out, kTextBadConflictCode, value);
        return false;
      }
      return true;
    case 'd':
      if (!*value) {
        usage_error(out, kTextBadDirectory, value);
        return false;
      }
      out->dir = value;
      return true;
    case 's':
      // Written as COUNT is; whether it is at most COUNT is seen with COUNT.
      if (!count_read(value, &out->slots) || out->slots > kMaxSlotsOption) {
        usage_error(out, kTextBadSlots, value);
        return false;
      }
      out->slots_text = value;
      return true;
    case kOptEtcd:
      if (!*value) {
        usage_error(out, kTextEmptyValue, as_given);
        return false;
      }
      out->etcd = value;
      return true;
    case kOptPrefix: return etcd_value(&out->etcd_prefix, value, as_given, out);
    case kOptCacert: return etcd_value(&out->cacert, value, as_given, out);
    case kOptCert: return etcd_value(&out->cert, value, as_given, out);
    case kOptKey: return etcd_value(&out->key, value, as_given, out);
    case kOptUser: return etcd_value(&out->user, value, as_given, out);
    case kOptTtl: {
      int32_t ttl;
      if (!count_read(value, &ttl)) {
        usage_error(out, kTextBadTtl, value);
        return false;
      }
      out->ttl = ttl;
      if (!out->etcd_only) out->etcd_only = as_given;
      return true;
    }
    case kOptOnLoss:
      if (strcmp(value, "term") != 0 && strcmp(value, "keep") != 0) {
        usage_error(out, kTextBadOnLoss, value);
        return false;
      }
      out->on_loss_keep = value[0] == 'k';
      if (!out->etcd_only) out->etcd_only = as_given;
      return true;
    case kOptKillAfter:
      if (!seconds_read(value, &out->kill_after_ns)) {
        usage_error(out, kTextBadKillAfter, value);
        return false;
      }
      if (!out->etcd_only) out->etcd_only = as_given;
      return true;
    case 'l': out->action = kActionList; return true;
    case 'q': out->quiet = true; return true;
    case 'o': out->close = true; return true;
    case 'x': out->exec = true; return true;
    case 'h': out->action = kActionHelp; return true;
    case 'V': out->action = kActionVersion; return true;
  }
  usage_error(out, kTextBadOption, as_given);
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
    {"slots", 's', 1}, {"list", 'l', 0},
    {"etcd", kOptEtcd, 1}, {"etcd-prefix", kOptPrefix, 1},
    {"ttl", kOptTtl, 1}, {"cacert", kOptCacert, 1},
    {"cert", kOptCert, 1}, {"key", kOptKey, 1},
    {"user", kOptUser, 1}, {"on-loss", kOptOnLoss, 1},
    {"kill-after", kOptKillAfter, 1},
    {"json", '\0', 0},  // --json has no letter
};

}  // namespace

const char* options_error_subject(const Options& o) {
  return o.letter[0] ? o.letter : o.error_subject;
}

const char* options_wait_slip(const Options& o) {
  int64_t ns;
  return o.wait_bare && o.name && seconds_read(o.name, &ns) ? o.name : nullptr;
}

void options_use_etcd(Options* o, const char* endpoints) {
  if (o->action != kActionRun && o->action != kActionList) return;
  if (endpoints && *endpoints) {
    o->etcd = endpoints;
    if (o->exec) return usage_error(o, kTextExecWithEtcd, nullptr);
    if (o->close) return usage_error(o, kTextCloseWithEtcd, nullptr);
    return;
  }
  o->etcd = nullptr;
  if (o->etcd_only) return usage_error(o, kTextOptionNeedsEtcd, o->etcd_only);
}

bool count_read(const char* text, int32_t* count) {
  const char* p = past_plus(text);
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

bool code_read(const char* text, int* code) {
  const char* p = past_plus(text);
  if (!*p) return false;
  int v = 0;
  for (; *p; ++p) {
    if (!is_digit(*p)) return false;
    v = v * 10 + (*p - '0');
    if (v > 255) return false;
  }
  *code = v;
  return true;
}

bool seconds_read(const char* text, int64_t* ns) {
  const char* p = past_plus(text);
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
    // "1." as sleep takes it; the digits may be on either side.
    ++p;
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
  out->conflict_exit_code = kExitNoSlot;
  out->kill_after_ns = -1;
  out->slots = 1;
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
      if (!found) return usage_error(out, kTextUnknownOption, a);
      const char* value = eq ? eq + 1 : nullptr;
      if (found->value == 0 && value) {
        return usage_error(out, kTextTakesNoValue, a);
      }
      if (found->value == 1 && !value) {
        if (i + 1 >= argc) return usage_error(out, kTextNeedsValue, a);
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
        if ((unsigned char)*p < ' ') {
          usage_error(out, kTextBadOption, a);
          return;
        }
        if (takes_value(*p)) {
          if (p[1]) {
            value = p + 1;
          } else if (i + 1 < argc) {
            value = argv[++i];
          } else {
            return usage_error(out, kTextNeedsValue, a);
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
    if (argc - i > 1) return usage_error(out, kTextListOneName, argv[i + 1]);
    out->name = argc - i == 1 ? argv[i] : nullptr;
    return;
  }
  if (out->json) return usage_error(out, kTextJsonWithList, nullptr);
  if (out->close && out->exec) {
    return usage_error(out, kTextCloseWithExec, nullptr);
  }
  if (argc - i < 3) {
    return usage_error(out, argc - i == 0 ? kTextMissingAll
                            : argc - i == 1 ? kTextMissingCountCommand
                                            : kTextMissingCommand,
                       nullptr);
  }
  out->name = argv[i];
  out->count = argv[i + 1];
  out->command = argv + i + 2;
}
