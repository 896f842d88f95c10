// Fuzzes the JSON writing rule (common/json_write.h) and the UTF-8 repair
// (common/utf8.h). The whole input is written as one string; the input also
// drives a map and a nested document written with json::Writer. What is
// written must be valid JSON, safe inside HTML, valid UTF-8, and read back as
// the values written, their texts repaired to valid UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/utf8.h"
#include "fuzz/check.h"
#include "fuzz/strict_json.h"

namespace authsync {
namespace {

using fuzz::Node;
using fuzz::NodeKind;

constexpr int kMaxDepth = 6;
constexpr int kMaxMembers = 6;
constexpr size_t kMaxText = 64;

// The bytes of any written text: nothing below 0x20, none of '<', '>', '&',
// valid UTF-8, and no raw U+2028 or U+2029 (which end a line in JavaScript).
void checkSafe(std::string_view written) {
  for (const char c : written) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    FUZZ_CHECK(c != '<' && c != '>' && c != '&');
  }
  FUZZ_CHECK(fuzz::isValidUtf8(written));
  FUZZ_CHECK(written.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(written.find("\xE2\x80\xA9") == std::string_view::npos);
}

void checkString(std::string_view input) {
  const std::string repaired = fuzz::repairUtf8(input);
  FUZZ_CHECK(utf8::sanitize(input) == repaired);
  std::string out = "[";
  json::appendString(out, input);
  FUZZ_CHECK(out.front() == '[');  // appended, not replaced
  const std::string_view written = std::string_view(out).substr(1);
  checkSafe(written);
  const auto node = fuzz::parseStrict(written);
  FUZZ_CHECK(node.has_value() && node->kind == NodeKind::kString);
  FUZZ_CHECK(node->text == repaired);
  const json::Value read = json::Value::parse(written);
  FUZZ_CHECK(read.kind() == json::Kind::kString && read.complete());
  FUZZ_CHECK(read.raw() == written);
  FUZZ_CHECK(read.text() == repaired);
}

// What a test document holds, to compare with what was written.
struct Item {
  enum class Type { kString, kInteger, kBoolean, kMap, kObject, kArray };
  Type type = Type::kString;
  std::string text;
  int64_t integer = 0;
  bool boolean = false;
  json::Map map;
  std::vector<std::string> keys;  // of an object's members, in order
  std::vector<Item> children;     // an object's member values or elements
};

json::Map makeMap(FuzzedDataProvider& in) {
  json::Map map;
  const int members = in.ConsumeIntegralInRange(0, kMaxMembers);
  for (int i = 0; i < members; ++i) {
    std::string key = in.ConsumeRandomLengthString(kMaxText);
    if (in.ConsumeBool()) {
      map[key] = in.ConsumeIntegral<int64_t>();
    } else {
      map[key] = in.ConsumeRandomLengthString(kMaxText);
    }
  }
  return map;
}

Item makeItem(FuzzedDataProvider& in, int depth) {
  Item item;
  const int last = depth >= kMaxDepth ? 3 : 5;
  item.type = static_cast<Item::Type>(in.ConsumeIntegralInRange(0, last));
  switch (item.type) {
    case Item::Type::kString:
      item.text = in.ConsumeRandomLengthString(kMaxText);
      break;
    case Item::Type::kInteger:
      item.integer = in.ConsumeIntegral<int64_t>();
      break;
    case Item::Type::kBoolean:
      item.boolean = in.ConsumeBool();
      break;
    case Item::Type::kMap:
      item.map = makeMap(in);
      break;
    case Item::Type::kObject:
    case Item::Type::kArray: {
      const int members = in.ConsumeIntegralInRange(0, kMaxMembers);
      for (int i = 0; i < members && in.remaining_bytes() > 0; ++i) {
        if (item.type == Item::Type::kObject) {
          item.keys.push_back(in.ConsumeRandomLengthString(kMaxText));
        }
        item.children.push_back(makeItem(in, depth + 1));
      }
      break;
    }
  }
  return item;
}

void write(json::Writer& w, const Item& item) {
  switch (item.type) {
    case Item::Type::kString:
      w.string(item.text);
      break;
    case Item::Type::kInteger:
      w.integer(item.integer);
      break;
    case Item::Type::kBoolean:
      w.boolean(item.boolean);
      break;
    case Item::Type::kMap:
      w.map(item.map);
      break;
    case Item::Type::kObject:
      w.beginObject();
      for (size_t i = 0; i < item.children.size(); ++i) {
        w.key(item.keys[i]);
        write(w, item.children[i]);
      }
      w.endObject();
      break;
    case Item::Type::kArray:
      w.beginArray();
      for (const Item& child : item.children) write(w, child);
      w.endArray();
      break;
  }
}

void compareScalar(const Node& node, const json::Scalar& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    FUZZ_CHECK(node.kind == NodeKind::kString);
    FUZZ_CHECK(node.text == fuzz::repairUtf8(*text));
  } else {
    FUZZ_CHECK(node.kind == NodeKind::kNumber);
    FUZZ_CHECK(node.text == std::to_string(std::get<int64_t>(value)));
  }
}

// Maps come out in ascending byte order of their keys, as std::map holds them.
void compareMap(const Node& node, const json::Map& map) {
  FUZZ_CHECK(node.kind == NodeKind::kObject);
  FUZZ_CHECK(node.keys.size() == map.size());
  size_t i = 0;
  for (const auto& [key, value] : map) {
    FUZZ_CHECK(node.keys[i] == fuzz::repairUtf8(key));
    compareScalar(node.children[i], value);
    ++i;
  }
}

void compare(const Node& node, const Item& item) {
  switch (item.type) {
    case Item::Type::kString:
      compareScalar(node, item.text);
      break;
    case Item::Type::kInteger:
      compareScalar(node, item.integer);
      break;
    case Item::Type::kBoolean:
      FUZZ_CHECK(node.kind ==
                 (item.boolean ? NodeKind::kTrue : NodeKind::kFalse));
      break;
    case Item::Type::kMap:
      compareMap(node, item.map);
      break;
    case Item::Type::kObject:
    case Item::Type::kArray:
      FUZZ_CHECK(node.kind == (item.type == Item::Type::kObject
                                   ? NodeKind::kObject
                                   : NodeKind::kArray));
      FUZZ_CHECK(node.children.size() == item.children.size());
      for (size_t i = 0; i < item.children.size(); ++i) {
        if (item.type == Item::Type::kObject) {
          FUZZ_CHECK(node.keys[i] == fuzz::repairUtf8(item.keys[i]));
        }
        compare(node.children[i], item.children[i]);
      }
      break;
  }
}

// Every member of a written map is found by its key with the service's
// reader. Keys that differ only in bytes that are not UTF-8 are written
// alike; a lookup finds the first of them.
void checkMapReadBack(std::string_view written, const json::Map& map) {
  const json::Value doc = json::Value::parse(written);
  FUZZ_CHECK(doc.kind() == json::Kind::kObject && doc.complete());
  for (const auto& [key, unused] : map) {
    const std::string name = fuzz::repairUtf8(key);
    if (name.find('.') != std::string::npos) continue;  // a dot is a path
    const json::Scalar* want = nullptr;
    for (const auto& [other, value] : map) {
      if (fuzz::repairUtf8(other) == name) {
        want = &value;
        break;
      }
    }
    const json::Value got = doc.get(name);
    if (const auto* text = std::get_if<std::string>(want)) {
      FUZZ_CHECK(got.kind() == json::Kind::kString);
      FUZZ_CHECK(got.text() == fuzz::repairUtf8(*text));
    } else {
      const int64_t integer = std::get<int64_t>(*want);
      FUZZ_CHECK(got.kind() == json::Kind::kNumber);
      FUZZ_CHECK(got.integer() == integer);
      FUZZ_CHECK(got.text() == std::to_string(integer));
    }
  }
}

int testOneInput(const uint8_t* data, size_t size) {
  checkString(std::string_view(reinterpret_cast<const char*>(data), size));

  FuzzedDataProvider in(data, size);
  const json::Map map = makeMap(in);
  std::string written;
  json::Writer(written).map(map);
  checkSafe(written);
  const auto map_node = fuzz::parseStrict(written);
  FUZZ_CHECK(map_node.has_value());
  compareMap(*map_node, map);
  checkMapReadBack(written, map);

  const Item doc = makeItem(in, 0);
  written.clear();
  json::Writer w(written);
  write(w, doc);
  checkSafe(written);
  const auto doc_node = fuzz::parseStrict(written);
  FUZZ_CHECK(doc_node.has_value());
  compare(*doc_node, doc);
  return 0;
}

}  // namespace
}  // namespace authsync

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return authsync::testOneInput(data, size);
}
