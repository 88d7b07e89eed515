// A small agy data folder under a temporary HOME, made by the tests themselves: the summaries
// database of each root, transcripts with user, assistant, tool and model lines, and the
// conversation files that make a session resumable. Shared by the session and vault tests.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {

namespace agy_fs = std::filesystem;
using agy_json = quelt_lib::core::json::ordered_json;

// One row of conversation_summaries. `workspaceUris` is the column's text as stored.
struct SummaryRow {
  std::string id;
  std::string title;
  std::string preview;
  std::string lastModified;
  std::string workspaceUris;
  std::string appDataDir;
  int nestingDepth = 0;
  std::string parentId;
};

// The workspace_uris text naming one project folder.
inline std::string uris_for(const std::string& project) { return agy_json::array({"file://" + project}).dump(); }

// ---- Transcript lines (each with its line feed) -------------------------------------------------

inline std::string line(const agy_json& j) { return j.dump() + "\n"; }

inline std::string user_line(const std::string& content, const std::string& createdAt = "") {
  agy_json j{{"source", "USER_EXPLICIT"}, {"type", "USER_INPUT"}, {"content", content}};
  if (!createdAt.empty()) j["created_at"] = createdAt;
  return line(j);
}

inline std::string assistant_line(const std::string& content, agy_json extra = agy_json::object()) {
  agy_json j{{"source", "MODEL"}, {"type", "PLANNER_RESPONSE"}, {"content", content}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return line(j);
}

inline std::string tool_output_line(const std::string& content) {
  return line({{"source", "TOOL"}, {"type", "TOOL_RESULT"}, {"content", content}});
}

inline std::string generic_model_line(const std::string& content, agy_json extra = agy_json::object()) {
  agy_json j{{"source", "MODEL"}, {"type", "GENERIC"}, {"content", content}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return line(j);
}

inline agy_json tool_call(const std::string& name, const agy_json& args) {
  return {{"name", name}, {"args", args}};
}

// ---- The folder -----------------------------------------------------------------------------

class AgyHome {
 public:
  agy_fs::path gemini() const { return home_.home() / ".gemini"; }
  agy_fs::path cli() const { return gemini() / "antigravity-cli"; }
  agy_fs::path app() const { return gemini() / "antigravity"; }
  const TempHome& temp() const { return home_; }

  // Creates the root's database (and its table) on first use.
  void add_summary(const agy_fs::path& root, const SummaryRow& row) {
    auto db = open_summaries(root);
    auto stmt = db.prepare(
        "INSERT INTO conversation_summaries (conversation_id, title, preview, last_modified_time, workspace_uris, "
        "app_data_dir, nesting_depth, parent_conversation_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!stmt) throw std::runtime_error(stmt.error());
    stmt->bind(1, row.id).bind(2, row.title).bind(3, row.preview).bind(4, row.lastModified);
    stmt->bind(5, row.workspaceUris).bind(6, row.appDataDir).bind(7, int64_t{row.nestingDepth});
    if (row.parentId.empty()) {
      stmt->bind_null(8);
    } else {
      stmt->bind(8, row.parentId);
    }
    if (auto s = stmt->run(); !s) throw std::runtime_error(s.error());
  }

  // Any SQL against the root's database (rows with odd column types).
  void exec_summaries(const agy_fs::path& root, const std::string& sql) {
    auto db = open_summaries(root);
    if (auto s = db.exec(sql); !s) throw std::runtime_error(s.error());
  }

  static agy_fs::path transcript_of(const agy_fs::path& base, const std::string& id) {
    return base / "brain" / id / ".system_generated" / "logs" / "transcript.jsonl";
  }

  agy_fs::path write_transcript(const agy_fs::path& base, const std::string& id, const std::string& content) {
    agy_fs::path path = transcript_of(base, id);
    agy_fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  static void append(const agy_fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::app) << content;
  }

  void add_conversation_file(const agy_fs::path& root, const std::string& id, const std::string& ext = ".db") {
    agy_fs::create_directories(root / "conversations");
    std::ofstream(root / "conversations" / (id + ext)) << "x";
  }

  // A conversation of the CLI root with a summary and a transcript.
  agy_fs::path add_cli_session(const std::string& project, const std::string& id, const std::string& title,
                               const std::string& transcript, const std::string& lastModified = "") {
    add_summary(cli(), {id, title, "", lastModified, uris_for(project), "", 0, ""});
    return write_transcript(cli(), id, transcript);
  }

  static void set_mtime_ms(const agy_fs::path& path, int64_t ms) {
    timeval times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    times[0].tv_usec = times[1].tv_usec = (ms % 1000) * 1000;
    utimes(path.c_str(), times);
  }

 private:
  // Columns without a declared type keep the storage class of what is written into them.
  quelt_lib::core::sqlite::Db open_summaries(const agy_fs::path& root) {
    agy_fs::create_directories(root);
    auto db = quelt_lib::core::sqlite::Db::open(root / "conversation_summaries.db");
    if (!db) throw std::runtime_error(db.error());
    auto created = db->exec(
        "CREATE TABLE IF NOT EXISTS conversation_summaries (conversation_id, title, preview, "
        "last_modified_time, workspace_uris, app_data_dir, nesting_depth, parent_conversation_id)");
    if (!created) throw std::runtime_error(created.error());
    return std::move(db).value();
  }

  TempHome home_;
};

}  // namespace quelt_test
