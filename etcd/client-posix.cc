// The etcd client over libevent's HTTP client, with TLS from the module
// of etcd/tls-posix.h: one event loop per client, a kept-open connection
// per endpoint, and a call's own timer for its time limits and its hedging
// (etcd/client-posix.h).
#include "etcd/client-posix.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include "etcd/tls-posix.h"
#include "text/messages-posix.h"

namespace {

// How long one endpoint may take to accept a connection before the next is
// tried.
constexpr int64_t kConnectNs = 1000000000;
// How long an endpoint that failed for a reason that may pass is left
// before it is asked again in the same call, so that a cluster that is down
// is not asked in a tight loop until the deadline.
constexpr int64_t kRetryPauseNs = 100000000;
// The shortest time one attempt at one endpoint gets, however close the
// deadline is split among the endpoints.
constexpr int64_t kAttemptFloorNs = 300000000;
// How often a call that waits looks at the stop flag: a signal does not
// wake the event loop (its handler only sets the flag), nor does another
// thread setting it.
constexpr int64_t kTickNs = 50000000;
// A hedged call asks one more endpoint after a few times the usual answer's
// time, but never sooner than this, nor later. Only the floor matters for a
// silent member beside healthy ones; the delay grows with the answers'
// time so that a cluster that is slow for everyone is not asked each
// question three times over.
constexpr int64_t kHedgeFloorNs = 5000000;
constexpr int64_t kHedgeCapNs = 1000000000;
// A response larger than this is not one quindo asked for.
constexpr size_t kMaxBody = 64u << 20;

// "SUBJECT: TEXT" (TEXT alone without a subject), in the language of the
// messages.
void set_error(EtcdError* e, int code, const char* subject, MsgText text) {
  e->code = code;
  msg_about(e->text, sizeof e->text, subject, text);
}

// What the cluster or a library said, as it said it, after "SUBJECT: ".
void set_said(EtcdError* e, int code, const char* subject, const char* said) {
  e->code = code;
  msg_said(e->text, sizeof e->text, subject, said);
}

bool append(EtcdClient* c, const char* data, size_t n) {
  if (c->body_len + n + 1 > c->body_cap) {
    if (c->body_len + n + 1 > kMaxBody) return false;
    size_t cap = c->body_cap ? c->body_cap : 4096;
    while (cap < c->body_len + n + 1) cap *= 2;
    char* grown = (char*)realloc(c->body, cap);
    if (!grown) return false;
    c->body = grown;
    c->body_cap = cap;
  }
  memcpy(c->body + c->body_len, data, n);
  c->body_len += n;
  c->body[c->body_len] = '\0';
  return true;
}

// A watch in progress: the handler, and whether it has ended the watch.
struct WatchState {
  EtcdClient* c;
  EtcdWatchHandler handler;
  void* ctx;
  bool ended;
  bool failed;  // the stream said "error", or could not be kept
  EtcdError* error;
};

// Takes every whole JSON object at the start of the received bytes; the
// stream holds one object per message, back to back, cut anywhere by the
// chunks it comes in.
void watch_feed(WatchState* w, const char* data, size_t n) {
  EtcdClient* c = w->c;
  if (w->ended) return;
  if (!append(c, data, n)) {
    set_error(w->error, 0, nullptr, kTextWatchTooLarge);
    w->failed = w->ended = true;
    return;
  }
  for (;;) {
    size_t start = 0;
    while (start < c->body_len && strchr(" \t\r\n", c->body[start])) ++start;
    if (start == c->body_len) {
      c->body_len = 0;
      return;
    }
    json_error_t je;
    json_t* msg = json_loadb(c->body + start, c->body_len - start, JSON_DISABLE_EOF_CHECK, &je);
    if (!msg) return;  // not whole yet: wait for more
    size_t used = start + (size_t)je.position;
    memmove(c->body, c->body + used, c->body_len - used);
    c->body_len -= used;
    json_t* result = json_object_get(msg, "result");
    json_t* err = json_object_get(msg, "error");
    bool stop = false;
    if (result) {
      stop = w->handler(result, w->ctx);
    } else if (err) {
      const char* text = json_string_value(json_object_get(err, "message"));
      int code = (int)json_integer_value(json_object_get(err, "grpc_code"));
      if (text) set_said(w->error, code, nullptr, text);
      else set_error(w->error, code, nullptr, kTextWatchFailed);
      w->failed = true;
      stop = true;
    }
    json_decref(msg);
    if (stop) {
      w->ended = true;
      return;
    }
  }
}

struct Call;

// One request in flight at one endpoint, with what its callbacks have seen.
struct Attempt {
  Call* call;
  int e;                     // the endpoint
  bool live;                 // sent, and neither finished nor abandoned yet
  bool reused;               // on a connection kept open from an earlier request
  bool retried;              // sent again on a new connection after a kept one broke
  int64_t retry_at;          // after a failure that may pass, when to ask again; 0: never
  struct event* connecting;  // a new connection's socket becoming writable
  int64_t sent;              // when it went out
  int64_t until;             // its end, 0 for none
  int64_t connect_until;     // the connection's, until it is made
  bool connected;
  bool done;                 // evhttp is finished with the request
  int http;                  // its HTTP status; 0 when no answer came
  int reason;                // the evhttp_request_error, or -1
  bool too_large;
  bool unavailable;          // the member says so (no leader...), whatever its status
};

// One call: the request at one endpoint or, hedged, at several at once;
// the first answer wins.
struct Call {
  EtcdClient* c;
  WatchState* watch;  // null for a call that is not a stream
  Attempt a[kEtcdMaxEndpoints];  // by endpoint
  bool answered;      // an answer is in c->body: attempt `winner`'s
  int winner;
  // The last failure that does not pass (a refused certificate...): when
  // no endpoint answers, it explains more than another's time-out.
  EtcdError refusal;
  bool refused;
};

void on_tick(evutil_socket_t, short, void*) {}  // wakes the loop: the caller looks at the clock

void on_connected(evutil_socket_t, short, void* arg) { ((Attempt*)arg)->connected = true; }

void on_done(struct evhttp_request* req, void* arg) {
  Attempt* a = (Attempt*)arg;
  Call* k = a->call;
  a->done = true;
  int code = req ? evhttp_request_get_response_code(req) : 0;
  if (code == 0) return;
  a->http = code;
  // A member that says it is unavailable has not answered: another may.
  if (code == 503) a->unavailable = true;
  if (a->unavailable || k->answered) return;
  struct evbuffer* in = evhttp_request_get_input_buffer(req);
  size_t n = evbuffer_get_length(in);
  const char* data = n ? (const char*)evbuffer_pullup(in, -1) : nullptr;
  if (code != 200 && data && !k->watch) {
    // So does one whose error answer has gRPC's code for it, as a member
    // with no leader does, with whatever HTTP status.
    json_error_t je;
    json_t* got = json_loadb(data, n, 0, &je);
    json_t* grpc = json_object_get(got, "code");
    a->unavailable = json_is_integer(grpc) && json_integer_value(grpc) == kGrpcUnavailable;
    json_decref(got);
    if (a->unavailable) return;
  }
  if (k->watch) {
    if (data) watch_feed(k->watch, data, n);
  } else {
    k->c->body_len = 0;
    if (n && (!data || !append(k->c, data, n))) {
      a->too_large = true;
      return;
    }
  }
  k->answered = true;
  k->winner = a->e;
}

void on_error(enum evhttp_request_error error, void* arg) { ((Attempt*)arg)->reason = error; }

// Every byte of a chunked answer (a watch's stream) comes here as it
// arrives; evhttp drains it after.
void on_chunk(struct evhttp_request* req, void* arg) {
  Attempt* a = (Attempt*)arg;
  struct evbuffer* in = evhttp_request_get_input_buffer(req);
  size_t n = evbuffer_get_length(in);
  const char* data = n ? (const char*)evbuffer_pullup(in, -1) : nullptr;
  if (data) watch_feed(a->call->watch, data, n);
  if (a->call->watch->ended) a->call->winner = a->e;
}

void on_close(struct evhttp_connection*, void* arg) { ((EtcdLink*)arg)->closed = true; }

// Closes the connection to endpoint e; a request still on it ends without
// its callbacks.
void drop_connection(EtcdClient* c, int e) {
  EtcdLink* l = &c->link[e];
  if (l->conn) evhttp_connection_free((struct evhttp_connection*)l->conn);
  l->conn = nullptr;
  l->ssl = nullptr;
  l->closed = false;
}
// The TLS module, from the folder of this program; null with the reason in
// *error when it cannot be loaded. It stays loaded: every client of the
// process may use it.
const EtcdTls* load_tls(EtcdError* error) {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - sizeof kEtcdTlsModule - 1);
  if (n <= 0) {
    error->code = 0;
    msg_errno(error->text, sizeof error->text, "/proc/self/exe", errno);
    return nullptr;
  }
  path[n] = '\0';
  char* slash = strrchr(path, '/');
  snprintf(slash ? slash + 1 : path, sizeof kEtcdTlsModule, "%s", kEtcdTlsModule);
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  const EtcdTls* tls = module ? (const EtcdTls*)dlsym(module, kEtcdTlsTable) : nullptr;
  if (!tls) {
    const char* why = dlerror();
    char needs[256];
    set_said(error, 0, msg_text(kTextNeedsTlsModule, needs, sizeof needs), why ? why : path);
    if (module) dlclose(module);  // ignored, because it is left unused either way
  }
  return tls;
}

