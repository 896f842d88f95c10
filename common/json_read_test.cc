#include "common/json_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace authsync::json {
namespace {

struct KindCase {
  const char* input;
  Kind want;
};

// The first character that is neither blank nor control decides the kind, with no check of what
// follows. So "tru" already counts as true, while "+1" and ".5" are absent because no number
// begins that way here.
TEST(JsonRead, WholeTextKinds) {
  const KindCase cases[] = {
      {"", Kind::kAbsent},           {"   \t\r\n", Kind::kAbsent},
      {"\x01\x02{}", Kind::kObject}, {" [1]", Kind::kArray},
      {"\"s\"", Kind::kString},      {"-1", Kind::kNumber},
      {"7", Kind::kNumber},          {"true", Kind::kTrue},
      {"tru", Kind::kTrue},          {"false", Kind::kFalse},
      {"null", Kind::kNull},         {"<html>", Kind::kAbsent},
      {"+1", Kind::kAbsent},         {".5", Kind::kAbsent},
      {"}", Kind::kAbsent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value::parse(c.input).kind(), c.want) << "input: " << c.input;
  }
}

struct TextCase {
  const char* input;
  const char* path;  // empty: the whole document
  const char* want;
};

// Returns an owned string, so the result does not depend on the local `doc`. An empty `path`
// bypasses get() and reads the document itself.
std::string textAt(const char* input, const char* path) {
  const Value doc = Value::parse(input);
  return *path == '\0' ? doc.text() : doc.get(path).text();
}

TEST(JsonRead, TextForm) {
  const TextCase cases[] = {
      // Strings, every escape.
      {R"("plain")", "", "plain"},
      {R"("q\"b\\s\/")", "", "q\"b\\s/"},
      {R"("\b\f\n\r\t")", "", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4e2d")", "", "A\xC3\xA9\xE4\xB8\xAD"},
      {R"("\ud83d\ude00")", "", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "", "\xEF\xBF\xBD"},
      {R"("\ude00x")", "", "\xEF\xBF\xBDx"},
      {R"("\u12")", "",
       "\xEF\xBF\xBD"
       "12"},
      {R"("\q")", "", "q"},
      {R"("unterminated)", "", "unterminated"},
      {"\"raw \xff bytes\"", "", "raw \xff bytes"},
      // Numbers.
      {"1e3", "", "1000"},
      {"2.50", "", "2.5"},
      {"007", "", "007"},
      {"-12", "", "-12"},
      {"-0", "", "-0"},
      {"0.0", "", "0"},
      {"-0.5", "", "-0.5"},
      {"1E-7", "", "0.0000001"},
      // The shortest digits that give the value back, not the exact binary
      // value (99999999999999991611392), written out without an exponent.
      {"1e23", "", "100000000000000000000000"},
      {"-1.5e-3", "", "-0.0015"},
      {"123.456e1", "", "1234.56"},
      {"4.9e-5", "", "0.000049"},
      {"12345678901234567890", "", "12345678901234567890"},
      {"-", "", "0"},
      {"1.2.3", "", "0"},
      {"1e400", "", "1e400"},
      // Words.
      {"true", "", "true"},
      {"false", "", "false"},
      {"null", "", ""},
      {"", "", ""},
      // Containers as written; a whole-text object reaches to the end.
      {R"({"a": [1, 2] })", "a", "[1, 2]"},
      {R"({"a":{"b":"}"} ,"c":1})", "a", R"({"b":"}"})"},
      {R"({"x":1} trailing)", "", R"({"x":1} trailing)"},
      {R"([1,2)", "", "[1,2"},
      // Lookups.
      {R"({"code":"200"})", "code", "200"},
      {R"({"code":200})", "code", "200"},
      {R"({"a":1,"a":2})", "a", "1"},
      {R"({"Code":1,"code":2})", "code", "2"},
      {R"({"a\u0062":"esc"})", "ab", "esc"},
      {R"({"a\"b":"q"})", "a\"b", "q"},
      {R"({"Data":{"data":"rows"}})", "Data.data", "rows"},
      {R"({"s":"{\"a\":1}","a":"after"})", "a", "after"},
      {R"({"s":"x\\","a":"after"})", "a", "after"},
      {R"({"n":[{"a":1},{"a":2}],"a":3})", "a", "3"},
      {R"({"a":1})", "b", ""},
      {R"({"a":{"b":1}})", "a.c", ""},
      {R"({"a":"s"})", "a.b", ""},
      {R"([{"a":1}])", "a", ""},
      // Lenient reading of broken documents.
      {R"({"a" 1})", "a", "1"},
      {R"({"a":,"b":2})", "b", "2"},
      {R"({"a":})", "a", ""},
      {R"({x:1,"b":2})", "b", "2"},
      {R"({"a":1}, "b":2})", "b", ""},
      {R"({"a")", "a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textAt(c.input, c.path), c.want)
        << "input: " << c.input << " path: " << c.path;
  }
}

