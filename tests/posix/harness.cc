/*
 * Starts the programs under test as child processes with a chosen environment, user, umask and
 * file system view, then collects their wait status and output. Once per test program, a global
 * environment copies the programs to a folder open to other users and points the static paths at
 * the copies. SetUp makes a scratch directory and an environment map; Start forks with output
 * going to numbered files there, and Finish reaps the child and reads them. Processes noted in
 * leftovers_ are killed by TearDown. Slot helpers take or probe locks from the test process
 * itself, in either of two lock layouts.
 */
#include "tests/posix/harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

extern char** environ;

// Holds the build path only until ReachablePrograms::SetUp replaces it with the copy's path. A
// value saved during static initialisation would still name the original.
std::string PosixTest::kQuindo = QUINDO_BINARY;
std::string PosixTest::kRecorder = QUINDO_RECORDER;
#ifdef QUINDO_NETFS
std::string PosixTest::kNetfs = QUINDO_NETFS;
#else
std::string PosixTest::kNetfs;
#endif
#ifdef QUINDO_REPLACER
std::string PosixTest::kReplacer = QUINDO_REPLACER;
#else
std::string PosixTest::kReplacer;
#endif
#ifdef QUINDO_TEST_FLOCK
// Selects the lock layout: true means one flock file per slot, false one shared file in which each
// slot is a record lock.
const bool PosixTest::kFlock = true;
#else
const bool PosixTest::kFlock = false;
#endif

namespace {

void sleep_ms(int ms) {
  // Splits the time because nanosleep refuses a tv_nsec of a full second or more: 2500 ms becomes
  // 2 s and 500000000 ns.
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Uses lstat so that a symbolic link is itself unlinked and its target left alone. A path that
// does not exist is simply skipped.
void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have taken permissions away from the folder; without read, write and search its
    // entries could be neither listed nor removed.
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") remove_tree(path + "/" + n);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// What PrivatePlaces replaces in the started program's view.
const char* const kSystemPaths[] = {"/run", "/dev/shm", "/etc/passwd"};

// In a forked child: a mount namespace of its own in which each of
// kSystemPaths is `root` + that path. False when any step fails.
bool enter_private_places(const std::string& root) {
#ifdef __linux__
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Nothing mounted here may reach the rest of the system.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* p : kSystemPaths) {
    // A bind mount needs both ends to exist already, a folder for a folder and a file for a file.
    // With root "/" the source is "//run", the same place as "/run", so each path is mounted onto
    // itself.
    if (mount((root + p).c_str(), p, nullptr, MS_BIND, nullptr) != 0) return false;
  }
  return true;
#else
  (void)root;
  return false;
#endif
}

// The programs the tests start, copied into a folder of /tmp that every user
// can reach: some tests run them as another user (nobody), who cannot reach
// into a build tree under a private folder (a checkout in /root, or in a
// mktemp -d folder, is behind a 0700 folder). The copies are removed when
// the test program ends.
class ReachablePrograms : public ::testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/quindo-test-programs.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr) << strerror(errno);
    dir_ = dir;
    // mkdtemp makes the folder 0700, which would shut other users out.
    ASSERT_EQ(chmod(dir, 0755), 0) << strerror(errno);
    // The etcd helper and its TLS module, which quindo finds beside itself.
    std::string build = PosixTest::kQuindo.substr(0, PosixTest::kQuindo.rfind('/'));
    if (DIR* d = opendir(build.c_str())) {
      while (dirent* e = readdir(d)) {
        // Comparing 11 characters, the length of "quindo-etcd", also accepts longer names such as
        // quindo-etcd.target.
        if (strncmp(e->d_name, "quindo-etcd", 11) == 0) Copy(build + "/" + e->d_name);
      }
      closedir(d);
    }
    // Under an emulator kQuindo is a launcher that finds the target's
    // quindo beside itself.
    if (access((PosixTest::kQuindo + ".target").c_str(), R_OK) == 0) {
      Copy(PosixTest::kQuindo + ".target");
    }
    // Pointers, so that the static strings themselves change. This comes last because the steps
    // above derive the build folder and the .target name from the old kQuindo. An empty path
    // stands for a program that was not configured.
    for (std::string* p : {&PosixTest::kQuindo, &PosixTest::kRecorder, &PosixTest::kNetfs,
                           &PosixTest::kReplacer}) {
      if (!p->empty()) *p = Copy(*p);
    }
  }
  void TearDown() override {
    if (!dir_.empty()) remove_tree(dir_);
  }

 private:
  // Copies `from` into the folder, mode 0755; returns the copy's path.
  std::string Copy(const std::string& from) {
    // Keeps the file name with its slash, "/b/quindo" becoming dir_ + "/quindo", so programs that
    // look for each other by name in one folder still can.
    std::string to = dir_ + from.substr(from.rfind('/'));
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    // Closing flushes the last bytes, so a full disk shows in the check below. It also matters for
    // the later exec, which Linux refuses while a file is open for writing.
    out.close();
    EXPECT_TRUE(in && out) << "copy " << from << " to " << to;
    EXPECT_EQ(chmod(to.c_str(), 0755), 0) << to << ": " << strerror(errno);
    return to;
  }
  std::string dir_;
};

