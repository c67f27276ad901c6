#include "tests/fuzz/fuzz_core.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gate/args-win32.h"
#include "gate/gate-win32.h"
#include "gate/vector-win32.h"
#include "launch/launch-win32.h"
#include "os/os-win32.h"
#include "tests/unit/os_fake.h"
#include "text/code-page-win32.h"
#include "text/environment-win32.h"

namespace {

struct Input {
  uint8_t check = 0;
  uint8_t flags = 0;
  uint8_t pick = 0;
  uint8_t pick2 = 0;
  std::vector<std::string> fields;

  const std::string& field(size_t i) const {
    static const std::string empty;
    return i < fields.size() ? fields[i] : empty;
  }
  bool flag(int bit) const { return (flags >> bit) & 1; }
};

Input decode(const uint8_t* data, size_t size) {
  Input in;
  uint8_t head[4] = {0, 0, 0, 0};
  memcpy(head, data, size < 4 ? size : 4);
  in.check = head[0];
  in.flags = head[1];
  in.pick = head[2];
  in.pick2 = head[3];
  std::string cur;
  for (size_t i = 4; i < size; ++i) {
    if (data[i] == 0) {
      in.fields.push_back(cur);
      cur.clear();
    } else {
      cur += (char)data[i];
    }
  }
  in.fields.push_back(cur);
  return in;
}

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += (char)c;
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::string shown = printable(detail);
  if (shown.size() > 400) shown = shown.substr(0, 400) + "...";
  fprintf(stderr, "quindo fuzz: property failed: %s\n  with: \"%s\"\n", what,
          shown.c_str());
  abort();
}