struct IntegerCase {
  const char* input;
  int64_t want;
};

TEST(JsonRead, IntegerForm) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // 9007199254740993 is 2^53+1, which a double cannot hold. Written as a plain whole number it is
  // taken exactly from its digits; with ".0" appended it goes through a double and lands on
  // 9007199254740992. Values outside int64 stop at kMax or kMin. Strings are stricter than
  // numbers: "1.5", " 12" and "12a" all give 0 instead of a partial result.
  const IntegerCase cases[] = {
      {"200", 200},
      {"-7", -7},
      {"10000.0", 10000},
      {"1.9", 1},
      {"-1.9", -1},
      {"1e3", 1000},
      {"007", 7},
      {"-", 0},
      {"9007199254740991", 9007199254740991},
      {"9007199254740993", 9007199254740993},
      {"-9007199254740993", -9007199254740993},
      {"9007199254740993.0", 9007199254740992},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", kMin},
      {"1e30", kMax},
      {"-1e30", kMin},
      {R"("10000")", 10000},
      {R"("-42")", -42},
      {R"("007")", 7},
      {R"("9007199254740993")", 9007199254740993},
      {R"("99999999999999999999")", kMax},
      {R"("-")", 0},
      {R"("")", 0},
      {R"("1.5")", 0},
      {R"(" 12")", 0},
      {R"("+12")", 0},
      {R"("12a")", 0},
      {"true", 1},
      {"false", 0},
      {"null", 0},
      {"", 0},
      {"{\"a\":1}", 0},
      {"[1]", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value::parse(c.input).integer(), c.want) << "input: " << c.input;
  }
}

// Null and absent give the same text() and integer(), an empty string and 0, so present() or
// kind() is what tells them apart.
TEST(JsonRead, PresentIncludesNull) {
  const Value doc = Value::parse(R"({"a":null,"b":false})");
  EXPECT_TRUE(doc.get("a").present());
  EXPECT_EQ(doc.get("a").kind(), Kind::kNull);
  EXPECT_TRUE(doc.get("b").present());
  EXPECT_FALSE(doc.get("c").present());
  EXPECT_FALSE(Value().present());
}

// Collects the text of each visited value, so the size of the result is also the number of visits.
// That separates a null, which is visited and adds an empty string, from a missing value, which
// adds nothing.
std::vector<std::string> eachText(const char* input, const char* path) {
  std::vector<std::string> out;
  const Value doc = Value::parse(input);
  const Value v = *path == '\0' ? doc : doc.get(path);
  v.forEach([&](Value element) { out.push_back(element.text()); });
  return out;
}

