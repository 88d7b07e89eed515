/*
 * Joins fixed names onto a base path, step by step: a home gives the .gemini folder, that gives a
 * data root, and a root gives its database and folders. Apart from the home lookup this is pure
 * path building, so a returned path need not exist.
 */
#include "agy/paths.hpp"

#include <string>

#include "core/fs.hpp"

namespace quelt_lib::core::agy_paths {

namespace fs = std::filesystem;

fs::path gemini_dir_in(const fs::path& home) { return home / ".gemini"; }

// The header's default arguments call this each time the folder is left out.
fs::path gemini_home_dir() { return gemini_dir_in(home_dir().value_or(fs::path("."))); }

fs::path cli_data_root(const fs::path& gemini) { return gemini / "antigravity-cli"; }
fs::path app_data_root(const fs::path& gemini) { return gemini / "antigravity"; }

fs::path hooks_json(const fs::path& gemini) { return gemini / "config" / "hooks.json"; }
fs::path mcp_config_json(const fs::path& gemini) { return gemini / "config" / "mcp_config.json"; }
fs::path skills_dir(const fs::path& gemini) { return gemini / "config" / "skills"; }
fs::path agy_binary(const fs::path& gemini) { return gemini / "bin" / "agy"; }
fs::path oauth_token_mirror(const fs::path& gemini) { return gemini / "jetski-standalone-oauth-token"; }

fs::path conversation_summaries_db(const fs::path& root) { return root / "conversation_summaries.db"; }
fs::path brain_dir(const fs::path& root) { return root / "brain"; }
fs::path conversations_dir(const fs::path& root) { return root / "conversations"; }

fs::path transcript_in_conversation(const fs::path& conversationDir) {
  return conversationDir / ".system_generated" / "logs" / "transcript.jsonl";
}

// Shares the part below the conversation's folder with transcript_in_conversation, so the two
// forms cannot drift apart.
fs::path transcript_rel(std::string_view id) { return transcript_in_conversation(fs::path("brain") / std::string(id)); }

}  // namespace quelt_lib::core::agy_paths
