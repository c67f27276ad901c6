#include "etcd/gate-etcd-posix.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "os/admission-posix.h"
#include "os/slots-posix.h"

namespace {

// A watch is opened again after this long, on whichever member answers: a
// member that stops answering (paused, cut off) must not hold a waiter for
// longer than this. Re-opening costs one read and no write.
constexpr int64_t kWatchRearmNs = INT64_C(10) * 1000000000;

// What one range read of NAME's keys says.
struct View {
  int64_t revision;
  int32_t held[kEtcdMaxSlots + 1];  // the lowest held indices, ascending...
  int32_t n_held;                   // ...up to kEtcdMaxSlots + 1 of them
  bool truncated;                   // more are held than `held` shows
  int64_t held_total;               // how many below COUNT
  int64_t waiters;
  bool own_wait_key;                // the run's own wait key is there
  // Slot keys under the run's own lease: put by a take whose answer was
  // lost (the request was sent again and found them). Not in `held`.
  int32_t own[kEtcdMaxSlots];
  int32_t n_own;
  int64_t own_revision;             // their create revision: the take's
};

// BASE + tail, malloc'd.
char* key_of(const char* base, const char* tail) {
  size_t a = strlen(base), b = strlen(tail);
  char* k = (char*)malloc(a + b + 1);
  if (!k) return nullptr;
  memcpy(k, base, a);
  memcpy(k + a, tail, b + 1);
  return k;
}

// The end of the range of every key that starts with `prefix` (which ends
// in '/'): the same with its last byte one higher ('0').
char* range_end_of(const char* prefix) {
  char* e = strdup(prefix);
  if (e) e[strlen(e) - 1] = (char)(e[strlen(e) - 1] + 1);
  return e;
}

json_t* bytes(const char* s) { return etcd_json_bytes(s, strlen(s)); }

// A key of a range answer over the keys under `base`, decoded (malloc'd);
// null when it is not a base64 string or not under `base`, as no answer to
// the range asked for can hold.
char* key_under(const char* base, const json_t* kv) {
  size_t len = 0, base_len = strlen(base);
  char* key = etcd_unbase64(json_string_value(json_object_get(kv, "key")), &len);
  if (key && (len < base_len || memcmp(key, base, base_len) != 0 || strlen(key) != len)) {
    free(key);
    key = nullptr;
  }
  return key;
}

char* kv_key(const EtcdGate* g, const json_t* kv) { return key_under(g->base, kv); }

// The list of keys of a range answer (`range`, read at `revision`) in
// *kvs, null when it has none; kEtcdError when the answer does not have
// the form of one.
EtcdResult range_keys(const EtcdClient* c, const json_t* range, int64_t revision,
                      const json_t** kvs, EtcdError* error) {
  *kvs = json_object_get(range, "kvs");
  if (revision <= 0) return etcd_bad_answer(c, "no revision", error);
  if (!json_is_object(range) || (*kvs && !json_is_array(*kvs))) {
    return etcd_bad_answer(c, "no list of keys", error);
  }
  return kEtcdOk;
}

// The index of a slot key from its tail after BASE, "slot/<i>"; -1 when
// it is no slot key.
int64_t slot_of(const char* tail) {
  if (strncmp(tail, "slot/", 5) != 0) return -1;
  char* end = nullptr;
  long long idx = strtoll(tail + 5, &end, 10);
  return end != tail + 5 && !*end && idx >= 0 ? idx : -1;
}

bool oom(EtcdError* error) {
  error->code = 0;
  snprintf(error->text, sizeof error->text, "out of memory");
  return false;
}

// Reads a range answer of NAME's keys into *v. Keys under `own_lease` (0:
// none yet) are the run's own: its wait key, and the slots of a take whose
// answer was lost. kEtcdError when the answer does not have the form of
// one (a revision, a list of keys under BASE).
EtcdResult view_read(const EtcdGate* g, const json_t* range, int64_t revision, int64_t own_lease,
                     View* v, EtcdError* error) {
  memset(v, 0, sizeof *v);
  v->revision = revision;
  size_t base_len = strlen(g->base);
  const json_t* kvs;
  EtcdResult r = range_keys(g->client, range, revision, &kvs, error);
  if (r != kEtcdOk) return r;
  size_t i;
  const json_t* kv;
  json_array_foreach(kvs, i, kv) {
    char* key = kv_key(g, kv);
    if (!key) return etcd_bad_answer(g->client, "a key outside the range asked for", error);
    const char* tail = key + base_len;
    int64_t idx = slot_of(tail);
    if (idx >= 0) {
      bool own = own_lease && etcd_json_int(kv, "lease") == own_lease;
      if (idx < g->count && own) {
        if (v->n_own < kEtcdMaxSlots) v->own[v->n_own++] = (int32_t)idx;
        v->own_revision = etcd_json_int(kv, "create_revision");
      } else if (idx < g->count) {
        ++v->held_total;
        // Keys come sorted as bytes ("10" before "2"): kept in order here,
        // the lowest ones when there are more than fit.
        const int32_t cap = kEtcdMaxSlots + 1;
        if (v->n_held == cap) {
          v->truncated = true;
          if ((int32_t)idx > v->held[cap - 1]) {
            free(key);
            continue;
          }
          --v->n_held;
        }
        int32_t j = v->n_held++;
        while (j > 0 && v->held[j - 1] > (int32_t)idx) {
          v->held[j] = v->held[j - 1];
          --j;
        }
        v->held[j] = (int32_t)idx;
      }
    } else if (strncmp(tail, "wait/", 5) == 0) {
      if (own_lease && etcd_json_int(kv, "lease") == own_lease) {
        v->own_wait_key = true;
      } else {
        ++v->waiters;
      }
    }
    free(key);
  }
  return kEtcdOk;
}

// The lowest K free indices below COUNT into held->slot; false when fewer
// than K are free. Only the first K + n_held indices can matter.
bool choose(const EtcdGate* g, const View* v, EtcdHeld* held) {
  int64_t free_total = (int64_t)g->count - v->held_total;
  held->free_seen = free_total > INT32_MAX ? INT32_MAX : (int32_t)free_total;
  if (free_total < g->k) return false;
  held->n = 0;
  int32_t j = 0;
  // Past the highest index it knows of, a truncated view cannot tell free
  // from held: such a run waits, or is refused, as if none were free.
  int64_t limit = v->truncated ? v->held[v->n_held - 1] : g->count;
  for (int64_t i = 0; i < limit && held->n < g->k; ++i) {
    while (j < v->n_held && v->held[j] < i) ++j;
    if (j < v->n_held && v->held[j] == i) continue;
    held->slot[held->n++] = (int32_t)i;
  }
  return held->n == g->k;
}

// A range request over every key of NAME, keys only.
json_t* name_range(const EtcdGate* g) {
  char* end = range_end_of(g->base);
  json_t* r = end ? json_pack("{s:o, s:o, s:b}", "key", bytes(g->base), "range_end",
                              bytes(end), "keys_only", 1)
                  : nullptr;
  free(end);
  return r;
}

EtcdResult read_view(const EtcdGate* g, View* v, EtcdError* error) {
  json_t* req = name_range(g);
  if (!req) return oom(error), kEtcdError;
  json_t* reply = nullptr;
  EtcdResult r = etcd_call(g->client, "/v3/kv/range", req, &reply,
                           etcd_now_ns() + g->reach_ns, error);
  if (r != kEtcdOk) return r;
  r = view_read(g, reply, etcd_json_int(json_object_get(reply, "header"), "revision"), 0, v,
                error);
  json_decref(reply);
  return r;
}

// Grants the run's lease. Sent again after a lost answer, or hedged, a
// grant makes a second lease that nothing is ever put under, which runs
// out after its TTL: harmless. (A lease ID of the run's own choosing would
// make the grant idempotent, but a late copy could then grant that ID again
// after the run has revoked it, and a late take put a slot under it.)
EtcdResult grant(const EtcdGate* g, EtcdHeld* held, EtcdError* error) {
  json_t* reply = nullptr;
  EtcdResult r = etcd_call(g->client, "/v3/lease/grant",
                           json_pack("{s:o}", "TTL", etcd_json_int_string(g->ttl)), &reply,
                           etcd_now_ns() + g->reach_ns, error);
  if (r != kEtcdOk) return r;
  held->lease = etcd_json_int(reply, "ID");
  held->ttl = etcd_json_int(reply, "TTL");
  json_decref(reply);
  if (held->lease <= 0 || held->ttl <= 0) {
    held->lease = 0;
    error->code = 0;
    snprintf(error->text, sizeof error->text, "the cluster granted no lease");
    return kEtcdError;
  }
  return kEtcdOk;
}

void wait_key_of(const EtcdGate* g, int64_t lease, char* out, size_t size) {
  snprintf(out, size, "%swait/%016llx", g->base, (unsigned long long)lease);
}

json_t* compare_create(const char* key, const char* range_end, int64_t rev) {
  json_t* c = json_pack("{s:o, s:s, s:s, s:o}", "key", bytes(key), "target", "CREATE",
                        "result", "EQUAL", "create_revision", etcd_json_int_string(rev));
  if (c && range_end) json_object_set_new(c, "range_end", bytes(range_end));
  return c;
}

// The taking transaction for the slots in held->slot. `own_wait_rev` 0: a
// run that did not queue (no waiter may have come); else the head of the
// queue (its own wait key must still be there, and goes). On a failed
// compare, *v is read again from the transaction's own answer.
EtcdResult take_txn(const EtcdGate* g, EtcdHeld* held, int64_t own_wait_rev, bool* taken,
                    View* v, EtcdError* error) {
  json_t* compare = json_array();
  json_t* success = json_array();
  char key[4096];
  char* waits = key_of(g->base, "wait/");
  char* waits_end = waits ? range_end_of(waits) : nullptr;
  json_t* failure = json_pack("[{s:o}]", "request_range", name_range(g));
  if (!compare || !success || !waits || !waits_end || !failure) {
    json_decref(compare), json_decref(success), json_decref(failure);
    free(waits), free(waits_end);
    return oom(error), kEtcdError;
  }
  for (int32_t i = 0; i < held->n; ++i) {
    snprintf(key, sizeof key, "%sslot/%d", g->base, held->slot[i]);
    json_array_append_new(compare, compare_create(key, nullptr, 0));
    json_array_append_new(success,
                          json_pack("{s:{s:o, s:o, s:o}}", "request_put", "key", bytes(key),
                                    "value", bytes(g->record), "lease",
                                    etcd_json_int_string(held->lease)));
  }
  if (own_wait_rev) {
    wait_key_of(g, held->lease, key, sizeof key);
    json_array_append_new(compare, compare_create(key, nullptr, own_wait_rev));
    json_array_append_new(success,
                          json_pack("{s:{s:o}}", "request_delete_range", "key", bytes(key)));
  } else {
    json_array_append_new(compare, compare_create(waits, waits_end, 0));
  }
  free(waits), free(waits_end);
  json_t* req = json_pack("{s:o, s:o, s:o}", "compare", compare, "success", success, "failure",
                          failure);
  json_t* reply = nullptr;
  EtcdResult r = etcd_call(g->client, "/v3/kv/txn", req, &reply, etcd_now_ns() + g->reach_ns,
                           error);
  if (r != kEtcdOk) return r;
  int64_t rev = etcd_json_int(json_object_get(reply, "header"), "revision");
  const json_t* succeeded = json_object_get(reply, "succeeded");
  *taken = json_is_true(succeeded);
  if (succeeded && !json_is_boolean(succeeded)) {
    r = etcd_bad_answer(g->client, "a transaction neither failed nor succeeded", error);
  } else if (*taken) {
    held->fence = rev;
    if (rev <= 0) r = etcd_bad_answer(g->client, "no revision", error);
  } else {
    json_t* range = json_object_get(json_array_get(json_object_get(reply, "responses"), 0),
                                    "response_range");
    r = view_read(g, range, rev, held->lease, v, error);
  }
  json_decref(reply);
  return r;
}

// Puts the run's wait key under its lease, unless it is there already: the
// request may be sent again after a lost answer. The run's place in the
// queue is the key's own create revision, read back in the same
// transaction, never the answer's revision (a second put would move it).
EtcdResult enqueue(const EtcdGate* g, const EtcdHeld* held, int64_t* own_wait_rev,
                   EtcdError* error) {
  char key[4096];
  wait_key_of(g, held->lease, key, sizeof key);
  json_t* req = json_pack(
      "{s:[o], s:[{s:{s:o, s:o, s:o}}, {s:{s:o, s:b}}], s:[{s:{s:o, s:b}}]}", "compare",
      compare_create(key, nullptr, 0), "success", "request_put", "key", bytes(key), "value",
      bytes(g->record), "lease", etcd_json_int_string(held->lease), "request_range", "key",
      bytes(key), "keys_only", 1, "failure", "request_range", "key", bytes(key), "keys_only", 1);
  if (!req) return oom(error), kEtcdError;
  json_t* reply = nullptr;
  EtcdResult r = etcd_call(g->client, "/v3/kv/txn", req, &reply, etcd_now_ns() + g->reach_ns,
                           error);
  if (r != kEtcdOk) return r;
  const json_t* responses = json_object_get(reply, "responses");
  const json_t* range =
      json_object_get(json_array_get(responses, json_array_size(responses) - 1), "response_range");
  *own_wait_rev = etcd_json_int(json_array_get(json_object_get(range, "kvs"), 0),
                                "create_revision");
  json_decref(reply);
  if (*own_wait_rev <= 0) {
    // Put and read in one transaction, and yet not there: the lease is gone.
    error->code = 0;
    snprintf(error->text, sizeof error->text, "the cluster did not keep its wait key");
    return kEtcdError;
  }
  return kEtcdOk;
}

// What a waiter needs, in one read-only transaction: the waiter just ahead
// of its own place (its key, malloc'd, in *ahead; null at the head), and,
// for the head, the held slots and whether its own wait key is still there
// (in *v, with the revision of the read).
EtcdResult read_queue(const EtcdGate* g, const EtcdHeld* held, int64_t own_wait_rev, char** ahead,
                      View* v, EtcdError* error) {
  *ahead = nullptr;
  char own[4096];
  wait_key_of(g, held->lease, own, sizeof own);
  char* waits = key_of(g->base, "wait/");
  char* waits_end = waits ? range_end_of(waits) : nullptr;
  char* slots = key_of(g->base, "slot/");
  char* slots_end = slots ? range_end_of(slots) : nullptr;
  json_t* req = nullptr;
  if (waits_end && slots_end) {
    req = json_pack(
        "{s:[{s:{s:o, s:o, s:o, s:s, s:s, s:o, s:b}}, {s:{s:o, s:o, s:b}}, {s:{s:o, s:b}}]}",
        "success", "request_range", "key", bytes(waits), "range_end", bytes(waits_end),
        "max_create_revision", etcd_json_int_string(own_wait_rev - 1), "sort_order", "DESCEND",
        "sort_target", "CREATE", "limit", etcd_json_int_string(1), "keys_only", 1,
        "request_range", "key", bytes(slots), "range_end", bytes(slots_end), "keys_only", 1,
        "request_range", "key", bytes(own), "keys_only", 1);
  }
  free(waits), free(waits_end), free(slots), free(slots_end);
  if (!req) return oom(error), kEtcdError;
  json_t* reply = nullptr;
  EtcdResult r = etcd_call(g->client, "/v3/kv/txn", req, &reply, etcd_now_ns() + g->reach_ns,
                           error);
  if (r != kEtcdOk) return r;
  int64_t revision = etcd_json_int(json_object_get(reply, "header"), "revision");
  const json_t* responses = json_object_get(reply, "responses");
  const json_t* before = json_object_get(json_array_get(responses, 0), "response_range");
  json_t* kv = json_array_get(json_object_get(before, "kvs"), 0);
  if (kv && !(*ahead = kv_key(g, kv))) {
    r = etcd_bad_answer(g->client, "a key outside the range asked for", error);
  } else if (!before) {
    r = etcd_bad_answer(g->client, "no list of keys", error);
  } else {
    r = view_read(g, json_object_get(json_array_get(responses, 1), "response_range"), revision,
                  held->lease, v, error);
  }
  const json_t* mine = json_object_get(json_array_get(responses, 2), "response_range");
  v->own_wait_key =
      etcd_json_int(json_array_get(json_object_get(mine, "kvs"), 0), "create_revision") ==
      own_wait_rev;
  json_decref(reply);
  if (r != kEtcdOk) {
    free(*ahead);
    *ahead = nullptr;
  }
  return r;
}

// Ends a watch at its first delete, or when it was cancelled (compacted
// away): either way the state is read again.
bool on_watch(json_t* message, void*) {
  if (json_is_true(json_object_get(message, "canceled"))) return true;
  if (etcd_json_int(message, "compact_revision")) return true;
  size_t n = json_array_size(json_object_get(message, "events"));
  return n > 0;
}

// Watches the deletes of `key` (or of the range [key, range_end)) after
// `revision`, until one comes, the re-arm time or `deadline_ns`.
EtcdResult watch_deletes(const EtcdGate* g, const char* key, const char* range_end,
                         int64_t revision, int64_t deadline_ns, EtcdError* error) {
  json_t* create = json_pack("{s:o, s:o, s:[s]}", "key", bytes(key), "start_revision",
                             etcd_json_int_string(revision + 1), "filters", "NOPUT");
  if (create && range_end) json_object_set_new(create, "range_end", bytes(range_end));
  if (!create) return oom(error), kEtcdError;
  int64_t until = etcd_now_ns() + kWatchRearmNs;
  if (deadline_ns && deadline_ns < until) until = deadline_ns;
  return etcd_watch(g->client, create, on_watch, nullptr, until, error);
}

// The slots a view shows under the run's own lease, taken as its own: a
// take is one transaction, so they are all K of an earlier take whose
// answer was lost, or none.
EtcdTake adopt_own(const EtcdGate* g, const View* v, EtcdHeld* held, EtcdError* error) {
  if (v->n_own != g->k) {
    error->code = 0;
    snprintf(error->text, sizeof error->text, "found %d slots under its lease, not %d",
             (int)v->n_own, (int)g->k);
    return kTakeFailed;
  }
  for (int32_t i = 0; i < v->n_own; ++i) {
    // Ascending, as the slots' keys are not ("10" sorts before "2").
    int32_t j = i;
    while (j > 0 && held->slot[j - 1] > v->own[i]) {
      held->slot[j] = held->slot[j - 1];
      --j;
    }
    held->slot[j] = v->own[i];
  }
  held->n = v->n_own;
  held->fence = v->own_revision;
  return kTakeTaken;
}

}  // namespace

