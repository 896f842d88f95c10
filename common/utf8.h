// UTF-8 validity, as the JSON writing rule and the registry's stored form need
// it: a sequence is valid when it is the shortest encoding of a scalar value
// (no surrogates, nothing above U+10FFFF).
#ifndef AUTHSYNC_COMMON_UTF8_H_
#define AUTHSYNC_COMMON_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace authsync::utf8 {

// Returns the length of the valid sequence that starts at `p`, or 0 when the
// byte at `p` does not start one. REQUIRES: p < end.
size_t sequenceLength(const unsigned char* p, const unsigned char* end);

// Returns `text` with every byte that is not part of a valid sequence replaced
// by U+FFFD.
std::string sanitize(std::string_view text);

// Appends the UTF-8 encoding of `code_point` (a scalar value) to `out`.
void append(std::string& out, char32_t code_point);

}  // namespace authsync::utf8

#endif  // AUTHSYNC_COMMON_UTF8_H_
