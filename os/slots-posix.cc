// What both slot back ends share: the lock directory, the file name and the
// safe opening of a lock file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/slots.h"

namespace {

// Where the private directory goes without XDG_RUNTIME_DIR: memory-backed
// /dev/shm on Linux, the temporary directory elsewhere.
#if defined(__linux__)
const char* const kShmRoot = "/dev/shm";
#else
const char* const kShmRoot = nullptr;
#endif

// A subject too long for the buffer is cut: the message still says enough.
void set_subject(SlotProblem* problem, const char* dir, const char* file) {
  int n = snprintf(problem->subject, sizeof problem->subject, "%s%s%s", dir,
                   file ? "/" : "", file ? file : "");
  if (n < 0) problem->subject[0] = '\0';
}

bool fail_errno(SlotProblem* problem, const char* subject, int error) {
  set_subject(problem, subject, nullptr);
  problem->error = error;
  problem->text = nullptr;
  return false;
}

bool fail_text(SlotProblem* problem, const char* subject, const char* text) {
  set_subject(problem, subject, nullptr);
  problem->error = 0;
  problem->text = text;
  return false;
}

// A descriptor of quindo's own never takes the place of a closed standard
// stream: the command would write into the lock file, and so would quindo's
// own messages. Returns fd, or a copy of it above 2 (fd closed), or -1.
int off_standard_streams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int error = errno;
  close(fd);  // result ignored, because nothing was written through it
  errno = error;
  return moved;
}

bool name_byte_plain(unsigned char c, bool first) {
  if (c == '.') return !first;
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The private directory's path into place->path; false when it does not fit.
bool private_path(SlotPlace* place, SlotProblem* problem) {
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  int n;
  if (xdg && xdg[0] == '/') {
    n = snprintf(place->path, sizeof place->path, "%s/quindo", xdg);
  } else {
    const char* root = kShmRoot;
    if (!root) {
      root = getenv("TMPDIR");
      if (!root || !*root) root = "/tmp";
    }
    n = snprintf(place->path, sizeof place->path, "%s/quindo-%lu", root,
                 (unsigned long)place->euid);
  }
  if (n < 0 || (size_t)n >= sizeof place->path) {
    return fail_errno(problem, xdg ? xdg : "TMPDIR", ENAMETOOLONG);
  }
  return true;
}

}  // namespace

size_t name_encode(const char* name, char* out, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t n = 0;
  auto put = [&](char c) {
    if (n + 1 < size) out[n] = c;
    ++n;
  };
  for (const char* p = name; *p; ++p) {
    unsigned char c = (unsigned char)*p;
    if (name_byte_plain(c, p == name)) {
      put((char)c);
    } else {
      put('%');
      put(kHex[c >> 4]);
      put(kHex[c & 15]);
    }
  }
  if (size) out[n < size ? n : size - 1] = '\0';
  return n;
}

