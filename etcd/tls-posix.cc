// The TLS module of quindo-etcd (etcd/tls-posix.h): OpenSSL through
// libevent's OpenSSL bufferevents.
#include "etcd/tls-posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>

#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

// Sets *failure, with OpenSSL's last error as its detail (or none).
void fail(EtcdTlsFailure* failure, EtcdTlsWhy why, const char* file) {
  failure->why = why;
  failure->file = file;
  failure->detail[0] = '\0';
  unsigned long e = ERR_get_error();
  if (e) ERR_error_string_n(e, failure->detail, sizeof failure->detail);
}

void* context_new(const char* cacert, const char* cert, const char* key,
                  EtcdTlsFailure* failure) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    fail(failure, kTlsCannotStart, nullptr);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  bool bad = true;
  if (cacert ? SSL_CTX_load_verify_locations(ctx, cacert, nullptr) != 1
             : SSL_CTX_set_default_verify_paths(ctx) != 1) {
    fail(failure, kTlsUnreadable, cacert);  // null: the system's CAs
  } else if (cert && SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
    fail(failure, kTlsUnreadable, cert);
  } else if (cert && (SSL_CTX_use_PrivateKey_file(ctx, key ? key : cert, SSL_FILETYPE_PEM) != 1 ||
                      SSL_CTX_check_private_key(ctx) != 1)) {
    fail(failure, kTlsUnreadable, key ? key : cert);
  } else {
    bad = false;
  }
  if (bad) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void context_free(void* context) { SSL_CTX_free((SSL_CTX*)context); }

// Takes bare addresses only: "::1" counts as one, "[::1]" is treated as a host name.
bool is_address(const char* host) {
  unsigned char addr[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

struct bufferevent* connection_new(void* context, struct event_base* base, const char* host,
                                   void** ssl_out, EtcdTlsFailure* failure) {
  ERR_clear_error();
  SSL* ssl = SSL_new((SSL_CTX*)context);
  // The member's certificate must name the host of its URL, or its address
  // when the URL gives one.
  bool named = ssl && (is_address(host)
                           ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1
                           : SSL_set1_host(ssl, host) == 1 &&
                                 SSL_set_tlsext_host_name(ssl, host) == 1);
  if (!named) {
    fail(failure, kTlsCannotStart, nullptr);
    SSL_free(ssl);
    return nullptr;
  }
  struct bufferevent* bev = bufferevent_openssl_socket_new(
      base, -1, ssl, BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
  if (!bev) {
    SSL_free(ssl);
    fail(failure, kTlsNoMemory, nullptr);
    return nullptr;
  }
  // etcd closes a connection without TLS's close notice at times: an end
  // of stream like any other.
  bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);
  *ssl_out = ssl;
  return bev;
}

bool failure(void* ssl, struct bufferevent* bev, EtcdTlsFailure* failure) {
  failure->file = nullptr;
  long v = SSL_get_verify_result((SSL*)ssl);
  if (v != X509_V_OK) {
    failure->why = kTlsCertificate;
    snprintf(failure->detail, sizeof failure->detail, "%s", X509_verify_cert_error_string(v));
    return true;
  }
  unsigned long e = bev ? bufferevent_get_openssl_error(bev) : 0;
  if (!e) return false;
  failure->why = kTlsFailed;
  ERR_error_string_n(e, failure->detail, sizeof failure->detail);
  return true;
}

}  // namespace

extern "C" {
/// The table quindo-etcd looks up (kEtcdTlsTable).
__attribute__((visibility("default"))) extern const EtcdTls quindo_etcd_tls;
// The entries are matched by position, so their order must follow the members of EtcdTls.
const EtcdTls quindo_etcd_tls = {context_new, context_free, connection_new, failure};
}
