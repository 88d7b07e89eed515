/*
 * Converts between the library's own Value tree and nlohmann's ordered_json, one function for each
 * direction. Both recurse into arrays and objects, so call depth follows nesting depth. Items and
 * members are added in the order they are walked.
 */
#include "core/json.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quelt_lib::core::json {

ordered_json to_nlohmann(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.bool_value();
    case Kind::Integer:
      // The sign picks the accessor: a value above INT64_MAX fits only the unsigned one, and
      // nlohmann keeps the two as different number types.
      if (v.negative()) return v.int_value();
      return v.uint_value();
    case Kind::Float: return v.number();
    case Kind::String: return v.str();
    case Kind::Array: {
      ordered_json a = ordered_json::array();
      for (const Value& item : v.items()) a.push_back(to_nlohmann(item));
      return a;
    }
    case Kind::Object: {
      ordered_json o = ordered_json::object();
      // A repeated key keeps its first place but takes the last value: a=1, b=2, a=3 becomes a=3,
      // b=2.
      for (const Member& m : v.members()) o[m.key] = to_nlohmann(m.value);
      return o;
    }
  }
  return nullptr;
}

Value from_nlohmann(const ordered_json& j) {
  using T = ordered_json::value_t;
  switch (j.type()) {
    case T::boolean: return Value::boolean(j.get<bool>());
    case T::number_integer: return Value::integer(j.get<int64_t>());
    case T::number_unsigned: return Value::unsigned_integer(j.get<uint64_t>());
    case T::number_float: return Value::floating(j.get<double>());
    case T::string: return Value::string(j.get<std::string>());
    case T::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& item : j) items.push_back(from_nlohmann(item));
      return Value::array(std::move(items));
    }
    case T::object: {
      std::vector<Member> members;
      members.reserve(j.size());
      for (const auto& [key, value] : j.items()) members.push_back(Member{key, from_nlohmann(value), {}});
      return Value::object(std::move(members));
    }
    // JSON text has no binary type, so bytes 0x00 0xFF become the array [0,255]; converting back
    // gives an array, not binary.
    case T::binary: {
      std::vector<Value> items;
      for (uint8_t b : j.get_binary()) items.push_back(Value::unsigned_integer(b));
      return Value::array(std::move(items));
    }
    case T::null:
    case T::discarded: break;
  }
  return Value::null();
}

}  // namespace quelt_lib::core::json
