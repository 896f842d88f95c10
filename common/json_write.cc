/*
 * Builds compact JSON by appending to a string the caller owns. Values and keys pass through
 * separate(), which writes the comma due before them from a stack with one flag per open object or
 * array. Text goes through appendString(), which copies runs of plain bytes whole and stops only
 * for bytes that need a decision. Begin and end calls must pair up, because the end calls pop that
 * stack.
 */
#include "common/json_write.h"

#include <charconv>

#include "common/utf8.h"

namespace authsync::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need more than copying: below 0x20, '"', '\\', '<', '>', '&'
// and every byte of a multi-byte sequence.
constexpr bool needsWork(unsigned char byte) {
  return byte < 0x20 || byte == '"' || byte == '\\' || byte == '<' ||
         byte == '>' || byte == '&' || byte >= 0x80;
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && !needsWork(*p)) ++p;
    out.append(reinterpret_cast<const char*>(run),
               static_cast<size_t>(p - run));
    if (p == end) break;
    const unsigned char byte = *p;
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
          break;
      }
      ++p;
      continue;
    }
    const size_t length = utf8::sequenceLength(p, end);
    if (length == 0) {
      out += "\\ufffd";
      ++p;
    } else if (length == 3 && p[0] == 0xE2 && p[1] == 0x80 &&
               (p[2] == 0xA8 || p[2] == 0xA9)) {
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
    } else {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
  out += '"';
}

void Writer::separate() {
  // key() already placed the comma for this member, so its value takes none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_members_.empty()) {
    if (has_members_.back()) out_ += ',';
    has_members_.back() = true;
  }
}

void Writer::beginObject() {
  separate();
  out_ += '{';
  has_members_.push_back(false);
}

void Writer::endObject() {
  // A closing brace takes no comma, and the pop brings back the parent's flag, set when this
  // object began.
  out_ += '}';
  has_members_.pop_back();
}

void Writer::beginArray() {
  separate();
  out_ += '[';
  has_members_.push_back(false);
}

void Writer::endArray() {
  out_ += ']';
  has_members_.pop_back();
}

void Writer::key(std::string_view name) {
  separate();
  appendString(out_, name);
  out_ += ':';
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  separate();
  appendString(out_, text);
}

void Writer::integer(int64_t value) {
  separate();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars has room for it.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::map(const Map& members) {
  beginObject();
  for (const auto& [name, value] : members) {
    key(name);
    if (const auto* text = std::get_if<std::string>(&value)) {
      string(*text);
    } else {
      integer(std::get<int64_t>(value));
    }
  }
  endObject();
}

}  // namespace authsync::json