// Registered during static initialisation, before the tests run; googletest takes ownership of the
// object.
const ::testing::Environment* const kReachable =
    ::testing::AddGlobalTestEnvironment(new ReachablePrograms);

}  // namespace

// The WIFEXITED test matters: on Linux, death by signal 9 gives wstatus 9, whose exit status bits
// are 0 and would pass for exit 0.
bool Outcome::exited(int code) const {
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == code;
}

bool Outcome::signaled(int sig) const {
  return WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig;
}

std::string Outcome::describe() const {
  std::ostringstream s;
  if (WIFEXITED(wstatus)) s << "exit " << WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) s << "signal " << WTERMSIG(wstatus);
  else s << "wstatus " << wstatus;
  s << "; stdout [" << out << "]; stderr [" << err << "]";
  return s.str();
}

void PosixTest::SetUp() {
  // Nothing of the test runner's own reaches quindo but what a test gives.
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    // Marked instead of closed: the test runner can go on using its descriptors, and they vanish
    // only at the child's exec.
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  char dir[] = "/tmp/quindo-posix-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  tmp = dir;
  ASSERT_EQ(mkdir(lock_dir().c_str(), 0700), 0);
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so "A=b=c" gives A the value "b=c".
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* k : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE", "LC_CTYPE"}) env.erase(k);
  // A PATH folder this user cannot search (root's, kept by su) would turn
  // "not found" into "not runnable": only those it can search are kept.
  auto path = env.find("PATH");
  if (path != env.end()) {
    // If /root/bin cannot be searched, "/root/bin::/usr/bin" becomes "/usr/bin". The empty entry,
    // which would mean the current directory, goes too.
    std::string kept, entry;
    std::istringstream entries(path->second);
    while (std::getline(entries, entry, ':')) {
      if (!entry.empty() && access(entry.c_str(), X_OK) == 0) kept += (kept.empty() ? "" : ":") + entry;
    }
    path->second = kept;
  }
  // Set after the copy of environ, so it overrides a QUINDO_DIR inherited from the caller.
  env["QUINDO_DIR"] = lock_dir();
  // Relative names and core files stay in the scratch directory.
  ASSERT_EQ(chdir(tmp.c_str()), 0);
}

void PosixTest::TearDown() {
  // Steps out of the scratch directory first, or this process would be left in a deleted folder.
  if (chdir("/") != 0) ADD_FAILURE() << "chdir /";
  for (const Leftover& l : leftovers_) {
#ifdef SYS_pidfd_send_signal
    // A pidfd stays tied to one process, so the signal cannot hit a newcomer that was given the
    // same pid. The plain kill below serves entries without one.
    if (l.pidfd >= 0) {
      syscall(SYS_pidfd_send_signal, l.pidfd, SIGKILL, nullptr, 0);  // ESRCH: it ended
      close(l.pidfd);
      continue;
    }
#endif
    if (l.pid > 0) kill(l.pid, SIGKILL);
  }
  leftovers_.clear();
  remove_tree(tmp);
}

