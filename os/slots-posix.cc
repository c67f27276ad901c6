// What both slot back ends share: the encoded name, the lock directory
// (chosen by --dir, QUINDO_DIR or the effective user, made and checked) and
// the safe opening of a lock file.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#else
#include <sys/mount.h>
#include <sys/param.h>
#endif

#include "os/fd-posix.h"
#include "os/slots-posix.h"

namespace {

// Root's place: its parent is root's alone, and logind's RemoveIPC never
// applies to root. Users without a home of their own: memory-backed
// /dev/shm on Linux (RemoveIPC skips system accounts), /tmp elsewhere.
#if defined(__linux__)
const char* const kRootPlace = "/run/quindo";
const char* const kNoHomeRoot = "/dev/shm";
#else
const char* const kRootPlace = "/var/run/quindo";
const char* const kNoHomeRoot = "/tmp";
#endif

// A lock file removed between the attempt to open it and the attempt to
// create it: how many times both are tried again.
constexpr int kCreateRetries = 16;

// A subject too long for the buffer is cut: the message still says enough.
void set_subject(SlotProblem* problem, const char* dir, const char* file) {
  int n = snprintf(problem->subject, sizeof problem->subject, "%s%s%s", dir,
                   file ? "/" : "", file ? file : "");
  if (n < 0) problem->subject[0] = '\0';
}

bool fail_why(SlotProblem* problem, const char* subject, int error, SlotWhy why) {
  set_subject(problem, subject, nullptr);
  problem->error = error;
  problem->why = why;
  problem->number = 0;
  problem->owner[0] = '\0';
  return false;
}

bool fail_errno(SlotProblem* problem, const char* subject, int error) {
  return fail_why(problem, subject, error, kSlotErrno);
}

bool fail_because(SlotProblem* problem, const char* subject, SlotWhy why) {
  return fail_why(problem, subject, 0, why);
}

// What is at a user's no-home place was made by someone else: that user's
// runs cannot go on there, so the message names who and the way out.
bool fail_foreign(SlotProblem* problem, const char* subject, uid_t owner) {
  fail_why(problem, subject, 0, kSlotMadeByOther);
  problem->number = owner;
  const struct passwd* pw = getpwuid(owner);
  if (pw && pw->pw_name) snprintf(problem->owner, sizeof problem->owner, "%s", pw->pw_name);
  return false;
}

// A descriptor of quindo's own never takes the place of a closed standard
// stream: the command would write into the lock file, and so would quindo's
// own messages. Returns fd, or a copy of it above 2 (fd closed), or -1.
int off_standard_streams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int error = errno;
  close_unchecked(fd);
  errno = error;
  return moved;
}

// Upper-case letters are encoded too: where file names are compared without
// regard to case (APFS, the macOS default), "Build" and "build" must not
// meet in one file. The hexadecimal digits are always upper-case and never
// stand alone, so no two encodings differ only in case.
bool name_byte_plain(unsigned char c, bool first) {
  if (c == '.') return !first;
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Whether the file system of fd is reached over a network, where one home
// may be mounted on several machines at once.
bool on_network(int fd, bool* network, SlotProblem* problem, const char* path) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return fail_errno(problem, path, errno);
#if defined(__linux__)
  // f_type magic numbers of linux/magic.h and of file systems outside it.
  static const unsigned long kNetwork[] = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x5346414F,  // OpenAFS
      0x6B414653,  // kAFS
      0x73757245,  // Coda
      0x564C,      // NCP
      0x00C36400,  // Ceph
      0x01021997,  // 9P
      0x0BD00BD0,  // Lustre
      0x01161970,  // GFS2
      0x7461636F,  // OCFS2
  };
  *network = false;
  for (unsigned long magic : kNetwork) {
    if ((unsigned long)(unsigned int)fs.f_type == magic) *network = true;
  }
#else
  *network = (fs.f_flags & MNT_LOCAL) == 0;
#endif
  return true;
}

