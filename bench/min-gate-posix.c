/* min-gate: the least a gate that hands its slot to the command can do. It
 * opens the lock folder and the lock file in it, takes one lock of the
 * kind its build's quindo takes (an open file description byte lock on
 * byte 0 where the system has them, as Linux does; flock() elsewhere, and
 * where MIN_GATE_FLOCK is defined, as in a build of quindo on flock()) and
 * execs the command, which keeps the descriptor and so the lock; nothing
 * else: no options, no record, no search of PATH, no message. The
 * benchmark compares `quindo --exec` with it.
 *
 *   min-gate FOLDER FILE COMMAND [ARGUMENTS ...]
 *
 * Ends with status 75 when the byte is locked already, 125 when something
 * else fails, 127 when the command cannot be run. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) return 125;
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 125;
  int fd = openat(dir, argv[2], O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) return 125;
#if defined(F_OFD_SETLK) && !defined(MIN_GATE_FLOCK)
  struct flock slot = {0};
  slot.l_type = F_WRLCK;
  slot.l_whence = SEEK_SET;
  slot.l_start = 0;
  slot.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &slot) != 0) return errno == EAGAIN || errno == EACCES ? 75 : 125;
#else
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? 75 : 125;
#endif
  execv(argv[3], argv + 3);
  return 127;
}
