#include "vault/vault_index.hpp"

#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "state/app_state.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "agy/data.hpp"

namespace quelt_lib::vault {

namespace fs = std::filesystem;
namespace text = core::text;
using core::json::string_member;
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

// A path as the files table keeps it: no normalising, so that a row is found by the path it was
// written with.
std::string path_text(const fs::path& path) { return text::from_utf8_lossy(path.native()); }

int64_t to_i64(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

bool is(const std::string* s, std::string_view value) { return s != nullptr && *s == value; }

void add_tool_rows(const Value& line, std::vector<VaultRow>& rows) {
  const Value* calls = core::json::array_member(line, "tool_calls");
  if (calls == nullptr) return;
  for (const Value& call : calls->items()) {
    const std::string* name = string_member(call, "name");
    const std::string summary = sessions::tool_call_summary(sessions::tool_call_arguments(call, true));
    rows.push_back({"tool", "[" + (name ? *name : std::string("tool")) + "] " + summary, 0});
  }
}

bool over_budget(const core::MonotonicClock& clock, core::MonotonicClock::time_point start, uint64_t budget_ms) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  return elapsed > to_i64(budget_ms);
}

// ---- Reading a transcript ------------------------------------------------------------------------

// The transcript opened at the start of the first line at or after `offset`: an offset inside a
// line (the file was rewritten) moves on to the next line's start.
core::Result<std::pair<File, uint64_t>> open_transcript_at(const fs::path& path, uint64_t offset) {
  File file(std::fopen(path.c_str(), "rbe"));
  if (!file) return core::fail(core::os_error_text(errno));
  if (offset != 0) {
    if (fseeko(file.get(), static_cast<off_t>(offset - 1), SEEK_SET) != 0) {
      return core::fail(core::os_error_text(errno));
    }
    int c = std::fgetc(file.get());
    while (c != EOF && c != '\n') c = std::fgetc(file.get());
    if (c == EOF && std::ferror(file.get())) return core::fail(core::os_error_text(errno));
  }
  const off_t at = ftello(file.get());
  if (at < 0) return core::fail(core::os_error_text(errno));
  return std::pair{std::move(file), static_cast<uint64_t>(at)};
}

// Hands the rows of each complete line from the file's position to `emit`, ts_ms set; the
// position after the last line that counts. A partly written last line or invalid UTF-8 ends it.
template <class Emit>
uint64_t read_rows(std::FILE* file, uint64_t pos, Emit&& emit) {
  sessions::LineReader reader(file);
  std::string line;
  while (reader.next(line)) {
    if (line.back() != '\n' || !text::is_valid_utf8(line)) break;
    pos += line.size();
    std::optional<Value> v = sessions::parse_transcript_line(line);
    if (!v) continue;
    std::vector<VaultRow> rows = vault_rows(*v);
    if (rows.empty()) continue;
    int64_t ts = 0;
    if (const std::string* created = string_member(*v, "created_at")) {
      ts = to_i64(sessions::parse_timestamp_ms(*created).value_or(0));
    }
    for (VaultRow& row : rows) {
      row.ts_ms = ts;
      emit(std::move(row));
    }
  }
  return pos;
}

// What a worker read of one transcript ahead of the writer.
struct TranscriptRead {
  std::optional<std::string> error;  // the transcript could not be opened or positioned
  uint64_t pos = 0;
  std::vector<VaultRow> rows;
};

TranscriptRead read_transcript(const fs::path& path, uint64_t offset) {
  TranscriptRead out;
  auto opened = open_transcript_at(path, offset);
  if (!opened) {
    out.error = opened.error();
    return out;
  }
  out.pos = read_rows(opened->first.get(), opened->second, [&](VaultRow&& row) { out.rows.push_back(std::move(row)); });
  return out;
}

// ---- Writing -------------------------------------------------------------------------------------

constexpr const char* kInsertRow = "INSERT INTO vault_fts (project, session_id, ts_ms, role, text) VALUES (?1, ?2, ?3, ?4, ?5)";

// A failed insert is ignored: the line's other rows and the transcript's offset go on.
void insert_row(core::sqlite::Stmt& insert, std::string_view project, std::string_view session_id, const VaultRow& row) {
  (void)insert.reset();
  (void)insert.bind(1, project).bind(2, session_id).bind(3, row.ts_ms).bind(4, row.role).bind(5, row.text).run();
}

core::Status record_transcript(Db& db, std::string_view key, std::string_view project, std::string_view session_id,
                               std::string_view title, uint64_t size, uint64_t pos, int64_t mtime_ms) {
  auto files = db.prepare(
      "INSERT INTO vault_files (path, project, session_id, mtime_ms, size, indexed_bytes) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT(project, path) DO UPDATE SET mtime_ms=?4, size=?5, indexed_bytes=?6");
  QUELT_RETURN_IF_ERROR(files);
  if (core::Status s = files->bind(1, key).bind(2, project).bind(3, session_id).bind(4, mtime_ms)
                           .bind(5, to_i64(size)).bind(6, to_i64(pos)).run();
      !s) {
    return s;
  }
  auto sessionsRow = db.prepare(
      "INSERT INTO vault_sessions (session_id, project, title, mtime_ms) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(project, session_id) DO UPDATE SET title=?3, mtime_ms=?4");
  QUELT_RETURN_IF_ERROR(sessionsRow);
  return sessionsRow->bind(1, session_id).bind(2, project).bind(3, title).bind(4, mtime_ms).run();
}

void refresh_unchanged(Db& db, std::string_view project, const VaultConversation& c, std::string_view key) {
  if (auto update = db.prepare("UPDATE vault_files SET mtime_ms = ?1 WHERE project = ?2 AND path = ?3")) {
    (void)update->bind(1, c.mtime_ms).bind(2, project).bind(3, key).run();
  }
  if (auto update =
          db.prepare("UPDATE vault_sessions SET title = ?1, mtime_ms = ?2 WHERE project = ?3 AND session_id = ?4")) {
    (void)update->bind(1, c.title).bind(2, c.mtime_ms).bind(3, project).bind(4, c.session_id).run();
  }
}

// ---- The pass ------------------------------------------------------------------------------------

// What the pass does with one listed conversation, decided from its file and its stored row.
struct Action {
  enum class Kind { Skip, Refresh, Read } kind = Kind::Skip;
  VaultConversation conversation;
  std::string key;
  uint64_t size = 0;
  uint64_t offset = 0;
  bool prune_first = false;  // the file shrank or was replaced
  size_t job = SIZE_MAX;     // its read ahead of the writer, if any
};

std::vector<Action> plan_project(Db& db, const std::string& project, const std::vector<VaultConversation>& conversations) {
  std::vector<Action> steps;
  auto lookup = db.prepare("SELECT size, indexed_bytes FROM vault_files WHERE project = ?1 AND path = ?2");
  for (const VaultConversation& c : conversations) {
    Action step;
    step.conversation = c;
    const std::optional<sessions::FileStat> st = sessions::stat_file(c.transcript_path);
    if (st && st->regular) {
      step.key = path_text(c.transcript_path);
      step.size = st->size;
      std::optional<std::pair<uint64_t, uint64_t>> stored;
      if (lookup) {
        (void)lookup->reset();
        lookup->bind(1, project).bind(2, step.key);
        auto found = lookup->step();
        if (found && *found == core::sqlite::Step::Row) {
          stored.emplace(static_cast<uint64_t>(lookup->column_int(0)), static_cast<uint64_t>(lookup->column_int(1)));
        }
      }
      // A failed lookup counts as no row: the transcript is read from 0 on top of its rows.
      if (!stored) {
        step.kind = Action::Kind::Read;
      } else if (stored->first == st->size) {
        step.kind = Action::Kind::Refresh;
      } else if (stored->first < st->size) {
        step.kind = Action::Kind::Read;
        step.offset = stored->second;
      } else {
        step.kind = Action::Kind::Read;
        step.prune_first = true;
      }
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// Transcripts read and parsed on worker threads ahead of the one writer, in the writer's order,
// with at most kLookaheadBytes read and not yet taken. Parsing costs about as much as inserting,
// so the writer would otherwise stand idle half the time.
class ReadAhead {
 public:
  struct Job {
    fs::path path;
    uint64_t offset = 0;
    uint64_t bytes = 0;  // what the file holds past the offset when planned
  };

  explicit ReadAhead(std::vector<Job> jobs) : jobs_(std::move(jobs)), reads_(jobs_.size()) {
    const size_t wanted = std::min<size_t>(kWorkers, jobs_.size());
    for (size_t i = 0; i < wanted; ++i) {
      auto worker = core::spawn_named("quelt-vault-read", [this] { work(); });
      if (!worker) break;  // what no worker takes the writer reads itself
      workers_.push_back(std::move(*worker));
    }
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  ~ReadAhead() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& w : workers_) w.join();
  }

  TranscriptRead take(size_t i) {
    std::unique_lock lock(mu_);
    // The writer takes the jobs in order: one that no worker has claimed yet (none runs, or they
    // wait for the writer to catch up) it reads itself rather than wait.
    if (i == next_) {
      ++next_;
      lock.unlock();
      return read_transcript(jobs_[i].path, jobs_[i].offset);
    }
    cv_.wait(lock, [&] { return reads_[i].has_value(); });
    TranscriptRead out = std::move(*reads_[i]);
    reads_[i].reset();
    ahead_ -= jobs_[i].bytes;
    cv_.notify_all();
    return out;
  }

 private:
  static constexpr size_t kWorkers = 3;
  static constexpr uint64_t kLookaheadBytes = uint64_t{64} << 20;

  void work() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] {
          return stopping_ || next_ >= jobs_.size() || ahead_ == 0 || ahead_ + jobs_[next_].bytes <= kLookaheadBytes;
        });
        if (stopping_ || next_ >= jobs_.size()) return;
        i = next_++;
        ahead_ += jobs_[i].bytes;
      }
      TranscriptRead read = read_transcript(jobs_[i].path, jobs_[i].offset);
      {
        std::lock_guard lock(mu_);
        reads_[i] = std::move(read);
      }
      cv_.notify_all();
    }
  }

  std::vector<Job> jobs_;
  std::vector<std::optional<TranscriptRead>> reads_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;
  uint64_t ahead_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// A transcript larger than this is read by the writer line by line, never held whole.
