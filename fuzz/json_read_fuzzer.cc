// Fuzzes the lenient JSON reader and the masking of member values
// (common/json_read.h). The first line of the input is a lookup path, the
// rest the document. Every value reached by lookups and "each value of" is
// held to the reading rule; a document that is valid JSON is also held
// against an independent validating parser.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.h"
#include "fuzz/check.h"
#include "fuzz/strict_json.h"

namespace authsync {
namespace {

using fuzz::Node;
using fuzz::NodeKind;
using json::Kind;
using json::Value;

constexpr int kMaxDepth = 32;
constexpr size_t kMaxKeys = 8;
constexpr std::string_view kReplacement = R"("***")";

bool isIntegerLiteral(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The value of an integer literal, saturating at the int64 bounds.
int64_t saturatingValue(std::string_view literal) {
  const std::string copy(literal);
  return std::strtoll(copy.c_str(), nullptr, 10);
}

bool isJsonNumber(std::string_view literal) {
  const auto node = fuzz::parseStrict(literal);
  return node && node->kind == NodeKind::kNumber;
}

bool inside(std::string_view part, std::string_view whole) {
  const auto begin = reinterpret_cast<uintptr_t>(whole.data());
  const auto at = reinterpret_cast<uintptr_t>(part.data());
  return at >= begin && at + part.size() <= begin + whole.size();
}

// Whether two lookups found the same value.
bool sameValue(const Value& a, const Value& b) {
  return a.kind() == b.kind() && a.raw().data() == b.raw().data() &&
         a.raw().size() == b.raw().size();
}

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> keys;
  for (;;) {
    const size_t dot = path.find('.');
    keys.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) return keys;
    path.remove_prefix(dot + 1);
  }
}

void checkNumber(const Value& v) {
  const std::string_view raw = v.raw();
  const std::string text = v.text();
  const int64_t integer = v.integer();
  if (isIntegerLiteral(raw)) {
    FUZZ_CHECK(text == raw);
    FUZZ_CHECK(integer == saturatingValue(raw));
    return;
  }
  // The value of a literal that is no JSON number is left open.
  if (!isJsonNumber(raw)) return;
  const double value = std::strtod(std::string(raw).c_str(), nullptr);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (!std::isfinite(value)) {
    FUZZ_CHECK(text == raw);
    FUZZ_CHECK(integer == (value > 0 ? kMax : kMin));
    return;
  }
  // A plain decimal that reads back as the same double, with the shortest
  // digits that do (those of the shortest scientific form).
  FUZZ_CHECK(!text.empty());
  FUZZ_CHECK(text.find_first_not_of("-0123456789.") == std::string::npos);
  FUZZ_CHECK(std::strtod(text.c_str(), nullptr) == value);
  char shortest[64];
  const auto end = std::to_chars(shortest, shortest + sizeof shortest, value,
                                 std::chars_format::scientific)
                       .ptr;
  const auto significant = [](std::string_view s) {
    std::string digits;
    for (const char c : s) {
      if (c == 'e') break;
      if (c >= '0' && c <= '9') digits += c;
    }
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return std::string("0");
    digits.erase(0, first);
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
  };
  FUZZ_CHECK(significant(text) ==
             significant(std::string_view(shortest, end - shortest)));
  int64_t want = 0;
  if (value >= 0x1p63) {
    want = kMax;
  } else if (value < -0x1p63) {
    want = kMin;
  } else {
    want = static_cast<int64_t>(value);
  }
  FUZZ_CHECK(integer == want);
}

void checkString(const Value& v) {
  const std::string_view raw = v.raw();
  const std::string text = v.text();
  FUZZ_CHECK(raw.front() == '"');
  const bool complete = v.complete();
  if (complete) FUZZ_CHECK(raw.size() >= 2 && raw.back() == '"');
  const std::string_view content =
      raw.substr(1, raw.size() - 1 - (complete ? 1 : 0));
  if (content.find('\\') == std::string_view::npos) {
    FUZZ_CHECK(complete == (raw.size() >= 2 && raw.back() == '"'));
    FUZZ_CHECK(text == content);
    std::string buffer;
    FUZZ_CHECK(v.textView(buffer).data() == content.data());
  }
  // The longest growth is "\u" without hex digits: two bytes become U+FFFD.
  FUZZ_CHECK(2 * text.size() <= 3 * raw.size());
  if (fuzz::isValidUtf8(content)) FUZZ_CHECK(fuzz::isValidUtf8(text));
  FUZZ_CHECK(v.integer() ==
             (isIntegerLiteral(text) ? saturatingValue(text) : 0));
}

// Checks what holds for any value, whatever the document. `top`: the value of
// the whole text, whose containers reach to the end of the text.
void checkValue(const Value& v, std::string_view doc, bool top) {
  const std::string text = v.text();
  std::string buffer;
  FUZZ_CHECK(v.textView(buffer) == text);
  const std::string_view raw = v.raw();
  int visits = 0;
  if (!v.present()) {
    FUZZ_CHECK(v.kind() == Kind::kAbsent);
    FUZZ_CHECK(raw.empty() && text.empty() && v.integer() == 0);
    v.forEach([&](Value) { ++visits; });
    FUZZ_CHECK(visits == 0);
    return;
  }
  FUZZ_CHECK(!raw.empty());
  FUZZ_CHECK(inside(raw, doc));
  if (v.kind() != Kind::kObject) FUZZ_CHECK(!v.get("a").present());
  const char first = raw.front();
  switch (v.kind()) {
    case Kind::kNull:
      FUZZ_CHECK(first == 'n' && text.empty() && v.integer() == 0);
      break;
    case Kind::kTrue:
      FUZZ_CHECK(first == 't' && text == "true" && v.integer() == 1);
      break;
    case Kind::kFalse:
      FUZZ_CHECK(first == 'f' && text == "false" && v.integer() == 0);
      break;
    case Kind::kNumber:
      FUZZ_CHECK(first == '-' || (first >= '0' && first <= '9'));
      checkNumber(v);
      break;
    case Kind::kString:
      checkString(v);
      break;
    case Kind::kObject:
    case Kind::kArray:
      FUZZ_CHECK(first == (v.kind() == Kind::kObject ? '{' : '['));
      FUZZ_CHECK(text == raw && v.integer() == 0);
      if (!top && v.complete())
        FUZZ_CHECK(raw.back() == '}' || raw.back() == ']');
      return;
    case Kind::kAbsent:
      break;
  }
  // Each value of a scalar is the scalar itself, once.
  v.forEach([&](Value each) {
    ++visits;
    FUZZ_CHECK(sameValue(each, v));
  });
  FUZZ_CHECK(visits == 1);
}

// Looking up several keys in one scan finds what one lookup per key finds.
void checkMembers(const Value& object,
                  const std::vector<std::string_view>& keys) {
  std::vector<Value> out(keys.size());
  object.getMembers(keys, out);
  bool agree = true;
  for (size_t i = 0; i < keys.size(); ++i) {
    const Value one = object.get(keys[i]);
    if (sameValue(out[i], one)) continue;
    agree = false;
    std::fprintf(stderr, "key \"%.*s\": getMembers found [%.*s], get [%.*s]\n",
                 static_cast<int>(keys[i].size()), keys[i].data(),
                 static_cast<int>(out[i].raw().size()), out[i].raw().data(),
                 static_cast<int>(one.raw().size()), one.raw().data());
  }
  FUZZ_CHECK(agree);
}

struct Walk {
  std::string_view doc;
  std::vector<std::string_view> keys;  // the path's keys, for getMembers
  int values_left = 4000;              // values checked
  int scans_left = 32;                 // objects checked with getMembers
};

void walk(Walk& w, const Value& v, int depth) {
  if (w.values_left-- <= 0) return;
  checkValue(v, w.doc, depth == 0);
  if (v.kind() == Kind::kObject && w.scans_left-- > 0) checkMembers(v, w.keys);
  if (depth >= kMaxDepth) return;
  if (v.kind() != Kind::kObject && v.kind() != Kind::kArray) return;
  v.forEach([&](Value child) {
    FUZZ_CHECK(child.present());
    walk(w, child, depth + 1);
  });
}

Kind kindOf(const Node& node) {
  switch (node.kind) {
    case NodeKind::kNull:
      return Kind::kNull;
    case NodeKind::kFalse:
      return Kind::kFalse;
    case NodeKind::kTrue:
      return Kind::kTrue;
    case NodeKind::kNumber:
      return Kind::kNumber;
    case NodeKind::kString:
      return Kind::kString;
    case NodeKind::kObject:
      return Kind::kObject;
    case NodeKind::kArray:
      return Kind::kArray;
  }
  return Kind::kAbsent;
}

// Whether `v` stands exactly where the validating parser saw `node`.
bool standsAt(const Value& v, const Node& node, std::string_view doc) {
  return v.kind() == kindOf(node) &&
         v.raw().data() == doc.data() + node.begin &&
         v.raw().size() == node.end - node.begin;
}

// Holds a valid document's values against the validating parser's tree.
void compareTree(const Value& v, const Node& node, std::string_view doc,
                 bool top) {
  const bool container =
      node.kind == NodeKind::kObject || node.kind == NodeKind::kArray;
  if (top && container) {
    // A whole-text container reaches to the end of the text.
    FUZZ_CHECK(v.kind() == kindOf(node));
    FUZZ_CHECK(v.raw() == doc.substr(node.begin));
  } else {
    FUZZ_CHECK(standsAt(v, node, doc));
  }
  FUZZ_CHECK(v.complete());
  if (node.kind == NodeKind::kString) FUZZ_CHECK(v.text() == node.text);
  if (!container) return;
  size_t i = 0;
  v.forEach([&](Value child) {
    FUZZ_CHECK(i < node.children.size());
    compareTree(child, node.children[i], doc, false);
    ++i;
  });
  FUZZ_CHECK(i == node.children.size());
  if (node.kind != NodeKind::kObject) return;
  // A lookup takes the first member with the key.
  for (size_t k = 0; k < node.keys.size() && k < 16; ++k) {
    const std::string& key = node.keys[k];
    if (key.find('.') != std::string::npos) continue;
    size_t first = 0;
    while (node.keys[first] != key) ++first;
    FUZZ_CHECK(standsAt(v.get(key), node.children[first], doc));
  }
}

// The member `path` leads to in the validating parser's tree, or null.
const Node* lookup(const Node& root, std::string_view path) {
  const Node* node = &root;
  for (const std::string_view key : splitPath(path)) {
    if (node->kind != NodeKind::kObject) return nullptr;
    const Node* found = nullptr;
    for (size_t i = 0; i < node->keys.size() && found == nullptr; ++i) {
      if (node->keys[i] == key) found = &node->children[i];
    }
    if (found == nullptr) return nullptr;
    node = found;
  }
  return node;
}

void maskTree(Node& node, std::string_view key, const Node& replacement) {
  for (size_t i = 0; i < node.children.size(); ++i) {
    if (node.kind == NodeKind::kObject && node.keys[i] == key) {
      node.children[i] = replacement;
    } else {
      maskTree(node.children[i], key, replacement);
    }
  }
}

void checkMask(std::string_view doc, std::string_view key,
               const std::optional<Node>& tree) {
  const std::string masked = json::maskMemberValues(doc, key, kReplacement);
  // Without a quote there is no member name; when the key's bytes are nowhere
  // in a text without escapes, no member name equals it.
  if (doc.find('"') == std::string_view::npos) FUZZ_CHECK(masked == doc);
  if (!key.empty() && doc.find('\\') == std::string_view::npos &&
      doc.find(key) == std::string_view::npos) {
    FUZZ_CHECK(masked == doc);
  }
  if (!tree) return;
  // A valid document stays valid, with exactly the key's values replaced.
  static const Node kReplacementNode = *fuzz::parseStrict(kReplacement);
  const auto got = fuzz::parseStrict(masked, kMaxDepth + 8);
  FUZZ_CHECK(got.has_value());
  Node want = *tree;
  maskTree(want, key, kReplacementNode);
  FUZZ_CHECK(fuzz::sameTree(*got, want));
}

int testOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view path =
      newline == std::string_view::npos ? "" : input.substr(0, newline);
  const std::string_view doc =
      newline == std::string_view::npos ? input : input.substr(newline + 1);

