// quindo-etcd: the etcd mode of the POSIX quindo, one gate across machines.
// quindo runs it, with its own command line, when --etcd or QUINDO_ETCD is
// given; it is never run through PATH.
//
//   quindo --etcd=ENDPOINTS [OPTIONS] NAME COUNT COMMAND [ARGUMENTS...]
//   quindo --etcd=ENDPOINTS --list [NAME]
//
// The slots are keys on the cluster under a lease of the run's own
// (etcd/gate-etcd-posix.h). While the command runs, a thread keeps the
// lease alive; when the command ends the lease is revoked, which frees the
// slots before quindo exits. A lease that is lost (the cluster says it is
// gone, or does not answer for its TTL) may already have let another run
// in: by default the command is then stopped (SIGTERM, SIGKILL after
// --kill-after) and quindo exits with 125.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <curl/curl.h>

#include "etcd/client-posix.h"
#include "etcd/gate-etcd-posix.h"
#include "gate/messages-posix.h"
#include "gate/options-posix.h"
#include "launch/run-posix.h"
#include "os/slots.h"

extern char** environ;

namespace {

// How long a call may take to reach the cluster, over every endpoint.
constexpr int64_t kReachNs = INT64_C(5) * 1000000000;
constexpr int64_t kDefaultTtl = 10;
constexpr int64_t kDefaultKillAfterNs = INT64_C(5) * 1000000000;

// Set by the signals that end a wait (and by a lost lease): every call
// under way ends.
volatile int g_stop = 0;
volatile sig_atomic_t g_signal = 0;

void on_stop_signal(int sig) {
  g_signal = sig;
  g_stop = 1;
}

// What the lease keeper's loss handler and the main thread share.
struct Run {
  const char* name;
  bool keep;              // --on-loss=keep
  int64_t kill_after_ns;
  EtcdKeeper keeper;
  const EtcdConfig* config;
  EtcdClient* client;
  pthread_mutex_t mu;
  pthread_cond_t cv;
  pid_t child;            // 0 until the command has started
  bool child_done;        // it has ended (not yet reaped when set)
  bool lost;
  char reason[600];
  EtcdError keeper_error;
  bool keeper_failed;
};

void say(const char* name, const char* fmt, long long a, long long b, long long c) {
  char text[256];
  snprintf(text, sizeof text, fmt, a, b, c);
  pmsg_failure(name, 0, text);
}

// From the keeper's thread, once, when the lease is gone.
void on_loss(const char* reason, void* ctx) {
  Run* run = (Run*)ctx;
  pthread_mutex_lock(&run->mu);
  run->lost = true;
  snprintf(run->reason, sizeof run->reason, "%s", reason);
  if (!run->child) {
    // Still waiting: the wait ends, and main says why.
    g_stop = 1;
    pthread_mutex_unlock(&run->mu);
    return;
  }
  char text[700];
  snprintf(text, sizeof text, "lost its slot (%s)", reason);
  pmsg_failure(run->name, 0, text);
  if (!run->keep && !run->child_done) {
    kill(run->child, SIGTERM);  // ignored, because it may have just ended
    int64_t until = etcd_now_ns() + run->kill_after_ns;
    struct timespec ts = {(time_t)(until / 1000000000), (long)(until % 1000000000)};
    while (!run->child_done && pthread_cond_timedwait(&run->cv, &run->mu, &ts) != ETIMEDOUT) {
    }
    if (!run->child_done) kill(run->child, SIGKILL);  // ignored, as above
  }
  pthread_mutex_unlock(&run->mu);
}

void on_lease(const EtcdHeld* held, void* ctx) {
  Run* run = (Run*)ctx;
  if (!etcd_keeper_start(&run->keeper, run->config, run->client->token, held->lease, held->ttl,
                         on_loss, run, &run->keeper_error)) {
    run->keeper_failed = true;
    g_stop = 1;
  }
}

// The run's record, the value of its slot keys: who holds them, where and
// since when. Malloc'd JSON text, or null.
char* make_record(const char* name, int32_t count, int32_t k, char** command) {
  char host[256];
  if (gethostname(host, sizeof host) != 0) snprintf(host, sizeof host, "?");
  host[sizeof host - 1] = '\0';
  const struct passwd* pw = getpwuid(geteuid());
  char user[64];
  if (pw) snprintf(user, sizeof user, "%s", pw->pw_name);
  else snprintf(user, sizeof user, "%u", (unsigned)geteuid());
  time_t now = time(nullptr);
  char start[64];
  struct tm tm;
  if (!localtime_r(&now, &tm) || strftime(start, sizeof start, "%Y-%m-%dT%H:%M:%S%z", &tm) == 0) {
    start[0] = '\0';
  }
  json_t* argv = json_array();
  for (char** a = command; a && *a; ++a) json_array_append_new(argv, json_string(*a));
  json_t* r = json_pack("{s:s, s:s, s:I, s:s, s:s, s:I, s:o, s:i, s:i}", "name", name, "host",
                        host, "pid", (json_int_t)getpid(), "user", user, "start", start,
                        "start_unix", (json_int_t)now, "command", argv, "slots", (int)k,
                        "count", (int)count);
  char* text = r ? json_dumps(r, JSON_COMPACT) : nullptr;
  json_decref(r);
  return text;
}

void report_unreachable(const char* name, const EtcdConfig* config, const EtcdError& error) {
  char text[1200];
  snprintf(text, sizeof text, "cannot reach the etcd cluster at %s: %s", config->endpoints,
           error.text);
  pmsg_failure(name, 0, text);
}

// Ends quindo by signal `sig`, as its command was ended; returns only when
// that cannot be done.
int die_like(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);  // ignored: fails only for SIGKILL, SIGSTOP
  struct rlimit rl;
  if (getrlimit(RLIMIT_CORE, &rl) == 0) {
    rl.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &rl);  // ignored, because a core is only untidy
  }
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  if (sigprocmask(SIG_UNBLOCK, &one, nullptr) == 0) raise(sig);
  return 128 + sig;
}

