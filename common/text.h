// Small text helpers shared by the parsers of headers, cookies and proxy
// settings.
#ifndef AUTHSYNC_COMMON_TEXT_H_
#define AUTHSYNC_COMMON_TEXT_H_

#include <string>
#include <string_view>

namespace authsync {

// `text` without the spaces, tabs, CRs and LFs at either end.
inline std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// `c`, a letter A to Z taken as a to z; any other byte as it is.
inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with the letters A to Z taken as a to z; other bytes as they are.
inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Whether `a` and `b` are equal with the letters A to Z taken as a to z.
inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace authsync

#endif  // AUTHSYNC_COMMON_TEXT_H_
