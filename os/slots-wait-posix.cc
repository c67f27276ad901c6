// What wakes the head of a gate's queue when slots may have been freed.
//
// A slot is freed when the last descriptor of the open file description
// that holds it is closed, and closing it is what inotify reports
// (IN_CLOSE_WRITE, IN_CLOSE_NOWRITE): the head sleeps in poll until a close
// on its gate's files, so a freed slot is taken at once and waiting costs no
// CPU while nothing changes. Only the head watches, so a release wakes one
// run. Without inotify (off Linux, or when the kernel's limit of watches is
// reached) the head looks again after a pause that grows from 2 to 64 ms.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include "os/clock-posix.h"
#include "os/fd-posix.h"
#include "os/slots-posix.h"

namespace {

// -1 when a signal's handler ran, else 0: nothing was heard, and the caller
// looks at the slots after any wait.
int pause_for(int* polls, int64_t ns) {
  int64_t step = INT64_C(2000000) << (*polls < 5 ? *polls : 5);
  if (*polls < 5) ++*polls;
  if (step > ns) step = ns;
  if (step <= 0) return 0;
  struct timespec ts = {(time_t)(step / 1000000000), (long)(step % 1000000000)};
  return nanosleep(&ts, nullptr) == 0 ? 0 : -1;
}

}  // namespace

#if defined(__linux__)

int slot_watch_open(const char* path, SlotWatchKind kind) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  uint32_t mask = IN_DONT_FOLLOW | IN_DELETE_SELF | IN_MOVE_SELF;
  // A holder's descriptor is open for writing; the head's own looks on a
  // folder's files are made read-only so that they do not wake it.
  if (kind == kWatchFile) {
    mask |= IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ATTRIB;
  } else {
    // IN_DELETE: a slot file removed (the folder emptied, say) is worth a
    // look at whether the folder is still the one the path names.
    mask |= IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR;
  }
  if (inotify_add_watch(fd, path, mask) < 0) {
    close_unchecked(fd);
    return -1;
  }
  return fd;
}

void slot_watch_drop(int watch_fd) {
  // The one watch of the instance has the first descriptor, 1. Removing it
  // is done by the kernel in the background; closing the instance with the
  // watch still on waits for that to finish (several ms).
  if (watch_fd >= 0) inotify_rm_watch(watch_fd, 1);  // ignored: at worst the close waits
}

int slot_watch_events(int watch_fd, const char* prefix, int* polls, int64_t ns) {
  if (watch_fd < 0) return pause_for(polls, ns);
  int64_t until = monotonic_ns() + ns;
  size_t prefix_len = prefix ? strlen(prefix) : 0;
  for (;;) {
    // Everything queued is read: one look answers them all.
    bool seen = false;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(watch_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) return -1;
      if (n <= 0) break;  // EAGAIN: drained
      for (char* p = buf; p < buf + n;) {
        const struct inotify_event* ev = (const struct inotify_event*)p;
        if (ev->len == 0 || (ev->mask & IN_Q_OVERFLOW) || !prefix ||
            strncmp(ev->name, prefix, prefix_len) == 0) {
          seen = true;
        }
        p += sizeof *ev + ev->len;
      }
    }
    if (seen) return 1;
    int64_t left = until - monotonic_ns();
    if (left <= 0) return 0;
    struct pollfd pfd = {watch_fd, POLLIN, 0};
    struct timespec ts = {(time_t)(left / 1000000000), (long)(left % 1000000000)};
    int r = ppoll(&pfd, 1, &ts, nullptr);
    if (r < 0) {
      if (errno == EINTR) return -1;
      return pause_for(polls, left);  // cannot wait on it: pause instead
    }
  }
}

#else

int slot_watch_open(const char*, SlotWatchKind) { return -1; }

void slot_watch_drop(int) {}

int slot_watch_events(int, const char*, int* polls, int64_t ns) { return pause_for(polls, ns); }

#endif
