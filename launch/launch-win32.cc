#include "launch/launch-win32.h"

#include <string.h>

#include "os/os-win32.h"

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether the last character of s[0..len) is a backslash or a slash; the
// trail byte of a double-byte character never counts.
bool ends_in_separator(const char* s, size_t len, const CodePage& cp) {
  const char* last = nullptr;
  for (const char* p = s; p < s + len; p += char_len(cp, p)) last = p;
  return last && last + 1 == s + len && (*last == '\\' || *last == '/');
}

// Writes dir, a backslash where one is needed, and name into out[260].
// False when that does not fit: such a candidate is never found.
bool make_candidate(const char* dir, size_t dir_len, const char* name,
                    const CodePage& cp, char* out) {
  bool sep = dir_len > 0 && !ends_in_separator(dir, dir_len, cp);
  size_t name_len = strlen(name);
  if (dir_len + sep + name_len >= kNameBuffer) return false;
  memcpy(out, dir, dir_len);
  if (sep) out[dir_len] = '\\';
  memcpy(out + dir_len + sep, name, name_len + 1);
  return true;
}

// A candidate that exists ends the search; the found name is its full path
// when the system gives one that fits and, for a drive path, the drive is
// a real one.
bool try_candidate(const char* candidate, char* found) {
  if (!os_exists(candidate)) return false;
  char full[kNameBuffer];
  size_t n = os_full_path(candidate, full, sizeof full);
  bool use_full = n > 0 && n < sizeof full;
  if (use_full && is_ascii_letter(full[0]) && full[1] == ':') {
    char root[4] = {full[0], ':', '\\', '\0'};
    use_full = os_drive_type(root) >= 2;
  }
  strcpy(found, use_full ? full : candidate);
  return true;
}

// The search: the current directory, then each element of PATH.
bool search_path(const char* name, const LaunchEnv& le, char* found) {
  const CodePage& cp = *le.cp;
  char candidate[kNameBuffer];
  char dir[kNameBuffer];

  size_t n = os_current_directory(dir, sizeof dir);
  if (n >= sizeof dir) n = 0;  // unreadable: the bare name stands for it
  if (make_candidate(dir, n, name, cp, candidate) &&
      try_candidate(candidate, found))
    return true;

  const char* path = environment_get(*le.env, "PATH");
  if (!path || !*path) return false;
  for (const char* p = path;;) {
    const char* end = p;
    while (*end && *end != ';') ++end;
    if (*end == '\0' && end == p) break;  // a trailing semicolon adds nothing
    // Double quotes are dropped; blanks are kept.
    size_t len = 0;
    bool fits = true;
    for (const char* q = p; q < end; ++q) {
      if (*q == '"') continue;
      if (len == sizeof dir - 1) {
        fits = false;
        break;
      }
      dir[len++] = *q;
    }
    if (fits && make_candidate(dir, len, name, cp, candidate) &&
        try_candidate(candidate, found))
      return true;
    if (*end == '\0') break;
    p = end + 1;
  }
  return false;
}

// The short form of name, when the system gives one that fits; else name.
const char* shorten(const char* name, char* buf) {
  size_t n = os_short_path(name, buf, kNameBuffer);
  return (n > 0 && n < kNameBuffer) ? buf : name;
}

// Copies s to out without its zero; returns the end of the copy.
char* append(char* out, const char* s) {
  size_t n = strlen(s);
  memcpy(out, s, n);
  return out + n;
}

}  // namespace

bool launch_name_has_location(const char* name, const CodePage& cp) {
  if (is_ascii_letter(name[0]) && name[1] == ':') return true;
  for (const char* p = name; *p; p += char_len(cp, p)) {
    if (*p == '/' || *p == '\\') return true;
  }
  return false;
}

const char* launch_extension(const char* name, const CodePage& cp) {
  const char* dot = nullptr;
  for (const char* p = name; *p; p += char_len(cp, p)) {
    if (char_len(cp, p) != 1) continue;
    if (*p == '\\') dot = nullptr;  // a slash does not end the directory part
    else if (*p == '.') dot = p;
  }
  return dot;
}

bool launch_is_batch_extension(const char* ext) {
  static const char* const kBatch[] = {".BAT", ".CMD"};
  for (const char* b : kBatch) {
    size_t i = 0;
    while (b[i] && ascii_upper(ext[i]) == b[i]) ++i;
    if (b[i] == '\0' && ext[i] == '\0') return true;
  }
  return false;
}

bool launch_lookup(const char* name, bool search, const LaunchEnv& le,
                   char* found) {
  if (search) return search_path(name, le, found);
  if (strlen(name) >= kNameBuffer || !os_exists(name)) return false;
  strcpy(found, name);
  return true;
}

char* launch_join(const char* first, const char* middle, char* const* words) {
  size_t size = strlen(first) + 1;
  if (middle) size += strlen(middle) + 1;
  for (char* const* w = words; *w; ++w) size += strlen(*w) + 1;
  char* line = (char*)os_alloc(size);
  if (!line) return nullptr;
  char* out = append(line, first);
  if (middle) out = append(append(out, " "), middle);
  for (char* const* w = words; *w; ++w) out = append(append(out, " "), *w);
  *out = '\0';
  return line;
}

LaunchResult launch(const char* program, char* const* vector,
                    const LaunchEnv& le) {
  LaunchResult r = {kLaunchNotFound, 0, 0};
  bool search = !launch_name_has_location(program, *le.cp);
  const char* ext = launch_extension(program, *le.cp);
  char found[kNameBuffer];
  bool batch = false;

  if (ext) {
    if (!launch_lookup(program, search, le, found)) return r;
    batch = launch_is_batch_extension(ext);
  } else {
    // Each extension is a complete search before the next is tried.
    static const char* const kTry[] = {".EXE", ".BAT", ".CMD"};
    size_t len = strlen(program);
    char name[kNameBuffer];
    bool hit = false;
    for (size_t i = 0; i < 3 && !hit; ++i) {
      if (len + 4 >= sizeof name) break;
      memcpy(name, program, len);
      memcpy(name + len, kTry[i], 5);
      hit = launch_lookup(name, search, le, found);
      batch = i > 0;
    }
    if (!hit) return r;
  }

  // A batch file runs through the command interpreter, which is handed the
  // command as the vector holds it.
  const char* comspec = nullptr;
  if (batch) {
    comspec = environment_get(*le.env, "COMSPEC");
    if (!comspec) return r;
  }

  char short_name[kNameBuffer];
  char* line = batch ? launch_join(shorten(comspec, short_name), "/c", vector)
                     : launch_join(shorten(vector[0], short_name), nullptr,
                                   vector + 1);
  if (!line) {
    r.cause = kLaunchNoMemoryForCommandLine;
    return r;
  }

  os_flush_streams();
  r.cause = os_run_process(batch ? comspec : found, line, &r.exit_code, &r.error)
                ? kLaunchStarted
                : kLaunchCreateFailed;
  os_free(line);
  return r;
}
