// Records named once: a table of fields, each a key, the member it fills, how that member reads and
// is written, and whether the key is required. The record's reader (tree and text), its writer and
// its required list all come from the one table, so a key is spelt in one place:
//
//   const json::Record<Item> kItem{"struct Item", {
//       json::field<&Item::text>("text", json::Presence::Required),
//       json::field<&Item::sendAt>("sendAt", json::Presence::Omitted),
//   }};
//   Item item = kItem.read(value);          // errors as RecordReader words them
//   ordered_json j = kItem.write(item);     // keys in table order
//
// A member's codec is json::Codec<T> unless the field names one (Nullable, ListOf, MapOf, Via and
// RecordOf compose them). A table may take a write context that it hands to the codecs that want
// it (the form credentials are written in), may also read the array form (AlsoSequence), and
// writes compact text without building a value first (append_compact).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace quelt_lib::core::json {

// How a value of T reads and is written: static read(const Value&) and write(const T&), and where
// it can, read_from(Cursor&, T&) straight from the text (else the cursor's next value is read as a
// tree). Defined below for the plain types, optionals, lists and string-keyed maps of them.
template <class T>
struct Codec;

// read_from when the codec has one, else its tree reader over the cursor's next value.
template <class C, class T>
void read_with(Cursor& c, T& out) {
  if constexpr (requires { C::read_from(c, out); }) {
    C::read_from(c, out);
  } else {
    out = C::read(c.value());
  }
}

// A codec's writer given the record's write context when it takes one (a secret's form, say).
template <class C, class T, class... Ctx>
ordered_json write_with(const T& v, const Ctx&... ctx) {
  if constexpr (sizeof...(Ctx) > 0 && requires { C::write(v, ctx...); }) {
    return C::write(v, ctx...);
  } else {
    return C::write(v);
  }
}

// Puts the member `key` into `out`: the codec's own put when it has one for this context (a
// writer that adds keys beside its own), else its written value under the key.
template <class C, class T, class Ctx>
void put_with(ordered_json& out, const std::string& key, const T& v, const Ctx& ctx) {
  if constexpr (requires { C::put(out, key, v, ctx); }) {
    C::put(out, key, v, ctx);
  } else {
    out[key] = write_with<C>(v, ctx);
  }
}

// Appends what to_compact writes for the value: the codec's own append when it has one (a record
// written inside a lock, where building a value first costs more than the writing), else the
// compact text of its written value.
template <class C, class T, class... Ctx>
void append_with(std::string& out, const T& v, const Ctx&... ctx) {
  if constexpr (requires { C::append(out, v, ctx...); }) {
    C::append(out, v, ctx...);
  } else if constexpr (requires { C::append(out, v); }) {
    C::append(out, v);
  } else {
    out += to_compact(write_with<C>(v, ctx...));
  }
}

// What to_compact writes for an integer.
void append_compact_integer(std::string& out, int64_t v);
void append_compact_integer(std::string& out, uint64_t v);

template <class T, T (*Read)(const Value&)>
struct PlainCodec {
  static T read(const Value& v) { return Read(v); }
  static ordered_json write(const T& x) { return ordered_json(x); }
};

template <class T, T (*Read)(const Value&)>
struct IntegerCodec : PlainCodec<T, Read> {
  static void append(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>) append_compact_integer(out, static_cast<int64_t>(v));
    else append_compact_integer(out, static_cast<uint64_t>(v));
  }
};

template <>
struct Codec<std::string> {
  static std::string read(const Value& v) { return read_string(v); }
  static void read_from(Cursor& c, std::string& out) { c.read_string(out); }
  static ordered_json write(const std::string& s) { return ordered_json(s); }
  static void append(std::string& out, const std::string& s) { append_compact_string(out, s); }
};
template <>
struct Codec<bool> : PlainCodec<bool, read_bool> {
  static void append(std::string& out, bool v) { out += v ? "true" : "false"; }
};
template <> struct Codec<uint8_t> : IntegerCodec<uint8_t, read_u8> {};
template <> struct Codec<uint16_t> : IntegerCodec<uint16_t, read_u16> {};
template <> struct Codec<uint32_t> : IntegerCodec<uint32_t, read_u32> {};
template <> struct Codec<uint64_t> : IntegerCodec<uint64_t, read_u64> {};
template <> struct Codec<int32_t> : IntegerCodec<int32_t, read_i32> {};
template <> struct Codec<int64_t> : IntegerCodec<int64_t, read_i64> {};
template <> struct Codec<double> : PlainCodec<double, read_f64> {};

