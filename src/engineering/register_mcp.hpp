// Registers the code-index MCP server, which also serves the engineering memory tools, in the
// project of an engineering terminal, and brings the project's transcripts into the vault at once.
#pragma once

#include <string>

#include "core/result.hpp"
#include "engineering/engineering.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::engineering {

// Blocking (file work and one vault pass of at most 5 s). Refused before anything is written:
// kSessionClosed without a record, a root that is not UTF-8 or cannot be resolved, or an
// `.agents` that the resolver refuses (a link, not a folder).
core::Status engineering_register_mcp(Engineering& engineering, vault::VaultConnection& vault,
                                      const std::string& tabId);

}  // namespace quelt_lib::engineering
