/*
 * Starts programs with a chosen command line, environment block and standard handles, then reads
 * back from files what they wrote. SetUp builds a temporary tree for each test, and the methods
 * that start gates, copy the child or read records use its paths, so it has to run first. A held
 * run is steered through two named events whose names travel in the environment: one tells the
 * test that the child runs, the other lets the child end. A finished process is reported by its
 * exit code and capture files, and the child's runs by numbered files in the records folder.
 */
#include "harness.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>

#include "quindo_version.h"

namespace e2e {

namespace {

std::string module_path() {
  char buf[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(NULL, buf, MAX_PATH);
  return std::string(buf, n <= MAX_PATH ? n : 0);
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return s;
}

// A file that cannot be opened reads as empty, the same as one with nothing in it. The wide
// sharing lets it be read while another process still has it open for writing.
std::string read_whole(const std::string& path) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (f == INVALID_HANDLE_VALUE) return std::string();
  std::string text;
  char buf[4096];
  DWORD n;
  while (ReadFile(f, buf, sizeof buf, &n, NULL) && n > 0) text.append(buf, n);
  CloseHandle(f);
  return text;
}

// CreateProcess passes on only handles marked inheritable, which the TRUE in the security
// attributes does.
HANDLE inheritable_file(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
  return CreateFileA(path.c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     disposition, FILE_ATTRIBUTE_NORMAL, NULL);
}

// Works depth first, because RemoveDirectoryA takes only an empty folder. Failures are not
// reported; TearDown looks whether the root is gone and tries again.
void remove_tree(const std::string& dir) {
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::string name = fd.cFileName;
      // In a do-while loop, continue goes to the condition, so the search still moves on. Without
      // this skip the recursion would enter the same folder again and climb into its parent.
      if (name == "." || name == "..") continue;
      std::string path = dir + "\\" + name;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(path);
      } else {
        DeleteFileA(path.c_str());  // a file a stray child keeps open stays
      }
    } while (FindNextFileA(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryA(dir.c_str());
}

// Offsets of the backslashes in path, read under the ANSI code page: the
// trail byte of a double-byte character is never one.
std::vector<size_t> separators(const std::string& path) {
  std::vector<size_t> at;
  for (size_t i = 0; i < path.size(); ++i) {
    // Under code page 932, for example, the bytes 83 5C are one character, and the extra step
    // keeps its 5C from counting as a backslash. A lead byte at the very end has no trail byte and
    // is passed over alone.
    if (IsDBCSLeadByte((BYTE)path[i]) && i + 1 < path.size()) {
      ++i;
    } else if (path[i] == '\\') {
      at.push_back(i);
    }
  }
  return at;
}

std::string parent_of(const std::string& path) {
  std::vector<size_t> at = separators(path);
  return at.empty() ? std::string() : path.substr(0, at.back());
}

// Creates each missing level from the top down. For C:\t\x\y the backslashes are at 2, 4 and 6:
// offset 2 belongs to the drive root and is skipped, then C:\t, C:\t\x and the whole path are
// made. A folder that already exists only makes its call fail, which is ignored.
void make_dirs(const std::string& path) {
  for (size_t i : separators(path))
    if (i > 2) CreateDirectoryA(path.substr(0, i).c_str(), NULL);
  CreateDirectoryA(path.c_str(), NULL);
}

}  // namespace

std::string driver_dir() { return parent_of(module_path()); }

std::string quindo_path() { return driver_dir() + "\\quindo.exe"; }
std::string child_path() { return driver_dir() + "\\e2e_child.exe"; }
std::string relay_path() { return driver_dir() + "\\e2e_ctrl_relay.exe"; }

std::string unique_name(const std::string& what) {
  // Read once, on the first call, so that all names from one process share it. It tells this
  // process from a later one that is given the same process id; the counter tells the names apart.
  static const unsigned long long stamp = [] {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (unsigned long long)t.QuadPart;
  }();
  static std::atomic<int> next{0};
  char buf[96];
  snprintf(buf, sizeof buf, "-%lu-%llx-%d", GetCurrentProcessId(), stamp,
           next++);
  return what + buf;
}

std::string short_path(const std::string& path) {
  char buf[MAX_PATH + 1];
  DWORD n = GetShortPathNameA(path.c_str(), buf, sizeof buf);
  // When the buffer is too small the call returns the size it needs, so a result is used only if
  // it is below the buffer size.
  return (n > 0 && n < sizeof buf) ? std::string(buf, n) : path;
}

bool same_path(const std::string& a, const std::string& b) {
  return upper(a) == upper(b);
}

std::string text_mode(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string usage_text(const std::string& program) {
  return text_mode(
      "Quindo Version " QUINDO_VERSION "\n"
      "Runs a command only while fewer than a set number run under one name.\n"
      // "使用法: <program> セマフォ名 最大起動数 コマンド [引数 ...]"
      "\x8E\x67\x97\x70\x96\x40: " + program +
      " \x83\x5A\x83\x7D\x83\x74\x83\x48\x96\xBC"
      " \x8D\xC5\x91\xE5\x8B\x4E\x93\xAE\x90\x94"
      " \x83\x52\x83\x7D\x83\x93\x83\x68"
      " [\x88\xF8\x90\x94 ...]\n");
}

std::string bad_count_text(const std::string& program, const std::string& value) {
  // "<program>: 最大起動数が異常です。(<value>)"
  return text_mode(program +
                   ": \x8D\xC5\x91\xE5\x8B\x4E\x93\xAE\x90\x94\x82\xAA\x88\xD9"
                   "\x8F\xED\x82\xC5\x82\xB7\x81\x42(" +
                   value + ")\n");
}

// The count is the text quindo is expected to print, not always the one typed: a run given
// 4294967297 is checked against "1".
std::string gate_full_text(const std::string& name, const std::string& count) {
  // "<name>: 既に <count> 動いています。"
  return text_mode(name + ": \x8A\xF9\x82\xC9 " + count +
                   " \x93\xAE\x82\xA2\x82\xC4\x82\xA2\x82\xDC\x82\xB7\x81\x42\n");
}

std::string system_error_text(const std::string& program, DWORD code) {
  char* text = NULL;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in text, hence the cast. It
  // has to be copied before LocalFree. A code without a message is shown as its decimal number.
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, NULL, code,
      0x0400, (LPSTR)&text, 0, NULL);
  std::string what = n > 0 ? std::string(text, n) : std::to_string(code);
  if (text) LocalFree(text);
  // System messages usually end in CR LF already. text_mode puts another CR before that LF, giving
  // CR CR LF, and the LF added here follows as CR LF.
  return text_mode(program + ": " + what + "\n");
}

std::string runtime_error_text(const std::string& prefix, const std::string& reason) {
  return text_mode((prefix.empty() ? "" : prefix + ": ") + reason + "\n");
}

void Env::set(const std::string& name, const std::string& value) {
  // Windows ignores case in variable names, so setting PATH after Path replaces it and leaves one
  // entry, in the later spelling.
  unset(name);
  vars_.emplace_back(name, value);
}

void Env::unset(const std::string& name) {
  vars_.erase(std::remove_if(vars_.begin(), vars_.end(),
                             [&](const std::pair<std::string, std::string>& v) {
                               return upper(v.first) == upper(name);
                             }),
              vars_.end());
}

// A=1 and B=2 give "A=1", zero, "B=2", zero, zero. The string holds zeros inside, so its length
// must come from size(), not strlen.
std::string Env::block() const {
  auto sorted = vars_;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return upper(a.first) < upper(b.first);
  });
  std::string b;
  for (const auto& v : sorted) {
    b += v.first + "=" + v.second;
    b += '\0';
  }
  b += '\0';
  return b;
}