// Whether `st` is a folder of `euid` that a mkdir(0700) under a umask left
// unusable: owner bits only, and not all three. Such a folder, left by a
// run before its mode was set, is put right rather than failing every run
// after it; a folder with any other mode is the user's choice.
bool dir_left_unusable(const struct stat& st, uid_t euid) {
  return S_ISDIR(st.st_mode) && st.st_uid == euid && (st.st_mode & 07077) == 0 &&
         (st.st_mode & 0700) != 0700;
}

// Gives the folder `name` in parent_fd mode 0700 when dir_left_unusable
// says so; false when it was not that, or could not be changed.
bool dir_repair(int parent_fd, const char* name, uid_t euid) {
  struct stat st;
  return fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         dir_left_unusable(st, euid) && fchmodat(parent_fd, name, 0700, 0) == 0;
}

// As dir_repair, for the open folder `fd` (one that opens without search or
// write permission).
bool dir_repair_open(int fd, uid_t euid) {
  struct stat st;
  return fstat(fd, &st) == 0 && dir_left_unusable(st, euid) && fchmod(fd, 0700) == 0;
}

// Set while slot_place_look opens a place: nothing missing is made, and
// nothing is repaired.
bool g_look_only = false;

// Opens the folder `name` in parent_fd with `flags`, making it first when it
// is missing. A folder made here gets mode 0700 by its path before it is
// opened: made under a umask such as 0777 it would have mode 000, which its
// maker could not open. A folder of this user's left so by an earlier run
// (it, or parent_fd) is given 0700 when permission is refused. While
// g_look_only, it is only opened. -1 with errno set when it can be neither
// opened nor made.
int dir_open_or_make(int parent_fd, const char* name, int flags, uid_t euid) {
  bool repaired = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = off_standard_streams(openat(parent_fd, name, flags));
    if (fd >= 0) return fd;
    if (g_look_only) return -1;
    if (errno == ENOENT) {
      if (mkdirat(parent_fd, name, 0700) == 0) {
        if (fchmodat(parent_fd, name, 0700, 0) != 0) return -1;
        continue;
      }
      if (errno == EEXIST) continue;  // made by another run meanwhile
    }
    if (errno != EACCES) return -1;
    // Both are tried: either may be what refused.
    bool parent = parent_fd != AT_FDCWD && dir_repair_open(parent_fd, euid);
    bool self = dir_repair(parent_fd, name, euid);
    if (repaired || !(parent || self)) {
      errno = EACCES;
      return -1;
    }
    repaired = true;
  }
  return -1;
}

// Opens the folder `name` in parent_fd (its full path is `path`), making it
// with mode 0700 when missing, whatever the umask. Symbolic links are
// followed: these are the user's own folders (.local, .local/state).
int state_dir_open(int parent_fd, const char* name, const char* path, uid_t euid,
                   SlotProblem* problem) {
  int fd = dir_open_or_make(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, euid);
  if (fd < 0) return fail_errno(problem, path, errno), -1;
  return fd;
}

// Opens the private directory `name` in parent_fd (its full path is `path`),
// making it with mode 0700 when missing, and checks it: not a symbolic link,
// this user's, closed to group and others. With `name_owner`, something
// there made by another user is refused with a message naming that user.
int private_dir_open(int parent_fd, const char* name, const char* path, uid_t euid,
                     bool name_owner, SlotProblem* problem) {
  // Checked through the descriptor it is used by, so what is checked is what
  // is used.
  int fd = dir_open_or_make(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                            euid);
  struct stat st;
  if (fd < 0) {
    int error = errno;
    bool there = fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    // Whatever it is (a folder closed to this user, a link, a file), it is
    // not this user's to use.
    if (there && name_owner && st.st_uid != euid) return fail_foreign(problem, path, st.st_uid), -1;
    if (there && (error == ELOOP || error == ENOTDIR)) {
      return fail_because(problem, path, S_ISLNK(st.st_mode) ? kSlotSymlink : kSlotNotDirectory),
             -1;
    }
    return fail_errno(problem, path, error), -1;
  }
  // One that opens but cannot be searched or written, left so by an
  // earlier run, is put right too.
  if (fstat(fd, &st) != 0 || (dir_left_unusable(st, euid) && fchmod(fd, 0700) != 0)) {
    int error = errno;
    close_unchecked(fd);
    return fail_errno(problem, path, error), -1;
  }
  if (dir_left_unusable(st, euid)) st.st_mode = (st.st_mode & ~07777) | 0700;
  if (st.st_uid != euid) {
    close_unchecked(fd);
    if (name_owner) return fail_foreign(problem, path, st.st_uid), -1;
    return fail_because(problem, path, kSlotOwnedByOther), -1;
  }
  if (st.st_mode & 077) {
    close_unchecked(fd);
    return fail_because(problem, path, kSlotOpenToOthers), -1;
  }
  return fd;
}

