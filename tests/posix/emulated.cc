// quindo (or quindo-etcd) for another machine, started through the
// emulator: built by the host's compiler for the tests of a cross build (the
// kernel here starts no program of the target's by itself). The emulator is
// given the program's arguments as they are, and the environment is left
// untouched.
//   QUINDO_EMULATOR       the emulator, e.g. /usr/bin/qemu-aarch64
//   QUINDO_EMULATOR_ROOT  the folder of the target's libraries (its -L)
//   QUINDO_EMULATOR_LIBC_ROOT  the target's C library alone: the -L when a
//                         user the tests run as cannot reach the first (it
//                         lies in the build tree); quindo needs no more
//   QUINDO_TARGET         the target's program
// A copy of this launcher finds the target's program beside itself, as
// NAME.target, when there is one: the tests copy both where every user can
// reach them. quindo under the emulator finds quindo-etcd beside itself: a
// launcher named so, which starts quindo-etcd.target.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char** args = static_cast<char**>(calloc(argc + 4, sizeof *args));
  if (!args) {
    perror("calloc");
    return 125;
  }
  int n = 0;
  args[n++] = const_cast<char*>(QUINDO_EMULATOR);
  args[n++] = const_cast<char*>("-L");
  args[n++] = const_cast<char*>(access(QUINDO_EMULATOR_ROOT, X_OK) == 0
                                     ? QUINDO_EMULATOR_ROOT
                                     : QUINDO_EMULATOR_LIBC_ROOT);
  static char beside[PATH_MAX + 8];
  ssize_t len = readlink("/proc/self/exe", beside, PATH_MAX);
  const char* target = QUINDO_TARGET;
  if (len > 0) {
    memcpy(beside + len, ".target", 8);
    if (access(beside, R_OK) == 0) target = beside;
  }
  args[n++] = const_cast<char*>(target);
  for (int i = 1; i < argc; ++i) args[n++] = argv[i];
  execv(QUINDO_EMULATOR, args);
  perror(QUINDO_EMULATOR);
  return 125;
}
