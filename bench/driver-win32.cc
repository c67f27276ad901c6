// quindo_bench.exe: measures quindo.exe from the Windows side. Run by
// scripts/bench under Wine; every figure it prints is a median over repeated
// runs, or a ratio of medians.
//
//   quindo_bench [--quindo PATH] [--pairs N] [--runs N] [--rounds N]
//                [overhead] [path] [memory] [contention]
//
//   overhead    quindo.exe NAME 4 child.exe against baseline.exe child.exe,
//               A B A B for --pairs pairs (default 40): the median, lowest
//               and highest ratio of the two times of a pair
//   path        child.exe found only in the last of 1, 10, 100 and 1000 PATH
//               directories, and not found at all: the time per run of each,
//               --runs runs (default 21), and the cost of one lookup
//   memory      the peak working set of a gated run and of the baseline
//   contention  100 gates started at once on a maximum of 4 around a child
//               that holds 100 ms, --rounds times (default 5): time until
//               all have ended, runs admitted and refused, the most running
//               at once
//
// With no section named, all four run. Each run is timed from just before
// CreateProcessA to the end of the wait for it (QueryPerformanceCounter).
// child.exe and baseline.exe sit next to this program; quindo.exe is taken
// from the folder above unless --quindo names it. Runs get an environment
// block of their own with the PATH of the measure: under Wine a program
// otherwise takes PATH from the registry.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string g_quindo, g_child, g_baseline, g_bench_dir;
LARGE_INTEGER g_frequency;
const char kDefaultPath[] = "C:\\windows\\system32;C:\\windows;C:\\windows\\system32\\wbem";

double now_seconds() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return (double)t.QuadPart / (double)g_frequency.QuadPart;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "quindo_bench: %s (error %lu)\n", what, GetLastError());
  exit(1);
}

// This process's environment with PATH replaced: name=value strings, each
// ended by a zero byte, and one more zero byte at the end.
std::string environment_with_path(const std::string& path) {
  std::string block;
  char* env = GetEnvironmentStringsA();
  for (const char* e = env; e && *e; e += strlen(e) + 1) {
    if (_strnicmp(e, "PATH=", 5) == 0) continue;
    block += e;
    block += '\0';
  }
  if (env) FreeEnvironmentStringsA(env);
  block += "PATH=" + path;
  block += '\0';
  block += '\0';
  return block;
}

struct Run {
  double seconds = 0;
  DWORD exit_code = 0;
  SIZE_T peak_working_set = 0;  ///< when asked for: the largest reading seen
  SIZE_T peak_pagefile = 0;
};

struct Options {
  const std::string* environment = nullptr;
  const char* directory = nullptr;  ///< current directory; null: ours
  HANDLE error = NULL;              ///< standard error; null: ours
  bool sample_memory = false;
};

void sample(HANDLE process, Run* r) {
  PROCESS_MEMORY_COUNTERS pmc;
  memset(&pmc, 0, sizeof pmc);
  pmc.cb = sizeof pmc;
  if (GetProcessMemoryInfo(process, &pmc, sizeof pmc)) {
    r->peak_working_set = std::max(r->peak_working_set, pmc.PeakWorkingSetSize);
    r->peak_pagefile = std::max(r->peak_pagefile, pmc.PeakPagefileUsage);
  }
}

STARTUPINFOA startup_for(const Options& o) {
  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  if (o.error) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = o.error;
  }
  return si;
}

