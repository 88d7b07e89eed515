#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>

#include "support/temp_home.hpp"

namespace quelt_fuzz {

const std::filesystem::path& scratch_root() {
  // Never destroyed before exit handlers run: targets may still use it from their own threads.
  static quelt_test::TempHome* home = new quelt_test::TempHome;
  static const std::filesystem::path root = home->root();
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
  std::string_view piece = rest_.substr(0, at);
  rest_ = at == std::string_view::npos ? std::string_view() : rest_.substr(at + kSeparator.size());
  return piece;
}

}  // namespace quelt_fuzz
