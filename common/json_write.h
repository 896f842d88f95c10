// The JSON writing rule for every text the service produces (stored records,
// router request bodies): compact, strings escaped so that the text is safe in
// HTML and valid UTF-8, maps written in ascending byte order of their keys.
// Free functions with no shared state.
//
//   std::string body;
//   json::Writer w(body);
//   w.beginObject();
//   w.key("action");
//   w.string("show");
//   w.key("param");
//   w.map(params);
//   w.endObject();
#ifndef AUTHSYNC_COMMON_JSON_WRITE_H_
#define AUTHSYNC_COMMON_JSON_WRITE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace authsync::json {

// Appends `text` as a JSON string: '"' and '\' escaped by a backslash, line
// feed, carriage return and tab as \n, \r and \t, other bytes below 0x20 and
// the characters <, > and & as \u00XX (lower-case hex), U+2028 and U+2029 as
// \u2028 and \u2029, and each byte that is not valid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view text);

// A map from key to a text or an integer; std::map keeps its keys in
// ascending byte order.
using Scalar = std::variant<std::string, int64_t>;
using Map = std::map<std::string, Scalar>;

// Writes one compact JSON text into a string it does not own.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // REQUIRES: inside an object, before the member's value.
  void key(std::string_view name);
  void string(std::string_view text);
  void integer(int64_t value);
  void boolean(bool value);
  void null();
  void map(const Map& members);

 private:
  void separate();

  std::string& out_;
  // One entry per open object or array: whether a member or element has
  // been written.
  std::vector<bool> has_members_;
  bool after_key_ = false;
};

}  // namespace authsync::json

#endif  // AUTHSYNC_COMMON_JSON_WRITE_H_