// The command's environment: quindo's, with QUINDO_SLOT and QUINDO_FENCE.
char** command_environment(const EtcdHeld& held, char* slot_var, size_t slot_size,
                           char* fence_var) {
  size_t n = 0;
  while (environ[n]) ++n;
  char** env = (char**)malloc((n + 3) * sizeof *env);
  if (!env) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    if (strncmp(environ[i], "QUINDO_SLOT=", 12) == 0) continue;
    if (strncmp(environ[i], "QUINDO_FENCE=", 13) == 0) continue;
    env[o++] = environ[i];
  }
  size_t len = (size_t)snprintf(slot_var, slot_size, "QUINDO_SLOT=");
  for (int32_t i = 0; i < held.n && len < slot_size; ++i) {
    len += (size_t)snprintf(slot_var + len, slot_size - len, i ? ",%d" : "%d", held.slot[i]);
  }
  sprintf(fence_var, "QUINDO_FENCE=%lld", (long long)held.fence);
  env[o++] = slot_var;
  env[o++] = fence_var;
  env[o] = nullptr;
  return env;
}

struct Start {
  char** env;
  const sigset_t* mask;
  bool default_int, default_quit;
  pid_t parent;
  pid_t pid;
};

// Starts one file in a child. On Linux the child gets SIGTERM when quindo
// dies (kill -9 included), so that a killed gate, whose slots come free
// when its lease runs out, does not leave its command running beside the
// next holder.
int attempt_start(const char* path, char** argv, void* ctx) {
  Start* s = (Start*)ctx;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return errno;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    // Results ignored, because the child can report only the exec.
    if (s->default_int) sigaction(SIGINT, &dfl, nullptr);
    if (s->default_quit) sigaction(SIGQUIT, &dfl, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != s->parent) _exit(127);  // quindo died before prctl
    sigprocmask(SIG_SETMASK, s->mask, nullptr);
    execve(path, argv, s->env);
    int error = errno;
    ssize_t w = write(pipefd[1], &error, sizeof error);
    (void)w;
    _exit(127);
  }
  int error = pid < 0 ? errno : 0;
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    return error;
  }
  ssize_t got;
  while ((got = read(pipefd[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(pipefd[0]);
  if (got == (ssize_t)sizeof error) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  s->pid = pid;
  return 0;
}

// The signals passed on to the command while it runs.
const int kForwarded[] = {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};

// Runs the command with the slots held and returns quindo's status; when a
// signal ended the command (or quindo before it started), that signal is in
// *end_signal for quindo to end by once the slots are free.
int run_held(Run* run, char** command, const EtcdHeld& held, int* end_signal) {
  char slot_var[kEtcdMaxSlots * 11 + 16];
  char fence_var[48];
  char** env = command_environment(held, slot_var, sizeof slot_var, fence_var);
  if (!env) {
    pmsg_failure(run->name, ENOMEM, nullptr);
    return kExitOwnFailure;
  }
  struct sigaction ign = {}, dfl = {}, old_int, old_quit;
  ign.sa_handler = SIG_IGN;
  dfl.sa_handler = SIG_DFL;
  // The stop handlers of the wait go; interrupts from the terminal reach the
  // command, and quindo outlives them to free the slots.
  bool was_int = false, was_quit = false;
  if (sigaction(SIGINT, &ign, &old_int) != 0 || sigaction(SIGQUIT, &ign, &old_quit) != 0 ||
      sigaction(SIGCHLD, &dfl, nullptr) != 0 || sigaction(SIGTERM, &dfl, nullptr) != 0 ||
      sigaction(SIGHUP, &dfl, nullptr) != 0) {
    pmsg_failure("sigaction", errno, nullptr);
    return kExitOwnFailure;
  }
  was_int = old_int.sa_handler == SIG_IGN;
  was_quit = old_quit.sa_handler == SIG_IGN;
  sigset_t handled, old_mask;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  for (int sig : kForwarded) sigaddset(&handled, sig);
  if (sigprocmask(SIG_BLOCK, &handled, &old_mask) != 0) {
    pmsg_failure("sigprocmask", errno, nullptr);
    return kExitOwnFailure;
  }
  // A signal that came during the wait's last moment still ends the run.
  if (g_signal) {
    *end_signal = g_signal;
    return 128 + g_signal;
  }

  Start s = {env, &old_mask, !was_int, !was_quit, getpid(), -1};
  pthread_mutex_lock(&run->mu);
  int err = run_search(command, attempt_start, &s);
  if (err == 0) run->child = s.pid;
  bool lost = run->lost;
  pthread_mutex_unlock(&run->mu);
  free(env);
  if (err != 0) {
    pmsg_not_started(command[0], err);
    return run_failure_status(err);
  }
  if (lost && !run->keep) {
    // Lost between the take and the start: the loss handler saw no child.
    kill(s.pid, SIGTERM);  // ignored, because it may have just ended
  }
  int status = 0;
  for (;;) {
    int sig = 0;
    err = sigwait(&handled, &sig);
    if (err != 0) {
      pmsg_failure("sigwait", err, nullptr);
      return kExitOwnFailure;
    }
    if (sig != SIGCHLD) {
      kill(s.pid, sig);  // ignored, because the command may have just ended
      continue;
    }
    // Seen ended first and reaped after, so that the loss handler never
    // signals a pid that was reaped and given to another process.
    siginfo_t info = {};
    if (waitid(P_PID, (id_t)s.pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      pmsg_failure("waitid", errno, nullptr);
      return kExitOwnFailure;
    }
    if (info.si_pid != s.pid) continue;
    pthread_mutex_lock(&run->mu);
    run->child_done = true;
    pthread_cond_signal(&run->cv);
    pthread_mutex_unlock(&run->mu);
    while (waitpid(s.pid, &status, 0) < 0) {
      if (errno != EINTR) {
        pmsg_failure("waitpid", errno, nullptr);
        return kExitOwnFailure;
      }
    }
    break;
  }
  if (WIFSIGNALED(status)) {
    *end_signal = WTERMSIG(status);
    return 128 + *end_signal;
  }
  return WEXITSTATUS(status);
}

// --list: every held slot under the prefix (or NAME's), one line each.
int list(const EtcdConfig* config, EtcdClient* c, const char* prefix, const char* name) {
  char enc[kMaxEncodedName + 1];
  char base[4096];
  if (name) {
    if (name_encode(name, enc, sizeof enc) > kMaxEncodedName) {
      pmsg_failure("", 0, "name too long");
      return kExitOwnFailure;
    }
    snprintf(base, sizeof base, "%s%s/", prefix, enc);
  } else {
    snprintf(base, sizeof base, "%s", prefix);
  }
  size_t len = strlen(base);
  char end[4096];
  memcpy(end, base, len + 1);
  if (len) end[len - 1] = (char)(end[len - 1] + 1);
  EtcdError error;
  EtcdResult r = etcd_authenticate(c, etcd_now_ns() + kReachNs, &error);
  json_t* reply = nullptr;
  if (r == kEtcdOk) {
    json_t* req = json_pack("{s:o, s:o}", "key", etcd_json_bytes(base, len), "range_end",
                            len ? etcd_json_bytes(end, len) : etcd_json_bytes("\0", 1));
    r = etcd_call(c, "/v3/kv/range", req, &reply, etcd_now_ns() + kReachNs, &error);
  }
  if (r != kEtcdOk) {
    report_unreachable(name ? name : "", config, error);
    return kExitOwnFailure;
  }
  char line[8192];
  size_t n = (size_t)snprintf(line, sizeof line, "%-20s %5s %-20s %8s %-10s %-24s %s\n", "NAME",
                              "SLOT", "HOST", "PID", "USER", "START", "COMMAND");
  if (fwrite(line, 1, n, stdout) != n) return kExitOwnFailure;
  size_t i;
  json_t* kv;
  json_array_foreach(json_object_get(reply, "kvs"), i, kv) {
    size_t klen = 0, vlen = 0;
    char* key = etcd_unbase64(json_string_value(json_object_get(kv, "key")), &klen);
    const char* v64 = json_string_value(json_object_get(kv, "value"));
    char* value = v64 ? etcd_unbase64(v64, &vlen) : nullptr;
    const char* slot = key ? strstr(key + strlen(prefix), "/slot/") : nullptr;
    json_error_t je;
    json_t* rec = value ? json_loadb(value, vlen, 0, &je) : nullptr;
    if (slot && rec) {
      n = (size_t)snprintf(line, sizeof line, "%-20s %5s %-20s %8lld %-10s %-24s",
                           json_string_value(json_object_get(rec, "name")), slot + 6,
                           json_string_value(json_object_get(rec, "host")),
                           (long long)json_integer_value(json_object_get(rec, "pid")),
                           json_string_value(json_object_get(rec, "user")),
                           json_string_value(json_object_get(rec, "start")));
      size_t j;
      json_t* a;
      json_array_foreach(json_object_get(rec, "command"), j, a) {
        if (n < sizeof line) {
          n += (size_t)snprintf(line + n, sizeof line - n, " %s", json_string_value(a));
        }
      }
      if (n >= sizeof line - 1) n = sizeof line - 2;
      line[n++] = '\n';
      if (fwrite(line, 1, n, stdout) != n) return kExitOwnFailure;
    }
    json_decref(rec);
    free(key);
    free(value);
  }
  json_decref(reply);
  return fflush(stdout) == 0 ? 0 : kExitOwnFailure;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  options_read(argc, argv, &o);
  switch (o.action) {
    case kActionHelp:
      return pmsg_help() ? 0 : kExitOwnFailure;
    case kActionVersion:
      return pmsg_version() ? 0 : kExitOwnFailure;
    case kActionUsage:
      pmsg_usage_error(o.error, options_error_subject(o));
      return kExitOwnFailure;
    case kActionRun:
    case kActionList:
      break;
  }
  options_use_etcd(&o, o.etcd ? o.etcd : getenv("QUINDO_ETCD"));
  if (o.action == kActionUsage || !o.etcd) {
    pmsg_usage_error(o.etcd ? o.error : "quindo-etcd needs --etcd or QUINDO_ETCD",
                     o.etcd ? options_error_subject(o) : nullptr);
    return kExitOwnFailure;
  }
  EtcdConfig config = {o.etcd, o.cacert, o.cert, o.key, o.user, nullptr};
  if (o.user) {
    config.password = getenv("QUINDO_ETCD_PASSWORD");
    if (!config.password) {
      pmsg_failure(o.user, 0, "--user needs the password in QUINDO_ETCD_PASSWORD");
      return kExitOwnFailure;
    }
  }
  const char* prefix = o.etcd_prefix ? o.etcd_prefix : "quindo/";
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != 0) {
    pmsg_failure("", 0, "curl cannot start");
    return kExitOwnFailure;
  }
  EtcdClient client;
  EtcdError error;
  if (!etcd_client_open(&config, &client, &error)) {
    pmsg_failure("--etcd", 0, error.text);
    return kExitOwnFailure;
  }
  if (o.action == kActionList) return list(&config, &client, prefix, o.name);

  int32_t count;
  if (!count_read(o.count, &count)) {
    pmsg_bad_count(o.count);
    return kExitOwnFailure;
  }
  int32_t k = 1;
  if (o.slots && (!count_read(o.slots, &k) || k > count || k > kEtcdMaxSlots)) {
    pmsg_usage_error("invalid --slots (1 to COUNT, at most 1024)", o.slots);
    return kExitOwnFailure;
  }
  if (!*o.name) {
    pmsg_failure("", 0, "empty name");
    return kExitOwnFailure;
  }
  char enc[kMaxEncodedName + 1];
  if (name_encode(o.name, enc, sizeof enc) > kMaxEncodedName) {
    pmsg_failure("", 0, "name too long");
    return kExitOwnFailure;
  }
  char* record = make_record(o.name, count, k, o.command);
  EtcdGate gate;
  if (!record || !etcd_gate_init(&gate, &client, prefix, enc)) {
    pmsg_failure(o.name, ENOMEM, nullptr);
    return kExitOwnFailure;
  }
  gate.count = count;
  gate.k = k;
  gate.ttl = o.ttl ? o.ttl : kDefaultTtl;
  gate.reach_ns = kReachNs;
  gate.record = record;

  // Until the command starts, these signals end a wait (and any call under
  // way) so that the run's keys are removed before quindo goes.
  struct sigaction stop = {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  static const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (int sig : kStopSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) {
      pmsg_failure("sigaction", errno, nullptr);
      return kExitOwnFailure;
    }
    // A signal ignored at start stays ignored.
    if (old.sa_handler != SIG_IGN && sigaction(sig, &stop, nullptr) != 0) {
      pmsg_failure("sigaction", errno, nullptr);
      return kExitOwnFailure;
    }
  }
  client.stop = &g_stop;

  Run run = {};
  run.name = o.name;
  run.keep = o.on_loss_keep;
  run.kill_after_ns = o.kill_after_ns >= 0 ? o.kill_after_ns : kDefaultKillAfterNs;
  run.config = &config;
  run.client = &client;
  pthread_mutex_init(&run.mu, nullptr);
  pthread_condattr_t ca;
  if (pthread_condattr_init(&ca) != 0 || pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) != 0 ||
      pthread_cond_init(&run.cv, &ca) != 0) {
    pmsg_failure("pthread_cond_init", 0, "failed");
    return kExitOwnFailure;
  }

  EtcdHeld held;
  EtcdTake t = etcd_authenticate(&client, etcd_now_ns() + kReachNs, &error) == kEtcdOk
                   ? etcd_gate_take(&gate, o.wait_ns, &held, on_lease, &run, &error)
                   : (g_stop ? kTakeStopped : kTakeFailed);
  if (t != kTakeTaken) {
    // The keeper goes first: a keep-alive after the revoke would read as a
    // lost lease.
    etcd_keeper_stop(&run.keeper);
    client.stop = nullptr;  // the revoke goes out even after a stop
    EtcdError ignored;      // a lease not revoked runs out by itself
    if (held.lease && !run.lost) etcd_gate_release(&gate, &held, &ignored);
  }
  if (run.keeper_failed) {
    pmsg_failure(o.name, 0, run.keeper_error.text);
    return kExitOwnFailure;
  }
  if (run.lost) {
    char text[700];
    snprintf(text, sizeof text, "lost its place in the queue (%s)", run.reason);
    pmsg_failure(o.name, 0, text);
    return kExitOwnFailure;
  }
  switch (t) {
    case kTakeTaken:
      break;
    case kTakeBusy:
      if (!o.quiet) {
        if (k == 1) pmsg_no_slot(o.name, count);
        else say(o.name, "%lld of %lld slots needed, %lld free", k, count, held.free_seen);
      }
      return o.conflict_exit_code;
    case kTakeOthersWait:
      if (!o.quiet) say(o.name, "others are waiting for its %lld slots", count, 0, 0);
      return o.conflict_exit_code;
    case kTakeStopped:
      return die_like(g_signal ? g_signal : SIGTERM);
    case kTakeFailed:
      if (error.code) {
        char text[700];
        snprintf(text, sizeof text, "etcd: %s", error.text);
        pmsg_failure(o.name, 0, text);
      } else {
        report_unreachable(o.name, &config, error);
      }
      return kExitOwnFailure;
  }

  client.stop = nullptr;
  int end_signal = 0;
  int status = run_held(&run, o.command, held, &end_signal);
  etcd_keeper_stop(&run.keeper);
  // A lost lease has nothing left to revoke, and a cluster that did not
  // answer for its TTL would only make quindo wait once more.
  EtcdError release_error;
  if (!run.lost && !etcd_gate_release(&gate, &held, &release_error)) {
    char text[700];
    snprintf(text, sizeof text, "could not free its slots, they come free within %lld s (%s)",
             (long long)held.ttl, release_error.text);
    pmsg_failure(o.name, 0, text);
  }
  if (run.lost && !run.keep) return kExitOwnFailure;
  return end_signal ? die_like(end_signal) : status;
}
