// The pure pieces of --list: a record's region (whole, cut, torn), the
// quoting of words for the shell and for JSON, elapsed times, name decoding
// and the options.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gate/list-posix.h"
#include "gate/options-posix.h"
#include "os/records-posix.h"
#include "os/slots-posix.h"

namespace {

// The buffer must start zeroed, as each call appends to it. The string is built from t.len and not
// from a closing NUL, and t.p is the caller's to free; Json and Elapsed go the same way.
std::string Shell(const char* w) {
  TextBuf t = {};
  text_shell_word(&t, w);
  std::string s(t.p, t.len);
  free(t.p);
  return s;
}

std::string Json(const char* w) {
  TextBuf t = {};
  text_json_string(&t, w);
  std::string s(t.p, t.len);
  free(t.p);
  return s;
}

std::string Elapsed(int64_t s) {
  TextBuf t = {};
  text_elapsed(&t, s);
  std::string r(t.p, t.len);
  free(t.p);
  return r;
}

// Three forms come out: bare when no character needs quoting, '...' when the shell would act on
// one, and $'...' once a control character is present, with \a as octal \007. A quote inside '...'
// closes it, stands escaped and reopens it, so it's becomes 'it'\''s'. The empty word needs '' or
// it would vanish from the line.
TEST(ListText, ShellWords) {
  struct Case {
    const char* word;
    const char* quoted;
  } cases[] = {
      {"plain", "plain"},
      {"/usr/bin/make", "/usr/bin/make"},
      {"-j8", "-j8"},
      {"a=b,c:d@e%f+g", "a=b,c:d@e%f+g"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"*", "'*'"},
      {"two\nlines", "$'two\\nlines'"},
      {"tab\there 'q' \\", "$'tab\\there \\'q\\' \\\\'"},
      {"bell\a", "$'bell\\007'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Shell(c.word), c.quoted) << c.word;
}

// Valid UTF-8 passes through unchanged. Where the bytes are not valid, each one is escaped by its
// own value, so C0 AF gives two escapes and not one character.
TEST(ListText, JsonStrings) {
  struct Case {
    const char* s;
    const char* json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"n\nt\tc\x01", "\"n\\nt\\tc\\u0001\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Not UTF-8: a lone byte, a cut sequence, an overlong form, a surrogate.
      {"\xff", "\"\\u00ff\""},
      {"a\xc3", "\"a\\u00c3\""},
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Json(c.s), c.json) << c.s;
}

TEST(ListText, ElapsedAsPsShowsIt) {
  EXPECT_EQ(Elapsed(0), "00:00");
  EXPECT_EQ(Elapsed(59), "00:59");
  EXPECT_EQ(Elapsed(3599), "59:59");
  EXPECT_EQ(Elapsed(3600), "01:00:00");
  EXPECT_EQ(Elapsed(86399), "23:59:59");
  // 3 * 86400 leaves 3661 seconds, which is 1 h, 1 min and 1 s. The day part first shows at 86400
  // and the hour part at 3600.
  EXPECT_EQ(Elapsed(86400 * 3 + 3661), "3-01:01:01");
}

TEST(ListText, NameDecodingUndoesEncoding) {
  for (const char* name : {"nightly", "a b/c", ".hidden", "100%", "Build", "\xe6\x97\xa5\x01"}) {
    char enc[kMaxEncodedName + 1], back[kMaxEncodedName + 1];
    name_encode(name, enc, sizeof enc);
    name_decode(enc, back, sizeof back);
    EXPECT_STREQ(back, name) << enc;
  }
  char out[32];
  // %41 gives A and leaves the b alone, and %2f gives a slash. %zz has no hex digits and %4 ends
  // after one, so both are copied as they stand.
  name_decode("%41b%2fc%zz%4", out, sizeof out);  // either case; a stray % stays
  EXPECT_STREQ(out, "Ab/c%zz%4");
}

// A whole region and the length record_encode returned for it; the bytes from used on keep the
// filler.
struct Region {
  unsigned char bytes[kRecordSize];
  size_t used;
};

// words is taken by value because argv needs writable pointers; they point into its strings, which
// must not move before record_encode has run.
Region Encode(std::vector<std::string> words, int32_t slot = 3) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  RecordInfo info = {slot, 8, "job", argv.data(), 1234, 0, 1000, 1700000000};
  Region r;
  // What a region held before must not matter: a run encodes into a buffer
  // it never clears.
  memset(r.bytes, 0xA5, sizeof r.bytes);
  r.used = record_encode(&info, r.bytes);
  return r;
}

std::vector<std::string> Words(const RecordSeen& s) {
  std::vector<std::string> w;
  // Each word ends in a NUL, so the step is its length plus one: make, -j8 and all start at 0, 5
  // and 9, and the walk ends at 13.
  for (size_t at = 0; at < s.command_len; at += strlen(s.command + at) + 1) {
    w.push_back(s.command + at);
  }
  return w;
}

TEST(Records, WholeCutAndTorn) {
  // One object serves every decode below. After a refused decode its fields are not read until
  // another decode has succeeded.
  static RecordSeen seen;
  Region r = Encode({"make", "-j8", "all"});
  ASSERT_TRUE(record_decode(r.bytes, sizeof r.bytes, 3, &seen));
  EXPECT_EQ(Words(seen), (std::vector<std::string>{"make", "-j8", "all"}));
  EXPECT_FALSE(seen.cut);
  EXPECT_EQ(seen.count, 8);
  EXPECT_EQ(seen.quindo_pid, 1234);
  EXPECT_EQ(seen.command_pid, 0);
  EXPECT_EQ(seen.uid, 1000u);
  EXPECT_EQ(seen.started_sec, 1700000000);
  EXPECT_STREQ(seen.name, "job");
  // Another slot's region, or any byte changed: never taken as a record.
  EXPECT_FALSE(record_decode(r.bytes, sizeof r.bytes, 4, &seen));
  // used - 1 is the last byte written, so damage at the very end must be noticed too. Each round
  // flips one bit in a fresh copy, so one byte alone has to be enough.
  for (size_t at : {size_t(0), size_t(4), size_t(24), size_t(40), r.used - 1}) {
    Region torn = r;
    torn.bytes[at] ^= 1;
    EXPECT_FALSE(record_decode(torn.bytes, sizeof torn.bytes, 3, &seen)) << "byte " << at;
  }
  // Half written: the first bytes of a new record over an old one's.
  Region mixed = Encode({"other", "command"});
  // Both records are for slot 3, so the slot cannot be what gives the mixture away; its contents
  // must.
  memcpy(mixed.bytes, r.bytes, 64);
  EXPECT_FALSE(record_decode(mixed.bytes, sizeof mixed.bytes, 3, &seen));
  // The command's pid, written later, counts only when its pair agrees.
  Region late = r;
  // The pair agrees when the second word is the complement of the first: 4321 is 0x000010E1, its
  // check 0xFFFFEF1E. Writing these eight bytes must leave the rest of the record valid, as the
  // decode still succeeds.
  uint32_t pid = 4321, check = ~pid;
  memcpy(late.bytes + kRecordPidAt, &pid, 4);
  memcpy(late.bytes + kRecordPidAt + 4, &check, 4);
  ASSERT_TRUE(record_decode(late.bytes, sizeof late.bytes, 3, &seen));
  EXPECT_EQ(seen.command_pid, 4321);
  // A pair that disagrees costs only the pid, which reads as 0 for unknown; the record itself
  // still decodes.
  check = 0;
  memcpy(late.bytes + kRecordPidAt + 4, &check, 4);
  ASSERT_TRUE(record_decode(late.bytes, sizeof late.bytes, 3, &seen));
  EXPECT_EQ(seen.command_pid, 0);
  // Too long a command is cut to the region and marked so.
  Region cut = Encode({"echo", std::string(kRecordSize, 'x'), "never"});
  ASSERT_TRUE(record_decode(cut.bytes, sizeof cut.bytes, 3, &seen));
  EXPECT_TRUE(seen.cut);
  std::vector<std::string> w = Words(seen);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "echo");
  // Of the region, 60 bytes are neither name nor words, job takes 3, echo with its NUL 5, and the
  // NUL that ends the cut word 1. The x's fill what is left, and the third word is dropped whole.
  EXPECT_EQ(w[1], std::string(kRecordSize - 60 - 3 - 5 - 1, 'x'));
}

// An argument vector for options_read. The program name goes in before any pointer is taken, since
// inserting moves the strings. A copy of an Argv would still point into the strings of the first
// one.
struct Argv {
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    words.insert(words.begin(), "quindo");
    for (std::string& s : words) ptrs.push_back(&s[0]);
    ptrs.push_back(nullptr);
  }
};

