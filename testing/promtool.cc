/*
 * Hands the text to promtool through a temporary file on its standard input, and returns its
 * merged output and exit status.
 */
#include "testing/promtool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace authsync::testing {

PromtoolVerdict checkMetrics(const std::string& exposition) {
  PromtoolVerdict verdict;
  char path[] = "/tmp/authsync-metrics-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return verdict;
  close(fd);
  // The unnamed stream is destroyed at the semicolon, so the text is flushed before the shell
  // opens the file.
  std::ofstream(path) << exposition;
  const std::string command =
      std::string("promtool check metrics < ") + path + " 2>&1";
  if (FILE* out = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) {
      verdict.output.append(buffer, n);
    }
    const int status = pclose(out);
    verdict.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  unlink(path);
  return verdict;
}

}  // namespace authsync::testing
