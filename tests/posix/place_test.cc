// Where the lock files live, as the real quindo chooses and checks it: the
// private place of each kind of user whatever the environment says, a home
// on a network file system, a no-home place someone else made first, --dir
// and QUINDO_DIR, the checks on the folder and the lock file, and which byte
// (or file) is which slot.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/slots-posix.h"
#include "tests/posix/harness.h"

namespace {

// Users of the tests' own password file; none of them exists elsewhere.
constexpr long kUserHome = 4000001, kUserForeignHome = 4000002, kUserNoHome = 4000003,
               kUserNfs = 4000004, kUserSmb = 4000005, kUserAfs = 4000006;
constexpr long kNobody = 65534;

class PlaceTest : public PosixTest {
 protected:
  // A folder owned by `uid` with `mode`.
  std::string Folder(const std::string& name, long uid, mode_t mode) {
    std::string path = tmp + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), mode), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    if (uid >= 0) {
      EXPECT_EQ(chown(path.c_str(), (uid_t)uid, (gid_t)uid), 0) << path;
    }
    return path;
  }
  // Starts `name` under `count` with a command that sleeps until the test
  // ends it, and waits until it runs; both are killed at the end. The
  // command reports in Pub(), which every user can write to.
  Started Hold(const std::string& name, const std::string& count) {
    std::string tag = std::to_string(pub_holders_++);
    std::string ready = Pub() + "/ready." + tag, report = Pub() + "/report." + tag;
    Started s = Quindo({name, count, kRecorder, "report=" + report, "ready=" + ready, "sleep=30"});
    KillAtEnd(s.pid);
    EXPECT_TRUE(WaitFor(ready)) << "the holder of " << name << " never started";
    for (const std::string& pid : Values(Report(report), "pid")) {
      if (atol(pid.c_str()) > 0) KillAtEnd((pid_t)atol(pid.c_str()));
    }
    return s;
  }
  std::string Pub() {
    std::string pub = tmp + "/pub";
    if (access(pub.c_str(), F_OK) != 0) Folder("pub", -1, 0777);
    return pub;
  }
  // The folder name quindo gives this machine under a home on a network.
  static std::string HostFolder() {
    char host[256] = {}, enc[1024];
    EXPECT_EQ(gethostname(host, sizeof host - 1), 0);
    name_encode(host, enc, sizeof enc);
    return enc;
  }
  static void ExpectMode(const std::string& path, mode_t mode, long uid) {
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    EXPECT_EQ((long)st.st_uid, uid) << path;
  }
  static std::string Octal(mode_t mode) {
    char text[16];
    snprintf(text, sizeof text, "%04o", (unsigned)mode);
    return text;
  }
  // Two users of the tests' password file, one with a home of its own
  // (returned) and one without.
  std::string HomeAndNoHome(long home_user, long no_home_user) {
    std::string home = Folder("home-" + std::to_string(home_user), home_user, 0755);
    AddUser(home_user, home);
    AddUser(no_home_user, tmp + "/no-such-home");
    return home;
  }
  int pub_holders_ = 0;
};

