/*
 * Replaces the operating system in the unit tests by defining the os_ functions over one in-memory
 * FakeOs object. Tests fill its fields to choose files, paths, semaphores and failures; the
 * functions answer from them and record writes, lookups, spawned processes and an ordered list of
 * events. A new scenario needs fake_os_reset first, or counters and records carry on from the last
 * one.
 */
#include "tests/unit/os_fake.h"

#include <stdlib.h>
#include <string.h>

#include "os/os-win32.h"

namespace {
std::string g_active_semaphore;  // name of the handle the gate holds
}  // namespace

FakeOs& fake_os() {
  static FakeOs fake;
  return fake;
}

// The one object is reset in place, so a reference a test still holds stays
// good.
FakeOs& fake_os_reset() {
  FakeOs& f = fake_os();
  // Semaphore handles point into the map that is replaced here, so none from before a reset may be
  // used after it.
  f = FakeOs();
  g_active_semaphore.clear();
  return f;
}

std::string FakeOs::stderr_text() const {
  std::string all;
  for (const std::string& w : writes) all += w;
  return all;
}

void* os_alloc(size_t size) {
  FakeOs& f = fake_os();
  // The number is compared before it goes up, so fail_alloc_at counts from 0 and 2 fails the third
  // call. The failed call is counted too, so the next one succeeds.
  if (f.fail_alloc_at == f.allocations++) return nullptr;
  ++f.live;
  return malloc(size ? size : 1);
}

void os_free(void* p) {
  if (!p) return;
  --fake_os().live;
  free(p);
}

const char* os_command_line() { return fake_os().command_line.c_str(); }

size_t os_module_path(char* buf) {
  std::string p = fake_os().module_path.substr(0, 255);
  memcpy(buf, p.c_str(), p.size() + 1);
  return p.size();
}

// A zero ends each string and one more closes the block: A=1 and B=2 take 4 + 4 + 1 = 9 bytes. The
// copy comes from os_alloc, so it is counted and can be made to fail.
char* os_environment_block() {
  FakeOs& f = fake_os();
  if (f.environment_unreadable) return nullptr;
  std::string block;
  for (const std::string& e : f.environment) block += e + '\0';
  block += '\0';
  char* copy = (char*)os_alloc(block.size());
  if (copy) memcpy(copy, block.data(), block.size());
  return copy;
}

unsigned os_ansi_code_page(bool lead_bytes[256]) {
  FakeOs& f = fake_os();
  for (int b = 0; b < 256; ++b)
    lead_bytes[b] = f.code_page == 932 && ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC));
  return f.code_page;
}

void os_write_stderr(const char* bytes, size_t len) {
  fake_os().writes.emplace_back(bytes, len);
  fake_os().events.push_back("write");
}

bool os_semaphore_open(const char* name, int32_t count, OsHandle* handle,
                       uint32_t* error) {
  FakeOs& f = fake_os();
  f.events.push_back("open");
  auto refused = f.refused_names.find(name);
  if (refused != f.refused_names.end()) {
    *error = refused->second;
    return false;
  }
  auto it = f.semaphores.find(name);
  // A semaphore lives while a handle to it is open. With handles left, the count asked for is
  // ignored and the creator's numbers stay; with none, a new semaphore with its slots free
  // replaces the old entry.
  if (it == f.semaphores.end() || it->second.handles == 0)
    it = f.semaphores.insert_or_assign(name, FakeSemaphore{count, count, 0}).first;
  ++it->second.handles;
  g_active_semaphore = name;
  *handle = &it->second;
  return true;
}

bool os_semaphore_try_take(OsHandle handle) {
  fake_os().events.push_back("take");
  FakeSemaphore* s = (FakeSemaphore*)handle;
  if (s->count == 0) return false;
  --s->count;
  return true;
}

void os_semaphore_give(OsHandle handle) {
  fake_os().events.push_back("give");
  FakeSemaphore* s = (FakeSemaphore*)handle;
  if (s->count < s->maximum) ++s->count;
}

void os_close(OsHandle handle) {
  fake_os().events.push_back("close");
  --((FakeSemaphore*)handle)->handles;
}

char* os_error_text(uint32_t code) {
  FakeOs& f = fake_os();
  auto it = f.error_texts.find(code);
  if (it == f.error_texts.end()) return nullptr;
  // Counted apart from os_alloc's live, so a text released with os_free by mistake would upset
  // both counters.
  ++f.error_texts_live;
  // malloc and memcpy rather than strdup, which not every C library offers
  // under that name (Visual Studio's calls it _strdup).
  const std::string& text = it->second;
  char* copy = (char*)malloc(text.size() + 1);
  if (copy) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void os_free_error_text(char* text) {
  --fake_os().error_texts_live;
  free(text);
}

void os_ignore_console_interrupts() {
  fake_os().interrupts_ignored = true;
  fake_os().events.push_back("ignore-interrupts");
}

bool os_exists(const char* name) {
  FakeOs& f = fake_os();
  f.exists_asked.push_back(name);
  return f.files.count(name) != 0;
}

// Returns the length if the text fits, otherwise the size needed with its zero, leaving buf alone:
// C:\work gives 7 with 8 bytes of room, and 8 with 7.
static size_t copy_out(const std::string& s, char* buf, size_t size) {
  if (s.size() >= size) return s.size() + 1;
  memcpy(buf, s.c_str(), s.size() + 1);
  return s.size();
}

size_t os_current_directory(char* buf, size_t size) {
  FakeOs& f = fake_os();
  if (f.current_directory_fails) return 0;
  size_t n = copy_out(f.current_directory, buf, size);
  return n >= size ? 0 : n;
}

size_t os_full_path(const char* name, char* buf, size_t size) {
  FakeOs& f = fake_os();
  auto it = f.full_paths.find(name);
  std::string full;
  // A listed path wins, and an empty one makes the call return 0. Otherwise a name with a drive is
  // kept, while bin\t.EXE becomes C:\work\bin\t.EXE.
  if (it != f.full_paths.end()) full = it->second;
  else if (name[0] && name[1] == ':') full = name;
  else full = f.current_directory + "\\" + name;
  if (full.empty()) return 0;
  return copy_out(full, buf, size);
}

unsigned os_drive_type(const char* root) {
  FakeOs& f = fake_os();
  auto it = f.drive_types.find(root);
  return it == f.drive_types.end() ? 3 : it->second;
}

size_t os_short_path(const char* name, char* buf, size_t size) {
  FakeOs& f = fake_os();
  auto it = f.short_paths.find(name);
  if (it == f.short_paths.end()) return 0;
  return copy_out(it->second, buf, size);
}

void os_flush_streams() {
  ++fake_os().flushes;
  fake_os().events.push_back("flush");
}

bool os_run_process(const char* application, char* command_line,
                    uint32_t* exit_code, uint32_t* error) {
  FakeOs& f = fake_os();
  // Recorded before the failure check, so a refused creation leaves an event but no entry in
  // spawns.
  f.events.push_back("spawn");
  if (f.create_error) {
    *error = f.create_error;
    return false;
  }
  // Stays -1 if no semaphore was opened since the reset, as when launch is tested alone.
  int32_t free_slots = -1;
  auto it = f.semaphores.find(g_active_semaphore);
  if (it != f.semaphores.end()) free_slots = it->second.count;
  f.spawns.push_back({application, command_line, free_slots});
  *exit_code = f.exit_code;
  return true;
}
