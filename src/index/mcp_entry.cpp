#include "index/mcp_entry.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/json.hpp"
#include "mcp/mcp_config.hpp"

namespace quelt_lib::index {

namespace {

std::string this_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("quelt") : exe.string();
}

}  // namespace

core::Status install_index_mcp_entry(std::string_view projectPath) {
  core::json::ordered_json entry = core::json::ordered_json::object();
  entry["command"] = this_executable();
  entry["args"] = core::json::ordered_json::array({"--mcp-index", "--project", std::string(projectPath)});
  return mcp::mcp_upsert_server("project", std::string(projectPath), kIndexServerName,
                                core::json::to_compact(entry));
}

}  // namespace quelt_lib::index
