// The 3-member etcd cluster of the tests and benchmarks: starting, faulting
// and stopping real etcd members, asking them questions with etcdctl, and
// the fault-injecting TCP proxies put in front of them.
#include "tests/etcd/cluster.h"

#include "tests/etcd/fault_proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

// Runs real etcd members as child processes on loopback ports and drives them through etcdctl,
// each call being a separate child whose output is captured. Start makes a private folder,
// optional certificates, the members and optional authentication; Stop undoes it all, and the
// destructor calls it. In between, members can be killed, restarted, paused and resumed, while
// proxies, one thread each, forward, silence or reset connections to a member. Each proxy shares
// its orders with the caller under a mutex. The process state in members_ takes no lock, and
// methods that fail leave the reason in error_.
extern char** environ;

namespace {

// The three program paths are macros set by the build. execve does no PATH search, so each must be
// a path that can be run as it stands.
const char kEtcd[] = QUINDO_ETCD_BINARY;
const char kEtcdctl[] = QUINDO_ETCDCTL_BINARY;
const char kOpenssl[] = QUINDO_OPENSSL_BINARY;

// Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
// ns. A signal can cut the sleep short, which the polling loops here tolerate because they check
// their condition again.
void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Monotonic time, so that a change of the system clock neither stretches nor cuts a deadline
// computed from it.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Removes a file or a whole folder; what cannot be removed stays.
void remove_tree(const std::string& path) {
  // The error_code overload does not throw on a file system error, which matters because the
  // destructor reaches this through Stop.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string read_fd(int fd) {
  std::string s;
  // Rewinds first: a child writing through an inherited descriptor shares its file offset, so
  // after the child has run the offset stands at the end of its output. A descriptor that cannot
  // seek gives an empty string.
  if (lseek(fd, 0, SEEK_SET) != 0) return s;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

std::string read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened reads as empty, so log_tail still gives a message for a member
  // that never made its log.
  if (fd < 0) return "";
  std::string s = read_fd(fd);
  close(fd);
  return s;
}

bool write_file(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the condition so that it runs even after a short write; a failure of
  // either makes the result false.
  return close(fd) == 0 && ok;
}

// NULL-terminated pointer arrays into `v`, made before a fork: the child of a
// process that may have threads calls nothing that allocates.
std::vector<char*> pointers(std::vector<std::string>& v) {
  // The pointers aim into the strings of v, so v must outlive the exec call and must not be
  // changed after this. An empty v gives an array holding just the terminator.
  std::vector<char*> p;
  for (std::string& s : v) p.push_back(&s[0]);
  p.push_back(nullptr);
  return p;
}

// In the child, before exec: its own process group (so that one kill ends
// whatever it starts), SIGKILL when the harness dies, nothing inherited but
// 0-2.
void child_setup(pid_t parent) {
  setpgid(0, 0);
  // On Linux this signal follows the thread that forked, not the whole process: a member started
  // from a thread that ends is killed with that thread. It survives the execve of an ordinary
  // program.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);  // the harness died before prctl
  // A blocked-signal mask passes through exec, so one inherited from the harness could keep the
  // program from seeing signals such as SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Must come after the caller has put descriptors 0 to 2 in place, since the originals they were
  // copied from are closed here. The loop is for kernels without close_range and stops at 4096.
  if (close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 4096; ++fd) close(fd);
  }
}

// Free loopback ports: bound to port 0 all at once (so that no two are the
// same), then closed. Another process may take one before etcd binds it;
// Start retries on other ports then.
bool free_ports(int n, std::vector<int>* ports, std::string* error) {
  // Keeps every socket open until all ports are chosen; closing each one in turn would let the
  // kernel hand out the same port twice.
  std::vector<int> fds;
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = std::string("socket: ") + strerror(errno);
      ok = false;
      break;
    }
    fds.push_back(fd);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // bind takes port 0 from the zeroed address, and getsockname then overwrites the address with
    // the port the kernel chose, in network byte order.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      *error = std::string("bind 127.0.0.1:0: ") + strerror(errno);
      ok = false;
      break;
    }
    ports->push_back(ntohs(a.sin_port));
  }
  for (int fd : fds) close(fd);
  return ok;
}

}  // namespace

std::string EtcdctlResult::describe() const {
  return "status " + std::to_string(status) + "; stdout [" + out + "]; stderr [" + err + "]";
}

EtcdCluster::EtcdCluster() = default;
EtcdCluster::~EtcdCluster() { Stop(); }

// --- proxies -----------------------------------------------------------------

