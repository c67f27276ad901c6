// What the end-to-end tests share: starting the real quindo.exe with a raw
// command line and an environment block of the test's choosing, capturing
// its standard output and error byte for byte, the recording child, named
// events to steer it, and the exact texts quindo is expected to write.
//
// Everything here is Win32: the same driver runs under Wine and on Windows.
// quindo.exe and the helper programs sit next to the driver's own file.
#ifndef QUINDO_TESTS_E2E_HARNESS_H_
#define QUINDO_TESTS_E2E_HARNESS_H_

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace e2e {

/// Longest wait for a process or an event before the test fails: a bound
/// against hangs, not a measure of speed.
constexpr DWORD kTimeoutMs = 30000;

/// The driver's folder, as GetModuleFileNameA gives it, without the last
/// backslash.
std::string driver_dir();
/// Where quindo.exe is, written as GetModuleFileNameA will give it to quindo.
std::string quindo_path();
/// The recording child (e2e_child.exe) and the Ctrl+C relay.
std::string child_path();
std::string relay_path();

/// A name no other test or run uses: the process id, the driver's start time
/// and a running number, after `what`.
std::string unique_name(const std::string& what);

/// The text GetShortPathNameA gives for an existing path (the path itself
/// when it gives none).
std::string short_path(const std::string& path);

/// Paths equal but for the case of ASCII letters (the loader may report a
/// found name with the extension the search added, such as ".EXE").
bool same_path(const std::string& a, const std::string& b);

/// Each LF as CR LF, the way quindo's text-mode stream writes it.
std::string text_mode(const std::string& s);

// The messages, as bytes on standard error.
std::string usage_text(const std::string& program);
std::string bad_count_text(const std::string& program, const std::string& value);
std::string gate_full_text(const std::string& name, const std::string& count);
std::string system_error_text(const std::string& program, DWORD code);
std::string runtime_error_text(const std::string& prefix, const std::string& reason);

/// An environment block under construction.
class Env {
 public:
  /// Sets (or replaces) one variable; an empty value still sets it.
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  /// name=value strings sorted by name, each ended by a zero, then a zero.
  std::string block() const;

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

/// A manual-reset named event owned by the test.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  const std::string& name() const { return name_; }
  void set();
  /// True when it was set within timeout_ms.
  bool wait(DWORD timeout_ms = kTimeoutMs);

 private:
  std::string name_;
  HANDLE handle_;
};

/// How a process ended and what it wrote.
struct Outcome {
  bool ended = false;  ///< false: it was still running at the time-out
  DWORD status = 0;
  std::string out;
  std::string err;
};

/// One started process with its standard output and error sent to files
/// (`capture` + ".out" / ".err") and standard input from NUL.
class Process {
 public:
  /// `std_error`, when given, is handed over as the standard error instead
  /// of the capture file (".err" then stays empty).
  Process(const std::string& application, const std::string& command_line,
          const Env& env, const std::string& cwd, const std::string& capture,
          DWORD flags = 0, const HANDLE* std_error = nullptr);
  /// Terminates it when it was never waited for or outlived its wait.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return process_ != NULL; }
  DWORD start_error() const { return start_error_; }
  bool running() const;
  void resume();
  /// Waits at most timeout_ms; a process still running then is terminated
  /// and reported as not ended.
  Outcome wait(DWORD timeout_ms = kTimeoutMs);

 private:
  HANDLE process_ = NULL;
  HANDLE thread_ = NULL;
  DWORD start_error_ = 0;
  std::string capture_;
};

/// What one run of the child left behind.
struct Record {
  long long start = 0;
  long long end = 0;
  bool interrupted = false;
  std::string module;
  std::string cwd;  ///< its current directory
  std::string command_line;
};

/// A temporary folder per test, with the child's record folder, a bin folder
/// (on PATH, holding child.exe), and the working folder quindo runs in.
class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string root;     ///< the test's own folder
  std::string bin;      ///< root\bin, PATH of base_env(); holds child.exe
  std::string work;     ///< root\work, quindo's current directory
  std::string records;  ///< root\records

  /// SystemRoot, Path=bin and QUINDO_E2E_RECORDS; no COMSPEC.
  Env base_env() const;

  /// Starts quindo with `args` after a first word "quindo", in `work`.
  std::unique_ptr<Process> start(const std::string& args, const Env& env,
                                 DWORD flags = 0);
  /// Starts it and waits for it.
  Outcome run(const std::string& args, const Env& env);
  /// Starts quindo with the whole raw command line `line`.
  std::unique_ptr<Process> start_line(const std::string& line, const Env& env,
                                      DWORD flags = 0);

  /// A gate whose child holds its slot until released.
  struct HeldRun {
    Event started;
    Event release;
    std::unique_ptr<Process> gate;
    ~HeldRun() {
      release.set();
      if (gate) gate->wait();
    }
  };
  /// Starts quindo NAME COUNT child, and waits until the child runs; null
  /// (with a test failure) when it did not.
  std::unique_ptr<HeldRun> hold(const std::string& name, const std::string& count);

  /// Every record so far, in order of start.
  std::vector<Record> read_records() const;

  /// Writes a file under root; `relative` may hold folders (made as needed).
  std::string write_file(const std::string& relative, const std::string& bytes);
  std::string make_dir(const std::string& relative);
  std::string copy_child(const std::string& relative);

 private:
  int captures_ = 0;
};

/// Units that can be taken from the semaphore right now, counted by taking
/// them all and giving them back.
LONG free_units(HANDLE semaphore);

/// True when the driver runs under Wine (ntdll exports wine_get_version).
bool under_wine();

}  // namespace e2e

#endif  // QUINDO_TESTS_E2E_HARNESS_H_