// A number written as null when it is not finite (JSON has no such numbers).
struct FiniteOrNull {
  static double read(const Value& v) { return read_f64(v); }
  static ordered_json write(double d) { return finite_or_null(d); }
};

template <class C>
using codec_value_t = std::remove_cvref_t<decltype(C::read(std::declval<const Value&>()))>;

// null reads as absent and an absent value is written as null.
template <class C>
struct Nullable {
  using T = codec_value_t<C>;
  static std::optional<T> read(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return C::read(v);
  }
  static void read_from(Cursor& c, std::optional<T>& out) {
    if (c.take_null()) out.reset();
    else read_with<C>(c, out.emplace());
  }
  template <class... Ctx>
  static ordered_json write(const std::optional<T>& v, const Ctx&... ctx) {
    return v ? write_with<C>(*v, ctx...) : ordered_json(nullptr);
  }
  template <class... Ctx>
  static void append(std::string& out, const std::optional<T>& v, const Ctx&... ctx) {
    if (v) append_with<C>(out, *v, ctx...);
    else out += "null";
  }
};

// A sequence, item by item.
template <class C>
struct ListOf {
  using T = codec_value_t<C>;
  static std::vector<T> read(const Value& v) {
    std::vector<T> out;
    for (const Value& item : read_array(v)) out.push_back(C::read(item));
    return out;
  }
  static void read_from(Cursor& c, std::vector<T>& out) {
    out.clear();
    c.begin_array();
    while (c.next_item()) read_with<C>(c, out.emplace_back());
  }
  template <class... Ctx>
  static ordered_json write(const std::vector<T>& items, const Ctx&... ctx) {
    ordered_json out = ordered_json::array();
    for (const T& item : items) out.push_back(write_with<C>(item, ctx...));
    return out;
  }
  template <class... Ctx>
  static void append(std::string& out, const std::vector<T>& items, const Ctx&... ctx) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      append_with<C>(out, items[i], ctx...);
    }
    out += ']';
  }
};

// An object of any keys; a key given twice is no error, the later member replaces the earlier.
template <class C>
struct MapOf {
  using T = codec_value_t<C>;
  static std::map<std::string, T> read(const Value& v) {
    std::map<std::string, T> out;
    for (const Member& m : read_map(v)) out[m.key] = C::read(m.value);
    return out;
  }
  template <class... Ctx>
  static ordered_json write(const std::map<std::string, T>& entries, const Ctx&... ctx) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, value] : entries) out[key] = write_with<C>(value, ctx...);
    return out;
  }
};

template <class T> struct Codec<std::optional<T>> : Nullable<Codec<T>> {};
template <class T> struct Codec<std::vector<T>> : ListOf<Codec<T>> {};
template <class T> struct Codec<std::map<std::string, T>> : MapOf<Codec<T>> {};

// A codec from a pair of functions: an enumeration's reader and its name, say.
template <auto Read, auto Write>
struct Via {
  static auto read(const Value& v) { return Read(v); }
  template <class T>
  static ordered_json write(const T& x) {
    return ordered_json(Write(x));
  }
};

// Whether a field is needed in the text and when it is written.
enum class Presence {
  Optional,  // may be missing from the text; always written
  Required,  // "missing field" when missing from the text; always written
  Omitted,   // may be missing; not written when absent (an empty optional, list, map or string, 0, false)
};

// What a record's writer passes to its fields' codecs; a table of another type (the form secrets
// are written in, say) hands that to every codec that takes it.
struct NoContext {};

