// quindo for another machine, started through the emulator: built by the
// host's compiler for the tests of a cross build (the kernel here starts no
// program of the target's by itself). The emulator is given quindo's
// arguments as they are, and the environment is left untouched.
//   QUINDO_EMULATOR       the emulator, e.g. /usr/bin/qemu-aarch64
//   QUINDO_EMULATOR_ROOT  the folder of the target's libraries (its -L)
//   QUINDO_TARGET         the target's quindo
#include <stdio.h>
#include <stdlib.h>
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
  args[n++] = const_cast<char*>(QUINDO_EMULATOR_ROOT);
  args[n++] = const_cast<char*>(QUINDO_TARGET);
  for (int i = 1; i < argc; ++i) args[n++] = argv[i];
  execv(QUINDO_EMULATOR, args);
  perror(QUINDO_EMULATOR);
  return 125;
}