// Returns false without a test failure when the system does not allow the mounts, so the caller
// can decide what to do; failures while preparing the folders are reported. Call it before Start,
// which reads private_places_ in the child.
bool PosixTest::PrivatePlaces() {
  // Can this process make a mount namespace at all (root, and not a
  // container that forbids it)?
  pid_t probe = fork();
  // The trial runs in a child because unshare changes the namespace of the process that calls it;
  // the test process keeps its own.
  if (probe == 0) _exit(enter_private_places("/") ? 0 : 1);
  int status = 0;
  if (probe < 0 || waitpid(probe, &status, 0) != probe || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return false;
  }
  std::string sys = tmp + "/sys";
  // Parents come before their children. The chmod follows because the umask can take bits away
  // from mkdir's mode.
  for (const std::string& d : {sys, sys + "/run", sys + "/dev", sys + "/dev/shm", sys + "/etc"}) {
    if (mkdir(d.c_str(), 0755) != 0 || chmod(d.c_str(), 0755) != 0) {
      ADD_FAILURE() << "mkdir " << d << ": " << strerror(errno);
      return false;
    }
  }
  // /dev/shm as it is: anyone may create, only the owner may remove.
  if (chmod((sys + "/dev/shm").c_str(), 01777) != 0 || chmod(tmp.c_str(), 0711) != 0) {
    ADD_FAILURE() << "chmod: " << strerror(errno);
    return false;
  }
  WriteFile(system_path("/etc/passwd"), ReadFile("/etc/passwd"), 0644);
  // Without this variable the program is no longer pointed at lock_dir() and has to settle on a
  // lock folder by itself.
  env.erase("QUINDO_DIR");
  private_places_ = true;
  return true;
}

// Needs the passwd copy that PrivatePlaces makes. Uid 1234 with home /h appends
// "u1234:x:1234:1234:test:/h:/bin/sh"; the gid equals the uid.
void PosixTest::AddUser(long uid, const std::string& home) {
  std::string path = system_path("/etc/passwd");
  std::string id = std::to_string(uid);
  WriteFile(path, ReadFile(path) + "u" + id + ":x:" + id + ":" + id + ":test:" + home + ":/bin/sh\n",
            0644);
}

// For dir "/d" and enc "a" this is "/d/a.lock.0" with flock, the file of slot 0 alone, and
// otherwise "/d/a.lock", shared by the slots.
std::string PosixTest::lock_file(const std::string& dir, const std::string& enc) {
  return dir + "/" + enc + (kFlock ? ".lock.0" : ".lock");
}

// The pointers refer into `words`, which must outlive them and stay unchanged. The closing null is
// what execve takes as the end of the list.
std::vector<char*> CStrings(std::vector<std::string>& words) {
  std::vector<char*> p;
  for (std::string& w : words) p.push_back(&w[0]);
  p.push_back(nullptr);
  return p;
}

std::vector<std::string> EnvWords(const std::map<std::string, std::string>& env) {
  std::vector<std::string> words;
  for (auto& kv : env) words.push_back(kv.first + "=" + kv.second);
  return words;
}

// The caller keeps err_fd and must reap the returned pid. Exit status 120 means setsid failed, 121
// the descriptors, 122 the exec.
pid_t StartQuindoWith(const std::string& quindo, const std::map<std::string, std::string>& env,
                      const std::vector<std::string>& args, int err_fd, const char* terminal) {
  std::vector<std::string> argv_s = {quindo};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<std::string> env_s = EnvWords(env);
  std::vector<char*> envp = CStrings(env_s);
  pid_t pid = fork();
  if (pid == 0) {
    // A session leader without a terminal acquires the one it opens next, so setsid has to precede
    // the open. A freshly forked child leads no process group, which setsid requires.
    if (terminal && setsid() < 0) _exit(120);
    int in = open(terminal ? terminal : "/dev/null", O_RDWR);  // the terminal: now controlling
    int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || dup2(in, 0) != 0 || dup2(out, 1) != 1 || dup2(err_fd, 2) != 2) {
      _exit(121);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(122);
  }
  EXPECT_GT(pid, 0) << "fork: " << strerror(errno);
  return pid;
}

