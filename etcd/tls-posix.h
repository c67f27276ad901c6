// TLS for quindo-etcd's client (etcd/client-posix.h), in a module of its
// own, quindo-etcd-tls.so beside quindo-etcd, loaded only when an endpoint
// is https://: linking OpenSSL would add more to every start of quindo-etcd
// than everything else it links together.
#ifndef QUINDO_ETCD_TLS_POSIX_H_
#define QUINDO_ETCD_TLS_POSIX_H_

#include <stddef.h>

struct bufferevent;
struct event_base;

/// What the module gives, in one table.
struct EtcdTls {
  /// A client context: a member's certificate verified against `cacert`
  /// (null: the system's CAs); `cert` and `key` (null: none; `key` null:
  /// in `cert`) shown to a member that asks for one. Null with the reason
  /// in `error` when a file cannot be read.
  void* (*context_new)(const char* cacert, const char* cert, const char* key, char* error,
                       size_t size);
  void (*context_free)(void* context);
  /// A bufferevent for a new TLS connection to `host` (evhttp connects it),
  /// whose certificate must name that host, or that address when `host` is
  /// one. *ssl: its TLS state, freed with the bufferevent. Null with the
  /// reason in `error`.
  struct bufferevent* (*connection_new)(void* context, struct event_base* base, const char* host,
                                        void** ssl, char* error, size_t size);
  /// Why TLS failed on the connection (`ssl`, `bev`), into `text`; false
  /// when it did not: the failure was elsewhere.
  bool (*failure)(void* ssl, struct bufferevent* bev, char* text, size_t size);
};

/// The module's file name, in the folder of quindo-etcd.
constexpr char kEtcdTlsModule[] = "quindo-etcd-tls.so";
/// The name of its EtcdTls table.
constexpr char kEtcdTlsTable[] = "quindo_etcd_tls";

#endif  // QUINDO_ETCD_TLS_POSIX_H_
