// The message catalogue itself: each message of both programs as it is
// written, in English and in Japanese (UTF-8 here, converted from the
// catalogue's Shift_JIS). Each message is written by a child process of its
// own, since the catalogue sets the locale once per process.
#include "text/messages-posix.h"

#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Whether Japanese can be written here: the locale built, and iconv able to
// convert from Shift_JIS (a cross C library run under an emulator may have
// no conversion modules).
bool japanese_built() {
  // The probe names the target first and the source second. It succeeds only if the C library can
  // really load this conversion, and the descriptor is closed at once because nothing is converted
  // with it.
  iconv_t cd = iconv_open("UTF-8", "SHIFT_JIS");
  // iconv_open reports failure as the value -1 cast to its type, not as null.
  if (cd == (iconv_t)-1) return false;
  iconv_close(cd);
  // The child is given this same folder as LOCPATH, so the check looks where its locale would be
  // loaded from.
  return access(QUINDO_LOCALES "/ja_JP.UTF-8", F_OK) == 0;
}

// What `write` puts on standard error in a child whose LANG is `lang`.
std::string Said(const char* lang, const std::function<void()>& write) {
  int p[2];
  // This text equals no expected message, so a failed pipe shows up as a failed comparison in the
  // test.
  if (pipe(p) != 0) return "pipe failed";
  // A fork without an exec lets the child call `write` directly, and keeps its locale and
  // environment changes out of the test process.
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    // From here on, whatever goes to descriptor 2 in the child arrives at the parent's end of the
    // pipe.
    dup2(p[1], 2);
    // LC_ALL outranks LC_MESSAGES, which outranks LANG. Both must go, or a setting of whoever runs
    // the tests would decide the language instead of `lang`.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", lang, 1);
    setenv("LOCPATH", QUINDO_LOCALES, 1);
    write();
    // _exit skips the exit handlers and does not flush stdio buffers copied from the parent, so
    // test output still pending there is not printed a second time.
    _exit(0);
  }
  // The parent must give up its own write end before it reads. A read reports the end only once no
  // write end is open, so the loop below would otherwise never finish.
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  close(p[0]);
  int status = 0;
  // The wait comes after the pipe is drained. The other way round, a child whose output overfilled
  // the pipe would block in its write while the parent blocked here.
  waitpid(pid, &status, 0);
  return out;
}

// A fixed text as msg_text gives it, written out as a message.
void SayText(MsgText id) {
  // The buffer lives until pmsg_failure returns, so the text may lie in it.
  char buf[512];
  pmsg_failure("subject", 0, msg_text(id, buf, sizeof buf));
}

// A problem with the slots, as the system layer reports it.
void SaySlotProblem(SlotWhy why, uint64_t number, const char* owner) {
  // The braces zero whatever the lines below do not set.
  SlotProblem p = {};
  snprintf(p.subject, sizeof p.subject, "/run/quindo");
  p.why = why;
  // What the number means depends on `why`: the uid 1001 for kSlotMadeByOther, the encoded length
  // 300 for kSlotNameTooLong. Problems whose message shows no number pass 0.
  p.number = number;
  // An empty owner is a case of its own: "another user (uid 1001)" instead of "another user, ann
  // (uid 1001)".
  snprintf(p.owner, sizeof p.owner, "%s", owner);
  pmsg_slot_problem(p);
}

// A REASON as the etcd client words it, inside the message it goes into.
void SayReason(const char* reason) { pmsg_etcd_failure("n", reason); }

struct Case {
  const char* what;
  // Runs once per language, each time in a fresh child, so nothing it changes carries over to the
  // next run.
  std::function<void()> write;
  // Compared byte for byte, with the final newline and, for the waiting line, the leading "\r" and
  // the closing "\033[K".
  std::string english, japanese;
};

