// Small descriptor helpers that every layer of the POSIX build shares.
#ifndef QUINDO_OS_FD_POSIX_H_
#define QUINDO_OS_FD_POSIX_H_

#include <fcntl.h>
#include <unistd.h>

/// Closes `fd` when its result cannot matter, and says so in one place:
/// nothing was written through the descriptor (it was only read, locked,
/// or handed on), so no data can be lost with it; and Linux releases the
/// descriptor even when close reports an error, so a retry could only close
/// one opened since.
inline void close_unchecked(int fd) {
  int r = close(fd);
  (void)r;
}

/// An fcntl lock request of `type` (F_RDLCK, F_WRLCK, F_UNLCK) on bytes
/// [start, start + len) of the file; len 0: from start to the end of all
/// bytes.
inline struct flock lock_request(short type, off_t start, off_t len) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return fl;
}

#endif  // QUINDO_OS_FD_POSIX_H_
