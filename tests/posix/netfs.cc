// Preloaded into quindo by the tests of a home on a network file system:
// every statfs and fstatfs answers with the f_type given (in hexadecimal) by
// QUINDO_TEST_FSTYPE, as if the file were on NFS, SMB or AFS.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/vfs.h>

namespace {

template <typename Fn, typename Arg, typename Buf>
int faked(const char* symbol, Arg arg, Buf* buf) {
  Fn real = (Fn)dlsym(RTLD_NEXT, symbol);
  if (!real) abort();
  int r = real(arg, buf);
  const char* type = getenv("QUINDO_TEST_FSTYPE");
  if (r == 0 && type) buf->f_type = (decltype(buf->f_type))strtoul(type, nullptr, 16);
  return r;
}

}  // namespace

extern "C" int fstatfs(int fd, struct statfs* buf) {
  return faked<int (*)(int, struct statfs*)>("fstatfs", fd, buf);
}

extern "C" int fstatfs64(int fd, struct statfs64* buf) {
  return faked<int (*)(int, struct statfs64*)>("fstatfs64", fd, buf);
}

extern "C" int statfs(const char* path, struct statfs* buf) {
  return faked<int (*)(const char*, struct statfs*)>("statfs", path, buf);
}

extern "C" int statfs64(const char* path, struct statfs64* buf) {
  return faked<int (*)(const char*, struct statfs64*)>("statfs64", path, buf);
}
