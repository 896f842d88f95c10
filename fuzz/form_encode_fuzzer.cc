// Fuzzes the form encoding of the portal login's query (reconcile/portal.h).
// Each input line is "key<TAB>value" (a line without a tab adds a key with no
// value). The encoding holds only unreserved bytes, '+', '%XX', '=' and '&',
// and decodes back to the keys in byte order, each with its values in order.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "reconcile/portal.h"

namespace authsync {
namespace {

using Query = std::map<std::string, std::vector<std::string>>;

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

int upperHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one key or value: '+' is a space, "%XX" a byte. Also checks that
// nothing was encoded that did not need it.
std::string decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      FUZZ_CHECK(i + 2 < text.size());
      const int high = upperHexDigit(text[i + 1]);
      const int low = upperHexDigit(text[i + 2]);
      FUZZ_CHECK(high >= 0 && low >= 0);
      const char byte = static_cast<char>(high * 16 + low);
      FUZZ_CHECK(!isUnreserved(byte) && byte != ' ');
      out += byte;
      i += 2;
    } else {
      FUZZ_CHECK(isUnreserved(c));
      out += c;
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

int testOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Query query;
  for (const std::string_view line : split(input, '\n')) {
    const size_t tab = line.find('\t');
    std::vector<std::string>& values = query[std::string(line.substr(0, tab))];
    if (tab != std::string_view::npos)
      values.emplace_back(line.substr(tab + 1));
  }

  const std::string encoded = formEncode(query);
  FUZZ_CHECK(encoded.find_first_not_of(
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                 "0123456789-_.~+%=&") == std::string::npos);

  // The pairs the encoding should hold, keys in byte order.
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& [key, values] : query) {
    for (const std::string& value : values) want.emplace_back(key, value);
  }
  if (want.empty()) {
    FUZZ_CHECK(encoded.empty());
    return 0;
  }
  const std::vector<std::string_view> pairs = split(encoded, '&');
  FUZZ_CHECK(pairs.size() == want.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::vector<std::string_view> sides = split(pairs[i], '=');
    FUZZ_CHECK(sides.size() == 2);
    FUZZ_CHECK(decode(sides[0]) == want[i].first);
    FUZZ_CHECK(decode(sides[1]) == want[i].second);
  }
  return 0;
}

}  // namespace
}  // namespace authsync

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return authsync::testOneInput(data, size);
}
