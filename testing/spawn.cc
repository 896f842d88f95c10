/*
 * Forks and executes a child with redirected standard streams. The argument and environment arrays
 * are built before the fork, since allocating in the child could deadlock on a lock that another
 * thread held.
 */
#include "testing/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <stdexcept>

namespace authsync::testing {

pid_t spawnChild(const std::vector<std::string>& args, SpawnOptions options) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment != nullptr) {
    for (const std::string& e : *options.environment) {
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before the prctl call, no death signal would come; a changed parent pid
    // reveals that.
    if (getppid() != parent) _exit(127);
    const int out = options.output_fd >= 0 ? options.output_fd
                                           : open("/dev/null", O_WRONLY);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(options.error_fd >= 0 ? options.error_fd : out, 2);
    if (options.environment != nullptr) {
      execvpe(argv[0], argv.data(), envp.data());
    } else {
      execvp(argv[0], argv.data());
    }
    // Reached only when exec fails: the caller already has the pid and can see the failure only as
    // exit status 127.
    _exit(127);
  }
  return pid;
}

}  // namespace authsync::testing