TEST(JsonRead, EachValueOf) {
  using V = std::vector<std::string>;
  EXPECT_EQ(eachText(R"(["a", 1, {"b" : 2}, [3]])", ""),
            (V{"a", "1", R"({"b" : 2})", "[3]"}));
  EXPECT_EQ(eachText(R"({"x":"a","y":[1, 2]})", ""), (V{"a", "[1, 2]"}));
  EXPECT_EQ(eachText(R"({"m":"solo"})", "m"), (V{"solo"}));
  EXPECT_EQ(eachText(R"({"m":null})", "m"), (V{""}));
  EXPECT_EQ(eachText(R"({"m":7})", "m"), (V{"7"}));
  EXPECT_EQ(eachText(R"({})", "m"), V{});
  EXPECT_EQ(eachText(R"([])", ""), V{});
  // Empty slots are skipped, not reported as absent elements, so positions seen by a visitor can
  // differ from the slots in the text.
  EXPECT_EQ(eachText(R"([1,,2,])", ""), (V{"1", "2"}));
  EXPECT_EQ(eachText(R"([1,2)", ""), (V{"1", "2"}));
  EXPECT_EQ(eachText(R"({"Data":{"data":[{"id":1},{"id":2}]}})", "Data.data"),
            (V{R"({"id":1})", R"({"id":2})"}));
}

TEST(JsonRead, RowsOfAListing) {
  // Has to be a named string that outlives `doc` and its rows, because they are views into it.
  const std::string body =
      R"({"Result":30000,"Data":{"total":2,"data":[)"
      R"({"id":1,"mac":"aa:bb:cc:dd:ee:01","ip_addr":"10.0.3.7"},)"
      R"({"id":2,"mac":"aa:bb:cc:dd:ee:02"}]}})";
  const Value doc = Value::parse(body);
  // Asserted, not just expected: the rows mean nothing if the outer object was not read.
  ASSERT_EQ(doc.get("Result").integer(), 30000);
  std::vector<std::string> seen;
  // Each row is an object value of its own, so its lookups stay inside that row. The second row
  // has no ip_addr and yields "aa:bb:cc:dd:ee:02||2"; it does not pick up the address of its
  // neighbour.
  doc.get("Data.data").forEach([&](Value row) {
    seen.push_back(row.get("mac").text() + "|" + row.get("ip_addr").text() +
                   "|" + std::to_string(row.get("id").integer()));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"aa:bb:cc:dd:ee:01|10.0.3.7|1",
                                            "aa:bb:cc:dd:ee:02||2"}));
}

TEST(JsonRead, CompleteTellsACutText) {
  struct Case {
    const char* input;
    bool want;
  };
  // Only the closing bracket or quote of the outermost value counts: text after it does no harm,
  // and a bracket of the wrong type or one inside a string does not close it. In {"s":"} the brace
  // belongs to the unclosed string, so the object is cut. Numbers and absent values have no
  // closing mark and count as complete.
  const Case cases[] = {
      {R"({"code":200,"data":[{"mac":"a"}]})", true},
      {R"({"code":200,"data":[{"mac":"a"}]} trailing)", true},
      {R"({"code":200,"data":[{"mac":"a"})", false},
      {R"({"code":200,"data":[{"mac":"a"}])", false},
      {R"({"s":"}"})", true},
      {R"({"s":"})", false},
      {R"("text)", false},
      {R"("text")", true},
      {"12", true},
      {"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value::parse(c.input).complete(), c.want) << "input: " << c.input;
  }
}

