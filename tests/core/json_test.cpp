/*
 * Checks the JSON layer from text to tree to typed values and back to text. Most tests parse a
 * short text into a json::Value, then look at its kind, payload and recorded position, or pass it
 * to a reader function and compare the whole error message. Tables of input and expected result
 * drive the larger tests, and parse_ok, read_error and check_reads carry each row through the two
 * stages. The cursor test runs one table through two readers of the same record, one over a parsed
 * tree and one over the raw text, and expects the same answer from both.
 */
#include "core/json.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace json = quelt_lib::core::json;

namespace {

// A failed parse is recorded without stopping the test, and a default Value is returned so the
// caller can go on. Later checks in the same test may then fail as a consequence, so read the
// first failure first.
json::Value parse_ok(std::string_view text, const json::ParseOptions& options = {}) {
  auto r = json::parse(text, options);
  // The inner choice keeps error() from being called on a successful result.
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : json::Value();
}

// The message a reader function throws, or "" when it does not.
template <class F>
std::string read_error(F&& read) {
  // Catches ReadError and nothing else, so any other exception escapes to the test framework and
  // fails the test. A ReadError with an empty message would look the same as success.
  try {
    read();
  } catch (const json::ReadError& e) {
    // The text is copied into the returned string before the exception object is destroyed.
    return e.what();
  }
  return "";
}

// One refused input with its complete message, position included. A change of wording or of column
// counting therefore breaks the rows it touches.
struct SyntaxCase {
  std::string text;
  std::string message;
};

TEST(JsonParse, SyntaxErrorsNameTheFaultAndWhereItIs) {
  // One level more than the default limit of 128. The error falls on the bracket that opens level
  // 129, hence column 129; the closing brackets are never reached.
  const std::string deep_129 = std::string(129, '[') + std::string(129, ']');
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n  ", "EOF while parsing a value at line 2 column 2"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"[1]\n\n x", "trailing characters at line 3 column 2"},
      {"{} \f", "trailing characters at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\n", "EOF while parsing an object at line 2 column 0"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC3(\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xE6\xB1\x89\xE6\xB1\x89\xE6(\"", "invalid unicode code point at line 1 column 9"},
      {"\"a\xE6\xB1", "EOF while parsing a string at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"+1", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"NaN", "expected value at line 1 column 1"},
      {deep_129, "recursion limit exceeded at line 1 column 129"},
  };
  for (const SyntaxCase& c : cases) {
    auto r = json::parse(c.text);
    // ASSERT leaves the test at once, because error() must not be read from a successful result.
    // The comparison below uses EXPECT, so one wrong message does not hide those after it.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << "input: " << c.text;
  }
}

// Covers both sides of the limit: 128 levels pass with default options, while the syntax table
// refuses 129.
TEST(JsonParse, DepthLimitFollowsTheOptions) {
  const std::string deep_128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json::parse(deep_128).ok());
  json::ParseOptions shallow;
  // Arrays and objects count towards the same limit. "[{}]" uses both levels; in "[{\"a\":[]}]"
  // the third opening bracket is the seventh byte, so the error names column 7.
  shallow.max_depth = 2;
  EXPECT_TRUE(json::parse("[{}]", shallow).ok());
  auto r = json::parse("[{\"a\":[]}]", shallow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 7");
}

// A number is an Integer when it is written without fraction or exponent and fits uint64, or int64
// if negative. Anything else becomes a Float, even when its value is whole: 1.0 and 1E2 are
// Floats, and so is 18446744073709551616, one past the unsigned maximum.
TEST(JsonParse, NumbersKeepIntegersApartFromFloats) {
  // The negative column is what negative() returns, which describes Integers: the Float rows
  // expect false even for -2.5e-3. The sign of a Float has to be taken from number().
  struct Case {
    std::string text;
    json::Kind kind;
    bool negative;
    double as_double;
  };
  const std::vector<Case> cases = {
      {"0", json::Kind::Integer, false, 0},
      {"18446744073709551615", json::Kind::Integer, false, 18446744073709551615.0},
      {"18446744073709551616", json::Kind::Float, false, 18446744073709551616.0},
      {"-1", json::Kind::Integer, true, -1},
      {"-9223372036854775808", json::Kind::Integer, true, -9223372036854775808.0},
      {"-9223372036854775809", json::Kind::Float, false, -9223372036854775809.0},
      {"1.0", json::Kind::Float, false, 1.0},
      {"4.5913e4", json::Kind::Float, false, 45913.0},
      {"1E2", json::Kind::Float, false, 100.0},
      {"-2.5e-3", json::Kind::Float, false, -0.0025},
      {"1e-400", json::Kind::Float, false, 0.0},
      {"5e-324", json::Kind::Float, false, 5e-324},
      {"1.7976931348623157e308", json::Kind::Float, false, 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    json::Value v = parse_ok(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(v.negative(), c.negative) << c.text;
    // Exact comparison is intended, since the nearest double must come out even at the edges of
    // the range. 1e-400 underflows to zero and is accepted, whereas 1e400 is an error in the
    // syntax table.
    EXPECT_EQ(v.number(), c.as_double) << c.text;
  }
  // number() cannot tell these apart from their neighbours: 18446744073709551615 and
  // 18446744073709551616 both round to the same double. The exact accessors show that no digit was
  // lost.
  EXPECT_EQ(parse_ok("18446744073709551615").uint_value(), UINT64_MAX);
  EXPECT_EQ(parse_ok("-9223372036854775808").int_value(), INT64_MIN);
  json::Value minus_zero = parse_ok("-0");
  // An integer has no negative zero, so "-0" has to be a Float to keep its sign. signbit is needed
  // because -0.0 compares equal to 0.0.
  EXPECT_TRUE(minus_zero.is_float());
  EXPECT_TRUE(std::signbit(minus_zero.number()));
}

// Covers escapes and raw UTF-8 side by side; both must arrive as the same UTF-8 bytes.
TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
  // A surrogate pair is joined into one code point: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
  // 0x1F600, four bytes in UTF-8. An escaped NUL becomes a real byte inside the string, so its
  // expected value is built with a length. 0x7F may stand unescaped, since the control characters
  // refused end at 0x1F.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00C9")", "\xC3\xA9\xC3\x89"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"", "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      {"\"\x7F\"", "\x7F"},
      {R"("")", ""},
  };
  for (const auto& [text, expected] : cases) {
    json::Value v = parse_ok(text);
    // str() is empty for a value of another kind, so the kind is settled first to keep a wrong
    // kind from passing the empty-string row.
    ASSERT_TRUE(v.is_string()) << text;
    EXPECT_EQ(v.str(), expected) << text;
  }
}

// Slides an escape, a control character, an invalid byte and an open end through 40 offsets. A
// scanner that handles several bytes at a time thus meets each of them at different places within
// a block, and with short and long runs before it.
TEST(JsonParse, LongStringsFindTheirEscapesAndFaultsAtEveryOffset) {
  for (size_t k = 0; k < 40; ++k) {
    const std::string plain(k, 'a');
    // The quote is column 1 and the k letters fill columns 2 to k + 1, so the byte after them is
    // at k + 2. With k = 3 that is column 5.
    const std::string where = " at line 1 column " + std::to_string(k + 2);
    // A multi-byte character directly follows the escape, and another plain run follows that, so
    // decoding has to resume correctly after the escape as well as find it.
    EXPECT_EQ(parse_ok("\"" + plain + "\\n\xE6\x96\x87" + plain + "\"").str(), plain + "\n\xE6\x96\x87" + plain) << k;
    EXPECT_EQ(parse_ok("\"" + plain + "\\\"" + plain + "\"").str(), plain + "\"" + plain) << k;
    const auto control = json::parse("\"" + plain + "\x01" + plain + "\"");
    ASSERT_FALSE(control.ok()) << k;
    EXPECT_EQ(control.error(), "control character (\\u0000-\\u001F) found while parsing a string" + where);
    const auto invalid = json::parse("\"" + plain + "\xFF" + plain + "\"");
    ASSERT_FALSE(invalid.ok()) << k;
    EXPECT_EQ(invalid.error(), "invalid unicode code point" + where);
    const auto open = json::parse("\"" + plain);
    ASSERT_FALSE(open.ok()) << k;
    // rfind with start 0 can match only at the beginning, so this is a prefix test. The column is
    // left unchecked here.
    EXPECT_EQ(open.error().rfind("EOF while parsing a string", 0), 0u) << open.error();
  }
}

// By default the tree holds members as written, repeats included, and find looks a key up with the
// last one winning. Code that walks members() must therefore expect the same key more than once.
TEST(JsonParse, ObjectsKeepOrderAndDuplicatesUnlessAskedNotTo) {
  json::Value kept = parse_ok(R"({"b":1,"a":2,"b":3})");
  ASSERT_EQ(kept.members().size(), 3u);
  EXPECT_EQ(kept.members()[0].key, "b");
  EXPECT_EQ(kept.members()[1].key, "a");
  // Both "b" members are still stored; find returns the value 3 of the later one, not the 1 that
  // comes first.
  EXPECT_EQ(kept.find("b")->uint_value(), 3u);
  // An absent key gives a null pointer, so a caller must test the result before using it unless
  // the key is known to be there.
  EXPECT_EQ(kept.find("c"), nullptr);

  json::ParseOptions collapse;
  // A repeat now overwrites the value in the slot of its first occurrence. Here b:1, a:2, b:3,
  // a:{...} ends as b:3, a:{...}: two members, in the order in which the keys first appeared.
  collapse.keep_duplicates = false;
  json::Value last = parse_ok(R"({"b":1,"a":2,"b":3,"a":{"x":[1,1]}})", collapse);
  ASSERT_EQ(last.members().size(), 2u);
  EXPECT_EQ(last.members()[0].key, "b");
  EXPECT_EQ(last.members()[0].value.uint_value(), 3u);
  EXPECT_EQ(last.members()[1].key, "a");
  // The replacement may be of another kind: the slot held the number 2 and now holds an object,
  // whose nested contents must survive the overwrite.
  EXPECT_TRUE(last.members()[1].value.is_object());
  EXPECT_EQ(last.members()[1].value.find("x")->items().size(), 2u);
}

// A value's position is its last byte, not its first, and a container's is its closing bracket.
// Reader errors quote this position, which is why their columns point at the end of the offending
// value.
TEST(JsonParse, ValuesRecordTheLineAndColumnOfTheirLastByte) {
  json::Value v = parse_ok("{\n  \"a\": 12,\n  \"b\": [true, \"x\"]\n}");
  EXPECT_EQ(v.pos().line, 4u);
  EXPECT_EQ(v.pos().column, 1u);
  const json::Member& a = v.members()[0];
  EXPECT_EQ(a.key_pos.line, 2u);
  EXPECT_EQ(a.key_pos.column, 5u);
  EXPECT_EQ(a.value.pos().line, 2u);
  EXPECT_EQ(a.value.pos().column, 9u);
  const json::Value& b = v.members()[1].value;
  EXPECT_EQ(b.pos().line, 3u);
  // The closing bracket of the array is at column 18. Inside it, true ends at 12 and the closing
  // quote of "x" is at 17.
  EXPECT_EQ(b.pos().column, 18u);
  EXPECT_EQ(b.items()[0].pos().column, 12u);
  EXPECT_EQ(b.items()[1].pos().column, 17u);

  json::ParseOptions quiet;
  // Without tracking, the values still parse but known() is false at every depth checked: the
  // root, a key and an array item.
  quiet.track_positions = false;
  json::Value q = parse_ok("{\"a\": [1]}", quiet);
  EXPECT_FALSE(q.pos().known());
  EXPECT_FALSE(q.members()[0].key_pos.known());
  EXPECT_FALSE(q.members()[0].value.items()[0].pos().known());
}

// Space, tab, carriage return and line feed may surround the document. Vertical tab is refused
// although isspace would accept it.
TEST(JsonParse, OnlyJsonWhiteSpaceMayFollow) {
  EXPECT_TRUE(json::parse(" {\"a\": [1, -2, 3.5, true, false, null, \"x\"]} \r\n\t ").ok());
  EXPECT_FALSE(json::parse("{}\v").ok());
  // The explicit length keeps the NUL in the text. Without it the string would end after "{}" and
  // parse successfully.
  EXPECT_FALSE(json::parse(std::string("{}\0", 3)).ok());
}

// Fixes the wording that reader errors embed. Scalars show their value, while containers show only
// their kind, so messages stay short for large input.
TEST(JsonDescribe, NamesValuesAsMessagesShowThem) {
  const std::vector<std::pair<json::Value, std::string>> cases = {
      {json::Value::null(), "null"},
      {json::Value::boolean(true), "boolean `true`"},
      {json::Value::boolean(false), "boolean `false`"},
      {json::Value::integer(-1), "integer `-1`"},
      {json::Value::unsigned_integer(65536), "integer `65536`"},
      {json::Value::floating(45913.0), "floating point `45913.0`"},
      {json::Value::floating(4.5), "floating point `4.5`"},
      {json::Value::floating(-0.0), "floating point `-0.0`"},
      {json::Value::floating(0.001), "floating point `0.001`"},
      {json::Value::floating(1.5e-7), "floating point `1.5e-7`"},
      {json::Value::floating(1e15), "floating point `1000000000000000.0`"},
      {json::Value::floating(1e16), "floating point `1e16`"},
      {json::Value::floating(1.25e300), "floating point `1.25e300`"},
      {json::Value::string("45913"), "string \"45913\""},
      {json::Value::string("a\"b\\c\n\t\x01"), "string \"a\\\"b\\\\c\\n\\t\\u{1}\""},
      {json::Value::string("\xE4\xB8\xAD"), "string \"\xE4\xB8\xAD\""},
      {json::Value::array({}), "sequence"},
      {json::Value::object({}), "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json::describe(value), text);
}

struct ReadCase {
  std::string text;
  std::string message;  // "" = accepted
};

// Each text must be valid JSON, since the refusal under test belongs to the reader and not to the
// parser. What read returns is discarded, so results need checks of their own.
template <class F>
void check_reads(const std::vector<ReadCase>& cases, F&& read) {
  for (const ReadCase& c : cases) {
    json::Value v = parse_ok(c.text);
    EXPECT_EQ(read_error([&] { read(v); }), c.message) << "input: " << c.text;
  }
}

// Two refusals are told apart. "invalid value" means an integer that does not fit the width, such
// as 65536 for u16; "invalid type" means another kind of value, such as 45913.0, which is refused
// although it is whole and in range. Nothing is converted: the string "45913" is refused too.
TEST(JsonRead, IntegersMustBeWrittenAsIntegersAndFitTheirWidth) {
  check_reads(
      {
          {"0", ""},
          {"65535", ""},
          {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
          {"-1", "invalid value: integer `-1`, expected u16 at line 1 column 2"},
          {"45913.0", "invalid type: floating point `45913.0`, expected u16 at line 1 column 7"},
          {"4.5913e4", "invalid type: floating point `45913.0`, expected u16 at line 1 column 8"},
          {"\"45913\"", "invalid type: string \"45913\", expected u16 at line 1 column 7"},
          {"null", "invalid type: null, expected u16 at line 1 column 4"},
          {"-0", "invalid type: floating point `-0.0`, expected u16 at line 1 column 2"},
      },
      [](const json::Value& v) { json::read_u16(v); });
  check_reads(
      {
          {"255", ""},
          {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
          {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      },
      [](const json::Value& v) { json::read_u8(v); });
  check_reads(
      {
          {"4294967295", ""},
          {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
          {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      },
      [](const json::Value& v) { json::read_u32(v); });
  // One past the u64 maximum is reported as a wrong type, not a wrong value: the parser has
  // already turned it into a Float, and it is shown rounded as 1.8446744073709552e19.
  check_reads(
      {
          {"18446744073709551615", ""},
          {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
          {"18446744073709551616",
           "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
          {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      },
      [](const json::Value& v) { json::read_u64(v); });
  check_reads(
      {
          {"-2147483648", ""},
          {"2147483647", ""},
          {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
          {"-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
          {"[]", "invalid type: sequence, expected i32 at line 1 column 2"},
      },
      [](const json::Value& v) { json::read_i32(v); });
  // Here the same step past the maximum is a wrong value. 9223372036854775808 is too large for i64
  // but fits the parser's unsigned range, so it is still an Integer and keeps its digits in the
  // message.
  check_reads(
      {
          {"-9223372036854775808", ""},
          {"9223372036854775808",
           "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      },
      [](const json::Value& v) { json::read_i64(v); });

  // check_reads looks only at messages, so the returned numbers are compared here, including the
  // i64 minimum.
  EXPECT_EQ(json::read_u16(parse_ok("45913")), 45913);
  EXPECT_EQ(json::read_i32(parse_ok("-7")), -7);
  EXPECT_EQ(json::read_i64(parse_ok("-9223372036854775808")), INT64_MIN);
}

// None of these readers converts between kinds, with one exception: read_f64 also takes integers.
// Null is not read as an empty string or an empty sequence.
TEST(JsonRead, OtherFormsNameWhatWasWanted) {
  check_reads({{"\"x\"", ""},
               {"null", "invalid type: null, expected a string at line 1 column 4"},
               {"1", "invalid type: integer `1`, expected a string at line 1 column 1"}},
              [](const json::Value& v) { json::read_string(v); });
  check_reads({{"false", ""},
               {"\"true\"", "invalid type: string \"true\", expected a boolean at line 1 column 6"},
               {"0", "invalid type: integer `0`, expected a boolean at line 1 column 1"}},
              [](const json::Value& v) { json::read_bool(v); });
  check_reads({{"3", ""},
               {"-2.5", ""},
               {"\"3\"", "invalid type: string \"3\", expected f64 at line 1 column 3"}},
              [](const json::Value& v) { json::read_f64(v); });
  check_reads({{"[]", ""},
               {"{}", "invalid type: map, expected a sequence at line 1 column 2"},
               {"null", "invalid type: null, expected a sequence at line 1 column 4"}},
              [](const json::Value& v) { json::read_array(v); });
  check_reads({{"{}", ""}, {"[1]", "invalid type: sequence, expected a map at line 1 column 3"}},
              [](const json::Value& v) { json::read_map(v); });
  // An integer written without a fraction comes back as the equal double.
  EXPECT_EQ(json::read_f64(parse_ok("3")), 3.0);
}

// A variant is either its name as a string or an object with that name as its single key and null
// as the value. Names are case sensitive, so "Agy" is unknown.
TEST(JsonRead, VariantsAsStringsOrOneMemberObjects) {
  auto read = [](const json::Value& v) {
    return json::read_variant(v, {"agy", "codex"}, "enum CodingImplementer");
  };
  EXPECT_EQ(read(parse_ok("\"agy\"")), "agy");
  EXPECT_EQ(read(parse_ok("{\"codex\": null}")), "codex");
  // The column tells which part was refused. In {"claude": null} it is 9, the closing quote of the
  // key; in {"agy": 1} it is also 9, but there it is the value 1. The third argument appears only
  // when the value is neither a string nor an object.
  check_reads(
      {
          {"\"claude\"", "unknown variant `claude`, expected `agy` or `codex` at line 1 column 8"},
          {"\"Agy\"", "unknown variant `Agy`, expected `agy` or `codex` at line 1 column 5"},
          {"{\"claude\": null}", "unknown variant `claude`, expected `agy` or `codex` at line 1 column 9"},
          {"1", "invalid type: integer `1`, expected enum CodingImplementer at line 1 column 1"},
          {"{\"agy\": 1}", "invalid type: integer `1`, expected unit variant at line 1 column 9"},
          {"{}", "invalid value: map, expected map with a single key at line 1 column 2"},
      },
      read);
  // This value was built, not parsed, so it has no position and the message ends without one. Two
  // names are joined by "or"; three are listed after "one of".
  EXPECT_EQ(read_error([] { json::read_variant(json::Value::string("d"), {"a", "b", "c"}); }),
            "unknown variant `d`, expected one of `a`, `b`, `c`");
}

// each() calls back for the listed keys and require() runs afterwards, so the order of the two
// calls decides which fault is reported when a record has several.
TEST(JsonRead, RecordReaderSkipsOthersRefusesRepeatsAndChecksRequiredInOrder) {
  // order may be null when only the error matters. hookPort is converted inside the callback, so
  // its ReadError leaves each() and require() is not reached.
  auto read = [](const json::Value& v, std::vector<std::string>* order) {
    json::RecordReader r(v, "struct Settings");
    r.each({"theme", "closeToTray", "hookPort"}, [&](std::string_view key, const json::Value& val) {
      if (order) order->push_back(std::string(key));
      if (key == "hookPort") json::read_u16(val);
    });
    r.require({"theme", "closeToTray"});
  };
  std::vector<std::string> order;
  read(parse_ok(R"({"hookPort":1,"foo":1,"foo":[],"theme":"x","closeToTray":true})"), &order);
  // Callbacks follow the order in the text, not that of the list. The two "foo" members pass
  // silently: repeats are refused only among the listed keys.
  EXPECT_EQ(order, (std::vector<std::string>{"hookPort", "theme", "closeToTray"}));

  // A repeat is placed at the closing quote of the second key, column 20 in the first row. A
  // missing field is placed at the end of the object, and the first absent key in the order given
  // to require() is the one named.
  check_reads(
      {
          {R"({"theme":"a","theme":"b"})", "duplicate field `theme` at line 1 column 20"},
          {"{}", "missing field `theme` at line 1 column 2"},
          {R"({"closeToTray":true})", "missing field `theme` at line 1 column 20"},
          {R"({"theme":"a"})", "missing field `closeToTray` at line 1 column 13"},
          // The first failing member ends the reading, before the required keys are looked at.
          {R"({"hookPort":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 17"},
          {"[]", "invalid type: sequence, expected struct Settings at line 1 column 2"},
          {"null", "invalid type: null, expected struct Settings at line 1 column 4"},
      },
      [&](const json::Value& v) { read(v, nullptr); });

  json::ParseOptions quiet;
  // With no known position the message drops the " at line ..." part instead of printing zeros.
  quiet.track_positions = false;
  json::Value v = parse_ok(R"({"theme":"a"})", quiet);
  EXPECT_EQ(read_error([&] { read(v, nullptr); }), "missing field `closeToTray`");
}

TEST(JsonValue, CopiesAreDeepAndMovesLeaveAnEmptyValueOfTheSameKind) {
  const std::string text = R"({"a":[1,-2,2.5,true,null,"x"],"b":{"c":"长一些的文本，放不进短串"}})";
  json::Value original = parse_ok(text);
  // Values are compared through their compact text, which covers nesting, order and number kinds
  // in one string.
  auto compact = [](const json::Value& v) { return json::to_compact(json::to_nlohmann(v)); };
  const std::string want = compact(original);

  json::Value copy = original;
  // Starts as an integer so that the assignment has to replace a payload of a different kind.
  json::Value assigned = json::Value::integer(-7);
  assigned = original;
  json::Value moved = std::move(copy);
  EXPECT_EQ(compact(moved), want);
  EXPECT_EQ(compact(assigned), want);
  // Reading a moved-from Value is part of its contract: it keeps its kind and has no members, so
  // code that still holds it can walk it.
  EXPECT_TRUE(copy.is_object());
  EXPECT_TRUE(copy.members().empty());

  // Changing one leaves the others as they were.
  moved.members()[0].value = json::Value::string("y");
  EXPECT_EQ(compact(original), want);
  EXPECT_EQ(compact(assigned), want);

  // Another kind's payload reads as empty; numbers keep apart as before.
  const json::Value n = json::Value::floating(2.5);
  EXPECT_EQ(n.str(), "");
  EXPECT_TRUE(n.items().empty());
  EXPECT_TRUE(n.members().empty());
  // find on a value that is not an object gives null, the same answer as for an absent key.
  EXPECT_EQ(n.find("a"), nullptr);
  EXPECT_EQ(n.uint_value(), 0u);
  // The integer accessors do not convert across signs: uint_value() of -3 and int_value() of 3 are
  // both 0. Check negative() first, or a real number will silently read as zero.
  EXPECT_EQ(json::Value::integer(-3).uint_value(), 0u);
  EXPECT_EQ(json::Value::unsigned_integer(3).int_value(), 0);
}

// {"a": string, "b": [string], "n": u64 or null}, other members skipped: read from a tree and
// straight from the text, each giving "a|b1,b2|n" or "" when it refuses.
std::string shape_from_tree(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "";
  try {
    // n stays "-" both when the member is absent and when it is null, so the two look alike in the
    // result.
    std::string a, b, n = "-";
    json::RecordReader r(*v, "struct Shape");
    r.each({"a", "b", "n"}, [&](std::string_view key, const json::Value& m) {
      // The else after the loop belongs to the test for "b", since the loop body contains no if of
      // its own.
      if (key == "a") a = json::read_string(m);
      else if (key == "b") for (const std::string& s : json::read_string_list(m)) b += s + ",";
      else if (!m.is_null()) n = std::to_string(json::read_u64(m));
    });
    // Runs after all members were seen, because "a" may come last in the object.
    r.require({"a"});
    return a + "|" + b + "|" + n;
  } catch (const json::ReadError&) {
    return "";
  }
}

// Does by hand what RecordReader does for the tree: matching keys, refusing repeats and checking
// what is required. The cursor moves forward through the text, so each member's value must be
// consumed before next_member is called again.
std::string shape_from_text(std::string_view text) {
  auto out = json::read_straight<std::string>(text, [](json::Cursor& c) {
    std::string a, b, n = "-", s;
    bool seen[3] = {false, false, false};
    std::string_view key;
    c.begin_object();
    while (c.next_member(key)) {
      // The index picks the slot in seen, and -1 marks a member to be skipped.
      const int k = key == "a" ? 0 : key == "b" ? 1 : key == "n" ? 2 : -1;
      if (k < 0) {
        // Skipping still parses the value, so bad syntax or too much nesting in an unknown member
        // refuses the whole text.
        c.value();
        continue;
      }
      // Unknown keys have already left the loop body, so they may repeat, as they may in the tree
      // reader.
      if (seen[k]) throw json::Cursor::Declined{};
      seen[k] = true;
      if (k == 0) {
        c.read_string(a);
      } else if (k == 1) {
        c.begin_array();
        while (c.next_item()) {
          c.read_string(s);
          b += s + ",";
        }
      } else if (!c.take_null()) {
        // read_u64 throws ReadError for -1 or 1.0. The rows expecting "" for them rely on
        // read_straight turning that into an empty result.
        n = std::to_string(json::read_u64(c.value()));
      }
    }
    if (!seen[0]) throw json::Cursor::Declined{};
    return a + "|" + b + "|" + n;
  });
  // An accepted record contains two bars and is never empty, so "" can stand for a refusal without
  // ambiguity.
  return out.value_or("");
}

TEST(JsonCursor, ReadsStraightFromTheTextWhatTheTreeReadsAndRefusesWhatItRefuses) {
  // The arrays sit inside the record's own object, which is the first level: 127 arrays reach
  // exactly 128 levels, and 128 arrays reach 129. The names give the total.
  const std::string deep_128 = std::string(127, '[') + std::string(127, ']');
  const std::string deep_129 = std::string(128, '[') + std::string(128, ']');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":"x","b":["p","q"],"n":7})", "x|p,q,|7"},
      {" \r\n\t{ \"a\" : \"x\" , \"b\" : [ ] , \"n\" : null } \n", "x||-"},
      {R"({"b":[],"a":"长文本，放不进短串的那种长度"})", "长文本，放不进短串的那种长度||-"},
      {R"({"\u0061":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80||-"},
      {R"({"a":"x","later":{"k":[1,2.5,-3,true,false,null,"s",{}]},"z":"a"})", "x||-"},
      {R"({"a":"x","u":1,"u":2})", "x||-"},
      {R"({"a":"x","a":"y"})", ""},
      {R"({"a":"x","\u0061":"y"})", ""},
      {R"({"b":[]})", ""},
      {R"({"a":1})", ""},
      {R"({"a":null})", ""},
      {R"({"a":"x","b":"p"})", ""},
      {R"({"a":"x","b":[1]})", ""},
      {R"({"a":"x","n":-1})", ""},
      {R"({"a":"x","n":1.0})", ""},
      {R"({"a":"x","n":18446744073709551616})", ""},
      {R"({"a":"x","n":18446744073709551615})", "x||18446744073709551615"},
      {R"({"a":"x","n":nul})", ""},
      {R"({"a":"x","n":1e999})", ""},
      {R"({"a":"x","k":)" + deep_128 + "}", "x||-"},
      {R"({"a":"x","k":)" + deep_129 + "}", ""},
      {R"({"a":"x",})", ""},
      {R"({"a":"x","b":["p",]})", ""},
      {R"({"a":"x","b":[,"p"]})", ""},
      {R"({"a":"x""b":[]})", ""},
      {R"({"a" "x"})", ""},
      {R"({a:"x"})", ""},
      {R"({"a":"x"} x)", ""},
      {R"({"a":"x"}{})", ""},
      {R"({"a":"x")", ""},
      {R"({"a":"x)", ""},
      {"{\"a\":\"x\ty\"}", ""},
      {"{\"a\":\"\xC3\"}", ""},
      {"{\"a\":\"\xED\xA0\x80\"}", ""},
      {R"({"a":"\ud800"})", ""},
      {R"({"a":"\x"})", ""},
      {"\xEF\xBB\xBF{\"a\":\"x\"}", ""},
      {"[]", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(shape_from_tree(text), want) << text;
    EXPECT_EQ(shape_from_text(text), want) << text;
  }
}

// Both layouts keep members in insertion order, and the pretty one indents by two spaces while
// leaving empty containers on one line. 3.0 keeps its fraction so that it reads back as a Float.
TEST(JsonWrite, PrettyAndCompactLayouts) {
  json::ordered_json j = json::ordered_json::object();
  j["b"] = json::ordered_json::array();
  j["a"] = json::ordered_json::object();
  j["c"] = {1, -2, 2.5, 3.0, nullptr, true};
  // Indexing a null value turns it into an object, so "d" needs no setup.
  j["d"]["x"] = "\xE4\xB8\xAD\"\n";
  EXPECT_EQ(json::to_pretty(j),
            "{\n"
            "  \"b\": [],\n"
            "  \"a\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    -2,\n"
            "    2.5,\n"
            "    3.0,\n"
            "    null,\n"
            "    true\n"
            "  ],\n"
            "  \"d\": {\n"
            "    \"x\": \"\xE4\xB8\xAD\\\"\\n\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(json::to_compact(j), "{\"b\":[],\"a\":{},\"c\":[1,-2,2.5,3.0,null,true],\"d\":{\"x\":\"\xE4\xB8\xAD\\\"\\n\"}}");
  // The literal is split because "\xFFb" would be read as one long hex escape. The invalid byte is
  // written as U+FFFD, so the output is valid UTF-8.
  EXPECT_EQ(json::to_compact(json::ordered_json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
}

// The list writer gives to_compact's bytes for every kind of string a file name can be: plain,
// escaped, multi-byte, and not UTF-8 at all (repaired the same way).
TEST(JsonWrite, StringListsAreWrittenAsToCompactWritesThem) {
  const std::vector<std::string> cases[] = {
      {},
      {""},
      {"src/main.cpp", "docs/a b.md", "~tilde/^caret|pipe{}[]"},
      {"say \"hi\"", "back\\slash", "tab\there", "line\nbreak", "\r\b\f", std::string("nul\0in", 6)},
      {"\x01\x1F", "del\x7F", "/slash/"},
      {"中文/文件.txt", "emoji \xF0\x9F\x98\x80", "é\xC3\xA9"},
      {"lone \xFF", "cut \xE4\xB8", "overlong \xC0\xAF", "surrogate \xED\xA0\x80", "past max \xF4\x90\x80\x80"},
      {"ok", "bad\xFE\"quote\"", "ok again"},
  };
  for (const std::vector<std::string>& items : cases) {
    // The expected text comes from the general writer, so the faster-looking list form has no
    // rules of its own.
    const std::string want = json::to_compact(json::ordered_json(items));
    EXPECT_EQ(json::to_compact_strings(items), want) << want;
    std::string appended = "[";
    for (const std::string& item : items) {
      // A length above 1 means an item was already written after the bracket. This holds even
      // after an empty string, which adds its two quotes.
      if (appended.size() > 1) appended += ',';
      json::append_compact_string(appended, item);
    }
    EXPECT_EQ(appended + "]", want);
  }
  // Compares with a fixed text as well, so that both writers changing together would still be
  // noticed.
  EXPECT_EQ(json::to_compact_strings({"a\"b", "c\xFF"}), "[\"a\\\"b\",\"c\xEF\xBF\xBD\"]");
}

// Goes to the library type and back, watching number kinds and repeated keys, which the two
// representations treat differently.
TEST(JsonConvert, ToAndFromNlohmann) {
  json::Value v = parse_ok(R"({"k":1,"n":-3,"f":2.5,"s":"x","a":[null,true],"k":{"z":0}})");
  json::ordered_json j = json::to_nlohmann(v);
  // The later member wins and keeps the place of the first.
  EXPECT_EQ(json::to_compact(j), R"({"k":{"z":0},"n":-3,"f":2.5,"s":"x","a":[null,true]})");
  // is_number_integer is true for signed and unsigned numbers alike; is_number_unsigned is the
  // narrower test and shows that 0 was stored as unsigned.
  EXPECT_TRUE(j["n"].is_number_integer());
  EXPECT_TRUE(j["k"]["z"].is_number_unsigned());

  json::Value back = json::from_nlohmann(j);
  ASSERT_TRUE(back.is_object());
  // The text has six members, but the two "k" became one in the conversion, so five come back.
  ASSERT_EQ(back.members().size(), 5u);
  EXPECT_EQ(back.members()[0].key, "k");
  EXPECT_TRUE(back.find("n")->is_integer());
  EXPECT_TRUE(back.find("n")->negative());
  EXPECT_EQ(back.find("n")->int_value(), -3);
  EXPECT_TRUE(back.find("f")->is_float());
  EXPECT_EQ(back.find("s")->str(), "x");
  EXPECT_TRUE(back.find("a")->items()[0].is_null());
  // A non-negative signed value is held as unsigned, like a parsed one.
  json::Value seven = json::from_nlohmann(json::ordered_json(int64_t{7}));
  EXPECT_FALSE(seven.negative());
  EXPECT_EQ(seven.uint_value(), 7u);
  // Both ends of the integer range survive the round trip, which they could not do by way of a
  // double.
  EXPECT_EQ(json::to_compact(json::to_nlohmann(parse_ok(R"([18446744073709551615,-9223372036854775808])"))),
            "[18446744073709551615,-9223372036854775808]");
}

}  // namespace