// Why TLS failed at `endpoint`, into *error.
void tls_error(EtcdError* error, const char* endpoint, const EtcdTlsFailure& f) {
  // The text of each EtcdTlsWhy, in its order.
  static const MsgText kWhy[] = {kTextTlsCannotStart, kTextCannotBeRead, kTextOutOfMemory,
                                 kTextCertificateRefused, kTextTlsFailed};
  char subject[1024], cas[128];
  const char* about = endpoint;
  if (f.why == kTlsUnreadable) {
    about = msg_said(subject, sizeof subject, endpoint,
                     f.file ? f.file : msg_text(kTextSystemCas, cas, sizeof cas));
  }
  error->code = 0;
  msg_detail(error->text, sizeof error->text, about, kWhy[f.why], f.detail);
}

// A new connection to endpoint e (not yet connected: evhttp connects when
// the first request goes out).
bool make_connection(EtcdClient* c, int e, EtcdError* error) {
  const EtcdEndpoint& ep = c->ep[e];
  struct event_base* base = (struct event_base*)c->base;
  struct bufferevent* bev = nullptr;
  void* ssl = nullptr;
  if (ep.tls) {
    const EtcdTls* tls = (const EtcdTls*)c->tls_module;
    const EtcdConfig* k = c->config;
    EtcdTlsFailure why;
    if (!c->tls) c->tls = tls->context_new(k->cacert, k->cert, k->key, &why);
    if (c->tls) bev = tls->connection_new(c->tls, base, ep.host, &ssl, &why);
    if (!bev) {
      tls_error(error, c->endpoint[e], why);
      return false;
    }
  } else {
    bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  }
  struct evhttp_connection* conn =
      bev ? evhttp_connection_base_bufferevent_new(base, nullptr, bev, ep.host,
                                                   (ev_uint16_t)ep.port)
          : nullptr;
  if (!conn) {
    if (bev) bufferevent_free(bev);
    set_error(error, 0, c->endpoint[e], kTextOutOfMemory);
    return false;
  }
  evhttp_connection_set_max_body_size(conn, (ev_ssize_t)kMaxBody);
  evhttp_connection_set_closecb(conn, on_close, &c->link[e]);
  c->link[e].conn = conn;
  c->link[e].ssl = ssl;
  c->link[e].closed = false;
  return true;
}

