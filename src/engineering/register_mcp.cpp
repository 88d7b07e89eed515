/*
 * Looks up a terminal's project root by tab id, writes the server entry into that project and then
 * runs one vault pass over it, stopping at the first step that fails.
 */
#include "engineering/register_mcp.hpp"

#include <filesystem>
#include <system_error>

#include "core/fs.hpp"
#include "core/project_path.hpp"
#include "engineering/commands.hpp"
#include "gitdiff/git.hpp"
#include "index/mcp_entry.hpp"
#include "vault/vault_index.hpp"

namespace quelt_lib::engineering {

namespace fs = std::filesystem;

core::Status engineering_register_mcp(Engineering& engineering, vault::VaultConnection& vault,
                                      const std::string& tabId) {
  std::string root;
  {
    // The root is copied out under the lock, so the file work below runs without blocking other
    // users of the tabs.
    std::lock_guard lock(engineering.tabs.mu);
    auto it = engineering.tabs.value.find(tabId);
    if (it == engineering.tabs.value.end()) return core::fail(kSessionClosed);
    core::Result<std::string> text = gitdiff::project_path_utf8(it->second.root);
    QUELT_RETURN_IF_ERROR(text);
    root = std::move(*text);
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  // Only the check: the writer below must not follow a linked `.agents` out of the project.
  core::Result<fs::path> target = core::resolve_project_path(canonical, ".agents/mcp_config.json");
  QUELT_RETURN_IF_ERROR(target);
  if (core::Status s = index::install_index_mcp_entry(root); !s) return s;
  // Runs after the entry is written, and its outcome is not looked at: registration succeeds
  // whatever the pass achieves.
  vault::vault_index_pass(vault, {root}, false, vault::kRegistrationPassBudgetMs);
  return {};
}

}  // namespace quelt_lib::engineering
