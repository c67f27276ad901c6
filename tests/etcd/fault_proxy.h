// An HTTP-aware TCP proxy in front of one real etcd member, for the faults
// that come after the member has applied a request: its answer held past
// the client's deadline, or the connection reset once the answer is there.
// It reads each request whole (HTTP/1.1, Content-Length bodies, one at a
// time per connection, as quindo-etcd sends them), passes it on, and
// passes the member's bytes back, except where an order says otherwise.
//
//   FaultProxy* p = FaultProxyStart(cluster.client_port(0), &error);
//   FaultOrder o;  o.path = "/v3/kv/txn";  o.include = {"request_put"};
//   o.action = FaultAction::kHoldAnswer;  o.seconds = 3;
//   FaultProxySet(p, o);
//   run quindo --etcd=FaultProxyUrl(p),<the other members> ...
//   FaultProxyMatched(p);  FaultProxyStop(p);
//
// Matching counts across every connection: the first matching request is
// number 1. A connection whose client has gone is closed at the member too.
#ifndef QUINDO_TESTS_ETCD_FAULT_PROXY_H_
#define QUINDO_TESTS_ETCD_FAULT_PROXY_H_

#include <stddef.h>

#include <string>
#include <vector>

/// What the proxy does to a request that an order picks.
enum class FaultAction {
  kPass,         ///< nothing: requests pass
  kHoldAnswer,   ///< the request goes on at once; the member's answer is kept
                 ///< back for `seconds` (the client has given up by then)
  kResetAfter,   ///< the request goes on; once the member's answer has come,
                 ///< the client's connection is reset (RST) and the answer dropped
  kHoldRequest,  ///< the request is kept back until FaultProxyRelease, or
                 ///< `seconds`, then passed on
  kRewrite,      ///< the request goes on; the member's answer is read whole
                 ///< and passed back altered: its body with each `from`
                 ///< replaced by `to`, or `body` instead when not empty, and
                 ///< `status` instead of its own when not 0
  kErrorAnswer,  ///< the request goes on; the client gets, instead of the
                 ///< member's answer, the gateway's error for gRPC code
                 ///< `code` (8, out of resources: HTTP 429; else 500)
};

/// Which requests are picked: those to `path` (empty: any path) whose body
/// holds every one of `include` and none of `exclude`, from match number
/// `first` on, every `every`-th (0: only the first).
struct FaultOrder {
  std::string path;
  std::vector<std::string> include, exclude;
  int first = 1;
  int every = 0;
  int times = 0;  ///< the most requests picked (0: no limit)
  FaultAction action = FaultAction::kPass;
  double seconds = 0;
  // kRewrite's alterations.
  std::string from, to, body;
  size_t body_repeat = 1;  ///< `body` this many times over (a huge answer)
  int status = 0;
  int code = 0;
};

struct FaultProxy;

/// Starts a proxy on a free loopback port in front of 127.0.0.1:member_port,
/// passing everything. Null with *error on failure.
FaultProxy* FaultProxyStart(int member_port, std::string* error);
/// "http://127.0.0.1:PORT"
std::string FaultProxyUrl(const FaultProxy* p);
/// Replaces the proxy's order; the count of matches starts again.
void FaultProxySet(FaultProxy* p, const FaultOrder& order);
/// Requests the order has picked so far.
int FaultProxyPicked(FaultProxy* p);
/// Lets the requests kept back by kHoldRequest go on.
void FaultProxyRelease(FaultProxy* p);
/// Ends every connection and the proxy, and frees it.
void FaultProxyStop(FaultProxy* p);

/// What the harness's own proxy (cluster.h) shares: send all of p[0..n)
/// (false when the peer is gone); a connection to a loopback port (-1 on
/// failure); a listening socket on a free port of `address` (one of
/// 127.0.0.0/8), its port in *port (-1 with errno on failure).
bool ProxySendAll(int fd, const char* p, size_t n);
int ProxyConnectLoopback(int port);
int ProxyListenLoopback(int* port, const char* address = "127.0.0.1");

/// base64 of `bytes`, with the padding, as the gateway writes keys and values.
std::string FaultBase64(const std::string& bytes);

/// base64 of `text`'s first bytes that a longer key beginning with `text`
/// shares in its own base64 (whole groups of three): what a request body
/// holds for any key under that prefix.
std::string FaultKeyPrefix64(const std::string& text);

#endif  // QUINDO_TESTS_ETCD_FAULT_PROXY_H_