bool etcd_gate_init(EtcdGate* gate, EtcdClient* client, const char* prefix, const char* enc) {
  memset(gate, 0, sizeof *gate);
  gate->client = client;
  size_t a = strlen(prefix), b = strlen(enc);
  gate->base = (char*)malloc(a + b + 2);
  if (!gate->base) return false;
  memcpy(gate->base, prefix, a);
  memcpy(gate->base + a, enc, b);
  gate->base[a + b] = '/';
  gate->base[a + b + 1] = '\0';
  return true;
}

EtcdTake etcd_gate_take(const EtcdGate* g, int64_t wait_ns, EtcdHeld* held,
                        void (*on_lease)(const EtcdHeld*, void*), void* ctx,
                        EtcdError* error) {
  memset(held, 0, sizeof *held);
  int64_t deadline = wait_ns > 0 ? etcd_now_ns() + wait_ns : 0;
  int64_t own_wait_rev = 0;  // 0 until the run queues
  View v;
  EtcdTake outcome = kTakeFailed;
  EtcdResult r = read_view(g, &v, error);
  while (r == kEtcdOk) {
    if (v.n_own) return adopt_own(g, &v, held, error);
    if (!own_wait_rev) {
      Admission verdict = admission_rule(g->count - v.held_total, g->k, v.waiters > 0);
      if (verdict == kAdmitTake && choose(g, &v, held)) {
        if (!held->lease) {
          if ((r = grant(g, held, error)) != kEtcdOk) break;
          on_lease(held, ctx);
        }
        bool taken = false;
        if ((r = take_txn(g, held, 0, &taken, &v, error)) != kEtcdOk) break;
        if (taken) return kTakeTaken;
        continue;  // someone came between the read and the transaction
      }
      choose(g, &v, held);  // for the message's free count
      if (wait_ns == 0) {
        outcome = verdict == kAdmitOwed ? kTakeOthersWait : kTakeBusy;
        break;
      }
      if (!held->lease) {
        if ((r = grant(g, held, error)) != kEtcdOk) break;
        on_lease(held, ctx);
      }
      if ((r = enqueue(g, held, &own_wait_rev, error)) != kEtcdOk) break;
    }
    // In the queue: the head looks at the slots, everyone else at the one
    // just ahead.
    char* ahead = nullptr;
    if ((r = read_queue(g, held, own_wait_rev, &ahead, &v, error)) != kEtcdOk) break;
    if (v.n_own) {
      free(ahead);
      return adopt_own(g, &v, held, error);
    }
    if (ahead) {
      r = watch_deletes(g, ahead, nullptr, v.revision, deadline, error);
      free(ahead);
    } else {
      if (!v.own_wait_key) {
        // Its lease ran out while it waited (never trust a wait without
        // looking at the own key again). Its slots, had a take of its own
        // gone through, would have shown above.
        outcome = kTakeLost;
        break;
      }
      if (choose(g, &v, held)) {
        bool taken = false;
        if ((r = take_txn(g, held, own_wait_rev, &taken, &v, error)) != kEtcdOk) break;
        if (taken) return kTakeTaken;
        continue;
      }
      char* slots = key_of(g->base, "slot/");
      char* slots_end = slots ? range_end_of(slots) : nullptr;
      if (!slots_end) {
        free(slots);
        oom(error);
        r = kEtcdError;
        break;
      }
      r = watch_deletes(g, slots, slots_end, v.revision, deadline, error);
      free(slots), free(slots_end);
    }
    // The handler ends a watch at the event it waits for.
    if (r == kEtcdStopped && !(g->client->stop && *g->client->stop)) r = kEtcdOk;
    if (r == kEtcdStopped || r == kEtcdError) break;
    r = kEtcdOk;
    if (deadline && etcd_now_ns() >= deadline) {
      outcome = kTakeBusy;
      break;
    }
    // An event, or a watch that broke or was re-armed: read again.
  }
  return r == kEtcdOk ? outcome : r == kEtcdStopped ? kTakeStopped : kTakeFailed;
}