#define CHECK(cond, detail)                 \
  do {                                      \
    if (!(cond)) fail(#cond, (detail));     \
  } while (0)

CodePage code_page_of(const Input& in, FakeOs& f) {
  CodePage cp;
  if (in.flag(0)) {
    code_page_932(&cp);
  } else {
    code_page_single_byte(&cp, 1252);
  }
  f.code_page = cp.id;
  return cp;
}

// Whether the last character of s, read under cp, is a lead byte with no
// trail byte after it. Such a byte takes whatever follows it in a longer
// line (a blank, a quote) as its trail.
bool ends_in_lone_lead(const std::string& s, const CodePage& cp) {
  const char* p = s.c_str();
  const char* end = p + s.size();
  while (p < end) {
    size_t n = char_len(cp, p);
    if (n == 1 && cp.lead[(unsigned char)*p]) return true;
    p += n;
  }
  return false;
}

// The characters of s under cp, each as its bytes.
std::vector<std::string> characters(const std::string& s, const CodePage& cp) {
  std::vector<std::string> out;
  const char* p = s.c_str();
  const char* end = p + s.size();
  while (p < end) {
    size_t n = char_len(cp, p);
    out.emplace_back(p, n);
    p += n;
  }
  return out;
}

// Writes one argument so that split_command_line gives it back: as it is when
// it holds no blank, tab or quote; else between double quotes with each quote
// written \", and a closing run of backslashes put after the closing quote
// (inside it they would turn that quote into a literal one).
std::string encode_argument(const std::string& arg, const CodePage& cp,
                            bool always_quote) {
  bool plain = !arg.empty() && arg.find_first_of(" \t\"") == std::string::npos;
  if (plain && !always_quote) return arg;
  std::vector<std::string> chars = characters(arg, cp);
  size_t tail = chars.size();
  while (tail > 0 && chars[tail - 1] == "\\") --tail;
  std::string out = "\"";
  for (size_t i = 0; i < tail; ++i) out += chars[i] == "\"" ? "\\\"" : chars[i];
  out += '"';
  for (size_t i = tail; i < chars.size(); ++i) out += chars[i];
  return out;
}

// --- split_command_line on any line. -----------------------------------------

void check_split(const Input& in) {
  FakeOs& f = fake_os_reset();
  CodePage cp = code_page_of(in, f);
  const std::string& line = in.field(0);
  std::string program = in.field(1).substr(0, 255);
  bool no_line = in.flag(2);
  bool no_memory = in.flag(3);
  if (no_memory) f.fail_alloc_at = 0;

  Args a;
  bool ok = split_command_line(no_line ? nullptr : line.c_str(),
                               program.c_str(), cp, &a);
  if (no_memory) {
    CHECK(!ok && a.argv == nullptr && a.argc == 0 && f.live == 0, line);
    return;
  }
  CHECK(ok, line);
  CHECK(f.live == 1, line);  // one block holds the table and the strings
  CHECK(a.argc >= 1 && a.argv[a.argc] == nullptr, line);
  CHECK(program == a.argv[0], line);
  if (no_line) CHECK(a.argc == 1, line);
  size_t total = 0;
  for (int i = 1; i < a.argc; ++i) total += strlen(a.argv[i]);
  // No byte of the line is copied twice, and each argument but the last
  // needs at least one byte and one blank.
  CHECK(total <= line.size(), line);
  CHECK((size_t)(a.argc - 1) <= line.size() / 2 + 1, line);
  args_free(&a);
  CHECK(f.live == 0 && a.argv == nullptr && a.argc == 0, line);
}

// --- Arguments written as a line come back as they were. ---------------------

void check_round_trip(const Input& in) {
  FakeOs& f = fake_os_reset();
  CodePage cp = code_page_of(in, f);
  static const char* const kFirst[] = {"quindo", "\"C:\\Program Files\\q.exe\"",
                                       "C:\\tools\\quindo.exe", "\"\""};
  static const char* const kGap[] = {" ", "\t", "  \t ", " \t"};
  bool always_quote = in.flag(2);
  const char* gap = kGap[in.pick2 % 4];

  std::vector<std::string> args;
  for (size_t i = 0; i < in.fields.size() && i < 40; ++i) {
    std::string a = in.fields[i];
    // A lead byte at the very end would take the blank or the quote after
    // it: no writing of the line can keep such an argument apart.
    if (ends_in_lone_lead(a, cp)) a += 'x';
    args.push_back(a);
  }
  std::string line = in.flag(3) ? gap : "";
  line += kFirst[in.pick % 4];
  for (const std::string& a : args) line += gap + encode_argument(a, cp, always_quote);
  if (in.flag(4)) line += gap;

  Args out;
  CHECK(split_command_line(line.c_str(), "q.exe", cp, &out), line);
  CHECK((size_t)out.argc == args.size() + 1, line);
  for (size_t i = 0; i < args.size(); ++i) CHECK(args[i] == out.argv[i + 1], line);
  args_free(&out);
  CHECK(f.live == 0, line);
}

// --- The child vector. -------------------------------------------------------

void check_vector(const Input& in) {
  FakeOs& f = fake_os_reset();
  std::vector<char*> args;
  for (const std::string& s : in.fields) args.push_back((char*)s.c_str());
  int count = (int)args.size();
  std::string all;
  for (const std::string& s : in.fields) all += s + '|';

  if (in.flag(3)) {
    f.fail_alloc_at = in.pick2 % (count + 1);
    CHECK(child_vector_build(args.data(), count) == nullptr, all);
    CHECK(f.live == 0, all);
    return;
  }
  char** v = child_vector_build(args.data(), count);
  CHECK(v != nullptr, all);
  for (int i = 0; i < count; ++i) {
    const std::string& a = in.fields[i];
    std::string want = a.find(' ') == std::string::npos ? a : "\"" + a + "\"";
    CHECK(v[i] != nullptr && want == v[i], a);
  }
  CHECK(v[count] == nullptr, all);
  CHECK(f.live == count + 1, all);
  child_vector_free(v);
  CHECK(f.live == 0, all);
}

// --- parse_count against the same reading in 64-bit arithmetic. --------------

int32_t reference_count(const std::string& s) {
  const uint64_t kWrap = 1ull << 32;
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= 0x09 && s[i] <= 0x0D))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    v = (v * 10 + (uint64_t)(s[i++] - '0')) % kWrap;
  if (negative) v = (kWrap - v) % kWrap;
  int64_t as_signed = v >= (kWrap >> 1) ? (int64_t)v - (int64_t)kWrap : (int64_t)v;
  return (int32_t)as_signed;
}

void check_count(const Input& in) {
  fake_os_reset();
  const std::string& s = in.field(0);
  CHECK(parse_count(s.c_str()) == reference_count(s), s);
}