struct EtcdCluster::Proxy {
  // The thread uses the descriptors without the lock, so they are set before it starts and closed
  // only after it is joined. The fields marked "under mu" are the ones both sides change while it
  // runs.
  int listen_fd = -1, port = 0, upstream_port = 0;
  std::string address;     // where it listens
  int wake[2] = {-1, -1};  // a byte here makes the thread look at its orders
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  ProxyMode wanted = ProxyMode::kPass;  // under mu
  // A pair of counters rather than a flag, so that a caller can tell its own order from an earlier
  // one: with requested at 5 and done at 4, the fifth order is still pending.
  long requested = 0, done = 0;         // under mu: orders given and carried out
  bool quit = false;                    // under mu
  int accepted = 0;                     // under mu
};

namespace {

// One proxied connection. A client of -1 marks it closed and due for removal; an upstream of -1
// with a live client belongs to a silenced connection, whose bytes are read and dropped.
struct Conn {
  int client = -1, upstream = -1;
  bool silenced = false;
};

void close_conn(Conn* c, bool reset) {
  if (reset) {
    // A zero linger time makes close send RST instead of FIN.
    struct linger l = {1, 0};
    setsockopt(c->client, SOL_SOCKET, SO_LINGER, &l, sizeof l);  // ignored: close still ends it
  }
  // Setting both ends to -1 afterwards keeps a later pass from closing descriptor numbers that may
  // by then belong to something else.
  close(c->client);
  if (c->upstream >= 0) close(c->upstream);
  c->client = c->upstream = -1;
}

}  // namespace

