/*
 * Searches the stored artifact rows and carries out the favourite, open and action requests on a
 * single row. A request on one row goes through open_and_check, which matches the row id and
 * Target in the database, then the session index, then the disk, before anything is read or
 * changed. A search applies the index and disk checks to each row its query yields, sharing one
 * SessionCheck and one folder listing per session. Resolution has three outcomes: a path, an empty
 * ResolvedTarget for a file that has gone, or an error. A search drops the rows that end in an
 * error.
 */
#include "artifacts/centre.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "artifacts/store.hpp"
#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "fsx/trash.hpp"

namespace quelt_lib::artifacts {

namespace fs = std::filesystem;
using core::json::ordered_json;
using core::json::Value;
using core::sqlite::Step;

namespace {

// kSearchQuery spells this prefix out as 'scratch/%', so the two must change together.
constexpr std::string_view kScratchPrefix = "scratch/";

// An empty string switches off ?1, ?2 and ?5, and a flag switches ?3 and ?4. Only the columns are
// lower-cased here, so ?5 must arrive in lower case already. instr matches literally, so a % or _
// typed by the user is no wildcard. artifact_search reads the columns by position, so their order
// is fixed.
constexpr const char* kSearchQuery =
    "SELECT id,project,session,rel,kind,updated,size,summary,favorite,source FROM files WHERE "
    "(?1='' OR project=?1) AND (?2='' OR kind=?2) AND (?3 OR rel NOT LIKE 'scratch/%') AND "
    "(NOT ?4 OR favorite<>0) AND (?5='' OR instr(lower(rel),?5)>0 OR instr(lower(summary),?5)>0 OR "
    "instr(lower(session),?5)>0 OR instr(lower(body),?5)>0) ORDER BY updated DESC, id DESC";

// The guard refused: tell a file that has simply gone from one that may not be read. The walk
// goes from the brain root down through the session folder and `rel`, never through a link.
core::Result<ResolvedTarget> walk_for_deleted(const fs::path& sessionDir, std::string_view rel,
                                              const std::string& refusal) {
  // Normalising works on the text alone and follows no link. A path that ends in a slash, is the
  // root or has no parent gives no session folder name to start from and is refused.
  const fs::path dir = sessionDir.lexically_normal();
  if (!dir.has_filename() || !dir.has_parent_path() || dir.parent_path() == dir) {
    return core::fail(kSourceDirInvalid);
  }
  // For the folder /b/s1 and the rel scratch/a.md, the walk starts at /b and takes the steps s1,
  // scratch and a.md.
  std::vector<std::string> steps{dir.filename().native()};
  for (std::string_view part : core::split_path(rel).parts) steps.emplace_back(part);
  fs::path current = dir.parent_path();
  for (const std::string& step : steps) {
    struct stat st;
    // Each parent must be a real directory before the next name is looked up in it. lstat reports
    // a link as a link, so a linked folder ends the walk with the guard's refusal.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return core::fail(refusal);
    current /= step;
    if (::lstat(current.c_str(), &st) == 0) continue;
    // Only ENOENT below a parent just seen to be a directory counts as gone. Any other error, such
    // as a denied permission, keeps the refusal, so an unreadable file is not reported as deleted.
    if (errno == ENOENT) return ResolvedTarget{};
    return core::fail(refusal);
  }
  // Every step exists, so the guard refused for some reason other than absence, and its own
  // message stands.
  return core::fail(refusal);
}

// One session's half of the resolution, shared by all its rows in a search.
struct SessionCheck {
  const SessionIndexEntry* entry = nullptr;  // null: not in the index
  std::string source;
  SessionDirCheck dir;
};

// The entry in the result points into `index`, which must outlive it. For an unknown session the
// entry stays null, which check_owner turns into kSessionLeft.
SessionCheck check_session(const SessionIndex& index, const std::string& session) {
  SessionCheck out;
  auto found = index.find(session);
  if (found == index.end()) return out;
  out.entry = &found->second;
  out.source = artifact_source_of(found->second.brainDir);
  out.dir = check_session_dir(found->second.brainDir);
  return out;
}

// The checks of the target before any look at the disk.
core::Status check_owner(const SessionCheck& session, const Target& target) {
  // This test comes first because the next one, and resolve_with after it, go through the entry
  // pointer.
  if (session.entry == nullptr) return core::fail(kSessionLeft);
  if (session.entry->projectPath != target.project || session.source != target.source) {
    return core::fail(kOwnerChanged);
  }
  const std::string_view rel = target.rel;
  // One leading scratch/ is taken off before the name is judged: scratch/a.md is tested as a.md,
  // and a.md as it stands.
  const std::string_view name = rel.substr(0, kScratchPrefix.size()) == kScratchPrefix ? rel.substr(kScratchPrefix.size()) : rel;
  if (!is_artifact_file_name(name)) return core::fail(kRelUnsafe);
  return {};
}

// Takes a session check already made, so that a search can reuse one for many rows. The owner
// check must pass before the guard, as it proves that the entry is not null.
core::Result<ResolvedTarget> resolve_with(const SessionCheck& session, const Target& target) {
  QUELT_TRY(check_owner(session, target));
  const std::string_view rel = target.rel;
  core::Result<fs::path> guarded = artifact_path_guard(session.entry->brainDir, session.dir, rel);
  if (guarded) return ResolvedTarget{std::move(guarded).value()};
  // The guard's error does not say whether the file is merely absent, so the walk decides between
  // an empty target and that same error.
  return walk_for_deleted(session.entry->brainDir, rel, guarded.error());
}

// The regular files a session folder and its scratch folder list, read once per search from
// descriptors opened without following a link. A name listed as a regular file there passes the
// guard (its folders are real, so its canonical path lies in the session's); any other row takes
// the guard's own way.
class SessionListing {
 public:
  // False means only that the listing cannot vouch for the file, not that it is missing. The
  // caller then goes through resolve_with. The session's entry must not be null.
  bool lists_regular_file(const SessionCheck& session, std::string_view rel) {
    if (!session.dir.real || !session.dir.canonical) return false;
    const bool scratch = rel.substr(0, kScratchPrefix.size()) == kScratchPrefix;
    if (!read_) {
      // Set before the folder is opened, so a failed open is not tried again for each row. The
      // sets then stay empty and the session's rows take the guard's way.
      read_ = true;
      core::UniqueFd dir(::open(session.entry->brainDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir.open()) {
        // The scratch folder must be opened before the next line, which gives the outer descriptor
        // away.
        core::UniqueFd inner(::openat(dir.get(), "scratch", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        read_files(std::move(dir), top_);
        if (inner.open()) read_files(std::move(inner), scratch_);
      }
    }
    const std::set<std::string, std::less<>>& files = scratch ? scratch_ : top_;
    return files.contains(scratch ? rel.substr(kScratchPrefix.size()) : rel);
  }

 private:
  static void read_files(core::UniqueFd fd, std::set<std::string, std::less<>>& out) {
    // On success the stream owns the descriptor, so the UniqueFd has to let go of it or it would
    // be closed twice. On failure the UniqueFd still holds it and closes it.
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return;
    (void)fd.release();
    while (struct dirent* entry = ::readdir(dir)) {
      // Some file systems report DT_UNKNOWN instead of a type. Such names are left out here, and
      // their rows are resolved by the guard.
      if (entry->d_type == DT_REG) out.emplace(entry->d_name);
    }
    ::closedir(dir);
  }

  bool read_ = false;
  // Names in scratch_ are held without the scratch/ prefix. The transparent comparison lets a
  // string_view be looked up without building a string.
  std::set<std::string, std::less<>> top_, scratch_;
};

// The start that favourite, open and action share.
struct Checked {
  // The connection that checked the row, kept open so that the caller's own statement runs on it.
  core::sqlite::Db db;
  ResolvedTarget resolved;
  fs::path brainDir;  // the session's, when resolved
};

// The row is compared with the target before the index and disk are consulted. An empty resolved
// path is still a success, so each caller decides what a deleted file means for it.
core::Result<Checked> open_and_check(AppState& state, int64_t id, const Target& target) {
  core::Result<core::sqlite::Db> db = open_artifacts_db();
  QUELT_RETURN_IF_ERROR(db);
  const SessionIndex index = build_session_index(state);
  core::Result<ResolvedTarget> resolved = check_artifact_target(*db, index, id, target);
  QUELT_RETURN_IF_ERROR(resolved);
  core::Result<fs::path> brainDir = session_brain_dir(index, target.session);
  return Checked{std::move(db).value(), std::move(resolved).value(), brainDir ? std::move(brainDir).value() : fs::path()};
}

// The bytes are returned unchanged or not at all. Replacing invalid bytes would give a text that
// names some other file.
core::Result<std::string> path_text(const fs::path& path) {
  if (!core::text::is_valid_utf8(path.native())) return core::fail(kPathEncoding);
  return path.native();
}

}  // namespace

Target read_target(const Value& v) {
  Target out;
  core::json::RecordReader reader(v, "struct Target");
  // A new member has to be added to this list, to the assignments and to the require call below.
  reader.each({"project", "session", "source", "rel"}, [&](std::string_view key, const Value& value) {
    std::string text = core::json::read_string(value);
    if (key == "project") out.project = std::move(text);
    if (key == "session") out.session = std::move(text);
    if (key == "source") out.source = std::move(text);
    if (key == "rel") out.rel = std::move(text);
  });
  reader.require({"project", "session", "source", "rel"});
  return out;
}

// Makes the session check afresh for one target, where artifact_search keeps one per session. The
// database row is not looked at.
core::Result<ResolvedTarget> resolve_artifact_target(const SessionIndex& index, const Target& target) {
  return resolve_with(check_session(index, target.session), target);
}

// The id alone is not enough: all four target fields must match too, so a page holding outdated
// details gets kTargetMoved and the disk is left alone.
core::Result<ResolvedTarget> check_artifact_target(core::sqlite::Db& db, const SessionIndex& index, int64_t id,
                                                   const Target& target) {
  core::Result<core::sqlite::Stmt> stmt =
      db.prepare("SELECT 1 FROM files WHERE id=? AND project=? AND session=? AND source=? AND rel=?");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, id).bind(2, target.project).bind(3, target.session).bind(4, target.source).bind(5, target.rel);
  core::Result<Step> row = stmt->step();
  QUELT_RETURN_IF_ERROR(row);
  if (*row != Step::Row) return core::fail(kTargetMoved);
  return resolve_artifact_target(index, target);
}

ordered_json to_json(const ArtifactSearchRow& row) {
  return {{"source", row.source},   {"missing", row.missing}, {"id", row.id},         {"project", row.project},
          {"session", row.session}, {"rel", row.rel},         {"kind", row.kind},     {"updated", row.updated},
          {"size", row.size},       {"summary", row.summary}, {"favorite", row.favorite}};
}

// Only database failures fail the whole search. A row whose target is refused is skipped, and one
// whose file has gone is kept with `missing` set.
core::Result<std::vector<ArtifactSearchRow>> artifact_search(AppState& state, const SearchFilter& filter) {
  core::Result<core::sqlite::Db> db = open_artifacts_db();
  QUELT_RETURN_IF_ERROR(db);
  const SessionIndex index = build_session_index(state);
  // The query compares against lower-cased columns, so "  Plan " becomes "plan". A query of blanks
  // only trims to an empty string, which matches every row.
  const std::string needle = core::text::ascii_lower(core::text::trim(filter.query));
  core::Result<core::sqlite::Stmt> stmt = db->prepare(kSearchQuery);
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, filter.project).bind(2, filter.kind).bind(3, filter.scratch ? 1 : 0);
  stmt->bind(4, filter.favorites ? 1 : 0).bind(5, needle);
  struct KnownSession {
    SessionCheck check;
    SessionListing listing;
  };
  // Lives for this one search, so sessions are checked and listed afresh by the next one.
  std::map<std::string, KnownSession, std::less<>> sessions;
  std::vector<ArtifactSearchRow> out;
  for (;;) {
    core::Result<Step> step = stmt->step();
    QUELT_RETURN_IF_ERROR(step);
    if (*step == Step::Done) break;
    ArtifactSearchRow row;
    row.id = stmt->column_int(0);
    row.project = stmt->column_text(1);
    row.session = stmt->column_text(2);
    row.rel = stmt->column_text(3);
    row.kind = stmt->column_text(4);
    // A negative stored value becomes 0. Cast directly, -1 would turn into 18446744073709551615.
    row.updated = static_cast<uint64_t>(std::max<int64_t>(0, stmt->column_int(5)));
    row.size = static_cast<uint64_t>(std::max<int64_t>(0, stmt->column_int(6)));
    row.summary = stmt->column_text(7);
    row.favorite = stmt->column_int(8) != 0;
    row.source = stmt->column_text(9);
    auto known = sessions.find(row.session);
    if (known == sessions.end()) {
      // The listing starts unread, and its folders are opened only when a row first asks for them.
      known = sessions.emplace(row.session, KnownSession{check_session(index, row.session), {}}).first;
    }
    const SessionCheck& session = known->second.check;
    // The four strings are moved out of the row to spare copies, so the row lacks them until they
    // are moved back below.
    Target target{std::move(row.project), std::move(row.session), std::move(row.source), std::move(row.rel)};
    // The owner check must stay on the left, since the listing uses the entry. When both pass, the
    // file was just seen on disk and `missing` keeps its false. When the owner check fails,
    // resolve_with fails the same way and the row is dropped.
    if (!check_owner(session, target) || !known->second.listing.lists_regular_file(session, target.rel)) {
      core::Result<ResolvedTarget> resolved = resolve_with(session, target);
      if (!resolved) continue;
      row.missing = !resolved->has_value();
    }
    row.project = std::move(target.project);
    row.session = std::move(target.session);
    row.source = std::move(target.source);
    row.rel = std::move(target.rel);
    out.push_back(std::move(row));
  }
  return out;
}

// The resolved path is not consulted, so a row whose file has been deleted can still be marked or
// unmarked. The update can go by id alone because open_and_check has just matched that id to the
// target.
core::Status artifact_favorite(AppState& state, int64_t id, const Target& target, bool favorite) {
  core::Result<Checked> checked = open_and_check(state, id, target);
  QUELT_RETURN_IF_ERROR(checked);
  core::Result<core::sqlite::Stmt> stmt = checked->db.prepare("UPDATE files SET favorite=? WHERE id=?");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, favorite ? 1 : 0).bind(2, id);
  return stmt->run();
}

ordered_json to_json(const ArtifactOpenResult& result) {
  ordered_json versions = core::json::array_of(result.versions, [](const ArtifactVersion& v) {
    return ordered_json{{"captured", v.captured}, {"body", v.body}};
  });
  return {{"preview", result.preview ? fsx::to_json(*result.preview) : ordered_json(nullptr)},
          {"path", core::json::or_null(result.path)},
          {"versions", std::move(versions)}};
}

// A deleted file is no error here: preview and path stay empty and the stored versions are still
// returned. A file that exists but cannot be opened or previewed fails the whole call.
core::Result<ArtifactOpenResult> artifact_open(AppState& state, int64_t id, const Target& target) {
  core::Result<Checked> checked = open_and_check(state, id, target);
  QUELT_RETURN_IF_ERROR(checked);
  ArtifactOpenResult out;
  if (checked->resolved) {
    core::Result<std::string> text = path_text(*checked->resolved);
    QUELT_RETURN_IF_ERROR(text);
    // The file is opened from the session folder and rel, and the preview gets that descriptor.
    // The path text goes along as its name.
    core::Result<OpenedArtifact> opened = open_artifact(checked->brainDir, target.rel);
    QUELT_RETURN_IF_ERROR(opened);
    core::Result<fsx::FilePreview> preview = fsx::read_file_preview(opened->fd.get(), *text);
    QUELT_RETURN_IF_ERROR(preview);
    out.preview = std::move(preview).value();
    out.path = std::move(text).value();
  }
  core::Result<core::sqlite::Stmt> stmt =
      checked->db.prepare("SELECT captured,body FROM versions WHERE file=? ORDER BY id DESC LIMIT 5");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, id);
  for (;;) {
    core::Result<Step> step = stmt->step();
    QUELT_RETURN_IF_ERROR(step);
    if (*step == Step::Done) break;
    out.versions.push_back({static_cast<uint64_t>(std::max<int64_t>(0, stmt->column_int(0))), stmt->column_text(1)});
  }
  return out;
}