TEST(JsonRead, SeveralMembersInOneScan) {
  const Value row = Value::parse(
      R"({"id":1,"m\u0061c":"x","mac":"first","ip_addr":"10.0.0.1","mac":"2nd"})");
  static constexpr std::string_view kKeys[] = {"mac", "ip_addr", "none"};
  // Default construction makes these absent, which getMembers() requires of its output. The array
  // must also have as many entries as there are keys.
  Value fields[3];
  row.getMembers(kKeys, fields);
  EXPECT_EQ(fields[0].text(), "x");  // the escaped key comes first
  EXPECT_EQ(fields[1].text(), "10.0.0.1");
  EXPECT_FALSE(fields[2].present());

  // A first member whose value cannot be read is still the first: both
  // lookups find it absent, and the later one does not count.
  const Value odd = Value::parse(R"({"name":'bob',"name":"bob","mac":"m"})");
  static constexpr std::string_view kOddKeys[] = {"name", "mac"};
  Value odd_fields[2];
  odd.getMembers(kOddKeys, odd_fields);
  EXPECT_FALSE(odd.get("name").present());
  EXPECT_FALSE(odd_fields[0].present());
  EXPECT_EQ(odd_fields[1].text(), "m");
}

TEST(JsonRead, TextViewCopiesOnlyWhenItMust) {
  std::string buffer;
  const std::string text = R"({"a":"plain","b":"tab\there","c":12})";
  const Value doc = Value::parse(text);
  const std::string_view plain = doc.get("a").textView(buffer);
  EXPECT_EQ(plain, "plain");
  // Pointing inside `text` proves that no copy was made. It is also why `plain` does not depend on
  // `buffer`, which the calls below reuse.
  EXPECT_TRUE(plain.data() > text.data() &&
              plain.data() < text.data() + text.size());
  EXPECT_EQ(doc.get("b").textView(buffer), "tab\there");
  EXPECT_EQ(doc.get("c").textView(buffer), "12");
  EXPECT_EQ(doc.get("d").textView(buffer), "");
}

