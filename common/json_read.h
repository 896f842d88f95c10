// A lenient reader for the JSON texts the service receives (the device list,
// device events, router answers). It never validates and never fails: what it
// cannot find is absent. Values are views into the text and stay valid while
// the text lives. Reading is free of shared state and safe from any thread.
//
//   const json::Value doc = json::Value::parse(body);
//   if (doc.get("Result").integer() == 30000) {
//     doc.get("Data.data").forEach([](json::Value row) {
//       use(row.get("mac").text(), row.get("ip_addr").text());
//     });
//   }
//
// The text is walked once: a container found by get() is scanned lazily from
// its opening bracket, so taking the rows of a listing does not first skip
// over the whole listing to find where it ends.
#ifndef AUTHSYNC_COMMON_JSON_READ_H_
#define AUTHSYNC_COMMON_JSON_READ_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/function_ref.h"

namespace authsync::json {

enum class Kind : uint8_t {
  kAbsent,
  kNull,
  kFalse,
  kTrue,
  kNumber,
  kString,
  kObject,
  kArray,
};

class Value {
 public:
  // An absent value.
  Value() = default;

  // Reads a whole text: blanks and control characters before the value are
  // skipped and the first other character decides its kind. An object or
  // array reaches to the very end of the text; anything unrecognised, and an
  // empty text, is absent.
  static Value parse(std::string_view text);

  Kind kind() const { return kind_; }
  // True for any value found, null included.
  bool present() const { return kind_ != Kind::kAbsent; }

  // Looks up `path`, keys joined by dots, one inside the other. On an object
  // each key selects the first member whose key equals it byte for byte after
  // escapes are resolved; on anything else the result is absent.
  Value get(std::string_view path) const;

  // Looks up several keys (without dots) in one scan of an object: out[i]
  // becomes get(keys[i]). REQUIRES: out.size() == keys.size(), all absent.
  void getMembers(std::span<const std::string_view> keys,
                  std::span<Value> out) const;

  // Calls visit(key, value) for each member of an object that has a value,
  // in document order, duplicates included: the key with escapes resolved,
  // the value as get() finds it (absent when it cannot be read). Nothing
  // for any other kind.
  void forEachMember(
      FunctionRef<void(std::string_view key, Value value)> visit) const;

  // The text form: a string's characters with escapes resolved; a number's
  // literal when that is digits with at most a leading minus, else the
  // shortest plain decimal of its value; "true" or "false"; the empty text for
  // null and absent; an object's or array's JSON text as written.
  std::string text() const;

  // The text form, without a copy when it stands in the text as it is (a
  // string without escapes); otherwise built in `buffer`. The view is valid
  // while the text and `buffer` are.
  std::string_view textView(std::string& buffer) const;

  // The integer form: a number's value truncated toward zero within
  // +-(2^53-1), beyond that its literal when that is a whole number, else its
  // value truncated (saturating at the int64 bounds); a string that spells a
  // whole number gives it, any other string 0; true gives 1; everything else
  // 0.
  int64_t integer() const;

  // Whether the value ends as it should: a string with its closing quote, an
  // object or array with its closing bracket. A text cut short is not.
  bool complete() const;

  // The value as written.
  std::string_view raw() const;

  // Each value of: an array's elements, an object's member values, in
  // document order; any other present value once; nothing when absent.
  template <class Visit>
  void forEach(Visit&& visit) const;

 private:
  enum Flags : uint8_t {
    kExtentKnown = 1,  // end_ is the end of the value
    kTerminated = 2,   // a string with its closing quote
    kEscapes = 4,      // a string with a backslash in it
  };

  Value(const char* begin, const char* end, Kind kind, uint8_t flags)
      : begin_(begin), end_(end), kind_(kind), flags_(flags) {}

  // The value starting at `p`. A container gets `end` as its limit.
  static Value at(const char* p, const char* end);
  Value member(std::string_view key) const;
  // Calls match(key, value) for each member of an object, keys with escapes
  // resolved, until it returns true.
  template <class Match>
  void scanMembers(Match&& match) const;
  // Calls step(Value) for each element or member value of a container.
  template <class Step>
  void walk(Step&& step) const;

  const char* begin_ = nullptr;
  // End of the value; for a container whose extent is not yet known, the end
  // of the text.
  const char* end_ = nullptr;
  Kind kind_ = Kind::kAbsent;
  uint8_t flags_ = 0;
};

// Returns `text` with the value of every member named `key` replaced by
// `replacement` (a JSON string), in every object the reader reaches: through
// lookups and each value of, at any depth. The text is read with the reader
// itself, so that afterwards the reader finds no other value for `key`
// anywhere; everything else stays as written, and a text in which the reader
// finds no such member comes back as it is. Objects nested deeper than 64
// levels that may hold the key are replaced whole.
std::string maskMemberValues(std::string_view text, std::string_view key,
                             std::string_view replacement);

namespace internal {

const char* skipSpace(const char* p, const char* end);
// REQUIRES: p < end. Returns the end of the value that starts at `p`; always
// past `p`.
const char* valueEnd(const char* p, const char* end);
// `p` is just past an object's "{". Returns the position of the next member
// key, or of the closing bracket, or `end`.
const char* nextMember(const char* p, const char* end);
// `p` is at a member key. Returns its value's first byte, or the closing
// bracket or separator that stands where the value is missing, or `end`.
const char* memberValue(const char* p, const char* end);
// As memberValue(), with `p` just past the key.
const char* valueAfterKey(const char* p, const char* end);

}  // namespace internal

template <class Step>
void Value::walk(Step&& step) const {
  const char* p = begin_ + 1;
  const char* const end = end_;
  if (kind_ == Kind::kArray) {
    for (;;) {
      p = internal::skipSpace(p, end);
      if (p == end || *p == ']' || *p == '}') return;
      if (*p == ',') {
        ++p;
        continue;
      }
      const char* value_end = internal::valueEnd(p, end);
      Value element = at(p, value_end);
      if (element.present()) {
        element.end_ = value_end;
        element.flags_ |= kExtentKnown;
        step(element);
      }
      p = value_end;
    }
  }
  for (;;) {
    p = internal::nextMember(p, end);
    if (p == end || *p == '}' || *p == ']') return;
    p = internal::memberValue(p, end);
    if (p == end) return;
    if (*p == ',' || *p == '}' || *p == ']') continue;
    const char* value_end = internal::valueEnd(p, end);
    Value value = at(p, value_end);
    if (value.present()) {
      value.end_ = value_end;
      value.flags_ |= kExtentKnown;
      step(value);
    }
    p = value_end;
  }
}

template <class Visit>
void Value::forEach(Visit&& visit) const {
  if (kind_ == Kind::kArray || kind_ == Kind::kObject) {
    walk(visit);
  } else if (present()) {
    visit(*this);
  }
}

}  // namespace authsync::json

#endif  // AUTHSYNC_COMMON_JSON_READ_H_