// --- launch_join. -------------------------------------------------------------

void check_join(const Input& in) {
  FakeOs& f = fake_os_reset();
  const std::string& first = in.field(0);
  bool with_middle = !in.flag(2);
  std::vector<char*> words;
  for (size_t i = 2; i < in.fields.size(); ++i) words.push_back((char*)in.fields[i].c_str());
  words.push_back(nullptr);
  std::string want = first;
  if (with_middle) want += " " + in.field(1);
  for (size_t i = 2; i < in.fields.size(); ++i) want += " " + in.fields[i];

  if (in.flag(3)) f.fail_alloc_at = 0;
  char* line = launch_join(first.c_str(), with_middle ? in.field(1).c_str() : nullptr,
                           words.data());
  if (in.flag(3)) {
    CHECK(line == nullptr && f.live == 0, want);
    return;
  }
  CHECK(line != nullptr && want == line, want);
  os_free(line);
  CHECK(f.live == 0, want);
}

// --- launch(): the search, the command line, the spawn. ---------------------

std::vector<std::string> path_elements(const std::string& path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == ';') {
      out.push_back(cur);
      cur.clear();
    } else if (c != '"') {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

bool ends_with_upper(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[s.size() - n + i];
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Whether a command names its place, read here character by character: a
// drive letter and a colon first, or a slash or backslash anywhere.
bool names_where(const std::string& name, const CodePage& cp) {
  char c = name.empty() ? '\0' : name[0];
  if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && name.size() > 1 &&
      name[1] == ':')
    return true;
  for (const std::string& ch : characters(name, cp))
    if (ch == "\\" || ch == "/") return true;
  return false;
}

// The command's extension as a string: from the last full stop after the
// last backslash; false when there is none.
bool extension_of(const std::string& name, const CodePage& cp, std::string* ext) {
  size_t pos = 0, dot = std::string::npos;
  for (const std::string& ch : characters(name, cp)) {
    if (ch == "\\") dot = std::string::npos;
    else if (ch == ".") dot = pos;
    pos += ch.size();
  }
  if (dot == std::string::npos) return false;
  *ext = name.substr(dot);
  return true;
}

bool batch_extension(const std::string& ext) {
  return ext.size() == 4 && (ends_with_upper(ext, ".BAT") || ends_with_upper(ext, ".CMD"));
}

// The name the fake's GetFullPathNameA and GetDriveTypeA lead the launch to
// for a candidate that exists.
std::string expected_found(const FakeOs& f, const std::string& candidate) {
  std::string full = candidate.size() > 1 && candidate[1] == ':'
                         ? candidate
                         : f.current_directory + "\\" + candidate;
  if (full.size() >= kNameBuffer) return candidate;
  return full;  // every drive of the fake is a fixed one
}

std::string joined(const char* first, const char* middle, char** words) {
  std::string s = first;
  if (middle) s += std::string(" ") + middle;
  for (char** w = words; *w; ++w) s += std::string(" ") + *w;
  return s;
}

// Fields: the program, PATH, the current directory, then its arguments.
// Flags: 2 place the program, 3 COMSPEC set, 4 "Path" in other letters,
// 5 CreateProcessA fails, 6 the current directory unreadable, 7 no PATH.
// pick: the extension of the placed file, and with bit 7 no memory for the
// command line; pick2: where the file goes.
void check_launch(const Input& in) {
  FakeOs& f = fake_os_reset();
  CodePage cp = code_page_of(in, f);
  const std::string& program = in.field(0);
  const std::string& path = in.field(1);
  f.current_directory = in.field(2).empty() ? "C:\\work" : in.field(2);
  f.current_directory_fails = in.flag(6);
  if (in.flag(5)) f.create_error = 2;

  Environment env;
  std::vector<std::string> entries = {"ALLUSERSPROFILE=C:\\ProgramData"};
  if (!in.flag(7)) entries.push_back((in.flag(4) ? "pAtH=" : "PATH=") + path);
  if (in.flag(3)) entries.push_back("ComSpec=C:\\windows\\system32\\cmd.exe");
  std::string block;
  for (const std::string& e : entries) block += e + '\0';
  block += '\0';
  char* copy = (char*)os_alloc(block.size());
  memcpy(copy, block.data(), block.size());
  CHECK(environment_from_block(copy, &env), program);

  std::vector<std::string> elements = path_elements(path);
  if (in.flag(2)) {
    static const char* const kExt[] = {"", ".EXE", ".BAT", ".CMD", ".exe", ".cmd"};
    std::string name = program + kExt[in.pick % 6];
    size_t where = in.pick2 % (elements.size() + 1);
    std::string dir = where == 0 ? f.current_directory : elements[where - 1];
    f.files.insert(dir.empty() || dir.back() == '\\' ? dir + name : dir + "\\" + name);
    f.files.insert(name);
  }

  std::vector<std::string> vec_src = {program};
  for (size_t i = 3; i < in.fields.size(); ++i) vec_src.push_back(in.fields[i]);
  std::vector<char*> vec_args;
  for (const std::string& s : vec_src) vec_args.push_back((char*)s.c_str());
  char** vector = child_vector_build(vec_args.data(), (int)vec_args.size());
  CHECK(vector != nullptr, program);
  int live = f.live;
  bool no_memory = in.pick & 0x80;
  if (no_memory) f.fail_alloc_at = f.allocations;  // the command line's

  LaunchEnv le = {&env, &cp};
  LaunchResult r = launch(program.c_str(), vector, le);

  std::string about = program + " | PATH=" + path;
  // Every candidate fits the name buffers of the system calls.
  for (const std::string& asked : f.exists_asked)
    CHECK(asked.size() < kNameBuffer, asked);
  // The work is linear in the lookups: at most the current directory and
  // each PATH element, for each of the three extensions.
  bool searched = !names_where(program, cp);
  size_t places = searched ? 1 + (in.flag(7) ? 0 : elements.size()) : 1;
  CHECK(f.exists_asked.size() <= 3 * places, about);
  // The search stops at the first name that exists.
  size_t hits = 0;
  for (const std::string& asked : f.exists_asked) hits += f.files.count(asked);
  CHECK(hits <= 1, about);
  if (hits == 1) CHECK(f.files.count(f.exists_asked.back()) == 1, about);
  CHECK(f.live == live, about);  // the launch frees all it allocated
  CHECK(f.spawns.size() <= 1, about);

  if (hits == 0) {
    CHECK(r.cause == kLaunchNotFound && f.spawns.empty(), about);
  } else {
    const std::string& hit = f.exists_asked.back();
    // A program with an extension is a batch file by that extension, read
    // the way the launch reads it (a full stop can be a trail byte); one
    // without is by the extension the launch added.
    std::string ext;
    bool batch = extension_of(program, cp, &ext)
                     ? batch_extension(ext)
                     : ends_with_upper(hit, ".BAT") || ends_with_upper(hit, ".CMD");
    if (batch && !in.flag(3)) {
      CHECK(r.cause == kLaunchNotFound && f.spawns.empty(), about);
    } else if (no_memory) {
      CHECK(r.cause == kLaunchNoMemoryForCommandLine && f.spawns.empty(), about);
    } else if (in.flag(5)) {
      CHECK(r.cause == kLaunchCreateFailed && f.spawns.empty(), about);
    } else {
      CHECK(r.cause == kLaunchStarted && f.spawns.size() == 1, about);
      const FakeSpawn& s = f.spawns[0];
      if (batch) {
        CHECK(s.application == "C:\\windows\\system32\\cmd.exe", about);
        CHECK(s.command_line == joined(s.application.c_str(), "/c", vector), about);
      } else {
        // A searched name is given as its full path; a name that says
        // where the program is, as it was written.
        CHECK(s.application == (searched ? expected_found(f, hit) : hit), about);
        CHECK(s.command_line == joined(vector[0], nullptr, vector + 1), about);
      }
    }
  }
  child_vector_free(vector);
  environment_free(&env);
  CHECK(f.live == 0, about);
}

// --- The whole program. ------------------------------------------------------

// Fields: the name, the count, the command, its arguments (each written so
// that it splits back), or with flag 2 one raw line after the program.
// Flags: 3 the command exists in C:\bin, 4 another holder keeps the gate
// full, 5 the semaphore is refused, 6 the refusal has a system text,
// 7 CreateProcessA fails. pick2: below 24, the allocation that fails.
void check_main(const Input& in) {
  FakeOs& f = fake_os_reset();
  CodePage cp = code_page_of(in, f);
  const std::string& name = in.field(0);
  std::string line;
  if (in.flag(2)) {
    line = "quindo " + in.field(0);
  } else {
    line = "quindo";
    for (size_t i = 0; i < in.fields.size() && i < 20; ++i) {
      std::string a = in.fields[i];
      if (ends_in_lone_lead(a, cp)) a += 'x';
      line += " " + encode_argument(a, cp, false);
    }
  }
  f.command_line = line;
  f.environment = {"PATH=C:\\bin", "ComSpec=C:\\windows\\system32\\cmd.exe"};
  if (in.flag(3)) {
    f.files.insert("C:\\bin\\" + in.field(2));
    f.files.insert("C:\\bin\\" + in.field(2) + ".EXE");
  }
  if (in.flag(4)) f.semaphores[name] = FakeSemaphore{0, 4, 1};
  if (in.flag(5)) {
    f.refused_names[name] = 5;
    if (in.flag(6)) f.error_texts[5] = "Access is denied.\r\n";
  }
  if (in.flag(7)) f.create_error = 193;
  if (in.pick2 < 24) f.fail_alloc_at = in.pick2;

  int status = quindo_main();

  CHECK(status == 0 || status == 1, line);
  CHECK(f.live == 0, line);
  CHECK(f.error_texts_live == 0, line);
  CHECK(f.spawns.size() <= 1, line);
  for (const auto& s : f.semaphores) {
    bool held_elsewhere = in.flag(4) && s.first == name;
    CHECK(s.second.handles == (held_elsewhere ? 1 : 0), line);
    CHECK(s.second.count == (held_elsewhere ? 0 : s.second.maximum), line);
  }
  // The slot is taken after Ctrl+C is turned away, given back once, and the
  // command runs while it is held.
  int takes = 0, gives = 0, spawns = 0;
  bool ignoring = false;
  for (const std::string& e : f.events) {
    if (e == "ignore-interrupts") ignoring = true;
    if (e == "take") {
      CHECK(ignoring, line);
      ++takes;
    }
    if (e == "give") ++gives;
    if (e == "spawn") CHECK(takes == 1 && gives == 0, line);
    spawns += e == "spawn";
  }
  CHECK(takes <= 1 && gives <= takes, line);
  if (spawns == 1) CHECK(gives == 1, line);
  if (status == 1) CHECK(!f.writes.empty() && f.spawns.empty(), line);
  if (status == 0 && !f.spawns.empty()) CHECK(f.writes.empty(), line);
  if (status == 0 && f.spawns.empty()) CHECK(!f.writes.empty(), line);  // full
  // A command runs with one unit of its gate's semaphore taken; the only
  // semaphore besides the one held elsewhere is that gate's.
  for (const FakeSpawn& s : f.spawns) {
    int others = 0;
    for (const auto& sem : f.semaphores) {
      if (in.flag(4) && sem.first == name) continue;
      ++others;
      CHECK(s.free_slots == sem.second.maximum - 1, line);
    }
    CHECK(others == 1, line);
  }
}

}  // namespace

