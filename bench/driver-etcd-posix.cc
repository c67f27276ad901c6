// quindo_etcd_bench: measures the etcd mode of quindo against `etcdctl lock`
// on a real 3-member cluster on this machine (tests/etcd/cluster.h, the same
// cluster the tests start). Run by `scripts/bench etcd`.
//
//   quindo_etcd_bench [--quindo PATH] [--against PATH] [--runs N] [--rounds N]
//
//   per run    N rounds (default 100), each one run of every kind in a
//              rotating order: `etcdctl lock NAME /bin/true` (the baseline),
//              `quindo --etcd=ENDPOINTS NAME 1 /bin/true`, and a refused
//              `quindo --etcd=ENDPOINTS NAME2 1 /bin/true` while another
//              quindo holds NAME2's one slot. Median and p90 of each, and
//              each quindo median against the baseline's (goals: a gated run
//              at most 0.5 of it, a refusal at most 0.25). With --against,
//              another quindo's gated and refused runs in the same rotation,
//              for a side-by-side look at a change.
//   hand-over  64 contenders started at once, their command /bin/true:
//              `quindo --etcd --wait NAME 4` and `etcdctl lock NAME`, in
//              turn, --rounds times (default 3). Admissions per second: 64
//              over the time from the first start to the last end.
//   memory     the peak resident size (VmHWM) of a gate while its command
//              (/bin/sleep 1) runs: the sum over the gate's processes, the
//              command left out; the same for `etcdctl lock`.
//   paused     the gated run with every member healthy, then with one
//              member (a follower, so that no election follows) SIGSTOPped
//              and first in the endpoint list: medians, and the one against
//              the other (goal: at most 1.2).
//   saturation runs per second of `quindo --etcd NAME 1000000 /bin/true`
//              with 64 gates always under way (as one ends the next
//              starts), 2,000 runs.
//   requests   the requests the members took per gated run and per refused
//              run, by kind (etcd's grpc_server_msg_received_total, summed
//              over the members, before and after 50 runs of each).
//   keepalive  keep-alive requests per second per 1,000 holders at the
//              default TTL: 40 holders for 10 s (from 4 s after they took
//              their slots), counted the same way.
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

void per_run(const std::string& quindo, const std::string& against, int runs, const Argv& env) {
  printf("per run: %d rounds, each kind once a round in a rotating order\n", runs);
  Argv lock = lock_argv("bench-lock", {"/bin/true"});
  std::vector<Argv> kinds = {lock};
  pid_t& holder = g_holder;
  if (!quindo.empty()) {
    kinds.push_back(gate_argv(quindo, {}, "bench-gate", "1", {"/bin/true"}));
    kinds.push_back(gate_argv(quindo, {}, "bench-refused", "1", {"/bin/true"}));
    if (!against.empty()) {
      kinds.push_back(gate_argv(against, {}, "bench-gate", "1", {"/bin/true"}));
      kinds.push_back(gate_argv(against, {}, "bench-refused", "1", {"/bin/true"}));
    }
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
  const int expected[] = {0, 0, 75, 0, 75};
  int failures[] = {0, 0, 0, 0, 0};
  const char* labels[] = {"etcdctl lock", "gated", "refused", "gated (--against)",
                          "refused (--against)"};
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
  if (!against.empty()) {
    row("--against: gated", t[3], base, 0);
    row("--against: refused", t[4], base, 0);
  }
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

// The number of gRPC messages each kind of request has brought the members,
// summed over them: etcd's grpc_server_msg_received_total, by grpc_method.
// The JSON gateway passes every request on to its member's gRPC server.
std::vector<std::pair<std::string, double>> requests_so_far() {
  std::vector<std::pair<std::string, double>> out;
  for (int i = 0; i < EtcdCluster::kMembers; ++i) {
    EtcdctlResult r = EtcdCluster::RunProgram({QUINDO_CURL_BINARY, "-sf", g_cluster->url(i) +
                                               "/metrics"}, {}, 10000);
    if (!r.ok()) die("cannot read member " + std::to_string(i) + "'s metrics: " + r.describe());
    const std::string key = "grpc_server_msg_received_total{";
    for (size_t at = r.out.find(key); at != std::string::npos; at = r.out.find(key, at + 1)) {
      size_t end = r.out.find('\n', at);
      std::string line = r.out.substr(at, end - at);
      size_t m = line.find("grpc_method=\"");
      size_t close = line.rfind('}');
      if (m == std::string::npos || close == std::string::npos) continue;
      m += 13;
      std::string method = line.substr(m, line.find('"', m) - m);
      double v = atof(line.c_str() + close + 1);
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == method; });
      if (it == out.end()) out.push_back({method, v});
      else it->second += v;
    }
  }
  return out;
}