// Returns at once; pass the result to Finish to reap the child. Status 126 means a preparation
// step failed in the child, 127 that execve did.
Started PosixTest::Start(const std::string& program, const std::vector<std::string>& args) {
  Started s;
  // Each start gets its own pair of output files, so programs running side by side do not mix
  // their output.
  int n = runs_++;
  s.out_file = tmp + "/out." + std::to_string(n);
  s.err_file = tmp + "/err." + std::to_string(n);
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<std::string> env_s = EnvWords(env);
  std::vector<char*> envp = CStrings(env_s);

  // fork and exec, so that the child alone changes its umask and signals.
  const char* in = stdin_file.empty() ? "/dev/null" : stdin_file.c_str();
  const std::string sys = tmp + "/sys";
  s.pid = fork();
  if (s.pid == 0) {
    // An ignored signal stays ignored across execve, whereas a handler would be reset.
    if (ignored_in_child != 0 && signal(ignored_in_child, SIG_IGN) == SIG_ERR) _exit(126);
    umask(umask_for_child);
    // Opened before the user changes, so a run_as user needs no access of its own to the scratch
    // directory.
    int fds[3] = {open(in, O_RDONLY), open(s.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                  open(s.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0 || dup2(fds[i], i) != i) _exit(126);
      if (fds[i] > 2) close(fds[i]);
    }
    // Mounting needs privileges that the switch to run_as gives up, so it goes first.
    if (private_places_ && !enter_private_places(sys)) _exit(126);
    if (run_as >= 0) {
      gid_t gid = (gid_t)run_as;
      // Groups go before the user id: once root is given up, setgroups and setgid would be
      // refused.
      if (setgroups(1, &gid) != 0 || setgid(gid) != 0) _exit(126);
      // With run_as 65534 and real_uid 1000 the child has real uid 1000 but effective and saved
      // uid 65534, as a set-user-ID program would.
      uid_t real = (uid_t)(real_uid >= 0 ? real_uid : run_as);
      if (setresuid(real, (uid_t)run_as, (uid_t)run_as) != 0) _exit(126);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  EXPECT_GT(s.pid, 0) << "fork: " << strerror(errno);
  return s;
}

Outcome PosixTest::Finish(const Started& s) {
  Outcome o;
  // After a failed fork pid is -1, which waitpid would take to mean any child.
  if (s.pid <= 0) return o;
  // A bound against hangs, not a measure.
  for (int waited = 0;; waited += 2) {
    pid_t r = waitpid(s.pid, &o.wstatus, WNOHANG);
    if (r == s.pid) break;
    if (waited >= 60000) {
      // SIGKILL cannot be ignored, so the blocking wait that follows replaces the polling and
      // leaves no zombie.
      kill(s.pid, SIGKILL);
      waitpid(s.pid, &o.wstatus, 0);
      ADD_FAILURE() << "still running after 60 s; killed";
      break;
    }
    sleep_ms(2);
  }
  Forget(s.pid);  // reaped: its id may now belong to anyone
  o.out = ReadFile(s.out_file);
  o.err = ReadFile(s.err_file);
  return o;
}

// Polls every 2 ms for about 20 s. It sees only that the path exists; the file may not have its
// contents yet.
bool PosixTest::WaitFor(const std::string& path) {
  for (int waited = 0; waited < 20000; waited += 2) {
    if (access(path.c_str(), F_OK) == 0) return true;
    sleep_ms(2);
  }
  return false;
}

pid_t PosixTest::ReadPid(const std::string& path) {
  long pid = atol(ReadFile(path).c_str());
  // atol gives 0 for a missing, empty or non-numeric file. Turned into -1, it is refused by Signal
  // and KillAtEnd.
  return pid > 0 ? (pid_t)pid : -1;
}

void PosixTest::KillAtEnd(pid_t pid) {
  if (pid <= 0) return;
  int pidfd = -1;
#ifdef SYS_pidfd_open
  pidfd = (int)syscall(SYS_pidfd_open, pid, 0);  // close-on-exec
  if (pidfd < 0 && errno == ESRCH) return;  // ended and reaped: nothing to kill
#endif
  // pidfd is still -1 when the kernel or the headers lack the call; TearDown then falls back on
  // the pid.
  leftovers_.push_back({pid, pidfd});
}

void PosixTest::Forget(pid_t pid) {
  for (auto it = leftovers_.begin(); it != leftovers_.end();) {
    if (it->pid != pid) {
      ++it;
      continue;
    }
    if (it->pidfd >= 0) close(it->pidfd);
    // erase returns the next entry, so only the other branch advances the iterator.
    it = leftovers_.erase(it);
  }
}

bool PosixTest::Signal(pid_t pid, int sig) {
  // kill treats 0 and negative numbers as process groups or, for -1, every process it may signal,
  // the test runner among them.
  if (pid <= 0) {
    ADD_FAILURE() << "no process to signal (pid " << pid << ")";
    return false;
  }
  return kill(pid, sig) == 0;
}

// Reads KEY=VALUE lines, split at the first '='. Repeated keys are all kept, in file order; a
// missing file gives an empty report.
std::multimap<std::string, std::string> PosixTest::Report(const std::string& path) {
  std::multimap<std::string, std::string> r;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) r.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return r;
}

std::vector<std::string> PosixTest::Values(const std::multimap<std::string, std::string>& r,
                                           const std::string& key) {
  std::vector<std::string> v;
  auto range = r.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) v.push_back(it->second);
  return v;
}

// A file that cannot be read gives an empty string, the same as an empty file.
std::string PosixTest::ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void PosixTest::RemoveTree(const std::string& path) { remove_tree(path); }

void PosixTest::WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary stream closes at the end of this statement, so the text is written before chmod,
  // which can take away write permission. chmod also sets the exact mode, whatever the umask.
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// Starts quindo with a recorder command that sleeps 60 s, and returns once the ready file exists,
// or after a reported failure. Further recorder arguments go in `more`.
Holder PosixTest::Hold(const std::vector<std::string>& options, const std::string& name,
                       const std::string& count, const std::vector<std::string>& more) {
  Holder h;
  std::string tag = std::to_string(holders_++);
  std::string report = tmp + "/holder." + tag, ready = tmp + "/holder-ready." + tag;
  std::vector<std::string> args = options;
  args.insert(args.end(), {name, count, kRecorder, "report=" + report, "ready=" + ready, "sleep=60"});
  args.insert(args.end(), more.begin(), more.end());
  h.quindo = Quindo(args);
  // Registered before the wait, so a holder that does not get ready is still killed at the end.
  KillAtEnd(h.quindo.pid);
  EXPECT_TRUE(WaitFor(ready)) << "holder " << tag << " never started";
  auto pids = Values(Report(report), "pid");
  if (!pids.empty() && atol(pids[0].c_str()) > 0) h.command = (pid_t)atol(pids[0].c_str());
  EXPECT_GT(h.command, 0) << "holder " << tag << " reported no pid";
  KillAtEnd(h.command);
  return h;
}

bool PosixTest::SlotHeld(const std::string& dir, const std::string& enc, int slot) {
  std::string file = dir + "/" + enc + ".lock";
  if (kFlock) file += "." + std::to_string(slot);
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // No O_CREAT here: a lock file that does not exist means a free slot, and probing leaves no file
  // behind.
  if (fd < 0) return false;
  bool held;
  if (kFlock) {
    // The probe takes the lock when it is free, and the close below gives it back. Other errors do
    // not count as held.
    held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  } else {
    struct flock fl = lock_request(F_WRLCK, slot, 1);
    EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &fl), 0) << file << ": " << strerror(errno);
    // F_OFD_GETLK takes nothing; it sets l_type to F_UNLCK when the lock could be had. The lock
    // belongs to the open file, not the process, so one from TakeSlot in this same process is seen
    // too.
    held = fl.l_type != F_UNLCK;
  }
  close(fd);
  return held;
}

