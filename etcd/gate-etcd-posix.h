// The counting gate kept on etcd: how a run takes K of COUNT slots of NAME,
// waits for them in arrival order, keeps them alive and gives them back.
//
// The keys of NAME live under BASE = PREFIX + ENC + "/" (ENC: name_encode):
//   BASE slot/<i>        slot i held, put under the holder's lease; its value
//                        is the holder's record (JSON)
//   BASE wait/<lease>    a waiter, under its own lease (lease id in hex); its
//                        create revision is its place in the queue
// A run takes the lowest free K indices below its own COUNT in one
// transaction that checks that those keys do not exist and that no waiter
// came since its read (or, for the head of the queue, that its own wait key
// is still there: a lease can run out during a wait). A refusal is one
// range read and no write.
//
// Every write may be sent twice (the client sends a request again, to
// another member, when its answer does not come in time, and the first may
// have been applied): the wait key is put only if it is not there, and the
// run's place is that key's create revision; slot keys found under the
// run's own lease are the run's own, taken by a request whose answer was
// lost, and are counted as taken, never as held by another run.
//
// A waiter watches the delete of the wait key just ahead of it; only the
// head watches the slots. Nothing polls.
#ifndef QUINDO_ETCD_GATE_ETCD_POSIX_H_
#define QUINDO_ETCD_GATE_ETCD_POSIX_H_

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "etcd/client-posix.h"

/// Most slots one run takes.
constexpr int32_t kEtcdMaxSlots = 1024;

/// One run's request.
struct EtcdGate {
  EtcdClient* client;
  char* base;        ///< PREFIX + ENC + "/" (malloc'd by etcd_gate_init)
  int32_t count;     ///< COUNT
  int32_t k;         ///< slots wanted, 1 .. min(COUNT, kEtcdMaxSlots)
  int64_t ttl;       ///< lease TTL in seconds, as asked
  int64_t reach_ns;  ///< how long one call may take to reach the cluster
  const char* record;  ///< the run's record (JSON text), the slots' value
};

/// What a run holds once it has taken its slots.
struct EtcdHeld {
  int64_t lease;    ///< 0 while no lease is granted
  int64_t ttl;      ///< the TTL the cluster granted
  int64_t fence;    ///< the revision of the taking transaction
  int32_t slot[kEtcdMaxSlots];  ///< ascending
  int32_t n;
  int32_t free_seen;  ///< free slots below COUNT at the last read (messages)
};

/// The outcome of etcd_gate_take.
enum EtcdTake {
  kTakeTaken = 0,  ///< *held has the slots and the lease
  kTakeBusy,       ///< fewer than K free (and no wait, or the wait ran out)
  kTakeOthersWait, ///< slots are free but earlier waiters are owed them
  kTakeStopped,    ///< the client's stop flag ended a wait
  kTakeLost,       ///< the run's lease expired while it waited: its wait key is gone
  kTakeFailed,     ///< the cluster could not be reached or refused; *error
};

/// Sets up `gate` for NAME's encoding `enc` under `prefix`. False when out
/// of memory.
bool etcd_gate_init(EtcdGate* gate, EtcdClient* client, const char* prefix, const char* enc);

/// Takes the slots. wait_ns 0: no wait (a refusal is one range read and no
/// write); -1: wait without limit; else at most that long. `on_lease` is
/// called once a lease is granted (to start keeping it alive), before
/// anything is put under it. On every outcome, held->lease is the lease
/// granted (0 when none was): the caller stops keeping it alive, then
/// revokes it (etcd_gate_release) when the run did not take its slots.
EtcdTake etcd_gate_take(const EtcdGate* gate, int64_t wait_ns, EtcdHeld* held,
                        void (*on_lease)(const EtcdHeld* held, void* ctx), void* ctx,
                        EtcdError* error);

/// Revokes the run's lease, which deletes its keys. False with *error set
/// when the cluster could not be told (the lease then runs out by itself).
bool etcd_gate_release(const EtcdGate* gate, const EtcdHeld* held, EtcdError* error);

/// One held slot key, as --list reads it: PREFIX ENC "/slot/" SLOT.
struct EtcdSlotKey {
  char* enc;         ///< its NAME's encoding, as in the key (malloc'd)
  int32_t slot;
  char* value;       ///< the value's bytes (malloc'd, zero-terminated), or null
                     ///< when it has none or it is not base64
  size_t value_len;
};

/// The slot keys under `prefix` (of NAME's encoding `enc` alone, when it
/// is not null), sorted by NAME and slot, in one range read; other keys
/// under the prefix are left out. kEtcdError, with *error from
/// etcd_bad_answer, for an answer that does not have the form of one to
/// that read (no revision, no list of keys, a key outside the range).
/// Free *keys with etcd_slot_keys_free.
EtcdResult etcd_list_slots(EtcdClient* c, const char* prefix, const char* enc,
                           int64_t deadline_ns, EtcdSlotKey** keys, size_t* n,
                           EtcdError* error);

void etcd_slot_keys_free(EtcdSlotKey* keys, size_t n);

/// Keeps a lease alive from a thread of its own, with a client of its own.
struct EtcdKeeper {
  EtcdClient client;
  pthread_t thread;
  pthread_mutex_t mu;
  pthread_cond_t cv;
  bool running;
  bool stopping;                ///< under mu
  std::atomic<int> stop_flag;   ///< the client's stop flag: ends a call under way
  int64_t lease;
  int64_t ttl_ns;
  /// Called once from the keeper's thread when the lease is lost, with the
  /// reason: only when the cluster says the lease is gone, or when no
  /// keep-alive has succeeded for a whole TTL since the last one that did
  /// ("no answer from the cluster for 10 s: ..."). Any other error is asked
  /// again, with a growing pause, until then.
  void (*on_loss)(const char* reason, void* ctx);
  void* ctx;
};

/// Starts keeping `lease` (TTL `ttl` seconds) alive every TTL/3, with a
/// client that goes on from the gate's (`gate_client`: its token, the
/// endpoint that answered it last). False with *error set when the thread
/// or its client could not start.
bool etcd_keeper_start(EtcdKeeper* k, const EtcdConfig* config, const EtcdClient* gate_client,
                       int64_t lease, int64_t ttl, void (*on_loss)(const char*, void*),
                       void* ctx, EtcdError* error);

/// Stops the keeper and waits for its thread; nothing is sent after it.
void etcd_keeper_stop(EtcdKeeper* k);

#endif  // QUINDO_ETCD_GATE_ETCD_POSIX_H_
