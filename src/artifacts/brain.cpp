/*
 * Leads from a conversation id to a file of that conversation that may be read.
 * build_session_index ties ids to brain folders, session_brain_dir looks one up, and
 * artifact_path_guard then approves a relative name inside it. open_artifact refuses links again
 * while opening, but it does not repeat the name rules, so the guard has to come first. The root
 * numbers from project_conversation_ids index the list from artifact_roots, so both root lists
 * must keep the same order.
 */
#include "artifacts/brain.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>

#include "agy/paths.hpp"
#include "core/fs.hpp"
#include "core/open_below.hpp"
#include "core/regular_file.hpp"
#include "agy/data.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::artifacts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScratchPrefix = "scratch/";
constexpr std::string_view kSidecarSuffix = ".metadata.json";

// lstat reports on the entry itself, so a link to a folder is not a folder here. A failed lookup
// counts as a mismatch.
bool own_status_is(const fs::path& path, mode_t type) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

}  // namespace

std::vector<fs::path> artifact_roots() {
  std::optional<fs::path> home = core::home_dir();
  if (!home) return {};
  const fs::path gemini = core::agy_paths::gemini_dir_in(*home);
  return {core::agy_paths::brain_dir(core::agy_paths::cli_data_root(gemini)),
          core::agy_paths::brain_dir(core::agy_paths::app_data_root(gemini))};
}

bool is_real_dir_in_real_parent(const fs::path& path) {
  if (!own_status_is(path, S_IFDIR)) return false;
  const fs::path normal = path.lexically_normal();
  // "/a/b/" keeps its trailing slash when normalized and has no file name, so the first
  // parent_path only gives "/a/b" and a second is needed to reach "/a".
  fs::path parent = normal.has_filename() ? normal.parent_path() : normal.parent_path().parent_path();
  // A bare relative name has no parent to check, and the root is its own parent; both are refused.
  if (parent.empty() || parent == normal || normal == normal.root_path()) return false;
  return own_status_is(parent, S_IFDIR);
}

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    // Without "." and "/" an id is always one plain path component, so joining it to a brain root
    // cannot lead elsewhere. The ranges are spelled out to stay independent of the locale.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_artifact_file_name(std::string_view name) {
  // The leading dot rule also covers "." and "..".
  if (name.empty() || name.front() == '.') return false;
  if (name.size() >= kSidecarSuffix.size() && name.substr(name.size() - kSidecarSuffix.size()) == kSidecarSuffix) {
    return false;
  }
  // The length is given because the set contains a NUL, at which a view built from the bare
  // literal would stop.
  return name.find_first_of(std::string_view("/:\\\0", 4)) == std::string_view::npos;
}

SessionDirCheck check_session_dir(const fs::path& sessionDir) {
  SessionDirCheck out;
  out.real = is_real_dir_in_real_parent(sessionDir);
  if (out.real) {
    // canonical also stays empty for a real folder that cannot be resolved; the guard then answers
    // kArtifactOutside, not kArtifactUnsafe.
    if (core::Result<fs::path> dir = core::canonical_path(sessionDir)) out.canonical = std::move(dir).value();
  }
  return out;
}

core::Result<fs::path> artifact_path_guard(const fs::path& sessionDir, const SessionDirCheck& checked,
                                           std::string_view rel) {
  // "scratch/a.md" is checked as "a.md". "sub/a.md" keeps its slash and fails the name rule, as
  // does "scratch/x/a.md".
  const bool scratch = rel.substr(0, kScratchPrefix.size()) == kScratchPrefix;
  const std::string_view name = scratch ? rel.substr(kScratchPrefix.size()) : rel;
  const fs::path candidate = sessionDir / fs::path(std::string(rel));
  // The name test comes first, so a bad name is refused before the file system is asked about the
  // candidate.
  if (!is_artifact_file_name(name) || !checked.real ||
      (scratch && !own_status_is(sessionDir / "scratch", S_IFDIR)) || !own_status_is(candidate, S_IFREG)) {
    return core::fail(kArtifactUnsafe);
  }
  core::Result<fs::path> file = core::canonical_path(candidate);
  if (!file) return core::fail(kArtifactUnreachable + file.error());
  // Both sides are canonical, so the comparison is between resolved locations and not between
  // spellings.
  if (!checked.canonical || !core::lexically_within(*file, *checked.canonical)) return core::fail(kArtifactOutside);
  return file;
}

