#include "etcd/client-posix.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <curl/curl.h>

namespace {

// How long one endpoint may take to accept a connection before the next is
// tried.
constexpr long kConnectMs = 1000;
// The shortest time one attempt at one endpoint gets, however close the
// deadline is split among the endpoints.
constexpr int64_t kAttemptFloorNs = 300000000;
// Pause between two rounds over every endpoint, so that a cluster that is
// down is not asked in a tight loop until the deadline.
constexpr int64_t kRoundPauseNs = 100000000;
// A response larger than this is not one quindo asked for.
constexpr size_t kMaxBody = 64u << 20;

void set_error(EtcdError* e, int code, const char* fmt, const char* a, const char* b) {
  e->code = code;
  snprintf(e->text, sizeof e->text, fmt, a, b);
}

void sleep_ns(int64_t ns) {
  if (ns <= 0) return;
  struct timespec ts = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
  nanosleep(&ts, nullptr);  // ignored, because an early wake only shortens a pause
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

size_t on_body(char* data, size_t size, size_t n, void* ctx) {
  EtcdClient* c = (EtcdClient*)ctx;
  return append(c, data, size * n) ? size * n : 0;
}

int on_progress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  EtcdClient* c = (EtcdClient*)ctx;
  return c->stop && *c->stop ? 1 : 0;
}

// A watch in progress: the handler, and whether it has ended the watch.
struct WatchState {
  EtcdClient* c;
  EtcdWatchHandler handler;
  void* ctx;
  bool ended;
  bool failed;  // the stream said "error"
  EtcdError* error;
};

// Takes every whole JSON object at the start of the received bytes; the
// stream holds one object per message, back to back.
size_t on_watch_body(char* data, size_t size, size_t n, void* ctx) {
  WatchState* w = (WatchState*)ctx;
  EtcdClient* c = w->c;
  if (!append(c, data, size * n)) return 0;
  for (;;) {
    size_t start = 0;
    while (start < c->body_len && strchr(" \t\r\n", c->body[start])) ++start;
    if (start == c->body_len) {
      c->body_len = 0;
      return size * n;
    }
    json_error_t je;
    json_t* msg = json_loadb(c->body + start, c->body_len - start, JSON_DISABLE_EOF_CHECK, &je);
    if (!msg) return size * n;  // not whole yet: wait for more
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
      set_error(w->error, (int)json_integer_value(json_object_get(err, "grpc_code")),
                "%s%s", text ? text : "the watch failed", "");
      w->failed = true;
      stop = true;
    }
    json_decref(msg);
    if (stop) {
      w->ended = true;
      return 0;  // ends the transfer
    }
  }
}