// One poll over the listening socket, the wake pipe and every connection's
// two ends.
void EtcdCluster::ProxyLoop(Proxy* p) {
  std::vector<Conn> conns;
  ProxyMode mode = ProxyMode::kPass;
  std::vector<struct pollfd> fds;
  char buf[65536];
  for (;;) {
    {
      // Orders are applied before the poll set is built, so the descriptors polled below already
      // reflect the new mode. The lock is dropped before poll, or SetProxyMode could not post an
      // order while the thread waits.
      std::lock_guard<std::mutex> lock(p->mu);
      if (p->quit) break;
      if (p->done != p->requested) {
        mode = p->wanted;
        for (Conn& c : conns) {
          if (mode == ProxyMode::kReset) {
            close_conn(&c, true);
          } else if (mode == ProxyMode::kSilent && !c.silenced) {
            // The client's socket stays open, so it sees neither data nor an end, as with a member
            // that hangs. The member's side is closed and cannot be picked up again.
            c.silenced = true;
            if (c.upstream >= 0) close(c.upstream);
            c.upstream = -1;
          } else if (mode == ProxyMode::kPass && c.silenced) {
            // Bytes were dropped while the connection was silent, so its stream cannot be
            // continued; the client has to connect again. Connections that were never silenced go
            // on.
            close_conn(&c, false);
          }
        }
        // Takes up all orders posted so far at once: with orders 4 and 5 waiting, only the mode of
        // 5 is applied, and done becomes 5, which releases both callers.
        p->done = p->requested;
        p->cv.notify_all();
      }
    }
    // Runs before the poll set is rebuilt, because the loop below finds the descriptors of
    // connection k by position, at 2 + 2k and 3 + 2k.
    conns.erase(std::remove_if(conns.begin(), conns.end(), [](const Conn& c) { return c.client < 0; }),
                conns.end());
    fds.clear();
    fds.push_back({p->listen_fd, POLLIN, 0});
    fds.push_back({p->wake[0], POLLIN, 0});
    for (const Conn& c : conns) {
      fds.push_back({c.client, POLLIN, 0});
      fds.push_back({c.upstream, POLLIN, 0});  // a negative fd is skipped
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      // Empties the pipe so that old wake-up bytes do not make poll return at once again. The
      // bytes carry no meaning; the orders are read under the lock at the top of the loop.
      if (read(p->wake[0], buf, sizeof buf) < 0 && errno != EINTR && errno != EAGAIN) break;
    }
    size_t n = conns.size();  // new connections come after these
    for (size_t k = 0; k < n; ++k) {
      Conn& c = conns[k];
      // The test of c.client stops the second side once the first has closed the connection, since
      // its poll result would then name a closed descriptor.
      for (int side = 0; side < 2 && c.client >= 0; ++side) {
        const struct pollfd& f = fds[2 + 2 * k + side];
        if (f.fd < 0 || !f.revents) continue;
        ssize_t got = recv(f.fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        // An end of stream or an error on either side closes both, so a half-closed connection is
        // not kept. When a silenced client goes away, it ends here too.
        if (got <= 0) {
          close_conn(&c, false);
        } else if (!c.silenced &&
                   !ProxySendAll(side == 0 ? c.upstream : c.client, buf, static_cast<size_t>(got))) {
          close_conn(&c, false);
        }
      }
    }
    // Accepts after the existing connections are served: adding to conns earlier could move its
    // elements under the reference c and would break the match with fds.
    if (fds[0].revents) {
      int fd = accept4(p->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        {
          std::lock_guard<std::mutex> lock(p->mu);
          // Counted before the mode is looked at, so connections that are reset at once or met
          // with silence count as well.
          ++p->accepted;
        }
        Conn c;
        c.client = fd;
        if (mode == ProxyMode::kReset) {
          close_conn(&c, true);
        } else if (mode == ProxyMode::kSilent) {
          // No connection to the member is made, so a silent proxy behaves the same whether the
          // member is up or down.
          c.silenced = true;
          conns.push_back(c);
        } else if ((c.upstream = ProxyConnectLoopback(p->upstream_port)) < 0) {
          close_conn(&c, false);  // the member is down: so is its proxy
        } else {
          conns.push_back(c);
        }
      }
    }
  }
  for (Conn& c : conns) {
    if (c.client >= 0) close_conn(&c, false);
  }
}

// Returns an index into proxies_, which stays valid until StopProxies clears the list, as proxies
// are not removed one by one. The member's port is copied here; Kill and Restart leave it
// unchanged, so the proxy reaches a restarted member too.
int EtcdCluster::StartProxy(int i, const std::string& address) {
  if (i < 0 || i >= kMembers || dir_.empty()) {
    error_ = "StartProxy: no member " + std::to_string(i);
    return -1;
  }
  Proxy* p = new Proxy;
  p->upstream_port = members_[i].client_port;
  p->address = address;
  p->listen_fd = ProxyListenLoopback(&p->port, address.c_str());
  if (p->listen_fd < 0 || pipe2(p->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    // The text is built before close, which could overwrite errno.
    error_ = std::string("proxy socket: ") + strerror(errno);
    if (p->listen_fd >= 0) close(p->listen_fd);
    delete p;
    return -1;
  }
  p->thread = std::thread(ProxyLoop, p);
  proxies_.push_back(p);
  return static_cast<int>(proxies_.size()) - 1;
}

std::string EtcdCluster::proxy_url(int proxy) const {
  return std::string(options_.tls ? "https" : "http") + "://" + proxies_[proxy]->address + ":" +
         std::to_string(proxies_[proxy]->port);
}

// Returns only once the proxy thread has applied the mode to its open connections, so a test can
// rely on the fault from the next line on.
bool EtcdCluster::SetProxyMode(int proxy, ProxyMode mode) {
  if (proxy < 0 || proxy >= static_cast<int>(proxies_.size())) {
    error_ = "SetProxyMode: no proxy " + std::to_string(proxy);
    return false;
  }
  Proxy* p = proxies_[proxy];
  std::unique_lock<std::mutex> lock(p->mu);
  p->wanted = mode;
  long mine = ++p->requested;
  if (write(p->wake[1], "w", 1) != 1 && errno != EAGAIN) {  // EAGAIN: a wake-up is pending anyway
    error_ = std::string("proxy wake-up: ") + strerror(errno);
    return false;
  }
  // Waiting releases mu, which the thread needs to carry out the order. The test is "at least
  // mine" because one pass of the thread may complete later orders as well.
  p->cv.wait(lock, [&] { return p->done >= mine; });
  return true;
}

int EtcdCluster::proxy_accepted(int proxy) const {
  Proxy* p = proxies_[proxy];
  std::lock_guard<std::mutex> lock(p->mu);
  return p->accepted;
}

void EtcdCluster::StopProxies() {
  for (Proxy* p : proxies_) {
    {
      std::lock_guard<std::mutex> lock(p->mu);
      // Set before the wake-up byte is written, so that the thread finds it when it wakes. Closing
      // the descriptors waits for the join, since the thread may still be polling them.
      p->quit = true;
    }
    if (write(p->wake[1], "q", 1) != 1 && errno != EAGAIN) {
      // Unreachable with a pipe this process holds open; the thread would
      // never wake, so leave it rather than hang here.
      p->thread.detach();
      continue;
    }
    p->thread.join();
    close(p->listen_fd);
    close(p->wake[0]);
    close(p->wake[1]);
    delete p;
  }
  proxies_.clear();
}

// Runs a program to its end and collects its status and output. The output goes to memory files
// rather than pipes, so a child that writes a lot does not block while nothing reads.
EtcdctlResult EtcdCluster::RunProgram(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, int timeout_ms) {
  EtcdctlResult r;
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> ap = pointers(a), ep = pointers(e);
  int out = memfd_create("quindo-etcd-out", MFD_CLOEXEC);
  int err = memfd_create("quindo-etcd-err", MFD_CLOEXEC);
  if (out < 0 || err < 0) {
    r.err = std::string("memfd_create: ") + strerror(errno);
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    return r;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    // dup2 leaves the copies without the close-on-exec flag that the memory files carry, so 0 to 2
    // survive execve while the originals do not.
    if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    child_setup(parent);
    execve(ap[0], ap.data(), ep.data());
    _exit(127);
  }
  if (pid < 0) {
    r.err = std::string("fork: ") + strerror(errno);
    close(out);
    close(err);
    return r;
  }
  setpgid(pid, pid);  // also here, so that a kill below never misses; the child may have exec'd
  long long deadline = now_ms() + timeout_ms;
  int wstatus = 0, nap = 1;
  for (;;) {
    pid_t w = waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      r.err = std::string("waitpid: ") + strerror(errno);
      break;
    }
    if (now_ms() > deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      r.err = "killed after " + std::to_string(timeout_ms) + " ms; ";
      break;
    }
    sleep_ms(nap);
    // The nap doubles from 1 ms through 2, 4, 8 and 16 to 32 and stays there: quick commands are
    // noticed almost at once, slow ones cost few wake-ups.
    if (nap < 20) nap *= 2;
  }
  // A status is stored only for a normal exit. After a timeout or a failed waitpid r.err already
  // holds text, so wstatus, which may never have been filled in, is not taken for success.
  if (WIFEXITED(wstatus) && r.err.empty()) r.status = WEXITSTATUS(wstatus);
  r.out = read_fd(out);
  r.err += read_fd(err);
  close(out);
  close(err);
  return r;
}

// Picks values out of etcdctl's "fields" output, one per matching line in order. The line
// "Revision" : 12 gives 12 for the name Revision; a text value keeps its quotes, which StartOnce
// allows for when it compares URLs.
std::vector<std::string> EtcdCluster::Fields(const std::string& out, const std::string& name) {
  std::vector<std::string> values;
  std::string head = "\"" + name + "\" : ";
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (out.compare(at, head.size(), head) == 0) {
      values.push_back(out.substr(at + head.size(), end - at - head.size()));
    }
    at = end + 1;
  }
  return values;
}

