// The system calls of a gated run's own path: the lock directory and files,
// the locks, the record, the command's search and the exec. Each behaves as the call it is named
// after (-1 and errno on failure); os/sys-libc-posix.cc makes them through
// the C library's own functions.
#ifndef QUINDO_OS_SYS_POSIX_H_
#define QUINDO_OS_SYS_POSIX_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

int sys_openat(int dir_fd, const char* name, int flags, mode_t mode = 0);
/// fcntl with an int argument (F_SETFD, F_SETFL, F_DUPFD_CLOEXEC...).
int sys_fcntl(int fd, int cmd, int arg);
/// fcntl with a struct flock (F_OFD_SETLK, F_OFD_GETLK...).
int sys_fcntl_lock(int fd, int cmd, struct flock* lock);
int sys_fstat(int fd, struct stat* st);
int sys_fstatat(int dir_fd, const char* name, struct stat* st, int flags);
ssize_t sys_pwrite(int fd, const void* data, size_t size, off_t at);
pid_t sys_getpid();
uid_t sys_geteuid();
int sys_execve(const char* path, char* const argv[], char* const envp[]);
/// clock_gettime(CLOCK_REALTIME): a run reads that clock once, for its record.
int sys_clock_realtime(struct timespec* ts);

#endif  // QUINDO_OS_SYS_POSIX_H_