void fuzz_core_one(const uint8_t* data, size_t size) {
  Input in = decode(data, size);
  switch (in.check % kFuzzChecks) {
    case kFuzzSplit: check_split(in); break;
    case kFuzzRoundTrip: check_round_trip(in); break;
    case kFuzzVector: check_vector(in); break;
    case kFuzzCount: check_count(in); break;
    case kFuzzJoin: check_join(in); break;
    case kFuzzLaunch: check_launch(in); break;
    case kFuzzMain: check_main(in); break;
  }
}

// --- Random inputs. ----------------------------------------------------------

namespace {

// Pieces that matter to the code under test, drawn more often than bytes.
const char* const kPieces[] = {
    "a", "b", "Q", "z", "0", "7", " ", " ", "\t", "\"", "\"", "\\", "\\", "/",
    ":", ";", ";", ".", "EXE", "bat", "CMD", ".exe", ".BAT", ".cmd", "C:", "C:\\",
    "\\\\srv\\share\\", "\x81", "\x9F", "\xE0", "\xFC", "\x40", "\x5C", "\x81\x5C",
    "\x95\x5C", "\x81\x40", "\x0B", "\r", "\n", "\xA0", "%", "=",
};

size_t below(std::mt19937_64& rng, size_t n) { return n ? rng() % n : 0; }

std::string random_text(std::mt19937_64& rng) {
  size_t r = below(rng, 100);
  size_t target = r < 70 ? below(rng, 13)
                : r < 90 ? below(rng, 61)
                : r < 98 ? 240 + below(rng, 40)
                         : 1000 + below(rng, 4000);
  std::string s;
  while (s.size() < target) {
    if (below(rng, 4) == 0) {
      s += (char)(1 + below(rng, 255));
    } else {
      s += kPieces[below(rng, sizeof kPieces / sizeof kPieces[0])];
    }
  }
  return s;
}

std::string random_count(std::mt19937_64& rng) {
  static const char* const kParts[] = {
      " ", "\t", "\v", "+", "-", "0", "1", "4", "9", "42", "2147483647",
      "2147483648", "4294967295", "4294967296", "99999999999", "x", "\xB2"};
  std::string s;
  for (size_t n = below(rng, 6); n > 0; --n)
    s += kParts[below(rng, sizeof kParts / sizeof kParts[0])];
  return s;
}

std::string random_dir(std::mt19937_64& rng) {
  static const char* const kDirs[] = {"C:\\bin", "C:\\bin\\", "D:\\t o o l s",
                                      "\"C:\\Program Files\\x\"", "", "rel\\dir",
                                      "C:\\\x81\\", "C:/mixed/"};
  if (below(rng, 3) == 0) return kDirs[below(rng, sizeof kDirs / sizeof kDirs[0])];
  std::string d = below(rng, 2) ? "C:\\" : "";
  return d + random_text(rng);
}

std::string random_path(std::mt19937_64& rng) {
  size_t r = below(rng, 100);
  size_t n = r < 80 ? below(rng, 6) : r < 97 ? below(rng, 60) : below(rng, 400);
  std::string p;
  for (size_t i = 0; i < n; ++i) {
    if (i) p += ';';
    p += random_dir(rng);
  }
  if (below(rng, 5) == 0) p += ';';
  return p;
}

std::string random_program(std::mt19937_64& rng) {
  static const char* const kNames[] = {"child", "child.exe", "run.bat", "go.CMD",
                                       "C:\\bin\\child", "sub\\x", "a.b.c", "x."};
  if (below(rng, 2)) return kNames[below(rng, sizeof kNames / sizeof kNames[0])];
  if (below(rng, 8) == 0) return std::string(250 + below(rng, 15), 'n');
  return random_text(rng);
}

}  // namespace

