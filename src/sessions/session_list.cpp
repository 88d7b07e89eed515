/*
 * Builds the session list of a project from agy's conversation summaries, and stores the titles a
 * user gives. list_project_sessions goes through the data roots, filters and deduplicates the
 * rows, then fills each entry from its summary and, where there is one, its transcript;
 * serialize_session_entry turns the result into JSON. rename_session works apart from this: it
 * changes only the title overrides in the configuration, which the listing does not read.
 */
#include "sessions/session_list.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "state/app_state.hpp"
#include "config/config.hpp"
#include "agy/paths.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "agy/data.hpp"
#include "sessions/deletion.hpp"

namespace quelt_lib::sessions {

namespace fs = std::filesystem;
namespace text = core::text;
using core::json::ordered_json;
using core::json::string_member;

namespace {

// Stops at the maximum instead of wrapping: with a = UINT64_MAX - 1 and b = 5, the room left is 1,
// so the result is UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Tries the cheap sources first: the row's own title, then the request found in its preview, cut
// to 80 characters. The transcript is consulted only when both give nothing, and the fixed title
// comes last.
std::string entry_title(const ConversationSummary& row, const fs::path& transcript) {
  std::string_view title = text::trim(row.title);
  if (!title.empty()) return std::string(title);
  if (!text::is_blank(row.preview)) {
    std::string request = text::collapse_white_space(extract_user_request(row.preview));
    if (!request.empty()) return std::string(text::take_chars(request, 80));
  }
  if (std::optional<std::string> first = transcript_first_request(transcript)) return *first;
  return kEmptySessionTitle;
}

// The defaults are also the answer for a transcript that cannot be opened: no calls, no tokens,
// empty.
struct Counts {
  uint64_t modelCalls = 0;
  uint64_t tokens = 0;
  bool empty = true;
};

// Stops at the first line that is not UTF-8, as a line reader over text does; what was counted
// before it stands.
Counts count_transcript(const fs::path& path) {
  Counts counts;
  // The "e" in the mode sets close-on-exec, so a program started meanwhile does not inherit the
  // descriptor.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return counts;
  LineReader reader(file.get());
  std::string line;
  bool has_user = false;
  while (reader.next(line)) {
    if (!text::is_valid_utf8(line)) break;
    std::string_view l = line;
    if (l.ends_with('\n')) l.remove_suffix(1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.size() < 8) continue;
    std::optional<core::json::Value> v = parse_transcript_line(l);
    if (!v) continue;
    if (is_user_line(*v)) {
      const std::string* content = string_member(*v, "content");
      // A user line without a content string still counts as user input. One with content counts
      // only if a request can be extracted from it.
      if (content == nullptr || !extract_user_request(*content).empty()) has_user = true;
    }
    if (is_assistant_line(*v)) counts.modelCalls = saturating_add(counts.modelCalls, 1);
    // Tokens depend on the source member, not on is_assistant_line, so a MODEL line can add tokens
    // without adding a call. A missing member adds 0: input 100 and output 20 alone make 120.
    if (const std::string* source = string_member(*v, "source"); source && *source == "MODEL") {
      for (const char* key : {"input_tokens", "output_tokens", "cache_read_tokens", "cache_creation_tokens"}) {
        counts.tokens = saturating_add(counts.tokens, core::json::unsigned_member(*v, key).value_or(0));
      }
    }
  }
  counts.empty = counts.modelCalls == 0 && !has_user;
  return counts;
}

}  // namespace

std::vector<SessionEntry> list_project_sessions(std::string_view projectPath, bool mergeAppSessions) {
  std::vector<SessionEntry> entries;
  const std::string key = core::path_key(projectPath);
  if (key.empty()) return entries;
  std::unordered_set<std::string> seen;
  const fs::path appRoot = core::agy_paths::app_data_root();
  for (const AgyDataRoot& root : agy_data_dirs(mergeAppSessions)) {
    for (const ConversationSummary& row : read_conversation_summaries(root.path, key, false)) {
      const fs::path path = transcript_path(root.path, row.appDataDir, row.conversationId);
      const std::optional<FileStat> st = stat_file(path);
      const bool hasTranscript = st.has_value();

      SessionEntry entry;
      entry.id = row.conversationId;
      // Only a conversation file under the cli root makes an entry resumable. Other rows need
      // something left to show: an app row needs merging switched on and either a transcript or a
      // conversation file under the app root, and a cli row needs a transcript.
      if (root.name == "cli" && conversation_file_exists(root.path, row.conversationId)) {
        entry.resumable = true;
        entry.source = "cli";
      } else {
        const bool app = root.name == "app" || core::path_is_within(path, appRoot);
        entry.source = app ? "app" : "cli";
        if (app && (!mergeAppSessions || (!hasTranscript && !conversation_file_exists(appRoot, row.conversationId)))) {
          continue;
        }
        if (!app && !hasTranscript) continue;
      }
      // The first accepted row for an id wins, so the order of the roots matters. The test stands
      // after the filters so that a dropped row does not claim the id, and before the transcript
      // is read so that duplicates cost no counting.
      if (!seen.insert(row.conversationId).second) continue;

      const uint64_t fileMs = hasTranscript ? st->mtimeMs : 0;
      const std::optional<uint64_t> parsed = parse_timestamp_ms(row.lastModifiedTime);
      // The later of the two times counts: a summary time of 1000 and a file time of 1500 give
      // 1500. With neither, the time is 0 and the entry sorts to the end.
      entry.mtime = parsed ? std::max(*parsed, fileMs) : fileMs;
      entry.title = entry_title(row, path);
      if (hasTranscript) {
        const Counts counts = count_transcript(path);
        entry.modelCallCount = counts.modelCalls;
        entry.totalTokens = counts.tokens;
        entry.empty = counts.empty;
        entry.size = st->size;
      }
      entries.push_back(std::move(entry));
    }
  }
  // Newest first; being stable, the sort leaves entries of equal time in the order the roots gave
  // them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SessionEntry& a, const SessionEntry& b) { return a.mtime > b.mtime; });
  return entries;
}

ordered_json serialize_session_entry(const std::vector<SessionEntry>& entries) {
  ordered_json out = ordered_json::array();
  for (const SessionEntry& e : entries) {
    ordered_json j;
    j["id"] = e.id;
    j["title"] = e.title;
    j["mtime"] = e.mtime;
    j["size"] = e.size;
    j["source"] = e.source;
    j["resumable"] = e.resumable;
    j["modelCallCount"] = e.modelCallCount;
    j["totalTokens"] = e.totalTokens;
    j["empty"] = e.empty;
    out.push_back(std::move(j));
  }
  return out;
}

core::Result<ordered_json> rename_session(AppState& state, const std::string& sessionId, std::string_view title) {
  // Both go into config.json and back to the page with every configuration read.
  QUELT_TRY(check_session_id(sessionId));
  // The limit applies to the trimmed title and counts characters, not bytes. A title that is blank
  // after trimming removes the override instead of storing an empty one.
  const std::string_view t = text::trim(title);
  if (text::char_count(t) > kMaxSessionTitleChars) return core::fail(kSessionTitleTooLong);
  // Held through the save and the conversion, so the configuration returned is the one just
  // written.
  std::lock_guard lock(state.config.mu);
  Config& config = state.config.value;
  if (t.empty()) {
    config.titleOverrides.erase(sessionId);
  } else {
    config.titleOverrides[sessionId] = std::string(t);
  }
  QUELT_TRY(save_config_json(config));
  return config_to_value(config);
}

}  // namespace quelt_lib::sessions
