/*
 * Parses JSON into Value trees or pulls it piece by piece through Cursor, and converts, writes and
 * reads such data with checked types. Both ways of parsing share one recursive descent parser that
 * moves a single index forward over the text. A fault inside it is thrown as SyntaxError, which
 * parse turns into a failed result and Cursor into Declined; the record readers throw ReadError
 * instead, with the position stored in the value when there is one. Cursor calls must follow the
 * text's own order, each key being followed by a read of its value. Per-thread stacks are shared
 * by successive parses.
 */
#include "core/json.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <new>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quelt_lib::core::json {

namespace {

// Stays inside this code: fail_after throws it, and parse and declining catch it.
struct SyntaxError {
  std::string message;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, which hex4 turns into an error.
int hex_value(char c) {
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
  // The parser keeps references to the options and both stacks and a view of the text, so all of
  // them must outlive it.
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
      // The cast matters: as a signed char, a byte of 0x80 or more would compare below the space.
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
  // The column counts consumed bytes of the line, so it is the 1-based column of the last one:
  // after "true" at the start of a text it is 4. Columns are bytes, not characters.
  Position here() const {
    return Position{line_, static_cast<uint32_t>(i_ - line_start_)};
  }

  // Only scalars are marked here; array() and object() mark themselves once their closer is
  // consumed. So a value's position is its last byte, not its first.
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

  // The caller has skipped white space and made sure a byte is left.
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

  // The first letter was already matched by the caller. "nul" ends as an EOF error, while "nux"
  // fails with the wrong letter counted as consumed.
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
      // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 0xE, 0xE9.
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
    // A low surrogate may only come as the second half of a pair, which is read further down.
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char want : {'\\', 'u'}) {
        if (at_end()) fail_here("EOF while parsing a string");
        if (in_[i_++] != want) fail_here("lone leading surrogate in hex escape");
      }
      uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
      // Each half carries ten bits. For D83D DE00: 0x3D << 10 is 0xF400, the low half adds 0x200,
      // and with 0x10000 that makes U+1F600.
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
  // The lead byte fixes the length and, for four leads, a narrower range for the second byte;
  // later bytes take the full continuation range. For E0 80 the second byte is below 0xA0, so
  // `end` is at + 2 and the error points at that byte.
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
      // Stray continuation bytes, C0 and C1 (overlong by nature) and leads above F4 land here; the
      // lead itself is the culprit.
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
    // A step is taken only while sixteen bytes remain, so the load never reads past the text.
    while (run + 16 <= in_.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_.data() + run));
      // Signed: bytes of 0x80 and more are below the space too.
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(special);
      // Bit n of the mask belongs to byte n of the block, so the lowest set bit is the first
      // special byte: a mask of binary 1000 gives run + 3.
      if (mask != 0) return run + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      run += 16;
    }