// The returned descriptor is the lock: the caller keeps it open to hold the slot and closes it to
// let go. -1 means the slot is taken or the file could not be opened.
int PosixTest::TakeSlot(const std::string& dir, const std::string& enc, int slot) {
  std::string file = dir + "/" + enc + ".lock";
  if (kFlock) file += "." + std::to_string(slot);
  // Close-on-exec keeps a started program from inheriting the descriptor and with it the lock. A
  // write lock by fcntl needs a descriptor open for writing.
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool taken;
  if (kFlock) {
    taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
  } else {
    struct flock fl = lock_request(F_WRLCK, slot, 1);
    taken = fcntl(fd, F_OFD_SETLK, &fl) == 0;
  }
  if (!taken) {
    close(fd);
    return -1;
  }
  return fd;
}

// Gives the script's standard output when it exits with 0, otherwise "FAILED: " followed by both
// output streams. It runs through Start, so the test's environment, user and umask settings apply
// to it as well.
std::string PosixTest::CheckListings(const std::vector<std::string>& files) {
  std::vector<std::string> args = {QUINDO_LISTING_CHECK, QUINDO_MANUAL};
  args.insert(args.end(), files.begin(), files.end());
  Outcome o = Finish(Start("/usr/bin/python3", args));
  return o.exited(0) ? o.out : "FAILED: " + o.out + o.err;
}