// How a request at one endpoint went, or could not go.
enum Sent {
  kSentGoing,     // on its way
  kSentFailed,    // no answer, for a reason that may pass (*error)
  kSentRefused,   // no answer, for one that will not (a certificate...)
};

// Why a request got no answer, into *error; whether it may pass.
bool read_failure(EtcdClient* c, const Attempt& a, EtcdError* error) {
  EtcdTlsFailure tls;
  const EtcdLink& l = c->link[a.e];
  // A certificate, or a member that refused this client's: trying again
  // does not change it.
  if (l.ssl && l.conn &&
      ((const EtcdTls*)c->tls_module)
          ->failure(l.ssl, evhttp_connection_get_bufferevent((struct evhttp_connection*)l.conn),
                    &tls)) {
    tls_error(error, c->endpoint[a.e], tls);
    return false;
  }
  MsgText why;
  bool transient = true;
  switch (a.reason) {
    case EVREQ_HTTP_TIMEOUT: why = kTextTimedOut; break;
    case EVREQ_HTTP_INVALID_HEADER: why = kTextNotHttp, transient = false; break;
    case EVREQ_HTTP_DATA_TOO_LONG: why = kTextTooLarge, transient = false; break;
    case EVREQ_HTTP_EOF:
    case EVREQ_HTTP_BUFFER_ERROR: why = kTextBrokeBeforeAnswer; break;
    default:
      why = a.reused ? kTextBrokeBeforeAnswer : kTextCannotConnect;
  }
  if (a.too_large) why = kTextTooLarge, transient = false;
  set_error(error, 0, c->endpoint[a.e], why);
  return transient;
}

// Ends attempt a: an abandoned request goes with its connection, as does
// one that got no answer.
void finish(Call* k, Attempt* a) {
  if (a->connecting) event_free(a->connecting);
  a->connecting = nullptr;
  if (!a->done || a->http == 0 || a->too_large) drop_connection(k->c, a->e);
  a->live = false;
}