// The arguments are chosen so that each can be recognised in the result. The numbers of "slots
// short" all differ, because English says "2 of 4" while Japanese names the 4 first, and a mix-up
// of the order would show.
const Case kCases[] = {
    {"lost slot", [] { pmsg_lost_slot("n", "the lease ran out"); },
     "quindo: n: lost its slot (the lease ran out)\n",
     "quindo: n: 枠を失いました。(the lease ran out)\n"},
    {"lost place", [] { pmsg_lost_place("n", "R"); },
     "quindo: n: lost its place in the queue (R)\n",
     "quindo: n: 待ち行列での順番を失いました。(R)\n"},
    {"unreachable", [] { pmsg_unreachable("n", "http://127.0.0.1:1", "R"); },
     "quindo: n: cannot reach the etcd cluster at http://127.0.0.1:1: R\n",
     "quindo: n: http://127.0.0.1:1 の etcd クラスタに接続できません: R\n"},
    {"etcd failure", [] { pmsg_etcd_failure("n", "R"); }, "quindo: n: etcd: R\n",
     "quindo: n: etcd: R\n"},
    {"not freed", [] { pmsg_not_freed("n", 12, "R"); },
     "quindo: n: could not free its slots, they come free within 12 s (R)\n",
     "quindo: n: 枠を解放できませんでした。12 秒以内に空きます。(R)\n"},
    {"needs etcd", [] { pmsg_usage_error(kTextNeedsEtcd, nullptr, kTextNone); },
     "quindo: quindo-etcd needs --etcd or QUINDO_ETCD\n"
     "Try 'quindo --help' for more information.\n",
     "quindo: quindo-etcd には --etcd か QUINDO_ETCD が必要です\n"
     "詳しくは quindo --help を見てください。\n"},
    {"usage error", [] { pmsg_usage_error(kTextBadWaitTime, "pool", kTextWaitNote); },
     "quindo: invalid wait time 'pool' (-w takes seconds; --wait alone waits without limit)\n"
     "Try 'quindo --help' for more information.\n",
     "quindo: 待ち時間が不正です 'pool' (-w は秒数を取ります。--wait だけなら制限なく待ちます)\n"
     "詳しくは quindo --help を見てください。\n"},
    {"needs password", [] { pmsg_needs_password("bob"); },
     "quindo: bob: --user needs the password in QUINDO_ETCD_PASSWORD\n",
     "quindo: bob: --user には QUINDO_ETCD_PASSWORD のパスワードが必要です。\n"},
    {"empty name", [] { pmsg_problem("", kTextEmptyName); }, "quindo: empty name\n",
     "quindo: 名前が空です\n"},
    {"name too long", [] { SayText(kTextNameTooLong); }, "quindo: subject: name too long\n",
     "quindo: subject: 名前が長すぎます\n"},
    {"still running", [] { SayText(kTextStillRunning); },
     "quindo: subject: the command is still running\n",
     "quindo: subject: コマンドはまだ動いています\n"},
    // The local program's.
    {"others waiting, one slot", [] { pmsg_others_waiting("n", 1); },
     "quindo: n: others are waiting for its 1 slot\n",
     "quindo: n: 1 個の枠を待っている起動があります。\n"},
    {"others waiting", [] { pmsg_others_waiting("n", 3); },
     "quindo: n: others are waiting for its 3 slots\n",
     "quindo: n: 3 個の枠を待っている起動があります。\n"},
    {"slots short", [] { pmsg_slots_short("n", 2, 4, 1); },
     "quindo: n: 2 of 4 slots needed, 1 free\n",
     "quindo: n: 4 中 2 個必要ですが、空きは 1 個です。\n"},
    {"slots over", [] { pmsg_slots_over("5", 2); },
     "quindo: --slots=5 is more than COUNT 2\nTry 'quindo --help' for more information.\n",
     "quindo: --slots=5 は COUNT より多いです: 2\n詳しくは quindo --help を見てください。\n"},
    {"name too long, checked", [] { pmsg_name_checked(std::string(240, 'a').c_str()); },
     "quindo: name too long: 240 bytes encoded, at most 239\n",
     "quindo: 名前が長すぎます: 符号化して 240 バイト、最大 239 バイト\n"},
    {"waiting line", [] { pmsg_waiting_line("n", 3, 5); },
     "\rquindo: n: waiting for a slot (3 s so far, 5 s left)\033[K",
     "\rquindo: n: 枠を待っています (3 秒経過、残り 5 秒)\033[K"},
    {"waiting line, no limit", [] { pmsg_waiting_line("n", 3, -1); },
     "\rquindo: n: waiting for a slot (3 s so far)\033[K",
     "\rquindo: n: 枠を待っています (3 秒経過)\033[K"},
    {"etcd missing", [] { pmsg_etcd_missing(); },
     "quindo: the etcd mode needs quindo-etcd, which is not installed (on Debian: apt install "
     "quindo-etcd)\n",
     "quindo: etcd モードには quindo-etcd が必要ですが、インストールされていません (Debian では: "
     "apt install quindo-etcd)\n"},
    // The system layer's problems.
    {"symbolic link", [] { SaySlotProblem(kSlotSymlink, 0, ""); },
     "quindo: /run/quindo: is a symbolic link\n", "quindo: /run/quindo: シンボリックリンクです\n"},
    {"open to others", [] { SaySlotProblem(kSlotOpenToOthers, 0, ""); },
     "quindo: /run/quindo: is open to group or others (it must be mode 0700)\n",
     "quindo: /run/quindo: グループかほかのユーザーに開かれています(モード 0700 でなければなりません)\n"},
    {"replaced", [] { SaySlotProblem(kSlotReplaced, 0, ""); },
     "quindo: /run/quindo: keeps being replaced\n", "quindo: /run/quindo: 置き換えられ続けています\n"},
    {"made by another", [] { SaySlotProblem(kSlotMadeByOther, 1001, "ann"); },
     "quindo: /run/quindo: was made by another user, ann (uid 1001); choose a folder with --dir "
     "or QUINDO_DIR\n",
     "quindo: /run/quindo: ほかのユーザー ann (uid 1001) が作りました。--dir か QUINDO_DIR "
     "でフォルダを選んでください\n"},
    {"made by an unknown user", [] { SaySlotProblem(kSlotMadeByOther, 1001, ""); },
     "quindo: /run/quindo: was made by another user (uid 1001); choose a folder with --dir or "
     "QUINDO_DIR\n",
     "quindo: /run/quindo: ほかのユーザー (uid 1001) が作りました。--dir か QUINDO_DIR "
     "でフォルダを選んでください\n"},
    {"name too long, encoded", [] { SaySlotProblem(kSlotNameTooLong, 300, ""); },
     "quindo: /run/quindo: name too long: 300 bytes encoded, at most 239\n",
     "quindo: /run/quindo: 名前が長すぎます: 符号化して 300 バイト、最大 239 バイト\n"},
    // The REASONs of the etcd client, some in a small buffer: cut, not
    // overrun.
    {"about",
     [] {
       char b[256];
       SayReason(msg_about(b, sizeof b, "http://h:1", kTextTimedOutConnecting));
     },
     "quindo: n: etcd: http://h:1: timed out connecting\n",
     "quindo: n: etcd: http://h:1: 接続中に時間切れになりました\n"},
    {"about, cut",
     [] {
       char b[12];
       SayReason(msg_about(b, sizeof b, "http://h:1", kTextTimedOut));
     },
     "quindo: n: etcd: http://h:1:\n", "quindo: n: etcd: http://h:1:\n"},
    {"said",
     [] {
       // The server's own words are passed on untranslated, so both languages expect the same
       // line.
       char b[256];
       SayReason(msg_said(b, sizeof b, "http://h:1", "etcdserver: no leader"));
     },
     "quindo: n: etcd: http://h:1: etcdserver: no leader\n",
     "quindo: n: etcd: http://h:1: etcdserver: no leader\n"},
    {"TLS detail",
     [] {
       // Only the phrase from the catalogue is translated; the detail goes into the parentheses as
       // it came.
       char b[256];
       SayReason(msg_detail(b, sizeof b, "https://h:1", kTextCertificateRefused,
                            "self-signed certificate"));
     },
     "quindo: n: etcd: https://h:1: certificate verify failed (self-signed certificate)\n",
     "quindo: n: etcd: https://h:1: 証明書の検証に失敗しました (self-signed certificate)\n"},
    {"auth",
     [] {
       // With null in place of the URL the text starts at the phrase itself, with no "URL: "
       // before it.
       char b[256];
       SayReason(msg_detail(b, sizeof b, nullptr, kTextAuthFailed,
                            "etcdserver: authentication failed, invalid user ID or password"));
     },
     "quindo: n: etcd: authentication failed (etcdserver: authentication failed, invalid user ID "
     "or password)\n",
     "quindo: n: etcd: 認証に失敗しました (etcdserver: authentication failed, invalid user ID "
     "or password)\n"},
    {"HTTP status",
     [] {
       char b[64];
       SayReason(msg_http_status(b, sizeof b, 502));
     },
     "quindo: n: etcd: HTTP status 502\n", "quindo: n: etcd: HTTP ステータス 502\n"},
    {"silent keep-alive",
     [] {
       // `true` picks the keep-alive wording and 10 is the seconds. The result then serves as the
       // reason of another message, hence the parentheses around it.
       char b[256];
       pmsg_lost_slot("n", msg_silent(b, sizeof b, true, 10, "timed out"));
     },
     "quindo: n: lost its slot (no keep-alive succeeded for 10 s: timed out)\n",
     "quindo: n: 枠を失いました。(10 秒間リースの延長が成功していません: timed out)\n"},
    {"silent cluster",
     [] {
       char b[256];
       pmsg_lost_slot("n", msg_silent(b, sizeof b, false, 3, "R"));
     },
     "quindo: n: lost its slot (no answer from the cluster for 3 s: R)\n",
     "quindo: n: 枠を失いました。(3 秒間クラスタから応答がありません: R)\n"},
    {"slots found",
     [] {
       // The number found comes first, the number wanted second. Japanese names them in the
       // opposite order, so 1 and 2 must differ for the check to mean something.
       char b[256];
       SayReason(msg_slots_found(b, sizeof b, 1, 2));
     },
     "quindo: n: etcd: found 1 slots under its lease, not 2\n",
     "quindo: n: etcd: リースの下に 2 個ではなく 1 個の枠が見つかりました\n"},
};

TEST(PosixMessages, EachMessageInBothLanguages) {
  for (const Case& c : kCases) {
    // EXPECT rather than ASSERT, so that one wrong message does not hide the ones after it.
    EXPECT_EQ(Said("C", c.write), c.english) << c.what;
    if (japanese_built()) {
      EXPECT_EQ(Said("ja_JP.UTF-8", c.write), c.japanese) << c.what;
    }
  }
  // Said once after the loop. The test is not marked as skipped, since the English half has been
  // compared.
  if (!japanese_built()) {
    printf("skipping Japanese: no ja_JP.UTF-8 locale, or no conversion from Shift_JIS here\n");
  }
}

}  // namespace
