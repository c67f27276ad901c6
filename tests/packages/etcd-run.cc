// An etcd run of an installed quindo, for the Debian packages' check: a real
// 3-member cluster speaking TLS (so that quindo-etcd loads its TLS module),
// and PROGRAM --etcd=ENDPOINTS --cacert=CA package-check 1 touch FILE, which
// must succeed and leave FILE made by the command.
//   quindo_package_etcd_run PROGRAM
// Status 0 when it did; 1 with the reason on standard error otherwise.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/etcd/cluster.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: quindo_package_etcd_run PROGRAM\n");
    return 1;
  }
  EtcdCluster cluster;
  EtcdOptions options;
  options.tls = true;
  if (!cluster.Start(options)) {
    fprintf(stderr, "quindo package check: no etcd cluster: %s\n", cluster.error().c_str());
    return 1;
  }
  std::string mark = cluster.dir() + "/ran";
  std::string etcd = "--etcd=" + cluster.endpoints();
  std::string cacert = "--cacert=" + cluster.ca_file();
  const char* args[] = {argv[1], etcd.c_str(), cacert.c_str(), "package-check", "1",
                        "touch", mark.c_str(), nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  if (pid == 0) {
    execv(argv[1], const_cast<char**>(args));
    perror(argv[1]);
    _exit(127);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid) {
    perror("waitpid");
    return 1;
  }
  struct stat st;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || stat(mark.c_str(), &st) != 0) {
    fprintf(stderr, "quindo package check: %s %s %s package-check 1 touch: %s %d, %s\n",
            argv[1], etcd.c_str(), cacert.c_str(), WIFEXITED(status) ? "exit status" : "signal",
            WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status),
            stat(mark.c_str(), &st) == 0 ? "the command ran" : "the command did not run");
    return 1;
  }
  return 0;
}
