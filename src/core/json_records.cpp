/*
 * Turns parsed Values into C++ data under two policies. The `*_member` lookups are lenient: a
 * missing key or a value of the wrong kind comes back as null, nullopt or an empty string, and
 * nothing is thrown. The `read_*` functions are strict: a mismatch goes through invalid_type or
 * invalid_value to fail_at, which throws a ReadError that says what was found, what was wanted
 * and, if known, where. On top of those, read_variant, RecordReader and read_record_or_sequence
 * check the names and fields of a whole record.
 */
#include "core/json.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/detail/json_number.hpp"
#include "core/text.hpp"

namespace quelt_lib::core::json {

using detail::float_text;

namespace {

// A string as the messages quote it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t k = 0; k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    // Inside this switch `continue` moves on to the next character, while `break` only leaves the
    // switch for the checks below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    char buf[16];
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else if (c == 0xC2 && k + 1 < s.size() && static_cast<unsigned char>(s[k + 1]) < 0xA0) {
      // C1 control characters (U+0080..U+009F).
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[k + 1]));
      out += buf;
      ++k;
    } else {
      // Other bytes from 0x80 up are copied one by one, so a multi-byte character passes through
      // unchanged.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Words the tail of the unknown-variant message by count: two names give "expected `a` or `b`",
// three give "expected one of `a`, `b`, `c`".
std::string expected_one_of(std::initializer_list<std::string_view> names) {
  std::string out;
  const size_t n = names.size();
  if (n == 0) return "there are no variants";
  if (n <= 2) {
    out = "expected ";
    size_t k = 0;
    for (std::string_view name : names) {
      if (k++ == 1) out += " or ";
      out += "`" + std::string(name) + "`";
    }
    return out;
  }
  out = "expected one of ";
  size_t k = 0;
  for (std::string_view name : names) {
    if (k++ > 0) out += ", ";
    out += "`" + std::string(name) + "`";
  }
  return out;
}

// The sign is tested before the magnitude, because uint_value is meaningful only for a
// non-negative integer. `max` must fit in T, or the cast would drop bits. For u8, 256 is an
// invalid value, while a float is an invalid type.
template <class T>
T read_unsigned(const Value& v, std::string_view wanted, uint64_t max) {
  if (!v.is_integer()) invalid_type(v, wanted);
  if (v.negative() || v.uint_value() > max) invalid_value(v, wanted);
  return static_cast<T>(v.uint_value());
}

// A Value holds negatives as int64 and the rest as uint64, so each half is compared in its own
// type. For i64, 9223372036854775808 is refused by the upper check without ever being converted to
// a signed number.
template <class T>
T read_signed(const Value& v, std::string_view wanted, int64_t min, int64_t max) {
  if (!v.is_integer()) invalid_type(v, wanted);
  if (v.negative()) {
    if (v.int_value() < min) invalid_value(v, wanted);
    return static_cast<T>(v.int_value());
  }
  if (v.uint_value() > static_cast<uint64_t>(max)) invalid_value(v, wanted);
  return static_cast<T>(v.uint_value());
}

}  // namespace

// ---- Reading other programs' data ------------------------------------------------------------

const Value* member(const Value& object, std::string_view key) {
  // With duplicate keys, find picks the last one, and the lenient lookups below inherit that.
  return object.is_object() ? object.find(key) : nullptr;
}

// The result points into `object`, so it is good only while that value lives unchanged.
const std::string* string_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v != nullptr && v->is_string() ? &v->str() : nullptr;
}

// An absent member, one of another kind and a blank string all give "", so a caller cannot tell
// them apart.
std::string trimmed_string_member(const Value& object, std::string_view key) {
  const std::string* s = string_member(object, key);
  return s ? std::string(text::trim(*s)) : std::string();
}

// nullopt keeps an absent or mistyped member distinct from a real false.
std::optional<bool> bool_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->bool_value();
}

std::optional<uint64_t> unsigned_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || !v->is_integer() || v->negative()) return std::nullopt;
  return v->uint_value();
}

// Integers are accepted too and converted to double, which may round those beyond 2^53.
std::optional<double> number_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->number();
}

const Value* object_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const Value* array_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

// ---- Reading records --------------------------------------------------------------------------

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.bool_value() ? "boolean `true`" : "boolean `false`";
    case Kind::Integer:
      // Each sign prints from the field that holds it, so 18446744073709551615 appears in full.
      return "integer `" + (v.negative() ? std::to_string(v.int_value()) : std::to_string(v.uint_value())) + "`";
    case Kind::Float: return "floating point `" + float_text(v.number()) + "`";
    case Kind::String: return "string " + debug_quoted(v.str());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

// Each path ends in a throw. The readers rely on this: after a failed check they must not go on to
// read the value.
void fail_at(Position pos, std::string message) {
  if (pos.known()) {
    message += " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
  }
  throw ReadError(message);
}

// For a value of the wrong kind; invalid_value is for the right kind with an unacceptable content,
// such as 300 for a u8.
void invalid_type(const Value& v, std::string_view wanted) {
  fail_at(v.pos(), "invalid type: " + describe(v) + ", expected " + std::string(wanted));
}

void invalid_value(const Value& v, std::string_view wanted) {
  fail_at(v.pos(), "invalid value: " + describe(v) + ", expected " + std::string(wanted));
}

// The first item that is not a string fails the whole list, and the error carries that item's
// position.
std::vector<std::string> read_string_list(const Value& v) {
  std::vector<std::string> out;
  for (const Value& item : read_array(v)) out.push_back(read_string(item));
  return out;
}

std::vector<std::vector<std::string>> read_string_lists(const Value& v) {
  std::vector<std::vector<std::string>> out;
  for (const Value& item : read_array(v)) out.push_back(read_string_list(item));
  return out;
}

