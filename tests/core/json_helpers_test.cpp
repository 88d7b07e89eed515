// The lenient member getters (other programs' documents never make them throw) and the writers' helpers.
#include <gtest/gtest.h>

#include "core/json.hpp"

namespace {

using namespace quelt_lib::core::json;

// A text that does not parse marks the test as failed but still returns a default Value, so the
// caller has something to look at.
Value parsed(std::string_view text) {
  quelt_lib::core::Result<Value> v = parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : Value();
}

TEST(LenientMembers, EachGetterTakesOnlyItsOwnType) {
  const Value doc = parsed(R"({"s":"x","b":true,"u":7,"neg":-3,"f":2.5,"o":{"k":1},"a":[1],"n":null,
                              "big":18446744073709551615})");
  // The flags tell which typed getters must find a value under the key; the others have to answer
  // with null or an empty optional.
  struct Row {
    const char* key;
    bool string, boolean, unsigned_int, number, object, array;
  };
  // An unsigned integer also counts as a number, but -3 and 2.5 are numbers only. `big` is 2^64 -
  // 1, the largest value that still fits the unsigned getter.
  const Row rows[] = {
      {"s", true, false, false, false, false, false},
      {"b", false, true, false, false, false, false},
      {"u", false, false, true, true, false, false},
      {"neg", false, false, false, true, false, false},
      {"f", false, false, false, true, false, false},
      {"o", false, false, false, false, true, false},
      {"a", false, false, false, false, false, true},
      {"n", false, false, false, false, false, false},
      {"big", false, false, true, true, false, false},
      {"missing", false, false, false, false, false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(string_member(doc, r.key) != nullptr, r.string) << r.key;
    EXPECT_EQ(bool_member(doc, r.key).has_value(), r.boolean) << r.key;
    EXPECT_EQ(unsigned_member(doc, r.key).has_value(), r.unsigned_int) << r.key;
    EXPECT_EQ(number_member(doc, r.key).has_value(), r.number) << r.key;
    EXPECT_EQ(object_member(doc, r.key) != nullptr, r.object) << r.key;
    EXPECT_EQ(array_member(doc, r.key) != nullptr, r.array) << r.key;
    // member asks only whether the key exists, so `n` is found here although its null satisfies
    // none of the typed getters.
    EXPECT_EQ(member(doc, r.key) != nullptr, std::string_view(r.key) != "missing") << r.key;
  }
  EXPECT_EQ(*string_member(doc, "s"), "x");
  EXPECT_EQ(bool_member(doc, "b"), true);
  EXPECT_EQ(unsigned_member(doc, "big"), UINT64_MAX);
  EXPECT_EQ(number_member(doc, "neg"), -3.0);
  EXPECT_EQ(object_member(doc, "o")->members().size(), 1u);
}

TEST(LenientMembers, NonObjectsHaveNoMembers) {
  // The array holds an object that does have an `s`, which shows that the getters do not look
  // inside elements.
  for (const char* text : {"null", "1", "\"s\"", "[{\"s\":\"x\"}]", "true"}) {
    const Value v = parsed(text);
    EXPECT_EQ(member(v, "s"), nullptr) << text;
    EXPECT_EQ(string_member(v, "s"), nullptr) << text;
    EXPECT_EQ(bool_member(v, "s"), std::nullopt) << text;
  }
}

TEST(LenientMembers, ARepeatedKeyReadsTheLastMember) {
  const Value doc = parsed(R"({"k":"first","k":2})");
  // The last member alone decides: its value is 2, so the string getter finds nothing instead of
  // going back to "first".
  EXPECT_EQ(string_member(doc, "k"), nullptr);
  EXPECT_EQ(unsigned_member(doc, "k"), 2u);
}

TEST(SortedKeys, EveryObjectAtEveryDepthInByteOrder) {
  const ordered_json in = ordered_json::parse(
      R"({"b":1,"a":{"z":[{"y":1,"x":2}],"B":null},"\u00e9":true,"Z":"s","":0})");
  // Bytes decide the order: the empty key, then Z (0x5A), a (0x61), b, and é last because its
  // UTF-8 form starts with 0xC3. The object inside the array is sorted as well.
  const std::string want = "{\"\":0,\"Z\":\"s\",\"a\":{\"B\":null,\"z\":[{\"x\":2,\"y\":1}]},\"b\":1,\"\xC3\xA9\":true}";
  EXPECT_EQ(to_compact(sorted_keys(in)), want);
  // The order nlohmann's plain json (a std::map) gives, which phone messages were built with.
  EXPECT_EQ(to_compact(ordered_json(nlohmann::json(in))), want);
  // A value that is no object or array passes through unchanged.
  EXPECT_EQ(sorted_keys(ordered_json(3.5)), ordered_json(3.5));
}

TEST(NullableWriters, AbsentAndNonFiniteAreNull) {
  EXPECT_EQ(to_compact(or_null(std::optional<std::string>("x"))), R"("x")");
  EXPECT_EQ(to_compact(or_null(std::optional<uint64_t>())), "null");
  EXPECT_EQ(to_compact(finite_or_null(2.5)), "2.5");
  // JSON has no notation for NaN or infinity, so they are written the same way as an absent
  // number.
  for (std::optional<double> d : {std::optional<double>(), std::optional<double>(NAN), std::optional<double>(INFINITY)}) {
    EXPECT_EQ(finite_or_null(d), ordered_json(nullptr));
  }
}

}  // namespace
