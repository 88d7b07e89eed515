#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace quelt_lib::core::json {

std::string to_pretty(const ordered_json& j) {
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

ordered_json sorted_keys(const ordered_json& j) {
  if (j.is_array()) {
    ordered_json out = ordered_json::array();
    for (const ordered_json& item : j) out.push_back(sorted_keys(item));
    return out;
  }
  if (!j.is_object()) return j;
  std::vector<std::pair<std::string_view, const ordered_json*>> members;
  members.reserve(j.size());
  for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : members) out[std::string(key)] = sorted_keys(*value);
  return out;
}

ordered_json finite_or_null(std::optional<double> d) {
  return d && std::isfinite(*d) ? ordered_json(*d) : ordered_json(nullptr);
}

}  // namespace quelt_lib::core::json
