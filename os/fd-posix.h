// Small descriptor helpers that every layer of the POSIX build shares.
#ifndef QUINDO_OS_FD_POSIX_H_
#define QUINDO_OS_FD_POSIX_H_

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

#endif  // QUINDO_OS_FD_POSIX_H_