bool etcd_gate_release(const EtcdGate* g, const EtcdHeld* held, EtcdError* error) {
  json_t* reply = nullptr;
  EtcdResult r = etcd_call(g->client, "/v3/lease/revoke",
                           json_pack("{s:o}", "ID", etcd_json_int_string(held->lease)), &reply,
                           etcd_now_ns() + g->reach_ns, error);
  json_decref(reply);
  // A lease already gone has freed its keys too.
  return r == kEtcdOk || (r == kEtcdError && error->code == kGrpcNotFound);
}

namespace {

// The end of the range of every key that starts with `prefix`, as etcd
// makes it: the prefix without its trailing 0xff bytes, its last byte one
// higher; every key when nothing is left.
json_t* prefix_end(const char* prefix) {
  size_t n = strlen(prefix);
  while (n && (unsigned char)prefix[n - 1] == 0xff) --n;
  if (!n) return etcd_json_bytes("", 1);
  char* e = strndup(prefix, n);
  if (!e) return nullptr;
  e[n - 1] = (char)(e[n - 1] + 1);
  json_t* j = etcd_json_bytes(e, n);
  free(e);
  return j;
}

int compare_slot_keys(const void* a, const void* b) {
  const EtcdSlotKey* x = (const EtcdSlotKey*)a;
  const EtcdSlotKey* y = (const EtcdSlotKey*)b;
  int c = strcmp(x->enc, y->enc);
  return c ? c : x->slot < y->slot ? -1 : x->slot > y->slot;
}

}  // namespace