TEST_F(PlaceTest, EachUsersPlaceWhateverTheEnvironment) {
  if (!PrivatePlaces()) GTEST_SKIP() << "needs root: a mount namespace of its own, other users";
  std::string home = Folder("home", kUserHome, 0755);
  Folder("foreign-home", 0, 0755);
  std::string nfs = Folder("nfs", kUserNfs, 0755), smb = Folder("smb", kUserSmb, 0755),
              afs = Folder("afs", kUserAfs, 0755);
  AddUser(kUserHome, home);
  AddUser(kUserForeignHome, tmp + "/foreign-home");
  AddUser(kUserNoHome, tmp + "/no-such-home");
  AddUser(kUserNfs, nfs);
  AddUser(kUserSmb, smb);
  AddUser(kUserAfs, afs);
  // None of these may move the place.
  std::string decoy = Folder("decoy", -1, 0777);
  for (const char* k : {"HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "TMPDIR"}) env[k] = decoy;
  env["QUINDO_DIR"] = "";  // empty: no choice
  umask_for_child = 0277;  // the place is 0700 and the file 0600 all the same

  struct Case {
    const char* what;
    long uid;  // -1: root, as the tests run
    std::string place;  // as this test sees it
    const char* fs_type;  // a faked f_type, or null
  } cases[] = {
      {"root", -1, system_path("/run/quindo"), nullptr},
      {"nobody", kNobody, system_path("/dev/shm/quindo-65534"), nullptr},
      {"a home", kUserHome, home + "/.local/state/quindo", nullptr},
      {"a home owned by another", kUserForeignHome,
       system_path("/dev/shm/quindo-" + std::to_string(kUserForeignHome)), nullptr},
      {"a missing home", kUserNoHome,
       system_path("/dev/shm/quindo-" + std::to_string(kUserNoHome)), nullptr},
      {"a home on NFS", kUserNfs, nfs + "/.local/state/quindo/" + HostFolder(), "6969"},
      {"a home on SMB", kUserSmb, smb + "/.local/state/quindo/" + HostFolder(), "FF534D42"},
      {"a home on AFS", kUserAfs, afs + "/.local/state/quindo/" + HostFolder(), "5346414F"},
  };
  for (const Case& c : cases) {
    run_as = c.uid;
    if (c.fs_type) {
      env["LD_PRELOAD"] = kNetfs;
      env["QUINDO_TEST_FSTYPE"] = c.fs_type;
    } else {
      env.erase("LD_PRELOAD");
      env.erase("QUINDO_TEST_FSTYPE");
    }
    Outcome o = Run({"n", "1", "true"});
    ASSERT_TRUE(o.exited(0)) << c.what << ": " << o.describe();
    long owner = c.uid < 0 ? 0 : c.uid;
    ExpectMode(c.place, 0700, owner);
    ExpectMode(lock_file(c.place, "n"), 0600, owner);
    if (c.place.find("/.local/") != std::string::npos) {
      std::string base = c.place.substr(0, c.place.find("/.local/"));
      ExpectMode(base + "/.local", 0700, owner);
      ExpectMode(base + "/.local/state", 0700, owner);
    }
  }
  DIR* d = opendir(decoy.c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (dirent* e = readdir(d)) entries += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
  closedir(d);
  EXPECT_EQ(entries, 0) << "something was made where the environment pointed";
}

// Whatever the umask, the folders a run makes are 0700 and usable, by the
// run that made them and by every run after it; a folder of the user's own
// that a run made and left unusable (only owner bits, not all of them) is
// put right. Run as users other than root, whom no mode stops.
TEST_F(PlaceTest, FoldersMadeUnderAnyUmask) {
  if (!PrivatePlaces()) GTEST_SKIP() << "no mount namespace to be had here (needs root)";
  constexpr long kHomeUser = 4000031, kNoHomeUser = 4000032;
  std::string home = HomeAndNoHome(kHomeUser, kNoHomeUser);
  const std::string no_home = system_path("/dev/shm/quindo-" + std::to_string(kNoHomeUser));
  struct User {
    long uid;
    std::vector<std::string> made;  // the folders a run makes, outermost first
  } users[] = {
      {kHomeUser, {home + "/.local", home + "/.local/state", home + "/.local/state/quindo"}},
      {kNoHomeUser, {no_home}},
  };
  for (const User& u : users) {
    run_as = u.uid;
    for (mode_t mask : {0000, 0222, 0400, 0500, 0700, 0777}) {
      std::string where = "uid " + std::to_string(u.uid) + ", umask " + Octal(mask);
      RemoveTree(u.made[0]);
      umask_for_child = mask;
      Outcome o = Run({"m", "1", "true"});
      EXPECT_TRUE(o.exited(0)) << where << ": " << o.describe();
      for (const std::string& dir : u.made) ExpectMode(dir, 0700, u.uid);
      ExpectMode(lock_file(u.made.back(), "m"), 0600, u.uid);
      umask_for_child = 022;
      o = Run({"m", "1", "true"});
      EXPECT_TRUE(o.exited(0)) << where << ", the run after: " << o.describe();
    }
    // What a run that opened a folder before setting its mode left behind.
    for (size_t broken = 0; broken < u.made.size(); ++broken) {
      for (mode_t left : {0000, 0100, 0300, 0600}) {
        std::string where = "uid " + std::to_string(u.uid) + ", " + u.made[broken] + " left " + Octal(left);
        RemoveTree(u.made[0]);
        for (size_t i = 0; i <= broken; ++i) {
          ASSERT_EQ(mkdir(u.made[i].c_str(), 0700), 0) << u.made[i];
          ASSERT_EQ(chown(u.made[i].c_str(), (uid_t)u.uid, (gid_t)u.uid), 0) << u.made[i];
        }
        ASSERT_EQ(chmod(u.made[broken].c_str(), left), 0);
        Outcome o = Run({"m", "1", "true"});
        EXPECT_TRUE(o.exited(0)) << where << ": " << o.describe();
        for (const std::string& dir : u.made) ExpectMode(dir, 0700, u.uid);
      }
    }
  }
  // A mode the user chose is left as it is: a folder open to others is
  // refused, not closed behind the user's back.
  run_as = kNoHomeUser;
  RemoveTree(no_home);
  ASSERT_EQ(mkdir(no_home.c_str(), 0700), 0);
  ASSERT_EQ(chown(no_home.c_str(), kNoHomeUser, kNoHomeUser), 0);
  ASSERT_EQ(chmod(no_home.c_str(), 0055), 0);
  Outcome o = Run({"m", "1", "true"});
  EXPECT_TRUE(o.exited(125)) << o.describe();
  ExpectMode(no_home, 0055, kNoHomeUser);
}

// A run whose real and effective user ids differ (a set-user-id program's
// child) uses the place of the effective user, who owns its files.
TEST_F(PlaceTest, TheEffectiveUsersPlace) {
  if (!PrivatePlaces()) GTEST_SKIP() << "no mount namespace to be had here (needs root)";
  constexpr long kHomeUser = 4000041, kNoHomeUser = 4000042;
  std::string home = HomeAndNoHome(kHomeUser, kNoHomeUser);
  struct Case {
    long real, effective;
    std::string place;
  } cases[] = {
      {kHomeUser, kNoHomeUser, system_path("/dev/shm/quindo-" + std::to_string(kNoHomeUser))},
      {kNoHomeUser, kHomeUser, home + "/.local/state/quindo"},
  };
  for (const Case& c : cases) {
    run_as = c.effective;
    real_uid = c.real;
    Outcome o = Run({"e", "1", "true"});
    EXPECT_TRUE(o.exited(0)) << "real " << c.real << ": " << o.describe();
    ExpectMode(c.place, 0700, c.effective);
    ExpectMode(lock_file(c.place, "e"), 0600, c.effective);
  }
}

// cron, sudo and services set no XDG_RUNTIME_DIR or HOME, login sessions
// do: a run from either kind of context meets the runs of the other.
TEST_F(PlaceTest, OneGateForEveryContext) {
  if (!PrivatePlaces()) GTEST_SKIP() << "needs root: a mount namespace of its own, other users";
  std::string home = Folder("home", kUserHome, 0755);
  AddUser(kUserHome, home);
  std::map<std::string, std::string> session = env, cron = {{"PATH", "/usr/bin:/bin"}};
  session["XDG_RUNTIME_DIR"] = Pub();
  session["HOME"] = Pub();
  for (long uid : {-1L, kUserHome, kNobody}) {
    run_as = uid;
    std::string name = "backup" + std::to_string(uid);
    env = session;
    Hold(name, "1");
    env = cron;
    Outcome o = Run({name, "1", "true"});
    EXPECT_TRUE(o.exited(75)) << "uid " << uid << ": " << o.describe();
  }
}

TEST_F(PlaceTest, ANoHomePlaceMadeByAnotherIsRefusedWithTheWayOut) {
  if (!PrivatePlaces()) GTEST_SKIP() << "needs root: a mount namespace of its own, other users";
  constexpr long kStranger = 4000020;  // in no password file
  struct Case {
    long uid;
    void (*prepare)(const std::string& path);
    std::string who;
  } cases[] = {
      {kNobody, [](const std::string& p) { mkdir(p.c_str(), 0700); }, "another user, root (uid 0)"},
      {4000011, [](const std::string& p) {
         if (symlink("/tmp", p.c_str()) != 0 || lchown(p.c_str(), kStranger, kStranger) != 0) {
           ADD_FAILURE() << "symlink " << p;
         }
       }, "another user (uid 4000020)"},
      {4000012, [](const std::string& p) {
         WriteFile(p, "", 0600);
         if (chown(p.c_str(), kStranger, kStranger) != 0) ADD_FAILURE() << "chown " << p;
       }, "another user (uid 4000020)"},
  };
  for (const Case& c : cases) {
    std::string place = "/dev/shm/quindo-" + std::to_string(c.uid);
    c.prepare(system_path(place));
    run_as = c.uid;
    env.erase("QUINDO_DIR");
    std::string name = "n" + std::to_string(c.uid);
    Outcome o = Run({name, "1", "true"});
    EXPECT_TRUE(o.exited(125)) << place << ": " << o.describe();
    EXPECT_EQ(o.err, "quindo: " + place + ": was made by " + c.who +
                         "; choose a folder with --dir or QUINDO_DIR\n");
    // The way out it names.
    env["QUINDO_DIR"] = Pub();
    o = Run({name, "1", "true"});
    EXPECT_TRUE(o.exited(0)) << place << ": " << o.describe();
  }
}

TEST_F(PlaceTest, PrivateDirectoryAndFileChecks) {
  if (!PrivatePlaces()) GTEST_SKIP() << "needs root: a mount namespace of its own, other users";
  struct Case {
    const char* what;
    void (*prepare)(const std::string& dir, const std::string& file);
    std::string subject;  // "dir" or "file"
    const char* reason;
  } cases[] = {
      {"open to others", [](const std::string& d, const std::string&) { mkdir(d.c_str(), 0755); },
       "dir", "is open to group or others (it must be mode 0700)"},
      {"group bits", [](const std::string& d, const std::string&) {
         mkdir(d.c_str(), 0700);
         chmod(d.c_str(), 0710);
       }, "dir", "is open to group or others (it must be mode 0700)"},
      {"others bits", [](const std::string& d, const std::string&) {
         mkdir(d.c_str(), 0700);
         chmod(d.c_str(), 0701);
       }, "dir", "is open to group or others (it must be mode 0700)"},
      {"a symbolic link", [](const std::string& d, const std::string&) {
         mkdir((d + "-real").c_str(), 0700);
         symlink((d + "-real").c_str(), d.c_str());
       }, "dir", "is a symbolic link"},
      {"a file", [](const std::string& d, const std::string&) { WriteFile(d, "", 0600); },
       "dir", "is not a directory"},
      {"foreign dir", [](const std::string& d, const std::string&) {
         mkdir(d.c_str(), 0700);
         if (chown(d.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown";
       }, "dir", "is owned by another user"},
      {"lock file a socket", [](const std::string& d, const std::string& f) {
         mkdir(d.c_str(), 0700);
         if (mknod(f.c_str(), S_IFSOCK | 0600, 0) != 0) ADD_FAILURE() << "mknod";
       }, "file", "is not a regular file"},
      // A FIFO opens (O_NONBLOCK), unlike a socket or a folder: the check
      // after the open refuses it.
      {"lock file a FIFO", [](const std::string& d, const std::string& f) {
         mkdir(d.c_str(), 0700);
         if (mkfifo(f.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
       }, "file", "is not a regular file"},
      {"lock file a symbolic link", [](const std::string& d, const std::string& f) {
         mkdir(d.c_str(), 0700);
         WriteFile(d + "/target", "", 0600);
         symlink((d + "/target").c_str(), f.c_str());
       }, "file", "is a symbolic link"},
      {"lock file a directory", [](const std::string& d, const std::string& f) {
         mkdir(d.c_str(), 0700);
         mkdir(f.c_str(), 0700);
       }, "file", "is not a regular file"},
      {"foreign lock file", [](const std::string& d, const std::string& f) {
         mkdir(d.c_str(), 0700);
         WriteFile(f, "", 0600);
         if (chown(f.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown";
       }, "file", "is owned by another user"},
      {"lock file with a second link", [](const std::string& d, const std::string& f) {
         mkdir(d.c_str(), 0700);
         WriteFile(d + "/other", "", 0600);
         if (link((d + "/other").c_str(), f.c_str()) != 0) ADD_FAILURE() << "link";
       }, "file", "has more than one hard link"},
  };
  const std::string dir = "/run/quindo", file = lock_file(dir, "chk");
  for (const Case& c : cases) {
    RemoveTree(system_path(dir));
    RemoveTree(system_path(dir) + "-real");
    c.prepare(system_path(dir), system_path(file));
    Outcome o = Run({"chk", "1", "true"});
    EXPECT_TRUE(o.exited(125)) << c.what << ": " << o.describe();
    EXPECT_EQ(o.err, "quindo: " + (c.subject == "dir" ? dir : file) + ": " + c.reason + "\n")
        << c.what;
  }
}

// --dir and QUINDO_DIR: the folder must exist and be a directory, reached
// by no spelling through a symbolic link; files there are 0660 whatever the
// umask; owners are not checked, links are.
TEST_F(PlaceTest, SharedDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: gives folders and files to another user";
  std::string shared = Folder("shared", 65534, 0777), to_shared = tmp + "/shared-link";
  ASSERT_EQ(symlink(shared.c_str(), to_shared.c_str()), 0);
  umask_for_child = 077;
  env.erase("QUINDO_DIR");
  for (const std::string& spelling : {shared, shared + "/", shared + "/.", shared + "/./"}) {
    for (bool by_env : {false, true}) {
      std::string name = "s" + std::to_string(by_env) + std::to_string(spelling.size());
      std::vector<std::string> args = {name, "1", "true"};
      if (by_env) env["QUINDO_DIR"] = spelling;
      else args.insert(args.begin(), "--dir=" + spelling);
      Outcome o = Run(args);
      env.erase("QUINDO_DIR");
      EXPECT_TRUE(o.exited(0)) << spelling << ": " << o.describe();
      ExpectMode(lock_file(shared, name), 0660, 0);
    }
  }
  for (const std::string& spelling :
       {to_shared, to_shared + "/", to_shared + "//", to_shared + "/.", to_shared + "/./",
        to_shared + "/.//./"}) {
    for (bool by_env : {false, true}) {
      std::vector<std::string> args = {"s", "1", "true"};
      if (by_env) env["QUINDO_DIR"] = spelling;
      else args.insert(args.begin(), "--dir=" + spelling);
      Outcome o = Run(args);
      env.erase("QUINDO_DIR");
      EXPECT_TRUE(o.exited(125)) << spelling << ": " << o.describe();
      EXPECT_EQ(o.err, "quindo: " + to_shared + ": is a symbolic link\n") << spelling;
    }
  }

  // --dir wins over QUINDO_DIR.
  env["QUINDO_DIR"] = tmp + "/nowhere";
  Outcome o = Run({"--dir", shared, "w", "1", "true"});
  EXPECT_TRUE(o.exited(0)) << o.describe();
  // -q silences the refusal only: an unusable folder is still told.
  for (const std::vector<std::string>& quiet :
       {std::vector<std::string>{"-q"}, {"-q", "-d", tmp + "/nowhere"}}) {
    std::vector<std::string> args = quiet;
    args.insert(args.end(), {"w", "1", "true"});
    o = Run(args);
    EXPECT_TRUE(o.exited(125)) << o.describe();
    EXPECT_EQ(o.err, "quindo: " + tmp + "/nowhere: " + strerror(ENOENT) + "\n");
  }
  env.erase("QUINDO_DIR");

  // Another user's lock file is used (the group shares it), but not one with
  // a second name, nor one that is not a regular file.
  std::string file = lock_file(shared, "s");
  WriteFile(file, "", 0660);
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  o = Run({"--dir", shared, "s", "1", "true"});
  EXPECT_TRUE(o.exited(0)) << o.describe();
  ASSERT_EQ(link(file.c_str(), (tmp + "/second-name").c_str()), 0);
  o = Run({"--dir", shared, "s", "1", "true"});
  EXPECT_TRUE(o.exited(125)) << o.describe();
  EXPECT_EQ(o.err, "quindo: " + file + ": has more than one hard link\n");
  std::string fifo = lock_file(shared, "f");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0660), 0);
  o = Run({"--dir", shared, "f", "1", "true"});
  EXPECT_TRUE(o.exited(125)) << o.describe();
  EXPECT_EQ(o.err, "quindo: " + fifo + ": is not a regular file\n");
}

// Slot i is byte i of NAME.lock (with flock: the file NAME.lock.I): seen
// from outside with F_OFD_GETLK, and a slot taken from outside is passed
// over by the run.
TEST_F(PlaceTest, WhichByteOrFileIsWhichSlot) {
  std::string base = lock_dir() + "/lay.lock";
  auto slot_file = [&](int i) { return kFlock ? base + "." + std::to_string(i) : base; };
  int outside = open(slot_file(0).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(outside, 0) << strerror(errno);
  if (kFlock) {
    ASSERT_EQ(flock(outside, LOCK_EX | LOCK_NB), 0);
  } else {
    struct flock fl = lock_request(F_WRLCK, 0, 1);
    ASSERT_EQ(fcntl(outside, F_OFD_SETLK, &fl), 0) << strerror(errno);
  }
  Hold("lay", "3");
  // Whether slot i is held, asked through a description of its own.
  auto held = [&](int i, off_t* start, off_t* len) {
    int fd = open(slot_file(i).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;  // never made: nobody holds it
    bool is_held;
    if (kFlock) {
      is_held = flock(fd, LOCK_EX | LOCK_NB) != 0;
      *start = 0;
      *len = 0;
    } else {
      struct flock fl = lock_request(F_WRLCK, i, 1);
      EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &fl), 0) << strerror(errno);
      is_held = fl.l_type != F_UNLCK;
      *start = fl.l_start;
      *len = fl.l_len;
    }
    close(fd);
    return is_held;
  };
  off_t start = -1, len = -1;
  EXPECT_TRUE(held(0, &start, &len));
  EXPECT_TRUE(held(1, &start, &len)) << "the run did not take the next slot";
  if (!kFlock) {
    EXPECT_EQ(start, 1);
    EXPECT_EQ(len, 1);
  }
  EXPECT_FALSE(held(2, &start, &len));
  Outcome o = Run({"-q", "lay", "2", "true"});
  EXPECT_TRUE(o.exited(75)) << o.describe();
  o = Run({"lay", "3", "true"});
  EXPECT_TRUE(o.exited(0)) << o.describe();
  close(outside);
}

}  // namespace
