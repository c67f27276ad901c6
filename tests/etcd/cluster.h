// A real 3-member etcd cluster for tests and benchmarks, on free loopback
// ports, with its data in a fresh temporary folder that Stop (or the
// destructor) removes along with every member it started.
//
//   EtcdCluster c;
//   ASSERT_TRUE(c.Start()) << c.error();        // healthy, with a leader
//   run quindo --etcd=c.endpoints() ...
//   c.Kill(c.Leader()); c.Restart(i); c.Pause(i); c.Resume(i);
//   int p = c.StartProxy(0); --etcd=c.proxy_url(p) ...;
//   c.SetProxyMode(p, ProxyMode::kSilent);
//   EXPECT_EQ(c.Revision(), before);            // nothing was written
//
// Options: client-facing TLS with certificates made by the openssl command
// (a CA, a server certificate for IP 127.0.0.1, a client certificate, and a
// wrong CA with a client certificate of its own), client certificate auth on
// or off, and etcd's auth (a root user, a role that may read and write only
// under a prefix, a user with that role). Peer traffic stays plain http.
// A TCP proxy in front of a member (StartProxy) passes, falls silent or
// resets connections, for a member that is up but never answers.
//
// The members are etcd itself (QUINDO_ETCD_BINARY), never a stand-in; every
// question is asked with etcdctl (QUINDO_ETCDCTL_BINARY), so that what the
// harness reports does not depend on the client under test. No GoogleTest
// here: the benchmarks link it too. Every call that can fail returns false
// (or -1) and leaves the reason in error().
//
// Each member runs in a process group of its own and with a parent-death
// signal (SIGKILL), so that a test process that crashes or is killed takes
// its members with it. That signal follows the thread that started the
// member: start a cluster from a thread that outlives it (the test's own).
// The const calls (Etcdctl, EtcdctlArgv, endpoints, url...) may be made from
// several threads at once; the others from one thread at a time.
#ifndef QUINDO_TESTS_ETCD_CLUSTER_H_
#define QUINDO_TESTS_ETCD_CLUSTER_H_

#include <sys/types.h>

#include <string>
#include <vector>

/// How a cluster is started.
struct EtcdOptions {
  /// Clients speak https to the members (the server certificate is for IP
  /// 127.0.0.1, signed by ca_file()).
  bool tls = false;
  /// With tls: the members refuse a client without a certificate signed by
  /// ca_file() (etcd's --client-cert-auth).
  bool client_cert_auth = false;
  /// etcd's auth, enabled once the cluster is healthy: a root user
  /// (root_password()), a role kRole that may read and write only the keys
  /// under auth_prefix, and a user kUser (kPassword) with that role.
  bool auth = false;
  std::string auth_prefix = "quindo/";
  /// Raft timing: short, so that a leader's loss is noticed quickly.
  int heartbeat_ms = 50;
  int election_ms = 500;
  /// Where the temporary folder is made: "" for $TMPDIR, else /tmp. Under
  /// /dev/shm the members' fsyncs cost nothing, but each member takes about
  /// 125 MB of memory there at once (etcd allocates its write-ahead log's
  /// segments whole, and the next one ahead), more than a container's
  /// default /dev/shm (64 MB) holds.
  std::string parent_dir;
};

/// What a proxy (EtcdCluster::StartProxy) does with the connections made to
/// it.
enum class ProxyMode {
  kPass,    ///< forwards both ways to its member
  kSilent,  ///< accepts connections, reads what comes and never answers;
            ///< connections open when it falls silent get no more answers
  kReset,   ///< accepts and at once resets each connection (RST); those
            ///< open are reset too
};

/// What an etcdctl (or any program the harness ran) did.
struct EtcdctlResult {
  int status = -1;  ///< exit status; -1 when it did not exit (killed, not started)
  std::string out, err;
  bool ok() const { return status == 0; }
  std::string describe() const;  ///< for failure messages
};

class EtcdCluster {
 public:
  static constexpr int kMembers = 3;
  /// The user and role made with EtcdOptions::auth.
  static constexpr const char* kRootUser = "root";
  static constexpr const char* kRootPassword = "root-secret";
  static constexpr const char* kUser = "quindo";
  static constexpr const char* kPassword = "quindo-secret";
  static constexpr const char* kRole = "quindo-prefix";
  /// The subject of client_cert_file() and wrong_cert_file(). No common
  /// name: with client certificate auth on, etcd 3.4's JSON gateway answers
  /// 400 ("CommonName of client sending a request against gateway will be
  /// ignored...") to a request whose certificate has one, and over gRPC it
  /// would take the name as the user's.
  static constexpr const char* kClientSubject = "/O=quindo test client";
  /// Among Etcdctl's args: no client certificate this time.
  static constexpr const char* kNoClientCert = "--harness-no-client-cert";

  EtcdCluster();
  ~EtcdCluster();  ///< Stop()
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  /// Makes the folder (and certificates), starts the three members, waits
  /// (at most about 30 s) until each answers `endpoint health` and they
  /// agree on a leader, then sets up auth when asked. A start that fails
  /// (a port taken in the meantime) is retried on other ports. False, with
  /// everything already stopped and removed, when it never came up.
  bool Start(const EtcdOptions& options = EtcdOptions());
  /// SIGKILL to every member's process group, waits for each, and removes
  /// the folder. Safe to call twice, and on a cluster never started.
  void Stop();
  /// Why the last call failed.
  const std::string& error() const { return error_; }
  const EtcdOptions& options() const { return options_; }

