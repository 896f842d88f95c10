// Prometheus's own checker for tests: `promtool check metrics` (Debian's
// prometheus package) run on a text exposition.
#ifndef AUTHSYNC_TESTING_PROMTOOL_H_
#define AUTHSYNC_TESTING_PROMTOOL_H_

#include <string>

namespace authsync::testing {

struct PromtoolVerdict {
  int status = -1;     // promtool's exit status; -1 when it did not run
  std::string output;  // what it printed: every problem, one per line
};

// Runs `promtool check metrics` with `exposition` as its input.
PromtoolVerdict checkMetrics(const std::string& exposition);

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_PROMTOOL_H_