TEST(JsonRead, MaskMemberValues) {
  struct Case {
    const char* input;
    const char* want;
  };
  // A member without a value, as in {"password":}, has nothing to replace and stays as written. A
  // value cut off by the end of the text is replaced up to that end, so the result still lacks its
  // closing brackets.
  const Case cases[] = {
      {R"({"name":"a","password":"s3cret","mac":["m"]})",
       R"({"name":"a","password":"***","mac":["m"]})"},
      {R"({ "password" : 12 , "x" : {"password":{"deep":1}}, "l":[{"password":null}]})",
       R"({ "password" : "***" , "x" : {"password":"***"}, "l":[{"password":"***"}]})"},
      {R"({"password":"s"})", R"({"password":"***"})"},
      {R"({"name":"password","note":["password","x"]})",
       R"({"name":"password","note":["password","x"]})"},
      {R"({"password":})", R"({"password":})"},
      {R"({"password":"cut)", R"({"password":"***")"},
      {"not json", "not json"},
      {"", ""},
      // The reader finds a member after a value with no comma before it.
      {R"({"name":"x","mac":"A","x":{} "password":"leak2"})",
       R"({"name":"x","mac":"A","x":{} "password":"***"})"},
      {R"({"a":[1] "password":"p1" "b":"c""password":"p2"})",
       R"({"a":[1] "password":"***" "b":"c""password":"***"})"},
      {R"({"password" "p"})", R"({"password" "***"})"},
      // Every member of the name, not only the first that a lookup finds.
      {R"({"password":"a","password":["b"]})",
       R"({"password":"***","password":"***"})"},
      // Keys are compared with their escapes resolved.
      {R"({"pass\u0077ord":"p","pass\"word":"q"})",
       R"({"pass\u0077ord":"***","pass\"word":"q"})"},
      // Objects inside arrays and objects, at any depth.
      {R"([{"password":"a"},[[{"o":{"password":"b"}}]],"password"])",
       R"([{"password":"***"},[[{"o":{"password":"***"}}]],"password"])"},
      // Cut short: the reader takes a value up to the end of the text.
      {R"({"x":{"password":{"y":"z)", R"({"x":{"password":"***")"},
      {R"({"x":[{"password":tru)", R"({"x":[{"password":"***")"},
      // Where the reader sees no member, nothing is one.
      {R"(x {"password":"p"})", R"(x {"password":"p"})"},
      {R"("{\"password\":\"p\"}")", R"("{\"password\":\"p\"}")"},
      {R"({x "password":"p"})", R"({x "password":"p"})"},
      // A value whose key is not a string is still a value of the object.
      {R"({x {"password":"p"}})", R"({x {"password":"***"}})"},
      // Masking the first value ends the element where the bracket matcher
      // now sees it end, which shows a second object: its value is masked
      // too.
      {R"([{"password":1"}, {"password":"t"}, "}])",
       R"([{"password":"***"}, {"password":"***"}, "}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maskMemberValues(c.input, "password", R"("***")"), c.want)
        << "input: " << c.input;
  }

  // Deep nesting is not read into, but what may hold the key is masked.
  const std::string open(100000, '['), close(100000, ']');
  // The 64 outer arrays are kept and the array at the next level is replaced whole, so the result
  // has 64 brackets on each side of the mask.
  EXPECT_EQ(maskMemberValues(open + R"({"password":"p"})" + close, "password",
                             R"("***")"),
            std::string(64, '[') + R"("***")" + std::string(64, ']'));
  // Same depth, but the key does not occur, so the whole text has to come back unchanged.
  EXPECT_EQ(maskMemberValues(open + R"({"name":"n"})" + close, "password",
                             R"("***")"),
            open + R"({"name":"n"})" + close);

  // Each masking shows the reader one more object: eight rounds are made,
  // and a text that still shows more is not shown.
  const auto stacked = [](int objects, const char* value) {
    // The outer array is left open and the objects follow one another without commas. With the
    // value 1"{ each object is {"password":1"{} and its stray quote upsets the pairing of quotes
    // behind it, until masking removes that quote.
    std::string text = "[";
    for (int i = 0; i < objects; ++i)
      text += std::string(R"({"password":)") + value + "}";
    return text;
  };
  // Eight objects need exactly the eight rounds allowed, so all are masked and the text is kept.
  // With nine, below, the whole text gives way to the replacement.
  EXPECT_EQ(maskMemberValues(stacked(8, R"(1"{)"), "password", R"("***")"),
            stacked(8, R"("***")"));
  EXPECT_EQ(maskMemberValues(stacked(9, R"(1"{)"), "password", R"("***")"),
            R"("***")");
}

// ---- Cross-check against an independent, validating parser ----

class Generator {
 public:
  // std::mt19937 yields the same sequence for a given seed on every platform, so a failing
  // document comes up again on the next run.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Past depth 3 only the five scalar cases can be drawn, which ends the recursion: containers
  // occur at depths 0 to 3 and scalars at up to 4. The root itself may be a scalar.
  nlohmann::json value(int depth) {
    switch (pick(depth > 3 ? 5 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        // Shifts the 32-bit draw to the range -2^31 to 2^31-1, so both signs occur.
        return static_cast<int64_t>(rng_()) - (1LL << 31);
      case 3:
        // Eighths between -1250 and 1249.875 are exact in binary, so writing and parsing them
        // again gives the same double.
        return static_cast<double>(static_cast<int>(rng_() % 20000) - 10000) /
               8.0;
      case 4:
        return text();
      case 5: {
        nlohmann::json array = nlohmann::json::array();
        for (int i = pick(5); i > 0; --i) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        nlohmann::json object = nlohmann::json::object();
        // A key drawn twice overwrites the earlier member, so an object may end up with fewer
        // members than rounds, and generated texts contain no duplicate keys.
        for (int i = pick(5); i > 0; --i) object[key()] = value(depth + 1);
        return object;
      }
    }
  }

  std::string key() {
    // Two keys contain a quote or a backslash, which are escaped in the written text, so a lookup
    // succeeds only if the reader resolves escapes in keys. "x.y" is a key that get() would split
    // at the dot.
    static const char* kKeys[] = {"a", "b", "mac", "id", "q\"k", "s\\l", "x.y"};
    return kKeys[pick(7)];
  }

  // Gives 0 to n-1; `n` must be positive. Callers that index a table pass its exact length, so a
  // table and its pick() change together.
  int pick(int n) {
    return static_cast<int>(rng_() % static_cast<uint32_t>(n));
  }

 private:
  std::string text() {
    // Brackets, commas, colons, quotes and backslashes inside strings would mislead a scanner that
    // loses track of where a string ends. Each non-ASCII piece is a whole UTF-8 sequence, so any
    // joining of pieces stays valid; dump() throws on invalid UTF-8.
    static const char* kPieces[] = {"a",
                                    "\"",
                                    "\\",
                                    "/",
                                    "\n",
                                    "\t",
                                    "\x01",
                                    "{",
                                    "}",
                                    "[",
                                    ",",
                                    ":",
                                    "\xC3\xA9",
                                    "\xE2\x80\xA8",
                                    "\xF0\x9F\x98\x80",
                                    " "};
    std::string out;
    for (int i = pick(8); i > 0; --i) out += kPieces[pick(16)];
    return out;
  }

  // Every draw advances this state, so adding or reordering draws changes all later documents.
  std::mt19937 rng_;
};

// The text form the reader must give for a value of the validating parser.
std::string expectedText(const nlohmann::json& v, std::string_view raw) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    default:
      return std::string(raw);  // numbers checked apart, containers as written
  }
}

// Recurses through both trees in step. A failed ASSERT leaves only the current call, so siblings
// are still compared.
void crossCheck(const nlohmann::json& expected, Value got) {
  ASSERT_TRUE(got.present());
  // True for signed and unsigned integers alike, which matters because the parser stores
  // non-negative numbers as unsigned.
  if (expected.is_number_integer()) {
    EXPECT_EQ(got.integer(), expected.get<int64_t>()) << got.raw();
    EXPECT_EQ(got.text(), std::to_string(expected.get<int64_t>()));
  } else if (expected.is_number_float()) {
    // The cast drops the fraction toward zero, the same rule integer() follows: -2.5 gives -2. The
    // text form is not compared, since the two spellings differ: 1000.0 is written with its
    // fraction but read as "1000".
    EXPECT_EQ(got.integer(), static_cast<int64_t>(expected.get<double>()))
        << got.raw();
  } else {
    EXPECT_EQ(got.text(), expectedText(expected, got.raw()));
  }
  if (expected.is_object()) {
    EXPECT_EQ(got.kind(), Kind::kObject);
    for (const auto& [k, member] : expected.items()) {
      if (k.find('.') != std::string::npos) continue;  // a dot is a path
      SCOPED_TRACE("key " + k);
      crossCheck(member, got.get(k));
    }
  }
  if (expected.is_array()) {
    EXPECT_EQ(got.kind(), Kind::kArray);
    size_t i = 0;
    got.forEach([&](Value element) {
      // Guards the index below. It returns from this visit only, and any surplus element fails
      // here in turn.
      ASSERT_LT(i, expected.size());
      crossCheck(expected[i++], element);
    });
    // Catches the opposite case, a reader that stops before the last element.
    EXPECT_EQ(i, expected.size());
  }
}

TEST(JsonRead, AgreesWithValidatingParser) {
  Generator gen(20261215);
  for (int round = 0; round < 400; ++round) {
    const nlohmann::json doc = gen.value(0);
    // -1 writes everything on one line without blanks; 2 adds line breaks and indentation, which
    // exercises the skipping of blanks between tokens.
    for (const int indent : {-1, 2}) {
      const std::string text = doc.dump(indent);
      SCOPED_TRACE(text);
      // The expected tree is parsed from `text` again instead of using `doc`, so both readers
      // start from the same bytes.
      crossCheck(nlohmann::json::parse(text), Value::parse(text));
    }
  }
}

}  // namespace
}  // namespace authsync::json