#endif
    // With fewer than sixteen bytes left, or without SSE2, the byte at `run` may still be plain,
    // so string_body tests it again and steps over it singly.
    return run;
  }

  // After the opening quote; consumes the closing one.
  void string_body(std::string& out) {
    // Each round copies one unbroken run in a single append and then deals with the byte that
    // ended it: the closing quote returns, an escape is decoded and starts a new round, and the
    // rest fail.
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
        // A three-byte character away from the edges scan_utf8 guards (most non-ASCII text).
        if (c >= 0xE1 && c <= 0xEC && run + 2 < in_.size()) {
          const auto b1 = static_cast<unsigned char>(in_[run + 1]), b2 = static_cast<unsigned char>(in_[run + 2]);
          // Leads E1 to EC take any continuation byte in second place, so testing the top two bits
          // for 10 is enough. A failed test falls through to scan_utf8, which decides.
          if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
            run += 3;
            continue;
          }
        }
        // Well-formed text stays in the run (non-ASCII texts are most of many documents); a bad
        // sequence ends it and is reported below.
        const size_t len = scan_utf8(run).len;
        if (len == 0) break;
        run += len;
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
        // The control byte is consumed first so that the reported column includes it.
        ++i_;
        fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        // The scan in the run kept only the length, so it is repeated here to learn where the
        // sequence breaks.
        const Utf8Scan bad = scan_utf8(i_);
        i_ = bad.end;
        fail_here(bad.eof ? "EOF while parsing a string" : "invalid unicode code point");
      }
    }
  }

  // Walks the JSON number grammar first and converts afterwards. A token without fraction or
  // exponent becomes an integer when it fits 64 bits, and a float otherwise. The caller guarantees
  // that the first byte is "-" or a digit.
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
      // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the 1.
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
        // Tests mag * 10 + d > UINT64_MAX without overflowing. With mag at 1844674407370955161, a
        // last digit of 5 gives a bound of the same value and fits, while 6 lowers the bound by
        // one and does not.
        if (mag > (UINT64_MAX - d) / 10) {
          fits = false;
          break;
        }
        mag = mag * 10 + d;
      }
      if (fits && !negative) return Value::unsigned_integer(mag);
      // "-0" has no integer form of its own; it stays the float it reads as.
      if (fits && negative && mag != 0 && mag <= (uint64_t{1} << 63)) {
        // The magnitude 2^63 has no positive int64_t to negate, so INT64_MIN is given directly.
        // One more, and the token goes on as a float.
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
    // Both too large and too small values come back as out of range. "1e-400" becomes 0.0 and
    // "-1e-400" becomes -0.0, while "1e400" goes on to the error.
    if (ec == std::errc::result_out_of_range && !overflows(token)) {
      return token[0] == '-' ? -0.0 : 0.0;
    }
    fail_here("number out of range");
  }

  // Decimal magnitude of the first significant digit, greater than zero for huge values.
  static bool overflows(std::string_view token) {
    // Adds the place of the first nonzero digit to the exponent. "1e400" gives 1 + 400, above
    // zero, hence overflow; "0.001e-400" gives -2 - 400, hence underflow. The result means
    // something only for a token already known to be out of range.
    size_t k = token[0] == '-' ? 1 : 0;
    long long magnitude = 0;
    bool significant = false;
    for (; k < token.size() && is_digit(token[k]); ++k) {
      if (token[k] != '0') significant = true;
      if (significant) ++magnitude;
    }
    if (k < token.size() && token[k] == '.') {
      for (++k; k < token.size() && is_digit(token[k]); ++k) {
        // Once a nonzero digit is seen, further fraction digits cannot change the magnitude.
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
        // Growth stops once the exponent reaches a thousand million, so a long row of digits
        // cannot overflow it; the comparison with zero needs no exact value for tokens of ordinary
        // length.
        if (exponent < 1000000000) exponent = exponent * 10 + (token[k] - '0');
      }
      if (neg) exponent = -exponent;
    }
    return significant && magnitude + exponent > 0;
  }

  // Consumes the opening bracket and counts the nesting, which bounds the recursion of value(). A
  // depth equal to max_depth is still accepted. Each closer must lower depth_ again.
  void enter() {
    ++i_;
    if (++depth_ > opt_.max_depth) fail_here("recursion limit exceeded");
  }

  // Items and members gather on one stack per document and move into a vector of their exact
  // size at the container's end: growing each container's own vector moved every element again
  // at each doubling.
  template <class T>
  static std::vector<T> take_from(std::vector<T>& stack, size_t base) {
    // Everything from `base` up belongs to the container now closing, because containers nested in
    // it have already taken their entries off.
    std::vector<T> out(std::make_move_iterator(stack.begin() + static_cast<ptrdiff_t>(base)),
                       std::make_move_iterator(stack.end()));
    stack.erase(stack.begin() + static_cast<ptrdiff_t>(base), stack.end());
    return out;
  }

  Value array() {
    enter();
    // In [1,[2,3]] the outer base is 0 and the inner one 1. The inner array takes 2 and 3 off,
    // leaving 1, and is then pushed itself as the outer array's second item.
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
        // When the text ends after the comma, value() reports it on the next round.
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
    // Maps a key to its slot on the shared stack, counted from the bottom of the stack rather than
    // from `base`. A slot number stays right when the stack reallocates; a pointer would not.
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
          // The map copies the key, so `m` can still be moved onto the stack below.
          auto [it, inserted] = index.try_emplace(m.key, member_stack_.size());
          if (inserted) {
            member_stack_.push_back(std::move(m));
          } else {
            // The last value wins but keeps the first one's place: {"a":1,"b":2,"a":3} gives a as
            // 3, then b as 2.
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
        // The top of the loop peeks without a check of its own, so the end must be ruled out here.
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
  // Advanced by skip_ws alone, together with line_start_. That is enough, since a raw line feed
  // inside a string is an error.
  uint32_t line_ = 1;
  size_t line_start_ = 0;
};

}  // namespace

