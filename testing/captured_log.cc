/*
 * Points a Logger at an anonymous in-memory file and reads the file back as one string or as
 * separate lines.
 */
#include "testing/captured_log.h"

#include <sys/mman.h>
#include <unistd.h>

#include "testing/log_lines.h"

namespace authsync::testing {

CapturedLog::CapturedLog(const Clock& clock)
    : fd_(memfd_create("log", 0)), logger_(clock, nullptr, fd_) {}

CapturedLog::~CapturedLog() { close(fd_); }

std::string CapturedLog::text() const {
  // The end offset is the size so far; pread then reads from 0 without moving the offset.
  std::string text(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
  if (pread(fd_, text.data(), text.size(), 0) < 0) return {};
  return text;
}

std::vector<std::string> CapturedLog::messages() const {
  const std::string all = text();
  std::vector<std::string> out;
  // Text after the last newline is an unfinished line and is left out.
  for (size_t start = 0, end;
       (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = all.substr(start, end - start);
    if (line.size() >= 20 &&
        isLogLine(std::string_view(line).substr(0, 20), "")) {
      line.erase(0, 20);
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace authsync::testing
