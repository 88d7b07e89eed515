/*
 * Turns agy transcripts into search hits, message lists, phone history, turn metadata and
 * Markdown. The message readers find one transcript by session id, split it into lines and skip
 * those that do not parse, so a damaged line costs just itself. User lines are reduced to the
 * request inside them; model lines give their answer, then their tool calls. Search walks the
 * listed conversations of the given projects with the same line parser. Nothing is kept between
 * calls, and the line views point into the text that the call has read, so that text must outlive
 * the loop over them.
 */
#include "sessions/session_view.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "agy/data.hpp"

namespace quelt_lib::sessions {

namespace fs = std::filesystem;
namespace text = core::text;
using core::json::ordered_json;
using core::json::array_member;
using core::json::string_member;
using core::json::Value;

namespace {

constexpr const char* kNotUtf8 = "会话记录不是有效的 UTF-8 文本";
constexpr size_t kSnippetLead = 60;
constexpr size_t kSnippetChars = 160;

// Lines of a whole transcript, split at "\n" (a "\r" before it is white space to the parser).
std::vector<std::string_view> split_lines(std::string_view all) {
  // The views share the caller's buffer and hold no copy. A final "\n" adds no empty line, while
  // an empty line in the middle is kept: "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!all.empty()) {
    size_t lf = all.find('\n');
    lines.push_back(all.substr(0, lf));
    all = lf == std::string_view::npos ? std::string_view() : all.substr(lf + 1);
  }
  return lines;
}

// The whole transcript when it reads as UTF-8 text.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = core::read_file(path);
  // A failed read and invalid bytes look the same to callers; read_session_messages reads the file
  // itself because it reports the two apart.
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(bytes).value();
}

// The searched text of a line: the user's words or the model's answer.
std::optional<std::string> searched_text(const Value& line) {
  const bool user = is_user_line(line);
  if (!user && !is_assistant_line(line)) return std::nullopt;
  const std::string* content = string_member(line, "content");
  if (content == nullptr) return std::nullopt;
  std::string searched = user ? extract_user_request(*content) : *content;
  if (searched.empty()) return std::nullopt;
  return searched;
}

// `match` is a byte offset into the lowered text, whose byte length can differ from the
// original's, so it is carried over as a character count. A match at character 100 starts the
// snippet at 40; one at character 30 starts it at 0, where a plain subtraction would wrap. White
// space is collapsed after the cut, so the result may be shorter than kSnippetChars.
std::string snippet_around(std::string_view original, std::string_view lowered, size_t match) {
  const size_t match_char = text::char_count(lowered.substr(0, match));
  const size_t start_char = match_char > kSnippetLead ? match_char - kSnippetLead : 0;
  std::string_view from = original.substr(text::take_chars(original, start_char).size());
  return text::collapse_white_space(text::take_chars(from, kSnippetChars));
}

// Drops the fraction of a second: 1000 and 1999 both give 1970-01-01T00:00:01Z. gmtime_r fills a
// local struct, so no static buffer is shared between threads.
std::string rfc3339_utc(uint64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

}  // namespace

// ---- Search ---------------------------------------------------------------------------------

bool search_query_too_long(std::string_view query) {
  return text::char_count(text::trim(query)) > kMaxSearchQueryChars;
}