  const json::Value root = json::Value::parse(doc);
  std::vector<std::string_view> keys = splitPath(path);
  if (keys.size() > kMaxKeys) keys.resize(kMaxKeys);
  Walk w{.doc = doc, .keys = keys};
  walk(w, root, 0);

  // A dotted path is a lookup inside a lookup.
  const json::Value found = root.get(path);
  json::Value step = root;
  for (const std::string_view key : splitPath(path)) step = step.get(key);
  FUZZ_CHECK(sameValue(found, step));
  Walk from_path{.doc = doc, .keys = keys, .values_left = 500};
  walk(from_path, found, 1);

  const std::optional<fuzz::Node> tree = fuzz::parseStrict(doc, kMaxDepth);
  if (tree) {
    compareTree(root, *tree, doc, true);
    const fuzz::Node* want = lookup(*tree, path);
    if (want == nullptr) {
      FUZZ_CHECK(!found.present());
    } else {
      FUZZ_CHECK(standsAt(found, *want, doc));
    }
  }
  const size_t last_dot = path.rfind('.');
  checkMask(
      doc,
      last_dot == std::string_view::npos ? path : path.substr(last_dot + 1),
      tree);
  return 0;
}

}  // namespace
}  // namespace authsync

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return authsync::testOneInput(data, size);
}
