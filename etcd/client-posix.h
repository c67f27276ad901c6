// The etcd client of quindo-etcd: calls to etcd's JSON gateway (POST
// /v3/..., etcd 3.4) over libevent's HTTP client (TLS through OpenSSL, in
// a module loaded only for https://), with the bodies built and read by
// jansson.
//
// One EtcdClient is one event loop with a connection to each endpoint it
// has used, kept open between calls, used by one thread at a time: the gate
// and the lease keeper each have their own. A call goes to the endpoint
// that answered last and moves on to the next one when an endpoint cannot
// be reached, does not answer in time or says it is unavailable (a member
// down, no leader, a leader change), until the call's deadline. A call is
// hedged: it does not wait for a silent member, but with no answer after a
// short delay (a few times what answers usually take here) asks the next
// endpoint too, and the first answer wins. So every request sent with
// etcd_call must do no harm when carried out twice (a member that is slow
// rather than silent carries out both copies): reads, keep-alives, revokes,
// grants (a second lease that nothing is put under runs out by itself),
// transactions whose compares make a second copy change nothing.
//
// The gateway's conventions: keys and values in base64, 64-bit integers as
// JSON strings, fields with zero values left out.
#ifndef QUINDO_ETCD_CLIENT_POSIX_H_
#define QUINDO_ETCD_CLIENT_POSIX_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <jansson.h>

#include "text/messages-posix.h"

/// How to reach the cluster; the strings are borrowed, not copied.
struct EtcdConfig {
  const char* endpoints;  ///< comma-separated http:// or https:// URLs
  const char* cacert;     ///< --cacert, or null
  const char* cert;       ///< --cert, or null
  const char* key;        ///< --key, or null
  const char* user;       ///< --user, or null for no authentication
  const char* password;   ///< QUINDO_ETCD_PASSWORD, with `user`
};

/// Most endpoints a client takes.
constexpr int kEtcdMaxEndpoints = 16;

/// One endpoint, read from its URL.
struct EtcdEndpoint {
  char* host;      ///< name or address, without IPv6 brackets (malloc'd)
  char* host_port; ///< for the Host header (malloc'd)
  char* path;      ///< the URL's path, or "" (malloc'd)
  int port;
  bool tls;        ///< https://
};

/// A connection to one endpoint, kept open between calls.
struct EtcdLink {
  void* conn;    ///< struct evhttp_connection*, or null
  void* ssl;     ///< its TLS state (conn owns it), or null
  bool closed;   ///< the member closed it: it is made again before the next request
};

struct EtcdClient {
  const EtcdConfig* config;
  void* base;              ///< struct event_base*
  const void* tls_module;  ///< the EtcdTls table, loaded when an endpoint is https://
  void* tls;               ///< its context, made at the first https:// connection
  char* endpoint[kEtcdMaxEndpoints];  ///< the URLs, malloc'd, without a trailing '/'
  EtcdEndpoint ep[kEtcdMaxEndpoints];
  int endpoints;
  int current;          ///< the endpoint tried first
  EtcdLink link[kEtcdMaxEndpoints];
  int64_t latency_ns;   ///< a running estimate of an answer's time, 0 before the first
  char* token;          ///< the auth token (malloc'd), or null
  char* body;           ///< the response being received (malloc'd)
  size_t body_len, body_cap;
  /// Checked while a call waits; a call ends as kEtcdStopped when it is set
  /// (by a signal handler or another thread).
  const std::atomic<int>* stop;
};

/// The outcome of a call.
enum EtcdResult {
  kEtcdOk = 0,
  kEtcdUnreachable,  ///< no endpoint answered before the deadline
  kEtcdError,        ///< the cluster answered with an error (EtcdError.code)
  kEtcdStopped,      ///< *stop was set, or a watch's handler ended it
};

/// What went wrong, for the message: a text and the gRPC code the cluster
/// gave (0 when it gave none).
struct EtcdError {
  int code;
  char text[512];
};

