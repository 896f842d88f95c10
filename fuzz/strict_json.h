// Reference pieces the fuzz targets hold the service's JSON and UTF-8 code
// against: a validating JSON parser that keeps where each value stands, and a
// UTF-8 check and repair that work from code point values rather than from
// lead-byte ranges. Written apart from common/ on purpose; header-only.
//
//   std::optional<fuzz::Node> tree = fuzz::parseStrict(text);
//   if (tree && tree->kind == fuzz::NodeKind::kObject) use(tree->keys);
#ifndef AUTHSYNC_FUZZ_STRICT_JSON_H_
#define AUTHSYNC_FUZZ_STRICT_JSON_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace authsync::fuzz {

// Decodes the UTF-8 sequence at text[at]: its length, with its scalar value
// in *code_point, or 0 when no valid sequence starts there (overlong forms,
// surrogates and values above U+10FFFF are invalid). REQUIRES: at <
// text.size().
inline size_t decodeUtf8(std::string_view text, size_t at,
                         char32_t* code_point) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
    smallest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if ((byte & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *code_point = value;
  return length;
}

inline bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t code_point = 0;
    const size_t length = decodeUtf8(text, i, &code_point);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

inline void appendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
    return;
  }
  char bytes[4];
  size_t length = code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
  for (size_t i = length - 1; i > 0; --i) {
    bytes[i] = static_cast<char>(0x80 | (code_point & 0x3F));
    code_point >>= 6;
  }
  static constexpr unsigned char kLeadMark[] = {0, 0, 0xC0, 0xE0, 0xF0};
  bytes[0] = static_cast<char>(kLeadMark[length] | code_point);
  out.append(bytes, length);
}

// `text` with each byte that is not part of a valid sequence replaced by
// U+FFFD.
inline std::string repairUtf8(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t code_point = 0;
    const size_t length = decodeUtf8(text, i, &code_point);
    if (length == 0) {
      appendUtf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

enum class NodeKind { kNull, kFalse, kTrue, kNumber, kString, kObject, kArray };

struct Node {
  NodeKind kind = NodeKind::kNull;
  size_t begin = 0;  // offset of the value's first byte in the text
  size_t end = 0;    // offset just past its last byte
  // A string's characters with escapes resolved (a surrogate that is not
  // half of a pair becomes U+FFFD); a number's literal.
  std::string text;
  std::vector<std::string> keys;  // an object's member keys, resolved
  std::vector<Node> children;     // member values, or array elements
};

// Whether two trees hold the same values, wherever they stand.
inline bool sameTree(const Node& a, const Node& b) {
  if (a.kind != b.kind || a.text != b.text || a.keys != b.keys ||
      a.children.size() != b.children.size()) {
    return false;
  }
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!sameTree(a.children[i], b.children[i])) return false;
  }
  return true;
}

namespace internal {

class StrictParser {
 public:
  StrictParser(std::string_view text, int max_depth)
      : text_(text), max_depth_(max_depth) {}

  std::optional<Node> parseText() {
    Node root;
    skipSpace();
    if (!value(root, 0)) return std::nullopt;
    skipSpace();
    if (pos_ != text_.size()) return std::nullopt;
    return root;
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' ||
                        peek() == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(Node& out, int depth) {
    if (atEnd() || depth > max_depth_) return false;
    out.begin = pos_;
    bool ok = false;
    switch (peek()) {
      case 'n':
        out.kind = NodeKind::kNull;
        ok = literal("null");
        break;
      case 't':
        out.kind = NodeKind::kTrue;
        ok = literal("true");
        break;
      case 'f':
        out.kind = NodeKind::kFalse;
        ok = literal("false");
        break;
      case '"':
        out.kind = NodeKind::kString;
        ok = string(out.text);
        break;
      case '[':
        out.kind = NodeKind::kArray;
        ok = array(out, depth);
        break;
      case '{':
        out.kind = NodeKind::kObject;
        ok = object(out, depth);
        break;
      default:
        out.kind = NodeKind::kNumber;
        ok = number();
        if (ok) out.text = text_.substr(out.begin, pos_ - out.begin);
        break;
    }
    out.end = pos_;
    return ok;
  }

  bool digits() {
    const size_t start = pos_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool number() {
    if (!atEnd() && peek() == '-') ++pos_;
    if (atEnd()) return false;
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  int hex4(size_t at) const {
    if (text_.size() < at + 4) return -1;
    int value = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const char c = text_[i];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  bool string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (atEnd()) return false;
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) return false;
      const char escape = text_[pos_++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out += escape;
          break;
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
          const int unit = hex4(pos_);
          if (unit < 0) return false;
          pos_ += 4;
          char32_t code_point = static_cast<char32_t>(unit);
          const bool high = unit >= 0xD800 && unit <= 0xDBFF;
          if (high && text_.substr(pos_, 2) == "\\u") {
            const int low = hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              code_point = 0x10000 + ((code_point - 0xD800) << 10) +
                           static_cast<char32_t>(low - 0xDC00);
              pos_ += 6;
            }
          }
          if (code_point >= 0xD800 && code_point <= 0xDFFF) {
            code_point = 0xFFFD;
          }
          appendUtf8(out, code_point);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool array(Node& out, int depth) {
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      Node& element = out.children.emplace_back();
      if (!value(element, depth + 1)) return false;
      skipSpace();
      if (atEnd()) return false;
      const char c = text_[pos_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(Node& out, int depth) {
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (atEnd() || peek() != '"') return false;
      if (!string(out.keys.emplace_back())) return false;
      skipSpace();
      if (atEnd() || peek() != ':') return false;
      ++pos_;
      skipSpace();
      if (!value(out.children.emplace_back(), depth + 1)) return false;
      skipSpace();
      if (atEnd()) return false;
      const char c = text_[pos_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  std::string_view text_;
  int max_depth_;
  size_t pos_ = 0;
};

}  // namespace internal

// Returns the value of `text` when it is one whole JSON text (RFC 8259, blanks
// around it allowed), else nothing; also nothing when containers nest deeper
// than `max_depth`.
inline std::optional<Node> parseStrict(std::string_view text,
                                       int max_depth = 64) {
  return internal::StrictParser(text, max_depth).parseText();
}

}  // namespace authsync::fuzz

#endif  // AUTHSYNC_FUZZ_STRICT_JSON_H_