// Ends every attempt still under way.
void abandon(Call* k) {
  for (int e = 0; e < k->c->endpoints; ++e) {
    if (k->a[e].live) finish(k, &k->a[e]);
  }
}

// POSTs `body` to `path` at endpoint e, until `until` (0: no limit).
Sent launch(Call* k, int e, const char* path, const char* body, int64_t until, EtcdError* error) {
  EtcdClient* c = k->c;
  EtcdLink* l = &c->link[e];
  if (l->conn && l->closed) drop_connection(c, e);
  bool retried = k->a[e].retried;
  Attempt* a = &k->a[e];
  memset(a, 0, sizeof *a);
  a->call = k;
  a->e = e;
  a->retried = retried;
  a->reason = -1;
  a->reused = l->conn != nullptr;
  if (!l->conn && !make_connection(c, e, error)) return kSentRefused;
  const EtcdEndpoint& ep = c->ep[e];
  struct event_base* base = (struct event_base*)c->base;
  struct evhttp_connection* conn = (struct evhttp_connection*)l->conn;
  a->until = until;
  a->connected = a->reused;
  a->sent = etcd_now_ns();
  a->connect_until = a->sent + kConnectNs;
  char target[2048];
  snprintf(target, sizeof target, "%s%s", ep.path, path);
  struct evhttp_request* req = evhttp_request_new(on_done, a);
  struct evkeyvalq* h = req ? evhttp_request_get_output_headers(req) : nullptr;
  bool made = req && evhttp_add_header(h, "Host", ep.host_port) == 0 &&
              evhttp_add_header(h, "Content-Type", "application/json") == 0 &&
              (!c->token || evhttp_add_header(h, "Authorization", c->token) == 0) &&
              evbuffer_add(evhttp_request_get_output_buffer(req), body, strlen(body)) == 0;
  if (!made) {
    if (req) evhttp_request_free(req);
    set_error(error, 0, nullptr, kTextOutOfMemory);
    return kSentRefused;
  }
  evhttp_request_set_error_cb(req, on_error);
  if (k->watch) evhttp_request_set_chunked_cb(req, on_chunk);
  if (evhttp_make_request(conn, req, EVHTTP_REQ_POST, target) != 0) {
    // Whatever evhttp still holds of the request goes with the connection.
    drop_connection(c, e);
    set_error(error, 0, c->endpoint[e], kTextCannotConnect);
    return kSentFailed;
  }
  if (!a->reused) {
    // evhttp has started to connect by now: its socket sends each request
    // at once (evhttp does not set this), and its writability tells when
    // the connection is made.
    evutil_socket_t fd = bufferevent_getfd(evhttp_connection_get_bufferevent(conn));
    if (fd >= 0) {
      int one = 1;
      // ignored, because without it requests only wait a little longer
      (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      a->connecting = event_new(base, fd, EV_WRITE, on_connected, a);
      if (a->connecting && event_add(a->connecting, nullptr) != 0) {
        event_free(a->connecting);
        a->connecting = nullptr;
      }
    }
    if (!a->connecting) a->connected = true;  // then only the attempt's limit holds
  }
  a->live = true;
  return kSentGoing;
}

// Keeps `error` as the call's last failure that does not pass.
void keep_refusal(Call* k, const EtcdError& error) {
  k->refusal = error;
  k->refused = true;
}

// launch, and for an attempt that did not go: a failure that may pass has
// endpoint e asked again after a pause, a refusal is kept and never is.
bool start(Call* k, int e, const char* path, const char* body, int64_t until, int64_t now,
           EtcdError* error) {
  Sent s = launch(k, e, path, body, until, error);
  if (s == kSentGoing) return true;
  k->a[e].retry_at = s == kSentFailed ? now + kRetryPauseNs : 0;
  if (s == kSentRefused) keep_refusal(k, *error);
  return false;
}

// How long a hedged call waits for an answer before it asks one more
// endpoint too: a few times what answers have taken this client lately,
// within bounds. Before any answer, the first two endpoints are asked at
// once: nothing tells a paused member from a slow one yet.
int64_t hedge_delay(const EtcdClient* c, int launched) {
  if (c->latency_ns == 0) return launched < 2 ? 0 : kHedgeFloorNs;
  int64_t d = 3 * c->latency_ns;
  return d < kHedgeFloorNs ? kHedgeFloorNs : d > kHedgeCapNs ? kHedgeCapNs : d;
}

// Takes one answer's time into the client's running estimate.
void note_latency(EtcdClient* c, int64_t ns) {
  c->latency_ns = c->latency_ns ? (7 * c->latency_ns + ns) / 8 : ns;
}

// When an attempt that starts now ends without an answer: a call that is
// not a stream gives one endpoint its share of what is left (at least
// kAttemptFloorNs), then asks it again after a pause, as a member that
// took the request while it had no leader may keep it to the end.
int64_t attempt_end(const Call* k, int64_t now, int64_t deadline_ns) {
  if (!deadline_ns || k->watch) return deadline_ns;
  int64_t share = (deadline_ns - now) / k->c->endpoints;
  if (share < kAttemptFloorNs) share = kAttemptFloorNs;
  return now + share < deadline_ns ? now + share : deadline_ns;
}

// Waits for the next event of a call, or until `wake` (0: the tick only).
bool wait_event(EtcdClient* c, struct event* tick, int64_t now, int64_t wake) {
  int64_t in = kTickNs;
  if (wake && wake - now < in) in = wake > now ? wake - now : 0;
  struct timeval tv = {(time_t)(in / 1000000000), (suseconds_t)(in % 1000000000 / 1000)};
  return evtimer_add(tick, &tv) == 0 &&
         event_base_loop((struct event_base*)c->base, EVLOOP_ONCE) >= 0;
}

// The endpoint to ask next, or -1: the first not yet asked in this call,
// from the current one, else the one whose pause after a failure that may
// pass ends first, once it has ended (*wake: when it will).
int next_endpoint(const Call* k, int asked, int64_t now, int64_t* wake) {
  const EtcdClient* c = k->c;
  if (asked < c->endpoints) return (c->current + asked) % c->endpoints;
  int best = -1;
  for (int e = 0; e < c->endpoints; ++e) {
    const Attempt& a = k->a[e];
    if (a.live || !a.retry_at) continue;
    if (best < 0 || a.retry_at < k->a[best].retry_at) best = e;
  }
  if (best >= 0 && k->a[best].retry_at > now) {
    if (!*wake || k->a[best].retry_at < *wake) *wake = k->a[best].retry_at;
    return -1;
  }
  return best;
}

// One POST of `body` to `path` until an endpoint answers or the deadline.
// The next endpoint is asked at once when one fails, and also when no
// answer has come after hedge_delay (two copies at most at once), but for
// a watch (a stream, whose events would come twice); one that failed for a
// reason that may pass, or has had its share of the time, is asked again
// after a pause. On kEtcdOk the answer's bytes are in c->body
// and its HTTP status in *http.
EtcdResult post(EtcdClient* c, const char* path, const char* body, int64_t deadline_ns,
                WatchState* watch, int* http, EtcdError* error) {
  set_error(error, 0, nullptr, kTextNoEndpointTried);
  struct event* tick = evtimer_new((struct event_base*)c->base, on_tick, nullptr);
  Call* k = tick ? (Call*)calloc(1, sizeof(Call)) : nullptr;
  if (!k) {
    if (tick) event_free(tick);
    set_error(error, 0, nullptr, kTextOutOfMemory);
    return kEtcdError;
  }
  k->c = c;
  k->watch = watch;
  c->body_len = 0;
  int asked = 0, live = 0;
  int64_t next_at = 0;  // when one more endpoint is asked beside those under way
  EtcdResult r = kEtcdUnreachable;
  for (;;) {
    int64_t now = etcd_now_ns();
    if (c->stop && *c->stop) {
      r = kEtcdStopped;
      break;
    }
    if (deadline_ns && now >= deadline_ns) {
      for (int e = 0; e < c->endpoints; ++e) {
        const Attempt& a = k->a[e];
        if (a.live) {
          set_error(error, 0, c->endpoint[e], a.connected ? kTextTimedOut : kTextTimedOutConnecting);
        }
      }
      break;
    }
    if (k->answered || (watch && watch->ended)) {
      if (watch && watch->ended) {
        r = watch->failed ? kEtcdError : kEtcdStopped;
      } else {
        note_latency(c, now - k->a[k->winner].sent);
        *http = k->a[k->winner].http;
        r = kEtcdOk;
      }
      c->current = k->winner;
      break;
    }
    // What the attempts under way have come to.
    int64_t wake = live == 1 && !watch && next_at > now ? next_at : 0;
    for (int e = 0; e < c->endpoints; ++e) {
      Attempt* a = &k->a[e];
      if (!a->live) continue;
      bool late = (a->until && now >= a->until) || (!a->connected && now >= a->connect_until);
      if (!a->done && !late) {
        int64_t end = a->connected ? a->until : a->connect_until;
        if (end && (!wake || end < wake)) wake = end;
        continue;
      }
      bool may_pass = true;
      if (!a->done) {
        set_error(error, 0, c->endpoint[e], a->connected ? kTextTimedOut : kTextTimedOutConnecting);
      } else if (a->unavailable) {
        set_error(error, kGrpcUnavailable, c->endpoint[e], kTextUnavailable);
      } else {
        may_pass = read_failure(c, *a, error);
      }
      // A kept-open connection the member closed while it was idle: the
      // same member again at once, on a new one.
      bool again = may_pass && a->done && a->http == 0 && a->reused && !a->retried;
      if (!may_pass) keep_refusal(k, *error);
      finish(k, a);
      --live;
      next_at = 0;  // the next endpoint at once
      a->retry_at = may_pass ? now + kRetryPauseNs : 0;
      if (again) {
        a->retried = true;
        if (start(k, e, path, body, attempt_end(k, now, deadline_ns), now, error)) ++live;
      }
    }
    // A stream without a deadline gets one round over the endpoints.
    if (live == 0 && asked == c->endpoints && !deadline_ns) break;
    // At most two copies at once, one silent member's and another's: a
    // cluster slow for everyone is not asked everything three times over.
    if (live == 0 || (!watch && live < 2 && now >= next_at)) {
      int e = next_endpoint(k, asked, now, &wake);
      if (e >= 0) {
        if (asked < c->endpoints) ++asked;
        if (start(k, e, path, body, attempt_end(k, now, deadline_ns), now, error)) {
          ++live;
          next_at = now + hedge_delay(c, asked);
        }
        continue;
      }
    }
    // Every endpoint refused for a reason that waiting does not change (a
    // certificate, a bad URL): no point in trying again.
    if (live == 0 && !wake) break;
    if (!wait_event(c, tick, now, wake)) {
      set_error(error, 0, nullptr, kTextEventLoopFailed);
      r = kEtcdError;
      break;
    }
  }
  abandon(k);
  if (r == kEtcdUnreachable && k->refused) *error = k->refusal;
  free(k);
  event_free(tick);
  return r;
}

// Reads an error answer: {"error": ..., "message": ..., "code": N}.
void read_error(const json_t* reply, int http, EtcdError* error) {
  const char* text = json_string_value(json_object_get(reply, "message"));
  if (!text) text = json_string_value(json_object_get(reply, "error"));
  char status[64];
  if (!text) text = msg_http_status(status, sizeof status, http);
  int code = (int)json_integer_value(json_object_get(reply, "code"));
  if (code == kGrpcPermissionDenied) {
    // The role may not touch the prefix: said in the language of the
    // messages, the cluster's own text after it.
    error->code = code;
    msg_detail(error->text, sizeof error->text, nullptr, kTextPermissionDenied, text);
    return;
  }
  set_said(error, code, nullptr, text);
}

// One call, without renewing the token.
EtcdResult call_once(EtcdClient* c, const char* path, const char* body, json_t** reply,
                     int64_t deadline_ns, EtcdError* error) {
  int http = 0;
  EtcdResult r = post(c, path, body, deadline_ns, nullptr, &http, error);
  if (r != kEtcdOk) return r;
  json_error_t je;
  json_t* got = json_loadb(c->body, c->body_len, 0, &je);
  if (!got || !json_is_object(got)) {
    json_decref(got);
    set_error(error, kEtcdBadAnswer, c->endpoint[c->current], kTextNotJson);
    return kEtcdError;
  }
  if (http == 200) {
    *reply = got;
    return kEtcdOk;
  }
  read_error(got, http, error);
  json_decref(got);
  return kEtcdError;
}

// Reads one endpoint's URL into *ep; false when it is not an http:// or
// https:// URL with a host.
bool read_endpoint(const char* url, EtcdEndpoint* ep) {
  struct evhttp_uri* u = evhttp_uri_parse(url);
  const char* scheme = u ? evhttp_uri_get_scheme(u) : nullptr;
  const char* host = u ? evhttp_uri_get_host(u) : nullptr;
  bool ok = scheme && host && *host && (!strcmp(scheme, "http") || !strcmp(scheme, "https"));
  if (ok) {
    ep->tls = !strcmp(scheme, "https");
    ep->port = evhttp_uri_get_port(u);
    if (ep->port < 0) ep->port = ep->tls ? 443 : 80;
    size_t n = strlen(host);
    if (n > 2 && host[0] == '[' && host[n - 1] == ']') ep->host = strndup(host + 1, n - 2);
    else ep->host = strdup(host);
    const char* path = evhttp_uri_get_path(u);
    ep->path = strdup(path ? path : "");
    ep->host_port = (char*)malloc(strlen(host) + 16);
    if (ep->host_port) snprintf(ep->host_port, strlen(host) + 16, "%s:%d", host, ep->port);
    ok = ep->host && ep->path && ep->host_port;
  }
  if (u) evhttp_uri_free(u);
  return ok;
}

}  // namespace