std::string read_string(const Value& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.str();
}

bool read_bool(const Value& v) {
  if (!v.is_bool()) invalid_type(v, "a boolean");
  return v.bool_value();
}

uint8_t read_u8(const Value& v) { return read_unsigned<uint8_t>(v, "u8", UINT8_MAX); }
uint16_t read_u16(const Value& v) { return read_unsigned<uint16_t>(v, "u16", UINT16_MAX); }
uint32_t read_u32(const Value& v) { return read_unsigned<uint32_t>(v, "u32", UINT32_MAX); }
// No uint64 exceeds this maximum, so only a negative or non-integer value is refused.
uint64_t read_u64(const Value& v) { return read_unsigned<uint64_t>(v, "u64", UINT64_MAX); }
int32_t read_i32(const Value& v) { return read_signed<int32_t>(v, "i32", INT32_MIN, INT32_MAX); }
int64_t read_i64(const Value& v) { return read_signed<int64_t>(v, "i64", INT64_MIN, INT64_MAX); }

double read_f64(const Value& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  return v.number();
}

// The reference belongs to `v`, so `v` must outlive any loop over it.
const std::vector<Value>& read_array(const Value& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  return v.items();
}

// Hands out the members as stored, duplicates included, unlike find.
const std::vector<Member>& read_map(const Value& v) {
  if (!v.is_object()) invalid_type(v, "a map");
  return v.members();
}

// Accepts a variant without data in two forms, "name" or {"name": null}, and returns the name.
std::string read_variant(const Value& v, std::initializer_list<std::string_view> names,
                         std::string_view wanted) {
  std::string name;
  Position where;
  const Value* payload = nullptr;  // the member's value in the object form; must be null
  if (v.is_string()) {
    name = v.str();
    where = v.pos();
  } else if (v.is_object()) {
    if (v.members().size() != 1) invalid_value(v, "map with a single key");
    name = v.members()[0].key;
    where = v.members()[0].key_pos;
    payload = &v.members()[0].value;
  } else {
    invalid_type(v, wanted);
  }
  // The name is matched before the payload is judged, so {"nope": 1} is reported as an unknown
  // variant and not as a bad payload.
  for (std::string_view candidate : names) {
    if (candidate != name) continue;
    if (payload && !payload->is_null()) invalid_type(*payload, "unit variant");
    return name;
  }
  fail_at(where, "unknown variant `" + name + "`, " + expected_one_of(names));
}

RecordReader::RecordReader(const Value& v, std::string_view wanted) : v_(v) {
  if (!v.is_object()) invalid_type(v, wanted);
}

// Reports the first missing key in the order of `keys`, at the position of the whole value, as an
// absent member has none. It consults the recorded keys, so it belongs after the fields have been
// read.
void RecordReader::require(std::initializer_list<std::string_view> keys) const {
  for (std::string_view key : keys) {
    if (!seen(key)) fail_at(v_.pos(), "missing field `" + std::string(key) + "`");
  }
}

// seen_ holds pointers, so the key strings behind them must still be alive here.
bool RecordReader::seen(std::string_view key) const {
  for (const std::string* s : seen_) {
    if (*s == key) return true;
  }
  return false;
}

// Takes a record as an object or as an array whose items match `keys` by position. The first
// `required` keys are mandatory. With keys a, b, c and `required` 2, [1,2] visits a and b, while
// {"a":1,"c":3} visits both members and then fails on the missing b. `visit` may therefore have
// run before a throw, leaving a half-filled target.
void read_record_or_sequence(const Value& v, std::string_view wanted, std::initializer_list<std::string_view> keys,
                             size_t required, bool denyUnknown,
                             const std::function<void(std::string_view key, const Value& value)>& visit) {
  if (v.is_array()) {
    const size_t n = v.items().size();
    if (n < required || n > keys.size()) {
      fail_at(v.pos(), "invalid length " + std::to_string(n) + ", expected " + std::string(wanted) + " with " +
                           std::to_string(keys.size()) + " elements");
    }
    size_t i = 0;
    for (std::string_view key : keys) {
      // A shorter array leaves the trailing optional keys unvisited.
      if (i == n) break;
      visit(key, v.items()[i++]);
    }
    return;
  }
  if (!v.is_object()) invalid_type(v, wanted);
  std::vector<std::string_view> seen;
  for (const Member& m : v.members()) {
    bool known = false;
    for (std::string_view k : keys) known = known || k == m.key;
    if (!known) {
      // Ignored members skip the duplicate check as well, so a repeated unknown key passes.
      if (!denyUnknown) continue;
      std::string expected;
      size_t i = 0;
      for (std::string_view k : keys) {
        if (i > 0) expected += (i + 1 == keys.size() && keys.size() == 2) ? " or " : ", ";
        expected += "`" + std::string(k) + "`";
        ++i;
      }
      fail_at(m.key_pos, "unknown field `" + m.key + "`, expected " + (keys.size() > 2 ? "one of " : "") + expected);
    }
    // Unlike find, which lets the last one win, a repeated known key is an error, so `visit` runs
    // at most once per key.
    for (std::string_view s : seen) {
      if (s == m.key) fail_at(m.key_pos, "duplicate field `" + m.key + "`");
    }
    seen.push_back(m.key);
    visit(m.key, m.value);
  }
  size_t i = 0;
  for (std::string_view k : keys) {
    // The keys from here on are optional; with `required` 0 nothing is checked.
    if (i++ == required) break;
    bool found = false;
    for (std::string_view s : seen) found = found || s == k;
    if (!found) fail_at(v.pos(), "missing field `" + std::string(k) + "`");
  }
}

}  // namespace quelt_lib::core::json