constexpr uint64_t kReadAheadMaxBytes = uint64_t{16} << 20;
// The pass commits after this much transcript or this long, so that searches see the rows and the
// log stays small; the full-text table flushes its pending terms once per commit, not per file.
constexpr uint64_t kBatchBytes = uint64_t{32} << 20;
constexpr auto kBatchTime = std::chrono::seconds(3);

// The pass's writes in shared transactions. A statement that fails rolls the batch back, and its
// steps are done again one transcript per transaction, as a pass without batches does, so that a
// failure costs only the transcript that caused it.
class Batch {
 public:
  explicit Batch(Db& db) : db_(db) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { commit(); }

  // The transaction and insert statement of the batch; nothing when it cannot begin.
  core::sqlite::Stmt* insert() {
    if (!tx_) {
      auto tx = core::sqlite::Transaction::begin(db_, core::sqlite::Transaction::Mode::Deferred);
      if (!tx) return nullptr;
      auto insert = db_.prepare(kInsertRow);
      if (!insert) return nullptr;
      tx_.emplace(std::move(*tx));
      insert_.emplace(std::move(*insert));
      began_ = std::chrono::steady_clock::now();
    }
    return &*insert_;
  }

  bool open() const { return tx_.has_value(); }

  // The step is in the batch; `ok` false when one of its statements failed.
  void done(std::string project, Action step, uint64_t bytes, bool ok) {
    steps_.push_back({std::move(project), std::move(step)});
    bytes_ += bytes;
    if (!ok) {
      undo_and_redo();
    } else if (bytes_ >= kBatchBytes || std::chrono::steady_clock::now() - began_ >= kBatchTime) {
      commit();
    }
  }

