// What the POSIX tests share: a scratch directory per test whose lock folder
// quindo is given through QUINDO_DIR (so no two tests ever share a lock
// file), starting the real quindo with chosen arguments, environment, user
// and (for the private places) its own view of /run, /dev/shm and
// /etc/passwd, and reading what the recorder wrote.
#ifndef QUINDO_TESTS_POSIX_HARNESS_H_
#define QUINDO_TESTS_POSIX_HARNESS_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/fd-posix.h"  // lock_request, for the tests' own looks at the locks

/// How a started process ended and what it wrote.
/// `words` as a null-terminated array for execve, pointing into `words`:
/// valid while `words` lives unchanged.
std::vector<char*> CStrings(std::vector<std::string>& words);

/// An environment as NAME=VALUE words.
std::vector<std::string> EnvWords(const std::map<std::string, std::string>& env);

/// Starts `quindo` with `args` and `env`, standard error on `err_fd` and
/// standard input and output on /dev/null; with `terminal`, in a session of
/// its own whose controlling terminal that is (its standard input too).
pid_t StartQuindoWith(const std::string& quindo, const std::map<std::string, std::string>& env,
                      const std::vector<std::string>& args, int err_fd, const char* terminal);

struct Outcome {
  int wstatus = -1;  ///< as waitpid gives it
  std::string out, err;
  bool exited(int code) const;
  bool signaled(int sig) const;
  std::string describe() const;  ///< for failure messages
};

/// A started quindo (or any program).
struct Started {
  pid_t pid = -1;
  std::string out_file, err_file;
};

/// A holder: a quindo whose recording command sleeps until the test ends it.
struct Holder {
  Started quindo;
  pid_t command = -1;  ///< the command's pid, as it reported it
};

class PosixTest : public ::testing::Test {
 protected:
  /// Starts quindo with `options`, NAME and COUNT and a recorder that sleeps
  /// 60 s, followed by `more` (which the recorder only carries); returns once
  /// the command has started. Its processes are killed when the test ends.
  /// The recorder writes its report to tmp/holder.N, N counting from 0.
  Holder Hold(const std::vector<std::string>& options, const std::string& name,
              const std::string& count, const std::vector<std::string>& more = {});

  void SetUp() override;
  void TearDown() override;

  /// The environment quindo gets: the test's own, with QUINDO_DIR set to
  /// lock_dir() and the locale variables removed. Change it freely before
  /// Start.
  std::map<std::string, std::string> env;
  /// The user id (and group id) the started program runs as; -1 for this
  /// process's own. Its output files are opened before it changes.
  long run_as = -1;
  /// With run_as: the real user id, when it is to differ from the effective
  /// one (run_as); -1 for the same.
  long real_uid = -1;
  /// The umask quindo starts with.
  mode_t umask_for_child = 022;
  /// Standard input of the started program ("" for /dev/null).
  std::string stdin_file;
  /// A signal the started program begins with ignored (0: none). Set in the
  /// child only: ignoring SIGCHLD here, even for a moment, could let the
  /// kernel reap a child that ends in that moment, before Finish sees it.
  int ignored_in_child = 0;

  /// This test's scratch directory.
  std::string tmp;
  /// The lock directory quindo uses unless a test changes env: tmp +
  /// "/locks", made by SetUp and named by QUINDO_DIR.
  std::string lock_dir() const { return tmp + "/locks"; }

  /// For the tests of the private places: from now on, started programs see
  /// /run, /dev/shm and /etc/passwd replaced by system_path() of each (a
  /// mount namespace of their own; the password file starts as a copy of
  /// the real one), QUINDO_DIR is removed from env, and tmp is opened to
  /// other users' search so that their homes can live in it. False (the
  /// caller skips) where mount namespaces cannot be had.
  bool PrivatePlaces();
  /// Where a started program's `path` (under /run, /dev/shm or
  /// /etc/passwd) is for this test, once PrivatePlaces is on.
  std::string system_path(const std::string& path) const { return tmp + "/sys" + path; }
  /// Adds a user `uid` (group `uid`) whose home is `home` to the password
  /// file that started programs see.
  void AddUser(long uid, const std::string& home);
  /// Whether slot `slot` of the encoded name `enc` in `dir` is held, asked
  /// of the lock itself from outside: the byte's lock (F_OFD_GETLK), or the
  /// slot file's flock (taken and let go at once when free).
  static bool SlotHeld(const std::string& dir, const std::string& enc, int slot);
  /// Takes slot `slot` of the encoded name `enc` in `dir` from outside, as
  /// a run takes it but with no record: the byte's lock, or the slot file's
  /// flock. The descriptor that holds it (the caller closes it), or -1.
  static int TakeSlot(const std::string& dir, const std::string& enc, int slot);
  /// The lock file of slot 0 for an encoded name in `dir`, as the back end
  /// names it.
  static std::string lock_file(const std::string& dir, const std::string& enc);

  /// Starts `program` with `args` (argv[0] is the program) and this test's
  /// environment; its output goes to files.
  Started Start(const std::string& program, const std::vector<std::string>& args);
  /// quindo with `args`.
  Started Quindo(const std::vector<std::string>& args) { return Start(kQuindo, args); }
  /// Waits (at most 60 s, then kills it) and collects the output.
  Outcome Finish(const Started& s);
  /// Start and Finish.
  Outcome Run(const std::vector<std::string>& args) { return Finish(Quindo(args)); }

  /// Waits (at most 20 s) until `path` exists.
  bool WaitFor(const std::string& path);
  /// kill(pid, sig), but only for a real process id: never 0 or -1, which
  /// would signal the whole process group or every process. False (and a
  /// test failure for a bad id) when it was not sent.
  static bool Signal(pid_t pid, int sig);
  /// Processes to kill with SIGKILL when the test ends (grandchildren...).
  /// The process is held by a pidfd where the system has them (Linux), so
  /// that a process that ended before the test's end, and whose id another
  /// process took meanwhile, is never the one killed.
  void KillAtEnd(pid_t pid);
  /// No longer killed at the end (it ended: its id may be reused).
  void Forget(pid_t pid);
  /// The pid written in a file, or -1 when it holds none.
  static pid_t ReadPid(const std::string& path);

  /// The recorder's report: key -> values in order.
  static std::multimap<std::string, std::string> Report(const std::string& path);
  static std::vector<std::string> Values(const std::multimap<std::string, std::string>& r,
                                         const std::string& key);
  static std::string ReadFile(const std::string& path);
  /// Checks `--list --json` documents against the one description of the
  /// document, the manual's (tests/posix/listing_check.py): what the checker
  /// printed (each file's names and their slots), or "FAILED: " and the
  /// faults it found.
  std::string CheckListings(const std::vector<std::string>& files);
  static void WriteFile(const std::string& path, const std::string& text, mode_t mode);
  /// Removes `path` and, for a folder, everything in it; links not followed.
  static void RemoveTree(const std::string& path);


 public:
  /// The programs the tests start: copies that every user can reach (the
  /// build tree may not be), made before the first test. kNetfs and
  /// kReplacer are the LD_PRELOAD libraries (empty where not built).
  static std::string kQuindo, kRecorder, kNetfs, kReplacer;
  static const bool kFlock;

 private:
  int runs_ = 0;
  int holders_ = 0;
  bool private_places_ = false;
  struct Leftover {
    pid_t pid;
    int pidfd;  ///< -1 where there is none: then kill() by the id
  };
  std::vector<Leftover> leftovers_;
};

#endif  // QUINDO_TESTS_POSIX_HARNESS_H_
