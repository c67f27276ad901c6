// quindo-etcd's messages through a real cluster, in English and in Japanese
// (tests/posix/messages_unit_test.cc has each message of the catalogue; here
// the etcd mode words what really happened).
#include <iconv.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/etcd/fixture.h"

namespace {

using etcd_test::EtcdTest;

struct Language {
  const char* lang;
  bool japanese;
};
const Language kLanguages[] = {{"C", false}, {"ja_JP.UTF-8", true}};

// Sets LANG (and where the test's locales are); false, saying why, when the
// locale is not there or iconv cannot convert from Shift_JIS (a cross C
// library run under an emulator may have no conversion modules).
bool Speak(std::map<std::string, std::string>* env, const Language& l) {
  if (l.japanese) {
    iconv_t cd = iconv_open("UTF-8", "SHIFT_JIS");
    bool can = cd != (iconv_t)-1 && access(QUINDO_LOCALES "/ja_JP.UTF-8", F_OK) == 0;
    if (cd != (iconv_t)-1) iconv_close(cd);
    if (!can) {
      printf("skipping Japanese: no ja_JP.UTF-8 locale, or no conversion from Shift_JIS here\n");
      return false;
    }
  }
  (*env)["LANG"] = l.lang;
  (*env)["LOCPATH"] = QUINDO_LOCALES;
  return true;
}

// The lease revoked under a running command: the keeper hears that it is
// gone, the command is stopped and quindo says why.
TEST_F(EtcdTest, LostSlotSaysWhyInBothLanguages) {
  StartCluster();
  for (const Language& l : kLanguages) {
    if (!Speak(&env, l)) continue;
    std::string ready = tmp + "/ready." + l.lang;
    Started s = Quindo({"--ttl=3", "--kill-after=1", "n", "1", kRecorder, "ready=" + ready,
                        "sleep=30"});
    ASSERT_TRUE(WaitFor(ready)) << l.lang;
    EtcdctlResult leases = cluster.Etcdctl({"lease", "list"});
    ASSERT_TRUE(leases.ok()) << leases.err;
    // "found 1 leases" and then one ID a line.
    std::vector<std::string> ids;
    for (size_t at = leases.out.find('\n'); at != std::string::npos && at + 1 < leases.out.size();) {
      size_t end = leases.out.find('\n', at + 1);
      ids.push_back(leases.out.substr(at + 1, end - at - 1));
      at = end;
    }
    // A hedged grant may have made a second lease, with nothing under it.
    ASSERT_GE(ids.size(), 1u) << leases.out;
    for (const std::string& id : ids) ASSERT_TRUE(cluster.Etcdctl({"lease", "revoke", id}).ok());
    Outcome o = Finish(s);
    EXPECT_TRUE(o.exited(125)) << l.lang << " " << o.describe();
    EXPECT_EQ(o.err, l.japanese ? "quindo: n: 枠を失いました。(クラスタによればリースはもうありません)\n"
                                : "quindo: n: lost its slot (the cluster says its lease is gone)\n")
        << l.lang;
  }
}

// A wrong password and a role kept off the prefix: the cluster's refusal,
// named in the language of the messages, its own text after it.
TEST_F(EtcdTest, RefusedUserInBothLanguages) {
  EtcdOptions o;
  o.auth = true;
  StartCluster(o);
  std::string user = std::string("--user=") + EtcdCluster::kUser;
  for (const Language& l : kLanguages) {
    if (!Speak(&env, l)) continue;
    env["QUINDO_ETCD_PASSWORD"] = "wrong";
    Outcome bad = Run({user, "n", "1", "true"});
    EXPECT_TRUE(bad.exited(125)) << bad.describe();
    EXPECT_EQ(bad.err, std::string("quindo: n: etcd: ") +
                           (l.japanese ? "認証に失敗しました" : "authentication failed") +
                           " (etcdserver: authentication failed, invalid user ID or password)\n");
    env["QUINDO_ETCD_PASSWORD"] = EtcdCluster::kPassword;
    Outcome other = Run({user, "--etcd-prefix=elsewhere/", "n", "1", "true"});
    EXPECT_TRUE(other.exited(125)) << other.describe();
    EXPECT_EQ(other.err, std::string("quindo: n: etcd: ") +
                             (l.japanese ? "権限がありません" : "permission denied") +
                             " (etcdserver: permission denied)\n");
  }
}

// A member's certificate that does not verify, and a CA file that is not
// there: what the TLS module said, worded by quindo-etcd.
TEST_F(EtcdTest, TlsRefusalInBothLanguages) {
  EtcdOptions o;
  o.tls = true;
  StartCluster(o);
  for (const Language& l : kLanguages) {
    if (!Speak(&env, l)) continue;
    Outcome wrong = Run({"--cacert=" + cluster.wrong_ca_file(), "n", "1", "true"});
    EXPECT_TRUE(wrong.exited(125)) << wrong.describe();
    // The reason is the last endpoint's: any of them.
    std::string head = l.japanese ? "quindo: n: " + cluster.endpoints() + " の etcd クラスタに接続できません: "
                                  : "quindo: n: cannot reach the etcd cluster at " +
                                        cluster.endpoints() + ": ";
    std::string tail = l.japanese ? ": 証明書の検証に失敗しました (unable to get local issuer certificate)\n"
                                  : ": certificate verify failed (unable to get local issuer certificate)\n";
    EXPECT_EQ(wrong.err.compare(0, head.size(), head), 0) << wrong.err;
    ASSERT_GE(wrong.err.size(), tail.size()) << wrong.err;
    EXPECT_EQ(wrong.err.substr(wrong.err.size() - tail.size()), tail) << wrong.err;
  }
}

}  // namespace
