/*
 * Brings artifacts.db in line with the brain folders on disk, reading much and writing little.
 * artifact_refresh takes a generation number, has a few threads scan a window of session folders,
 * then works through the results on its own thread. unchanged_items drops the files whose stored
 * stamp and summary still match, and refresh_file reopens each remaining one and writes its row
 * and, for text, a snapshot. The generation counter ties the runs together: advancing it makes an
 * older run stop at its next check.
 */
#include "artifacts/store.hpp"

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "artifacts/brain.hpp"
#include "artifacts/scan.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"

namespace quelt_lib::artifacts {

namespace fs = std::filesystem;
using core::sqlite::Db;
using core::sqlite::Step;
using core::sqlite::Stmt;

namespace {

// Atomic because the scan threads read it while another thread may advance it. It only grows, so a
// run that has lost its number never becomes current again.
std::atomic<uint64_t> g_refresh_generation{0};

// The statements of one refresh, prepared once and reset after each use.
struct RefreshStatements {
  Stmt stored;
  Stmt lookup;
  Stmt set_summary;
  Stmt upsert;
  Stmt add_version;
  Stmt trim_versions;
};

// The statements belong to `db`. artifact_refresh declares the Db first, so they are destroyed
// before it.
core::Result<RefreshStatements> prepare_refresh(Db& db) {
  core::Result<Stmt> stored = db.prepare("SELECT rel,stamp,summary FROM files WHERE project=? AND session=? AND source=?");
  QUELT_RETURN_IF_ERROR(stored);
  core::Result<Stmt> lookup =
      db.prepare("SELECT id,stamp,summary FROM files WHERE project=? AND session=? AND source=? AND rel=?");
  QUELT_RETURN_IF_ERROR(lookup);
  core::Result<Stmt> set_summary = db.prepare("UPDATE files SET summary=? WHERE id=?");
  QUELT_RETURN_IF_ERROR(set_summary);
  // Updating in place keeps the row's id and with it the versions that refer to it, as well as
  // `favorite`, which is not in the list. RETURNING gives the id for an inserted and an updated
  // row alike.
  core::Result<Stmt> upsert = db.prepare(
      "INSERT INTO files(project,session,source,rel,kind,updated,size,summary,stamp,body) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(project,session,source,rel) DO UPDATE SET "
      "updated=excluded.updated,size=excluded.size,summary=excluded.summary,stamp=excluded.stamp,"
      "body=excluded.body RETURNING id");
  QUELT_RETURN_IF_ERROR(upsert);
  // Adds a snapshot only when the text differs from the newest one, so A, B, A makes three rows.
  // IS NOT is needed for the first snapshot: the subquery is then NULL, and a plain <> would yield
  // NULL and insert nothing.
  core::Result<Stmt> add_version = db.prepare(
      "INSERT INTO versions(file,captured,body) SELECT ?1,?2,?3 WHERE "
      "(SELECT body FROM versions WHERE file=?1 ORDER BY id DESC LIMIT 1) IS NOT ?3");
  QUELT_RETURN_IF_ERROR(add_version);
  // The 5 is kSnapshotsKept written out; the constant does not reach this SQL, so change both
  // together.
  core::Result<Stmt> trim_versions = db.prepare(
      "DELETE FROM versions WHERE file=?1 AND id NOT IN "
      "(SELECT id FROM versions WHERE file=?1 ORDER BY id DESC LIMIT 5)");
  QUELT_RETURN_IF_ERROR(trim_versions);
  return RefreshStatements{std::move(stored).value(), std::move(lookup).value(), std::move(set_summary).value(), std::move(upsert).value(),
                           std::move(add_version).value(), std::move(trim_versions).value()};
}

// Holds references only, one of them to a local of the loop in artifact_refresh, so it must not
// outlive that loop's pass.
struct Owner {
  const std::string& project;
  const std::string& session;
  const fs::path& dir;
  const SessionDirCheck& checked;
  const std::string& source;
};

std::string stamp_of(const ArtifactItem& item) {
  return artifact_stamp(item.mtime.tv_sec, item.mtime.tv_nsec, item.size);
}

// Which of a conversation's scanned files the store holds with the same stamp and summary, read
// once before its batches: those are left alone without another look at them or a transaction.
// The rows are compared where they lie, not copied: an unchanged refresh reads every row of every
// conversation.
core::Result<std::vector<bool>> unchanged_items(Stmt& stmt, const Owner& owner, const std::vector<ArtifactItem>& items) {
  // The keys are views into the items' relPath, so `items` must stay unchanged while the map is in
  // use.
  std::unordered_map<std::string_view, size_t> byRel;
  byRel.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) byRel.insert_or_assign(items[i].relPath, i);
  std::vector<bool> same(items.size(), false);
  (void)stmt.reset();
  // The reset before this matters: SQLite refuses to bind to a statement that is still being
  // stepped.
  stmt.bind(1, owner.project).bind(2, owner.session).bind(3, owner.source);
  for (;;) {
    core::Result<Step> step = stmt.step();
    if (!step) {
      (void)stmt.reset();
      return core::fail(step.error());
    }
    if (*step == Step::Done) break;
    auto found = byRel.find(stmt.column_text_view(0));
    // A stored row without a scanned file is passed over, not deleted; its snapshots stay
    // readable.
    if (found == byRel.end()) continue;
    const ArtifactItem& item = items[found->second];
    // The summary is compared first, so the stamp text is built only when it can still decide the
    // result. A file with no row keeps its false and counts as changed.
    same[found->second] = stmt.column_text_view(2) == item.summary && stmt.column_text_view(1) == stamp_of(item);
  }
  (void)stmt.reset();
  return same;
}

// One file of a batch. Files the guard refuses or whose status cannot be read are skipped: a
// refresh never deletes a row, so a file that went keeps what was stored of it.
core::Status refresh_file(RefreshStatements& st, const Owner& owner, const ArtifactItem& item) {
  // An empty status means success, so a skipped file does not roll back the rest of its batch.
  if (!artifact_path_guard(owner.dir, owner.checked, item.relPath)) return {};
  // Everything after the guard is read from one descriptor: a name swapped for a link since
  // cannot bring another file's text in.
  core::Result<OpenedArtifact> opened = open_artifact(owner.dir, item.relPath);
  if (!opened) return {};
  const struct stat& meta = opened->st;
  // Milliseconds since the epoch: 12 s and 345678901 ns give 12345. A time before 1970 becomes 0,
  // as the unsigned cast would turn it into a huge number.
  const uint64_t updated = meta.st_mtim.tv_sec < 0 ? 0
                           : static_cast<uint64_t>(meta.st_mtim.tv_sec) * 1000 +
                                 static_cast<uint64_t>(meta.st_mtim.tv_nsec) / 1000000;
  const uint64_t size = static_cast<uint64_t>(meta.st_size);
  // Taken from the open file and not from the scan, since the file may have changed in between;
  // the row then describes the file whose text is read below.
  const std::string stamp = artifact_stamp(meta.st_mtim.tv_sec, meta.st_mtim.tv_nsec, size);

  (void)st.lookup.reset();
  st.lookup.bind(1, owner.project).bind(2, owner.session).bind(3, owner.source).bind(4, item.relPath);
  core::Result<Step> found = st.lookup.step();
  QUELT_RETURN_IF_ERROR(found);
  // With the stored stamp unchanged only the summary can differ, so a changed sidecar updates that
  // one column without reading the body. The id and the comparison are taken before the reset,
  // which ends access to the row.
  if (*found == Step::Row && st.lookup.column_text(1) == stamp) {
    const int64_t id = st.lookup.column_int(0);
    const bool same_summary = st.lookup.column_text(2) == item.summary;
    (void)st.lookup.reset();
    if (same_summary) return {};
    (void)st.set_summary.reset();
    st.set_summary.bind(1, item.summary).bind(2, id);
    return st.set_summary.run();
  }
  (void)st.lookup.reset();

  // Stays empty for an image, for a file above kBodyLimit and for bytes that are not plain text;
  // the row is still written, with a NULL body.
  std::optional<std::string> body;
  if (item.kind != "image" && size <= kBodyLimit) body = capture_artifact_body(opened->fd.get());

  (void)st.upsert.reset();
  st.upsert.bind(1, owner.project).bind(2, owner.session).bind(3, owner.source).bind(4, item.relPath);
  st.upsert.bind(5, item.kind).bind(6, static_cast<int64_t>(updated)).bind(7, static_cast<int64_t>(size));
  st.upsert.bind(8, item.summary).bind(9, stamp);
  if (body) {
    st.upsert.bind(10, *body);
  } else {
    st.upsert.bind_null(10);
  }
  core::Result<Step> row = st.upsert.step();
  if (!row) {
    (void)st.upsert.reset();
    return core::fail(row.error());
  }
  // The id has to be read before the reset. The reset in turn finishes the statement, since SQLite
  // will not commit while a write is still in progress.
  const int64_t id = st.upsert.column_int(0);
  (void)st.upsert.reset();
  // Without a body no version is added or trimmed, so earlier snapshots survive a file that grew
  // too large.
  if (!body) return {};

  (void)st.add_version.reset();
  // A file that was only touched gets a new stamp in its row but no new version, because its text
  // equals the newest snapshot.
  st.add_version.bind(1, id).bind(2, static_cast<int64_t>(core::now_ms())).bind(3, *body);
  if (core::Status added = st.add_version.run(); !added) return added;
  (void)st.trim_versions.reset();
  st.trim_versions.bind(1, id);
  return st.trim_versions.run();
}

}  // namespace

