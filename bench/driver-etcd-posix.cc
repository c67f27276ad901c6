// quindo_etcd_bench: measures the etcd mode of quindo against `etcdctl lock`
// on a real 3-member cluster on this machine (tests/etcd/cluster.h, the same
// cluster the tests start). Run by `scripts/bench etcd`.
//
//   quindo_etcd_bench [--quindo PATH] [--runs N] [--rounds N]
//
//   per run    N rounds (default 100), each one run of every kind in a
//              rotating order: `etcdctl lock NAME /bin/true` (the baseline),
//              `quindo --etcd=ENDPOINTS NAME 1 /bin/true`, and a refused
//              `quindo --etcd=ENDPOINTS NAME2 1 /bin/true` while another
//              quindo holds NAME2's one slot. Median and p90 of each, and
//              each quindo median against the baseline's (goals: a gated run
//              at most 0.5 of it, a refusal at most 0.25).
//   hand-over  64 contenders started at once, their command /bin/true:
//              `quindo --etcd --wait NAME 4` and `etcdctl lock NAME`, in
//              turn, --rounds times (default 3). Admissions per second: 64
//              over the time from the first start to the last end.
//   memory     the peak resident size (VmHWM) of a gate while its command
//              (/bin/sleep 1) runs: the sum over the gate's processes, the
//              command left out; the same for `etcdctl lock`.
//
// Without --quindo, or when that quindo has no etcd helper beside it
// (quindo-etcd), the quindo rows say "not built" and the etcdctl rows still
// run. The members and their data are removed at the end. Exits 1 when a run
// ends otherwise than it should (a gated run not 0, a refusal not 75).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/measure-posix.h"
#include "tests/etcd/cluster.h"

namespace {

EtcdCluster* g_cluster = nullptr;
pid_t g_holder = -1;  // the gate that holds the refused runs' slot
std::vector<std::string> g_env;  // etcdctl's, and the gates'
bool g_failed = false;

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "quindo_etcd_bench: %s\n", what.c_str());
  if (g_holder > 0) kill(g_holder, SIGTERM);  // ignored: it may have ended
  if (g_cluster) g_cluster->Stop();
  exit(1);
}

struct Argv {
  std::vector<std::string> words;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {}
  // Made afresh for each use: a moved short string takes its characters
  // along, so pointers kept beside the words would dangle.
  std::vector<char*> ptrs() const {
    std::vector<char*> p;
    for (const std::string& s : words) p.push_back(const_cast<char*>(s.c_str()));
    p.push_back(nullptr);
    return p;
  }
};

// Where the timed runs write their standard error: emptied before each, read
// when one fails.
int g_err_fd = -1;

// Starts argv with the bench's environment, its input and output on
// /dev/null, its standard error into g_err_fd when `keep_err`.
pid_t spawn(const Argv& a, const Argv& env, bool keep_err = false) {
  std::vector<char*> ap = a.ptrs(), ep = env.ptrs();
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) die("posix_spawn_file_actions_init");
  for (int fd = 0; fd <= 2; ++fd) {
    int err = fd == 2 && keep_err
                  ? posix_spawn_file_actions_adddup2(&fa, g_err_fd, 2)
                  : posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    if (err != 0) die("posix_spawn_file_actions_add...");
  }
  pid_t pid;
  int err = posix_spawn(&pid, ap[0], &fa, nullptr, ap.data(), ep.data());
  posix_spawn_file_actions_destroy(&fa);  // ignored, because it only frees
  if (err != 0) die("cannot start " + a.words[0] + ": " + strerror(err));
  return pid;
}

int reap(pid_t pid) {
  int st;
  while (waitpid(pid, &st, 0) != pid) {
    if (errno != EINTR) die(std::string("waitpid: ") + strerror(errno));
  }
  return st;
}

// The seconds one run of argv took, spawn to reap; *st its wait status.
double timed(const Argv& a, const Argv& env, int* st) {
  if (ftruncate(g_err_fd, 0) != 0 || lseek(g_err_fd, 0, SEEK_SET) != 0) die("ftruncate");
  double t0 = now();
  *st = reap(spawn(a, env, true));
  return now() - t0;
}

