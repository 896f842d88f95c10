// Starting a child process for tests: it is killed when the test process
// ends, however that happens, so no peer outlives a crashed test.
#ifndef AUTHSYNC_TESTING_SPAWN_H_
#define AUTHSYNC_TESTING_SPAWN_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace authsync::testing {

struct SpawnOptions {
  // Standard output and error go here; -1: /dev/null.
  int output_fd = -1;
  // Standard error goes here instead, when set.
  int error_fd = -1;
  // Exactly these variables ("NAME=value"); nothing: this process's own.
  const std::vector<std::string>* environment = nullptr;
};

// Starts `args[0]` (looked up on PATH) with `args`. Throws when it cannot.
pid_t spawnChild(const std::vector<std::string>& args, SpawnOptions options);

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_SPAWN_H_