core::Result<core::sqlite::Db> open_artifacts_db() {
  return core::sqlite::Db::open_with_schema(core::app_data_dir() / "artifacts.db", kArtifactsSchema,
                                           core::sqlite::Db::Options::writable());
}

// fetch_add returns the old value, so each caller gets a number of its own. With the counter at 4,
// two callers get 5 and 6, and the run holding 5 stops.
uint64_t advance_refresh_generation() { return g_refresh_generation.fetch_add(1) + 1; }

uint64_t current_refresh_generation() { return g_refresh_generation.load(); }

// The versions go by the cascade, so `db` must have foreign keys switched on, as open_artifacts_db
// does through the schema.
core::Status delete_project_artifacts(core::sqlite::Db& db, std::string_view project) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare("DELETE FROM files WHERE project=?");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, project);
  return stmt->run();
}

// "/h/tool/brain/s1/" first loses its trailing slash, then two parents up lead to "/h/tool" and
// the answer "tool". "/brain/s1" ends at the root, which has no name, and gives "". The middle
// component is not checked to be "brain".
std::string artifact_source_of(const fs::path& sessionDir) {
  fs::path dir = sessionDir.lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  const fs::path source = dir.parent_path().parent_path();
  if (source == dir.parent_path() || !source.has_filename()) return "";
  const std::string name = source.filename().native();
  if (name == "." || name == "..") return "";
  return core::text::from_utf8_lossy(name);
}

