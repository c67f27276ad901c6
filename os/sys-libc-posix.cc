// The run's system calls through the C library's own functions.
#include "os/sys-posix.h"

#include <unistd.h>

// Forwards each call's arguments unchanged and returns its result with errno untouched; nothing is
// retried here, so EINTR and short writes reach the caller.
int sys_openat(int dir_fd, const char* name, int flags, mode_t mode) {
  return openat(dir_fd, name, flags, mode);
}

int sys_fcntl(int fd, int cmd, int arg) { return fcntl(fd, cmd, arg); }

// fcntl is variadic and converts nothing to the type cmd expects, so pointer commands need this
// separate wrapper.
int sys_fcntl_lock(int fd, int cmd, struct flock* lock) { return fcntl(fd, cmd, lock); }

int sys_fstat(int fd, struct stat* st) { return fstat(fd, st); }

int sys_fstatat(int dir_fd, const char* name, struct stat* st, int flags) {
  return fstatat(dir_fd, name, st, flags);
}

ssize_t sys_pwrite(int fd, const void* data, size_t size, off_t at) {
  return pwrite(fd, data, size, at);
}

pid_t sys_getpid() { return getpid(); }

uid_t sys_geteuid() { return geteuid(); }

// Returns only on failure, since success replaces the process image.
int sys_execve(const char* path, char* const argv[], char* const envp[]) {
  return execve(path, argv, envp);
}

int sys_clock_realtime(struct timespec* ts) { return clock_gettime(CLOCK_REALTIME, ts); }
