#include "common/json_read.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/utf8.h"

namespace authsync::json {
namespace internal {
namespace {

bool isSpace(char c) { return static_cast<unsigned char>(c) <= ' '; }

// `p` is just past an opening quote. Returns the closing quote, or `end`. A
// backslash escapes the byte after it; `*escapes` is set when there is one.
inline const char* stringClose(const char* p, const char* end, bool* escapes) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, slash))));
    if (mask == 0) {
      p += 16;
      continue;
    }
    p += __builtin_ctz(mask);
    if (*p == '"') return p;
    *escapes = true;
    p += 2;
    if (p >= end) return end;
  }
#endif
  while (p < end) {
    if (*p == '"') return p;
    if (*p == '\\') {
      *escapes = true;
      p += 2;
    } else {
      ++p;
    }
  }
  return end;
}

const char* stringEnd(const char* p, const char* end) {
  bool escapes = false;
  const char* close = stringClose(p + 1, end, &escapes);
  return close == end ? end : close + 1;
}

// Numbers and the words true, false and null run to the next blank, comma or
// closing bracket.
const char* scalarEnd(const char* p, const char* end) {
  ++p;
  while (p < end) {
    const char c = *p;
    if (isSpace(c) || c == ',' || c == ']' || c == '}') break;
    ++p;
  }
  return p;
}

#ifdef __SSE2__
// Bit masks of one 64-byte block: bit i stands for byte i.
struct BlockMasks {
  uint64_t quote = 0;
  uint64_t backslash = 0;
  uint64_t open = 0;   // '{' or '['
  uint64_t close = 0;  // '}' or ']'
};

BlockMasks classify(const char* block) {
  // '[' ']' and '{' '}' differ only in bit 0x20.
  const __m128i fold = _mm_set1_epi8(0x20);
  BlockMasks m;
  for (int i = 0; i < 4; ++i) {
    const __m128i chunk =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    const __m128i folded = _mm_or_si128(chunk, fold);
    const auto bits = [](__m128i eq) {
      return static_cast<uint64_t>(
          static_cast<unsigned>(_mm_movemask_epi8(eq)));
    };
    const int shift = 16 * i;
    m.quote |= bits(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"'))) << shift;
    m.backslash |= bits(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))) << shift;
    m.open |= bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{'))) << shift;
    m.close |= bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))) << shift;
  }
  return m;
}

// Bit i of the result is the parity of bits 0..i of `x`.
uint64_t prefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}
#endif

// `p` is at an opening bracket. Returns the end of the matching closing
// bracket (of either kind), or null when there is none before `end`.
// Brackets inside strings do not count.
const char* containerClose(const char* p, const char* end) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;  // inside a string, the next byte is escaped
  while (p < end) {
    const size_t n = std::min<size_t>(64, static_cast<size_t>(end - p));
#ifdef __SSE2__
    alignas(16) char tail[64];
    const char* block = p;
    if (n < 64) {
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, p, n);
      block = tail;
    }
    const BlockMasks m = classify(block);
    if (m.backslash == 0 && !escaped) {
      // Without escapes, a byte is inside a string when an odd number of
      // quotes stands at or before it.
      const uint64_t inside =
          prefixXor(m.quote) ^ (in_string ? ~uint64_t{0} : 0);
      in_string = (inside >> 63) != 0;
      uint64_t brackets = (m.open | m.close) & ~inside;
      while (brackets != 0) {
        const int i = __builtin_ctzll(brackets);
        brackets &= brackets - 1;
        if ((m.open >> i) & 1) {
          ++depth;
        } else if (--depth == 0) {
          return p + i + 1;
        }
      }
      p += n;
      continue;
    }
#endif
    for (size_t i = 0; i < n; ++i) {
      const char c = p[i];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return p + i + 1;
      }
    }
    p += n;
  }
  return nullptr;
}

const char* containerEnd(const char* p, const char* end) {
  const char* close = containerClose(p, end);
  return close == nullptr ? end : close;
}

