/*
 * Checks the table-driven JSON reading and writing of structs: a Record lists a struct's fields
 * with their keys, codecs and presence rules, and the same table drives parse, write, the direct
 * text reader and the compact writer. The tests mostly compare two routes to one result, such as
 * text read through a tree against text read straight, or the compact writer's bytes against
 * to_compact of the written value. Error texts are pinned to the exact wording and column. Further
 * tables cover a context passed along on writing and records that can also be given as arrays.
 */
#include "core/json_fields.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace json = quelt_lib::core::json;

namespace {

enum class Colour { Red, Blue };

// Only the two listed names get past read_variant; `green` ends in the "unknown variant" error
// expected below. That is why the fallthrough can return Blue without a second comparison.
Colour read_colour(const json::Value& v) {
  if (json::read_variant(v, {"red", "blue"}) == "red") return Colour::Red;
  return Colour::Blue;
}
// Must give back the same names read_colour accepts, since ColourCodec pairs the two and the round
// trips depend on it.
std::string_view colour_name(Colour c) { return c == Colour::Red ? "red" : "blue"; }
using ColourCodec = json::Via<read_colour, colour_name>;

// Serves as a nested record: `name` is required, while a missing `sizes` reads as an empty list
// and is written as `[]`.
struct Inner {
  std::string name;
  std::vector<uint64_t> sizes;
};

// The member initialisers are what a missing optional key leaves behind: `{"port":1,"id":"a"}`
// comes out with colour red and `on` false. Between them the members cover the plain, optional,
// list, map, enum and nested-record cases.
struct Outer {
  std::string id;
  uint16_t port = 0;
  std::optional<std::string> note;      // null when absent
  std::optional<std::string> label;     // left out when absent
  std::vector<std::string> tags;        // left out when empty
  Colour colour = Colour::Red;
  std::optional<Colour> was;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  std::map<std::string, double> prices;
  bool on = false;
};

// Has to be defined ahead of kOuter, which names this object as a template argument in RecordOf.
const json::Record<Inner> kInner{"struct Inner",
                                 {
                                     json::field<&Inner::name>("name", json::Presence::Required),
                                     json::field<&Inner::sizes>("sizes"),
                                 }};

// The order of the entries is the order of the written keys, whatever order the input had.
// Presence decides what an absent value does: Required makes reading fail, Omitted drops the key
// on writing, and the default writes the empty value, such as null for `note` or `[]` for
// `inners`.
const json::Record<Outer> kOuter{
    "struct Outer",
    {
        json::field<&Outer::id>("id", json::Presence::Required),
        json::field<&Outer::port>("port", json::Presence::Required),
        json::field<&Outer::note>("note"),
        json::field<&Outer::label>("label", json::Presence::Omitted),
        json::field<&Outer::tags>("tags", json::Presence::Omitted),
        json::field<&Outer::colour, ColourCodec>("colour"),
        json::field<&Outer::was, json::Nullable<ColourCodec>>("was", json::Presence::Omitted),
        json::field<&Outer::inner, json::Nullable<json::RecordOf<kInner>>>("inner", json::Presence::Omitted),
        json::field<&Outer::inners, json::ListOf<json::RecordOf<kInner>>>("inners"),
        json::field<&Outer::prices>("prices"),
        json::field<&Outer::on>("on"),
    }};

// Gives an empty string when the text parses, so a case that unexpectedly succeeds fails the
// comparison with its non-empty message.
std::string read_error(std::string_view text) {
  auto r = kOuter.parse(text);
  return r.ok() ? "" : r.error();
}

// A failed parse is recorded with its error and yields an empty string, so the result is not
// dereferenced and the calling test goes on to its other inputs.
std::string round_trip(std::string_view text) {
  auto r = kOuter.parse(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? json::to_compact(kOuter.write(*r)) : "";
}

TEST(JsonFields, WritesEveryFieldInTableOrderAndLeavesOutOnlyTheOmittedWhenAbsent) {
  // `port` comes first in the input but second in the output. The absent `label`, `tags`, `was`
  // and `inner` vanish, while the absent `note` stays as null.
  EXPECT_EQ(round_trip(R"({"port":1,"id":"a"})"),
            R"({"id":"a","port":1,"note":null,"colour":"red","inners":[],"prices":{},"on":false})");
  // With all fields present nothing is dropped. The one addition is `"sizes":[]` for the inner
  // record `j`, whose input had no such key.
  EXPECT_EQ(round_trip(R"({"id":"a","port":2,"note":"n","label":"l","tags":["x","y"],"colour":"blue","was":"red",)"
                       R"("inner":{"name":"i","sizes":[3]},"inners":[{"name":"j"}],"prices":{"m":1.5},"on":true})"),
            R"({"id":"a","port":2,"note":"n","label":"l","tags":["x","y"],"colour":"blue","was":"red",)"
            R"("inner":{"name":"i","sizes":[3]},"inners":[{"name":"j","sizes":[]}],"prices":{"m":1.5},"on":true})");
  // null reads as absent; other keys are skipped; a map's repeated key lets the later entry win.
  EXPECT_EQ(round_trip(R"({"id":"a","port":3,"note":null,"was":null,"inner":null,"x":{"y":[]},"prices":{"m":1,"m":2}})"),
            R"({"id":"a","port":3,"note":null,"colour":"red","inners":[],"prices":{"m":2.0},"on":false})");
}

TEST(JsonFields, ReadErrorsAreWordedAsTheRecordReaderWordsThem) {
  // Columns count from 1 and point at the last character consumed. In `{"id":"a","port":70000}`
  // the number fills columns 18 to 22, so the range error says 22. A duplicate is reported at the
  // closing quote of the second key, and a missing field at the closing brace of its own object,
  // which for `inner` is column 29.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "invalid type: sequence, expected struct Outer at line 1 column 2"},
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"port":1})", "missing field `id` at line 1 column 10"},
      {R"({"id":"a"})", "missing field `port` at line 1 column 10"},
      {R"({"id":"a","id":"b","port":1})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 22"},
      {R"({"id":1,"port":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"id":"a","port":1,"tags":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 29"},
      {R"({"id":"a","port":1,"colour":"green"})",
       "unknown variant `green`, expected `red` or `blue` at line 1 column 35"},
      {R"({"id":"a","port":1,"inner":{}})", "missing field `name` at line 1 column 29"},
      {R"({"id":"a","port":1,"inners":[{"name":"a","sizes":[-1]}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 52"},
      {R"({"id":"a","port":1,"prices":[]})", "invalid type: sequence, expected a map at line 1 column 30"},
      {R"({"id":"a","port":1,"note":"n","note":null})", "duplicate field `note` at line 1 column 36"},
      {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

// The tree reader is the reference here: both readers must agree on whether a text is accepted,
// then on the value or on the error text. The inputs mix extra white space, skipped keys, repeated
// map keys, nested faults and text after the end.
TEST(JsonFields, StraightFromTheTextReadsWhatTheTreeReadsAndWordsFaultsTheSame) {
  const std::vector<std::string> texts = {
      R"({"port":1,"id":"a"})",
      R"( { "id" : "a" , "port" : 2 , "note" : "n" , "tags" : [ "x" ] , "was" : null , "z" : [1,{"q":2}] } )",
      R"({"id":"a","port":1,"inner":{"name":"i","sizes":[1,2]},"inners":[{"name":"j"},{"name":"k","sizes":[]}]})",
      R"({"id":"a","port":1,"prices":{"m":1,"m":2.5},"colour":{"blue":null}})",
      R"({"id":"a","port":1,"id":"b"})",
      R"({"id":"a"})",
      R"({"id":"a","port":1,"inner":{"sizes":[]}})",
      R"({"id":"a","port":1,"tags":["x",1]})",
      R"({"id":"a","port":1} x)",
      R"({"id":"a","port":1,})",
  };
  for (const std::string& text : texts) {
    auto tree = kOuter.parse(text);
    auto straight = kOuter.parse_straight(text);
    ASSERT_EQ(tree.ok(), straight.ok()) << text;
    if (tree.ok()) {
      // Read from the text itself, not through the tree it falls back to.
      std::optional<Outer> direct = json::read_straight<Outer>(text, [](json::Cursor& c) {
        // read_from fills an object it is handed, so each read starts from a fresh Outer whose
        // initialisers stand in for the absent keys.
        Outer out;
        kOuter.read_from(c, out);
        return out;
      });
      ASSERT_TRUE(direct.has_value()) << text;
      // Outer has no equality operator, so the two values are compared through their written form.
      EXPECT_EQ(json::to_compact(kOuter.write(*direct)), json::to_compact(kOuter.write(*tree))) << text;
    } else {
      EXPECT_EQ(straight.error(), tree.error()) << text;
    }
  }
}

// A write context reaches codecs that take it, through lists and nested tables, and a codec's put
// may add keys beside its own in their place.
enum class Form { Plain, Hidden };

// Only writing is replaced; reading stays with the string codec it derives from. The extra Form
// parameter is the context that Record<Key, Form> and Record<Keys, Form> pass on.
struct HiddenCodec : json::Codec<std::string> {
  static void put(json::ordered_json& out, const std::string& key, const std::string& v, Form form) {
    if (form == Form::Plain) {
      out[key] = v;
      return;
    }
    // Hides the text but still tells whether there was one: "s1" becomes
    // `"secret":"","secretSet":true`, and an empty secret gives false. ordered_json keeps
    // insertion order, so the extra key lands right behind its own.
    out[key] = "";
    out[key + "Set"] = !v.empty();
  }
};

struct Key {
  std::string name;
  std::string secret;
};
struct Keys {
  std::vector<Key> keys;
  std::string secret;
  Inner inner;
};

// The second template argument makes Form part of writing this record; `name` uses a codec without
// it and comes out the same in both forms.
const json::Record<Key, Form> kKey{"struct Key",
                                   {
                                       json::field<&Key::name>("name"),
                                       json::field<&Key::secret, HiddenCodec>("secret"),
                                   }};
// Mixes a nested table that takes the Form with one that does not: kInner is a plain Record and is
// written without the context.
const json::Record<Keys, Form> kKeys{"struct Keys",
                                     {
                                         json::field<&Keys::keys, json::ListOf<json::RecordOf<kKey>>>("keys"),
                                         json::field<&Keys::secret, HiddenCodec>("secret"),
                                         json::field<&Keys::inner, json::RecordOf<kInner>>("inner"),
                                     }};

TEST(JsonFields, AWriteContextReachesEveryCodecThatTakesIt) {
  // One secret inside the list is filled and one is empty, so both values of `secretSet` appear,
  // and the top-level secret shows the context at the outer level too.
  Keys k{{{"a", "s1"}, {"b", ""}}, "top", {"i", {1}}};
  EXPECT_EQ(json::to_compact(kKeys.write(k, Form::Plain)),
            R"({"keys":[{"name":"a","secret":"s1"},{"name":"b","secret":""}],"secret":"top",)"
            R"("inner":{"name":"i","sizes":[1]}})");
  EXPECT_EQ(json::to_compact(kKeys.write(k, Form::Hidden)),
            R"({"keys":[{"name":"a","secret":"","secretSet":true},{"name":"b","secret":"","secretSet":false}],)"
            R"("secret":"","secretSet":true,"inner":{"name":"i","sizes":[1]}})");
}

TEST(JsonFields, TheCompactWriterWritesTheBytesToCompactWritesForTheValue) {
  // The second text gathers the values where two writers could differ: escapes and a control
  // character, a surrogate pair, the largest u64, negative zero and a large exponent. The price
  // keys arrive as b, a, c and leave the std::map sorted.
  const std::vector<std::string> texts = {
      R"({"port":1,"id":"a"})",
      R"({"id":"q\"\\\u0001é\ud83d\ude00","port":65535,"note":"n","label":"\n","tags":["x",""],"colour":"blue",)"
      R"("was":"red","inner":{"name":"i","sizes":[0,18446744073709551615]},"inners":[{"name":"j"}],)"
      R"("prices":{"b":1.5,"a":-0.0,"c":1e300},"on":true})",
  };
  for (const std::string& text : texts) {
    auto r = kOuter.parse(text);
    ASSERT_TRUE(r.ok()) << text;
    std::string compact;
    kOuter.append_compact(compact, *r);
    EXPECT_EQ(compact, json::to_compact(kOuter.write(*r))) << text;
  }
  Keys k{{{"a", "s1"}}, "top", {"i", {}}};
  for (Form form : {Form::Plain, Form::Hidden}) {
    std::string compact;
    kKeys.append_compact(compact, k, form);
    EXPECT_EQ(compact, json::to_compact(kKeys.write(k, form)));
  }
}

struct Counted {
  std::string name;
  uint32_t count = 0;
  bool flag = false;
};

// AlsoSequence lets the record be read from an array whose values follow the table order. With the
// argument 1, a single element is enough and the rest keep their defaults.
const json::Record<Counted> kCounted{"struct Counted",
                                     {
                                         json::field<&Counted::name>("name", json::Presence::Required),
                                         json::field<&Counted::count>("count", json::Presence::Omitted),
                                         json::field<&Counted::flag>("flag", json::Presence::Omitted),
                                     },
                                     json::AlsoSequence{1}};

TEST(JsonFields, ATableMayAlsoReadAnArrayOfItsValuesAndLeaveOutZeroes) {
  // One to three elements are accepted; zero or four are refused with the full count of 3 in the
  // message. Omitted also drops a zero count and a false flag that the input spelled out, and
  // writing yields an object even when an array was read.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(["a"])", R"({"name":"a"})"},
      {R"(["a",2,true])", R"({"name":"a","count":2,"flag":true})"},
      {R"({"name":"a","count":0,"flag":false})", R"({"name":"a"})"},
      {"[]", "invalid length 0, expected struct Counted with 3 elements at line 1 column 2"},
      {R"(["a",1,true,4])", "invalid length 4, expected struct Counted with 3 elements at line 1 column 14"},
      {R"(["a","b"])", "invalid type: string \"b\", expected u32 at line 1 column 8"},
      {"7", "invalid type: integer `7`, expected struct Counted at line 1 column 1"},
  };
  for (const auto& [text, want] : cases) {
    auto r = kCounted.parse(text);
    EXPECT_EQ(r.ok() ? json::to_compact(kCounted.write(*r)) : r.error(), want) << text;
  }
}

}  // namespace
