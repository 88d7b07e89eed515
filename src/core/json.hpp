// Strict JSON: our own reader (duplicates kept, integers and floats apart, positions, depth limit,
// error texts in the reader's fixed forms) and the two writers. Output values are nlohmann's
// ordered_json so that members come out in the order they were added.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace quelt_lib::core::json {

using ordered_json = nlohmann::ordered_json;

// 1-based line and column of the last byte of a value in its source text; line 0 = not from text.
struct Position {
  uint32_t line = 0;
  uint32_t column = 0;
  bool known() const { return line != 0; }
};

enum class Kind { Null, Bool, Integer, Float, String, Array, Object };

struct Member;

// A parsed JSON value. Objects keep every member in text order, duplicates included, so that
// record readers can refuse a repeated field while map readers let the later member win.
// The number, the string and the two containers share one place: a listing parses thousands of
// values, and each one's size is moved and freed again.
class Value {
 public:
  Value() : u_(0) {}  // null
  Value(const Value& o);
  Value(Value&& o) noexcept { take(std::move(o)); }
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      destroy();
      take(std::move(o));
    }
    return *this;
  }
  ~Value() { destroy(); }

  static Value null();
  static Value boolean(bool b);
  static Value integer(int64_t i);
  static Value unsigned_integer(uint64_t u);
  static Value floating(double d);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_integer() const { return kind_ == Kind::Integer; }
  bool is_float() const { return kind_ == Kind::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool bool_value() const { return b_; }
  // Integer: negative ones are held as int64, the others as uint64 ("-0" reads as a float).
  bool negative() const { return neg_; }
  int64_t int_value() const { return kind_ == Kind::Integer && neg_ ? i_ : 0; }    // valid when negative()
  uint64_t uint_value() const { return kind_ == Kind::Integer && !neg_ ? u_ : 0; }  // valid when !negative()
  double number() const;                        // any number as double
  // Another kind reads as empty.
  const std::string& str() const;
  const std::vector<Value>& items() const;
  const std::vector<Member>& members() const;
  // The same to change in place; another kind's is a scratch one, emptied at each call, as
  // changes there never showed.
  std::vector<Value>& items();
  std::vector<Member>& members();

  // The last member with this key, or nullptr. Only for objects.
  const Value* find(std::string_view key) const;

  Position pos() const { return pos_; }
  void set_pos(Position p) { pos_ = p; }

 private:
  bool owns_payload() const { return kind_ >= Kind::String; }  // String, Array, Object: last in Kind
  void destroy() noexcept {
    if (owns_payload()) destroy_payload();
    kind_ = Kind::Null;
    u_ = 0;
  }
  void destroy_payload() noexcept;
  // Constructs this (holding nothing) from o; o keeps its kind with an emptied payload.
  void take(Value&& o) noexcept {
    kind_ = o.kind_;
    b_ = o.b_;
    neg_ = o.neg_;
    pos_ = o.pos_;
    if (owns_payload()) take_payload(std::move(o));
    else u_ = o.u_;
  }
  void take_payload(Value&& o) noexcept;

  Kind kind_ = Kind::Null;
  bool b_ = false;
  bool neg_ = false;
  Position pos_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    std::string s_;
    std::vector<Value> items_;
    std::vector<Member> members_;
  };
};

struct Member {
  std::string key;
  Value value;
  Position key_pos;  // the key's closing quote
};

struct ParseOptions {
  // Off: a repeated key replaces the earlier member in place (the form command arguments take).
  bool keep_duplicates = true;
  // Off: no positions are recorded, so read errors carry no "at line N column M".
  bool track_positions = true;
  size_t max_depth = 128;
};

// One JSON document; only white space may follow it; a byte-order mark is an error.
// Errors read like "expected value at line 1 column 1", "trailing characters at line 1 column 3",
// "EOF while parsing an object at line 2 column 0", "recursion limit exceeded at line …".
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// Conversions to and from nlohmann's value (a repeated key: the later member wins).
ordered_json to_nlohmann(const Value& v);
Value from_nlohmann(const ordered_json& j);

// Writers. Pretty: two-space indent, "key": value, [] and {} when empty, no final line break.
// Invalid UTF-8 in strings is written as U+FFFD instead of failing.
std::string to_pretty(const ordered_json& j);
std::string to_compact(const ordered_json& j);
// What to_compact writes for the string `s`, appended to `out`.
void append_compact_string(std::string& out, std::string_view s);
// to_compact of an array of these strings, written from them into one buffer without building a
// value first: the form of a large list answer. The buffer keeps room for a short envelope.
std::string to_compact_strings(const std::vector<std::string>& items);

// The same value with the members of every object, at every depth, in ascending byte order of
// their keys: the order of files other programs also write and of the phone's messages.
ordered_json sorted_keys(const ordered_json& j);

// An array of write(item) for each item, in order.
template <class Items, class Write>
ordered_json array_of(const Items& items, Write&& write) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

// null for an absent value, else the value.
template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}
// null for an absent or non-finite number.
ordered_json finite_or_null(std::optional<double> d);

// ---- Reading other programs' data ------------------------------------------------------------
// Lenient member getters for documents we do not own (transcripts, hook payloads, settings of
// other tools): an absent member, a member of another type and any member of a non-object all
// read as absent, and never throw.
const Value* member(const Value& object, std::string_view key);
const std::string* string_member(const Value& object, std::string_view key);
// The string member without White_Space around it; "" when it is absent or not a string.
std::string trimmed_string_member(const Value& object, std::string_view key);
std::optional<bool> bool_member(const Value& object, std::string_view key);
std::optional<uint64_t> unsigned_member(const Value& object, std::string_view key);  // integers >= 0
std::optional<double> number_member(const Value& object, std::string_view key);      // any number
const Value* object_member(const Value& object, std::string_view key);
const Value* array_member(const Value& object, std::string_view key);

