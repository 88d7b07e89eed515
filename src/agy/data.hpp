// What the application reads of the agy CLI's own conversation data (never writes): the data
// roots, the summaries database, transcript locations, the two kinds of transcript line and the
// small readers that every history, search, vault and usage view shares. Nothing here fails:
// whatever cannot be read becomes an empty list, an absent value or an empty text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quelt_lib::sessions {

inline constexpr const char* kEmptySessionTitle = "（空会话）";

struct AgyDataRoot {
  std::string name;  // "cli" or "app"
  std::filesystem::path path;
};

struct ConversationSummary {
  std::string conversationId;
  std::string title;
  std::string preview;
  std::string lastModifiedTime;
  std::string appDataDir;
};

struct TranscriptMeta {
  std::string summary;  // at most 120 characters
  std::string model;
  bool thinking = false;
};

// "cli" (core::agy_paths::cli_data_root) always, then "app" (app_data_root) when mergeAppSessions.
std::vector<AgyDataRoot> agy_data_dirs(bool mergeAppSessions);

// The core::path_key of one `workspace_uris` entry; only file:// URIs have one.
std::optional<std::string> workspace_uri_key(std::string_view uri);

// Top-level conversations of <root>/conversation_summaries.db whose workspace matches `key`
// (with singleWorkspaceOnly, only rows naming exactly that one workspace), in the database's order.
std::vector<ConversationSummary> read_conversation_summaries(const std::filesystem::path& root,
                                                             std::string_view key,
                                                             bool singleWorkspaceOnly);

// Ids of the top-level conversations that the CLI's own data folder records for exactly this one
// workspace; empty when nothing can be read.
std::set<std::string> agy_conversation_ids(std::string_view projectPath);

// The conversation's transcript.jsonl: under appDataDir, the root, the CLI root, the app root, in
// that order; the root's (missing) path when none of them holds a regular file.
std::filesystem::path transcript_path(const std::filesystem::path& root, std::string_view appDataDir,
                                      std::string_view id);
// The transcript of an id that is one plain path component: the CLI root's, else the app root's.
std::optional<std::filesystem::path> find_session_transcript(std::string_view id);
// <root>/conversations/<id>.db or .pb is a regular file: the CLI can resume the conversation.
bool conversation_file_exists(const std::filesystem::path& root, std::string_view id);

// Unix milliseconds of an RFC 3339-like time ("T", "t" or a space between date and time; a
// fraction; Z, an offset or an ignored suffix). Times before 1970 give 0.
std::optional<uint64_t> parse_timestamp_ms(std::string_view text);
// Days from 1970-01-01 to the proleptic Gregorian date (days past the month's end roll over).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d);

// The user's own words in a user line's content: the <USER_REQUEST> pieces, or "" for lines the
// CLI injects, or the trimmed text.
std::string extract_user_request(std::string_view text);
// One line of a tool call's arguments (null when it has none): at most 80 characters.
std::string tool_call_summary(const core::json::Value& args);
// The first user request within the transcript's first 256 KiB, at most 80 characters. Both read a
// regular file only, never through a link, and never wait on a FIFO.
std::optional<std::string> transcript_first_request(const std::filesystem::path& path);
// Model, thinking and summary of the latest turn, from the transcript's last 96 KiB.
std::optional<TranscriptMeta> read_transcript_meta(const std::filesystem::path& path);

// ---- Transcript lines -----------------------------------------------------------------------

// One transcript line as a JSON object, or nullopt for a blank line, bad JSON or a non-object.
std::optional<core::json::Value> parse_transcript_line(std::string_view line);

// `source` "USER_EXPLICIT" or `type` "USER_INPUT". Readers test this kind first.
bool is_user_line(const core::json::Value& line);
// `type` "PLANNER_RESPONSE", or `source` "MODEL" with any `type` but "GENERIC".
bool is_assistant_line(const core::json::Value& line);

// A tool call's arguments: `args`, else `arguments`, else (when allowed) `input`, else null.
const core::json::Value& tool_call_arguments(const core::json::Value& call, bool consultInput);

// ---- Files ----------------------------------------------------------------------------------

// stat() following links.
struct FileStat {
  bool regular = false;
  uint64_t size = 0;
  uint64_t mtimeMs = 0;  // whole milliseconds; 0 before 1970
};
std::optional<FileStat> stat_file(const std::filesystem::path& path);

// Reads lines through an 8 KiB buffer, so that a transcript is never held whole. A line is handed
// out with its "\n" (when it has one); the caller checks its UTF-8.
class LineReader {
 public:
  explicit LineReader(std::FILE* file) : file_(file) {}
  // False at the end of the file or on a read error.
  bool next(std::string& line);

 private:
  std::FILE* file_;
  char buffer_[8192];
  size_t begin_ = 0;
  size_t end_ = 0;
  bool failed_ = false;
};

// One conversation of a project that has a transcript.
struct VaultConversation {
  std::string session_id;
  std::string title;
  std::filesystem::path transcript_path;
  int64_t mtime_ms = 0;
};

// The project's conversations that have a transcript (the first root that lists an id wins).
std::vector<VaultConversation> list_agy_conversations(std::string_view project, bool merge);

// The agy CLI keeps a conversation file for the id under its own data root.
bool is_agy_cli_path(std::string_view id);

}  // namespace quelt_lib::sessions
