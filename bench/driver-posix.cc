// quindo_posix_bench: measures the native quindo. Run by `scripts/bench
// posix`; every figure it prints is a median over repeated runs, or a ratio.
//
//   quindo_posix_bench --baseline PATH --quindo LABEL=PATH [--quindo ...]
//                      [--pairs N] [--tool-pairs N] [--rounds N]
//                      [--lane-rounds N] [--lane-hogs N]
//                      [overhead] [contention] [wait] [cost] [fair] [list] [lanes]
//
//   overhead    each quindo as `quindo NAME 4 /bin/true` against `baseline
//               /bin/true` (a bare spawn and wait; budget 1.05), and as
//               `quindo --exec NAME 4 /bin/true` against `min-gate FOLDER FILE
//               /bin/true` (the least a gate can be: open the folder and the
//               lock file, one lock of the kind that quindo takes, exec;
//               budget 1.05), --pairs pairs each (default 200); each
//               min-gate itself against the baseline;
//               then `flock -n FILE /bin/true` and GNU parallel's `sem -j 4
//               --fg /bin/true` when installed, --tool-pairs pairs (default
//               100). A pair is one run of each, in alternating order; the
//               figure is the ratio of the two times: median, quartiles and
//               extremes. A quindo's min-gate is the --least-gate after
//               its --quindo, or else the one in the driver's own folder.
//               With --against LABEL=PATH (another build, such as that of
//               an earlier commit), both runs of the quindo of that label
//               against the same runs of PATH, no budget.
//   contention  1,000 gates on one name with COUNT 8 let go at once, around a
//               command that holds 100 ms, --rounds times (default 5): the
//               most commands running at once (never more than 8), runs
//               admitted and refused (status 75, one line each), and the
//               time until all had ended.
//   wait        200 gates with --wait on COUNT 4 let go at once, around a
//               command that holds 20 ms, --rounds times: the time until all
//               had ended against the ideal 200 / 4 x 20 ms = 1 s, and the
//               CPU the gates used while waiting (getrusage RUSAGE_CHILDREN,
//               against the same 200 runs when none waits).
//   cost        refusal time against COUNT and the slots held: COUNT
//               2147483647 with one lock over every byte (byte locks only),
//               and COUNT H with all H slots held one lock each, H = 1, 64,
//               1000 (the driver holds them), --pairs runs each against a
//               bare spawn; then 20 gates with --wait on COUNT 1,000 fully
//               held: their CPU over 5 s once they wait (from /proc), per
//               second waited (goal <= 1 %).
//   fair        a holder of 0.5 s, a first waiter with -w 3, then 40 gates
//               with --wait around 0.1 s commands, --rounds times: whether
//               and when the first waiter was admitted; and the time from a
//               holder's end to a waiting gate's command start, 50 times.
//
//   list        1,000 slots of one name held (COUNT 1,000, each by `quindo
//               --exec NAME 1000 sleep 600`): the time of `quindo --list
//               NAME`, of the same with --json, and of `quindo --list` for
//               every name, 21 runs each (median and extremes).
//
//   lanes       8 lanes side by side, each --lane-rounds rounds (default
//               250) of a holder of 20 ms (`quindo --exec NAME 1 ...`) and a
//               waiter (`quindo -w 3 NAME 1 ...`) that comes while it holds,
//               COUNT 1, with a busy loop on every CPU (or --lane-hogs N
//               of them) beside them: the
//               hand-over, from the holder's end (stamped just before it
//               exits, which frees the slot) to the start of the waiter's
//               command: median, p99, p99.9 and worst, how many took 100 ms
//               or more, and the waiters refused (that waited their 3 s in
//               vain).
//
// With no section named, all seven run. A run is timed from just before
// posix_spawn to the return of waitpid (CLOCK_MONOTONIC). The gates keep
// their lock files in a temporary QUINDO_DIR of their own, removed at
// the end. Exits 1 when a check fails or a run goes wrong; a budget missed
// is reported, not a failure.
//
// The command the gates run in contention and wait is this program itself:
//   quindo_posix_bench --hold FILE MILLISECONDS
// counts itself into the shared counters in FILE, sleeps, and counts out;
//   quindo_posix_bench --stamp FILE
// writes the time it started to FILE; and the holder of a lane,
//   quindo_posix_bench --lane-hold READY END MILLISECONDS
// makes READY, sleeps, and writes the time it ends to END.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/measure-posix.h"

extern char** environ;

namespace {

struct Quindo {
  std::string label, path;
  std::string least;  ///< its least gate (a min-gate of its kind of lock)
};

std::string g_baseline, g_self, g_tmp;
std::vector<Quindo> g_quindos;
std::vector<Quindo> g_against;  ///< other builds, paired with the quindo of their label
int g_pairs = 200, g_tool_pairs = 100, g_rounds = 5, g_lane_rounds = 250, g_lane_hogs = -1;
bool g_failed = false;

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "quindo_posix_bench: %s: %s\n", what.c_str(), strerror(errno));
  if (!g_tmp.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_tmp, ec);
  }
  exit(1);
}