// after - before, by kind, those that moved, as "Range 1.00, Txn 1.00" per `per`.
std::string requests_between(const std::vector<std::pair<std::string, double>>& before,
                             const std::vector<std::pair<std::string, double>>& after,
                             double per, double* total) {
  std::string text;
  *total = 0;
  for (const auto& a : after) {
    double b = 0;
    for (const auto& p : before) {
      if (p.first == a.first) b = p.second;
    }
    double d = (a.second - b) / per;
    if (d < 0.005) continue;
    char buf[96];
    snprintf(buf, sizeof buf, "%s%s %.2f", text.empty() ? "" : ", ", a.first.c_str(), d);
    text += buf;
    *total += d;
  }
  return text.empty() ? "none" : text;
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

// --- paused member ------------------------------------------------------------

// A gated run's median over `runs` runs with the endpoint list `endpoints`.
std::vector<double> gated_runs(const std::string& quindo, const std::string& endpoints, int runs,
                               const Argv& env) {
  Argv a({quindo, "--etcd=" + endpoints, "bench-paused", "1", "/bin/true"});
  std::vector<double> t;
  int failures = 0;
  for (int i = -3; i < runs; ++i) {
    int st;
    double s = timed(a, env, &st);
    if (exit_code(st) != 0) {
      if (++failures <= 3) printf("    RUN FAILED: ended with %d: %s\n", exit_code(st), last_err().c_str());
      g_failed = true;
    }
    if (i >= 0) t.push_back(s);
  }
  return t;
}

void paused(const std::string& quindo, int runs, const Argv& env) {
  printf("paused member: %d gated runs healthy, then %d with one member SIGSTOPped, first in the list\n",
         runs, runs);
  if (quindo.empty()) {
    printf("  not built\n");
    return;
  }
  int leader = g_cluster->WaitForLeader();
  if (leader < 0) die("no leader: " + g_cluster->error());
  int p = (leader + 1) % EtcdCluster::kMembers;
  std::string endpoints = g_cluster->url(p);
  for (int i = 0; i < EtcdCluster::kMembers; ++i) {
    if (i != p) endpoints += "," + g_cluster->url(i);
  }
  std::vector<double> healthy = gated_runs(quindo, endpoints, runs, env);
  if (!g_cluster->Pause(p)) die("pause: " + g_cluster->error());
  std::vector<double> stopped = gated_runs(quindo, endpoints, runs, env);
  if (!g_cluster->Resume(p)) die("resume: " + g_cluster->error());
  if (!g_cluster->WaitHealthy(p)) die("the paused member did not come back: " + g_cluster->error());
  row("all healthy", healthy, 0, 0);
  double ratio = quantile(stopped, 0.5) / quantile(healthy, 0.5);
  row("first member paused", stopped, 0, 0);
  printf("  %-34s %.2f of all healthy  goal <= 1.20: %s\n", "paused / healthy", ratio,
         ratio <= 1.2 ? "met" : "NOT MET");
  fflush(stdout);
}

// --- saturation ----------------------------------------------------------------

// Runs `total` copies of argv, `width` of them under way at every moment;
// the seconds it took. Counts those that did not end with status 0.
double pool(const Argv& a, const Argv& env, int width, int total, int* failed) {
  double t0 = now();
  int started = 0, running = 0;
  while (started < total || running > 0) {
    while (running < width && started < total) {
      spawn(a, env);
      ++started, ++running;
    }
    int st;
    pid_t w = wait(&st);
    if (w < 0) {
      if (errno == EINTR) continue;
      die(std::string("wait: ") + strerror(errno));
    }
    --running;
    if (exit_code(st) != 0) ++*failed;
  }
  return now() - t0;
}

void saturation(const std::string& quindo, const Argv& env) {
  const int width = 64, total = 2000;
  printf("saturation: %d runs of a no-op command, %d gates under way at every moment, COUNT 1000000\n",
         total, width);
  if (quindo.empty()) {
    printf("  not built\n");
    return;
  }
  int failed = 0;
  double s = pool(gate_argv(quindo, {}, "bench-saturation", "1000000", {"/bin/true"}), env, width,
                  total, &failed);
  printf("  %-34s %7.1f runs/s (%d runs in %.2f s)\n", "quindo --etcd NAME 1000000", total / s,
         total, s);
  if (failed) {
    printf("    RUNS FAILED: %d did not end with status 0\n", failed);
    g_failed = true;
  }
  fflush(stdout);
}

// --- requests per run ----------------------------------------------------------

void requests(const std::string& quindo, const Argv& env) {
  const int runs = 50;
  printf("requests: what the members took per run, by kind, over %d runs of each\n", runs);
  if (quindo.empty()) {
    printf("  not built\n");
    return;
  }
  Argv gated = gate_argv(quindo, {}, "bench-requests", "1", {"/bin/true"});
  Argv refused = gate_argv(quindo, {}, "bench-requests-refused", "1", {"/bin/true"});
  pid_t holder = g_holder =
      spawn(gate_argv(quindo, {}, "bench-requests-refused", "1", {"/bin/sleep", "3600"}), env);
  double until = now() + 10;
  while (g_cluster->Count("quindo/bench-requests-refused/slot/") != 1) {
    if (now() > until) die("the holder of bench-requests-refused never took its slot");
    struct timespec ts = {0, 10 * 1000000L};
    nanosleep(&ts, nullptr);
  }
  struct {
    const char* label;
    const Argv* argv;
    int expected;
  } kinds[] = {{"gated run", &gated, 0}, {"refused run", &refused, 75}};
  for (const auto& k : kinds) {
    auto before = requests_so_far();
    for (int i = 0; i < runs; ++i) {
      int st;
      timed(*k.argv, env, &st);
      if (exit_code(st) != k.expected) g_failed = true;
    }
    double total;
    std::string text = requests_between(before, requests_so_far(), runs, &total);
    printf("  %-34s %.2f requests: %s\n", k.label, total, text.c_str());
  }
  if (kill(holder, SIGTERM) != 0) die(std::string("kill: ") + strerror(errno));
  reap(holder);
  g_holder = -1;
  fflush(stdout);
}

// --- keep-alives ---------------------------------------------------------------

void keepalives(const std::string& quindo, const Argv& env) {
  const int holders = 40;
  const double window = 10;
  printf("keepalive: %d holders at the default TTL, keep-alives counted over %.0f s\n", holders,
         window);
  if (quindo.empty()) {
    printf("  not built\n");
    return;
  }
  std::vector<pid_t> pids;
  for (int i = 0; i < holders; ++i) {
    pids.push_back(spawn(gate_argv(quindo, {}, "bench-keepalive", std::to_string(holders),
                                   {"/bin/sleep", "3600"}), env));
  }
  double until = now() + 20;
  while (g_cluster->Count("quindo/bench-keepalive/slot/") != holders) {
    if (now() > until) die("the keep-alive holders never all took their slots");
    struct timespec ts = {0, 50 * 1000000L};
    nanosleep(&ts, nullptr);
  }
  // Past the first keep-alive of each (at a third of the TTL), whose first
  // call goes to two members at once: the steady rate from then on.
  struct timespec settle = {4, 0};
  while (nanosleep(&settle, &settle) != 0 && errno == EINTR) {
  }
  auto before = requests_so_far();
  double t0 = now();
  struct timespec ts = {(time_t)window, 0};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  auto after = requests_so_far();
  double took = now() - t0;
  double kept = 0;
  for (const auto& a : after) {
    if (a.first != "LeaseKeepAlive") continue;
    kept = a.second;
    for (const auto& b : before) {
      if (b.first == a.first) kept -= b.second;
    }
  }
  for (pid_t p : pids) {
    if (kill(p, SIGTERM) != 0) die(std::string("kill: ") + strerror(errno));
  }
  for (pid_t p : pids) reap(p);
  printf("  %-34s %7.1f keep-alives/s per 1,000 holders (%.0f in %.1f s from %d)\n",
         "quindo --etcd, TTL 10 s", kept / took / holders * 1000, kept, took, holders);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string quindo, against;
  int runs = 100, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quindo" && i + 1 < argc) {
      quindo = argv[++i];
    } else if (a == "--against" && i + 1 < argc) {
      against = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: quindo_etcd_bench [--quindo PATH] [--against PATH] [--runs N] "
                      "[--rounds N]\n");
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
  per_run(quindo, against, runs, env);
  hand_over(quindo, rounds, env);
  memory(quindo, env);
  paused(quindo, runs, env);
  saturation(quindo, env);
  requests(quindo, env);
  keepalives(quindo, env);
  cluster.Stop();
  return g_failed ? 1 : 0;
}