bool isInteger(std::string_view literal) {
  if (!literal.empty() && literal.front() == '-') literal.remove_prefix(1);
  if (literal.empty()) return false;
  for (const char c : literal) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads an integer literal, saturating at the int64 bounds.
// REQUIRES: isInteger(literal).
int64_t parseInteger(std::string_view literal) {
  const bool negative = literal.front() == '-';
  if (negative) literal.remove_prefix(1);
  uint64_t magnitude = 0;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  for (const char c : literal) {
    const auto digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (kLimit - digit) / 10) {
      magnitude = kLimit;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    return magnitude >= kLimit ? std::numeric_limits<int64_t>::min()
                               : -static_cast<int64_t>(magnitude);
  }
  return magnitude >= kLimit ? std::numeric_limits<int64_t>::max()
                             : static_cast<int64_t>(magnitude);
}

// The value of a number literal; 0 when it is not one.
double numberValue(std::string_view literal) {
  double value = 0;
  const char* first = literal.data();
  const char* last = first + literal.size();
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range && ptr == last) {
    // Too large or too small for a double: strtod rounds it to inf or zero.
    const std::string copy(literal);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc() || ptr != last) return 0;
  return value;
}

int64_t truncate(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0)
    return std::numeric_limits<int64_t>::max();
  if (value < -9223372036854775808.0)
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits at `p`; -1 when there are not four.
int32_t hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hexDigit(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Resolves the escapes of a string's content. An unknown escape stands for
// the character after the backslash; a "\u" without four hex digits and a
// lone surrogate stand for U+FFFD.
std::string unescape(const char* p, const char* end) {
  std::string out;
  out.reserve(static_cast<size_t>(end - p));
  while (p < end) {
    const auto* slash = static_cast<const char*>(
        std::memchr(p, '\\', static_cast<size_t>(end - p)));
    if (slash == nullptr) {
      out.append(p, end);
      break;
    }
    out.append(p, slash);
    p = slash + 1;
    if (p == end) break;
    const char c = *p++;
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        int32_t unit = hex4(p, end);
        if (unit < 0) {
          utf8::append(out, 0xFFFD);
          break;
        }
        p += 4;
        char32_t code_point = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && end - p >= 6 && p[0] == '\\' &&
            p[1] == 'u') {
          const int32_t low = hex4(p + 2, end);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code_point = 0x10000 +
                         ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                         (static_cast<char32_t>(low) - 0xDC00);
            p += 6;
          }
        }
        if (code_point >= 0xD800 && code_point <= 0xDFFF) code_point = 0xFFFD;
        utf8::append(out, code_point);
        break;
      }
      default:
        out += c;  // '"', '\\', '/' and unknown escapes
        break;
    }
  }
  return out;
}

}  // namespace

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

const char* valueEnd(const char* p, const char* end) {
  switch (*p) {
    case '"':
      return stringEnd(p, end);
    case '{':
    case '[':
      return containerEnd(p, end);
    default:
      return scalarEnd(p, end);
  }
}

const char* nextMember(const char* p, const char* end) {
  for (;;) {
    p = skipSpace(p, end);
    if (p == end || *p != ',') return p;
    ++p;
  }
}

const char* memberValue(const char* p, const char* end) {
  return valueAfterKey(valueEnd(p, end), end);
}

const char* valueAfterKey(const char* p, const char* end) {
  p = skipSpace(p, end);
  if (p < end && *p == ':') p = skipSpace(p + 1, end);
  return p;
}

}  // namespace internal

using internal::isInteger;

Value Value::parse(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* p = internal::skipSpace(begin, end);
  if (p == end) return Value();
  Value value = at(p, end);
  if (value.kind_ == Kind::kObject || value.kind_ == Kind::kArray) {
    value.flags_ |= kExtentKnown;  // reaches to the end of the text
  }
  return value;
}

Value Value::at(const char* p, const char* end) {
  switch (*p) {
    case '{':
      return Value(p, end, Kind::kObject, 0);
    case '[':
      return Value(p, end, Kind::kArray, 0);
    case '"': {
      bool escapes = false;
      const char* close = internal::stringClose(p + 1, end, &escapes);
      const uint8_t flags = kExtentKnown | (escapes ? kEscapes : 0);
      if (close == end) return Value(p, end, Kind::kString, flags);
      return Value(p, close + 1, Kind::kString, flags | kTerminated);
    }
    case 't':
      return Value(p, internal::scalarEnd(p, end), Kind::kTrue, kExtentKnown);
    case 'f':
      return Value(p, internal::scalarEnd(p, end), Kind::kFalse, kExtentKnown);
    case 'n':
      return Value(p, internal::scalarEnd(p, end), Kind::kNull, kExtentKnown);
    default:
      if (*p == '-' || (*p >= '0' && *p <= '9')) {
        return Value(p, internal::scalarEnd(p, end), Kind::kNumber,
                     kExtentKnown);
      }
      return Value();
  }
}

