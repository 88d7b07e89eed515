#include "core/json.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "core/detail/json_parser.hpp"

namespace quelt_lib::core::json {

using detail::Parser;
using detail::SyntaxError;

struct Cursor::Impl {
  ParseOptions options{.keep_duplicates = true, .track_positions = false};
  std::vector<Value> items;  // only a skipped container uses them
  std::vector<Member> members;
  Parser p;
  std::string key;
  bool fresh = false;  // just inside a container: no comma before its first entry

  explicit Impl(std::string_view text) : p(text, options, items, members) {}

  // Skips white space; declines at the end of the text.
  char next() {
    p.skip_ws();
    if (p.at_end()) throw Declined{};
    return p.peek();
  }
  void open(char c) {
    if (next() != c) throw Declined{};
    p.enter();
    fresh = true;
  }
  // Before an entry: false (the closer consumed) when the container ends here.
  bool more(char closer) {
    char c = next();
    if (fresh) {
      fresh = false;
    } else if (c != closer) {
      if (c != ',') throw Declined{};
      ++p.i_;
      c = next();
      if (c == closer) throw Declined{};  // trailing comma
      return true;
    }
    if (c != closer) return true;
    ++p.i_;
    --p.depth_;
    return false;
  }
};

// The parser's own faults become Declined.
template <class F>
static auto declining(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (SyntaxError&) {
    throw Cursor::Declined{};
  }
}

Cursor::Cursor(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
Cursor::~Cursor() = default;

void Cursor::begin_object() {
  declining([&] { impl_->open('{'); });
}

bool Cursor::next_member(std::string_view& key) {
  return declining([&] {
    Impl& m = *impl_;
    if (!m.more('}')) return false;
    if (m.p.peek() != '"') throw Declined{};
    ++m.p.i_;
    m.key.clear();
    m.p.string_body(m.key);
    if (m.next() != ':') throw Declined{};
    ++m.p.i_;
    key = m.key;
    return true;
  });
}

void Cursor::begin_array() {
  declining([&] { impl_->open('['); });
}

bool Cursor::next_item() {
  return declining([&] { return impl_->more(']'); });
}

bool Cursor::take_null() {
  return declining([&] {
    if (impl_->next() != 'n') return false;
    impl_->p.literal("null");
    return true;
  });
}

void Cursor::read_string(std::string& out) {
  declining([&] {
    if (impl_->next() != '"') throw Declined{};
    ++impl_->p.i_;
    out.clear();
    impl_->p.string_body(out);
  });
}

Value Cursor::value() {
  return declining([&] { return impl_->p.value(); });
}

void Cursor::finish() {
  impl_->p.skip_ws();
  if (!impl_->p.at_end()) throw Declined{};
}

}  // namespace quelt_lib::core::json