  void commit() {
    if (!tx_) return;
    insert_.reset();
    const bool ok = tx_->commit().ok();
    if (!ok) {
      undo_and_redo();
      return;
    }
    tx_.reset();
    steps_.clear();
    bytes_ = 0;
  }

 private:
  void undo_and_redo() {
    insert_.reset();
    tx_.reset();  // rolls back
    bytes_ = 0;
    std::vector<std::pair<std::string, Action>> steps = std::move(steps_);
    steps_.clear();
    for (const auto& [project, step] : steps) {
      const VaultConversation& c = step.conversation;
      if (step.kind == Action::Kind::Refresh) {
        refresh_unchanged(db_, project, c, step.key);
        continue;
      }
      if (step.prune_first) prune_vault_file(db_, project, step.key);
      (void)index_transcript_file(db_, project, c.session_id, c.title, c.transcript_path, step.offset, step.size,
                                  c.mtime_ms);
    }
  }

  Db& db_;
  std::optional<core::sqlite::Transaction> tx_;
  std::optional<core::sqlite::Stmt> insert_;
  std::chrono::steady_clock::time_point began_;
  std::vector<std::pair<std::string, Action>> steps_;
  uint64_t bytes_ = 0;
};

// One read step inside the batch: false when a statement that matters failed.
bool write_read_step(Db& db, Batch& batch, ReadAhead* ahead, const std::string& project, const Action& step,
                     uint64_t& bytes) {
  const VaultConversation& c = step.conversation;
  // Taken first, whatever follows: the workers wait for the writer to take what they read.
  std::optional<TranscriptRead> read;
  if (step.job != SIZE_MAX && ahead != nullptr) read = ahead->take(step.job);
  core::sqlite::Stmt* insert = batch.insert();
  if (insert == nullptr) return false;
  if (step.prune_first) prune_vault_file(db, project, step.key);
  uint64_t pos = 0;
  if (read) {
    if (read->error) return true;  // nothing written: the next pass tries again
    for (const VaultRow& row : read->rows) insert_row(*insert, project, c.session_id, row);
    pos = read->pos;
  } else {
    auto opened = open_transcript_at(c.transcript_path, step.offset);
    if (!opened) return true;
    pos = read_rows(opened->first.get(), opened->second,
                    [&](VaultRow&& row) { insert_row(*insert, project, c.session_id, row); });
  }
  bytes = pos > step.offset ? pos - step.offset : 0;
  return record_transcript(db, step.key, project, c.session_id, c.title, step.size, pos, c.mtime_ms).ok();
}

