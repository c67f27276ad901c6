// Preloaded into a listing by EarlierHoldersRecordNeverShownUnderANewHolder:
// just after the first pread that returns data (the listing's first read of
// a record), it makes the file QUINDO_TEST_PAUSED and waits (at most 20 s)
// until QUINDO_TEST_RESUME exists, so that the test can end that record's
// holder and let a new one take the slot between the listing's two reads.
//
// It defines pread itself: the C library's fortified inline one (clang with
// _FORTIFY_SOURCE) would clash with that, so this file is built without it.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

bool paused = false;

void pause_once() {
  const char* mark = getenv("QUINDO_TEST_PAUSED");
  const char* resume = getenv("QUINDO_TEST_RESUME");
  if (paused || !mark || !resume) return;
  paused = true;
  int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  close(fd);
  struct stat st;
  struct timespec ms = {0, 1000000};
  for (int i = 0; i < 20000 && stat(resume, &st) != 0; ++i) nanosleep(&ms, nullptr);
}

typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);

ssize_t forward(const char* symbol, int fd, void* buf, size_t n, off_t at) {
  PreadFn real = (PreadFn)dlsym(RTLD_NEXT, symbol);
  ssize_t got = real(fd, buf, n, at);
  if (got > 0) pause_once();
  return got;
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  return forward("pread", fd, buf, n, at);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
  return forward("pread64", fd, buf, n, at);
}
