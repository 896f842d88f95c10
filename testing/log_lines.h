// Checks of the service's log lines in tests.
#ifndef AUTHSYNC_TESTING_LOG_LINES_H_
#define AUTHSYNC_TESTING_LOG_LINES_H_

#include <string>
#include <string_view>

namespace authsync::testing {

// Whether `line` is "YYYY/MM/DD hh:mm:ss " followed by exactly `text`.
inline bool isLogLine(std::string_view line, std::string_view text) {
  constexpr std::string_view kForm = "0000/00/00 00:00:00 ";
  if (line.size() != kForm.size() + text.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kForm[i] == '0' ? !digit : line[i] != kForm[i]) return false;
  }
  return line.substr(kForm.size()) == text;
}

// A regular expression (POSIX extended, as death tests use) that finds
// `text` in what a process wrote.
inline std::string textRegex(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view(".[]{}()\\*+?|^$").find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_LOG_LINES_H_