void check(bool ok, const char* what) {
  if (ok) return;
  printf("    CHECK FAILED: %s\n", what);
  g_failed = true;
}

bool on_path(const char* name) {
  const char* path = getenv("PATH");
  if (!path) return false;
  std::string p = path;
  size_t start = 0;
  for (;;) {
    size_t end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

struct Argv {
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    for (std::string& s : words) ptrs.push_back(&s[0]);
    ptrs.push_back(nullptr);
  }
  std::string line() const {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
  }
};

// Runs argv (argv[0] found on PATH when it has no slash) with standard input,
// output and error on /dev/null (standard output into `out` when given);
// returns the seconds it took and sets *status to its wait status.
double timed_run(const Argv& a, int* status, const char* out = nullptr) {
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) die("posix_spawn_file_actions_init");
  for (int fd = 0; fd <= 2; ++fd) {
    const char* file = fd == 1 && out ? out : "/dev/null";
    int flags = fd == 0 ? O_RDONLY : fd == 1 && out ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY;
    if (posix_spawn_file_actions_addopen(&fa, fd, file, flags, 0600) != 0)
      die("posix_spawn_file_actions_addopen");
  }
  double t0 = now();
  pid_t pid;
  int err = posix_spawnp(&pid, a.ptrs[0], &fa, nullptr, a.ptrs.data(), environ);
  if (err != 0) {
    errno = err;
    die("cannot start " + a.line());
  }
  if (waitpid(pid, status, 0) != pid) die("waitpid");
  double t = now() - t0;
  posix_spawn_file_actions_destroy(&fa);  // ignored, because it only frees
  return t;
}

// --- overhead ----------------------------------------------------------------

// Pairs of A and B, in the order A B, B A, A B ...; prints one line.
void pairs(const char* label, const Argv& a, const Argv& b, int n, double budget) {
  int st;
  for (int i = 0; i < 5; ++i) {  // warm the caches of both
    timed_run(a, &st);
    timed_run(b, &st);
  }
  std::vector<double> ta, tb, ratio;
  for (int i = 0; i < n; ++i) {
    int sa, sb;
    double x, y;
    if (i % 2 == 0) {
      x = timed_run(a, &sa);
      y = timed_run(b, &sb);
    } else {
      y = timed_run(b, &sb);
      x = timed_run(a, &sa);
    }
    if (sa != 0) die(a.line() + " did not end with status 0");
    if (sb != 0) die(b.line() + " did not end with status 0");
    ta.push_back(x);
    tb.push_back(y);
    ratio.push_back(x / y);
  }
  double m = median(ratio);
  printf("  %-22s %4d pairs  A %8.1f us  B %8.1f us  A/B median %.3f  quartiles %.3f-%.3f  min %.3f  max %.3f",
         label, n, median(ta) * 1e6, median(tb) * 1e6, m, quantile(ratio, 0.25),
         quantile(ratio, 0.75), quantile(ratio, 0.0), quantile(ratio, 1.0));
  if (budget > 0)
    printf("  budget <= %.2f: %s", budget, m <= budget ? "met" : "NOT MET");
  printf("\n");
  fflush(stdout);
}

// Quindo q's least gate, locking a file of its own in the gates' folder.
Argv least_gate(const Quindo& q) {
  return Argv({q.least, g_tmp + "/quindo", "min-gate.lock", "/bin/true"});
}

// The two runs the overhead times of the quindo at `path`: the default one
// and the one with --exec.
Argv plain_run(const std::string& path) { return Argv({path, "bench-overhead", "4", "/bin/true"}); }
Argv exec_run(const std::string& path) {
  return Argv({path, "--exec", "bench-overhead", "4", "/bin/true"});
}

void overhead() {
  Argv base({g_baseline, "/bin/true"});
  printf("overhead: A against B = baseline /bin/true (a bare spawn and wait)\n");
  for (const Quindo& q : g_quindos) {
    pairs(("quindo " + q.label).c_str(), plain_run(q.path), base, g_pairs, 1.05);
  }
  for (const Quindo& q : g_quindos) {
    pairs(("min-gate " + q.label).c_str(), least_gate(q), base, g_pairs, 0);
  }
  if (on_path("flock")) {
    Argv f({"flock", "-n", g_tmp + "/flock.lock", "/bin/true"});
    pairs("flock -n", f, base, g_tool_pairs, 0);
  } else {
    printf("  flock -n: not installed\n");
  }
  if (on_path("sem")) {
    Argv s({"sem", "--id", "quindo-bench", "-j", "4", "--fg", "/bin/true"});
    pairs("sem -j 4 --fg", s, base, g_tool_pairs, 0);
  } else {
    printf("  sem (GNU parallel): not installed\n");
  }
  printf("overhead: A against B = min-gate FOLDER FILE /bin/true (open the folder and the file, "
         "one lock of the kind A takes, exec)\n");
  for (const Quindo& q : g_quindos) {
    pairs(("quindo --exec " + q.label).c_str(), exec_run(q.path), least_gate(q), g_pairs, 1.05);
  }
  if (g_against.empty()) return;
  printf("overhead: A against B = the same runs of another build (--against)\n");
  for (const Quindo& other : g_against) {
    for (const Quindo& q : g_quindos) {
      if (q.label != other.label) continue;
      pairs(("quindo " + q.label).c_str(), plain_run(q.path), plain_run(other.path), g_pairs, 0);
      pairs(("quindo --exec " + q.label).c_str(), exec_run(q.path), exec_run(other.path), g_pairs,
            0);
    }
  }
}