template <class R, class Ctx = NoContext>
struct Field {
  std::string_view key;
  Presence presence = Presence::Optional;
  void (*read)(const Value& v, R& record) = nullptr;
  void (*read_from)(Cursor& c, R& record) = nullptr;
  void (*put)(ordered_json& out, const std::string& key, const R& record, const Ctx& ctx) = nullptr;
  // The compact `"key":value` (more than one pair for a codec that puts keys beside its own), a
  // comma first unless `first`, which it clears.
  void (*append)(std::string& out, bool& first, std::string_view key, const R& record, const Ctx& ctx) = nullptr;
  bool (*absent)(const R& record) = nullptr;
};

namespace detail {

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using type = T;
};

template <class T>
bool is_absent(const T& v) {
  if constexpr (requires { v.has_value(); }) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else return false;
}

inline void append_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  append_compact_string(out, key);
  out += ':';
}

template <class C, class T, class Ctx>
void append_member(std::string& out, bool& first, std::string_view key, const T& v, const Ctx& ctx) {
  if constexpr (requires(ordered_json& j, const std::string& k) { C::put(j, k, v, ctx); }) {
    ordered_json members = ordered_json::object();
    C::put(members, std::string(key), v, ctx);
    for (auto it = members.begin(); it != members.end(); ++it) {
      append_key(out, first, it.key());
      out += to_compact(it.value());
    }
  } else {
    append_key(out, first, key);
    append_with<C>(out, v, ctx);
  }
}

// What field() gives: a field of any write context, made when the table's list is built.
template <auto M, class C>
struct FieldSpec {
  using R = typename MemberOf<decltype(M)>::record;
  std::string_view key;
  Presence presence;

  template <class Ctx>
  operator Field<R, Ctx>() const {
    return Field<R, Ctx>{
        key,
        presence,
        [](const Value& v, R& r) { r.*M = C::read(v); },
        [](Cursor& c, R& r) { read_with<C>(c, r.*M); },
        [](ordered_json& out, const std::string& k, const R& r, const Ctx& ctx) { put_with<C>(out, k, r.*M, ctx); },
        [](std::string& out, bool& first, std::string_view k, const R& r, const Ctx& ctx) {
          append_member<C>(out, first, k, r.*M, ctx);
        },
        [](const R& r) { return detail::is_absent(r.*M); },
    };
  }
};

}  // namespace detail

// The field `key` filling the member M, read and written by C (by default the member type's codec).
template <auto M, class C = Codec<typename detail::MemberOf<decltype(M)>::type>>
constexpr detail::FieldSpec<M, C> field(std::string_view key, Presence presence = Presence::Optional) {
  return {key, presence};
}

// A table read from an array as well: at least `required` values (see Record).
struct AlsoSequence {
  size_t required = 0;
};

// A record's table. Reading walks the object's members in text order: other keys are skipped, a key
// of the table given twice is "duplicate field `k`", and after the walk the first required key not
// seen, in table order, is "missing field `k`"; a value that is not an object is "invalid type: …,
// expected <wanted>". Writing puts the fields out in table order.
template <class R, class Ctx = NoContext>
class Record {
 public:
  using Context = Ctx;

  Record(std::string_view wanted, std::initializer_list<Field<R, Ctx>> fields) : wanted_(wanted), fields_(fields) {
    if (fields_.size() > 64) throw std::logic_error("a record table holds at most 64 fields");
  }
  // Also read from an array of the values in table order, of `required` to all of them; another
  // length is "invalid length <n>, expected <wanted> with <fields> elements".
  Record(std::string_view wanted, std::initializer_list<Field<R, Ctx>> fields, AlsoSequence sequence)
      : Record(wanted, fields) {
    sequence_required_ = sequence.required;
  }

  std::string_view wanted() const { return wanted_; }
  const std::vector<Field<R, Ctx>>& fields() const { return fields_; }

  R read(const Value& v) const {
    R out;
    read_into(v, out);
    return out;
  }