// ---- Reading straight from text ---------------------------------------------------------------
// A forward walk over one document for readers that fill a record as they go instead of building a
// tree first (a listing reads thousands). It accepts what parse() accepts but says nothing of why
// not: any fault throws Cursor::Declined, and the caller reads the text the usual way, which builds
// the message.
class Cursor {
 public:
  struct Declined {};
  explicit Cursor(std::string_view text);
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // begin_object(), then next_member(key) until it is false, each member's value read by one of
  // the calls below before the next; the key lasts until the next call. Arrays alike.
  void begin_object();
  bool next_member(std::string_view& key);
  void begin_array();
  bool next_item();
  bool take_null();                     // the next value is null: consumed, true
  void read_string(std::string& out);   // a string, else declined
  Value value();                        // the next value as a tree (numbers, booleans, skipped members)
  void finish();                        // only white space may follow

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Reading records --------------------------------------------------------------------------
// Record readers throw ReadError; the message is in one of the forms
//   "invalid type: <found>, expected <wanted>"   "invalid value: <found>, expected <wanted>"
//   "missing field `<key>`"                        "duplicate field `<key>`"
//   "unknown variant `<v>`, expected `a` or `b`"
// followed by " at line L column C" when the offending value came from text.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a value is named in an error: null, boolean `true`, integer `-1`, floating point `4.5`,
// string "x", map, sequence.
std::string describe(const Value& v);
[[noreturn]] void invalid_type(const Value& v, std::string_view wanted);
[[noreturn]] void invalid_value(const Value& v, std::string_view wanted);
[[noreturn]] void fail_at(Position pos, std::string message);

std::string read_string(const Value& v);   // wanted "a string"
bool read_bool(const Value& v);            // wanted "a boolean"
uint8_t read_u8(const Value& v);           // integers only; out of range: invalid value, "u8"
uint16_t read_u16(const Value& v);         // integers only; out of range: invalid value, "u16"
uint32_t read_u32(const Value& v);
uint64_t read_u64(const Value& v);
int32_t read_i32(const Value& v);
int64_t read_i64(const Value& v);
double read_f64(const Value& v);           // any number; wanted "f64"
const std::vector<Value>& read_array(const Value& v);    // wanted "a sequence"
// read(item) for each item of a sequence, in order.
template <class T, class Read>
std::vector<T> read_list(const Value& v, Read&& read) {
  const std::vector<Value>& items = read_array(v);
  std::vector<T> out;
  out.reserve(items.size());
  for (const Value& item : items) out.push_back(read(item));
  return out;
}
// A sequence of strings, and a sequence of such sequences (argument lists).
std::vector<std::string> read_string_list(const Value& v);
std::vector<std::vector<std::string>> read_string_lists(const Value& v);
// A member that may be absent: null reads as absent, anything else through `read`.
template <class Read>
auto read_nullable(const Value& v, Read&& read) -> std::optional<decltype(read(v))> {
  if (v.is_null()) return std::nullopt;
  return read(v);
}
const std::vector<Member>& read_map(const Value& v);     // wanted "a map"
// One of the names, given as a string or as a one-member object {"name": null}. `wanted` names
// the enumeration when the value is neither ("enum CodingImplementer").
std::string read_variant(const Value& v, std::initializer_list<std::string_view> names,
                         std::string_view wanted = "a string");

// Walks one object as a record: members in order, other keys skipped, a known key twice is
// "duplicate field", required keys checked in the order given after the walk.
class RecordReader {
 public:
  // wanted: "struct Settings" and so on, used when the value is not an object.
  RecordReader(const Value& v, std::string_view wanted);

  // Calls visit(key, value) for each member whose key is in `known`, in text order.
  template <class F>
  void each(std::initializer_list<std::string_view> known, F&& visit) {
    walk(v_.members(), known, visit);
  }
  // After each(): throws "missing field `<key>`" for the first key of `keys` that was not seen.
  void require(std::initializer_list<std::string_view> keys) const;
  bool seen(std::string_view key) const;

 private:
  template <class Members, class F>
  void walk(Members& members, std::initializer_list<std::string_view> known, F& visit) {
    seen_.clear();
    for (auto& m : members) {
      bool is_known = false;
      for (std::string_view k : known) {
        if (k == m.key) { is_known = true; break; }
      }
      if (!is_known) continue;
      for (const std::string* s : seen_) {
        if (*s == m.key) fail_at(m.key_pos, "duplicate field `" + m.key + "`");
      }
      seen_.push_back(&m.key);
      visit(std::string_view(m.key), m.value);
    }
  }

  const Value& v_;
  std::vector<const std::string*> seen_;
};

// A record given as an object or as an array of its values in key order. The first `required`
// keys must be there; an array may leave out only the keys after those. With `denyUnknown` another
// key is "unknown field `k`, expected …", else it is skipped; a key twice is "duplicate field".
// A wrong array length is "invalid length <n>, expected <wanted> with <keys> elements".
void read_record_or_sequence(const Value& v, std::string_view wanted, std::initializer_list<std::string_view> keys,
                             size_t required, bool denyUnknown,
                             const std::function<void(std::string_view key, const Value& value)>& visit);

// read(cursor) over text, then finish(); nullopt when the cursor or a read_* call refused, for the
// caller to read the text the usual way.
template <class T, class Read>
std::optional<T> read_straight(std::string_view text, Read&& read) {
  try {
    Cursor c(text);
    T out = read(c);
    c.finish();
    return out;
  } catch (const Cursor::Declined&) {
  } catch (const ReadError&) {
  }
  return std::nullopt;
}

}  // namespace quelt_lib::core::json
