/*
 * Implements a JSON value whose kind_ tells which payload is alive in its storage. Strings, arrays
 * and objects are built and destroyed by hand there, so kind_ and the payload must change
 * together. The factories establish that pairing, and the accessors check kind_ before they touch
 * a payload.
 */
#include "core/json.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt_lib::core::json {

// The default branch copies integer and float payloads alike through u_.
Value::Value(const Value& o) : kind_(o.kind_), b_(o.b_), neg_(o.neg_), pos_(o.pos_) {
  switch (kind_) {
    case Kind::String: new (&s_) std::string(o.s_); break;
    case Kind::Array: new (&items_) std::vector<Value>(o.items_); break;
    case Kind::Object: new (&members_) std::vector<Member>(o.members_); break;
    default: u_ = o.u_; break;
  }
}

// Copies first and then moves the copy in, so a failed allocation leaves this value intact, and `v
// = v.items()[0]` works although the source sits inside the target.
Value& Value::operator=(const Value& o) {
  if (this != &o) *this = Value(o);
  return *this;
}

// Leaves kind_ as it was, so a new payload or kind must follow before the value is used again.
void Value::destroy_payload() noexcept {
  switch (kind_) {
    case Kind::String: s_.~basic_string(); break;
    case Kind::Array: items_.~vector(); break;
    case Kind::Object: members_.~vector(); break;
    default: break;
  }
}

// Switches on this value's own kind_, which must already equal the source's, with no payload alive
// here. Scalars are not moved by this call.
void Value::take_payload(Value&& o) noexcept {
  switch (kind_) {
    case Kind::String: new (&s_) std::string(std::move(o.s_)); break;
    case Kind::Array: new (&items_) std::vector<Value>(std::move(o.items_)); break;
    case Kind::Object: new (&members_) std::vector<Member>(std::move(o.members_)); break;
    default: break;
  }
}

namespace {

// What another kind reads as.
const std::string kNoString;
const std::vector<Value> kNoItems;
const std::vector<Member> kNoMembers;

}  // namespace

const std::string& Value::str() const { return kind_ == Kind::String ? s_ : kNoString; }
const std::vector<Value>& Value::items() const { return kind_ == Kind::Array ? items_ : kNoItems; }
const std::vector<Member>& Value::members() const { return kind_ == Kind::Object ? members_ : kNoMembers; }

// For another kind, writes land in a per-thread scratch vector that the next such call empties, so
// they never reach the value.
std::vector<Value>& Value::items() {
  if (kind_ == Kind::Array) return items_;
  thread_local std::vector<Value> scratch;
  scratch.clear();
  return scratch;
}
std::vector<Member>& Value::members() {
  if (kind_ == Kind::Object) return members_;
  thread_local std::vector<Member> scratch;
  scratch.clear();
  return scratch;
}

Value Value::null() { return Value(); }

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

// neg_ is set only below zero; 5 and 0 take the unsigned form whichever factory is called.
Value Value::integer(int64_t i) {
  if (i >= 0) return unsigned_integer(static_cast<uint64_t>(i));
  Value v;
  v.kind_ = Kind::Integer;
  v.neg_ = true;
  v.i_ = i;
  return v;
}

Value Value::unsigned_integer(uint64_t u) {
  Value v;
  v.kind_ = Kind::Integer;
  v.u_ = u;
  return v;
}

Value Value::floating(double d) {
  Value v;
  v.kind_ = Kind::Float;
  v.d_ = d;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  new (&v.s_) std::string(std::move(s));
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  new (&v.items_) std::vector<Value>(std::move(items));
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  new (&v.members_) std::vector<Member>(std::move(members));
  return v;
}

double Value::number() const {
  if (kind_ == Kind::Float) return d_;
  if (kind_ == Kind::Integer) return neg_ ? static_cast<double>(i_) : static_cast<double>(u_);
  return 0;
}

// Searches from the back, so {"a":1,"a":2} yields 2. A value that is not an object has no members
// and yields null.
const Value* Value::find(std::string_view key) const {
  const std::vector<Member>& ms = members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

}  // namespace quelt_lib::core::json