// Starts application with the command line and waits for it, timed.
Run run(const std::string& application, const std::string& command_line,
        const Options& o) {
  std::vector<char> line(command_line.begin(), command_line.end());
  line.push_back('\0');
  STARTUPINFOA si = startup_for(o);
  PROCESS_INFORMATION pi;
  Run r;
  double began = now_seconds();
  if (!CreateProcessA(application.c_str(), line.data(), NULL, NULL,
                      /* inherit handles */ TRUE, 0,
                      o.environment ? (void*)o.environment->data() : NULL,
                      o.directory, &si, &pi))
    die("CreateProcessA failed");
  if (o.sample_memory) {
    while (WaitForSingleObject(pi.hProcess, 5) == WAIT_TIMEOUT) sample(pi.hProcess, &r);
  } else {
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  r.seconds = now_seconds() - began;
  if (o.sample_memory) sample(pi.hProcess, &r);  // once more, after the end
  GetExitCodeProcess(pi.hProcess, &r.exit_code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return r;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string gate_name(const char* what) {
  char name[64];
  snprintf(name, sizeof name, "quindo-bench-%lu-%s", GetCurrentProcessId(), what);
  return name;
}

HANDLE null_device() {
  SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
  HANDLE h = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &sa, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) die("cannot open NUL");
  return h;
}

// --- Gate overhead. ----------------------------------------------------------

void bench_overhead(int pairs) {
  std::string env = environment_with_path(kDefaultPath);
  Options o;
  o.environment = &env;
  o.directory = g_bench_dir.c_str();
  std::string gated = quoted(g_quindo) + " " + gate_name("overhead") + " 4 child.exe";
  // The baseline gets the child's full path, so that it searches for
  // nothing: the least a launcher can do.
  std::string plain = quoted(g_baseline) + " " + quoted(g_child);

  for (int i = 0; i < 3; ++i) {  // warm the caches and the wineserver
    run(g_quindo, gated, o);
    run(g_baseline, plain, o);
  }
  std::vector<double> a, b, ratio;
  for (int i = 0; i < pairs; ++i) {
    Run ra = run(g_quindo, gated, o);
    Run rb = run(g_baseline, plain, o);
    if (ra.exit_code != 0 || rb.exit_code != 0) die("a run of the overhead pairs failed");
    a.push_back(ra.seconds);
    b.push_back(rb.seconds);
    ratio.push_back(ra.seconds / rb.seconds);
  }
  printf("overhead: %d pairs, A = quindo.exe NAME 4 child.exe, B = baseline.exe PATH\\child.exe\n",
         pairs);
  printf("  median A %.2f ms, median B %.2f ms, median A-B %+.2f ms\n",
         median(a) * 1e3, median(b) * 1e3, (median(a) - median(b)) * 1e3);
  printf("  ratio A/B per pair: median %.3f, min %.3f, max %.3f (budget: median <= 1.05)\n",
         median(ratio), *std::min_element(ratio.begin(), ratio.end()),
         *std::max_element(ratio.begin(), ratio.end()));
  fflush(stdout);
}

// --- Cost as PATH grows. -------------------------------------------------------

// A folder of its own at the root of C:, with short names throughout: a
// PATH of 1000 of its folders stays far below the 32767 characters a
// variable may hold.
std::string make_root() {
  char root[MAX_PATH];
  snprintf(root, sizeof root, "C:\\qb%lx", GetCurrentProcessId());
  if (!CreateDirectoryA(root, NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
    die("cannot make the bench folder");
  return root;
}

std::string numbered_dir(const std::string& root, int i) {
  char d[16];
  snprintf(d, sizeof d, "\\d%04d", i);
  return root + d;
}

void bench_path(int runs) {
  static const int kCounts[] = {1, 10, 100, 1000};
  std::string root = make_root();
  for (int i = 1; i <= 1000; ++i) {
    if (!CreateDirectoryA(numbered_dir(root, i).c_str(), NULL) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
      die("cannot make a PATH folder");
  }
  HANDLE quiet = null_device();
  std::string name = gate_name("path");
  struct Row {
    int dirs;
    size_t path_chars;
    double named, found, missing, missing_bare;
  };
  std::vector<Row> rows;

  for (int n : kCounts) {
    std::string path;
    for (int i = 1; i <= n; ++i) path += (i > 1 ? ";" : "") + numbered_dir(root, i);
    std::string env = environment_with_path(path);
    std::string last = numbered_dir(root, n) + "\\child.exe";
    Options o;
    o.environment = &env;
    o.directory = root.c_str();  // holds only the numbered folders
    o.error = quiet;
    std::string head = quoted(g_quindo) + " " + name + " 4 ";
    std::string by_name = head + last;      // no search: the control
    std::string searched = head + "child.exe";
    std::string bare = head + "child";      // .EXE, .BAT, .CMD in turn

    std::vector<double> named, found, missing, missing_bare;
    for (int r = -2; r < runs; ++r) {  // two rounds to warm up, not counted
      if (!CopyFileA(g_child.c_str(), last.c_str(), FALSE)) die("cannot copy child.exe");
      Run a = run(g_quindo, by_name, o);
      Run b = run(g_quindo, searched, o);
      if (!DeleteFileA(last.c_str())) die("cannot remove the copy of child.exe");
      Run c = run(g_quindo, searched, o);
      Run d = run(g_quindo, bare, o);
      if (a.exit_code != 0 || b.exit_code != 0) die("child.exe not run");
      if (c.exit_code != 1 || d.exit_code != 1) die("a missing command was run");
      if (r < 0) continue;
      named.push_back(a.seconds);
      found.push_back(b.seconds);
      missing.push_back(c.seconds);
      missing_bare.push_back(d.seconds);
    }
    rows.push_back({n, path.size(), median(named), median(found), median(missing),
                    median(missing_bare)});
  }
  CloseHandle(quiet);
  for (int i = 1000; i >= 1; --i) RemoveDirectoryA(numbered_dir(root, i).c_str());
  RemoveDirectoryA(root.c_str());

  printf("path: median ms per run of %d; lookups = names tried (current folder, then PATH)\n",
         runs);
  printf("  %5s %6s | %9s | %9s %7s | %9s %7s | %9s %7s\n", "dirs", "chars", "by name",
         "found", "lookups", "missing", "lookups", "bare name", "lookups");
  for (const Row& r : rows) {
    printf("  %5d %6u | %9.2f | %9.2f %7d | %9.2f %7d | %9.2f %7d\n", r.dirs,
           (unsigned)r.path_chars, r.named * 1e3, r.found * 1e3, r.dirs + 1,
           r.missing * 1e3, r.dirs + 1, r.missing_bare * 1e3, 3 * (r.dirs + 1));
  }
  // The search apart from everything else that grows with PATH (every
  // process of a run gets the larger environment): two differences of runs
  // under the same environment, divided by the lookups they differ by.
  //   found - by name:      N more lookups, the same child started
  //   bare name - missing:  2 (N + 1) more lookups, no child started
  // Growth linear in the lookups gives the same cost per lookup at every
  // length; at 1 and 10 folders the differences are within the noise of a
  // process start.
  printf("  microseconds per lookup, same environment:\n");
  for (const Row& r : rows) {
    printf("    %4d dirs: (found - by name) / %d = %6.1f   (bare name - missing) / %d = %6.1f\n",
           r.dirs, r.dirs, (r.found - r.named) / r.dirs * 1e6, 2 * (r.dirs + 1),
           (r.missing_bare - r.missing) / (2 * (r.dirs + 1)) * 1e6);
  }
  // And the whole run, environment included, per added folder.
  printf("  microseconds per added folder, whole run (environment size included):\n");
  for (size_t i = 1; i < rows.size(); ++i) {
    double added = rows[i].dirs - rows[i - 1].dirs;
    printf("    %4d -> %4d dirs: found %6.1f, missing %6.1f, bare name %6.1f\n",
           rows[i - 1].dirs, rows[i].dirs,
           (rows[i].found - rows[i - 1].found) / added * 1e6,
           (rows[i].missing - rows[i - 1].missing) / added * 1e6,
           (rows[i].missing_bare - rows[i - 1].missing_bare) / added * 1e6);
  }
  fflush(stdout);
}

// --- Footprint. --------------------------------------------------------------------

void bench_memory(int runs) {
  std::string env = environment_with_path(kDefaultPath);
  Options o;
  o.environment = &env;
  o.directory = g_bench_dir.c_str();
  o.sample_memory = true;
  std::string gated = quoted(g_quindo) + " " + gate_name("memory") + " 4 child.exe hold 200";
  std::string plain = quoted(g_baseline) + " " + quoted(g_child) + " hold 200";
  std::vector<double> ws_a, ws_b, pf_a, pf_b;
  for (int i = 0; i < runs; ++i) {
    Run a = run(g_quindo, gated, o);
    Run b = run(g_baseline, plain, o);
    if (a.exit_code != 0 || b.exit_code != 0) die("a memory run failed");
    ws_a.push_back((double)a.peak_working_set);
    ws_b.push_back((double)b.peak_working_set);
    pf_a.push_back((double)a.peak_pagefile);
    pf_b.push_back((double)b.peak_pagefile);
  }
  printf("memory: %d runs each, the launcher's own counters (GetProcessMemoryInfo)\n", runs);
  printf("  peak working set: quindo %.0f KiB, baseline %.0f KiB, ratio %.3f\n",
         median(ws_a) / 1024, median(ws_b) / 1024,
         median(ws_b) > 0 ? median(ws_a) / median(ws_b) : 0.0);
  printf("  peak pagefile (private) usage: quindo %.0f KiB, baseline %.0f KiB\n",
         median(pf_a) / 1024, median(pf_b) / 1024);
  fflush(stdout);
}

// --- Contention. -------------------------------------------------------------------

struct RoundResult {
  double all_ended_s, created_s;
  int admitted, refused, most_at_once, failed;
};

RoundResult contention_round(int round, const std::string& root) {
  const int kGates = 100;
  char dir[MAX_PATH];
  snprintf(dir, sizeof dir, "%s\\c%d", root.c_str(), round);
  if (!CreateDirectoryA(dir, NULL)) die("cannot make a log folder");
  char what[16];
  snprintf(what, sizeof what, "c%d", round);
  std::string name = gate_name(what);
  std::string env = environment_with_path(kDefaultPath);

  std::vector<PROCESS_INFORMATION> procs(kGates);
  double created = now_seconds();
  for (int i = 0; i < kGates; ++i) {
    char err_name[MAX_PATH];
    snprintf(err_name, sizeof err_name, "%s\\g%03d.err", dir, i);
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE err = CreateFileA(err_name, GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    if (err == INVALID_HANDLE_VALUE) die("cannot make a stderr file");
    char tail[MAX_PATH + 32];
    snprintf(tail, sizeof tail, " 4 child.exe hold 100 %s g%03d", dir, i);
    std::string cmd = quoted(g_quindo) + " " + name + tail;
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    Options o;
    o.error = err;
    STARTUPINFOA si = startup_for(o);
    // Suspended, so that all of them can be let go at once below.
    if (!CreateProcessA(g_quindo.c_str(), line.data(), NULL, NULL, TRUE, CREATE_SUSPENDED,
                        (void*)env.data(), g_bench_dir.c_str(), &si, &procs[i]))
      die("CreateProcessA failed");
    CloseHandle(err);  // the next gate must not inherit this one's
  }
  double began = now_seconds();
  for (PROCESS_INFORMATION& p : procs) ResumeThread(p.hThread);
  RoundResult res = {0, 0, 0, 0, 0, 0};
  for (PROCESS_INFORMATION& p : procs) {
    if (WaitForSingleObject(p.hProcess, 120000) != WAIT_OBJECT_0) die("a gate did not end");
    DWORD code = 1;
    GetExitCodeProcess(p.hProcess, &code);
    if (code != 0) ++res.failed;
    CloseHandle(p.hThread);
    CloseHandle(p.hProcess);
  }
  double ended = now_seconds();
  res.all_ended_s = ended - began;
  res.created_s = began - created;

  // Admitted: the children that ran. Refused: the gates that said so.
  std::vector<std::pair<LONGLONG, int>> edges;
  for (int i = 0; i < kGates; ++i) {
    char file[MAX_PATH];
    snprintf(file, sizeof file, "%s\\g%03d.run", dir, i);
    HANDLE f = CreateFileA(file, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (f != INVALID_HANDLE_VALUE) {
      LONGLONG t[2];
      DWORD got = 0;
      if (ReadFile(f, t, sizeof t, &got, NULL) && got == sizeof t) {
        ++res.admitted;
        edges.push_back({t[0], +1});
        edges.push_back({t[1], -1});
      }
      CloseHandle(f);
      DeleteFileA(file);
    }
    snprintf(file, sizeof file, "%s\\g%03d.err", dir, i);
    WIN32_FILE_ATTRIBUTE_DATA fa;
    if (GetFileAttributesExA(file, GetFileExInfoStandard, &fa) && fa.nFileSizeLow > 0)
      ++res.refused;
    DeleteFileA(file);
  }
  RemoveDirectoryA(dir);
  // An end and a start at the same reading: the end first.
  std::sort(edges.begin(), edges.end());
  int running = 0;
  for (const auto& e : edges) {
    running += e.second;
    res.most_at_once = std::max(res.most_at_once, running);
  }
  return res;
}

void bench_contention(int rounds) {
  std::string root = make_root();
  std::vector<double> all_ended, created, admitted, refused;
  int most = 0, failed = 0, unaccounted = 0;
  printf("contention: 100 gates at once, maximum 4, child holds 100 ms, %d rounds\n", rounds);
  for (int r = 0; r < rounds; ++r) {
    RoundResult res = contention_round(r, root);
    printf("  round %d: all ended %.0f ms after release (made in %.0f ms), admitted %d,"
           " refused %d, most at once %d\n",
           r + 1, res.all_ended_s * 1e3, res.created_s * 1e3, res.admitted, res.refused,
           res.most_at_once);
    all_ended.push_back(res.all_ended_s);
    created.push_back(res.created_s);
    admitted.push_back(res.admitted);
    refused.push_back(res.refused);
    most = std::max(most, res.most_at_once);
    failed += res.failed;
    if (res.admitted + res.refused != 100) ++unaccounted;
  }
  RemoveDirectoryA(root.c_str());
  printf("  median: all ended %.0f ms, admitted %.0f, refused %.0f; most at once over all"
         " rounds %d (must be <= 4)\n",
         median(all_ended) * 1e3, median(admitted), median(refused), most);
  printf("  gates that failed: %d; rounds where admitted + refused != 100: %d\n", failed,
         unaccounted);
  fflush(stdout);
}

std::string full_path(const std::string& name) {
  char buf[MAX_PATH];
  DWORD n = GetFullPathNameA(name.c_str(), sizeof buf, buf, NULL);
  if (n == 0 || n >= sizeof buf) die("path too long");
  return buf;
}

int usage() {
  fprintf(stderr,
          "usage: quindo_bench [--quindo PATH] [--pairs N] [--runs N] [--rounds N]"
          " [overhead] [path] [memory] [contention]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QueryPerformanceFrequency(&g_frequency);
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(NULL, self, sizeof self);
  if (n == 0 || n >= sizeof self) die("GetModuleFileNameA failed");
  g_bench_dir = self;
  g_bench_dir.resize(g_bench_dir.rfind('\\'));
  g_quindo = full_path(g_bench_dir + "\\..\\quindo.exe");
  g_child = g_bench_dir + "\\child.exe";
  g_baseline = g_bench_dir + "\\baseline.exe";

  int pairs = 40, runs = 21, rounds = 5;
  std::vector<std::string> sections;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--quindo" && has_value) g_quindo = full_path(argv[++i]);
    else if (a == "--pairs" && has_value) pairs = atoi(argv[++i]);
    else if (a == "--runs" && has_value) runs = atoi(argv[++i]);
    else if (a == "--rounds" && has_value) rounds = atoi(argv[++i]);
    else if (a == "overhead" || a == "path" || a == "memory" || a == "contention")
      sections.push_back(a);
    else return usage();
  }
  if (pairs < 1 || runs < 1 || rounds < 1) return usage();
  if (sections.empty()) sections = {"overhead", "path", "memory", "contention"};
  if (GetFileAttributesA(g_quindo.c_str()) == INVALID_FILE_ATTRIBUTES) die("no quindo.exe");

  printf("quindo_bench: %s\n", g_quindo.c_str());
  for (const std::string& s : sections) {
    if (s == "overhead") bench_overhead(pairs);
    if (s == "path") bench_path(runs);
    if (s == "memory") bench_memory(runs < 5 ? runs : 5);
    if (s == "contention") bench_contention(rounds);
  }
  return 0;
}