  void read_into(const Value& v, R& out) const {
    if (sequence_required_ != kNone && v.is_array()) {
      const std::vector<Value>& items = v.items();
      if (items.size() < sequence_required_ || items.size() > fields_.size()) {
        fail_at(v.pos(), "invalid length " + std::to_string(items.size()) + ", expected " + std::string(wanted_) +
                             " with " + std::to_string(fields_.size()) + " elements");
      }
      for (size_t i = 0; i < items.size(); ++i) fields_[i].read(items[i], out);
      return;
    }
    if (!v.is_object()) invalid_type(v, wanted_);
    uint64_t seen = 0;
    for (const Member& m : v.members()) {
      const size_t i = index_of(m.key);
      if (i == kNone) continue;
      if (seen & bit(i)) fail_at(m.key_pos, "duplicate field `" + m.key + "`");
      seen |= bit(i);
      fields_[i].read(m.value, out);
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].presence == Presence::Required && !(seen & bit(i))) {
        fail_at(v.pos(), "missing field `" + std::string(fields_[i].key) + "`");
      }
    }
  }

  // The same rules straight from the text; any fault declines (Cursor::Declined or ReadError) for
  // the caller to read the text as a tree, which words the complaint.
  void read_from(Cursor& c, R& out) const {
    uint64_t seen = 0;
    c.begin_object();
    std::string_view key;
    while (c.next_member(key)) {
      const size_t i = index_of(key);
      if (i == kNone) {
        c.value();
        continue;
      }
      if (seen & bit(i)) throw Cursor::Declined{};
      seen |= bit(i);
      fields_[i].read_from(c, out);
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].presence == Presence::Required && !(seen & bit(i))) throw Cursor::Declined{};
    }
  }

  ordered_json write(const R& r, const Ctx& ctx = {}) const {
    ordered_json out = ordered_json::object();
    for (const Field<R, Ctx>& f : fields_) {
      if (f.presence == Presence::Omitted && f.absent(r)) continue;
      f.put(out, std::string(f.key), r, ctx);
    }
    return out;
  }

  // Appends what to_compact(write(r)) would write, without building the value.
  void append_compact(std::string& out, const R& r, const Ctx& ctx = {}) const {
    out += '{';
    bool first = true;
    for (const Field<R, Ctx>& f : fields_) {
      if (f.presence == Presence::Omitted && f.absent(r)) continue;
      f.append(out, first, f.key, r, ctx);
    }
    out += '}';
  }

  // One document holding the record: the parser's or the reader's message when it does not read.
  Result<R> parse(std::string_view text) const {
    Result<Value> parsed = json::parse(text);
    QUELT_RETURN_IF_ERROR(parsed);
    try {
      return read(*parsed);
    } catch (const ReadError& e) {
      return fail(e.what());
    }
  }

  // The same, straight from the text when it reads cleanly (a listing's thousands of rows), else
  // through the tree.
  Result<R> parse_straight(std::string_view text) const {
    if (std::optional<R> out = read_straight<R>(text, [&](Cursor& c) {
          R r;
          read_from(c, r);
          return r;
        })) {
      return std::move(*out);
    }
    return parse(text);
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  static uint64_t bit(size_t i) { return uint64_t{1} << i; }

  size_t index_of(std::string_view key) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      const std::string_view k = fields_[i].key;
      if (k.size() == key.size() && (k.empty() || k[0] == key[0]) && k == key) return i;
    }
    return kNone;
  }

  std::string_view wanted_;
  std::vector<Field<R, Ctx>> fields_;
  size_t sequence_required_ = kNone;
};

// Another record's table as the codec of a member.
template <const auto& Table>
struct RecordOf {
  static auto read(const Value& v) { return Table.read(v); }
  template <class T>
  static void read_from(Cursor& c, T& out) {
    Table.read_from(c, out);
  }
  template <class T, class... Ctx>
  static void append(std::string& out, const T& r, const Ctx&... ctx) {
    if constexpr (sizeof...(Ctx) > 0 && requires { Table.append_compact(out, r, ctx...); }) {
      Table.append_compact(out, r, ctx...);
    } else {
      Table.append_compact(out, r);
    }
  }
  // The writer's context goes on to a table that takes one of its type.
  template <class T, class... Ctx>
  static ordered_json write(const T& r, const Ctx&... ctx) {
    if constexpr (sizeof...(Ctx) > 0 && requires { Table.write(r, ctx...); }) {
      return Table.write(r, ctx...);
    } else {
      return Table.write(r);
    }
  }
};

}  // namespace quelt_lib::core::json