bool slot_place_open(const char* dir, SlotPlace* place, SlotProblem* problem) {
  // QUINDO_DIR means what --dir means; an empty one is no choice.
  const char* from_env = getenv("QUINDO_DIR");
  if (!dir && from_env && *from_env) dir = from_env;
  place->shared = dir != nullptr;
  place->dir_fd = -1;
  place->euid = geteuid();
  if (dir) {
    int n = snprintf(place->path, sizeof place->path, "%s", dir);
    if (n < 0 || (size_t)n >= sizeof place->path) {
      return fail_errno(problem, dir, ENAMETOOLONG);
    }
    // "link/" would name what the link points to: a trailing slash is
    // dropped, so that a symbolic link is seen as one.
    while (n > 1 && place->path[n - 1] == '/') place->path[--n] = '\0';
  } else if (!private_path(place, problem)) {
    return false;
  }

  // The directory is checked through the descriptor it is used by, so what
  // is checked is what is used. A symbolic link is never followed.
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  place->dir_fd = off_standard_streams(open(place->path, flags));
  if (place->dir_fd < 0 && errno == ENOENT && !dir) {
    // Only the last component is made: a missing XDG_RUNTIME_DIR is the
    // session's fault, not something to paper over.
    if (mkdir(place->path, 0700) == 0) {
      // The umask may have taken bits the owner needs.
      if (chmod(place->path, 0700) != 0) {
        return fail_errno(problem, place->path, errno);
      }
    } else if (errno != EEXIST) {
      return fail_errno(problem, place->path, errno);
    }
    place->dir_fd = off_standard_streams(open(place->path, flags));
  }
  if (place->dir_fd < 0) {
    int error = errno;
    struct stat link;
    if ((error == ELOOP || error == ENOTDIR) && lstat(place->path, &link) == 0) {
      return fail_text(problem, place->path,
                       S_ISLNK(link.st_mode) ? "is a symbolic link" : "is not a directory");
    }
    return fail_errno(problem, place->path, error);
  }

  struct stat st;
  const char* wrong = nullptr;
  if (fstat(place->dir_fd, &st) != 0) {
    int error = errno;
    close(place->dir_fd);  // result ignored, because only a read was done
    place->dir_fd = -1;
    return fail_errno(problem, place->path, error);
  }
  if (!dir && st.st_uid != place->euid) {
    wrong = "is owned by another user";
  } else if (!dir && (st.st_mode & 077)) {
    wrong = "is open to group or others (it must be mode 0700)";
  }
  if (wrong) {
    close(place->dir_fd);  // result ignored, because only a read was done
    place->dir_fd = -1;
    return fail_text(problem, place->path, wrong);
  }
  return true;
}

bool slot_problem_file(SlotProblem* problem, const SlotPlace* place,
                       const char* file, int error, const char* text) {
  set_subject(problem, place->path, file);
  problem->error = error;
  problem->text = text;
  return false;
}

int slot_file_open(const SlotPlace* place, const char* file, struct stat* st,
                   SlotProblem* problem) {
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const mode_t mode = place->shared ? 0660 : 0600;
  int fd = -1;
  // Open it, or create it; a file removed between the two is tried again.
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = off_standard_streams(openat(place->dir_fd, file, flags));
    if (fd >= 0) break;
    if (errno != ENOENT || attempt == kReplacedRetries) break;
    fd = off_standard_streams(openat(place->dir_fd, file, flags | O_CREAT | O_EXCL, mode));
    if (fd >= 0) {
      // Whatever the umask: the group shares a gate in --dir.
      if (fchmod(fd, mode) != 0) {
        int error = errno;
        close(fd);  // result ignored, because nothing was written
        slot_problem_file(problem, place, file, error, nullptr);
        return -1;
      }
      break;
    }
    if (errno != EEXIST) break;
  }
  if (fd < 0) {
    if (errno == ELOOP) {
      slot_problem_file(problem, place, file, 0, "is a symbolic link");
    } else if (errno == EISDIR || errno == ENXIO) {  // ENXIO: a socket
      slot_problem_file(problem, place, file, 0, "is not a regular file");
    } else {
      slot_problem_file(problem, place, file, errno, nullptr);
    }
    return -1;
  }
  const char* wrong = nullptr;
  if (fstat(fd, st) != 0) {
    int error = errno;
    close(fd);  // result ignored, because nothing was written
    slot_problem_file(problem, place, file, error, nullptr);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    wrong = "is not a regular file";
  } else if (!place->shared && st->st_uid != place->euid) {
    wrong = "is owned by another user";
  }
  if (wrong) {
    close(fd);  // result ignored, because nothing was written
    slot_problem_file(problem, place, file, 0, wrong);
    return -1;
  }
  return fd;
}

bool slot_file_current(const SlotPlace* place, const char* file,
                       const struct stat& held) {
  struct stat named;
  if (fstatat(place->dir_fd, file, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}