// What the last timed run wrote on standard error.
std::string last_err() {
  std::string s;
  char buf[512];
  ssize_t n = pread(g_err_fd, buf, sizeof buf, 0);
  if (n > 0) s.assign(buf, (size_t)n);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

int exit_code(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

Argv lock_argv(const std::string& name, const std::vector<std::string>& command) {
  std::vector<std::string> args = {"lock", name};
  args.insert(args.end(), command.begin(), command.end());
  return Argv(g_cluster->EtcdctlArgv(args));
}

Argv gate_argv(const std::string& quindo, const std::vector<std::string>& options,
               const std::string& name, const std::string& count,
               const std::vector<std::string>& command) {
  std::vector<std::string> w = {quindo, "--etcd=" + g_cluster->endpoints()};
  w.insert(w.end(), options.begin(), options.end());
  w.push_back(name);
  w.push_back(count);
  w.insert(w.end(), command.begin(), command.end());
  return Argv(w);
}

void row(const char* label, const std::vector<double>& t, double base, double goal) {
  double m = quantile(t, 0.5);
  printf("  %-34s median %6.2f ms  p90 %6.2f ms", label, m * 1e3, quantile(t, 0.9) * 1e3);
  if (base > 0) {
    printf("  %.3f of etcdctl lock", m / base);
    if (goal > 0) printf("  goal <= %.2f: %s", goal, m / base <= goal ? "met" : "NOT MET");
  }
  printf("\n");
  fflush(stdout);
}

// --- per run -------------------------------------------------------------------

void per_run(const std::string& quindo, int runs, const Argv& env) {
  printf("per run: %d rounds, each kind once a round in a rotating order\n", runs);
  Argv lock = lock_argv("bench-lock", {"/bin/true"});
  std::vector<Argv> kinds = {lock};
  pid_t& holder = g_holder;
  if (!quindo.empty()) {
    kinds.push_back(gate_argv(quindo, {}, "bench-gate", "1", {"/bin/true"}));
    kinds.push_back(gate_argv(quindo, {}, "bench-refused", "1", {"/bin/true"}));
    // The holder of the refused runs' one slot, held until the end. It
    // waits: a first refused run may yet take the slot before it.
    holder = spawn(gate_argv(quindo, {"--wait"}, "bench-refused", "1", {"/bin/sleep", "3600"}), env);
    int st = 0;
    double deadline = now() + 10;
    while (exit_code(st) != 75) {
      if (now() > deadline) die("the holder of bench-refused never took its slot: " + last_err());
      int hst;
      if (waitpid(holder, &hst, WNOHANG) == holder) {
        die("the holder of bench-refused ended with " + std::to_string(exit_code(hst)));
      }
      timed(kinds[2], env, &st);
    }
  }
  std::vector<std::vector<double>> t(kinds.size());
  const int expected[] = {0, 0, 75};
  int failures[] = {0, 0, 0};
  const char* labels[] = {"etcdctl lock", "gated", "refused"};
  for (int round = -3; round < runs; ++round) {  // three rounds to warm up
    for (size_t k = 0; k < kinds.size(); ++k) {
      size_t which = (k + (size_t)(round + 3)) % kinds.size();
      int st;
      double s = timed(kinds[which], env, &st);
      if (exit_code(st) != expected[which]) {
        if (++failures[which] <= 3) {  // the first few say why; the rest are counted
          printf("    RUN FAILED: %s ended with %d, not %d: %s\n", kinds[which].words[0].c_str(),
                 exit_code(st), expected[which], last_err().c_str());
        }
        g_failed = true;
      }
      if (round >= 0) t[which].push_back(s);
    }
  }
  for (size_t k = 0; k < kinds.size(); ++k) {
    if (failures[k]) printf("    %s: %d of %d runs failed\n", labels[k], failures[k], runs + 3);
  }
  if (holder > 0) {
    if (kill(holder, SIGTERM) != 0) die(std::string("kill: ") + strerror(errno));
    reap(holder);
    holder = -1;
  }
  double base = quantile(t[0], 0.5);
  row("etcdctl lock NAME /bin/true", t[0], 0, 0);
  if (quindo.empty()) {
    printf("  %-34s not built\n  %-34s not built\n", "quindo --etcd NAME 1 /bin/true",
           "quindo --etcd, refused");
    return;
  }
  row("quindo --etcd NAME 1 /bin/true", t[1], base, 0.5);
  row("quindo --etcd, refused", t[2], base, 0.25);
}

// --- hand-over -----------------------------------------------------------------

// Starts `n` copies of argv at once and returns the seconds until the last
// ended; counts those that did not end with status 0.
double crowd(const Argv& a, const Argv& env, int n, int* failed) {
  std::vector<pid_t> pids;
  double t0 = now();
  for (int i = 0; i < n; ++i) pids.push_back(spawn(a, env));
  for (pid_t p : pids) {
    if (exit_code(reap(p)) != 0) ++*failed;
  }
  return now() - t0;
}

void hand_over(const std::string& quindo, int rounds, const Argv& env) {
  const int n = 64;
  printf("hand-over: %d contenders at once, command /bin/true, %d rounds in turn\n", n, rounds);
  std::vector<double> lock_rate, gate_rate;
  int lock_failed = 0, gate_failed = 0;
  for (int r = 0; r < rounds; ++r) {
    std::string name = "bench-handover-" + std::to_string(r);
    lock_rate.push_back(n / crowd(lock_argv(name, {"/bin/true"}), env, n, &lock_failed));
    if (!quindo.empty()) {
      Argv g = gate_argv(quindo, {"--wait"}, name, "4", {"/bin/true"});
      gate_rate.push_back(n / crowd(g, env, n, &gate_failed));
    }
  }
  printf("  %-34s %7.1f hand-overs/s (median; %.1f-%.1f)\n", "etcdctl lock NAME",
         quantile(lock_rate, 0.5), quantile(lock_rate, 0), quantile(lock_rate, 1));
  if (quindo.empty()) {
    printf("  %-34s not built\n", "quindo --etcd --wait NAME 4");
  } else {
    printf("  %-34s %7.1f admissions/s (median; %.1f-%.1f), %.2f of etcdctl lock\n",
           "quindo --etcd --wait NAME 4", quantile(gate_rate, 0.5), quantile(gate_rate, 0),
           quantile(gate_rate, 1), quantile(gate_rate, 0.5) / quantile(lock_rate, 0.5));
  }
  if (lock_failed || gate_failed) {
    printf("    RUNS FAILED: %d etcdctl lock, %d quindo did not end with status 0\n",
           lock_failed, gate_failed);
    g_failed = true;
  }
  fflush(stdout);
}

// --- memory --------------------------------------------------------------------

std::string slurp(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return "";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// The processes of the tree under `pid` (itself included).
void tree(pid_t pid, std::vector<pid_t>* out) {
  out->push_back(pid);
  std::string kids = slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
  const char* p = kids.c_str();
  char* end;
  for (long k = strtol(p, &end, 10); end != p; k = strtol(p, &end, 10)) {
    tree((pid_t)k, out);
    p = end;
  }
}

// VmHWM of `pid` in KiB, 0 when it is gone or is the command (/bin/sleep).
long hwm_kib(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::string comm = slurp(proc + "/comm");
  if (comm == "sleep\n") return 0;
  std::string status = slurp(proc + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : atol(status.c_str() + at + 6);
}

// The largest sum of VmHWM over the tree under a started argv, the command
// left out, read every 10 ms until it ends.
long peak_kib(const Argv& a, const Argv& env) {
  pid_t pid = spawn(a, env);
  long most = 0;
  for (;;) {
    int st;
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) die(std::string("waitpid: ") + strerror(errno));
    std::vector<pid_t> procs;
    tree(pid, &procs);
    long sum = 0;
    for (pid_t p : procs) sum += hwm_kib(p);
    most = std::max(most, sum);
    struct timespec ts = {0, 10 * 1000000L};
    nanosleep(&ts, nullptr);
  }
  return most;
}

void memory(const std::string& quindo, const Argv& env) {
  printf("memory: peak resident size (VmHWM) while the command (/bin/sleep 1) runs, the command left out\n");
  long lock = peak_kib(lock_argv("bench-memory", {"/bin/sleep", "1"}), env);
  printf("  %-34s %6ld KiB\n", "etcdctl lock NAME", lock);
  if (quindo.empty()) {
    printf("  %-34s not built\n", "quindo --etcd NAME 1");
    return;
  }
  long gate = peak_kib(gate_argv(quindo, {}, "bench-memory", "1", {"/bin/sleep", "1"}), env);
  printf("  %-34s %6ld KiB\n", "quindo --etcd NAME 1", gate);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string quindo;
  int runs = 100, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quindo" && i + 1 < argc) {
      quindo = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: quindo_etcd_bench [--quindo PATH] [--runs N] [--rounds N]\n");
      return 2;
    }
  }
  // The etcd mode is a helper beside quindo; without it the rows say so.
  if (!quindo.empty()) {
    std::string helper = quindo.substr(0, quindo.rfind('/') + 1) + "quindo-etcd";
    if (access(quindo.c_str(), X_OK) != 0 || access(helper.c_str(), X_OK) != 0) {
      printf("quindo: %s not built: the quindo rows are left out\n", helper.c_str());
      quindo.clear();
    }
  }
  signal(SIGPIPE, SIG_IGN);
  g_err_fd = memfd_create("quindo-etcd-bench-err", MFD_CLOEXEC);
  if (g_err_fd < 0) die(std::string("memfd_create: ") + strerror(errno));
  EtcdCluster cluster;
  g_cluster = &cluster;
  double t0 = now();
  if (!cluster.Start()) die("the cluster did not start: " + cluster.error());
  printf("cluster: 3 members on loopback, plain http, heartbeat %d ms, election %d ms, "
         "data in %s; up in %.1f s\n", cluster.options().heartbeat_ms,
         cluster.options().election_ms, cluster.dir().c_str(), now() - t0);
  fflush(stdout);
  Argv env(cluster.EtcdctlEnv());
  per_run(quindo, runs, env);
  hand_over(quindo, rounds, env);
  memory(quindo, env);
  cluster.Stop();
  return g_failed ? 1 : 0;
}