std::string fuzz_core_random_input(std::mt19937_64& rng) {
  std::string s;
  uint8_t check = (uint8_t)below(rng, kFuzzChecks);
  s += (char)check;
  s += (char)below(rng, 256);
  s += (char)(below(rng, 3) ? below(rng, 16) : below(rng, 256));
  s += (char)below(rng, 256);
  std::vector<std::string> fields;
  size_t extra = below(rng, 4) == 0 ? below(rng, 30) : below(rng, 5);
  switch (check) {
    case kFuzzCount:
      fields.push_back(below(rng, 4) ? random_count(rng) : random_text(rng));
      break;
    case kFuzzLaunch:
      fields.push_back(random_program(rng));
      fields.push_back(random_path(rng));
      fields.push_back(below(rng, 3) ? "" : random_dir(rng));
      for (size_t i = 0; i < extra; ++i) fields.push_back(random_text(rng));
      break;
    case kFuzzMain:
      fields.push_back(below(rng, 2) ? "gate" : random_text(rng));
      fields.push_back(below(rng, 2) ? random_count(rng) : random_text(rng));
      fields.push_back(random_program(rng));
      for (size_t i = 0; i < extra; ++i) fields.push_back(random_text(rng));
      break;
    default:
      for (size_t i = 0; i < extra + 1; ++i) fields.push_back(random_text(rng));
      break;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) s += '\0';
    s += fields[i];
  }
  return s;
}
