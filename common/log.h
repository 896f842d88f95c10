// The service's log: one line per message on standard error, each line
// "YYYY/MM/DD hh:mm:ss <text>" in local time. Safe for concurrent use.
//
// Each line is written whole under a lock of the Logger, whatever its
// length, so lines of concurrent threads never mix: a write(2) of more than
// PIPE_BUF bytes to a pipe may be split and interleaved with other writers'.
// The lock is the Logger's own: two Loggers writing to one fd could still
// mix long lines. That is enough because the process has one Logger, on
// standard error, through which every line goes (raw() included).
//
// Fixed texts of the service are written as they stand. Values that come from
// outside (names, MACs, payloads, error texts) go through the value arguments,
// which escape control characters, so that one message is always one line.
//
// When standard error is the journal, each line starts with its syslog
// priority in the journal's "<N>" form, which the journal takes off: <3> for
// a failure (a message tagged 500 or 422, a line written raw), <4> for a
// note on the configuration ("[local][200]Config:"), <6> for the rest.
//
//   log.logf("[local][200]Auth User: %s, Mac: %s, IP: %s\n", {user, mac, ip});
//   log.logValue("[mqtt][500]Connect lost: ", error);
#ifndef AUTHSYNC_COMMON_LOG_H_
#define AUTHSYNC_COMMON_LOG_H_

#include <unistd.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/mutex.h"

namespace authsync {

class Logger {
 public:
  // `clock` and `zone` must outlive the logger. A null `zone` means UTC.
  // Lines go to `fd`, which the logger does not own; `journal`: with their
  // priority in front.
  Logger(const Clock& clock, const LocalZone* zone, int fd = STDERR_FILENO,
         bool journal = false);

  // Writes a fixed text of the service.
  void log(std::string_view text) const;
  // Writes `format` with each "%s" replaced, in order, by the next value.
  void logf(std::string_view format,
            std::initializer_list<std::string_view> values) const;
  // Writes `text` followed by one space and `value`.
  void logValue(std::string_view text, std::string_view value) const;
  // Writes `value` as a line of its own, without date and time.
  void raw(std::string_view value) const;

 private:
  // Starts a line: its priority when it goes to the journal, the date and
  // time unless it is written raw.
  std::string begin(std::string_view message, bool raw) const;
  void writeLine(std::string line) const EXCLUDES(write_mu_);

  const Clock& clock_;
  const LocalZone* const zone_;
  const int fd_;
  const bool journal_;

  // Held for the whole write of one line to fd_.
  mutable Mutex write_mu_;
};

// Returns `value` with a line feed written as "\n" and every other byte below
// 0x20, and 0x7F, as "\xNN".
std::string escapeForLog(std::string_view value);

// Returns "YYYY/MM/DD hh:mm:ss " for `t` in `zone` (UTC when null).
std::string logTimestamp(Time t, const LocalZone* zone);

// The syslog priority of a message: 3 (error) for one tagged 500 or 422, 4
// (warning) for a note on the configuration, 6 (informational) otherwise.
int logPriority(std::string_view message);

// Whether `fd` is the stream that JOURNAL_STREAM ("<device>:<inode>", as
// systemd sets it for a service's standard error) names.
bool isJournalStream(const char* journal_stream, int fd);

}  // namespace authsync

#endif  // AUTHSYNC_COMMON_LOG_H_