int64_t etcd_now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);  // ignored, because it cannot fail here
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

bool etcd_client_open(const EtcdConfig* config, EtcdClient* c, EtcdError* error) {
  memset(c, 0, sizeof *c);
  c->config = config;
  const char* p = config->endpoints;
  while (*p) {
    const char* end = strchr(p, ',');
    if (!end) end = p + strlen(p);
    size_t n = (size_t)(end - p);
    while (n > 0 && p[n - 1] == '/') --n;
    if (n > 0) {
      if (c->endpoints == kEtcdMaxEndpoints) {
        set_error(error, 0, nullptr, kTextTooManyEndpoints);
        etcd_client_close(c);
        return false;
      }
      char* url = strndup(p, n);
      if (!url) {
        set_error(error, 0, nullptr, kTextOutOfMemory);
        etcd_client_close(c);
        return false;
      }
      c->endpoint[c->endpoints] = url;
      EtcdEndpoint* ep = &c->ep[c->endpoints];
      ++c->endpoints;
      if (!((n > 7 && memcmp(p, "http://", 7) == 0) || (n > 8 && memcmp(p, "https://", 8) == 0)) ||
          !read_endpoint(url, ep)) {
        set_error(error, 0, url, kTextNotUrl);
        etcd_client_close(c);
        return false;
      }
    }
    p = *end ? end + 1 : end;
  }
  if (c->endpoints == 0) {
    set_error(error, 0, nullptr, kTextNoEndpoint);
    return false;
  }
  for (int i = 0; i < c->endpoints && !c->tls_module; ++i) {
    if (c->ep[i].tls && !(c->tls_module = load_tls(error))) {
      etcd_client_close(c);
      return false;
    }
  }
  c->base = event_base_new();
  if (!c->base) {
    set_error(error, 0, nullptr, kTextEventLoopCannotStart);
    etcd_client_close(c);
    return false;
  }
  return true;
}

