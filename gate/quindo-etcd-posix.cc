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
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "etcd/client-posix.h"
#include "etcd/gate-etcd-posix.h"
#include "gate/list-posix.h"
#include "gate/messages-posix.h"
#include "gate/options-posix.h"
#include "gate/status-posix.h"
#include "launch/run-posix.h"
#include "os/slots-posix.h"

extern char** environ;

namespace {

// How long a call may take to reach the cluster, over every endpoint.
constexpr int64_t kReachNs = INT64_C(5) * 1000000000;
constexpr int64_t kDefaultTtl = 10;
constexpr int64_t kDefaultKillAfterNs = INT64_C(5) * 1000000000;

// Set by the signals that end a wait (and by a lost lease, from the
// keeper's thread): every call under way ends.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "g_stop is set from a signal handler");
volatile sig_atomic_t g_signal = 0;

void on_stop_signal(int sig) {
  g_signal = sig;
  g_stop = 1;
}

// Caught rather than ignored: a write to a connection a member has closed
// then fails with EPIPE instead of ending quindo-etcd, and the command,
// started later, has SIGPIPE's default again from exec.
void on_sigpipe(int) {}

// What the lease keeper's loss handler and the main thread share.
struct Run {
  const char* name;
  bool keep;              // --on-loss=keep
  int64_t kill_after_ns;
  EtcdKeeper keeper;
  const EtcdConfig* config;
  EtcdClient* client;
  pthread_mutex_t mu;
  bool started;           // the slots are taken: a loss is a lost slot (under mu)
  std::atomic<bool> lost; // set (under mu, after reason) by the keeper's thread
  char reason[600];
  EtcdError keeper_error;
  bool keeper_failed;
};

// From the keeper's thread, once, when the lease is gone: the main thread
// stops the command, or the wait.
void on_loss(const char* reason, void* ctx) {
  Run* run = (Run*)ctx;
  pthread_mutex_lock(&run->mu);
  run->lost = true;
  snprintf(run->reason, sizeof run->reason, "%s", reason);
  if (run->started) {
    char text[700];
    snprintf(text, sizeof text, "lost its slot (%s)", reason);
    pmsg_failure(run->name, 0, text);
  } else {
    g_stop = 1;  // still waiting: main says why
  }
  pthread_mutex_unlock(&run->mu);
}

void on_lease(const EtcdHeld* held, void* ctx) {
  Run* run = (Run*)ctx;
  if (!etcd_keeper_start(&run->keeper, run->config, run->client, held->lease, held->ttl,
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

// How often the main thread looks whether the keeper has lost the lease
// while the command runs. Only the main thread signals and reaps the
// command, so no signal can reach a pid that was reaped and reused.
constexpr int64_t kLossCheckNs = 100000000;

// Runs the command with the slots held, QUINDO_SLOT and QUINDO_FENCE set,
// and returns quindo's status; when a signal ended the command (or quindo
// before it started), that signal is in *end_signal for quindo to end by
// once the slots are free.
int run_held(Run* run, char** command, const EtcdHeld& held, int* end_signal) {
  // In the command's own environment, built before it starts: quindo's own
  // is not changed while the keeper's thread may read it.
  char fence[40];
  snprintf(fence, sizeof fence, "QUINDO_FENCE=%lld", (long long)held.fence);
  // A signal that came in the wait's last moment still ends the run.
  if (g_signal) {
    *end_signal = g_signal;
    return 128 + g_signal;
  }
  RunRequest request = {};
  request.command = command;
  request.slots = held.slot;
  request.slot_count = (size_t)held.n;
  request.extra_var = fence;
  request.mode = kRunClose;  // the slots are keys: no descriptor to pass
  request.parent_death_signal = true;
  RunChild child;
  RunResult r = run_start(request, &child);
  if (r.end != kRunRunning) return gate_run_status(r, command[0], end_signal);
  int64_t kill_at = 0;  // when SIGKILL follows the SIGTERM of a lost lease
  bool killed = false;
  for (;;) {
    r = run_wait(&child, run->lost ? kLossCheckNs / 10 : kLossCheckNs);
    if (r.end != kRunRunning) break;
    pthread_mutex_lock(&run->mu);
    bool lost = run->lost;
    pthread_mutex_unlock(&run->mu);
    if (!lost || run->keep || killed) continue;
    if (!kill_at) {
      kill(child.pid, SIGTERM);  // ignored, because it may have just ended
      kill_at = etcd_now_ns() + run->kill_after_ns;
    } else if (etcd_now_ns() >= kill_at) {
      kill(child.pid, SIGKILL);  // ignored, as above
      killed = true;
    }
  }
  return gate_run_status(r, command[0], end_signal);
}

// Reads the record a run wrote as its slots' value (make_record) into *h,
// its command's words into *words (each ended by a zero byte): false when
// the value is no such record (not JSON, a field missing or of another
// type, or out of range), and then *h tells nothing of the holder. `rec`
// gets the parsed record, which h's strings point into.
bool read_record(const EtcdSlotKey& key, json_t** rec, ListHolder* h, ListText* words) {
  json_error_t je;
  *rec = key.value ? json_loadb(key.value, key.value_len, 0, &je) : nullptr;
  const json_t* r = *rec;
  const json_t* host = json_object_get(r, "host");
  const json_t* pid = json_object_get(r, "pid");
  const json_t* user = json_object_get(r, "user");
  const json_t* count = json_object_get(r, "count");
  const json_t* slots = json_object_get(r, "slots");
  const json_t* start = json_object_get(r, "start_unix");
  const json_t* command = json_object_get(r, "command");
  if (!json_is_string(host) || !json_is_string(user) || !json_is_integer(pid) ||
      json_integer_value(pid) <= 0 || !json_is_integer(count) ||
      json_integer_value(count) <= 0 || json_integer_value(count) > INT32_MAX ||
      !json_is_integer(slots) || json_integer_value(slots) <= 0 ||
      json_integer_value(slots) > json_integer_value(count) || !json_is_integer(start) ||
      json_integer_value(start) < 0 || !json_is_array(command)) {
    return false;
  }
  size_t i;
  const json_t* w;
  json_array_foreach(command, i, w) {
    if (!json_is_string(w)) return false;
    text_add(words, json_string_value(w), strlen(json_string_value(w)) + 1);
  }
  h->known = true;
  h->host = json_string_value(host);
  h->pid = h->quindo_pid = json_integer_value(pid);
  h->user = json_string_value(user);
  h->count = (int32_t)json_integer_value(count);
  h->slots = (int32_t)json_integer_value(slots);
  h->start_known = true;
  h->started_unix = json_integer_value(start);
  h->command = words->failed ? nullptr : words->p ? words->p : "";
  h->command_len = words->failed ? 0 : words->len;
  return true;
}

// Hands one held slot to the listing: the record's fields, or the slot alone
// when its value is not a record.
void list_held(Listing* l, const EtcdSlotKey& key) {
  ListHolder lh = {};
  ListText words = {};
  json_t* rec = nullptr;
  if (!read_record(key, &rec, &lh, &words)) lh = ListHolder{};
  lh.slot = key.slot;
  listing_holder(l, &lh);
  json_decref(rec);
  free(words.p);
}

// Says why a call to the cluster failed: what the cluster said, or that it
// could not be reached.
void report_call_failure(const char* name, const EtcdConfig* config, const EtcdError& error) {
  if (error.code) {
    char text[700];
    snprintf(text, sizeof text, "etcd: %s", error.text);
    pmsg_failure(name, 0, text);
  } else {
    report_unreachable(name, config, error);
  }
}

// --list: every held slot under the prefix (or NAME's), as the local gate
// lists its own (gate/list-posix.h); the host is the one each run recorded.
int list(const EtcdConfig* config, EtcdClient* c, const char* prefix, const char* name,
         bool json) {
  char enc[kMaxEncodedName + 1];
  if (name) {
    if (!pmsg_name_checked(name)) return kExitOwnFailure;
    name_encode(name, enc, sizeof enc);
  }
  EtcdError error;
  EtcdSlotKey* held = nullptr;
  size_t n = 0;
  EtcdResult r = etcd_authenticate(c, etcd_now_ns() + kReachNs, &error);
  if (r == kEtcdOk) {
    r = etcd_list_slots(c, prefix, name ? enc : nullptr, etcd_now_ns() + kReachNs, &held, &n,
                        &error);
  }
  if (r != kEtcdOk) {
    report_call_failure(name ? name : "", config, error);
    return kExitOwnFailure;
  }
  Listing l;
  listing_begin(&l, json, name != nullptr);
  if (name) listing_name(&l, name);
  for (size_t i = 0; i < n; ++i) {
    if (!name && (i == 0 || strcmp(held[i].enc, held[i - 1].enc) != 0)) {
      char decoded[kMaxEncodedName + 1];
      name_decode(held[i].enc, decoded, sizeof decoded);
      listing_name(&l, decoded);
    }
    list_held(&l, held[i]);
  }
  etcd_slot_keys_free(held, n);
  return listing_end(&l);
}

int gate_main(int argc, char** argv) {
  Options o;
  int done = gate_command_line(argc, argv, &o);
  if (done >= 0) return done;
  if (!o.etcd) {
    pmsg_usage_error("quindo-etcd needs --etcd or QUINDO_ETCD", nullptr, nullptr);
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
  struct sigaction pipe_action = {};
  pipe_action.sa_handler = on_sigpipe;
  pipe_action.sa_flags = SA_RESTART;
  sigemptyset(&pipe_action.sa_mask);
  struct sigaction pipe_old;
  if (sigaction(SIGPIPE, nullptr, &pipe_old) != 0 ||
      (pipe_old.sa_handler != SIG_IGN && sigaction(SIGPIPE, &pipe_action, nullptr) != 0)) {
    pmsg_failure("sigaction", errno, nullptr);
    return kExitOwnFailure;
  }
  EtcdClient client;
  EtcdError error;
  if (!etcd_client_open(&config, &client, &error)) {
    pmsg_failure("--etcd", 0, error.text);
    return kExitOwnFailure;
  }
  if (o.action == kActionList) return list(&config, &client, prefix, o.name, o.json);

  int32_t count;
  if (!count_read(o.count, &count)) {
    pmsg_bad_count(o.count, options_wait_slip(o));
    return kExitOwnFailure;
  }
  // As locally: the option itself is at most kMaxSlotsOption.
  static_assert(kEtcdMaxSlots >= kMaxSlotsOption, "the most slots -s allows must fit");
  int32_t k = o.slots;
  if (k > count) {
    pmsg_slots_over(o.slots_text, count);
    return kExitOwnFailure;
  }
  if (!pmsg_name_checked(o.name)) return kExitOwnFailure;
  char enc[kMaxEncodedName + 1];
  name_encode(o.name, enc, sizeof enc);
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
  int err = pthread_mutex_init(&run.mu, nullptr);
  if (err != 0) {
    pmsg_failure("pthread_mutex_init", err, nullptr);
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
        else pmsg_slots_short(o.name, k, count, held.free_seen);
      }
      return o.conflict_exit_code;
    case kTakeOthersWait:
      if (!o.quiet) pmsg_others_waiting(o.name, count);
      return o.conflict_exit_code;
    case kTakeStopped:
      return run_end_like(g_signal ? g_signal : SIGTERM);
    case kTakeLost:
      pmsg_failure(o.name, 0, "lost its place in the queue (the lease expired)");
      return kExitOwnFailure;
    case kTakeFailed:
      report_call_failure(o.name, &config, error);
      return kExitOwnFailure;
  }

  client.stop = nullptr;
  pthread_mutex_lock(&run.mu);
  bool lost_already = run.lost;
  run.started = true;
  pthread_mutex_unlock(&run.mu);
  if (lost_already) {
    // Lost between the take and now: nothing has run yet.
    char text[700];
    snprintf(text, sizeof text, "lost its slot (%s)", run.reason);
    pmsg_failure(o.name, 0, text);
    etcd_keeper_stop(&run.keeper);
    return kExitOwnFailure;
  }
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
  return end_signal ? run_end_like(end_signal) : status;
}

}  // namespace

int main(int argc, char** argv) {
  int status = gate_main(argc, argv);
  // Every output has been written or flushed by now; the destructors of
  // OpenSSL and the other libraries would only add time to every run.
  _exit(status);
}
