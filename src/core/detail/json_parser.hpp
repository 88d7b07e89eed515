// The recursive-descent reader that parse() and Cursor share; private to core.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quelt_lib::core::json::detail {

struct SyntaxError {
  std::string message;
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Recursive descent over the bytes. An error's position counts the offending byte as consumed
// (capped at the end of the text), which is where a reader of the message looks for it.
class Parser {
  friend class quelt_lib::core::json::Cursor;

 public:
  Parser(std::string_view text, const ParseOptions& options, std::vector<Value>& items,
         std::vector<Member>& members)
      : in_(text), opt_(options), item_stack_(items), member_stack_(members) {}

  Value document() {
    Value v = value();
    skip_ws();
    if (i_ < in_.size()) fail_peek("trailing characters");
    return v;
  }

 private:
  [[noreturn]] void fail_after(size_t end, const char* what) {
    if (end > in_.size()) end = in_.size();
    uint32_t line = 1;
    size_t line_start = 0;
    for (size_t k = 0; k < end; ++k) {
      if (in_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    throw SyntaxError{std::string(what) + " at line " + std::to_string(line) + " column " +
                      std::to_string(end - line_start)};
  }
  // The byte at i_ is the culprit.
  [[noreturn]] void fail_peek(const char* what) { fail_after(i_ + 1, what); }
  // Every byte up to i_ is consumed; the culprit was the last of them.
  [[noreturn]] void fail_here(const char* what) { fail_after(i_, what); }

  bool at_end() const { return i_ >= in_.size(); }
  char peek() const { return in_[i_]; }

  void skip_ws() {
    while (i_ < in_.size()) {
      char c = in_[i_];
      if (static_cast<unsigned char>(c) > ' ') break;  // most calls, in compact text
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
      ++i_;
    }
  }

  // Position of the byte just consumed; values hold no line feed outside their white space.
  void mark(Value& v) {
    if (opt_.track_positions) v.set_pos(here());
  }
  Position here() const {
    return Position{line_, static_cast<uint32_t>(i_ - line_start_)};
  }

  Value value() {
    skip_ws();
    if (at_end()) fail_peek("EOF while parsing a value");
    switch (peek()) {
      case '[':
        return array();
      case '{':
        return object();
      default:
        break;
    }
    Value v = scalar();
    mark(v);
    return v;
  }

  Value scalar() {
    switch (peek()) {
      case 'n':
        literal("null");
        return Value::null();
      case 't':
        literal("true");
        return Value::boolean(true);
      case 'f':
        literal("false");
        return Value::boolean(false);
      case '"': {
        ++i_;
        std::string s;
        string_body(s);
        return Value::string(std::move(s));
      }
      default:
        if (peek() == '-' || is_digit(peek())) return number();
        fail_peek("expected value");
    }
  }

  void literal(std::string_view word) {
    ++i_;
    for (size_t k = 1; k < word.size(); ++k) {
      if (at_end()) fail_here("EOF while parsing a value");
      if (in_[i_++] != word[k]) fail_here("expected ident");
    }
  }

  uint32_t hex4() {
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fail_here("EOF while parsing a string");
      int h = hex_value(in_[i_++]);
      if (h < 0) fail_here("invalid escape");
      n = (n << 4) | static_cast<uint32_t>(h);
    }
    return n;
  }

  void escape(std::string& out) {
    if (at_end()) fail_here("EOF while parsing a string");
    char e = in_[i_++];
    switch (e) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: fail_here("invalid escape");
    }
    uint32_t cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char want : {'\\', 'u'}) {
        if (at_end()) fail_here("EOF while parsing a string");
        if (in_[i_++] != want) fail_here("lone leading surrogate in hex escape");
      }
      uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(out, cp);
  }

  // How the UTF-8 sequence at `at` (a byte >= 0x80) reads: its length when well formed; else 0,
  // with `end` just past the byte that breaks it, or the input's end when that comes first.
  struct Utf8Scan {
    size_t len = 0;
    size_t end = 0;
    bool eof = false;
  };
  Utf8Scan scan_utf8(size_t at) const {
    const auto b0 = static_cast<unsigned char>(in_[at]);
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      return {0, at + 1, false};
    }
    for (size_t k = 1; k < len; ++k) {
      if (at + k >= in_.size()) return {0, in_.size(), true};
      const auto b = static_cast<unsigned char>(in_[at + k]);
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return {0, at + k + 1, false};
    }
    return {len, at + len, false};
  }

  // Plain ASCII from `run` on, past which the byte at the result is a quote, a backslash, a
  // control byte or not ASCII (or the text ends): sixteen bytes a step.
  size_t skip_plain(size_t run) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(' ');
    while (run + 16 <= in_.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_.data() + run));
      // Signed: bytes of 0x80 and more are below the space too.
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(special);
      if (mask != 0) return run + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      run += 16;
    }