// --- storms of gates ---------------------------------------------------------

// What the --hold commands share, in a file mapped by each.
struct Counters {
  int64_t running;  ///< commands under way now
  int64_t most;     ///< the most seen at once
  int64_t ran;      ///< commands that started
};

int hold(const char* file, const char* ms_text) {
  int fd = open(file, O_RDWR);
  if (fd < 0) return 2;
  void* p = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return 2;
  Counters* c = (Counters*)p;
  int64_t n = __atomic_add_fetch(&c->running, 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&c->ran, 1, __ATOMIC_SEQ_CST);
  int64_t most = __atomic_load_n(&c->most, __ATOMIC_SEQ_CST);
  while (n > most && !__atomic_compare_exchange_n(&c->most, &most, n, false,
                                                  __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  long ms = atol(ms_text);
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  __atomic_sub_fetch(&c->running, 1, __ATOMIC_SEQ_CST);
  return 0;
}

struct Storm {
  double settled = 0;           ///< release to the last gate's end, s
  double refused_by = 0;        ///< release to the last refusal's end, s
  double gate_seconds = 0;      ///< the sum over gates of release to end, s
  int admitted = 0, refused = 0, other = 0;
  int64_t most = 0, ran = 0;
  int lines = 0;                ///< lines the gates wrote on standard error
  double cpu = 0;               ///< user + system of everything run, s
};

double children_cpu() {
  struct rusage ru;
  if (getrusage(RUSAGE_CHILDREN, &ru) != 0) die("getrusage");
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 +
         (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6;
}

// Starts `gates` copies of argv, each held back on a pipe until all exist,
// lets them go at once and reaps them. argv's command is `--hold FILE MS`,
// whose counters are reset first.
Storm storm(const Argv& a, int gates, const std::string& counters_file) {
  Storm s;
  int cfd = open(counters_file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (cfd < 0 || ftruncate(cfd, 4096) != 0) die("cannot make " + counters_file);
  void* p = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED, cfd, 0);
  if (p == MAP_FAILED) die("mmap");
  close(cfd);  // ignored, because the mapping stays
  Counters* c = (Counters*)p;

  std::string err_file = g_tmp + "/stderr";
  int efd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  if (efd < 0) die("cannot make " + err_file);
  int nfd = open("/dev/null", O_RDWR);
  if (nfd < 0) die("/dev/null");
  int go[2];
  if (pipe(go) != 0) die("pipe");

  fflush(stdout);
  double cpu0 = children_cpu();
  std::vector<pid_t> pids;
  for (int i = 0; i < gates; ++i) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(go[1]);
      char b;
      while (read(go[0], &b, 1) < 0 && errno == EINTR) {
      }
      close(go[0]);
      dup2(nfd, 0);
      dup2(nfd, 1);
      dup2(efd, 2);
      close(nfd);
      close(efd);
      execv(a.ptrs[0], a.ptrs.data());
      _exit(124);
    }
    pids.push_back(pid);
  }
  close(go[0]);
  close(nfd);
  close(efd);
  double t0 = now();
  close(go[1]);  // every gate goes now
  for (int left = gates; left > 0; --left) {
    int st;
    pid_t pid = wait(&st);
    if (pid < 0) die("wait");
    double t = now() - t0;
    s.gate_seconds += t;
    s.settled = t;
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
      ++s.admitted;
    } else if (WIFEXITED(st) && WEXITSTATUS(st) == 75) {
      ++s.refused;
      s.refused_by = t;
    } else {
      ++s.other;
    }
  }
  s.cpu = children_cpu() - cpu0;
  s.most = c->most;
  s.ran = c->ran;
  munmap(p, sizeof(Counters));  // ignored, because it only unmaps

  FILE* f = fopen(err_file.c_str(), "r");
  if (!f) die(err_file);
  int ch;
  while ((ch = fgetc(f)) != EOF)
    if (ch == '\n') ++s.lines;
  fclose(f);
  return s;
}