Event::Event() : name_(unique_name("quindo-e2e-event")) {
  // Manual reset leaves the event set after a wait, so a later or repeated wait also gets through.
  // If creation fails the handle is null: set() does nothing and wait() returns false.
  handle_ = CreateEventA(NULL, /* manual reset */ TRUE, FALSE, name_.c_str());
}

Event::~Event() {
  if (handle_) CloseHandle(handle_);
}

void Event::set() {
  if (handle_) SetEvent(handle_);
}

bool Event::wait(DWORD timeout_ms) {
  return handle_ && WaitForSingleObject(handle_, timeout_ms) == WAIT_OBJECT_0;
}

Process::Process(const std::string& application, const std::string& command_line,
                 const Env& env, const std::string& cwd, const std::string& capture,
                 DWORD flags, const HANDLE* std_error)
    : capture_(capture) {
  HANDLE in = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = inheritable_file(capture + ".out", GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritable_file(capture + ".err", GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  // A pointer, because NULL is itself a handle value a test may want to pass: no pointer means the
  // capture file, a pointer to NULL means no standard error at all.
  si.hStdError = std_error ? *std_error : err;
  // CreateProcessA takes a writable command line, so it gets a zero-ended copy.
  std::vector<char> line(command_line.begin(), command_line.end());
  line.push_back('\0');
  std::string block = env.block();
  PROCESS_INFORMATION pi;
  if (CreateProcessA(application.c_str(), line.data(), NULL, NULL,
                     /* inherit handles */ TRUE, flags, &block[0], cwd.c_str(),
                     &si, &pi)) {
    process_ = pi.hProcess;
    thread_ = pi.hThread;
  } else {
    // Read before the CloseHandle calls below, which could replace the error code.
    start_error_ = GetLastError();
  }
  // The new process has its own copies by now. A handle given through std_error is not closed here
  // and stays the caller's.
  for (HANDLE h : {in, out, err})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

Process::~Process() {
  if (process_) {
    // Ends this process only, not those it has started.
    TerminateProcess(process_, 0xDEAD);
    CloseHandle(process_);
  }
  if (thread_) CloseHandle(thread_);
}

bool Process::running() const {
  return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

void Process::resume() {
  if (thread_) ResumeThread(thread_);
}

// Gives a result once: it closes the handle, and a further call returns an empty Outcome with
// ended false. The destructor of HeldRun relies on this when the test has already waited. After a
// time-out the status stays 0, so check ended before status.
Outcome Process::wait(DWORD timeout_ms) {
  Outcome o;
  if (!process_) return o;
  if (WaitForSingleObject(process_, timeout_ms) == WAIT_OBJECT_0) {
    o.ended = GetExitCodeProcess(process_, &o.status) != 0;
  } else {
    TerminateProcess(process_, 0xDEAD);
    // TerminateProcess returns before the process is gone. Waiting here means its handles, such as
    // one to a semaphore, are closed before the caller goes on.
    WaitForSingleObject(process_, kTimeoutMs);
  }
  CloseHandle(process_);
  process_ = NULL;
  o.out = read_whole(capture_ + ".out");
  o.err = read_whole(capture_ + ".err");
  return o;
}

void E2eTest::SetUp() {
  char tmp[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof tmp, tmp);
  ASSERT_TRUE(n > 0 && n < sizeof tmp);
  // The long form: quindo and the child see paths the way the system gives
  // them, and the tests compare against those.
  char full[MAX_PATH + 1];
  n = GetLongPathNameA(tmp, full, sizeof full);
  std::string base = (n > 0 && n < sizeof full) ? full : tmp;
  if (!base.empty() && base.back() == '\\') base.pop_back();
  root = base + "\\" + unique_name("quindo-e2e");
  bin = make_dir("bin");
  work = make_dir("work");
  records = make_dir("records");
  copy_child("bin\\child.exe");
}

// Tries for about five seconds, 50 rounds of 100 ms, then leaves what remains without failing the
// test.
void E2eTest::TearDown() {
  // A child that was just released may still be ending, its file in use.
  for (int i = 0; i < 50; ++i) {
    remove_tree(root);
    if (GetFileAttributesA(root.c_str()) == INVALID_FILE_ATTRIBUTES) break;
    Sleep(100);
  }
}

Env E2eTest::base_env() const {
  // Starts empty instead of copying the driver's environment, so nothing set on the machine
  // reaches quindo by accident.
  Env env;
  char buf[MAX_PATH + 1];
  DWORD n = GetEnvironmentVariableA("SystemRoot", buf, sizeof buf);
  if (n > 0 && n < sizeof buf) env.set("SystemRoot", buf);
  env.set("Path", bin);  // spelt as Windows spells it
  env.set("QUINDO_E2E_RECORDS", records);
  return env;
}

std::unique_ptr<Process> E2eTest::start_line(const std::string& line,
                                             const Env& env, DWORD flags) {
  // A new number for each start keeps gates that run side by side in one test from writing to the
  // same capture files.
  std::string capture = root + "\\gate-" + std::to_string(captures_++);
  auto p = std::make_unique<Process>(quindo_path(), line, env, work, capture, flags);
  EXPECT_TRUE(p->started()) << "quindo.exe not started, error " << p->start_error();
  return p;
}

std::unique_ptr<Process> E2eTest::start(const std::string& args, const Env& env,
                                        DWORD flags) {
  return start_line("quindo " + args, env, flags);
}

Outcome E2eTest::run(const std::string& args, const Env& env) {
  return start(args, env)->wait();
}

std::unique_ptr<E2eTest::HeldRun> E2eTest::hold(const std::string& name,
                                                const std::string& count) {
  auto h = std::make_unique<HeldRun>();
  Env env = base_env();
  env.set("QUINDO_E2E_STARTED", h->started.name());
  env.set("QUINDO_E2E_RELEASE", h->release.name());
  h->gate = start(name + " " + count + " child", env);
  if (!h->started.wait()) {
    // A wait of 0 ends a gate that still runs and collects what it wrote so far.
    Outcome o = h->gate->wait(0);
    ADD_FAILURE() << "the child of a held run did not start; quindo wrote: "
                  << o.err;
    return nullptr;
  }
  return h;
}

std::vector<Record> E2eTest::read_records() const {
  std::vector<Record> out;
  // Numbers are read from 0 up to the first missing file, so a gap would hide the records after
  // it.
  for (int i = 0;; ++i) {
    std::string path = records + "\\rec-" + std::to_string(i) + ".txt";
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) break;
    std::string text = read_whole(path);
    Record r;
    int interrupted = 0;
    sscanf(text.c_str(), "%lld %lld %d", &r.start, &r.end, &interrupted);
    r.interrupted = interrupted != 0;
    // The first line holds the numbers, the next two the module and the folder, and the rest is
    // the command line. For "5 9 0\nM\nD\nL" the line ends are at 5, 7 and 9, giving M, D and L.
    // With fewer than three line ends the texts stay empty.
    size_t a = text.find('\n');
    size_t b = a == std::string::npos ? a : text.find('\n', a + 1);
    size_t c = b == std::string::npos ? b : text.find('\n', b + 1);
    if (c != std::string::npos) {
      r.module = text.substr(a + 1, b - a - 1);
      r.cwd = text.substr(b + 1, c - b - 1);
      r.command_line = text.substr(c + 1);
    }
    out.push_back(r);
  }
  std::sort(out.begin(), out.end(),
            [](const Record& x, const Record& y) { return x.start < y.start; });
  return out;
}

std::string E2eTest::write_file(const std::string& relative, const std::string& bytes) {
  std::string path = root + "\\" + relative;
  make_dirs(parent_of(path));
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  EXPECT_NE(f, INVALID_HANDLE_VALUE) << path;
  DWORD n;
  WriteFile(f, bytes.data(), (DWORD)bytes.size(), &n, NULL);
  CloseHandle(f);
  return path;
}

std::string E2eTest::make_dir(const std::string& relative) {
  std::string path = root + "\\" + relative;
  make_dirs(path);
  return path;
}

std::string E2eTest::copy_child(const std::string& relative) {
  std::string path = root + "\\" + relative;
  make_dirs(parent_of(path));
  EXPECT_TRUE(CopyFileA(child_path().c_str(), path.c_str(), FALSE))
      << "copying the child to " << path << ", error " << GetLastError();
  return path;
}

// With three units and two held, one take succeeds, the next fails, and one unit is given back. A
// gate that starts during the count could find the gate full, so call this when none is starting.
// The handle needs the rights both to wait and to release.
LONG free_units(HANDLE semaphore) {
  LONG n = 0;
  while (n < 1000 && WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0) ++n;
  if (n > 0) ReleaseSemaphore(semaphore, n, NULL);
  return n;
}

bool under_wine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

}  // namespace e2e
