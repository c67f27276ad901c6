// The fault proxy (fault_proxy.h): a thread that accepts, and a thread per
// connection that reads the client's requests whole, asks the order what
// to do with each, and moves the member's bytes back.
#include "tests/etcd/fault_proxy.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

struct FaultProxy {
  int listen_fd = -1, port = 0, member_port = 0;
  std::thread acceptor;
  std::atomic<bool> quit{false};
  std::mutex mu;
  std::condition_variable cv;
  FaultOrder order;        // under mu
  int matched = 0;         // under mu: requests the order's filter matched
  int picked = 0;          // under mu: those it acted on
  long released = 0;       // under mu: FaultProxyRelease calls
  std::vector<std::thread> conns;  // under mu
};

namespace {

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Whether `fd` has something to read (or has ended) within `ms`.
bool readable(int fd, int ms) {
  struct pollfd f = {fd, POLLIN, 0};
  return poll(&f, 1, ms) > 0;
}

// The length of the first whole request in `in` (headers and body), 0 while
// it is not whole; its target in *path.
size_t whole_request(const std::string& in, std::string* path) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t sp = in.find(' ');
  size_t sp2 = sp == std::string::npos ? sp : in.find(' ', sp + 1);
  *path = sp2 == std::string::npos ? "" : in.substr(sp + 1, sp2 - sp - 1);
  size_t body = 0;
  for (size_t at = in.find("\r\n"); at < end; at = in.find("\r\n", at + 2)) {
    static const char kLength[] = "content-length:";
    if (strncasecmp(in.c_str() + at + 2, kLength, sizeof kLength - 1) == 0) {
      body = strtoul(in.c_str() + at + 2 + sizeof kLength - 1, nullptr, 10);
    }
  }
  return in.size() >= end + 4 + body ? end + 4 + body : 0;
}

// What the order says for this request: its action, counted.
FaultAction pick(FaultProxy* p, const std::string& path, const std::string& request,
                 double* seconds, long* released, FaultOrder* order) {
  std::lock_guard<std::mutex> lock(p->mu);
  const FaultOrder& o = p->order;
  if (o.action == FaultAction::kPass || (!o.path.empty() && path != o.path)) {
    return FaultAction::kPass;
  }
  for (const std::string& s : o.include) {
    if (request.find(s) == std::string::npos) return FaultAction::kPass;
  }
  for (const std::string& s : o.exclude) {
    if (request.find(s) != std::string::npos) return FaultAction::kPass;
  }
  int n = ++p->matched;
  bool chosen = n == o.first || (o.every > 0 && n > o.first && (n - o.first) % o.every == 0);
  if (!chosen || (o.times > 0 && p->picked >= o.times)) return FaultAction::kPass;
  ++p->picked;
  *seconds = o.seconds;
  *released = p->released;
  *order = o;
  return o.action;
}

// Moves what the member has sent to the client; false once either end is gone.
bool relay_answer(int member, int client) {
  char buf[65536];
  ssize_t got = recv(member, buf, sizeof buf, 0);
  if (got < 0 && errno == EINTR) return true;
  return got > 0 && ProxySendAll(client, buf, (size_t)got);
}

// Reads the member's answer whole (a Content-Length or a chunked body) and
// sends the client the answer the order makes of it; false when either end
// is gone.
bool rewrite_answer(int member, int client, const FaultOrder& o) {
  std::string in;
  char buf[65536];
  size_t head_end = std::string::npos, body_at = 0;
  std::string body;
  for (;;) {
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      body_at = head_end + 4;
    }
    if (head_end != std::string::npos) {
      std::string head = in.substr(0, head_end);
      for (char& ch : head) ch = (char)tolower((unsigned char)ch);
      size_t cl = head.find("content-length:");
      if (cl != std::string::npos) {
        size_t n = strtoul(head.c_str() + cl + 15, nullptr, 10);
        if (in.size() >= body_at + n) {
          body = in.substr(body_at, n);
          break;
        }
      } else if (head.find("chunked") != std::string::npos) {
        // Whole once the last, empty chunk has come.
        std::string out;
        size_t at = body_at;
        bool whole = false;
        for (;;) {
          size_t eol = in.find("\r\n", at);
          if (eol == std::string::npos) break;
          size_t n = strtoul(in.c_str() + at, nullptr, 16);
          if (n == 0) {
            whole = in.find("\r\n", eol + 2) != std::string::npos;
            break;
          }
          if (in.size() < eol + 2 + n + 2) break;
          out += in.substr(eol + 2, n);
          at = eol + 2 + n + 2;
        }
        if (whole) {
          body = out;
          break;
        }
      } else {
        break;  // no body
      }
    }
    if (!readable(member, 10000)) return false;
    ssize_t got = recv(member, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    in.append(buf, (size_t)got);
  }
  int status = o.status;
  if (!status) status = atoi(in.c_str() + in.find(' ') + 1);
  if (!o.body.empty()) {
    body.clear();
    for (size_t i = 0; i < o.body_repeat; ++i) body += o.body;
  } else if (!o.from.empty()) {
    for (size_t at = body.find(o.from); at != std::string::npos;
         at = body.find(o.from, at + o.to.size())) {
      body.replace(at, o.from.size(), o.to);
    }
  }
  std::string answer = "HTTP/1.1 " + std::to_string(status) +
                       " Rewritten\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
  return ProxySendAll(client, answer.data(), answer.size());
}