void contention() {
  const int kGates = 1000, kCount = 8;
  printf("contention: %d gates let go at once on one name, COUNT %d, a command that holds 100 ms\n",
         kGates, kCount);
  for (const Quindo& q : g_quindos) {
    std::vector<double> settled, refused_by;
    int most = 0, admitted_lo = kGates, admitted_hi = 0, refused_lo = kGates, refused_hi = 0;
    for (int r = 0; r < g_rounds; ++r) {
      std::string counters = g_tmp + "/counters";
      std::string name = "bench-contention-" + std::to_string(r);
      Argv a({q.path, name, std::to_string(kCount), g_self, "--hold", counters, "100"});
      Storm s = storm(a, kGates, counters);
      check(s.most <= kCount, "more commands ran at once than COUNT");
      check(s.other == 0, "a gate ended with a status other than 0 or 75");
      check(s.admitted + s.refused == kGates, "a gate was neither admitted nor refused");
      check(s.ran == s.admitted, "commands started differ from the gates admitted");
      check(s.lines == s.refused, "refused gates did not write one line each");
      settled.push_back(s.settled);
      refused_by.push_back(s.refused_by);
      most = std::max(most, (int)s.most);
      admitted_lo = std::min(admitted_lo, s.admitted);
      admitted_hi = std::max(admitted_hi, s.admitted);
      refused_lo = std::min(refused_lo, s.refused);
      refused_hi = std::max(refused_hi, s.refused);
    }
    printf("  quindo %-6s %d rounds: all ended %.0f ms after the release (median; %.0f-%.0f), "
           "the last refusal %.0f ms (median); admitted %d-%d, refused with status 75 %d-%d; "
           "at most %d at once\n",
           q.label.c_str(), g_rounds, median(settled) * 1e3, quantile(settled, 0) * 1e3,
           quantile(settled, 1) * 1e3, median(refused_by) * 1e3, admitted_lo, admitted_hi, refused_lo, refused_hi, most);
    fflush(stdout);
  }
}

void wait_mode() {
  const int kGates = 200, kCount = 4, kHoldMs = 20;
  const double ideal = (double)kGates / kCount * kHoldMs / 1e3;
  printf("wait: %d gates with --wait let go at once, COUNT %d, a command that holds %d ms "
         "(ideal %.2f s)\n", kGates, kCount, kHoldMs, ideal);
  for (const Quindo& q : g_quindos) {
    std::vector<double> finish, wait_cpu, waiting, share;
    int most = 0;
    for (int r = 0; r < g_rounds; ++r) {
      std::string counters = g_tmp + "/counters";
      std::string ms = std::to_string(kHoldMs);
      // The same runs when none waits: what the gates and commands cost by
      // themselves.
      Argv free_run({q.path, "bench-wait-free-" + std::to_string(r), std::to_string(kGates),
                     g_self, "--hold", counters, ms});
      Storm f = storm(free_run, kGates, counters);
      check(f.admitted == kGates, "a gate with a free slot was not admitted");
      Argv a({q.path, "--wait", "bench-wait-" + std::to_string(r), std::to_string(kCount),
              g_self, "--hold", counters, ms});
      Storm s = storm(a, kGates, counters);
      check(s.most <= kCount, "more commands ran at once than COUNT");
      check(s.admitted == kGates, "a waiting gate did not run its command");
      check(s.lines == 0, "a waiting gate wrote something");
      // Time spent waiting, summed over the gates: each one's time to its
      // end, less what it took when none waited.
      double w = s.gate_seconds - f.gate_seconds;
      finish.push_back(s.settled);
      wait_cpu.push_back(s.cpu - f.cpu);
      waiting.push_back(w);
      share.push_back(w > 0 ? (s.cpu - f.cpu) / w : 0);
      most = std::max(most, (int)s.most);
    }
    double m = median(finish);
    printf("  quindo %-6s %d rounds: all ended after %.2f s (median; %.2f-%.2f) = %.2f x ideal; "
           "at most %d at once\n",
           q.label.c_str(), g_rounds, m, quantile(finish, 0), quantile(finish, 1), m / ideal, most);
    printf("  %*s CPU of waiting: %.0f ms (median; %.0f-%.0f) over %.0f s waited in all = "
           "%.3f%% of one CPU per waiting gate\n",
           7 + (int)std::max<size_t>(q.label.size(), 6), "", median(wait_cpu) * 1e3,
           quantile(wait_cpu, 0) * 1e3, quantile(wait_cpu, 1) * 1e3, median(waiting),
           median(share) * 100);
    fflush(stdout);
  }
}

// --- cost at any COUNT -------------------------------------------------------

// The lock files a gate NAME uses in the bench's directory.
std::string lock_path(const std::string& label, const std::string& name, int slot) {
  std::string base = g_tmp + "/quindo/" + name + ".lock";
  return label == "flock" ? base + "." + std::to_string(slot) : base;
}