// Holds what the parser refers to, so it must stay at one address; Cursor keeps it behind a
// pointer. The options and stacks are declared before `p` because its constructor binds references
// to them.
struct Cursor::Impl {
  // Repeated keys are kept in trees built by Cursor::value, matching next_member, which hands out
  // each key as it comes.
  ParseOptions options{.keep_duplicates = true, .track_positions = false};
  std::vector<Value> items;  // only a skipped container uses them
  std::vector<Member> members;
  Parser p;
  // Backs the key view that next_member gives out, so that view holds only until the next call.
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
    // For [1,2] the first call sees 1 with `fresh` set and takes no comma, the second takes the
    // comma, and the third consumes the bracket and gives false. One flag serves nested
    // containers, because the outer one's first call has cleared it before an inner one can open.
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
    // Balances the enter() made by open().
    --p.depth_;
    return false;
  }
};

// The parser's own faults become Declined.
template <class F>
static auto declining(F&& f) -> decltype(f()) {
  // Only SyntaxError is translated; a Declined thrown inside passes through unchanged.
  try {
    return f();
  } catch (SyntaxError&) {
    throw Cursor::Declined{};
  }
}

// Only a view of the text is kept, so the caller's bytes must outlive the cursor.
Cursor::Cursor(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
Cursor::~Cursor() = default;

void Cursor::begin_object() {
  declining([&] { impl_->open('{'); });
}

// Leaves the cursor just behind the colon. The caller must consume the value before asking again,
// as the next call expects a comma or the closer.
bool Cursor::next_member(std::string_view& key) {
  return declining([&] {
    Impl& m = *impl_;
    if (!m.more('}')) return false;
    if (m.p.peek() != '"') throw Declined{};
    ++m.p.i_;
    // string_body appends, so the previous key has to go first.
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

// True leaves the cursor in front of the item, which the caller then reads or skips with value().
bool Cursor::next_item() {
  return declining([&] { return impl_->more(']'); });
}

// When the value is not null, only white space is consumed, so another read can follow. A word
// that merely starts with n declines.
bool Cursor::take_null() {
  return declining([&] {
    if (impl_->next() != 'n') return false;
    impl_->p.literal("null");
    return true;
  });
}

// When this declines midway, `out` may already hold the part decoded so far.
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

// Declines if anything but white space follows.
void Cursor::finish() {
  impl_->p.skip_ws();
  if (!impl_->p.at_end()) throw Declined{};
}

namespace {

// Shortest round-trip digits, laid out positionally for moderate exponents and always with a
// decimal point there, so that 45913.0 reads as a float in messages.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // like "-4.5913e+04"
  std::string out;
  size_t k = 0;
  if (sci[0] == '-') {
    out += '-';
    k = 1;
  }
  const size_t e_at = sci.find('e');
  std::string digits;
  for (size_t j = k; j < e_at; ++j) {
    if (sci[j] != '.') digits += sci[j];
  }
  // The exponent text keeps its sign and leading zero; stoi reads "+04" as 4.
  const int exp10 = std::stoi(sci.substr(e_at + 1));
  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  // 45913 has five digits and point 5, giving "45913.0"; 1000 has the one digit 1 and point 4, so
  // three zeros are added before ".0".
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: 3.14 has digits 314 and point 1.
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Small values get zeros after the point: 0.00123 is 1.23e-03, so point is -2 and two zeros
    // precede 123. The last exponent written this way is -5.
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    // The rest stays scientific, without a plus sign or padding: 1e16 has point 17 and reads
    // "1e16", while 1e-6 has point -5 and reads "1e-6".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp10);
  }
  return out;
}

// A string as the messages quote it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t k = 0; k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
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
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Two names read "expected `a` or `b`", three read "expected one of `a`, `b`, `c`".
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

// A float is a wrong type even when it is whole, while an integer outside the range is a wrong
// value: for u8, 1.0 fails the first test and 300 the second. The sign is tested before the
// unsigned form is read.
template <class T>
T read_unsigned(const Value& v, std::string_view wanted, uint64_t max) {
  if (!v.is_integer()) invalid_type(v, wanted);
  if (v.negative() || v.uint_value() > max) invalid_value(v, wanted);
  return static_cast<T>(v.uint_value());
}

// The sign decides which stored form is compared. Values from zero up are held unsigned, so 2^63
// is caught for i64 by an unsigned comparison instead of wrapping to a negative number.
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

// ---- Value ------------------------------------------------------------------------------------

Value::Value(const Value& o) : kind_(o.kind_), b_(o.b_), neg_(o.neg_), pos_(o.pos_) {
  // The payload's storage holds no live object yet, so strings and vectors are constructed in
  // place. Numbers share one storage, and copying u_ carries an i_ or d_ along.
  switch (kind_) {
    case Kind::String: new (&s_) std::string(o.s_); break;
    case Kind::Array: new (&items_) std::vector<Value>(o.items_); break;
    case Kind::Object: new (&members_) std::vector<Member>(o.members_); break;
    default: u_ = o.u_; break;
  }
}

Value& Value::operator=(const Value& o) {
  // The copy is complete before the old payload goes, so a throwing copy leaves this value
  // unchanged, and assigning a value from one of its own items works.
  if (this != &o) *this = Value(o);
  return *this;
}

// Ends the life of the member that kind_ names but leaves kind_ as it is. The caller must set up a
// new payload or kind before the value is used or destroyed again.
void Value::destroy_payload() noexcept {
  switch (kind_) {
    case Kind::String: s_.~basic_string(); break;
    case Kind::Array: items_.~vector(); break;
    case Kind::Object: members_.~vector(); break;
    default: break;
  }
}

// kind_ must already equal the source's kind, and no live payload may be in place, as it would be
// overwritten without being destroyed. Numbers are not carried over here.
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
// These live as long as the program, so the accessors can return references to them for a value of
// another kind.
const std::vector<Value> kNoItems;
const std::vector<Member> kNoMembers;

}  // namespace

const std::string& Value::str() const { return kind_ == Kind::String ? s_ : kNoString; }
const std::vector<Value>& Value::items() const { return kind_ == Kind::Array ? items_ : kNoItems; }
const std::vector<Member>& Value::members() const { return kind_ == Kind::Object ? members_ : kNoMembers; }

std::vector<Value>& Value::items() {
  if (kind_ == Kind::Array) return items_;
  // A writable list is needed even for another kind. Whatever is put in is lost: it never reaches
  // the value, and the next such call on this thread clears it.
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

// Values from zero up take the unsigned form, so 5 is stored alike whichever factory made it, and
// neg_ is set just for numbers below zero.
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
  // The string's life starts here, in storage that the null value left without an object; array()
  // and object() do the same.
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

// Integers beyond 2^53 may be rounded. Kinds that are not numbers give 0.
double Value::number() const {
  if (kind_ == Kind::Float) return d_;
  if (kind_ == Kind::Integer) return neg_ ? static_cast<double>(i_) : static_cast<double>(u_);
  return 0;
}

// Searches from the end, so with repeated keys the last one counts, as it does when the parser
// collapses them. The pointer leads into this value and lasts only while its members are left
// alone.
const Value* Value::find(std::string_view key) const {
  const std::vector<Member>& ms = members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// ---- Parsing and conversion -------------------------------------------------------------------

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  // The stacks outlive a document so that a run of small ones (a listing's rows) grows them once;
  // a huge document's are let go again.
  constexpr size_t kKeptStack = 4096;
  // One pair per thread is enough, because the parser does not call parse again while it runs.
  thread_local std::vector<Value> items;
  thread_local std::vector<Member> members;
  Result<Value> out = [&]() -> Result<Value> {
    try {
      return Parser(text, options, items, members).document();
    } catch (SyntaxError& e) {
      return fail(std::move(e.message));
    }
  }();
  items.clear();  // a failed document leaves its open containers' entries
  members.clear();
  // clear() keeps the capacity; swapping with an empty temporary gives the memory back.
  if (items.capacity() > kKeptStack) std::vector<Value>().swap(items);
  if (members.capacity() > kKeptStack) std::vector<Member>().swap(members);
  return out;
}

ordered_json to_nlohmann(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.bool_value();
    case Kind::Integer:
      // Each sign has its own return, so the number keeps its signed or unsigned type; a
      // conditional expression would convert both to unsigned.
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
      // Assigning by key collapses repeated ones: the last value wins, in the place of the first.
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
      // Members from here carry no key position, so messages about them name no line.
      for (const auto& [key, value] : j.items()) members.push_back(Member{key, from_nlohmann(value), {}});
      return Value::object(std::move(members));
    }
    // Binary data has no JSON form, so each byte becomes an unsigned integer in an array.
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

std::string to_pretty(const ordered_json& j) {
  // Invalid UTF-8 is replaced by U+FFFD instead of making dump throw; non-ASCII text stays
  // unescaped.
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string to_compact(const ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace {

// Bytes that a JSON string cannot carry as they are (controls, quote, backslash), and those that
// start or continue a multi-byte character, which is carried as it is once it proves valid.
constexpr std::array<bool, 256> kNotPlainAscii = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

// True when to_compact writes `text` as it is between its quotes.
bool written_verbatim(std::string_view bytes) {
  // The UTF-8 check runs only when a byte of 0x80 or more was seen, so pure ASCII costs a single
  // pass over the table.
  bool multiByte = false;
  for (unsigned char c : bytes) {
    if (!kNotPlainAscii[c]) continue;
    if (c < 0x80) return false;
    multiByte = true;
  }
  return !multiByte || text::is_valid_utf8(bytes);
}

}  // namespace

void append_compact_string(std::string& out, std::string_view s) {
  if (!written_verbatim(s)) {
    // Escapes and repairs are rare: nlohmann's writer keeps them exactly as to_compact has them.
    out += to_compact(ordered_json(std::string(s)));
    return;
  }
  out += '"';
  out.append(s);
  out += '"';
}

std::string to_compact_strings(const std::vector<std::string>& items) {
  // Room for an envelope around the text (the bridge's settlement) in this same buffer: a second
  // megabyte-sized buffer costs a page fault per 4 KiB.
  constexpr size_t kEnvelopeRoom = 64;
  // Two bytes for the brackets, and three per item for its quotes and comma. Escapes can need
  // more; the string then simply grows.
  size_t size = 2 + kEnvelopeRoom;
  for (const std::string& item : items) size += item.size() + 3;
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    append_compact_string(out, items[i]);
  }
  out += ']';
  return out;
}

// Sorts the members by bytes and inserts them in that order, which ordered_json keeps. It works at
// every depth; arrays keep their order, though objects inside them are sorted.
ordered_json sorted_keys(const ordered_json& j) {
  if (j.is_array()) {
    ordered_json out = ordered_json::array();
    for (const ordered_json& item : j) out.push_back(sorted_keys(item));
    return out;
  }
  if (!j.is_object()) return j;
  // Views and pointers into `j` spare copies of keys and subtrees while sorting.
  std::vector<std::pair<std::string_view, const ordered_json*>> members;
  members.reserve(j.size());
  for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : members) out[std::string(key)] = sorted_keys(*value);
  return out;
}

// JSON has no form for NaN or infinity, so these become null like an absent number.
ordered_json finite_or_null(std::optional<double> d) {
  return d && std::isfinite(*d) ? ordered_json(*d) : ordered_json(nullptr);
}

// ---- Reading other programs' data ------------------------------------------------------------

const Value* member(const Value& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

// Gives null for a missing key and for another kind alike; the pointer leads into `object`, which
// must stay alive.
const std::string* string_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v != nullptr && v->is_string() ? &v->str() : nullptr;
}

// A missing member, one of another kind and a blank string all give an empty string.
std::string trimmed_string_member(const Value& object, std::string_view key) {
  const std::string* s = string_member(object, key);
  return s ? std::string(text::trim(*s)) : std::string();
}

std::optional<bool> bool_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->bool_value();
}

// Negative integers and floats give nothing, even a whole one such as 3.0.
std::optional<uint64_t> unsigned_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || !v->is_integer() || v->negative()) return std::nullopt;
  return v->uint_value();
}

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
      return "integer `" + (v.negative() ? std::to_string(v.int_value()) : std::to_string(v.uint_value())) + "`";
    case Kind::Float: return "floating point `" + float_text(v.number()) + "`";
    case Kind::String: return "string " + debug_quoted(v.str());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