void index_project(Db& db, Batch& batch, const std::string& project, bool merge, const core::MonotonicClock& clock,
                   core::MonotonicClock::time_point start, uint64_t budget_ms, bool& stopped) {
  const std::vector<VaultConversation> conversations = list_agy_conversations(project, merge);
  std::vector<Action> steps = plan_project(db, project, conversations);
  std::vector<ReadAhead::Job> jobs;
  for (Action& step : steps) {
    if (step.kind != Action::Kind::Read || step.size - std::min(step.size, step.offset) > kReadAheadMaxBytes) continue;
    step.job = jobs.size();
    jobs.push_back({step.conversation.transcript_path, step.offset, step.size - std::min(step.size, step.offset)});
  }
  std::optional<ReadAhead> ahead;
  if (!jobs.empty()) ahead.emplace(std::move(jobs));

  std::unordered_set<std::string> seen;
  for (const Action& step : steps) {
    if (over_budget(clock, start, budget_ms)) {
      stopped = true;
      return;
    }
    if (step.kind == Action::Kind::Skip) continue;
    seen.insert(step.key);
    if (step.kind == Action::Kind::Refresh) {
      refresh_unchanged(db, project, step.conversation, step.key);
      if (batch.open()) batch.done(project, step, 0, true);  // undone with the batch, so redone with it
      continue;
    }
    uint64_t bytes = 0;
    const bool ok = write_read_step(db, batch, ahead ? &*ahead : nullptr, project, step, bytes);
    batch.done(project, step, bytes, ok);
  }

  std::vector<std::string> gone;
  if (auto paths = db.prepare("SELECT path FROM vault_files WHERE project = ?1")) {
    paths->bind(1, project);
    for (;;) {
      auto step = paths->step();
      if (!step || *step == core::sqlite::Step::Done) break;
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
  const std::string* source = string_member(line, "source");
  const std::string* type = string_member(line, "type");
  const std::string* content = string_member(line, "content");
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
  auto opened = open_transcript_at(path, offset);
  QUELT_RETURN_IF_ERROR(opened);
  // Deferred: a pass never waits for a writer it does not need.
  auto tx = core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Mode::Deferred);
  QUELT_RETURN_IF_ERROR(tx);
  uint64_t pos = 0;
  {
    auto insert = db.prepare(kInsertRow);
    QUELT_RETURN_IF_ERROR(insert);
    pos = read_rows(opened->first.get(), opened->second,
                    [&](VaultRow&& row) { insert_row(*insert, project, session_id, row); });
  }
  QUELT_TRY(record_transcript(db, path_text(path), project, session_id, title, size, pos, mtime_ms));
  QUELT_TRY(tx->commit());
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
  Batch batch(*vault.db);
  bool stopped = false;
  for (const std::string& project : projects) {
    if (over_budget(clock, start, budget_ms)) break;
    index_project(*vault.db, batch, project, merge, clock, start, budget_ms, stopped);
    if (stopped) break;
  }
  batch.commit();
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