template <class Match>
void Value::scanMembers(Match&& match) const {
  if (kind_ != Kind::kObject) return;
  const char* p = begin_ + 1;
  const char* const end = end_;
  for (;;) {
    p = internal::nextMember(p, end);
    if (p == end || *p == '}' || *p == ']') return;
    std::string_view key;
    std::string unescaped;
    bool is_key = false;
    if (*p == '"') {
      bool escapes = false;
      const char* close = internal::stringClose(p + 1, end, &escapes);
      key = std::string_view(p + 1, static_cast<size_t>(close - p - 1));
      if (escapes) {
        unescaped = internal::unescape(key.data(), close);
        key = unescaped;
      }
      is_key = true;
      p = close == end ? end : close + 1;
    } else {
      p = internal::valueEnd(p, end);  // not a key: it matches nothing
    }
    p = internal::valueAfterKey(p, end);
    if (p == end) return;
    if (*p == ',' || *p == '}' || *p == ']') continue;  // no value
    if (is_key && match(key, at(p, end))) return;
    p = internal::valueEnd(p, end);
  }
}

Value Value::member(std::string_view key) const {
  Value found;
  scanMembers([&](std::string_view name, Value value) {
    if (name != key) return false;
    found = value;
    return true;
  });
  return found;
}

void Value::getMembers(std::span<const std::string_view> keys,
                       std::span<Value> out) const {
  // The first member of each key counts, also when its value cannot be
  // read (it is then absent), as get() has it.
  std::vector<bool> found(keys.size(), false);
  size_t missing = keys.size();
  scanMembers([&](std::string_view name, Value value) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!found[i] && keys[i] == name) {
        found[i] = true;
        out[i] = value;
        --missing;
      }
    }
    return missing == 0;
  });
}

void Value::forEachMember(
    FunctionRef<void(std::string_view key, Value value)> visit) const {
  scanMembers([&](std::string_view key, Value value) {
    visit(key, value);
    return false;
  });
}

Value Value::get(std::string_view path) const {
  Value value = *this;
  for (;;) {
    size_t dot = 0;
    while (dot < path.size() && path[dot] != '.') ++dot;
    if (dot == path.size()) dot = std::string_view::npos;
    value = value.member(path.substr(0, dot));
    if (dot == std::string_view::npos || !value.present()) return value;
    path.remove_prefix(dot + 1);
  }
}

bool Value::complete() const {
  switch (kind_) {
    case Kind::kString:
      return (flags_ & kTerminated) != 0;
    case Kind::kObject:
    case Kind::kArray:
      return internal::containerClose(begin_, end_) != nullptr;
    default:
      return true;
  }
}

std::string_view Value::raw() const {
  if (kind_ == Kind::kAbsent) return {};
  const char* end = end_;
  if ((flags_ & kExtentKnown) == 0) end = internal::containerEnd(begin_, end_);
  return std::string_view(begin_, static_cast<size_t>(end - begin_));
}

std::string_view Value::textView(std::string& buffer) const {
  if (kind_ == Kind::kString && (flags_ & kEscapes) == 0) {
    const char* content_end = (flags_ & kTerminated) ? end_ - 1 : end_;
    return std::string_view(begin_ + 1,
                            static_cast<size_t>(content_end - begin_ - 1));
  }
  buffer = text();
  return buffer;
}