ArtifactAction read_artifact_action(const Value& v) {
  const std::string name = core::json::read_variant(v, {"reveal", "copy", "reference", "jump"}, "enum ArtifactAction");
  if (name == "reveal") return ArtifactAction::Reveal;
  if (name == "copy") return ArtifactAction::Copy;
  if (name == "reference") return ArtifactAction::Reference;
  // read_variant has thrown for any name outside its list, so only "jump" is left. A name added to
  // the list needs its own test above, or it would be read as Jump.
  return ArtifactAction::Jump;
}

core::Result<std::optional<std::string>> artifact_action(AppState& state, int64_t id, const Target& target,
                                                         ArtifactAction action,
                                                         const std::optional<std::string>& shownPath,
                                                         const fsx::ClipboardAttempt& clipboard) {
  core::Result<Checked> checked = open_and_check(state, id, target);
  QUELT_RETURN_IF_ERROR(checked);
  // Jump needs only a valid target. It returns before the deleted test, so it also works for a row
  // whose file has gone.
  if (action == ArtifactAction::Jump) return std::optional<std::string>{};
  if (!checked->resolved) return core::fail(kFileDeleted);
  core::Result<std::string> path = path_text(*checked->resolved);
  QUELT_RETURN_IF_ERROR(path);
  // The path the page showed must equal the one resolved now. An absent path is refused too, so
  // reveal, copy and reference act only on what the user saw.
  if (!shownPath || *shownPath != *path) return core::fail(kPathChanged);
  if (action == ArtifactAction::Reference) return std::optional<std::string>(*path);
  // Only Reveal and Copy reach this point. Any further action has to be handled earlier, or it
  // would be treated as a copy.
  QUELT_TRY(action == ArtifactAction::Reveal ? fsx::reveal_in_finder(*path)
                                              : fsx::write_clipboard_text(*path, clipboard));
  return std::optional<std::string>{};
}

}  // namespace quelt_lib::artifacts