// 12 s, 345 ns and size 7 give "12.000000345:7". Stored stamps are compared as text, so changing
// the format makes every stored file look changed once.
std::string artifact_stamp(int64_t seconds, int64_t nanoseconds, uint64_t size) {
  // Room enough for the longest case: 20 characters of seconds, a dot, 9 digits, a colon and 20
  // digits of size make 51.
  char text[80];
  if (nanoseconds < 0 || nanoseconds > 999999999) {
    std::snprintf(text, sizeof text, "%lld.%09lld:", static_cast<long long>(seconds),
                  static_cast<long long>(nanoseconds));
    return text + std::to_string(size);
  }
  // Made for every file of every refresh: the same text as the printf form above, without it.
  char* end = std::to_chars(text, text + 24, seconds).ptr;
  *end++ = '.';
  char* nanos = end;
  end += 9;
  // Fills the nine places from the right; once the number has run out, the remaining places become
  // the leading zeros.
  for (char* at = end; at != nanos; nanoseconds /= 10) *--at = static_cast<char>('0' + nanoseconds % 10);
  *end++ = ':';
  end = std::to_chars(end, text + sizeof text, size).ptr;
  return std::string(text, end);
}

namespace {

std::optional<std::string> body_of(core::Result<core::FileRead> read) {
  // A file that grew past the limit after its size was read arrives truncated; it gives no body
  // instead of a cut-off snapshot.
  if (!read || read->truncated) return std::nullopt;
  if (!core::text::is_valid_utf8(read->bytes) || read->bytes.find('\0') != std::string::npos) return std::nullopt;
  return std::move(read->bytes);
}

}  // namespace

std::optional<std::string> capture_artifact_body(const fs::path& path) {
  return body_of(core::read_file_limited(path, kBodyLimit));
}

std::optional<std::string> capture_artifact_body(int fd) { return body_of(core::read_fd_limited(fd, kBodyLimit)); }

