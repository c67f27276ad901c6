#include "gate/messages-win32.h"

#include <string.h>

#include "os/os-win32.h"
#include "quindo_version.h"
#include "text/phrases-sjis.h"

const char kReasonNoMemory[] = "Not enough memory";
const char kReasonNotFound[] = "No such file or directory";
const char kReasonInvalidArgument[] = "Invalid argument";
const char kReasonTryAgain[] = "Resource temporarily unavailable";
const char kReasonExecFormat[] = "Exec format error";

namespace {

const char kBanner[] =
    "Quindo Version " QUINDO_VERSION "\n"
    "Runs a command only while fewer than a set number run under one name.\n";

// Shift_JIS bytes; %s and %ld are the placeholders.
// "使用法: %s セマフォ名 最大起動数 コマンド [引数 ...]\n"
const char kUsage[] =
    "\x8E\x67\x97\x70\x96\x40: %s "
    "\x83\x5A\x83\x7D\x83\x74\x83\x48\x96\xBC "
    "\x8D\xC5\x91\xE5\x8B\x4E\x93\xAE\x90\x94 "
    "\x83\x52\x83\x7D\x83\x93\x83\x68 "
    "[\x88\xF8\x90\x94 ...]\n";
// "%s: 最大起動数が異常です。(%ld)\n"
const char kBadCount[] = "%s: " QUINDO_SJIS_BAD_COUNT "(%ld)\n";
// "%s: 既に %ld 動いています。\n"
const char kGateFull[] =
    "%s: " QUINDO_SJIS_ALREADY " %ld " QUINDO_SJIS_RUNNING "\n";

// A message is gathered here and handed over in one write; only a message
// longer than the buffer goes out in more than one.
struct Out {
  char buf[4096];
  size_t len = 0;
};

void out_flush(Out* o) {
  if (o->len) os_write_stderr(o->buf, o->len);
  o->len = 0;
}

void out_byte(Out* o, char c) {
  if (o->len == sizeof o->buf) out_flush(o);
  o->buf[o->len++] = c;
}

// Text mode: LF becomes CR LF; nothing else changes.
void out_text(Out* o, const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '\n') out_byte(o, '\r');
    out_byte(o, s[i]);
  }
}

void out_str(Out* o, const char* s) { out_text(o, s, strlen(s)); }

void out_unsigned(Out* o, uint32_t u) {
  char digits[10];
  size_t n = 0;
  do {
    digits[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  while (n) out_byte(o, digits[--n]);
}

void out_long(Out* o, int32_t v) {
  if (v < 0) out_byte(o, '-');
  out_unsigned(o, v < 0 ? 0u - (uint32_t)v : (uint32_t)v);
}

// Fills a catalogue text: "%s" takes the string, "%ld" the number.
void out_format(Out* o, const char* tmpl, const char* str, int32_t n) {
  for (const char* p = tmpl; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out_str(o, str);
      ++p;
    } else if (p[0] == '%' && p[1] == 'l' && p[2] == 'd') {
      out_long(o, n);
      p += 2;
    } else {
      out_text(o, p, 1);
    }
  }
}

}  // namespace

void msg_usage(const char* program) {
  Out o;
  out_str(&o, kBanner);
  out_format(&o, kUsage, program, 0);
  out_flush(&o);
}

void msg_bad_count(const char* program, int32_t value) {
  Out o;
  out_format(&o, kBadCount, program, value);
  out_flush(&o);
}

void msg_gate_full(const char* name, int32_t count) {
  Out o;
  out_format(&o, kGateFull, name, count);
  out_flush(&o);
}

void msg_system_error(const char* program, const char* text, uint32_t code) {
  Out o;
  out_str(&o, program);
  out_str(&o, ": ");
  if (text) {
    out_str(&o, text);
  } else {
    // No text for the code: its number still says what went wrong.
    out_unsigned(&o, code);
  }
  out_str(&o, "\n");
  out_flush(&o);
}

void msg_runtime_error(const char* prefix, const char* reason) {
  Out o;
  if (*prefix) {
    out_str(&o, prefix);
    out_str(&o, ": ");
  }
  out_str(&o, reason);
  out_str(&o, "\n");
  out_flush(&o);
}

const char* msg_launch_reason(const LaunchResult& r) {
  switch (r.cause) {
    case kLaunchStarted: return "";
    case kLaunchNotFound: return kReasonNotFound;
    case kLaunchNoMemoryForCommandLine: return kReasonNoMemory;
    case kLaunchCreateFailed: break;
  }
  switch (r.error & 0xFFFFu) {
    case 1: return kReasonInvalidArgument;  // ERROR_INVALID_FUNCTION
    case 8: return kReasonNoMemory;         // ERROR_NOT_ENOUGH_MEMORY
    case 89: return kReasonTryAgain;        // ERROR_NO_PROC_SLOTS
    default: return kReasonExecFormat;
  }
}
