/*
 * Checks the JSON writer by comparing its output with exact texts and by reading it back through
 * Value::parse. The escape cases call appendString() through a small helper, while the other tests
 * drive a Writer over a local string, so separators and nesting are checked as well as escaping.
 */
#include "common/json_write.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json_read.h"

namespace authsync::json {
namespace {

std::string written(std::string_view text) {
  std::string out;
  appendString(out, text);
  return out;
}

struct EscapeCase {
  // A std::string rather than a pointer, so that a case can hold zero bytes, as the one built with
  // length 3 does.
  std::string input;
  const char* want;
};

TEST(JsonWrite, Escapes) {
  const EscapeCase cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"/", R"("/")"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xC3", R"("\ufffd")"},                      // truncated sequence
      {"\xE2\x82x", R"("\ufffd\ufffdx")"},          // each byte of it
      {"\xC0\x80", R"("\ufffd\ufffd")"},            // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.input), c.want) << "input: " << c.input;
  }
}

TEST(JsonWrite, MapInByteOrderOfKeys) {
  std::string out;
  Writer w(out);
  w.map({{"limit", "0,100000"},
         {"ORDER_BY", "ip_addr_int"},
         {"ORDER", ""},
         {"orderType", "IP"},
         {"TYPE", "data,total"},
         {"id", int64_t{-12}}});
  // Upper case sorts before lower case, and ORDER comes before ORDER_BY because a prefix sorts
  // before the longer key.
  EXPECT_EQ(out, R"({"ORDER":"","ORDER_BY":"ip_addr_int","TYPE":"data,total",)"
                 R"("id":-12,"limit":"0,100000","orderType":"IP"})");
}

TEST(JsonWrite, NestedObjectsAndScalars) {
  std::string out;
  Writer w(out);
  w.beginObject();
  w.key("action");
  w.string("kick");
  w.key("param");
  w.beginObject();
  w.key("id");
  w.integer(7);
  w.endObject();
  // Back in the outer object: the comma before "ok" depends on the outer flag surviving the inner
  // object's pop.
  w.key("ok");
  w.boolean(false);
  w.key("list");
  w.beginArray();
  w.string("a");
  w.integer(2);
  // An empty object as third element: the comma goes before its brace and none appears inside it.
  w.beginObject();
  w.endObject();
  w.endArray();
  w.endObject();
  EXPECT_EQ(
      out,
      R"({"action":"kick","param":{"id":7},"ok":false,"list":["a",2,{}]})");
}

TEST(JsonWrite, ReadsBackEqual) {
  const std::string texts[] = {"plain",
                               "",
                               "q\"b\\/",
                               std::string("\x00\x01\n\t", 4),
                               "<>&",
                               "\xE2\x80\xA8\xE2\x80\xA9",
                               "\xC3\xA9\xF0\x9F\x98\x80",
                               "room 12"};
  for (const auto& text : texts) {
    // Two keys that differ in case only must stay separate members.
    Map map{{"k", text}, {"K", text}};
    std::string out;
    // The Writer is a temporary, but the text stays in out, which it holds by reference.
    Writer(out).map(map);
    const Value doc = Value::parse(out);
    EXPECT_EQ(doc.get("k").text(), text);
    EXPECT_EQ(doc.get("K").text(), text);
  }
  // Invalid UTF-8 reads back with each bad byte as U+FFFD.
  EXPECT_EQ(Value::parse(written("a\xff")).text(), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace authsync::json
