/*
 * Keeps a history of a project's asset files in a SQLite table, with the full content of each
 * version, and changes a file only as part of recording a version. Promotion and rollback resolve
 * the project, open the store and end in the same routine, which works under a lock per project
 * key and path. That routine saves an unrecorded current state first, replaces the file, compares
 * the hash read back from disk and only then adds the new row. Each row names its parent, so the
 * versions of a path form a chain.
 */
#include "evolution/asset_store.hpp"

#include <map>
#include <memory>
#include <system_error>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/lines.hpp"
#include "core/project_path.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "evolution/guard.hpp"
#include "evolution/review_store.hpp"
#include "gitdiff/git.hpp"

namespace quelt_lib::evolution {

namespace fs = std::filesystem;
using core::sqlite::Db;

namespace {

std::string fail_text(const core::BoundedRead& read) {
  switch (read.check) {
    case core::FileCheck::NotRegular: return "不是普通文件";
    // The text names the limit in words, so it has to change along with kAssetReadLimit.
    case core::FileCheck::TooLarge: return "文件超过 1MB 读取上限";
    default: return core::os_error_text(read.error);
  }
}

// The whole UTF-8 text of a regular file, or the reason it cannot be had.
core::Result<std::string> read_regular_text(const fs::path& path) {
  core::BoundedRead read = core::read_regular_file(path, kAssetReadLimit);
  if (read.check != core::FileCheck::Ok) return core::fail(fail_text(read));
  if (!core::text::is_valid_utf8(read.bytes)) return core::fail(core::text::kNotUtf8);
  return std::move(read.bytes);
}

// symlink_status does not follow links, so a link is not regular even if it points to a regular
// file. A missing file gives false too.
bool is_regular_file_entry(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Steps after the red line, under the path's lock: back up an unrecorded current state, replace
// the file, check it and record the version as the child of the newest recorded state.
core::Result<AssetVersion> write_checked(const fs::path& folder, Db& db, std::string_view key, std::string_view kind,
                                         std::string_view rel, std::string_view content, std::string_view note,
                                         std::string_view source, const char* mismatch) {
  const fs::path target = QUELT_TRY(core::resolve_project_path(folder, rel));
  const std::optional<LatestVersion> latest = QUELT_TRY(latest_asset_version(db, key, rel));
  std::optional<std::string> parent;
  if (latest) parent = latest->versionId;
  // If there is no file there is nothing to back up, and the new version becomes the child of the
  // latest recorded one, if any.
  if (is_regular_file_entry(target)) {
    core::Result<std::string> current = read_regular_text(target);
    // Content that cannot be read cannot be backed up, so the write stops while the file is still
    // untouched.
    if (!current) return core::fail(kOriginalReadFailed + current.error());
    // Catches edits made outside this store. With A recorded, B on disk and C to write, B is
    // stored as a child of A and C as a child of B. If the disk still holds A, no snapshot is made
    // and C follows A directly.
    if (!latest || latest->sha256 != core::sha256_hex(*current)) {
      const AssetVersion snapshot =
          QUELT_TRY(record_asset_version(db, key, kind, rel, parent, *current, kSnapshotNote, "snapshot"));
      parent = snapshot.versionId;
    }
  }
  const std::string expected = core::sha256_hex(content);
  const std::string written = QUELT_TRY(replace_asset_file(folder, rel, content));
  // On a mismatch no version is recorded, so the history does not claim content that the disk does
  // not hold.
  if (written != expected) return core::fail(mismatch);
  // Recorded last. Should this insert fail, the new file stays in place, and the next write finds
  // a hash that differs from the latest version and snapshots it.
  return record_asset_version(db, key, kind, rel, parent, content, note, source);
}

}  // namespace

core::json::ordered_json asset_version_json(const AssetVersion& v) {
  core::json::ordered_json j;
  j["versionId"] = v.versionId;
  j["assetKind"] = v.assetKind;
  j["relPath"] = v.relPath;
  // Null for a version without a parent, such as the first one of a path. The stored content is
  // left out of the JSON altogether.
  j["parentVersion"] = core::json::or_null(v.parentVersion);
  j["sha256"] = v.sha256;
  j["note"] = v.note;
  j["source"] = v.source;
  j["createdAt"] = v.createdAt;
  return j;
}

core::Result<EvolutionProject> evolution_project_key(AppState& state, std::string_view projectPath) {
  // The path is compared as given, before it is resolved, so an unregistered path never reaches
  // git.
  if (!project_registered(state, projectPath)) return core::fail(kProjectNotRegistered);
  fs::path canonical = QUELT_TRY(gitdiff::canonical_work_dir(fs::path(std::string(projectPath))));
  std::string key = QUELT_TRY(review_key_of_canonical(canonical));
  return EvolutionProject{std::move(canonical), std::move(key)};
}

fs::path evolution_store_path() { return core::app_data_dir() / "evolution.sqlite"; }

core::Result<Db> open_evolution_store() {
  const fs::path path = evolution_store_path();
  // An existing directory is no error for create_directories, so this runs on each opening.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return core::fail(kEvolutionDirFailed + core::os_error_text(ec.value()));
  }
  core::Result<Db> db = Db::open(path, Db::Options::writable(kEvolutionBusyTimeoutMs));
  if (!db) return core::fail(kEvolutionOpenFailed + db.error());
  // Executed on every opening, so each statement of the schema has to succeed on a store that
  // already has its tables.
  core::Status schema = db->exec(kEvolutionSchema);
  if (!schema) return core::fail(kEvolutionSchemaFailed + schema.error());
  return db;
}

// The rowid settles equal created_at values: a snapshot and the version written right after it can
// share a timestamp, and the later row has to count as the newest or the chain would branch.
core::Result<std::optional<LatestVersion>> latest_asset_version(Db& db, std::string_view key,
                                                                std::string_view relPath) {
  // Kept on the connection: discovery asks once for every asset of the project.
  core::sqlite::CachedStmt stmt = QUELT_TRY(db.cached(
      "SELECT version_id, sha256 FROM asset_versions WHERE project_key = ?1 AND rel_path = ?2 "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1"));
  stmt->bind(1, key).bind(2, relPath);
  const core::sqlite::Step step = QUELT_TRY(stmt->step());
  // A path without versions is a normal answer, an empty optional, and not an error.
  if (step == core::sqlite::Step::Done) return std::optional<LatestVersion>();
  return std::optional<LatestVersion>(LatestVersion{stmt->column_text(0), stmt->column_text(1)});
}

core::Result<AssetVersion> record_asset_version(Db& db, std::string_view key, std::string_view kind,
                                                std::string_view relPath, const std::optional<std::string>& parent,
                                                std::string_view content, std::string_view note,
                                                std::string_view source) {
  // The hash is computed here from the very content that is stored, which lets a rollback verify
  // the row later. createdAt starts at 0 until the database's own value is read back.
  AssetVersion v{core::uuid_v4(), std::string(kind), std::string(relPath), parent, core::sha256_hex(content),
                 std::string(note), std::string(source), 0};
  core::Result<core::sqlite::Stmt> insert = db.prepare(
      "INSERT INTO asset_versions (project_key, version_id, asset_kind, rel_path, parent_version, sha256, content, "
      "note, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!insert) return core::fail(kVersionInsertFailed + insert.error());
  insert->bind(1, key).bind(2, v.versionId).bind(3, kind).bind(4, relPath);
  if (parent) insert->bind(5, *parent);
  else insert->bind_null(5);
  insert->bind(6, v.sha256).bind(7, content).bind(8, note).bind(9, source);
  core::Status ran = insert->run();
  if (!ran) return core::fail(kVersionInsertFailed + ran.error());
  core::Result<core::sqlite::Stmt> created =
      db.prepare("SELECT created_at FROM asset_versions WHERE project_key = ?1 AND version_id = ?2");
  // The insert does not set created_at, so the table supplies it. The row is already stored at
  // this point, so a failed lookup is not reported; the version is returned with createdAt 0.
  if (created) {
    created->bind(1, key).bind(2, v.versionId);
    core::Result<core::sqlite::Step> step = created->step();
    if (step && *step == core::sqlite::Step::Row) v.createdAt = created->column_int(0);
  }
  return v;
}

// Returns the hash of what a fresh read of the file yields, not of `content`, and leaves the
// comparison to the caller.
core::Result<std::string> replace_asset_file(const fs::path& folder, std::string_view relPath,
                                             std::string_view content) {
  // Resolved again although write_checked has just done so, because this function can be called on
  // its own.
  const fs::path target = QUELT_TRY(core::resolve_project_path(folder, relPath));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return core::fail(kAssetDirFailed + core::os_error_text(ec.value()));
  if (core::Status saved = core::atomic_replace_file(target, content); !saved) {
    return core::fail(kRenameFailed + saved.error());
  }
  core::BoundedRead back = core::read_regular_file(target, kAssetReadLimit);
  if (back.check != core::FileCheck::Ok) return core::fail(kReadBackFailed + fail_text(back));
  return core::sha256_hex(back.bytes);
}

// Serializes writers of one asset within this process only. The mutex is not recursive, so a
// thread that already holds it must use write_asset_version_locked.
std::unique_lock<std::mutex> lock_asset_path(std::string_view key, std::string_view relPath) {
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  // The zero byte separates the two parts: without it key "ab" with path "c" and key "a" with path
  // "bc" would share one lock.
  std::string name = std::string(key) + '\0' + std::string(relPath);
  std::mutex* mu = nullptr;
  {
    std::lock_guard table(tableMu);
    // Entries are never erased and the mutex lives on the heap, so its pointer stays valid after
    // the table lock is released.
    std::unique_ptr<std::mutex>& slot = locks[std::move(name)];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  // Waiting happens after the table lock is gone; otherwise one long write would block writers of
  // all other paths.
  return std::unique_lock(*mu);
}

core::Result<AssetVersion> write_asset_version(const fs::path& folder, Db& db, std::string_view key,
                                               std::string_view kind, std::string_view relPath,
                                               std::string_view content, std::string_view note,
                                               std::string_view source) {
  const std::string rel = QUELT_TRY(evolution_red_line_check(relPath, content));
  // Locks the path returned by the check, not the caller's spelling, so the lock covers the same
  // name that is written and recorded.
  const std::unique_lock lock = lock_asset_path(key, rel);
  return write_checked(folder, db, key, kind, rel, content, note, source, kWrittenHashMismatch);
}

// The caller must hold the lock from lock_asset_path for this key and for the path that the check
// returns, and keep it until this returns. This lets it do its own reads and the write as one
// step.
core::Result<AssetVersion> write_asset_version_locked(const fs::path& folder, Db& db, std::string_view key,
                                                      std::string_view kind, std::string_view relPath,
                                                      std::string_view content, std::string_view note,
                                                      std::string_view source) {
  const std::string rel = QUELT_TRY(evolution_red_line_check(relPath, content));
  return write_checked(folder, db, key, kind, rel, content, note, source, kWrittenHashMismatch);
}

core::Result<std::string> read_asset_text(const fs::path& folder, std::string_view assetPath) {
  const std::string rel = QUELT_TRY(normalize_relative_path(assetPath));
  const fs::path path = QUELT_TRY(core::resolve_project_path(folder, rel));
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // A missing file reads as empty text, so a preview for a new asset shows only added lines. A
  // link, even a dangling one, is not "not found" here and goes on to the regular-file check.
  if (status.type() == fs::file_type::not_found) return std::string();
  core::Result<std::string> text = read_regular_text(path);
  if (!text) return core::fail(kAssetReadFailed + text.error());
  return text;
}

std::vector<std::string_view> text_lines(std::string_view text) { return core::text::split_lines(text); }

// Skips only the common leading lines, then lists the whole rest of the old text as removed and
// the whole rest of the new text as added. Old a, b, c and new a, x, c give -b, -c, +x, +c,
// although c is unchanged. Equal texts give just the two header lines.
std::string diff_preview(std::string_view assetPath, std::string_view oldText, std::string_view newText) {
  std::string out = "--- a/" + std::string(assetPath) + "\n+++ b/" + std::string(assetPath) + "\n";
  const std::vector<std::string_view> before = text_lines(oldText);
  const std::vector<std::string_view> after = text_lines(newText);
  size_t same = 0;
  while (same < before.size() && same < after.size() && before[same] == after[same]) ++same;
  for (size_t i = same; i < before.size(); ++i) out.append("-").append(before[i]).append("\n");
  for (size_t i = same; i < after.size(); ++i) out.append("+").append(after[i]).append("\n");
  return out;
}

core::Result<AssetVersion> evolution_rollback_version(AppState& state, std::string_view projectPath,
                                                      std::string_view versionId) {
  const EvolutionProject project = QUELT_TRY(evolution_project_key(state, projectPath));
  Db db = QUELT_TRY(open_evolution_store());
  core::Result<core::sqlite::Stmt> stmt = db.prepare(
      "SELECT asset_kind, rel_path, sha256, content FROM asset_versions WHERE project_key = ?1 AND version_id = ?2");
  if (!stmt) return core::fail(kVersionNotInProject);
  stmt->bind(1, project.key).bind(2, versionId);
  core::Result<core::sqlite::Step> step = stmt->step();
  // An unknown id, another project's version and a failed query share one message.
  if (!step || *step != core::sqlite::Step::Row) return core::fail(kVersionNotInProject);
  const std::string kind = stmt->column_text(0);
  const std::string storedPath = stmt->column_text(1);
  const std::string sha = stmt->column_text(2);
  const std::string content = stmt->column_text(3);
  // The row must still match its own hash before its content may go back to disk.
  if (core::sha256_hex(content) != sha) return core::fail(kStoredHashMismatch);
  const std::string rel = QUELT_TRY(evolution_red_line_check(storedPath, content));
  // A hand edit since the last version is backed up like any other write's, so that the
  // rollback itself can be undone.
  const std::unique_lock lock = lock_asset_path(project.key, rel);
  // A rollback adds a version and deletes none. With A followed by B, going back to A records a
  // new version with A's content and B as its parent.
  return write_checked(project.folder, db, project.key, kind, rel, content,
                       kRollbackNotePrefix + std::string(versionId), "rollback", kRollbackHashMismatch);
}

core::Result<AssetVersion> evolution_l2_promote(AppState& state, std::string_view projectPath,
                                                std::string_view targetAsset, std::string_view proposedContent,
                                                std::string_view note) {
  const EvolutionProject project = QUELT_TRY(evolution_project_key(state, projectPath));
  Db db = QUELT_TRY(open_evolution_store());
  const std::string_view trimmed = core::text::trim(note);
  // A blank note is replaced by the default, so a promoted version does not end up without one.
  const std::string shown = trimmed.empty() ? std::string(kPromoteDefaultNote) : std::string(trimmed);
  // Takes the path's lock itself, so a caller must not hold it already.
  return write_asset_version(project.folder, db, project.key, "rule", targetAsset, proposedContent, shown,
                             "l2_apply");
}

}  // namespace quelt_lib::evolution