std::vector<SessionSearchHit> search_sessions(const std::vector<std::string>& projects, bool mergeAppSessions,
                                              std::string_view query) {
  std::vector<SessionSearchHit> hits;
  const std::string q = text::to_lower(text::trim(query));
  // Without this a blank query would match the first searched line of a conversation, since
  // finding an empty string succeeds at 0.
  if (q.empty()) return hits;
  for (const std::string& project : projects) {
    for (const VaultConversation& c : list_agy_conversations(project, mergeAppSessions)) {
      std::optional<std::string> all = read_text(c.transcript_path);
      if (!all) continue;
      for (std::string_view line : split_lines(*all)) {
        std::optional<Value> v = parse_transcript_line(line);
        if (!v) continue;
        std::optional<std::string> searched = searched_text(*v);
        if (!searched) continue;
        const std::string lowered = text::to_lower(*searched);
        const size_t match = lowered.find(q);
        if (match == std::string::npos) continue;
        // A negative time becomes 0; cast directly it would turn into a huge value and sort first.
        hits.push_back({project, c.session_id, c.title, snippet_around(*searched, lowered, match),
                        static_cast<uint64_t>(std::max<int64_t>(c.mtime_ms, 0)), is_agy_cli_path(c.session_id)});
        // One hit per conversation: the first matching line supplies the snippet and the rest of
        // the transcript is not parsed.
        break;
      }
      if (hits.size() >= kSessionSearchLimit) break;
    }
    if (hits.size() >= kSessionSearchLimit) break;
  }
  // Sorting follows the cut, so these are the first hits found, put in order, and not the newest
  // of all matches. Equal times keep traversal order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SessionSearchHit& a, const SessionSearchHit& b) { return a.mtime > b.mtime; });
  return hits;
}

ordered_json session_search_hits_json(const std::vector<SessionSearchHit>& hits) {
  ordered_json out = ordered_json::array();
  for (const SessionSearchHit& h : hits) {
    ordered_json j;
    j["projectPath"] = h.projectPath;
    j["sessionId"] = h.sessionId;
    j["title"] = h.title;
    j["snippet"] = h.snippet;
    j["mtime"] = h.mtime;
    j["resumable"] = h.resumable;
    out.push_back(std::move(j));
  }
  return out;
}

// ---- Messages -------------------------------------------------------------------------------

core::Result<std::vector<SessionMessage>> read_session_messages(std::string_view sessionId) {
  std::vector<SessionMessage> messages;
  std::optional<fs::path> path = find_session_transcript(sessionId);
  if (!path) return messages;
  // Cleared so that an ENOENT left by an earlier call is not taken for this read's result. A
  // transcript that vanished after the lookup then counts as an unknown id, while other failures
  // return their error.
  errno = 0;
  auto bytes = core::read_file(*path);
  if (!bytes) {
    if (errno == ENOENT) return messages;
    return core::fail(bytes.error());
  }
  if (!text::is_valid_utf8(*bytes)) return core::fail(kNotUtf8);
  for (std::string_view line : split_lines(*bytes)) {
    std::optional<Value> v = parse_transcript_line(line);
    if (!v) continue;
    const std::string* content = string_member(*v, "content");
    if (is_user_line(*v)) {
      if (content == nullptr) continue;
      std::string request = extract_user_request(*content);
      if (!request.empty()) messages.push_back({"user", std::move(request), {}});
      continue;
    }
    if (!is_assistant_line(*v)) continue;
    if (content != nullptr) {
      std::string_view answer = text::trim(*content);
      if (!answer.empty()) messages.push_back({"assistant", std::string(answer), {}});
    }
    // Calls come after the answer of their line. A line can yield both, one of them or nothing,
    // and a call without a name is left out.
    const Value* calls = array_member(*v, "tool_calls");
    if (calls == nullptr) continue;
    for (const Value& call : calls->items()) {
      const std::string* name = string_member(call, "name");
      if (name == nullptr) continue;
      const std::string summary = tool_call_summary(tool_call_arguments(call, false));
      messages.push_back({"tool", summary.empty() ? *name : *name + " (" + summary + ")", {}});
    }
  }
  return messages;
}

ordered_json session_messages_json(const std::vector<SessionMessage>& messages) {
  ordered_json out = ordered_json::array();
  for (const SessionMessage& m : messages) {
    ordered_json j;
    j["role"] = m.role;
    j["text"] = m.text;
    if (!m.images.empty()) j["images"] = m.images;
    out.push_back(std::move(j));
  }
  return out;
}

ordered_json session_meta(std::string_view sessionId) {
  ordered_json out;
  // Both keys are set first, so the early returns answer with the same shape as a full result.
  out["model"] = "";
  out["thinking"] = false;
  std::optional<fs::path> path = find_session_transcript(sessionId);
  if (!path) return out;
  std::optional<TranscriptMeta> meta = read_transcript_meta(fs::path(text::from_utf8_lossy(path->native())));
  if (!meta) return out;
  out["model"] = meta->model;
  out["thinking"] = meta->thinking;
  return out;
}