std::string EtcdCluster::endpoints() const {
  std::string s;
  for (int i = 0; i < kMembers; ++i) s += (i ? "," : "") + url(i);
  return s;
}

std::string EtcdCluster::url(int i) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(members_[i].client_port);
}

// Plain http even when the clients use TLS: the certificates cover client traffic only.
std::string EtcdCluster::peer_url(int i) const {
  return "http://127.0.0.1:" + std::to_string(members_[i].peer_port);
}

int EtcdCluster::client_port(int i) const { return members_[i].client_port; }
pid_t EtcdCluster::pid(int i) const { return members_[i].pid; }
bool EtcdCluster::paused(int i) const { return members_[i].paused; }

// This and the five paths below are empty without TLS, where the files are not made. The "wrong"
// ones belong to a second authority that the members do not trust.
std::string EtcdCluster::ca_file() const { return options_.tls ? file("ca.crt") : ""; }
std::string EtcdCluster::client_cert_file() const { return options_.tls ? file("client.crt") : ""; }
std::string EtcdCluster::client_key_file() const { return options_.tls ? file("client.key") : ""; }
std::string EtcdCluster::wrong_ca_file() const { return options_.tls ? file("wrong-ca.crt") : ""; }
std::string EtcdCluster::wrong_cert_file() const { return options_.tls ? file("wrong-client.crt") : ""; }
std::string EtcdCluster::wrong_key_file() const { return options_.tls ? file("wrong-client.key") : ""; }

std::string EtcdCluster::log_tail(int i) const {
  // Walks back over up to twelve newlines. A final newline counts as one of them, so a long log
  // that ends in one gives its last eleven lines; a shorter log is given whole.
  std::string log = read_file(file("m" + std::to_string(i) + ".log"));
  size_t at = log.size();
  for (int lines = 0; lines < 12 && at > 0; ++lines) {
    size_t nl = log.rfind('\n', at - 1);
    if (nl == std::string::npos) {
      at = 0;
      break;
    }
    at = nl;
  }
  return "m" + std::to_string(i) + ".log: " + log.substr(at);
}

std::vector<std::string> EtcdCluster::EtcdctlEnv() const {
  // The caller's ETCDCTL_* settings would change what the harness asks.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "ETCDCTL_", 8) != 0) env.push_back(*e);
  }
  env.push_back("ETCDCTL_API=3");
  return env;
}