  /// "http://127.0.0.1:P0,http://127.0.0.1:P1,http://127.0.0.1:P2"
  /// (https with tls): the form of --etcd= and of etcdctl's --endpoints.
  std::string endpoints() const;
  /// Member i's client URL.
  std::string url(int i) const;
  /// Member i's client port.
  int client_port(int i) const;
  /// Member i's pid, or -1 while it is killed.
  pid_t pid(int i) const;
  /// The temporary folder: members' data (m0, m1, m2), their logs
  /// (m0.log...) and the certificates. Empty before Start and after Stop.
  const std::string& dir() const { return dir_; }
  /// The last lines of member i's log, for failure messages.
  std::string log_tail(int i) const;

  /// With tls (otherwise ""): the CA that signed the server and client
  /// certificates; the client certificate and its key; a second CA that
  /// signed nothing the members know, and a client certificate it signed.
  std::string ca_file() const;
  std::string client_cert_file() const;
  std::string client_key_file() const;
  std::string wrong_ca_file() const;
  std::string wrong_cert_file() const;
  std::string wrong_key_file() const;

  /// Faults. Kill: SIGKILL to member i, waits until it is gone. Restart:
  /// starts it again on its ports with its data; with `wait`, until it
  /// answers `endpoint health` (which needs a quorum). Pause and Resume:
  /// SIGSTOP and SIGCONT (Stop ends a paused member too). Each returns
  /// false, with error(), when i is not in the state it needs.
  bool Kill(int i);
  bool Restart(int i, bool wait = true);
  bool Pause(int i);
  bool Resume(int i);
  bool paused(int i) const;

  /// The member every running, unpaused member names as leader, when that
  /// one is running and unpaused too; -1 otherwise (no leader yet, or the
  /// members disagree during an election).
  int Leader();
  /// Leader(), retried for at most `timeout_ms`.
  int WaitForLeader(int timeout_ms = 10000);
  /// Until member i answers `endpoint health`, at most `timeout_ms`.
  bool WaitHealthy(int i, int timeout_ms = 10000);

  /// Runs etcdctl with ETCDCTL_API=3, --endpoints=endpoints(), the TLS
  /// flags (--cacert, --cert, --key) and, with auth, --user=root. `args`
  /// come after these, so a --user=, --cacert=, --cert= or --key= in them
  /// wins (etcdctl takes a flag's last value); an --endpoints= in them
  /// replaces the cluster's (etcdctl would join the two lists), and
  /// kNoClientCert among them leaves out --cert and --key (etcdctl refuses
  /// an empty one). Killed after 60 s.
  EtcdctlResult Etcdctl(const std::vector<std::string>& args) const;
  /// The argv Etcdctl runs (etcdctl's path first), and the environment it
  /// runs with ("NAME=value"), for a caller that starts it itself (the
  /// benchmarks time `etcdctl lock`).
  std::vector<std::string> EtcdctlArgv(const std::vector<std::string>& args) const;
  std::vector<std::string> EtcdctlEnv() const;

  /// A TCP proxy in front of member i's client port, on a free loopback
  /// port, run by a thread of this process, for a member that takes
  /// connections and never answers (kSilent) or resets them (kReset): what
  /// a stopped process or a killed one cannot show. It passes bytes, so TLS
  /// goes through it (the server certificate names 127.0.0.1, the proxy's
  /// address unless told otherwise). Starts in kPass; returns the proxy's number, -1 on
  /// failure. Stop ends every proxy. It listens on `address` (any of
  /// 127.0.0.0/8: one the server certificate does not name).
  int StartProxy(int i, const std::string& address = "127.0.0.1");
  /// The proxy's URL (the member's scheme), for --endpoints or --etcd.
  std::string proxy_url(int proxy) const;
  /// Changes what the proxy does; in effect when this returns. Going back
  /// to kPass closes the connections that were silenced, so that no client
  /// sees the middle of a stream: clients connect again.
  bool SetProxyMode(int proxy, ProxyMode mode);
  /// Connections the proxy has accepted since it started.
  int proxy_accepted(int proxy) const;

  /// The cluster's current revision (a linearizable read), -1 on failure.
  long long Revision();
  /// How many keys there are under `prefix`, -1 on failure.
  long long Count(const std::string& prefix);

  /// Runs any program (argv[0] a path) with `env` ("NAME=value"), its
  /// output collected; killed after `timeout_ms`. The harness makes its
  /// certificates with it; tests may use it too.
  static EtcdctlResult RunProgram(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env, int timeout_ms);
  /// The values of `"Name" : value` lines in etcdctl's `-w fields` output,
  /// in order (strings keep their quotes).
  static std::vector<std::string> Fields(const std::string& out, const std::string& name);

 private:
  struct Member {
    int client_port = 0, peer_port = 0;
    pid_t pid = -1;
    bool paused = false;
    std::string id;  // etcd's member id, as `endpoint status` writes it
  };

  bool MakeCertificates();
  bool StartMember(int i);
  bool StartOnce();
  bool SetUpAuth();
  void KillAll();
  bool Running(int i, bool* exited);
  std::string peer_url(int i) const;
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  struct Proxy;  // cluster.cc
  static void ProxyLoop(Proxy* p);  // a proxy's thread
  void StopProxies();

  EtcdOptions options_;
  std::vector<Proxy*> proxies_;  // owned; ended and freed by StopProxies
  std::string dir_, error_, token_;
  bool auth_on_ = false;  // etcdctl then signs in as root
  Member members_[kMembers];
};

#endif  // QUINDO_TESTS_ETCD_CLUSTER_H_