void etcd_client_close(EtcdClient* c) {
  for (int e = 0; e < c->endpoints; ++e) drop_connection(c, e);
  if (c->tls) ((const EtcdTls*)c->tls_module)->context_free(c->tls);
  if (c->base) event_base_free((struct event_base*)c->base);
  for (int i = 0; i < c->endpoints; ++i) {
    free(c->endpoint[i]);
    free(c->ep[i].host);
    free(c->ep[i].host_port);
    free(c->ep[i].path);
  }
  free(c->token);
  free(c->body);
  memset(c, 0, sizeof *c);
}

bool etcd_client_follow(EtcdClient* c, const EtcdClient* from) {
  free(c->token);
  c->token = from->token ? strdup(from->token) : nullptr;
  if (from->endpoints == c->endpoints) c->current = from->current;
  c->latency_ns = from->latency_ns;
  return !from->token || c->token;
}

EtcdResult etcd_authenticate(EtcdClient* c, int64_t deadline_ns, EtcdError* error) {
  if (!c->config->user) return kEtcdOk;
  json_t* req = json_pack("{s:s, s:s}", "name", c->config->user, "password",
                          c->config->password ? c->config->password : "");
  char* body = req ? json_dumps(req, JSON_COMPACT) : nullptr;
  json_decref(req);
  if (!body) {
    set_error(error, 0, nullptr, kTextOutOfMemory);
    return kEtcdError;
  }
  free(c->token);
  c->token = nullptr;
  json_t* reply = nullptr;
  // A second token, should both copies of the request be carried out, is
  // as good as the first.
  EtcdResult r = call_once(c, "/v3/auth/authenticate", body, &reply, deadline_ns, error);
  free(body);
  if (r == kEtcdError && error->code > 0) {
    // The cluster refused the user or the password: said so in the language
    // of the messages, with the cluster's own text.
    char said[sizeof error->text];
    memcpy(said, error->text, sizeof said);
    msg_detail(error->text, sizeof error->text, nullptr, kTextAuthFailed, said);
  }
  if (r != kEtcdOk) return r;
  const char* token = json_string_value(json_object_get(reply, "token"));
  c->token = token ? strdup(token) : nullptr;
  json_decref(reply);
  if (!c->token) {
    set_error(error, 0, nullptr, kTextNoAuthToken);
    return kEtcdError;
  }
  return kEtcdOk;
}