// Room for a path that has to be made, in place->built, which place->path
// then names; null (with *problem about `subject`) when no memory can be
// had.
char* path_room(SlotPlace* place, const char* subject, SlotProblem* problem) {
  if (!place->built) place->built = (char*)malloc(kPlacePathRoom);
  if (!place->built) {
    fail_errno(problem, subject, ENOMEM);
    return nullptr;
  }
  place->built[0] = '\0';
  place->path = place->built;
  return place->built;
}

// Appends "/" and `name` to the path made in place->built; false when it
// does not fit.
bool path_append(SlotPlace* place, const char* name, SlotProblem* problem) {
  char* path = place->built;
  size_t n = strlen(path);
  int r = snprintf(path + n, kPlacePathRoom - n, "/%s", name);
  if (r < 0 || (size_t)r >= kPlacePathRoom - n) {
    path[n] = '\0';  // the problem names the folder it was to go in
    return fail_errno(problem, path, ENAMETOOLONG);
  }
  return true;
}

// The home directory of the effective user from the password database
// (never $HOME, which sudo and su may leave pointing elsewhere), open, when
// it is a directory that user owns; -1 when there is no such home, and also
// -1 with *problem set when looking failed. place->path gets its path.
int home_open(SlotPlace* place, SlotProblem* problem, bool* failed) {
  *failed = false;
  const struct passwd* pw = getpwuid(place->euid);
  if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/') return -1;
  char* room = path_room(place, pw->pw_dir, problem);
  if (!room) {
    *failed = true;
    return -1;
  }
  int n = snprintf(room, kPlacePathRoom, "%s", pw->pw_dir);
  if (n < 0 || (size_t)n >= kPlacePathRoom) return -1;
  int fd = off_standard_streams(
      openat(AT_FDCWD, place->path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) {
    // A home that is not there is no home; a home that cannot be read now
    // (a stale network mount...) must not send the gate elsewhere.
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return -1;
    *failed = true;
    return fail_errno(problem, place->path, errno), -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *failed = true;
    fail_errno(problem, place->path, errno);
    close_unchecked(fd);
    return -1;
  }
  if (st.st_uid != place->euid) {
    close_unchecked(fd);
    return -1;
  }
  return fd;
}

// HOME/.local/state/quindo, and under it a folder named after this machine
// when it is on a network file system, so that the gate stays one per
// machine where one home is mounted on many. Takes home_fd.
bool home_place_open(SlotPlace* place, int home_fd, SlotProblem* problem) {
  const char* const parts[] = {".local", "state"};
  int fd = home_fd;
  for (const char* part : parts) {
    if (!path_append(place, part, problem)) {
      close_unchecked(fd);
      return false;
    }
    int next = state_dir_open(fd, part, place->path, place->euid, problem);
    close_unchecked(fd);
    if (next < 0) return false;
    fd = next;
  }
  if (!path_append(place, "quindo", problem)) {
    close_unchecked(fd);
    return false;
  }
  place->dir_fd = private_dir_open(fd, "quindo", place->path, place->euid, false, problem);
  close_unchecked(fd);
  if (place->dir_fd < 0) return false;

  bool network = false;
  if (!on_network(place->dir_fd, &network, problem, place->path)) return false;
  if (!network) return true;
  char host[256], enc[3 * sizeof host];
  if (gethostname(host, sizeof host) != 0) return fail_errno(problem, place->path, errno);
  host[sizeof host - 1] = '\0';
  if (!*host) return fail_because(problem, place->path, kSlotNetworkNoHost);
  name_encode(host, enc, sizeof enc);
  if (!path_append(place, enc, problem)) return false;
  int quindo_fd = place->dir_fd;
  place->dir_fd = private_dir_open(quindo_fd, enc, place->path, place->euid, false, problem);
  close_unchecked(quindo_fd);
  return place->dir_fd >= 0;
}

// The private place of the effective user (see slot_place_open), open.
bool private_place_open(SlotPlace* place, SlotProblem* problem) {
  if (place->euid == 0) {
    place->path = kRootPlace;
    place->dir_fd = private_dir_open(AT_FDCWD, place->path, place->path, 0, false, problem);
    return place->dir_fd >= 0;
  }
  bool failed = false;
  int home_fd = home_open(place, problem, &failed);
  if (failed) return false;
  if (home_fd >= 0) return home_place_open(place, home_fd, problem);
  char* room = path_room(place, kNoHomeRoot, problem);
  if (!room) return false;
  snprintf(room, kPlacePathRoom, "%s/quindo-%lu", kNoHomeRoot, (unsigned long)place->euid);
  place->dir_fd = private_dir_open(AT_FDCWD, place->path, place->path, place->euid, true, problem);
  return place->dir_fd >= 0;
}

// The folder given by --dir or QUINDO_DIR, open. Every spelling of a
// symbolic link to a folder is refused: "link/", "link/." and "link/./"
// would name what the link points to, so trailing slashes and "." are
// dropped first and the last real component is opened without following.
bool shared_place_open(const char* dir, SlotPlace* place, SlotProblem* problem) {
  size_t whole = strlen(dir);
  if (whole >= kPlacePathRoom) return fail_errno(problem, dir, ENAMETOOLONG);
  size_t n = whole;
  for (;;) {
    if (n > 1 && dir[n - 1] == '/') {
      --n;
    } else if (n > 1 && dir[n - 1] == '.' && dir[n - 2] == '/') {
      --n;  // "a/." becomes "a/", "/." becomes "/"
    } else {
      break;
    }
  }
  // The usual folder, with nothing to drop, is named as given.
  place->path = dir;
  if (n < whole) {
    char* room = path_room(place, dir, problem);
    if (!room) return false;
    memcpy(room, dir, n);
    room[n] = '\0';
  }
  place->dir_fd = off_standard_streams(
      openat(AT_FDCWD, place->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (place->dir_fd >= 0) return true;
  int error = errno;
  struct stat st;
  if ((error == ELOOP || error == ENOTDIR) && lstat(place->path, &st) == 0) {
    return fail_because(problem, place->path, S_ISLNK(st.st_mode) ? kSlotSymlink : kSlotNotDirectory);
  }
  return fail_errno(problem, place->path, error);
}

}  // namespace

bool slots_held_init(SlotsHeld* held, int32_t k) {
  held->n = 0;
  held->n_fd = 0;
  held->index = held->index_in_place;
  held->fd = held->fd_in_place;
  if (k <= kSlotsInPlace) return true;
  held->index = (int32_t*)malloc((size_t)k * sizeof *held->index);
  held->fd = (int*)malloc((size_t)k * sizeof *held->fd);
  if (held->index && held->fd) return true;
  int error = errno;
  free(held->index);
  free(held->fd);
  held->index = held->index_in_place;
  held->fd = held->fd_in_place;
  errno = error;
  return false;
}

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

bool slot_file_name(char* out, size_t size, const char* enc, const char* suffix, int64_t number) {
  char digits[20];
  char* first = digits + sizeof digits;
  if (number >= 0) {
    uint64_t v = (uint64_t)number;
    do *--first = (char)('0' + v % 10); while (v /= 10);
  }
  size_t le = strlen(enc), ls = strlen(suffix), ld = (size_t)(digits + sizeof digits - first);
  if (le + ls + ld >= size) return false;
  memcpy(out, enc, le);
  memcpy(out + le, suffix, ls);
  memcpy(out + le + ls, first, ld);
  out[le + ls + ld] = '\0';
  return true;
}

bool slot_place_open(const char* dir, const char* name, SlotPlace* place,
                     SlotProblem* problem) {
  free(place->built);
  place->built = nullptr;
  place->path = "";
  place->dir_fd = -1;
  place->euid = geteuid();
  size_t encoded = name_encode(name, place->enc, sizeof place->enc);
  if (encoded > kMaxEncodedName) {
    fail_because(problem, "", kSlotNameTooLong);
    problem->number = encoded;
    return false;
  }
  // QUINDO_DIR means what --dir means; an empty one is no choice.
  const char* from_env = getenv("QUINDO_DIR");
  if (!dir && from_env && *from_env) dir = from_env;
  place->shared = dir != nullptr;
  return dir ? shared_place_open(dir, place, problem) : private_place_open(place, problem);
}

void slot_place_close(SlotPlace* place) {
  if (place->dir_fd >= 0) close_unchecked(place->dir_fd);
  place->dir_fd = -1;
  free(place->built);
  place->built = nullptr;
  place->path = "";
}

bool slot_place_look(const char* dir, const char* name, SlotPlace* place, bool* found,
                     SlotProblem* problem) {
  const char* from_env = getenv("QUINDO_DIR");
  bool private_place = !dir && !(from_env && *from_env);
  g_look_only = true;
  bool opened = slot_place_open(dir, name, place, problem);
  g_look_only = false;
  *found = opened;
  if (!opened && private_place && problem->error == ENOENT) return true;
  return opened;
}

bool slot_problem_file(SlotProblem* problem, const SlotPlace* place,
                       const char* file, int error, SlotWhy why) {
  fail_why(problem, "", error, why);
  set_subject(problem, place->path, file);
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
    if (errno != ENOENT || attempt == kCreateRetries) break;
    fd = off_standard_streams(openat(place->dir_fd, file, flags | O_CREAT | O_EXCL, mode));
    if (fd >= 0) {
      // Whatever the umask: the group shares a gate in --dir.
      if (fchmod(fd, mode) != 0) {
        int error = errno;
        close_unchecked(fd);
        slot_problem_file(problem, place, file, error, kSlotErrno);
        return -1;
      }
      break;
    }
    if (errno != EEXIST) break;
  }
  if (fd < 0) {
    if (errno == ELOOP) {
      slot_problem_file(problem, place, file, 0, kSlotSymlink);
    } else if (errno == EISDIR || errno == ENXIO) {  // ENXIO: a socket
      slot_problem_file(problem, place, file, 0, kSlotNotRegular);
    } else {
      slot_problem_file(problem, place, file, errno, kSlotErrno);
    }
    return -1;
  }
  SlotWhy wrong = kSlotErrno;
  if (fstat(fd, st) != 0) {
    int error = errno;
    close_unchecked(fd);
    slot_problem_file(problem, place, file, error, kSlotErrno);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    wrong = kSlotNotRegular;
  } else if (st->st_nlink > 1) {
    // Where hard-link protection is off, anyone who can write to --dir could
    // link another's lock file there and quindo's locks would block that gate. A count
    // of 0 is a file removed since it was opened: the back end's check that
    // the name still leads to it opens it again.
    wrong = kSlotHardLinks;
  } else if (!place->shared && st->st_uid != place->euid) {
    wrong = kSlotOwnedByOther;
  }
  if (wrong != kSlotErrno) {
    close_unchecked(fd);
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
