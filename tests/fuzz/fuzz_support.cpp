/*
 * Backs the fuzz targets with file writing, two checks on text and JSON, one scratch home per
 * process, and the reader that cuts an input into pieces. The reader works on views into the
 * input, so its pieces live only as long as the input's bytes.
 */
#include "fuzz_support.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/temp_home.hpp"

namespace quelt_fuzz {

bool write_whole(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Tested after close, so a failed final flush counts as well.
  return static_cast<bool>(out);
}

bool keys_in_order(const quelt_lib::core::json::Value& v) {
  if (v.is_array()) return std::all_of(v.items().begin(), v.items().end(), keys_in_order);
  if (!v.is_object()) return true;
  for (size_t i = 0; i < v.members().size(); ++i) {
    // The strict comparison also rejects a repeated key.
    if (i > 0 && !(v.members()[i - 1].key < v.members()[i].key)) return false;
    if (!keys_in_order(v.members()[i].value)) return false;
  }
  return true;
}

size_t count_lines(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  // "a\nb" gives 2, "a\n" gives 1 and an empty text 0.
  return n + (!text.empty() && text.back() != '\n');
}

const std::filesystem::path& scratch_root() {
  // Never destroyed before exit handlers run: targets may still use it from their own threads.
  static quelt_test::TempHome* home = new quelt_test::TempHome;
  static const std::filesystem::path root = home->root();
  // A static initialiser runs once, so the removal is registered a single time.
  static const int cleanup = std::atexit([] { delete home; });
  (void)cleanup;
  return root;
}

void property_failed(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

uint8_t InputReader::take_byte() {
  if (rest_.empty()) return 0;
  const uint8_t b = static_cast<uint8_t>(rest_[0]);
  rest_.remove_prefix(1);
  return b;
}

std::string_view InputReader::take_piece() {
  constexpr std::string_view kSeparator = "\n--\n";
  const size_t at = rest_.find(kSeparator);
  // Without a separator `at` is npos and substr takes everything. "a\n--\nb" yields "a", then "b",
  // then empty pieces.
  std::string_view piece = rest_.substr(0, at);
  rest_ = at == std::string_view::npos ? std::string_view() : rest_.substr(at + kSeparator.size());
  return piece;
}

}  // namespace quelt_fuzz