EtcdResult etcd_call(EtcdClient* c, const char* path, json_t* request, json_t** reply,
                     int64_t deadline_ns, EtcdError* error) {
  char* body = request ? json_dumps(request, JSON_COMPACT) : nullptr;
  json_decref(request);
  if (!body) {
    set_error(error, 0, nullptr, kTextOutOfMemory);
    return kEtcdError;
  }
  EtcdResult r = call_once(c, path, body, reply, deadline_ns, error);
  // Simple tokens expire when unused for a while; a new one is asked once.
  if (r == kEtcdError && error->code == kGrpcUnauthenticated && c->config->user) {
    r = etcd_authenticate(c, deadline_ns, error);
    if (r == kEtcdOk) r = call_once(c, path, body, reply, deadline_ns, error);
  }
  free(body);
  return r;
}

EtcdResult etcd_watch(EtcdClient* c, json_t* create_request, EtcdWatchHandler handler,
                      void* ctx, int64_t deadline_ns, EtcdError* error) {
  json_t* req = json_pack("{s:o}", "create_request", create_request);
  char* body = req ? json_dumps(req, JSON_COMPACT) : nullptr;
  json_decref(req);
  if (!body) {
    set_error(error, 0, nullptr, kTextOutOfMemory);
    return kEtcdError;
  }
  WatchState w = {c, handler, ctx, false, false, error};
  int http = 0;
  EtcdResult r = post(c, "/v3/watch", body, deadline_ns, &w, &http, error);
  free(body);
  if (r == kEtcdOk) {
    // The stream ended without the handler ending it: an error answer, or
    // the member closed it.
    json_error_t je;
    json_t* got = c->body_len ? json_loadb(c->body, c->body_len, 0, &je) : nullptr;
    if (got) read_error(got, http, error);
    else set_error(error, 0, nullptr, kTextWatchEnded);
    json_decref(got);
    return kEtcdUnreachable;
  }
  return r;
}