// Builds the full command line, adding the cluster's endpoints, certificates and credentials to
// what the caller asks. kNoClientCert is a marker for this function alone: it leaves out the
// client certificate and is itself removed below.
std::vector<std::string> EtcdCluster::EtcdctlArgv(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {kEtcdctl};
  // --endpoints is a list: given twice, etcdctl joins the two.
  bool own_endpoints = false, no_cert = false;
  for (const std::string& a : args) {
    own_endpoints |= a.rfind("--endpoints=", 0) == 0;
    no_cert |= a == kNoClientCert;
  }
  if (!own_endpoints) argv.push_back("--endpoints=" + endpoints());
  if (options_.tls && no_cert) {
    argv.push_back("--cacert=" + ca_file());
  } else if (options_.tls) {
    argv.push_back("--cacert=" + ca_file());
    argv.push_back("--cert=" + client_cert_file());
    argv.push_back("--key=" + client_key_file());
  }
  if (auth_on_) argv.push_back(std::string("--user=") + kRootUser + ":" + kRootPassword);
  for (const std::string& a : args) {
    if (a != kNoClientCert) argv.push_back(a);
  }
  return argv;
}

EtcdctlResult EtcdCluster::Etcdctl(const std::vector<std::string>& args) const {
  // The limit of 60 s is a backstop for a hung etcdctl; callers that need a quick answer pass
  // etcdctl's own shorter timeouts.
  return RunProgram(EtcdctlArgv(args), EtcdctlEnv(), 60000);
}

bool EtcdCluster::MakeCertificates() {
  // EC keys: made at once, where RSA keys take a noticeable part of a start.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "OPENSSL_CONF=/dev/null"};
  if (!write_file(file("server.ext"),
                  "basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
                  // clientAuth too: etcd's JSON gateway connects to its own
                  // member with the server certificate.
                  "extendedKeyUsage=serverAuth,clientAuth\n"
                  "subjectAltName=IP:127.0.0.1\n") ||
      !write_file(file("client.ext"),
                  "basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=clientAuth\n")) {
    error_ = "cannot write the certificate settings in " + dir_;
    return false;
  }
  // Each step records its own failure in error_, so the && chains below stop at the first failure
  // with its message in place.
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kOpenssl};
    argv.insert(argv.end(), args.begin(), args.end());
    EtcdctlResult r = RunProgram(argv, env, 30000);
    if (!r.ok()) error_ = "openssl " + args[0] + ": " + r.describe();
    return r.ok();
  };
  auto ca = [&](const std::string& name, const std::string& cn) {
    return run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", file(name + ".key"), "-out", file(name + ".crt"),
                "-days", "3", "-subj", "/CN=" + cn,
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  };
  auto leaf = [&](const std::string& name, const std::string& subject, const std::string& ca_name,
                  const std::string& ext) {
    return run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", file(name + ".key"), "-out", file(name + ".csr"),
                "-subj", subject}) &&
           run({"x509", "-req", "-in", file(name + ".csr"), "-CA", file(ca_name + ".crt"),
                "-CAkey", file(ca_name + ".key"), "-CAcreateserial", "-out",
                file(name + ".crt"), "-days", "3", "-extfile", file(ext)});
  };
  // The authorities come first, as their keys sign the rest. The wrong client has the same subject
  // as the right one and differs only in its issuer, so a refusal shows that the members check the
  // signature and not just the name.
  return ca("ca", "quindo test CA") && ca("wrong-ca", "quindo wrong CA") &&
         leaf("server", "/CN=127.0.0.1", "ca", "server.ext") &&
         leaf("client", kClientSubject, "ca", "client.ext") &&
         leaf("wrong-client", kClientSubject, "wrong-ca", "client.ext");
}

bool EtcdCluster::StartMember(int i) {
  std::string name = "m" + std::to_string(i);
  std::string cluster;
  for (int j = 0; j < kMembers; ++j) {
    cluster += (j ? "," : "") + ("m" + std::to_string(j)) + "=" + peer_url(j);
  }
  std::vector<std::string> argv = {
      kEtcd, "--name=" + name, "--data-dir=" + file(name),
      "--listen-client-urls=" + url(i), "--advertise-client-urls=" + url(i),
      "--listen-peer-urls=" + peer_url(i), "--initial-advertise-peer-urls=" + peer_url(i),
      // Read only on the first start: a restarted member has its data.
      "--initial-cluster=" + cluster, "--initial-cluster-state=new",
      "--initial-cluster-token=" + token_,
      "--heartbeat-interval=" + std::to_string(options_.heartbeat_ms),
      "--election-timeout=" + std::to_string(options_.election_ms),
      "--logger=zap", "--log-outputs=stderr", "--enable-v2=false"};
  if (options_.tls) {
    argv.push_back("--cert-file=" + file("server.crt"));
    argv.push_back("--key-file=" + file("server.key"));
    if (options_.client_cert_auth) {
      argv.push_back("--client-cert-auth");
      argv.push_back("--trusted-ca-file=" + ca_file());
    }
  }
  // Not the caller's environment: etcd reads ETCD_* variables as flags.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  std::vector<char*> ap = pointers(argv), ep = pointers(env);
  std::string log = file(name + ".log");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    // Opened for appending, so a restarted member adds to the log of its earlier run.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    child_setup(parent);
    execve(ap[0], ap.data(), ep.data());
    _exit(127);
  }
  if (pid < 0) {
    error_ = std::string("fork: ") + strerror(errno);
    return false;
  }
  setpgid(pid, pid);  // may fail once the child has exec'd; it did it itself then
  members_[i].pid = pid;
  members_[i].paused = false;
  // True means only that the fork worked. If etcd cannot be executed the child exits with 127,
  // which Running notices later.
  return true;
}