namespace {

// The shortest digits that give `value` back, written out without an
// exponent: 1e23 gives 100000000000000000000000 (not the exact binary
// value, 99999999999999991611392), 2.50 gives 2.5, 1E-7 gives 0.0000001.
// REQUIRES: `value` is finite.
std::string plainDecimal(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    std::chars_format::scientific);
  std::string_view shortest(buffer, static_cast<size_t>(result.ptr - buffer));
  std::string out;
  if (shortest.front() == '-') {
    out += '-';
    shortest.remove_prefix(1);
  }
  // "d.ddde+XX": the digits, and where the decimal point goes.
  const size_t e = shortest.find('e');
  std::string digits(1, shortest[0]);
  if (e > 2) digits += shortest.substr(2, e - 2);
  const char* exponent_at = shortest.data() + e + 1;
  if (*exponent_at == '+') ++exponent_at;  // from_chars takes no plus sign
  int exponent = 0;
  std::from_chars(exponent_at, shortest.data() + shortest.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const auto size = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= size) {
    out += digits;
    out.append(static_cast<size_t>(point - size), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

std::string Value::text() const {
  switch (kind_) {
    case Kind::kAbsent:
    case Kind::kNull:
      return {};
    case Kind::kFalse:
      return "false";
    case Kind::kTrue:
      return "true";
    case Kind::kString: {
      const char* content_end = (flags_ & kTerminated) ? end_ - 1 : end_;
      if ((flags_ & kEscapes) == 0) return std::string(begin_ + 1, content_end);
      return internal::unescape(begin_ + 1, content_end);
    }
    case Kind::kNumber: {
      const std::string_view literal = raw();
      if (isInteger(literal)) return std::string(literal);
      const double value = internal::numberValue(literal);
      if (!std::isfinite(value)) return std::string(literal);
      return plainDecimal(value);
    }
    case Kind::kObject:
    case Kind::kArray:
      return std::string(raw());
  }
  return {};
}

int64_t Value::integer() const {
  switch (kind_) {
    case Kind::kTrue:
      return 1;
    case Kind::kNumber: {
      const std::string_view literal = raw();
      const double value = internal::numberValue(literal);
      constexpr double kSafe = 9007199254740991.0;
      if (value >= -kSafe && value <= kSafe) return internal::truncate(value);
      if (isInteger(literal)) return internal::parseInteger(literal);
      return internal::truncate(value);
    }
    case Kind::kString: {
      const std::string digits = text();
      return isInteger(digits) ? internal::parseInteger(digits) : 0;
    }
    default:
      return 0;
  }
}

namespace {

// A part of a text, by offsets.
struct Span {
  size_t begin;
  size_t end;
};

// Beyond this depth a container is masked whole rather than read into, so
// that a deeply nested text cannot exhaust the stack.
constexpr int kMaxMaskDepth = 64;
// Masking a value can change where the bracket matcher ends an enclosing
// array element, when stray quotes make it disagree with the member scan;
// the masked text is read again until the reader finds nothing unmasked.
constexpr int kMaxMaskRounds = 8;

// Adds to `spans` the value of every member named `key` of every object the
// reader reaches from `v`: each member value as get() finds it, each array
// element and each value of a member without a string key as forEach()
// gives it. Those are the widest views the reader has: forEach() on an
// object gives the values of keyed members cut at the end of their own
// brackets, and a cut view of a value sees a prefix of what the wide one
// sees.
void collectMemberValues(const Value& v, std::string_view key, const char* base,
                         int depth, std::vector<Span>& spans) {
  const auto add = [&](std::string_view raw) {
    const auto begin = static_cast<size_t>(raw.data() - base);
    spans.push_back({begin, begin + raw.size()});
  };
  if (v.kind() != Kind::kObject && v.kind() != Kind::kArray) return;
  if (depth >= kMaxMaskDepth) {
    // A key is a string, and one equal to `key` is written as it is or
    // with an escape.
    const std::string_view raw = v.raw();
    if (raw.find('"') != std::string_view::npos &&
        (raw.find(key) != std::string_view::npos ||
         raw.find('\\') != std::string_view::npos)) {
      add(raw);
    }
    return;
  }
  if (v.kind() == Kind::kArray) {
    v.forEach([&](const Value& element) {
      collectMemberValues(element, key, base, depth + 1, spans);
    });
    return;
  }
  std::vector<const char*> keyed;  // where the values of keyed members start
  v.forEachMember([&](std::string_view name, const Value& value) {
    if (!value.present()) return;
    keyed.push_back(value.raw().data());
    if (name == key) {
      add(value.raw());
    } else {
      collectMemberValues(value, key, base, depth + 1, spans);
    }
  });
  // A member whose key is not a string has no lookup, but each value of the
  // object still gives its value.
  v.forEach([&](const Value& value) {
    if (!std::binary_search(keyed.begin(), keyed.end(), value.raw().data())) {
      collectMemberValues(value, key, base, depth + 1, spans);
    }
  });
}

}  // namespace

std::string maskMemberValues(std::string_view text, std::string_view key,
                             std::string_view replacement) {
  std::string out(text);
  for (int round = 0;; ++round) {
    std::vector<Span> spans;
    collectMemberValues(Value::parse(out), key, out.data(), 0, spans);
    std::erase_if(spans, [&](const Span& s) {
      return std::string_view(out).substr(s.begin, s.end - s.begin) ==
             replacement;
    });
    if (spans.empty()) return out;
    // A text that keeps showing new values is not shown at all.
    if (round == kMaxMaskRounds) return std::string(replacement);
    // A value found inside another one found goes with it.
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string next;
    next.reserve(out.size() + spans.size() * replacement.size());
    size_t at = 0;
    for (const Span& span : spans) {
      if (span.begin < at) {
        at = std::max(at, span.end);
        continue;
      }
      next.append(out, at, span.begin - at);
      next += replacement;
      at = span.end;
    }
    next.append(out, at);
    out = std::move(next);
  }
}

}  // namespace authsync::json