char* etcd_base64(const char* data, size_t len) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char* out = (char*)malloc((len + 2) / 3 * 4 + 1);
  if (!out) return nullptr;
  const unsigned char* in = (const unsigned char*)data;
  size_t o = 0;
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = (uint32_t)in[i] << 16;
    if (i + 1 < len) v |= (uint32_t)in[i + 1] << 8;
    if (i + 2 < len) v |= in[i + 2];
    out[o++] = kDigits[(v >> 18) & 63];
    out[o++] = kDigits[(v >> 12) & 63];
    out[o++] = i + 1 < len ? kDigits[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < len ? kDigits[v & 63] : '=';
  }
  out[o] = '\0';
  return out;
}

char* etcd_unbase64(const char* text, size_t* len) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  if (n % 4 != 0) return nullptr;
  char* out = (char*)malloc(n / 4 * 3 + 1);
  if (!out) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char ch = text[i + k];
      int d;
      if (ch >= 'A' && ch <= 'Z') d = ch - 'A';
      else if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 26;
      else if (ch >= '0' && ch <= '9') d = ch - '0' + 52;
      else if (ch == '+') d = 62;
      else if (ch == '/') d = 63;
      else if (ch == '=' && i + 4 == n && k >= 2) d = 0, ++pad;
      else {
        free(out);
        return nullptr;
      }
      if (pad && ch != '=') {
        free(out);
        return nullptr;
      }
      v = v << 6 | (uint32_t)d;
    }
    out[o++] = (char)(v >> 16);
    if (pad < 2) out[o++] = (char)(v >> 8);
    if (pad < 1) out[o++] = (char)v;
  }
  out[o] = '\0';
  *len = o;
  return out;
}

json_t* etcd_json_bytes(const char* data, size_t len) {
  char* b = etcd_base64(data, len);
  json_t* s = b ? json_string(b) : nullptr;
  free(b);
  return s;
}

int64_t etcd_json_int(const json_t* object, const char* field) {
  const json_t* v = json_object_get(object, field);
  if (!v) return 0;
  if (json_is_integer(v)) return (int64_t)json_integer_value(v);
  const char* s = json_string_value(v);
  if (!s || !*s) return -1;
  char* end = nullptr;
  errno = 0;
  long long n = strtoll(s, &end, 10);
  return *end || errno ? -1 : (int64_t)n;
}

EtcdResult etcd_bad_answer(const EtcdClient* c, MsgText what, EtcdError* error) {
  char text[256];
  error->code = kEtcdBadAnswer;
  msg_detail(error->text, sizeof error->text, c->endpoint[c->current], kTextBadAnswer,
             msg_text(what, text, sizeof text));
  return kEtcdError;
}

json_t* etcd_json_int_string(int64_t v) {
  char text[32];
  snprintf(text, sizeof text, "%lld", (long long)v);
  return json_string(text);
}