// ---- Phone history --------------------------------------------------------------------------

std::vector<HistoryMessage> read_transcript_history(std::string_view sessionId) {
  std::vector<HistoryMessage> messages;
  std::optional<fs::path> path = find_session_transcript(sessionId);
  if (!path) return messages;
  std::optional<std::string> all = read_text(*path);
  if (!all) return messages;
  for (std::string_view line : split_lines(*all)) {
    std::optional<Value> v = parse_transcript_line(line);
    if (!v) continue;
    const std::string* content = string_member(*v, "content");
    if (is_user_line(*v)) {
      if (content == nullptr) continue;
      std::string request = extract_user_request(*content);
      if (!request.empty()) messages.push_back({"user", std::move(request)});
      continue;
    }
    if (!is_assistant_line(*v)) continue;
    if (content != nullptr) {
      std::string_view answer = text::trim(*content);
      if (!answer.empty()) messages.push_back({"assistant", std::string(answer)});
    }
    const Value* calls = array_member(*v, "tool_calls");
    if (calls == nullptr) continue;
    for (const Value& call : calls->items()) {
      const std::string* name = string_member(call, "name");
      // Unlike in read_session_messages, a nameless call stays in the list, under the name "tool".
      const std::string tool = name ? *name : "tool";
      const std::string summary = tool_call_summary(tool_call_arguments(call, true));
      messages.push_back({"tool", summary.empty() ? tool : tool + "  " + summary});
    }
  }
  // Trimmed after the whole transcript is read, as the newest messages stand last. Tool entries
  // count too: 1500 messages lose the first 300. The size test also keeps end() - kHistoryLimit
  // from pointing before the beginning.
  if (messages.size() > kHistoryLimit) messages.erase(messages.begin(), messages.end() - kHistoryLimit);
  return messages;
}

// ---- Export ---------------------------------------------------------------------------------

std::string session_markdown(std::string_view projectPath, std::string_view sessionId, std::string_view title,
                             const std::vector<SessionMessage>& messages, uint64_t nowMs) {
  std::string doc;
  doc.append("# ").append(title).append("\n\n");
  doc.append("- 项目：").append(projectPath).append("\n");
  doc.append("- 会话：").append(sessionId).append("\n");
  doc.append("- 导出时间：").append(rfc3339_utc(nowMs)).append("\n\n---\n\n");
  for (const SessionMessage& m : messages) {
    if (m.role == "user") {
      doc.append("## 用户\n\n").append(m.text).append("\n\n");
    } else if (m.role == "assistant") {
      doc.append("## Antigravity\n\n").append(m.text).append("\n\n");
    } else {
      // Any other role ends here, so a new role would be shown as a tool call.
      doc.append("> 工具调用：").append(m.text).append("\n\n");
    }
  }
  return doc;
}

core::Status export_session_markdown(std::string_view projectPath, std::string_view sessionId,
                                     std::string_view title, const std::string& dest) {
  // Read before `dest` is opened, so a failed read leaves an existing file untouched. An unknown
  // id is no failure and gives a document with the header alone.
  auto messages = read_session_messages(sessionId);
  QUELT_RETURN_IF_ERROR(messages);
  const std::string doc = session_markdown(projectPath, sessionId, title, *messages, core::now_ms());
  std::FILE* file = std::fopen(dest.c_str(), "wbe");
  if (file == nullptr) return core::fail(core::os_error_text(errno));
  const bool written = std::fwrite(doc.data(), 1, doc.size(), file) == doc.size();
  // Saved at once because fclose may change errno. Closing comes before either check so that the
  // handle is released on failure too.
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written) return core::fail(core::os_error_text(write_errno));
  // fclose writes out what is still buffered, so a full disk may show up here and not at fwrite.
  if (!closed) return core::fail(core::os_error_text(errno));
  return {};
}

}  // namespace quelt_lib::sessions