// Holds slots 0 .. n-1 of NAME as separate locks (one descriptor each, so
// that no two merge), or with `range` one lock over every byte.
std::vector<int> hold_slots(const std::string& label, const std::string& name, int n, bool range) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    std::string path = lock_path(label, name, i);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot open " + path);
    if (label == "flock") {
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) die("flock " + path);
    } else {
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = range ? 0 : i;
      fl.l_len = range ? 0 : 1;
      if (fcntl(fd, F_OFD_SETLK, &fl) != 0) die("F_OFD_SETLK " + path);
    }
    fds.push_back(fd);
  }
  return fds;
}

void let_go(std::vector<int>* fds) {
  for (int fd : *fds) close(fd);  // ignored, because nothing was written
  fds->clear();
}

// Median seconds of `n` runs of argv that must end with status 75.
double refusal_time(const Argv& a, int n) {
  std::vector<double> t;
  for (int i = 0; i < n + 5; ++i) {
    int st;
    double x = timed_run(a, &st);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 75) die(a.line() + " was not refused");
    if (i >= 5) t.push_back(x);
  }
  return median(t);
}

pid_t start_quiet(const Argv& a) {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    int nfd = open("/dev/null", O_RDWR);
    if (nfd >= 0) {
      dup2(nfd, 0);
      dup2(nfd, 1);
      dup2(nfd, 2);
    }
    execv(a.ptrs[0], a.ptrs.data());
    _exit(124);
  }
  return pid;
}

void pause_s(double s) {
  struct timespec ts = {(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
  nanosleep(&ts, nullptr);
}

// User and system CPU seconds of running processes, from /proc/PID/stat.
double process_cpu(const std::vector<pid_t>& pids) {
  long ticks = 0;
  for (pid_t pid : pids) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) die(path);
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // Fields 14 and 15, counted after the command name's closing paren.
    const char* p = strrchr(buf, ')');
    long utime = 0, stime = 0;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2)
      die("cannot read " + path);
    ticks += utime + stime;
  }
  return (double)ticks / (double)sysconf(_SC_CLK_TCK);
}

void cost() {
  int n = std::max(20, g_pairs / 4);
  std::vector<double> base_t;
  Argv base({g_baseline, "/bin/true"});
  for (int i = 0; i < n; ++i) {
    int st;
    base_t.push_back(timed_run(base, &st));
  }
  printf("cost: refusal time, median of %d runs (a bare spawn: %.0f us)\n", n, median(base_t) * 1e6);
  // The bench's gates use its own directory through --dir.
  std::string dir = g_tmp + "/quindo";
  for (const Quindo& q : g_quindos) {
    if (q.label != "flock") {
      std::vector<int> fds = hold_slots(q.label, "cost-range", 1, true);
      Argv a({q.path, "--dir", dir, "cost-range", "2147483647", "/bin/true"});
      printf("  quindo %-6s COUNT 2147483647, one lock over every byte: %8.1f us\n",
             q.label.c_str(), refusal_time(a, n) * 1e6);
      let_go(&fds);
    }
    for (int held : {1, 64, 1000}) {
      std::string name = "cost-" + std::to_string(held);
      std::vector<int> fds = hold_slots(q.label, name, held, false);
      Argv a({q.path, "--dir", dir, name, std::to_string(held), "/bin/true"});
      printf("  quindo %-6s COUNT %4d, all held (one lock each):   %8.1f us\n", q.label.c_str(),
             held, refusal_time(a, n) * 1e6);
      let_go(&fds);
    }
    fflush(stdout);
  }

  const int kWaiters = 20, kCount = 1000;
  const double kSeconds = 5;
  printf("cost: %d gates with --wait on COUNT %d, all held, for %.0f s\n", kWaiters, kCount, kSeconds);
  for (const Quindo& q : g_quindos) {
    std::string name = "cost-wait";
    std::vector<int> fds = hold_slots(q.label, name, kCount, false);
    Argv a({q.path, "--dir", dir, "--wait", name, std::to_string(kCount), "/bin/true"});
    std::vector<pid_t> pids;
    for (int i = 0; i < kWaiters; ++i) pids.push_back(start_quiet(a));
    // Measured once they have started and joined the queue: the CPU of
    // waiting alone, from each gate's own account in /proc.
    pause_s(0.5);
    double cpu0 = process_cpu(pids);
    double t0 = now();
    pause_s(kSeconds);
    double cpu = process_cpu(pids) - cpu0;
    double waited = (now() - t0) * kWaiters;
    for (pid_t pid : pids) kill(pid, SIGTERM);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    printf("  quindo %-6s CPU of waiting %.0f ms over %.0f s waited = %.3f%% of one CPU per waiting gate"
           "  goal <= 1%%: %s\n",
           q.label.c_str(), cpu * 1e3, waited, cpu / waited * 100,
           cpu / waited <= 0.01 ? "met" : "NOT MET");
    let_go(&fds);
    fflush(stdout);
  }
}