core::Result<OpenedArtifact> open_artifact(const fs::path& sessionDir, std::string_view rel) {
  const fs::path dir = sessionDir.lexically_normal();
  if (!dir.has_filename() || !dir.has_parent_path()) return core::fail(kArtifactUnsafe);
  // Starting from the parent makes the session folder itself one of the components that open_below
  // walks, so it is held to the same rule as the file.
  core::OpenedBelow below = core::open_below(dir.parent_path(), dir.filename().native() + "/" + std::string(rel));
  if (!below.fd.open()) {
    if (below.error == ENOENT) return core::fail(kArtifactUnreachable + core::os_error_text(below.error));
    return core::fail(kArtifactUnsafe);
  }
  // The check looks at the descriptor already open, so a later rename of the path cannot change
  // which file was judged.
  core::OpenedFile file = core::check_opened_file(std::move(below.fd), {.refuse_hard_links = true});
  if (file.check == core::FileCheck::OsError) return core::fail(kArtifactUnreachable + core::os_error_text(file.error));
  if (file.check != core::FileCheck::Ok) return core::fail(kArtifactUnsafe);
  return OpenedArtifact{std::move(file.fd), file.st};
}

core::Result<fs::path> artifact_path_guard(const fs::path& sessionDir, std::string_view rel) {
  return artifact_path_guard(sessionDir, check_session_dir(sessionDir), rel);
}

std::vector<std::pair<std::string, size_t>> project_conversation_ids(std::string_view projectPath,
                                                                     bool mergeAppSessions) {
  std::vector<std::pair<std::string, size_t>> out;
  const std::string key = core::path_key(projectPath);
  if (key.empty()) return out;
  const std::vector<sessions::AgyDataRoot> roots = sessions::agy_data_dirs(mergeAppSessions);
  for (size_t i = 0; i < roots.size(); ++i) {
    for (sessions::ConversationSummary& row : sessions::read_conversation_summaries(roots[i].path, key, true)) {
      out.emplace_back(std::move(row.conversationId), i);
    }
  }
  return out;
}

SessionIndex build_session_index(AppState& state) {
  std::vector<std::string> projects;
  bool merge = false;
  {
    // The settings are copied out under the lock, and the slow folder and history reads below run
    // without it.
    std::lock_guard<std::mutex> lock(state.config.mu);
    for (const ProjectEntry& project : state.config.value.projects) projects.push_back(project.path);
    merge = state.config.value.settings.mergeAppSessions;
  }
  const std::vector<fs::path> roots = artifact_roots();
  SessionIndex index;
  std::set<std::string> ambiguous;
  for (const std::string& project : projects) {
    std::error_code ec;
    if (!fs::is_directory(project, ec)) continue;
    for (auto& [id, root] : project_conversation_ids(project, merge)) {
      // Without a home folder there are no roots, and every row is dropped here.
      if (root >= roots.size() || !is_valid_session_id(id)) continue;
      SessionIndexEntry entry{project, roots[root] / id};
      auto [at, inserted] = index.emplace(id, entry);
      // The same id seen again with the same project and folder is a harmless repeat. Under root 0
      // and root 1 the brain folders differ, so the id becomes ambiguous.
      if (!inserted && (at->second.projectPath != entry.projectPath || at->second.brainDir != entry.brainDir)) {
        ambiguous.insert(id);
      }
    }
  }
  // Erased only after the loop: if a conflict removed the entry at once, a third claim would
  // insert the id again as if it were unique.
  for (const std::string& id : ambiguous) index.erase(id);
  return index;
}

core::Result<fs::path> session_brain_dir(const SessionIndex& index, std::string_view sessionId) {
  auto found = index.find(std::string(sessionId));
  if (found == index.end()) return core::fail(kSessionUnknown);
  return found->second.brainDir;
}

}  // namespace quelt_lib::artifacts