// Also reaps a member that has ended. exited is true only in the call that finds the end; later
// calls see pid -1 and return false with exited false. A paused member counts as running, since
// waitpid is not asked about stops.
bool EtcdCluster::Running(int i, bool* exited) {
  *exited = false;
  Member& m = members_[i];
  if (m.pid < 0) return false;
  int wstatus;
  pid_t w = waitpid(m.pid, &wstatus, WNOHANG);
  if (w == m.pid) {
    *exited = true;
    // Once reaped, the number may be given to another process, so it must be forgotten before any
    // later kill.
    m.pid = -1;
    m.paused = false;
    return false;
  }
  return true;
}

bool EtcdCluster::WaitHealthy(int i, int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  EtcdctlResult r;
  for (;;) {
    bool exited;
    // Looked at before each probe, so a member that died at startup is reported at once with its
    // log instead of after the whole timeout.
    if (!Running(i, &exited)) {
      error_ = "member " + std::to_string(i) + (exited ? " exited; " : " is not running; ") +
               log_tail(i);
      return false;
    }
    r = Etcdctl({"--endpoints=" + url(i), "--dial-timeout=1s", "--command-timeout=2s",
                 "endpoint", "health"});
    if (r.ok()) return true;
    if (now_ms() > deadline) break;
    sleep_ms(50);
  }
  error_ = "member " + std::to_string(i) + " not healthy after " + std::to_string(timeout_ms) +
           " ms: " + r.describe() + "; " + log_tail(i);
  return false;
}

// Returns the leader's index, or -1 unless all members that are up and not paused name the same
// one. An ID of 0 is etcd's way of saying that it knows no leader.
int EtcdCluster::Leader() {
  std::string leader;
  for (int i = 0; i < kMembers; ++i) {
    bool exited;
    if (!Running(i, &exited) || members_[i].paused) continue;
    EtcdctlResult r = Etcdctl({"--endpoints=" + url(i), "--dial-timeout=1s",
                               "--command-timeout=1s", "endpoint", "status", "-w", "fields"});
    std::vector<std::string> l = Fields(r.out, "Leader");
    if (!r.ok() || l.size() != 1 || l[0] == "0") {
      error_ = "member " + std::to_string(i) + " names no leader: " + r.describe();
      return -1;
    }
    if (!leader.empty() && leader != l[0]) {
      error_ = "the members name different leaders";
      return -1;
    }
    leader = l[0];
  }
  for (int i = 0; i < kMembers; ++i) {
    bool exited;
    // Live members can go on naming a leader that was just killed or paused until they elect
    // another, so the one named must itself be up.
    if (members_[i].id == leader && Running(i, &exited) && !members_[i].paused) return i;
  }
  error_ = leader.empty() ? "no member answers" : "the leader named is down or paused";
  return -1;
}

int EtcdCluster::WaitForLeader(int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    int l = Leader();
    // A timeout returns -1 and leaves in error_ what the last attempt found.
    if (l >= 0 || now_ms() > deadline) return l;
    sleep_ms(50);
  }
}

