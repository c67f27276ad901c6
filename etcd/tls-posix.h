// TLS for quindo-etcd's client (etcd/client-posix.h), in a module of its
// own, quindo-etcd-tls.so beside quindo-etcd, loaded only when an endpoint
// is https://: linking OpenSSL would add more to every start of quindo-etcd
// than everything else it links together.
#ifndef QUINDO_ETCD_TLS_POSIX_H_
#define QUINDO_ETCD_TLS_POSIX_H_

#include <stddef.h>

struct bufferevent;
struct event_base;

/// What went wrong with TLS. The module says what and passes on OpenSSL's
/// own text; quindo-etcd puts it into words (the message catalogue).
enum EtcdTlsWhy {
  kTlsCannotStart = 0,  ///< no context or connection could be made
  kTlsUnreadable,       ///< `file` cannot be read (or used) as what it was given for
  kTlsNoMemory,         ///< out of memory
  kTlsCertificate,      ///< the member's certificate did not verify
  kTlsFailed,           ///< the TLS exchange failed (a certificate refused...)
};
struct EtcdTlsFailure {
  EtcdTlsWhy why;
  const char* file;   ///< kTlsUnreadable: the file, or null for the system's CA certificates
  char detail[256];   ///< OpenSSL's text for it, or empty
};

/// What the module gives, in one table.
struct EtcdTls {
  /// A client context: a member's certificate verified against `cacert`
  /// (null: the system's CAs); `cert` and `key` (null: none; `key` null:
  /// in `cert`) shown to a member that asks for one. Null with *failure
  /// set when a file cannot be read.
  void* (*context_new)(const char* cacert, const char* cert, const char* key,
                       EtcdTlsFailure* failure);
  void (*context_free)(void* context);
  /// A bufferevent for a new TLS connection to `host` (evhttp connects it),
  /// whose certificate must name that host, or that address when `host` is
  /// one. *ssl: its TLS state, freed with the bufferevent. Null with
  /// *failure set.
  struct bufferevent* (*connection_new)(void* context, struct event_base* base, const char* host,
                                        void** ssl, EtcdTlsFailure* failure);
  /// Why TLS failed on the connection (`ssl`, `bev`), into *failure; false
  /// when it did not: the failure was elsewhere.
  bool (*failure)(void* ssl, struct bufferevent* bev, EtcdTlsFailure* failure);
};

/// The module's file name, in the folder of quindo-etcd.
constexpr char kEtcdTlsModule[] = "quindo-etcd-tls.so";
/// The name of its EtcdTls table.
constexpr char kEtcdTlsTable[] = "quindo_etcd_tls";

#endif  // QUINDO_ETCD_TLS_POSIX_H_
