// The run's system calls on 64-bit x86 Linux, made through syscall(2):
// one C library function, bound once, for all of them. There the
// C library's own struct stat and struct flock are the kernel's, and off_t
// is a 64-bit long, so each argument goes to the kernel as it is.
#include "os/sys-posix.h"

#include <sys/syscall.h>
#include <unistd.h>

static_assert(sizeof(off_t) == sizeof(long) && sizeof(void*) == sizeof(long),
              "a 64-bit kernel interface");

int sys_openat(int dir_fd, const char* name, int flags, mode_t mode) {
  return (int)syscall(SYS_openat, dir_fd, name, flags, mode);
}

int sys_fcntl(int fd, int cmd, int arg) { return (int)syscall(SYS_fcntl, fd, cmd, arg); }

int sys_fcntl_lock(int fd, int cmd, struct flock* lock) {
  return (int)syscall(SYS_fcntl, fd, cmd, lock);
}

int sys_fstat(int fd, struct stat* st) {
  return (int)syscall(SYS_fstat, fd, st);
}

int sys_fstatat(int dir_fd, const char* name, struct stat* st, int flags) {
  return (int)syscall(SYS_newfstatat, dir_fd, name, st, flags);
}

ssize_t sys_pwrite(int fd, const void* data, size_t size, off_t at) {
  return syscall(SYS_pwrite64, fd, data, size, at);
}

pid_t sys_getpid() { return (pid_t)syscall(SYS_getpid); }

uid_t sys_geteuid() { return (uid_t)syscall(SYS_geteuid); }

int sys_execve(const char* path, char* const argv[], char* const envp[]) {
  return (int)syscall(SYS_execve, path, argv, envp);
}

int sys_clock_realtime(struct timespec* ts) {
  return (int)syscall(SYS_clock_gettime, CLOCK_REALTIME, ts);
}