// What a listing writes to standard output, caught in a file.
std::string Written(Listing* l, int* status) {
  FILE* f = tmpfile();
  int saved = dup(1);
  // Text already buffered for stdout has to leave before descriptor 1 changes, or it would land in
  // the file.
  fflush(stdout);
  dup2(fileno(f), 1);
  *status = listing_end(l);
  // Whatever the listing writes must have reached descriptor 1 by now; anything still buffered
  // would go to the real output.
  dup2(saved, 1);
  close(saved);
  std::string out;
  // The duplicated descriptor shares its file offset with f, so after the writing it stands at the
  // end.
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// Holders as either mode hands them over: the columns as wide as their
// widest cell, "-" and null for an unknown holder, the names' table
// aligned, and the names' COUNTs ascending, each once.
TEST(Listing, ShapesWhatEitherModeHands) {
  static const char kCommand[] = "make\0-j8";
  ListHolder known = {};
  known.slot = 0;
  known.host = "build7.example.org";
  known.known = true;
  known.pid = known.quindo_pid = 123456;
  known.user = "alice";
  known.count = 16;
  known.start_known = true;
  // 75 seconds ago, which the table shows as 01:15.
  known.started_unix = record_now() - 75;
  known.command = kCommand;
  // sizeof counts the NUL between the words and the one at the end, 5 + 4 = 9; strlen would stop
  // after make.
  known.command_len = sizeof kCommand;
  ListHolder unknown = {};
  unknown.slot = 12;
  unknown.host = "build7.example.org";
  struct Case {
    bool json, one_name;
    std::string want;
  } cases[] = {
      {false, true, ""},  // the times vary: checked apart below
      {false, false,
       "NAME  HELD COUNT\n"
       "'a b'    3 8,16\n"
       "gpu      2 16\n"},
      {true, false, ""},
  };
  for (const Case& c : cases) {
    Listing l;
    listing_begin(&l, c.json, c.one_name);
    listing_name(&l, c.one_name ? "gpu" : "a b");
    if (!c.one_name) {
      // eight is gone before listing_end runs, so listing_holder must have taken what it needs
      // from the holder when it returns.
      ListHolder eight = known;
      eight.count = 8;
      listing_holder(&l, &known);
      listing_holder(&l, &eight);
      listing_holder(&l, &known);
      // A name with no holders after it is left out of the output.
      listing_name(&l, "nothing held");
      listing_name(&l, "gpu");
    }
    listing_holder(&l, &known);
    // This holder adds to HELD but has no COUNT to give, so gpu shows 2 held and only 16.
    listing_holder(&l, &unknown);
    int status = -1;
    std::string out = Written(&l, &status);
    EXPECT_EQ(status, 0);
    if (!c.want.empty()) {
      EXPECT_EQ(out, c.want);
    } else if (!c.json) {
      // The start time is lifted from the output itself, so its place and width of 8 are checked
      // but not its value. The table cuts the host at its first dot; JSON keeps it in full.
      std::string start = out.substr(out.find("alice ") + 6, 8);
      EXPECT_EQ(out,
                "SLOT HOST      PID USER  STARTED  ELAPSED COMMAND\n"
                "   0 build7 123456 alice " + start + "   01:15 make -j8\n"
                "  12 build7      - -     -              - -\n");
    } else {
      EXPECT_NE(out.find("{\"slot\": 12, \"host\": \"build7.example.org\", \"pid\": null, "
                         "\"quindo_pid\": null, \"command_pid\": null, \"user\": null, "
                         "\"uid\": null, \"count\": null, \"slots\": null, \"started\": null, "
                         "\"started_unix\": null, \"elapsed\": null, \"command\": null, "
                         "\"command_cut\": null}"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("{\"name\": \"a b\", \"held\": 3, \"counts\": [8, 16], "), std::string::npos)
          << out;
      EXPECT_EQ(out.find("nothing held"), std::string::npos) << out;
    }
  }
}

// --json needs --list beside it and takes no value, and a listing takes at most one name. Reading
// options stops at the first plain word, so -l after job 1 is the command, while -- lets a name
// start with a dash.
TEST(ListOptions, ReadAndRefused) {
  struct Case {
    std::vector<std::string> args;
    OptionsAction action;
    const char* name;  // for kActionList
    bool json;
  } cases[] = {
      {{"--list"}, kActionList, nullptr, false},
      {{"-l", "job"}, kActionList, "job", false},
      {{"--json", "-l", "job"}, kActionList, "job", true},
      {{"-d", "/x", "--list", "--json"}, kActionList, nullptr, true},
      {{"-l", "--", "-job"}, kActionList, "-job", false},
      {{"-l", "a", "b"}, kActionUsage, nullptr, false},
      {{"--json", "job", "1", "true"}, kActionUsage, nullptr, false},
      {{"--json=1", "-l"}, kActionUsage, nullptr, false},
      {{"job", "1", "-l"}, kActionRun, nullptr, false},  // a command's own option
  };
  for (const Case& c : cases) {
    Argv a(c.args);
    Options o;
    options_read((int)a.words.size(), a.ptrs.data(), &o);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.action, c.action) << where;
    // name and json are compared for listings only; for the other actions the table's values are
    // fillers.
    if (c.action != kActionList) continue;
    EXPECT_EQ(o.json, c.json) << where;
    if (c.name) EXPECT_STREQ(o.name, c.name) << where; else EXPECT_EQ(o.name, nullptr) << where;
  }
}

}  // namespace