void serve(FaultProxy* p, int client) {
  int member = ProxyConnectLoopback(p->member_port);
  std::string in;
  char buf[65536];
  double hold_until = 0;  // the member's answer is kept back until then
  bool reset = false;
  while (member >= 0 && !p->quit) {
    bool holding = now_s() < hold_until;
    struct pollfd f[2] = {{client, POLLIN, 0}, {member, (short)(holding ? 0 : POLLIN), 0}};
    if (poll(f, 2, 50) < 0 && errno != EINTR) break;
    if (f[1].revents && !relay_answer(member, client)) break;
    if (!f[0].revents) continue;
    ssize_t got = recv(client, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the client gave up: so does the member's side
    in.append(buf, (size_t)got);
    std::string path;
    size_t n;
    while (!reset && (n = whole_request(in, &path)) > 0) {
      std::string request = in.substr(0, n);
      in.erase(0, n);
      double seconds = 0;
      long released = 0;
      FaultOrder order;
      FaultAction a = pick(p, path, request, &seconds, &released, &order);
      if (a == FaultAction::kHoldRequest) {
        std::unique_lock<std::mutex> lock(p->mu);
        p->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return p->released != released || p->quit; });
      }
      if (!ProxySendAll(member, request.data(), request.size())) {
        reset = true;
        break;
      }
      if (a == FaultAction::kHoldAnswer) hold_until = now_s() + seconds;
      if (a == FaultAction::kErrorAnswer) {
        // The gateway's error for the order's gRPC code, in place of the
        // member's own answer.
        order.body = "{\"error\":\"injected\",\"code\":" + std::to_string(order.code) +
                     ",\"message\":\"injected error " + std::to_string(order.code) + "\"}";
        order.status = order.code == 8 ? 429 : 500;
      }
      if ((a == FaultAction::kRewrite || a == FaultAction::kErrorAnswer) &&
          !rewrite_answer(member, client, order)) {
        reset = true;
        break;
      }
      if (a == FaultAction::kResetAfter) {
        // The member has applied it once its answer comes; the client
        // never sees that answer.
        readable(member, 10000);
        reset = true;
      }
    }
    if (reset) {
      struct linger l = {1, 0};  // close sends RST
      setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);  // ignored: close ends it anyway
      break;
    }
  }
  if (member >= 0) close(member);
  close(client);
}

void accept_loop(FaultProxy* p) {
  while (!p->quit) {
    if (!readable(p->listen_fd, 50)) continue;
    int fd = accept4(p->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(p->mu);
    p->conns.emplace_back(serve, p, fd);
  }
}

}  // namespace

bool ProxySendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);  // a closed peer must not raise SIGPIPE here
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int ProxyConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ProxyListenLoopback(int* port, const char* address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  if (inet_pton(AF_INET, address, &a.sin_addr) != 1) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(fd, 128) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

FaultProxy* FaultProxyStart(int member_port, std::string* error) {
  FaultProxy* p = new FaultProxy;
  p->member_port = member_port;
  p->listen_fd = ProxyListenLoopback(&p->port);
  if (p->listen_fd < 0) {
    *error = std::string("fault proxy socket: ") + strerror(errno);
    delete p;
    return nullptr;
  }
  p->acceptor = std::thread(accept_loop, p);
  return p;
}

std::string FaultProxyUrl(const FaultProxy* p) {
  return "http://127.0.0.1:" + std::to_string(p->port);
}

void FaultProxySet(FaultProxy* p, const FaultOrder& order) {
  std::lock_guard<std::mutex> lock(p->mu);
  p->order = order;
  p->matched = p->picked = 0;
}

int FaultProxyPicked(FaultProxy* p) {
  std::lock_guard<std::mutex> lock(p->mu);
  return p->picked;
}

void FaultProxyRelease(FaultProxy* p) {
  std::lock_guard<std::mutex> lock(p->mu);
  ++p->released;
  p->cv.notify_all();
}

void FaultProxyStop(FaultProxy* p) {
  if (!p) return;
  p->quit = true;
  {
    std::lock_guard<std::mutex> lock(p->mu);
    p->cv.notify_all();
  }
  p->acceptor.join();
  // No connection starts once the acceptor has ended.
  for (std::thread& t : p->conns) t.join();
  close(p->listen_fd);
  delete p;
}

std::string FaultBase64(const std::string& bytes) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    unsigned v = (unsigned char)bytes[i] << 16;
    if (n > 1) v |= (unsigned char)bytes[i + 1] << 8;
    if (n > 2) v |= (unsigned char)bytes[i + 2];
    for (size_t d = 0; d < 4; ++d) out += d <= n ? kDigits[(v >> (18 - 6 * d)) & 63] : '=';
  }
  return out;
}

std::string FaultKeyPrefix64(const std::string& text) {
  return FaultBase64(text.substr(0, text.size() / 3 * 3));
}