#endif
    return run;
  }

  // The well-formed characters of two and more bytes from `run` on, up to the next ASCII byte;
  // false (`run` at it) at a bad sequence.
  bool skip_multibyte(size_t& run) const {
    const size_t end = in_.size();
    while (run < end) {
      const auto c = static_cast<unsigned char>(in_[run]);
      if (c < 0x80) return true;
      // A three-byte character away from the edges scan_utf8 guards (most non-ASCII text).
      if (c >= 0xE1 && c <= 0xEC && run + 2 < end) {
        const auto b1 = static_cast<unsigned char>(in_[run + 1]), b2 = static_cast<unsigned char>(in_[run + 2]);
        if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
          run += 3;
          continue;
        }
      }
      const size_t len = scan_utf8(run).len;
      if (len == 0) return false;
      run += len;
    }
    return true;
  }

  // After the opening quote; consumes the closing one.
  void string_body(std::string& out) {
    for (;;) {
      size_t run = i_;
      while (run < in_.size()) {
        run = skip_plain(run);
        if (run >= in_.size()) break;
        const auto c = static_cast<unsigned char>(in_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++run;
          continue;
        }
        // Well-formed text stays in the run (non-ASCII texts are most of many documents); a bad
        // sequence ends it and is reported below. Characters that follow one another are taken
        // here, without a sixteen-byte look for ASCII between each two.
        if (!skip_multibyte(run)) break;
      }
      out.append(in_.substr(i_, run - i_));
      i_ = run;
      if (at_end()) fail_here("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        ++i_;
        escape(out);
      } else if (c < 0x20) {
        ++i_;
        fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        const Utf8Scan bad = scan_utf8(i_);
        i_ = bad.end;
        fail_here(bad.eof ? "EOF while parsing a string" : "invalid unicode code point");
      }
    }
  }

  Value number() {
    const size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) {
      ++i_;
      if (at_end()) fail_here("EOF while parsing a value");
      if (!is_digit(peek())) {
        ++i_;
        fail_here("invalid number");
      }
    }
    if (peek() == '0') {
      ++i_;
      if (!at_end() && is_digit(peek())) fail_peek("invalid number");
    } else {
      while (!at_end() && is_digit(peek())) ++i_;
    }
    const size_t int_end = i_;
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      if (at_end()) fail_peek("EOF while parsing a value");
      if (!is_digit(peek())) fail_peek("invalid number");
      while (!at_end() && is_digit(peek())) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) fail_here("EOF while parsing a value");
      if (!is_digit(peek())) {
        ++i_;
        fail_here("invalid number");
      }
      while (!at_end() && is_digit(peek())) ++i_;
    }
    const std::string_view token = in_.substr(start, i_ - start);
    if (!is_float) {
      const std::string_view digits = in_.substr(negative ? start + 1 : start,
                                                 int_end - (negative ? start + 1 : start));
      uint64_t mag = 0;
      bool fits = true;
      for (char c : digits) {
        const auto d = static_cast<uint64_t>(c - '0');
        if (mag > (UINT64_MAX - d) / 10) {
          fits = false;
          break;
        }
        mag = mag * 10 + d;
      }
      if (fits && !negative) return Value::unsigned_integer(mag);
      // "-0" has no integer form of its own; it stays the float it reads as.
      if (fits && negative && mag != 0 && mag <= (uint64_t{1} << 63)) {
        return Value::integer(mag == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(mag));
      }
    }
    return Value::floating(to_double(token));
  }

  // The token is well formed. from_chars reports range errors both ways; only overflow fails.
  double to_double(std::string_view token) {
    double d = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    if (ec == std::errc() && std::isfinite(d)) return d;
    if (ec == std::errc::result_out_of_range && !overflows(token)) {
      return token[0] == '-' ? -0.0 : 0.0;
    }
    fail_here("number out of range");
  }

  // Decimal magnitude of the first significant digit, greater than zero for huge values.
  static bool overflows(std::string_view token) {
    size_t k = token[0] == '-' ? 1 : 0;
    long long magnitude = 0;
    bool significant = false;
    for (; k < token.size() && is_digit(token[k]); ++k) {
      if (token[k] != '0') significant = true;
      if (significant) ++magnitude;
    }
    if (k < token.size() && token[k] == '.') {
      for (++k; k < token.size() && is_digit(token[k]); ++k) {
        if (significant) continue;
        if (token[k] != '0') significant = true;
        else --magnitude;
      }
    }
    long long exponent = 0;
    if (k < token.size() && (token[k] == 'e' || token[k] == 'E')) {
      ++k;
      bool neg = false;
      if (token[k] == '+' || token[k] == '-') neg = token[k++] == '-';
      for (; k < token.size(); ++k) {
        if (exponent < 1000000000) exponent = exponent * 10 + (token[k] - '0');
      }
      if (neg) exponent = -exponent;
    }
    return significant && magnitude + exponent > 0;
  }

  void enter() {
    ++i_;
    if (++depth_ > opt_.max_depth) fail_here("recursion limit exceeded");
  }

  // Items and members gather on one stack per document and move into a vector of their exact
  // size at the container's end: growing each container's own vector moved every element again
  // at each doubling.
  template <class T>
  static std::vector<T> take_from(std::vector<T>& stack, size_t base) {
    std::vector<T> out(std::make_move_iterator(stack.begin() + static_cast<ptrdiff_t>(base)),
                       std::make_move_iterator(stack.end()));
    stack.erase(stack.begin() + static_cast<ptrdiff_t>(base), stack.end());
    return out;
  }

  Value array() {
    enter();
    const size_t base = item_stack_.size();
    skip_ws();
    if (at_end()) fail_peek("EOF while parsing a list");
    if (peek() != ']') {
      for (;;) {
        Value item = value();
        item_stack_.push_back(std::move(item));
        skip_ws();
        if (at_end()) fail_peek("EOF while parsing a list");
        if (peek() == ']') break;
        if (peek() != ',') fail_peek("expected `,` or `]`");
        ++i_;
        skip_ws();
        if (!at_end() && peek() == ']') fail_peek("trailing comma");
      }
    }
    ++i_;
    --depth_;
    Value v = Value::array(take_from(item_stack_, base));
    mark(v);
    return v;
  }

  Value object() {
    enter();
    const size_t base = member_stack_.size();
    std::unordered_map<std::string, size_t> index;  // only when repeated keys collapse
    skip_ws();
    if (at_end()) fail_peek("EOF while parsing an object");
    if (peek() != '}') {
      for (;;) {
        if (peek() != '"') fail_peek("key must be a string");
        ++i_;
        Member m;
        string_body(m.key);
        if (opt_.track_positions) m.key_pos = here();
        skip_ws();
        if (at_end()) fail_peek("EOF while parsing an object");
        if (peek() != ':') fail_peek("expected `:`");
        ++i_;
        m.value = value();
        if (opt_.keep_duplicates) {
          member_stack_.push_back(std::move(m));
        } else {
          auto [it, inserted] = index.try_emplace(m.key, member_stack_.size());
          if (inserted) {
            member_stack_.push_back(std::move(m));
          } else {
            member_stack_[it->second].value = std::move(m.value);
            member_stack_[it->second].key_pos = m.key_pos;
          }
        }
        skip_ws();
        if (at_end()) fail_peek("EOF while parsing an object");
        if (peek() == '}') break;
        if (peek() != ',') fail_peek("expected `,` or `}`");
        ++i_;
        skip_ws();
        if (at_end()) fail_peek("EOF while parsing a value");
        if (peek() == '}') fail_peek("trailing comma");
      }
    }
    ++i_;
    --depth_;
    Value v = Value::object(take_from(member_stack_, base));
    mark(v);
    return v;
  }

  std::string_view in_;
  const ParseOptions& opt_;
  std::vector<Value>& item_stack_;
  std::vector<Member>& member_stack_;
  size_t i_ = 0;
  size_t depth_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
};

}  // namespace quelt_lib::core::json::detail
