// A Logger whose lines are kept in memory, for tests.
#ifndef AUTHSYNC_TESTING_CAPTURED_LOG_H_
#define AUTHSYNC_TESTING_CAPTURED_LOG_H_

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"

namespace authsync::testing {

class CapturedLog {
 public:
  // Lines are dated by `clock`, in UTC. `clock` must outlive this object.
  explicit CapturedLog(const Clock& clock);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  const Logger& logger() const { return logger_; }
  operator const Logger&() const { return logger_; }  // NOLINT

  // Everything written so far.
  std::string text() const;
  // The lines written so far, each without its date and time when it has
  // them (lines written raw are kept whole).
  std::vector<std::string> messages() const;

 private:
  int fd_;
  Logger logger_;
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_CAPTURED_LOG_H_