EtcdResult etcd_list_slots(EtcdClient* c, const char* prefix, const char* enc,
                           int64_t deadline_ns, EtcdSlotKey** keys, size_t* n, EtcdError* error) {
  *keys = nullptr;
  *n = 0;
  size_t prefix_len = strlen(prefix);
  size_t size = prefix_len + (enc ? strlen(enc) + 2 : 1);
  char* base = (char*)malloc(size);
  if (!base) return oom(error), kEtcdError;
  snprintf(base, size, enc ? "%s%s/" : "%s", prefix, enc ? enc : "");
  json_t* req = json_pack("{s:o, s:o}", "key", bytes(base), "range_end", prefix_end(base));
  if (!req) {
    free(base);
    return oom(error), kEtcdError;
  }
  json_t* reply = nullptr;
  EtcdResult r = etcd_call(c, "/v3/kv/range", req, &reply, deadline_ns, error);
  const json_t* kvs = nullptr;
  if (r == kEtcdOk) {
    r = range_keys(c, reply, etcd_json_int(json_object_get(reply, "header"), "revision"), &kvs,
                   error);
  }
  EtcdSlotKey* got = nullptr;
  if (r == kEtcdOk) {
    got = (EtcdSlotKey*)calloc(json_array_size(kvs) + 1, sizeof *got);
    if (!got) {
      oom(error);
      r = kEtcdError;
    }
  }
  size_t i, k = 0;
  const json_t* kv;
  if (got) {
    json_array_foreach(kvs, i, kv) {
      char* key = key_under(base, kv);
      if (!key) {
        r = etcd_bad_answer(c, "a key outside the range asked for", error);
        break;
      }
      // PREFIX ENC "/slot/" I. Other keys under the prefix (the wait keys,
      // or another program's) are no slots.
      char* name = key + prefix_len;
      char* slash = strchr(name, '/');
      int64_t slot = slash ? slot_of(slash + 1) : -1;
      if (slot < 0 || slot >= INT32_MAX || slash == name ||
          (size_t)(slash - name) > kMaxEncodedName) {
        free(key);
        continue;
      }
      memmove(key, name, (size_t)(slash - name));
      key[slash - name] = '\0';
      got[k].enc = key;
      got[k].slot = (int32_t)slot;
      got[k].value = etcd_unbase64(json_string_value(json_object_get(kv, "value")),
                                   &got[k].value_len);
      ++k;
    }
  }
  json_decref(reply);
  free(base);
  if (r != kEtcdOk) {
    etcd_slot_keys_free(got, k);
    return r;
  }
  // The cluster sorts them as text, "10" before "2".
  if (k) qsort(got, k, sizeof *got, compare_slot_keys);
  *keys = got;
  *n = k;
  return kEtcdOk;
}

