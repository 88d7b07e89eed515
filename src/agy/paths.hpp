// Where agy keeps its data under the user's home folder: the ~/.gemini folder, its two data roots
// (the CLI's and the desktop app's) and the files we read or edit in them. Nothing is created.
#pragma once

#include <filesystem>
#include <string_view>

namespace quelt_lib::core::agy_paths {

// <home>/.gemini; "./.gemini" for a home that cannot be found.
std::filesystem::path gemini_home_dir();
// <home>/.gemini for a given home; ".gemini" (relative) for an empty one.
std::filesystem::path gemini_dir_in(const std::filesystem::path& home);

// The data roots under a .gemini folder.
std::filesystem::path cli_data_root(const std::filesystem::path& gemini = gemini_home_dir());
std::filesystem::path app_data_root(const std::filesystem::path& gemini = gemini_home_dir());

// Files of the .gemini folder.
std::filesystem::path hooks_json(const std::filesystem::path& gemini = gemini_home_dir());
std::filesystem::path mcp_config_json(const std::filesystem::path& gemini);
std::filesystem::path skills_dir(const std::filesystem::path& gemini);
std::filesystem::path agy_binary(const std::filesystem::path& gemini);
std::filesystem::path oauth_token_mirror(const std::filesystem::path& gemini);

// Files of one data root.
std::filesystem::path conversation_summaries_db(const std::filesystem::path& root);
std::filesystem::path brain_dir(const std::filesystem::path& root);
std::filesystem::path conversations_dir(const std::filesystem::path& root);
// brain/<id>/.system_generated/logs/transcript.jsonl, relative to a data root.
std::filesystem::path transcript_rel(std::string_view id);
// The same below one conversation's folder in brain/.
std::filesystem::path transcript_in_conversation(const std::filesystem::path& conversationDir);

}  // namespace quelt_lib::core::agy_paths