// --- fairness ----------------------------------------------------------------

void fair() {
  printf("fair: a holder of 0.5 s, a first waiter with -w 3, then 40 gates with --wait of 0.1 s\n");
  std::string dir = g_tmp + "/quindo";
  for (const Quindo& q : g_quindos) {
    int admitted = 0;
    std::vector<double> at;
    for (int r = 0; r < g_rounds; ++r) {
      std::string name = "fair-" + q.label + "-" + std::to_string(r);
      pid_t holder = start_quiet(Argv({q.path, "--dir", dir, name, "1", "/bin/sleep", "0.5"}));
      pause_s(0.05);
      double t0 = now();
      pid_t first = start_quiet(Argv({q.path, "--dir", dir, "-w", "3", name, "1", "/bin/true"}));
      pause_s(0.05);
      std::vector<pid_t> rest;
      for (int i = 0; i < 40; ++i)
        rest.push_back(start_quiet(Argv({q.path, "--dir", dir, "--wait", name, "1", "/bin/sleep", "0.1"})));
      int st;
      if (waitpid(first, &st, 0) != first) die("waitpid");
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
        ++admitted;
        at.push_back(now() - t0);
      }
      waitpid(holder, nullptr, 0);
      for (pid_t pid : rest) waitpid(pid, nullptr, 0);
    }
    printf("  quindo %-6s first waiter admitted in %d of %d rounds, its command done %.2f s after it "
           "began waiting (median)\n",
           q.label.c_str(), admitted, g_rounds, median(at));
    check(admitted == g_rounds, "the first waiter was not admitted first");
    fflush(stdout);
  }

  const int kTries = 50;
  printf("fair: a holder ends, a waiting gate's command starts: %d times\n", kTries);
  for (const Quindo& q : g_quindos) {
    std::vector<double> gap;
    std::string stamp = g_tmp + "/stamp";
    for (int i = 0; i < kTries; ++i) {
      std::string name = "soon-" + q.label + "-" + std::to_string(i);
      pid_t holder = start_quiet(Argv({q.path, "--dir", dir, name, "1", "/bin/sleep", "0.05"}));
      pause_s(0.02);
      // The waiting gate's command stamps the time it started.
      pid_t waiter = start_quiet(Argv({q.path, "--dir", dir, "--wait", name, "1", g_self, "--stamp", stamp}));
      int st;
      if (waitpid(holder, &st, 0) != holder) die("waitpid");
      double ended = now();
      if (waitpid(waiter, &st, 0) != waiter) die("waitpid");
      FILE* f = fopen(stamp.c_str(), "r");
      double started = 0;
      if (!f || fscanf(f, "%lf", &started) != 1) die("no stamp");
      fclose(f);
      gap.push_back(started - ended);
    }
    printf("  quindo %-6s from the holder's end (as its parent saw it) to the command's start: "
           "median %.2f ms, p90 %.2f ms, max %.2f ms\n",
           q.label.c_str(), median(gap) * 1e3, quantile(gap, 0.9) * 1e3, quantile(gap, 1) * 1e3);
    fflush(stdout);
  }
}

// --- list --------------------------------------------------------------------

// Lines in a file.
int lines_in(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return -1;
  int n = 0;
  for (int c; (c = fgetc(f)) != EOF;) n += c == '\n';
  fclose(f);
  return n;
}

void list_mode() {
  const int kHeld = 1000, kTimes = 21;
  printf("list: quindo --list with %d slots held (by quindo --exec NAME %d sleep), %d runs each\n",
         kHeld, kHeld, kTimes);
  std::string out = g_tmp + "/list.out";
  for (const Quindo& q : g_quindos) {
    std::string name = "bench-list-" + q.label;
    Argv holder({q.path, "--exec", name, std::to_string(kHeld), "/bin/sleep", "600"});
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) die("posix_spawn_file_actions_init");
    for (int fd = 0; fd <= 2; ++fd)
      if (posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0) != 0)
        die("posix_spawn_file_actions_addopen");
    std::vector<pid_t> held;
    for (int i = 0; i < kHeld; ++i) {
      pid_t pid;
      int err = posix_spawn(&pid, holder.ptrs[0], &fa, nullptr, holder.ptrs.data(), environ);
      if (err != 0) {
        errno = err;
        die("cannot start " + holder.line());
      }
      held.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&fa);  // ignored, because it only frees
    // Until every holder has its slot and record: the header and kHeld lines.
    Argv one({q.path, "--list", name});
    int st = 0, shown = 0;
    for (double until = now() + 60; now() < until; usleep(20000)) {
      timed_run(one, &st, out.c_str());
      shown = lines_in(out) - 1;
      if (st == 0 && shown == kHeld) break;
    }
    check(st == 0 && shown == kHeld, "every held slot listed");
    struct Case {
      const char* label;
      Argv argv;
    } cases[] = {
        {"--list NAME", one},
        {"--list --json NAME", Argv({q.path, "--list", "--json", name})},
        {"--list (every name)", Argv({q.path, "--list"})},
    };
    for (const Case& c : cases) {
      std::vector<double> t;
      for (int i = 0; i < kTimes; ++i) {
        t.push_back(timed_run(c.argv, &st, out.c_str()));
        if (st != 0) die(c.argv.line() + " did not end with status 0");
      }
      printf("  quindo %-6s %-20s %7.2f ms (median; %.2f-%.2f)\n", q.label.c_str(), c.label,
             median(t) * 1e3, quantile(t, 0) * 1e3, quantile(t, 1) * 1e3);
    }
    for (pid_t pid : held) kill(pid, SIGKILL);  // ignored, because each is reaped below
    for (pid_t pid : held) {
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    fflush(stdout);
  }
}

