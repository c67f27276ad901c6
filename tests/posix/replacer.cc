// Preloaded into quindo to play another program at the worst moment. quindo
// locks through the C library's fcntl or flock: both are caught.
//
// QUINDO_TEST_REPLACE=FILE (AReplacedLockFileIsTakenAgain): just before each
// of the first QUINDO_TEST_REPLACE_TIMES lock attempts, FILE is replaced by
// a new one (renamed over it), as another program could do between quindo's
// open and its lock.
//
// QUINDO_TEST_STEAL=FILE (flock): the first time quindo takes FILE's lock
// through a descriptor open for writing (a take, not a look), another open
// file description takes it just before, and keeps it while quindo lives,
// as a run that got there first would: quindo loses the race for that slot.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int replaced = 0;

void maybe_replace() {
  const char* path = getenv("QUINDO_TEST_REPLACE");
  const char* times = getenv("QUINDO_TEST_REPLACE_TIMES");
  if (!path || !times || replaced >= atoi(times)) return;
  ++replaced;
  char fresh[4096];
  snprintf(fresh, sizeof fresh, "%s.new", path);
  int fd = open(fresh, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || rename(fresh, path) != 0) abort();
  close(fd);
}

typedef int (*FcntlFn)(int, int, ...);

int forward_fcntl(const char* symbol, int fd, int cmd, void* arg) {
  static FcntlFn real[2];
  int which = symbol[5] == '6';
  if (!real[which]) real[which] = (FcntlFn)dlsym(RTLD_NEXT, symbol);
  if (cmd == F_OFD_SETLK || cmd == F_SETLK) maybe_replace();
  return real[which](fd, cmd, arg);
}

}  // namespace

extern "C" int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return forward_fcntl("fcntl", fd, cmd, arg);
}

extern "C" int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return forward_fcntl("fcntl64", fd, cmd, arg);
}

extern "C" int flock(int fd, int op) {
  static int (*real)(int, int);
  static bool stolen = false;
  if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  maybe_replace();
  const char* steal = getenv("QUINDO_TEST_STEAL");
  struct stat a, b;
  if (steal && !stolen && (op & LOCK_EX) && (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY &&
      fstat(fd, &a) == 0 && stat(steal, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    stolen = true;
    int other = open(steal, O_RDONLY | O_CLOEXEC);
    if (other < 0 || real(other, LOCK_EX | LOCK_NB) != 0) abort();
  }
  return real(fd, op);
}