/// EtcdError.code of an answer that does not have the form of one to the
/// request (a field missing or of another type, a key outside the range
/// asked for): not a gRPC code.
constexpr int kEtcdBadAnswer = -1;

/// The gRPC codes the gateway reports that matter here.
constexpr int kGrpcNotFound = 5;
constexpr int kGrpcPermissionDenied = 7;
constexpr int kGrpcUnavailable = 14;
constexpr int kGrpcUnauthenticated = 16;

/// Reads the endpoints and makes the event loop, and loads the TLS module
/// when an endpoint is https:// (etcd/tls-posix.h). False with *error set
/// for an empty or bad list or a module that cannot be loaded. The TLS
/// context (--cacert, --cert, --key) is made
/// at the first https:// connection; a file it cannot read fails the calls
/// that need it.
/// The program must catch or ignore SIGPIPE: a write to a connection the
/// member has closed raises it.
bool etcd_client_open(const EtcdConfig* config, EtcdClient* c, EtcdError* error);

/// Frees what the client holds.
void etcd_client_close(EtcdClient* c);

/// Goes on from what client `from` has learnt: its auth token (copied), the
/// endpoint that answered it last and how long answers take, as the gate's
/// client hands them to the lease keeper's. False when out of memory.
bool etcd_client_follow(EtcdClient* c, const EtcdClient* from);

/// Authenticates when the config has a user (POST /v3/auth/authenticate)
/// and keeps the token for every later call; true at once without a user.
EtcdResult etcd_authenticate(EtcdClient* c, int64_t deadline_ns, EtcdError* error);

/// POSTs `request` (a JSON object, taken over and freed) to `path` and puts
/// the answer's object in *reply (the caller frees it with json_decref).
/// Gives up at `deadline_ns` (CLOCK_MONOTONIC). Hedged: `request` must be
/// safe to carry out twice.
EtcdResult etcd_call(EtcdClient* c, const char* path, json_t* request, json_t** reply,
                     int64_t deadline_ns, EtcdError* error);

/// Sets *error for an answer to c's last call that does not fit (`what`:
/// how), naming the endpoint that gave it; returns kEtcdError.
EtcdResult etcd_bad_answer(const EtcdClient* c, MsgText what, EtcdError* error);

/// A watch's handler: gets each message of the stream (the object under
/// "result"); returns true to end the watch, which then gives kEtcdStopped.
typedef bool (*EtcdWatchHandler)(json_t* message, void* ctx);

/// Opens a watch (POST /v3/watch with `create_request`, taken over) and
/// passes each message to `handler` until it ends the watch, the deadline
/// passes (kEtcdUnreachable with "timed out": the caller tells the two
/// apart by the clock), the stream breaks or *stop is set. Deadline 0: none.
EtcdResult etcd_watch(EtcdClient* c, json_t* create_request, EtcdWatchHandler handler,
                      void* ctx, int64_t deadline_ns, EtcdError* error);

/// The time on CLOCK_MONOTONIC, in nanoseconds.
int64_t etcd_now_ns();

/// base64 of `len` bytes of `data` (malloc'd, zero-terminated), or null
/// when out of memory.
char* etcd_base64(const char* data, size_t len);

/// The bytes of a base64 text (malloc'd, zero-terminated, length in *len),
/// or null for a bad text (or none: `text` null) or no memory.
char* etcd_unbase64(const char* text, size_t* len);

/// A JSON string holding the base64 of `len` bytes of `data`.
json_t* etcd_json_bytes(const char* data, size_t len);

/// An int64 the gateway writes as a string ("7"), or left out (0); -1 when
/// the field is there but is not an integer (an answer that does not fit).
int64_t etcd_json_int(const json_t* object, const char* field);

/// A JSON string of a decimal int64, as the gateway takes them.
json_t* etcd_json_int_string(int64_t v);

#endif  // QUINDO_ETCD_CLIENT_POSIX_H_
