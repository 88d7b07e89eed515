// Looking into agy conversations without a terminal: the direct transcript search that the search
// page falls back to when the vault fails, a conversation's messages (preview and Markdown export),
// the latest turn's model, and the phone's chat history.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::sessions {

inline constexpr size_t kSessionSearchLimit = 100;
inline constexpr size_t kHistoryLimit = 1200;

struct SessionSearchHit {
  std::string projectPath;
  std::string sessionId;
  std::string title;
  std::string snippet;  // plain text, up to 160 characters around the first match
  uint64_t mtime = 0;
  bool resumable = false;
};

// A query beyond this many code points (after trimming) is refused by both searches: matching a
// phrase costs about the square of its length, and no one types more.
inline constexpr size_t kMaxSearchQueryChars = 256;
inline constexpr const char* kSearchQueryTooLong = "搜索内容过长，最多 256 个字符";
bool search_query_too_long(std::string_view query);

// The first 100 matching conversations in traversal order (projects in order, then their
// conversations), sorted newest first. Only the user's words and the model's answers are searched.
std::vector<SessionSearchHit> search_sessions(const std::vector<std::string>& projects, bool mergeAppSessions,
                                              std::string_view query);
core::json::ordered_json session_search_hits_json(const std::vector<SessionSearchHit>& hits);

struct SessionMessage {
  std::string role;  // "user", "assistant" or "tool"
  std::string text;
  std::vector<std::string> images;  // always empty from the transcript
};

// The conversation's messages in transcript order; an unknown id gives none; an unreadable
// transcript gives its error text.
core::Result<std::vector<SessionMessage>> read_session_messages(std::string_view sessionId);
// {role, text} per message, `images` only when there are some.
core::json::ordered_json session_messages_json(const std::vector<SessionMessage>& messages);

// {"model", "thinking"} of the latest turn; empty and false when nothing is known.
core::json::ordered_json session_meta(std::string_view sessionId);

struct HistoryMessage {
  std::string role;  // "user", "assistant" or "tool"
  std::string text;
};
// The last 1200 messages of the conversation for the phone; none when it cannot be read.
std::vector<HistoryMessage> read_transcript_history(std::string_view sessionId);

// The document: a header (title, project, session, export time) and one block per message.
std::string session_markdown(std::string_view projectPath, std::string_view sessionId, std::string_view title,
                             const std::vector<SessionMessage>& messages, uint64_t nowMs);
// Reads the messages and writes the document to `dest` (a plain write that replaces the file).
core::Status export_session_markdown(std::string_view projectPath, std::string_view sessionId,
                                     std::string_view title, const std::string& dest);

}  // namespace quelt_lib::sessions