// Always throws, which lets the readers go on without a return after calling it. The place is
// added only when the value carries one, as after a parse with position tracking.
void fail_at(Position pos, std::string message) {
  if (pos.known()) {
    message += " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
  }
  throw ReadError(message);
}

void invalid_type(const Value& v, std::string_view wanted) {
  fail_at(v.pos(), "invalid type: " + describe(v) + ", expected " + std::string(wanted));
}

void invalid_value(const Value& v, std::string_view wanted) {
  fail_at(v.pos(), "invalid value: " + describe(v) + ", expected " + std::string(wanted));
}

// The first item that is not a string ends the whole read with an error at that item.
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
uint64_t read_u64(const Value& v) { return read_unsigned<uint64_t>(v, "u64", UINT64_MAX); }
int32_t read_i32(const Value& v) { return read_signed<int32_t>(v, "i32", INT32_MIN, INT32_MAX); }
int64_t read_i64(const Value& v) { return read_signed<int64_t>(v, "i64", INT64_MIN, INT64_MAX); }

double read_f64(const Value& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  return v.number();
}

// The reference leads into `v`, so a temporary must not be passed and its list kept.
const std::vector<Value>& read_array(const Value& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  return v.items();
}

const std::vector<Member>& read_map(const Value& v) {
  if (!v.is_object()) invalid_type(v, "a map");
  return v.members();
}