// --- lanes -------------------------------------------------------------------

// Writes now() to `file`; false when it could not.
bool write_stamp(const char* file) {
  FILE* f = fopen(file, "w");
  if (!f) return false;
  fprintf(f, "%.9f\n", now());
  return fclose(f) == 0;
}

double read_stamp(const std::string& file) {
  FILE* f = fopen(file.c_str(), "r");
  double t = 0;
  if (!f || fscanf(f, "%lf", &t) != 1) die("no stamp in " + file);
  fclose(f);
  return t;
}

int lane_hold(const char* ready, const char* end, const char* ms_text) {
  int fd = open(ready, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 2;
  close(fd);  // ignored, because it was only made
  pause_s(atof(ms_text) / 1e3);
  return write_stamp(end) ? 0 : 2;
}

// One lane: its rounds one after another. Each hand-over goes to `out` as a
// line of seconds, each refused waiter as a line "refused".
void lane(const Quindo& q, int index, const std::string& out) {
  FILE* f = fopen(out.c_str(), "w");
  if (!f) die(out);
  std::string base = g_tmp + "/lane" + std::to_string(index);
  std::string name = "lane-" + q.label + "-" + std::to_string(index);
  std::string ready = base + ".ready", end = base + ".end", start = base + ".start";
  for (int r = 0; r < g_lane_rounds; ++r) {
    unlink(ready.c_str());  // ignored, because it may not be there
    unlink(start.c_str());
    pid_t holder =
        start_quiet(Argv({q.path, "--exec", name, "1", g_self, "--lane-hold", ready, end, "20"}));
    for (double until = now() + 10; access(ready.c_str(), F_OK) != 0;) {
      if (now() > until) die("a lane's holder never started");
      pause_s(0.0005);
    }
    pid_t waiter = start_quiet(Argv({q.path, "-w", "3", name, "1", g_self, "--stamp", start}));
    int hs, ws;
    if (waitpid(holder, &hs, 0) != holder || waitpid(waiter, &ws, 0) != waiter) die("waitpid");
    if (!WIFEXITED(hs) || WEXITSTATUS(hs) != 0) die("a lane's holder failed");
    if (WIFEXITED(ws) && WEXITSTATUS(ws) == 75) {
      fprintf(f, "refused\n");
    } else if (WIFEXITED(ws) && WEXITSTATUS(ws) == 0) {
      fprintf(f, "%.9f\n", read_stamp(start) - read_stamp(end));
    } else {
      die("a lane's waiter failed");
    }
  }
  if (fclose(f) != 0) die(out);
}

void lanes() {
  const int kLanes = 8;
  long cpus = g_lane_hogs >= 0 ? g_lane_hogs : sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 0) cpus = 1;
  printf("lanes: %d lanes of %d rounds, a holder of 20 ms and a waiter (-w 3) on COUNT 1, "
         "%ld busy loops beside them (%ld CPUs)\n", kLanes, g_lane_rounds, cpus,
         sysconf(_SC_NPROCESSORS_ONLN));
  for (const Quindo& q : g_quindos) {
    fflush(stdout);
    std::vector<pid_t> hogs;
    for (long i = 0; i < cpus; ++i) {
      pid_t pid = fork();
      if (pid < 0) die("fork");
      if (pid == 0) {
        for (volatile unsigned long spin = 0;; spin = spin + 1) {
        }
      }
      hogs.push_back(pid);
    }
    std::vector<pid_t> lane_pids;
    for (int i = 0; i < kLanes; ++i) {
      pid_t pid = fork();
      if (pid < 0) die("fork");
      if (pid == 0) {
        lane(q, i, g_tmp + "/lane" + std::to_string(i) + ".out");
        _exit(0);
      }
      lane_pids.push_back(pid);
    }
    bool lanes_ok = true;
    for (pid_t pid : lane_pids) {
      int st;
      if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) lanes_ok = false;
    }
    for (pid_t pid : hogs) kill(pid, SIGKILL);  // ignored, because each is reaped below
    for (pid_t pid : hogs) waitpid(pid, nullptr, 0);
    if (!lanes_ok) die("a lane failed");
    std::vector<double> handover;
    int refused = 0, slow = 0;
    for (int i = 0; i < kLanes; ++i) {
      std::string out = g_tmp + "/lane" + std::to_string(i) + ".out";
      FILE* f = fopen(out.c_str(), "r");
      if (!f) die(out);
      char line[64];
      while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "refused", 7) == 0) {
          ++refused;
          continue;
        }
        double t = atof(line);
        handover.push_back(t);
        if (t >= 0.1) ++slow;
      }
      fclose(f);
    }
    printf("  quindo %-6s %zu hand-overs: median %.2f ms, p99 %.2f ms, p99.9 %.2f ms, worst %.2f ms;"
           " %d took 100 ms or more; %d waiters refused\n",
           q.label.c_str(), handover.size(), median(handover) * 1e3, quantile(handover, 0.99) * 1e3,
           quantile(handover, 0.999) * 1e3, quantile(handover, 1) * 1e3, slow, refused);
    check(refused == 0, "a waiter was refused while the slot was handed over");
    fflush(stdout);
  }
}