bool EtcdCluster::StartOnce() {
  std::vector<int> ports;
  if (!free_ports(2 * kMembers, &ports, &error_)) return false;
  for (int i = 0; i < kMembers; ++i) {
    // Ports are dealt in pairs: member 1 takes ports[2] for clients and ports[3] for its peers.
    members_[i].client_port = ports[2 * i];
    members_[i].peer_port = ports[2 * i + 1];
  }
  // All members are started before any is waited for: etcd needs a majority to become healthy, so
  // the first of three would wait in vain alone.
  for (int i = 0; i < kMembers; ++i) {
    if (!StartMember(i)) return false;
  }
  for (int i = 0; i < kMembers; ++i) {
    if (!WaitHealthy(i, 20000)) return false;
  }
  EtcdctlResult r = Etcdctl({"endpoint", "status", "-w", "fields"});
  std::vector<std::string> ids = Fields(r.out, "MemberID"), urls = Fields(r.out, "Endpoint"),
                           clusters = Fields(r.out, "ClusterID");
  if (!r.ok() || ids.size() != kMembers || urls.size() != kMembers ||
      clusters.size() != kMembers) {
    error_ = "endpoint status: " + r.describe();
    return false;
  }
  // A port that another test's cluster took between free_ports and the bind
  // leaves this member to exit, and its URL answering for that other
  // cluster: every endpoint must be one cluster's, three members of it.
  for (int k = 0; k < kMembers; ++k) {
    if (clusters[k] != clusters[0] || std::count(ids.begin(), ids.end(), ids[k]) != 1) {
      error_ = "the endpoints are not the three members of one cluster: " + r.out;
      return false;
    }
  }
  for (int k = 0; k < kMembers; ++k) {
    for (int i = 0; i < kMembers; ++i) {
      // Answers are matched by URL rather than by position. The IDs stored here are what Leader
      // later uses to turn a leader's ID into an index.
      if (urls[k] == "\"" + url(i) + "\"") members_[i].id = ids[k];
    }
  }
  if (WaitForLeader(10000) < 0) return false;
  for (int i = 0; i < kMembers; ++i) {
    bool exited;
    if (!Running(i, &exited)) {
      error_ = "member " + std::to_string(i) + " exited after it answered; " + log_tail(i);
      return false;
    }
  }
  return true;
}

// Creates the users and the role first and enables authentication last, because etcd then demands
// credentials and will not switch it on without a root user holding the root role.
bool EtcdCluster::SetUpAuth() {
  std::string root_pw = std::string("--new-user-password=") + kRootPassword;
  std::string user_pw = std::string("--new-user-password=") + kPassword;
  const std::vector<std::vector<std::string>> steps = {
      {"user", "add", kRootUser, root_pw},
      {"user", "grant-role", kRootUser, "root"},
      {"role", "add", kRole},
      {"role", "grant-permission", kRole, "--prefix=true", "readwrite", options_.auth_prefix},
      {"user", "add", kUser, user_pw},
      {"user", "grant-role", kUser, kRole},
      {"auth", "enable"}};
  for (const std::vector<std::string>& step : steps) {
    EtcdctlResult r = Etcdctl(step);
    // Adding a user named root makes etcd's root role; granting it again is
    // refused on some versions, which is no failure.
    if (!r.ok() && !(step[1] == "grant-role" && step[2] == std::string(kRootUser))) {
      error_ = "etcdctl " + step[0] + " " + step[1] + ": " + r.describe();
      return false;
    }
  }
  // From here on EtcdctlArgv adds root's password to each command. The health check that follows
  // shows whether those credentials work.
  auth_on_ = true;
  EtcdctlResult r = Etcdctl({"endpoint", "health"});
  if (!r.ok()) error_ = "health as root once auth is on: " + r.describe();
  return r.ok();
}

bool EtcdCluster::Start(const EtcdOptions& options) {
  // Ends whatever an earlier Start left, proxies included, so one object can be started again with
  // other options.
  Stop();
  options_ = options;
  const char* tmp = getenv("TMPDIR");
  std::string parent = !options_.parent_dir.empty() ? options_.parent_dir
                       : tmp && *tmp               ? tmp
                                                   : "/tmp";
  std::string tmpl = parent + "/quindo-etcd.XXXXXX";
  if (!mkdtemp(&tmpl[0])) {
    error_ = "mkdtemp " + tmpl + ": " + strerror(errno);
    return false;
  }
  dir_ = tmpl;
  // Uses the random ending mkdtemp chose: a folder ending in .a1B2c3 gives quindo-test-a1B2c3.
  // Each cluster thus has its own token, which etcd uses to keep clusters from mixing.
  token_ = "quindo-test-" + dir_.substr(dir_.rfind('.') + 1);
  if (options_.tls && !MakeCertificates()) {
    std::string why = error_;
    Stop();
    error_ = why;
    return false;
  }
  std::string why;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (StartOnce()) {
      if (!options_.auth || SetUpAuth()) return true;
      why = error_;
      // A failure to set up authentication is not retried: the cluster itself came up, and other
      // ports would not help.
      break;
    }
    why += "start " + std::to_string(attempt + 1) + ": " + error_ + "\n";
    KillAll();
    for (int i = 0; i < kMembers; ++i) {
      // The data must go before the next attempt, which uses new ports: a member that finds data
      // ignores --initial-cluster and would keep the old peer addresses. The certificates stay, as
      // they name an address and no port.
      remove_tree(file("m" + std::to_string(i)));
      unlink(file("m" + std::to_string(i) + ".log").c_str());
    }
  }
  Stop();
  error_ = why;
  return false;
}