std::string read_variant(const Value& v, std::initializer_list<std::string_view> names,
                         std::string_view wanted) {
  std::string name;
  Position where;
  const Value* payload = nullptr;  // the member's value in the object form; must be null
  if (v.is_string()) {
    name = v.str();
    where = v.pos();
  } else if (v.is_object()) {
    // Besides the bare string, the form {"name": null} is taken, so exactly one member is allowed.
    if (v.members().size() != 1) invalid_value(v, "map with a single key");
    name = v.members()[0].key;
    where = v.members()[0].key_pos;
    payload = &v.members()[0].value;
  } else {
    invalid_type(v, wanted);
  }
  for (std::string_view candidate : names) {
    if (candidate != name) continue;
    // Checked only once the name is known, so an unknown name is reported before a bad payload.
    if (payload && !payload->is_null()) invalid_type(*payload, "unit variant");
    return name;
  }
  fail_at(where, "unknown variant `" + name + "`, " + expected_one_of(names));
}

RecordReader::RecordReader(const Value& v, std::string_view wanted) : v_(v) {
  if (!v.is_object()) invalid_type(v, wanted);
}

// Call this after the members have been read, since it looks at the keys seen so far. The first
// missing key in the order given is the one reported.
void RecordReader::require(std::initializer_list<std::string_view> keys) const {
  for (std::string_view key : keys) {
    if (!seen(key)) fail_at(v_.pos(), "missing field `" + std::string(key) + "`");
  }
}

