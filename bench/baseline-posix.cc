// baseline: the least any POSIX launcher can cost. It starts the command
// that follows its own name, waits for it and ends with its status; nothing
// else. The benchmarks give it a full path, so no search is made.
//
//   baseline COMMAND [ARGUMENTS ...]
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 125;
  pid_t pid;
  if (posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) return 127;
  int status;
  if (waitpid(pid, &status, 0) != pid) return 125;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