namespace {

// Conversations' folders are read a window at a time by a few threads, ahead of the store's work,
// which stays on the caller's thread in the index's order: an unchanged refresh is mostly status
// calls, which the kernel answers in parallel. The window bounds what is held at once.
constexpr size_t kScanWindow = 64;
// Counts the calling thread, so at most three helpers are started.
constexpr unsigned kScanThreads = 4;

struct ScannedSession {
  SessionDirCheck checked;
  std::vector<ArtifactItem> items;
};

// Each thread draws the next index from a shared counter and writes only to that session's slot,
// so the results need no lock. For a window from 64, session 70 lands in slot 6. `out` has its
// full size from the start, so no slot moves.
std::vector<ScannedSession> scan_sessions(const std::vector<const SessionIndex::value_type*>& sessions, size_t from, size_t to,
                                          bool scratch, const StillCurrent& current) {
  std::vector<ScannedSession> out(to - from);
  std::atomic<size_t> next{from};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < to;) {
      // Leaves the remaining slots empty. The caller asks `current` again before using any slot,
      // so a half-scanned window is never taken for empty folders.
      if (!current()) return;
      ScannedSession& s = out[i - from];
      const SessionIndexEntry& entry = sessions[i]->second;
      s.checked = check_session_dir(entry.brainDir);
      if (s.checked.real) s.items = scan_artifact_folder(entry.brainDir, false, scratch, current);
    }
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min<size_t>(kScanThreads, to - from);
  for (size_t t = 1; t < wanted; ++t) {
    // A thread that cannot start leaves its share to the others, this one included.
    core::Result<std::thread> helper = core::spawn_named("quelt-artifact-scan", work);
    if (!helper) break;
    helpers.push_back(std::move(*helper));
  }
  work();
  // The helpers use `out` and `next` by reference, so they must all have ended before this
  // function returns.
  for (std::thread& h : helpers) h.join();
  return out;
}

}  // namespace

core::Result<bool> artifact_refresh(AppState& state, bool scratch, const RefreshHooks& hooks) {
  // Taken before anything can fail, so an older run is told to stop even when the database does
  // not open.
  const uint64_t generation = advance_refresh_generation();
  const StillCurrent current = [generation] { return current_refresh_generation() == generation; };
  core::Result<Db> db = open_artifacts_db();
  QUELT_RETURN_IF_ERROR(db);
  const SessionIndex index = build_session_index(state);
  core::Result<RefreshStatements> statements = prepare_refresh(*db);
  QUELT_RETURN_IF_ERROR(statements);

  // Pointers into `index`, which therefore has to stay alive and unchanged for the whole run.
  std::vector<const SessionIndex::value_type*> sessions;
  for (const auto& session : index) sessions.push_back(&session);
  std::vector<ScannedSession> window;
  for (size_t at = 0; at < sessions.size(); ++at) {
    if (at % kScanWindow == 0) {
      window = scan_sessions(sessions, at, std::min(sessions.size(), at + kScanWindow), scratch, current);
    }
    if (!current()) return false;
    const auto& [session, entry] = *sessions[at];
    const SessionDirCheck& checked = window[at % kScanWindow].checked;
    // A folder that fails the check is skipped and its stored rows stay as they are.
    if (!checked.real) continue;
    const std::vector<ArtifactItem>& items = window[at % kScanWindow].items;
    const std::string source = artifact_source_of(entry.brainDir);
    const Owner owner{entry.projectPath, session, entry.brainDir, checked, source};
    core::Result<std::vector<bool>> same = unchanged_items(statements->stored, owner, items);
    QUELT_RETURN_IF_ERROR(same);
    // 70 files make the batches 0-31, 32-63 and 64-69. Small batches keep the write lock short and
    // limit what a cancel rolls back.
    for (size_t start = 0; start < items.size(); start += kRefreshBatch) {
      const size_t end = std::min(items.size(), start + kRefreshBatch);
      // Begun at the batch's first change, so that an unchanged tree takes no write lock; it rolls
      // the batch back on every early return.
      std::optional<core::sqlite::Transaction> batch;
      for (size_t i = start; i < end; ++i) {
        if (!current()) return false;
        if ((*same)[i]) continue;
        if (!batch) {
          core::Result<core::sqlite::Transaction> begun = core::sqlite::Transaction::begin(*db);
          QUELT_RETURN_IF_ERROR(begun);
          batch.emplace(std::move(begun).value());
        }
        QUELT_TRY(refresh_file(*statements, owner, items[i]));
      }
      if (batch) QUELT_TRY(batch->commit());
      // Runs also for a batch in which nothing changed, and its count includes the files left
      // alone.
      if (hooks.after_batch) hooks.after_batch(end - start);
    }
  }
  // A cancel after the last batch still gives false, although everything has been committed.
  return current();
}

void artifact_cancel() { (void)advance_refresh_generation(); }

}  // namespace quelt_lib::artifacts