bool RecordReader::seen(std::string_view key) const {
  // The pointers refer to keys stored elsewhere, which must outlive the reader.
  for (const std::string* s : seen_) {
    if (*s == key) return true;
  }
  return false;
}

void read_record_or_sequence(const Value& v, std::string_view wanted, std::initializer_list<std::string_view> keys,
                             size_t required, bool denyUnknown,
                             const std::function<void(std::string_view key, const Value& value)>& visit) {
  if (v.is_array()) {
    const size_t n = v.items().size();
    // The first `required` keys are mandatory and the rest optional, so a sequence may stop early
    // but only at its tail. With three keys and two required, lengths 2 and 3 pass.
    if (n < required || n > keys.size()) {
      fail_at(v.pos(), "invalid length " + std::to_string(n) + ", expected " + std::string(wanted) + " with " +
                           std::to_string(keys.size()) + " elements");
    }
    size_t i = 0;
    for (std::string_view key : keys) {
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
      // A tolerated unknown key is not recorded, so its repetition raises no error.
      if (!denyUnknown) continue;
      std::string expected;
      size_t i = 0;
      for (std::string_view k : keys) {
        // Only a list of exactly two is joined by "or"; longer ones use commas after "one of".
        if (i > 0) expected += (i + 1 == keys.size() && keys.size() == 2) ? " or " : ", ";
        expected += "`" + std::string(k) + "`";
        ++i;
      }
      fail_at(m.key_pos, "unknown field `" + m.key + "`, expected " + (keys.size() > 2 ? "one of " : "") + expected);
    }
    for (std::string_view s : seen) {
      // Repeats can show up only if the value was parsed with keep_duplicates; otherwise they have
      // already collapsed.
      if (s == m.key) fail_at(m.key_pos, "duplicate field `" + m.key + "`");
    }
    seen.push_back(m.key);
    // Members are handed over as they come, so the visitor may have run before a later member or a
    // missing key makes this throw.
    visit(m.key, m.value);
  }
  size_t i = 0;
  for (std::string_view k : keys) {
    // Only the first `required` keys are looked for; reaching that count ends the check.
    if (i++ == required) break;
    bool found = false;
    for (std::string_view s : seen) found = found || s == k;
    if (!found) fail_at(v.pos(), "missing field `" + std::string(k) + "`");
  }
}

}  // namespace quelt_lib::core::json
