/*
 * Reads, formats and writes JSON config files, and hands out one mutex per path. Reading and
 * writing do not take that mutex themselves: a caller that edits a file holds it from the read
 * until the write is done.
 */
#include "core/json_file.hpp"

#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace quelt_lib::core::json {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

Result<Value> read_config_file(const fs::path& path, const ConfigFileTexts& texts) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Only a file known to be missing counts as empty. Any other status failure goes on to
  // read_file, so its error reaches the caller.
  if (status.type() == fs::file_type::not_found) return Value::object({});
  Result<std::string> bytes = read_file(path);
  if (!bytes) return fail(texts.readFailed + bytes.error());
  if (!text::is_valid_utf8(*bytes)) return fail(texts.readFailed + text::kNotUtf8);
  std::string_view content = *bytes;
  if (texts.lenient) {
    while (content.substr(0, kBom.size()) == kBom) content.remove_prefix(kBom.size());
    content = text::trim(content);
  }
  if (text::is_blank(content)) return Value::object({});
  ParseOptions options;
  options.keep_duplicates = false;
  Result<Value> parsed = parse(content, options);
  if (!parsed) return fail(texts.parseFailed + parsed.error());
  return std::move(*parsed);
}

std::string config_file_text(const ordered_json& doc) { return to_pretty(sorted_keys(doc)); }

Status write_config_file(const fs::path& path, const ordered_json& doc) {
  return atomic_write(path, config_file_text(doc));
}

std::mutex& config_file_lock(const fs::path& path) {
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  const std::string key = path_key(resolve_path(path).string());
  std::lock_guard<std::mutex> lock(tableMu);
  // The reference stays good after tableMu is released: entries are never erased, and each mutex
  // has its own heap allocation. tableMu guards only the table, not the file.
  std::unique_ptr<std::mutex>& mu = locks[key];
  if (!mu) mu = std::make_unique<std::mutex>();
  return *mu;
}

}  // namespace quelt_lib::core::json