// Whether a transport failure of one endpoint is one another endpoint, or
// the same one a moment later, may not have.
bool transient(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

bool set_headers(EtcdClient* c) {
  curl_slist_free_all((curl_slist*)c->headers);
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  // A POST body waits for no "100 Continue".
  if (h) h = curl_slist_append(h, "Expect:");
  if (h && c->token) {
    char line[2048];
    snprintf(line, sizeof line, "Authorization: %s", c->token);
    h = curl_slist_append(h, line);
  }
  c->headers = h;
  return h != nullptr;
}

// One POST of `body` to `path`, at each endpoint in turn from the current
// one, until one answers or the deadline. On kEtcdOk the answer's bytes are
// in c->body and its HTTP status in *http.
EtcdResult post(EtcdClient* c, const char* path, const char* body, int64_t deadline_ns,
                bool streaming, WatchState* watch, long* http, EtcdError* error) {
  CURL* curl = (CURL*)c->curl;
  char curl_error[CURL_ERROR_SIZE];
  char url[2048];
  set_error(error, 0, "%s%s", "no endpoint was tried", "");
  for (;;) {
    bool any_transient = false;
    for (int tried = 0; tried < c->endpoints; ++tried) {
      int64_t left = deadline_ns ? deadline_ns - etcd_now_ns() : 0;
      if (deadline_ns && left <= 0) return kEtcdUnreachable;
      int e = (c->current + tried) % c->endpoints;
      snprintf(url, sizeof url, "%s%s", c->endpoint[e], path);
      curl_easy_setopt(curl, CURLOPT_URL, url);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, (curl_slist*)c->headers);
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectMs);
      int64_t attempt = 0;
      if (deadline_ns) {
        // A call that is not a stream shares what is left among the
        // endpoints, so that one silent member cannot take all of it.
        attempt = streaming ? left : left / (c->endpoints - tried);
        if (attempt < kAttemptFloorNs) attempt = kAttemptFloorNs;
        if (attempt > left) attempt = left;
      }
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, (long)((attempt + 999999) / 1000000));
      if (watch) {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_watch_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, watch);
      } else {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, c);
      }
      c->body_len = 0;
      curl_error[0] = '\0';
      CURLcode rc = curl_easy_perform(curl);
      if (watch && watch->ended) {
        c->current = e;
        return watch->failed ? kEtcdError : kEtcdStopped;
      }
      if (c->stop && *c->stop) return kEtcdStopped;
      if (rc == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, http);
        if (*http != 503) {
          c->current = e;
          return kEtcdOk;
        }
        set_error(error, kGrpcUnavailable, "%s: %s", c->endpoint[e], "unavailable");
        any_transient = true;
        continue;
      }
      set_error(error, 0, "%s: %s", c->endpoint[e],
                curl_error[0] ? curl_error : curl_easy_strerror(rc));
      if (transient(rc)) any_transient = true;
    }
    // Every endpoint refused for a reason that waiting does not change (a
    // certificate, a bad URL): no point in trying again.
    if (!any_transient || !deadline_ns) return kEtcdUnreachable;
    int64_t left = deadline_ns - etcd_now_ns();
    sleep_ns(left < kRoundPauseNs ? left : kRoundPauseNs);
  }
}

// Reads an error answer: {"error": ..., "message": ..., "code": N}.
void read_error(const json_t* reply, long http, EtcdError* error) {
  const char* text = json_string_value(json_object_get(reply, "message"));
  if (!text) text = json_string_value(json_object_get(reply, "error"));
  char status[32];
  snprintf(status, sizeof status, "HTTP status %ld", http);
  set_error(error, (int)json_integer_value(json_object_get(reply, "code")), "%s%s",
            text ? text : status, "");
}

// One call, without renewing the token.
EtcdResult call_once(EtcdClient* c, const char* path, const char* body, json_t** reply,
                     int64_t deadline_ns, EtcdError* error) {
  for (;;) {
    long http = 0;
    EtcdResult r = post(c, path, body, deadline_ns, false, nullptr, &http, error);
    if (r != kEtcdOk) return r;
    json_error_t je;
    json_t* got = json_loadb(c->body, c->body_len, 0, &je);
    if (!got || !json_is_object(got)) {
      json_decref(got);
      set_error(error, 0, "%s: %s", c->endpoint[c->current], "an answer that is not JSON");
      return kEtcdError;
    }
    if (http == 200) {
      *reply = got;
      return kEtcdOk;
    }
    read_error(got, http, error);
    json_decref(got);
    // A member without a leader, or one that lost it, says so: another
    // member, or this one a moment later, may have one.
    if (error->code != kGrpcUnavailable) return kEtcdError;
    c->current = (c->current + 1) % c->endpoints;
    if (etcd_now_ns() + kRoundPauseNs >= deadline_ns) return kEtcdUnreachable;
    sleep_ns(kRoundPauseNs / 2);
  }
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
        set_error(error, 0, "%s%s", "too many endpoints", "");
        return false;
      }
      if (!((n > 7 && memcmp(p, "http://", 7) == 0) || (n > 8 && memcmp(p, "https://", 8) == 0))) {
        char bad[256];
        snprintf(bad, sizeof bad, "%.*s", (int)n, p);
        set_error(error, 0, "%s: %s", bad, "not an http:// or https:// URL");
        return false;
      }
      c->endpoint[c->endpoints] = strndup(p, n);
      if (!c->endpoint[c->endpoints]) {
        set_error(error, 0, "%s%s", "out of memory", "");
        return false;
      }
      ++c->endpoints;
    }
    p = *end ? end + 1 : end;
  }
  if (c->endpoints == 0) {
    set_error(error, 0, "%s%s", "no etcd endpoint given", "");
    return false;
  }
  CURL* curl = curl_easy_init();
  if (!curl || !set_headers(c)) {
    if (curl) curl_easy_cleanup(curl);
    set_error(error, 0, "%s%s", "curl cannot start", "");
    return false;
  }
  c->curl = curl;
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, c);
  // Only the endpoints given are ever asked.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (config->cacert) curl_easy_setopt(curl, CURLOPT_CAINFO, config->cacert);
  if (config->cert) curl_easy_setopt(curl, CURLOPT_SSLCERT, config->cert);
  if (config->key) curl_easy_setopt(curl, CURLOPT_SSLKEY, config->key);
  return true;
}