int usage() {
  fprintf(stderr,
          "usage: quindo_posix_bench --baseline PATH --quindo LABEL=PATH [--least-gate PATH]\n"
          "         [--quindo ...] [--against LABEL=PATH ...]\n"
          "         [--pairs N] [--tool-pairs N] [--rounds N] [overhead] [contention] [wait]\n"
          "         [--lane-rounds N] [--lane-hogs N] [cost] [fair] [list] [lanes]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--hold") == 0) return hold(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "--stamp") == 0) return write_stamp(argv[2]) ? 0 : 2;
  if (argc == 5 && strcmp(argv[1], "--lane-hold") == 0) return lane_hold(argv[2], argv[3], argv[4]);
  std::vector<std::string> sections;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--baseline" && has_value) {
      g_baseline = argv[++i];
    } else if ((a == "--quindo" || a == "--against") && has_value) {
      std::string v = argv[++i];
      size_t eq = v.find('=');
      if (eq == std::string::npos) return usage();
      (a == "--quindo" ? g_quindos : g_against).push_back({v.substr(0, eq), v.substr(eq + 1), ""});
    } else if (a == "--least-gate" && has_value && !g_quindos.empty()) {
      g_quindos.back().least = argv[++i];
    } else if (a == "--pairs" && has_value) {
      g_pairs = atoi(argv[++i]);
    } else if (a == "--tool-pairs" && has_value) {
      g_tool_pairs = atoi(argv[++i]);
    } else if (a == "--rounds" && has_value) {
      g_rounds = atoi(argv[++i]);
    } else if (a == "--lane-rounds" && has_value) {
      g_lane_rounds = atoi(argv[++i]);
    } else if (a == "--lane-hogs" && has_value) {
      g_lane_hogs = atoi(argv[++i]);
    } else if (a == "overhead" || a == "contention" || a == "wait" || a == "cost" || a == "fair" ||
               a == "list" || a == "lanes") {
      sections.push_back(a);
    } else {
      return usage();
    }
  }
  if (g_baseline.empty() || g_quindos.empty() || g_pairs < 1 || g_tool_pairs < 1 || g_rounds < 1 ||
      g_lane_rounds < 1)
    return usage();
  if (sections.empty())
    sections = {"overhead", "contention", "wait", "cost", "fair", "list", "lanes"};
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("readlink /proc/self/exe");
  self[n] = 0;
  g_self = self;
  for (Quindo& q : g_quindos) {
    if (q.least.empty()) q.least = g_self.substr(0, g_self.rfind('/') + 1) + "min-gate";
  }

  // A lock folder of our own for the gates (QUINDO_DIR), on tmpfs as
  // /run/quindo is, where root keeps its gates.
  char tmp[] = "/dev/shm/quindo-bench-XXXXXX";
  if (!mkdtemp(tmp)) die("mkdtemp");
  g_tmp = tmp;
  std::string dir = g_tmp + "/quindo";
  if (mkdir(dir.c_str(), 0700) != 0 || setenv("QUINDO_DIR", dir.c_str(), 1) != 0) die(dir);
  signal(SIGPIPE, SIG_IGN);

  for (const std::string& s : sections) {
    if (s == "overhead") overhead();
    if (s == "contention") contention();
    if (s == "wait") wait_mode();
    if (s == "cost") cost();
    if (s == "fair") fair();
    if (s == "list") list_mode();
    if (s == "lanes") lanes();
  }
  std::error_code ec;
  std::filesystem::remove_all(g_tmp, ec);  // ignored, because it is only tidying
  return g_failed ? 1 : 0;
}