void EtcdCluster::KillAll() {
  for (int i = 0; i < kMembers; ++i) {
    Member& m = members_[i];
    if (m.pid < 0) continue;
    kill(-m.pid, SIGKILL);  // its group: anything it started
    kill(m.pid, SIGKILL);   // and itself, should setpgid have lost a race
    // Waiting for each member leaves no zombie and makes sure the process is gone before its
    // folder is removed or new members are started. SIGKILL also ends a paused member, so this
    // does not hang on one.
    while (waitpid(m.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    m.pid = -1;
    m.paused = false;
  }
}

void EtcdCluster::Stop() {
  // Proxies end before the members they lead to. Calling Stop twice, or before any Start, does
  // nothing more, as each step finds its list, pids or folder already empty.
  StopProxies();
  KillAll();
  if (!dir_.empty()) remove_tree(dir_);
  dir_.clear();
  auth_on_ = false;
}

// Ends one member as a crash would and returns once it is reaped. Its data, ports and proxies
// stay, so Restart can bring it back under the same URL.
bool EtcdCluster::Kill(int i) {
  if (i < 0 || i >= kMembers || members_[i].pid < 0) {
    error_ = "Kill: member " + std::to_string(i) + " is not running";
    return false;
  }
  Member& m = members_[i];
  if (kill(m.pid, SIGKILL) != 0) {
    error_ = std::string("kill: ") + strerror(errno);
    return false;
  }
  kill(-m.pid, SIGKILL);
  while (waitpid(m.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  m.pid = -1;
  m.paused = false;
  return true;
}

// Pass wait as false while too few members are up: with all three down, the first one back cannot
// become healthy alone, and waiting would fail after 20 s.
bool EtcdCluster::Restart(int i, bool wait) {
  if (i < 0 || i >= kMembers || members_[i].pid >= 0 || dir_.empty()) {
    error_ = "Restart: member " + std::to_string(i) + " is running or was never started";
    return false;
  }
  return StartMember(i) && (!wait || WaitHealthy(i, 20000));
}

bool EtcdCluster::Pause(int i) {
  if (i < 0 || i >= kMembers || members_[i].pid < 0 || members_[i].paused) {
    error_ = "Pause: member " + std::to_string(i) + " is not running or already paused";
    return false;
  }
  // A stopped process keeps its sockets, so the kernel still accepts connections that are then
  // never answered, whereas a killed member's port refuses them.
  if (kill(members_[i].pid, SIGSTOP) != 0) {
    error_ = std::string("kill SIGSTOP: ") + strerror(errno);
    return false;
  }
  members_[i].paused = true;
  return true;
}

bool EtcdCluster::Resume(int i) {
  if (i < 0 || i >= kMembers || members_[i].pid < 0 || !members_[i].paused) {
    error_ = "Resume: member " + std::to_string(i) + " is not paused";
    return false;
  }
  if (kill(members_[i].pid, SIGCONT) != 0) {
    error_ = std::string("kill SIGCONT: ") + strerror(errno);
    return false;
  }
  // Cleared only after the signal was sent, so after a failure the member still counts as paused
  // and Leader goes on skipping it.
  members_[i].paused = false;
  return true;
}

// Reads a key for the sake of the store's revision, which etcd sends with every answer. A read
// does not raise the revision, so asking does not disturb what is measured.
long long EtcdCluster::Revision() {
  EtcdctlResult r = Etcdctl({"get", "quindo-harness-revision-probe", "-w", "fields"});
  std::vector<std::string> v = Fields(r.out, "Revision");
  if (!r.ok() || v.empty()) {
    error_ = "get: " + r.describe();
    return -1;
  }
  return atoll(v[0].c_str());
}

long long EtcdCluster::Count(const std::string& prefix) {
  // The limit cuts the keys sent back but not etcd's count: with 7 keys under the prefix, one key
  // comes back and Count is still 7.
  EtcdctlResult r = Etcdctl({"get", prefix, "--prefix", "--keys-only", "--limit=1", "-w", "fields"});
  std::vector<std::string> v = Fields(r.out, "Count");
  if (!r.ok() || v.empty()) {
    error_ = "get --prefix: " + r.describe();
    // Distinct from 0, which means that no key has the prefix, so a caller can tell an empty store
    // from a failed question.
    return -1;
  }
  return atoll(v.back().c_str());
}