void etcd_slot_keys_free(EtcdSlotKey* keys, size_t n) {
  for (size_t i = 0; keys && i < n; ++i) {
    free(keys[i].enc);
    free(keys[i].value);
  }
  free(keys);
}

namespace {

// The pause after a keep-alive that the cluster answered with an error,
// doubling from the first to the most, and never past the lease's end.
constexpr int64_t kKeepRetryFirstNs = 100000000;
constexpr int64_t kKeepRetryMostNs = 1000000000;

void* keeper_main(void* arg) {
  EtcdKeeper* k = (EtcdKeeper*)arg;
  int64_t last_ok = etcd_now_ns();
  int64_t every = k->ttl_ns / 3;
  int64_t next = last_ok + every;
  int64_t pause = kKeepRetryFirstNs;
  const char* reason = nullptr;
  char text[600];
  EtcdError last_error = {0, "no keep-alive was sent in time"};
  EtcdResult last_r = kEtcdUnreachable;  // how the last failed keep-alive went
  pthread_mutex_lock(&k->mu);
  for (;;) {
    while (!k->stopping && etcd_now_ns() < next) {
      struct timespec ts = {(time_t)(next / 1000000000), (long)(next % 1000000000)};
      pthread_cond_timedwait(&k->cv, &k->mu, &ts);
    }
    if (k->stopping) break;
    pthread_mutex_unlock(&k->mu);
    int64_t sent = etcd_now_ns();
    int64_t expires = last_ok + k->ttl_ns;
    json_t* reply = nullptr;
    EtcdError error;
    // Past last_ok + TTL the cluster has dropped the lease anyway. A
    // keep-alive sent twice (its answer lost) only renews the lease twice.
    EtcdResult r = sent < expires
                       ? etcd_call(&k->client, "/v3/lease/keepalive",
                                   json_pack("{s:o}", "ID", etcd_json_int_string(k->lease)),
                                   &reply, expires, &error)
                       : kEtcdUnreachable;
    if (sent >= expires) r = last_r, error = last_error;
    pthread_mutex_lock(&k->mu);
    if (k->stopping) {
      json_decref(reply);
      break;
    }
    if (r == kEtcdOk) {
      int64_t ttl = etcd_json_int(json_object_get(reply, "result"), "TTL");
      json_decref(reply);
      if (ttl > 0) {
        last_ok = sent;
        next = last_ok + every;
        pause = kKeepRetryFirstNs;
        continue;
      }
      reason = "the cluster says its lease is gone";
    } else if (r == kEtcdError && error.code == kGrpcNotFound) {
      reason = "the cluster says its lease is gone";
    } else if (sent < expires && etcd_now_ns() < expires) {
      // Any other error (a member out of resources, an internal error, a
      // leader change, endpoints that refused at once) may pass: the lease
      // lives until its TTL runs out, so it is asked again, a little later
      // each time, until then.
      last_r = r;
      last_error = error;
      next = etcd_now_ns() + pause;
      if (next > expires) next = expires;
      pause = pause * 2 > kKeepRetryMostNs ? kKeepRetryMostNs : pause * 2;
      continue;
    } else if (r == kEtcdError) {
      snprintf(text, sizeof text, "no keep-alive succeeded for %lld s: %s",
               (long long)(k->ttl_ns / 1000000000), error.text);
      reason = text;
    } else {
      snprintf(text, sizeof text, "no answer from the cluster for %lld s: %s",
               (long long)(k->ttl_ns / 1000000000), error.text);
      reason = text;
    }
    break;
  }
  pthread_mutex_unlock(&k->mu);
  if (reason) k->on_loss(reason, k->ctx);
  return nullptr;
}

}  // namespace