void etcd_client_close(EtcdClient* c) {
  if (c->curl) curl_easy_cleanup((CURL*)c->curl);
  curl_slist_free_all((curl_slist*)c->headers);
  for (int i = 0; i < c->endpoints; ++i) free(c->endpoint[i]);
  free(c->token);
  free(c->body);
  memset(c, 0, sizeof *c);
}

bool etcd_client_set_token(EtcdClient* c, const char* token) {
  free(c->token);
  c->token = token ? strdup(token) : nullptr;
  return (!token || c->token) && set_headers(c);
}

EtcdResult etcd_authenticate(EtcdClient* c, int64_t deadline_ns, EtcdError* error) {
  if (!c->config->user) return kEtcdOk;
  json_t* req = json_pack("{s:s, s:s}", "name", c->config->user, "password",
                          c->config->password ? c->config->password : "");
  char* body = req ? json_dumps(req, JSON_COMPACT) : nullptr;
  json_decref(req);
  if (!body) {
    set_error(error, 0, "%s%s", "out of memory", "");
    return kEtcdError;
  }
  free(c->token);
  c->token = nullptr;
  set_headers(c);
  json_t* reply = nullptr;
  EtcdResult r = call_once(c, "/v3/auth/authenticate", body, &reply, deadline_ns, error);
  free(body);
  if (r != kEtcdOk) return r;
  const char* token = json_string_value(json_object_get(reply, "token"));
  c->token = token ? strdup(token) : nullptr;
  json_decref(reply);
  if (!c->token || !set_headers(c)) {
    set_error(error, 0, "%s%s", "the cluster gave no auth token", "");
    return kEtcdError;
  }
  return kEtcdOk;
}

EtcdResult etcd_call(EtcdClient* c, const char* path, json_t* request, json_t** reply,
                     int64_t deadline_ns, EtcdError* error) {
  char* body = request ? json_dumps(request, JSON_COMPACT) : nullptr;
  json_decref(request);
  if (!body) {
    set_error(error, 0, "%s%s", "out of memory", "");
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
    set_error(error, 0, "%s%s", "out of memory", "");
    return kEtcdError;
  }
  WatchState w = {c, handler, ctx, false, false, error};
  long http = 0;
  EtcdResult r = post(c, "/v3/watch", body, deadline_ns, true, &w, &http, error);
  free(body);
  if (r == kEtcdOk) {
    // The stream ended without the handler ending it: an error answer, or
    // the member closed it.
    json_error_t je;
    json_t* got = c->body_len ? json_loadb(c->body, c->body_len, 0, &je) : nullptr;
    if (got) read_error(got, http, error);
    else set_error(error, 0, "%s%s", "the watch ended", "");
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
  if (json_is_integer(v)) return (int64_t)json_integer_value(v);
  const char* s = json_string_value(v);
  return s ? (int64_t)strtoll(s, nullptr, 10) : 0;
}

json_t* etcd_json_int_string(int64_t v) {
  char text[32];
  snprintf(text, sizeof text, "%lld", (long long)v);
  return json_string(text);
}
