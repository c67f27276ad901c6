// The command the POSIX tests hand to quindo. It does what its arguments
// say, in order, and records what it received:
//
//   report=FILE   write pid, arguments, environment, open descriptors (with
//                 device and inode) and signal dispositions to FILE
//   ready=FILE    create FILE (the test waits for it)
//   sleep=SECS    sleep, e.g. sleep=0.2
//   inside=FILE   count this run as running in FILE (a flock-guarded
//                 "now max" pair) until the recorder ends
//   weight=N      count as N runs in inside= (given before it)
//   stamp=FILE    write CLOCK_MONOTONIC in nanoseconds to FILE
//   grandchild=SECS  leave a background process that sleeps SECS with all
//                 descriptors inherited; its pid goes to FILE from pidfile=
//   pidfile=FILE  where grandchild= writes its pid
//   closefds      close every descriptor above 2 (as sudo does)
//   catch         end with status 100+N on SIGTERM, SIGHUP, SIGUSR1, SIGUSR2,
//                 SIGINT, SIGQUIT
//   tally=FILE    instead, on each of those signals append its number and a
//                 newline to FILE and go on
//   tell-parent=N send signal N to the parent process (quindo)
//   block=N       block signal N
//   as-nobody-one-process  become user nobody (from root), allowed one
//                 process: itself
//   exec PROG ARGS...  replace the recorder by PROG with ARGS (the rest)
//   nocore        write no core file (for raise=)
//   raise=N       raise signal N
//   exit=N        exit with status N (the default is 0)
//   --            the rest are only arguments
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

const char* inside_file = nullptr;
const char* pid_file = nullptr;
int tally_fd = -1;

const int kCatchable[] = {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGINT, SIGQUIT};
int weight = 1;

void sleep_for(const char* secs) {
  double s = atof(secs);
  struct timespec ts = {(time_t)s, (long)((s - (time_t)s) * 1e9)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

const char* disposition(int sig) {
  struct sigaction sa;
  sigaction(sig, nullptr, &sa);
  if (sa.sa_handler == SIG_IGN) return "ignore";
  if (sa.sa_handler == SIG_DFL) return "default";
  return "handler";
}

void report(const char* path, int argc, char** argv) {
  FILE* f = fopen(path, "w");
  if (!f) exit(90);
  fprintf(f, "pid=%ld\n", (long)getpid());
  for (int i = 0; i < argc; ++i) fprintf(f, "arg=%s\n", argv[i]);
  for (char** e = environ; *e; ++e) fprintf(f, "env=%s\n", *e);
  int own = fileno(f);
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat st;
    if (fd == own || fcntl(fd, F_GETFD) < 0 || fstat(fd, &st) != 0) continue;
    fprintf(f, "fd=%d %lu:%lu\n", fd, (unsigned long)st.st_dev, (unsigned long)st.st_ino);
  }
  const int sigs[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE};
  const char* names[] = {"INT", "QUIT", "TERM", "HUP", "USR1", "USR2", "CHLD", "PIPE"};
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int i = 0; i < 8; ++i) {
    fprintf(f, "sig%s=%s%s\n", names[i], disposition(sigs[i]),
            sigismember(&mask, sigs[i]) ? " blocked" : "");
  }
  if (fclose(f) != 0) exit(91);
}

// Adds `delta` to the running count in FILE and keeps the highest seen.
void count_inside(const char* path, int delta) {
  int fd = open(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) exit(92);
  char buf[64] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  long now = 0, max = 0;
  if (n > 0) sscanf(buf, "%ld %ld", &now, &max);
  now += delta;
  if (now > max) max = now;
  int len = snprintf(buf, sizeof buf, "%ld %ld\n", now, max);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, buf, (size_t)len, 0) != len) exit(93);
  close(fd);
}

void on_signal(int sig) { _exit(100 + sig); }

void on_tally(int sig) {
  char line[8];
  int n = snprintf(line, sizeof line, "%d\n", sig);
  if (write(tally_fd, line, (size_t)n) != n) _exit(89);
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* eq = strchr(a, '=');
    const char* v = eq ? eq + 1 : "";
    size_t klen = eq ? (size_t)(eq - a) : strlen(a);
    auto is = [&](const char* k) { return strlen(k) == klen && strncmp(a, k, klen) == 0; };
    if (strcmp(a, "--") == 0) break;
    if (is("report")) {
      report(v, argc, argv);
    } else if (is("ready")) {
      int fd = open(v, O_WRONLY | O_CREAT, 0600);
      if (fd < 0) exit(94);
      close(fd);
    } else if (is("sleep")) {
      sleep_for(v);
    } else if (is("inside")) {
      inside_file = v;
      count_inside(v, weight);
    } else if (is("weight")) {
      weight = atoi(v);
    } else if (is("stamp")) {
      struct timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      FILE* f = fopen(v, "w");
      if (!f) exit(99);
      fprintf(f, "%lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
      if (fclose(f) != 0) exit(99);
    } else if (is("pidfile")) {
      pid_file = v;
    } else if (is("grandchild")) {
      pid_t pid = fork();
      if (pid < 0) exit(95);
      if (pid == 0) {
        sleep_for(v);
        _exit(0);
      }
      if (pid_file) {
        FILE* f = fopen(pid_file, "w");
        if (!f) exit(96);
        fprintf(f, "%ld\n", (long)pid);
        fclose(f);
      }
    } else if (is("closefds")) {
      for (int fd = 3; fd < 1024; ++fd) close(fd);
    } else if (is("catch")) {
      for (int sig : kCatchable) signal(sig, on_signal);
    } else if (is("tally")) {
      tally_fd = open(v, O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (tally_fd < 0) exit(88);
      struct sigaction sa = {};
      sa.sa_handler = on_tally;
      sa.sa_flags = SA_RESTART;
      for (int sig : kCatchable) sigaction(sig, &sa, nullptr);
    } else if (is("tell-parent")) {
      if (kill(getppid(), atoi(v)) != 0) exit(87);
    } else if (is("block")) {
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, atoi(v));
      sigprocmask(SIG_BLOCK, &one, nullptr);
    } else if (is("as-nobody-one-process")) {
      // The limit after the change of user, so that exec still works.
      struct rlimit one = {1, 1};
      if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0) exit(85);
    } else if (is("exec")) {
      execv(argv[i + 1], argv + i + 1);
      exit(86);
    } else if (is("nocore")) {
      struct rlimit rl = {0, 0};
      if (setrlimit(RLIMIT_CORE, &rl) != 0) exit(98);
    } else if (is("raise")) {
      raise(atoi(v));
    } else if (is("exit")) {
      status = atoi(v);
    } else {
      fprintf(stderr, "recorder: unknown step %s\n", a);
      return 97;
    }
  }
  if (inside_file) count_inside(inside_file, -weight);
  return status;
}