bool etcd_keeper_start(EtcdKeeper* k, const EtcdConfig* config, const EtcdClient* gate_client,
                       int64_t lease, int64_t ttl, void (*on_loss)(const char*, void*),
                       void* ctx, EtcdError* error) {
  k->running = false;
  k->stopping = false;
  k->stop_flag.store(0);
  if (!etcd_client_open(config, &k->client, error)) return false;
  if (!etcd_client_follow(&k->client, gate_client)) {
    etcd_client_close(&k->client);
    return oom(error);
  }
  k->client.stop = &k->stop_flag;
  k->lease = lease;
  k->ttl_ns = ttl * 1000000000;
  k->on_loss = on_loss;
  k->ctx = ctx;
  pthread_condattr_t ca;
  int err = pthread_condattr_init(&ca);
  if (err == 0) err = pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  if (err == 0) err = pthread_cond_init(&k->cv, &ca);
  if (err == 0) err = pthread_mutex_init(&k->mu, nullptr);
  // The thread takes no signal: they are the main thread's to handle.
  sigset_t all, old;
  sigfillset(&all);
  if (err == 0) err = pthread_sigmask(SIG_BLOCK, &all, &old);
  if (err == 0) {
    err = pthread_create(&k->thread, nullptr, keeper_main, k);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);  // ignored, because it restores what worked
  }
  if (err != 0) {
    etcd_client_close(&k->client);
    error->code = 0;
    snprintf(error->text, sizeof error->text, "cannot start the lease keeper: %s", strerror(err));
    return false;
  }
  k->running = true;
  return true;
}

void etcd_keeper_stop(EtcdKeeper* k) {
  if (!k->running) return;
  pthread_mutex_lock(&k->mu);
  k->stopping = true;
  k->stop_flag = 1;
  pthread_cond_signal(&k->cv);
  pthread_mutex_unlock(&k->mu);
  pthread_join(k->thread, nullptr);
  etcd_client_close(&k->client);
  k->running = false;
}
