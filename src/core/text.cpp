#include "core/text.hpp"

#include <cstdint>
#include <cstring>

namespace quelt_lib::core::text {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t cp;  // kInvalid for a maximal invalid subpart
  size_t len;   // bytes consumed, at least 1
};

// One code point at `i`, or the maximal invalid subpart there (the longest prefix of a
// well-formed sequence), so that each bad subpart becomes exactly one U+FFFD.
Decoded decode_at(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kInvalid, 1};
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {kInvalid, k};
    unsigned char b = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80;
    unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return {kInvalid, k};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, k};
}

// The code points with the Unicode White_Space property, the set of ICU's u_isUWhiteSpace: kept
// here, so that validating and trimming text needs no ICU.
bool is_white_space(const Decoded& d) {
  const char32_t c = d.cp;
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    // Source text is mostly ASCII: skip it a word at a time.
    uint64_t word;
    while (i + sizeof word <= n) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += sizeof word;
    }
    if (i == n) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode_at(bytes, i);
    if (d.cp == kInvalid) return false;
    i += d.len;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t copied = 0;  // bytes before this are in `out`; valid runs are appended whole
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode_at(bytes, i);
    if (d.cp == kInvalid) {
      out.append(bytes.substr(copied, i - copied));
      append_utf8(out, 0xFFFD);
      copied = i + d.len;
    }
    i += d.len;
  }
  out.append(bytes.substr(copied));
  return out;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_at(s, i);
    if (!is_white_space(d)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // ASCII bytes are never part of a longer sequence, so trailing ASCII white space goes from the
  // back, and a line ending in another ASCII byte (nearly every line of code) is done.
  size_t back = s.size();
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (back > 0 && ascii_space(s[back - 1])) --back;
  if (back == 0 || static_cast<unsigned char>(s[back - 1]) < 0x80) return s.substr(0, back);
  s = s.substr(0, back);
  // Otherwise a forward scan: UTF-8 cannot be decoded backwards reliably once invalid bytes are allowed.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    i += d.len;
    if (!is_white_space(d)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

bool has_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    if (is_white_space(d)) return true;
    i += d.len;
  }
  return false;
}

std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    if (is_white_space(d)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    out.push_back(d.cp == kInvalid ? 0xFFFD : d.cp);
    i += d.len;
  }
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decode_at(s, i).len;
  return n;
}

std::string_view take_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t taken = 0; taken < n && i < s.size(); ++taken) i += decode_at(s, i).len;
  return s.substr(0, i);
}

std::string truncate_chars(std::string_view s, size_t n, std::string_view ellipsis) {
  std::string_view head = take_chars(s, n);
  std::string out(head);
  if (head.size() < s.size()) out.append(ellipsis);
  return out;
}

size_t octet_pieces(std::string_view s) {
  const auto is_octet = [](std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return false;
    unsigned value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
    }
    return true;
  };
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (is_octet(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) ++count;
    if (dot == std::string_view::npos) return count;
    start = dot + 1;
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

bool has_control_character(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // C1 controls, U+0080 to U+009F, are 0xC2 0x80 … 0xC2 0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      const unsigned char next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace quelt_lib::core::text
