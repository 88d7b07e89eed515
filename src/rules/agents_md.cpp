/*
 * Reads and replaces a project's AGENTS.md as a whole, with a missing file read as empty text and
 * a failed read reported with its path.
 */
#include "rules/agents_md.hpp"

#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace quelt_lib::rules {

namespace fs = std::filesystem;

core::Result<std::string> read_agentsmd(const fs::path& project) {
  const fs::path path = project / "AGENTS.md";
  std::error_code ec;
  // Only a definite not_found counts as missing; a status refused for lack of permission has
  // another type and goes on to the read.
  if (fs::status(path, ec).type() == fs::file_type::not_found) return std::string();
  const std::string failed = "读取 " + path.string() + " 失败（为保护已有配置已中止）: ";
  core::Result<std::string> bytes = core::read_file(path);
  if (!bytes) return core::fail(failed + bytes.error());
  if (!core::text::is_valid_utf8(*bytes)) return core::fail(failed + core::text::kNotUtf8);
  return std::move(*bytes);
}

core::Status write_agentsmd(const fs::path& project, std::string_view content) {
  return core::atomic_write(project / "AGENTS.md", content);
}

}  // namespace quelt_lib::rules
