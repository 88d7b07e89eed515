#include "vault/vault_index.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "state/app_state.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "sessions/agy_data.hpp"

namespace quelt_lib::vault {

namespace fs = std::filesystem;
namespace text = core::text;
using core::json::Value;
using core::sqlite::Db;
using core::sqlite::Step;

namespace {

constexpr size_t kOutputChars = 500;
constexpr auto kLoopPause = std::chrono::seconds(60);

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string path_key(const fs::path& path) { return text::from_utf8_lossy(path.native()); }

int64_t to_i64(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

bool is(const std::string* s, std::string_view value) { return s != nullptr && *s == value; }

void add_tool_rows(const Value& line, std::vector<VaultRow>& rows) {
  const Value* calls = line.find("tool_calls");
  if (calls == nullptr || !calls->is_array()) return;
  for (const Value& call : calls->items()) {
    const std::string* name = call.is_object() ? sessions::string_member(call, "name") : nullptr;
    const std::string summary = sessions::tool_call_summary(sessions::tool_call_arguments(call, true));
    rows.push_back({"tool", "[" + (name ? *name : std::string("tool")) + "] " + summary, 0});
  }
}

bool over_budget(const core::MonotonicClock& clock, core::MonotonicClock::time_point start, uint64_t budget_ms) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  return elapsed > to_i64(budget_ms);
}

void index_project(Db& db, const std::string& project, bool merge, const core::MonotonicClock& clock,
                   core::MonotonicClock::time_point start, uint64_t budget_ms, bool& stopped) {
  const std::vector<VaultConversation> conversations = list_agy_conversations(project, merge);
  std::unordered_set<std::string> seen;
  for (const VaultConversation& c : conversations) {
    if (over_budget(clock, start, budget_ms)) {
      stopped = true;
      return;
    }
    const std::optional<sessions::FileStat> st = sessions::stat_file(c.transcript_path);
    if (!st || !st->regular) continue;
    const std::string key = path_key(c.transcript_path);
    seen.insert(key);

    std::optional<std::pair<uint64_t, uint64_t>> stored;
    if (auto lookup = db.prepare("SELECT size, indexed_bytes FROM vault_files WHERE project = ?1 AND path = ?2")) {
      lookup->bind(1, project).bind(2, key);
      auto step = lookup->step();
      if (step && *step == Step::Row) {
        stored.emplace(static_cast<uint64_t>(lookup->column_int(0)), static_cast<uint64_t>(lookup->column_int(1)));
      }
    }
    if (!stored) {
      (void)index_transcript_file(db, project, c.session_id, c.title, c.transcript_path, 0, st->size, c.mtime_ms);
    } else if (stored->first == st->size) {
      if (auto update = db.prepare("UPDATE vault_files SET mtime_ms = ?1 WHERE project = ?2 AND path = ?3")) {
        (void)update->bind(1, c.mtime_ms).bind(2, project).bind(3, key).run();
      }
      if (auto update = db.prepare(
              "UPDATE vault_sessions SET title = ?1, mtime_ms = ?2 WHERE project = ?3 AND session_id = ?4")) {
        (void)update->bind(1, c.title).bind(2, c.mtime_ms).bind(3, project).bind(4, c.session_id).run();
      }
    } else if (stored->first < st->size) {
      (void)index_transcript_file(db, project, c.session_id, c.title, c.transcript_path, stored->second, st->size,
                                  c.mtime_ms);
    } else {
      prune_vault_file(db, project, key);
      (void)index_transcript_file(db, project, c.session_id, c.title, c.transcript_path, 0, st->size, c.mtime_ms);
    }
  }

  std::vector<std::string> gone;
  if (auto paths = db.prepare("SELECT path FROM vault_files WHERE project = ?1")) {
    paths->bind(1, project);
    for (;;) {
      auto step = paths->step();
      if (!step || *step == Step::Done) break;
      if (paths->column_type(0) != core::sqlite::ColumnType::Text) continue;
      std::string path = paths->column_text(0);
      if (!seen.contains(path)) gone.push_back(std::move(path));
    }
  }
  for (const std::string& path : gone) prune_vault_file(db, project, path);
}

}  // namespace

std::vector<VaultRow> vault_rows(const Value& line) {
  std::vector<VaultRow> rows;
  const std::string* source = sessions::string_member(line, "source");
  const std::string* type = sessions::string_member(line, "type");
  const std::string* content = sessions::string_member(line, "content");
  if (sessions::is_user_line(line)) {
    if (content != nullptr) {
      std::string request = sessions::extract_user_request(*content);
      if (!request.empty()) rows.push_back({"user", std::move(request), 0});
    }
  } else if (sessions::is_assistant_line(line)) {
    if (content != nullptr) {
      std::string_view answer = text::trim(*content);
      if (!answer.empty()) rows.push_back({"assistant", std::string(answer), 0});
    }
    add_tool_rows(line, rows);
  } else if (is(source, "TOOL") || (is(source, "MODEL") && is(type, "GENERIC"))) {
    if (content != nullptr) {
      std::string_view output = text::trim(*content);
      if (!output.empty()) rows.push_back({"output", std::string(text::take_chars(output, kOutputChars)), 0});
    }
  }
  return rows;
}

core::Result<uint64_t> index_transcript_file(Db& db, std::string_view project, std::string_view session_id,
                                             std::string_view title, const fs::path& path, uint64_t offset,
                                             uint64_t size, int64_t mtime_ms) {
  File file(std::fopen(path.c_str(), "rbe"));
  if (!file) return core::fail(core::os_error_text(errno));
  if (offset != 0) {
    if (fseeko(file.get(), static_cast<off_t>(offset - 1), SEEK_SET) != 0) {
      return core::fail(core::os_error_text(errno));
    }
    // An offset inside a line (the file was rewritten) moves on to the next line's start.
    int c = std::fgetc(file.get());
    while (c != EOF && c != '\n') c = std::fgetc(file.get());
    if (c == EOF && std::ferror(file.get())) return core::fail(core::os_error_text(errno));
  }
  const off_t at = ftello(file.get());
  if (at < 0) return core::fail(core::os_error_text(errno));
  uint64_t pos = static_cast<uint64_t>(at);

  // Deferred: a pass never waits for a writer it does not need.
  auto tx = core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Mode::Deferred);
  if (!tx) return core::fail(tx.error());
  {
    auto insert =
        db.prepare("INSERT INTO vault_fts (project, session_id, ts_ms, role, text) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) return core::fail(insert.error());
    sessions::LineReader reader(file.get());
    std::string line;
    while (reader.next(line)) {
      if (line.back() != '\n' || !text::is_valid_utf8(line)) break;
      pos += line.size();
      std::optional<Value> v = sessions::parse_transcript_line(line);
      if (!v) continue;
      std::vector<VaultRow> rows = vault_rows(*v);
      if (rows.empty()) continue;
      int64_t ts = 0;
      if (const std::string* created = sessions::string_member(*v, "created_at")) {
        ts = to_i64(sessions::parse_timestamp_ms(*created).value_or(0));
      }
      for (const VaultRow& row : rows) {
        (void)insert->reset();
        (void)insert->bind(1, project).bind(2, session_id).bind(3, ts).bind(4, row.role).bind(5, row.text).run();
      }
    }
  }
  const std::string key = path_key(path);
  auto files = db.prepare(
      "INSERT INTO vault_files (path, project, session_id, mtime_ms, size, indexed_bytes) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT(project, path) DO UPDATE SET mtime_ms=?4, size=?5, indexed_bytes=?6");
  if (!files) return core::fail(files.error());
  if (core::Status s = files->bind(1, key).bind(2, project).bind(3, session_id).bind(4, mtime_ms)
                           .bind(5, to_i64(size)).bind(6, to_i64(pos)).run();
      !s) {
    return core::fail(s.error());
  }
  auto sessionsRow = db.prepare(
      "INSERT INTO vault_sessions (session_id, project, title, mtime_ms) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(project, session_id) DO UPDATE SET title=?3, mtime_ms=?4");
  if (!sessionsRow) return core::fail(sessionsRow.error());
  if (core::Status s = sessionsRow->bind(1, session_id).bind(2, project).bind(3, title).bind(4, mtime_ms).run(); !s) {
    return core::fail(s.error());
  }
  if (core::Status s = tx->commit(); !s) return core::fail(s.error());
  return pos;
}

void prune_vault_file(Db& db, std::string_view project, std::string_view key) {
  std::optional<std::string> session_id;
  if (auto find = db.prepare("SELECT session_id FROM vault_files WHERE project = ?1 AND path = ?2")) {
    find->bind(1, project).bind(2, key);
    auto step = find->step();
    if (step && *step == Step::Row) session_id = find->column_text(0);
  }
  if (session_id) {
    for (const char* sql : {"DELETE FROM vault_fts WHERE project = ?1 AND session_id = ?2",
                            "DELETE FROM vault_sessions WHERE project = ?1 AND session_id = ?2"}) {
      if (auto del = db.prepare(sql)) (void)del->bind(1, project).bind(2, *session_id).run();
    }
  }
  if (auto del = db.prepare("DELETE FROM vault_files WHERE project = ?1 AND path = ?2")) {
    (void)del->bind(1, project).bind(2, key).run();
  }
}

void vault_index_pass(VaultConnection& vault, const std::vector<std::string>& projects, bool merge,
                      uint64_t budget_ms, const core::MonotonicClock& clock) {
  const auto start = clock.now();
  std::lock_guard lock(vault.mu);
  if (!vault.db || projects.empty()) return;
  bool stopped = false;
  for (const std::string& project : projects) {
    if (over_budget(clock, start, budget_ms)) return;
    index_project(*vault.db, project, merge, clock, start, budget_ms, stopped);
    if (stopped) return;
  }
}

void vault_index_pass(VaultConnection& vault, const std::vector<std::string>& projects, bool merge,
                      uint64_t budget_ms) {
  vault_index_pass(vault, projects, merge, budget_ms, *core::MonotonicClock::system());
}

void vault_index_loop(std::shared_ptr<VaultConnection> vault, std::shared_ptr<AppState> app,
                      std::vector<std::string> projects, bool merge) {
  {
    std::lock_guard lock(vault->mu);
    if (vault->db) add_order_indexes(*vault->db);
  }
  vault_index_pass(*vault, projects, merge, kLoopPassBudgetMs);
  for (;;) {
    std::this_thread::sleep_for(kLoopPause);
    {
      std::lock_guard lock(app->config.mu);
      projects.clear();
      for (const ProjectEntry& p : app->config.value.projects) projects.push_back(p.path);
      merge = app->config.value.settings.mergeAppSessions;
    }
    vault_index_pass(*vault, projects, merge, kLoopPassBudgetMs);
  }
}

}  // namespace quelt_lib::vault
