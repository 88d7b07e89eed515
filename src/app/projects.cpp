/*
 * Adds projects to the configuration and removes them together with the data kept for them.
 * Registration saves a changed copy of the configuration, then queues an index scan and a vault
 * pass. Removal has two halves: the project leaves the configuration and gains a pendingCleanup
 * entry, then its artifacts, memory and transcripts are purged and the entry is erased. An entry
 * that survives a failure is picked up again by retry_pending_cleanups. The configuration is
 * shared under config.mu, and changes are saved to disk before the live copy is replaced.
 */
#include "app/projects.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "state/app_state.hpp"
#include "ipc/command_table.hpp"
#include "config/config.hpp"
#include "app/setup_steps.hpp"
#include "state/state_registry.hpp"
#include "artifacts/store.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "vault/memory_store.hpp"
#include "gitdiff/git.hpp"
#include "index/index_state.hpp"
#include "index/mcp_entry.hpp"
#include "index/mcp_pool.hpp"
#include "index/mcp_pool_evict.hpp"
#include "mcp/mcp_config.hpp"
#include "scheduler/store.hpp"
#include "vault/purge.hpp"
#include "vault/vault_index.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<AppState> app_state() { return app_registry().try_get<AppState>(); }

// Null when the vault state is not registered or holds no connection; callers have to check.
std::shared_ptr<vault::VaultConnection> vault_connection() {
  std::shared_ptr<vault::VaultState> state = app_registry().try_get<vault::VaultState>();
  return state ? state->vault : nullptr;
}

// Gives callers a private snapshot, so that slow work such as git lookups can run without holding
// the mutex. The live value may change meanwhile, and whoever writes back has to check for that.
Config copy_config(AppState& state) {
  std::lock_guard<std::mutex> lock(state.config.mu);
  return state.config.value;
}

// Compares the exact text, so it finds a project only by the normalised path that register_project
// stored.
bool is_registered(const Config& config, std::string_view path) {
  for (const ProjectEntry& p : config.projects) {
    if (p.path == path) return true;
  }
  return false;
}

// The last component when it is a plain name; "/" and the like are their own name.
std::string project_name(const std::string& path) {
  const std::string last = fs::path(path).filename().string();
  if (last.empty() || last == "." || last == "..") return path;
  return last;
}

// Compares position by position, so a changed order counts as a difference too. Names and other
// fields are ignored.
bool same_project_paths(const std::vector<ProjectEntry>& a, const std::vector<ProjectEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].path != b[i].path) return false;
  }
  return true;
}

// The root now, or the one recorded at registration when the folder no longer resolves.
std::optional<std::string> memory_key_of(const Config& snapshot, const std::string& path) {
  std::optional<std::string> root = project_memory_root(path);
  if (!root) {
    auto it = snapshot.memoryRoots.find(path);
    if (it != snapshot.memoryRoots.end()) root = it->second;
  }
  return project_memory_key(root, path);
}

void start_vault_pass(const std::string& path, bool merge) {
  std::shared_ptr<vault::VaultConnection> vault = vault_connection();
  if (!vault) return;
  // Without a thread the registration is still saved; the vault loop indexes the project on its
  // next round.
  (void)core::spawn_named_detached("quelt-vault-pass", [vault, path, merge] {
    vault::vault_index_pass(*vault, {path}, merge, vault::kRegistrationPassBudgetMs);
  });
}

// Inside the caller's scheduler transaction.
core::Status delete_schedule_rows(core::sqlite::Db& db, const std::string& path) {
  // A run in progress blocks the removal. This is checked before the first delete, inside the same
  // transaction.
  core::Result<bool> running = scheduler::project_has_running_run(db, path);
  QUELT_RETURN_IF_ERROR(running);
  if (*running) return core::fail(kRunStillRunning);
  if (core::Status s = scheduler::delete_project_runs(db, path); !s) return s;
  return scheduler::delete_project_tasks(db, path);
}

// The first half of a removal: the scheduler rows go and the configuration changes together. The
// configuration is saved before the transaction commits, so rows are only ever deleted for a
// removal that was saved.
core::Status take_out_of_config(AppState& state, const Config& snapshot, const std::string& path,
                                const std::optional<std::string>& key) {
  core::Result<core::sqlite::Db> db = scheduler::open_scheduler_store();
  QUELT_RETURN_IF_ERROR(db);
  core::Result<core::sqlite::Transaction> tx = core::sqlite::Transaction::begin(*db);
  QUELT_RETURN_IF_ERROR(tx);
  if (core::Status s = delete_schedule_rows(*db, path); !s) return s;
  {
    std::lock_guard<std::mutex> lock(state.config.mu);
    Config& live = state.config.value;
    // The memory key was worked out from the snapshot while the mutex was free. If a project or
    // root has come or gone since then, the decision whether the memory is shared may no longer
    // hold, so the removal is refused instead of using an outdated key.
    if (!same_project_paths(live.projects, snapshot.projects) || live.memoryRoots != snapshot.memoryRoots) {
      return core::fail(kProjectsChanged);
    }
    Config copy = live;
    std::erase_if(copy.projects, [&](const ProjectEntry& p) { return p.path == path; });
    copy.memoryRoots.erase(path);
    // The entry is written even when key is empty. It then still marks the artifacts and
    // transcripts for purging, while the empty key tells the purge to leave the engineering memory
    // alone.
    copy.pendingCleanup[path] = key;
    // A failed save returns before live is touched and before the commit, so the configuration in
    // memory stays as it was.
    if (core::Status s = save_config_json(copy); !s) return s;
    live = std::move(copy);
  }
  // The configuration is already saved here. If the commit fails, remove_project recognises that
  // case by the pendingCleanup entry.
  return tx->commit();
}

// Deletes the schedule rows on their own, for a removal that was saved while its scheduler commit
// may have failed. If the rows are already gone there is nothing left to delete and the call still
// succeeds.
core::Status clear_schedule(const std::string& path) {
  core::Result<core::sqlite::Db> db = scheduler::open_scheduler_store();
  QUELT_RETURN_IF_ERROR(db);
  core::Result<core::sqlite::Transaction> tx = core::sqlite::Transaction::begin(*db);
  QUELT_RETURN_IF_ERROR(tx);
  if (core::Status s = delete_schedule_rows(*db, path); !s) return s;
  return tx->commit();
}

void print_line(const char* text) {
  core::log_line("%s", text);
}

// ---- Command bodies --------------------------------------------------------------------------

CommandResult add_project_command(CommandCall& call) {
  const std::string path = call.arg<std::string>("path");
  // A relative folder would be the process's working folder's child; a blank one keeps its
  // "目录不存在" answer.
  if (const std::string folder = strip_project_path_text(path); !folder.empty()) {
    if (core::Status checked = core::check_outside_path(folder); !checked) return from_status(checked);
  }
  platform::App* app = shell_app();
  std::shared_ptr<AppState> state = app_state();
  if (app == nullptr || !state) return core::fail(kShellNotReady);
  core::Result<RegisteredProject> registered = register_project(*app, path);
  QUELT_RETURN_IF_ERROR(registered);
  // Answers with the whole configuration, also when the folder was already registered and nothing
  // changed.
  return config_to_value(copy_config(*state));
}

CommandResult remove_project_command(CommandCall& call) {
  (void)call.state<AppState>("state");
  (void)call.state<index::IndexState>("index");
  const std::string path = call.arg<std::string>("path");
  platform::App* app = shell_app();
  if (app == nullptr) return core::fail(kShellNotReady);
  return remove_project(*app, path);
}

}  // namespace

// Trims the outer whitespace first and then the double quotes at each end, whether or not they
// pair up. Whitespace inside the quotes stays.
std::string strip_project_path_text(std::string_view text) {
  std::string_view s = core::text::trim(text);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::string normalize_project_path(std::string_view text) {
  std::string stripped = strip_project_path_text(text);
  std::string resolved = stripped;
  if (!stripped.empty()) {
    std::error_code ec;
    // canonical resolves symbolic links and ".." and makes a relative path absolute, so different
    // spellings of a folder become one stored path. It fails for a folder that does not exist; the
    // stripped text is then kept, and register_project can name it in its error.
    fs::path canonical = fs::canonical(stripped, ec);
    if (!ec) resolved = canonical.string();
  }
  std::string out = core::text::from_utf8_lossy(resolved);
  // The literal is the four characters \\?\, the Windows prefix for verbatim paths, hence the
  // erase of 4.
  if (out.rfind("\\\\?\\", 0) == 0) out.erase(0, 4);
  return out;
}

// Worktrees of one repository all lead to the main worktree's root and so share one memory. The
// result is nullopt when the folder cannot be resolved or the root is not valid UTF-8.
std::optional<std::string> project_memory_root(std::string_view folder) {
  core::Result<fs::path> canonical = gitdiff::canonical_work_dir(fs::path(folder));
  if (!canonical) return std::nullopt;
  core::Result<std::string> text = gitdiff::project_path_utf8(gitdiff::main_worktree_root(*canonical));
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Uses the root when there is one. Otherwise the key is built from the text alone, without
// touching the disk: /a//b/./c/ becomes /a/b/c, and / stays /. A ".." is kept as it is. Relative
// or empty paths have no key.
std::optional<std::string> project_memory_key(const std::optional<std::string>& root, std::string_view path) {
  if (root) return root;
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string key;
  size_t start = 0;
  // The bound includes path.size(), so a path with a trailing slash makes one more round with an
  // empty part. After that start is size + 1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  if (key.empty()) key = "/";
  return key;
}

core::Result<RegisteredProject> register_project(platform::App& app, std::string_view input) {
  const std::string path = normalize_project_path(input);
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return core::fail(kFolderMissing + path);
  const std::string name = project_name(path);
  // git runs before the configuration mutex is taken.
  const std::optional<std::string> root = project_memory_root(path);

  std::shared_ptr<AppState> state = app_state();
  if (!state) return core::fail(kShellNotReady);
  bool indexEnabled = false;
  bool mergeAppSessions = false;
  {
    std::lock_guard<std::mutex> lock(state->config.mu);
    Config& live = state->config.value;
    // Adding a folder twice is not an error: it reports isNew as false and skips the save, the
    // index scan and the vault pass.
    if (is_registered(live, path)) return RegisteredProject{path, name, false};
    // A worktree shares its memory root with the others, so the pending purge of any of them
    // would delete the memory that this registration starts using.
    bool pending = live.pendingCleanup.count(path) != 0;
    for (const auto& [removed, key] : live.pendingCleanup) {
      if (root && key && *key == *root) pending = true;
    }
    if (pending) return core::fail(kCleanupPending);
    Config copy = live;
    // Without a root nothing is recorded here; backfill_memory_roots can fill it in later.
    if (root) copy.memoryRoots[path] = *root;
    copy.projects.push_back(ProjectEntry{path, name, std::nullopt, false});
    // A failed save returns the error while live is still unchanged, so no project shows up that
    // the file lacks.
    QUELT_TRY(save_config_json(copy));
    live = std::move(copy);
    // Both settings are read while the lock is held, because the work that needs them runs after
    // it is released.
    indexEnabled = live.settings.indexEnabled;
    mergeAppSessions = live.settings.mergeAppSessions;
  }
  // From here on the registration is saved and stands. Failures in the index or vault steps are
  // ignored and do not undo it.
  if (indexEnabled) {
    (void)index::install_index_mcp_entry(path);
    if (auto index = app_registry().try_get<index::IndexState>()) {
      index::index_queue_send(*index, index::ScanProject{path, false});
    }
  }
  start_vault_pass(path, mergeAppSessions);
  return RegisteredProject{path, name, true};
}

// Records the memory root of projects that have none. It collects the paths under the lock, looks
// the roots up without it because git may be slow, and merges the results under the lock again.
// Folders whose root cannot be found stay without one.
void backfill_memory_roots(platform::App& app) {
  std::shared_ptr<AppState> state = app_state();
  if (!state) return;
  std::vector<std::string> missing;
  {
    std::lock_guard<std::mutex> lock(state->config.mu);
    for (const ProjectEntry& p : state->config.value.projects) {
      if (state->config.value.memoryRoots.count(p.path) == 0) missing.push_back(p.path);
    }
  }
  if (missing.empty()) return;
  std::vector<std::pair<std::string, std::string>> found;
  for (const std::string& path : missing) {
    if (std::optional<std::string> root = project_memory_root(path)) found.emplace_back(path, *root);
  }
  std::lock_guard<std::mutex> lock(state->config.mu);
  Config& live = state->config.value;
  Config copy = live;
  // Checked again: a project may have been removed, or registered with its root, meanwhile.
  for (const auto& [path, root] : found) {
    if (is_registered(copy, path) && copy.memoryRoots.count(path) == 0) copy.memoryRoots[path] = root;
  }
  // Skips writing the file when the second check left nothing to add.
  if (copy.memoryRoots == live.memoryRoots) return;
  // If the save fails, live keeps its old roots, and the next call finds the same projects missing
  // again.
  if (save_config_json(copy)) live = std::move(copy);
}

CommandResult remove_project(platform::App& app, std::string_view path_text) {
  std::shared_ptr<AppState> state = app_state();
  if (!state) return core::fail(kShellNotReady);
  const std::string path(path_text);
  const Config snapshot = copy_config(*state);
  // The path is compared as given, without normalising, so the caller has to pass the text stored
  // in the configuration. This also works for a folder that has since been deleted.
  if (!is_registered(snapshot, path)) return core::fail(kProjectAlreadyRemoved);

  // Another project with the same memory key still uses the engineering memory: keep it.
  std::optional<std::string> key = memory_key_of(snapshot, path);
  if (key) {
    for (const ProjectEntry& p : snapshot.projects) {
      if (p.path == path) continue;
      // Say worktrees /w/a and /w/b both have the root /w/main. Removing /w/a finds the same key
      // on /w/b and drops its own, so the memory stays. Removing /w/b later finds no other user
      // and keeps the key /w/main for the purge.
      if (memory_key_of(snapshot, p.path) == key) {
        key.reset();
        break;
      }
    }
  }

  if (core::Status s = take_out_of_config(*state, snapshot, path, key); !s) {
    bool saved = false;
    {
      std::lock_guard<std::mutex> lock(state->config.mu);
      // The pendingCleanup entry goes into the live configuration only after a successful save, so
      // its presence tells a failed commit apart from a removal that never took effect.
      saved = state->config.value.pendingCleanup.count(path) != 0;
    }
    // Saved but not committed: the removal stands and the next start clears the rest.
    if (!saved) return core::fail(s.error());
  } else if (core::Status purged = purge_project_data(app, path); !purged) {
    // A failed purge does not fail the removal. The pendingCleanup entry is still there, and
    // retry_pending_cleanups tries again.
    print_line(kPurgeKeptForRetry);
  }

  (void)remove_index_mcp_entry(path);
  if (auto pool = app_registry().try_get<index::mcp_pool::McpPool>()) index::mcp_pool::mcp_pool_evict(*pool, path);
  if (auto index = app_registry().try_get<index::IndexState>()) index::index_queue_send(*index, index::DeleteIndex{path});
  return config_to_value(copy_config(*state));
}

// Second half of a removal, also run by retry_pending_cleanups. Each step that fails returns early
// with the pendingCleanup entry still in place, so a later call repeats all the deletions.
core::Status purge_project_data(platform::App& app, std::string_view path_text) {
  std::shared_ptr<AppState> state = app_state();
  if (!state) return core::fail(kShellNotReady);
  const std::string path(path_text);
  // Held throughout, so that the folder cannot be registered again while its data goes.
  std::lock_guard<std::mutex> lock(state->config.mu);
  Config& live = state->config.value;
  auto pending = live.pendingCleanup.find(path);
  // Without an entry there is nothing to purge, so calling this again after a success changes
  // nothing.
  if (pending == live.pendingCleanup.end()) return {};
  if (is_registered(live, path)) return core::fail(kProjectStillInUse);

  // A refresh still running would write the rows back.
  artifacts::advance_refresh_generation();
  {
    core::Result<core::sqlite::Db> db = artifacts::open_artifacts_db();
    QUELT_RETURN_IF_ERROR(db);
    if (core::Status s = artifacts::delete_project_artifacts(*db, path); !s) return s;
  }

  std::shared_ptr<vault::VaultConnection> vault = vault_connection();
  const std::optional<std::string> key = pending->second;
  bool shared = false;
  if (key) {
    // Asks the live configuration again, because another project with the same root may have been
    // registered since the removal. The removed project's own root was erased along with it and
    // does not count here.
    for (const auto& [project, root] : live.memoryRoots) {
      if (root == *key) shared = true;
    }
  }
  if (key && !shared) {
    // Fails instead of skipping: going on would erase the pendingCleanup entry, and with it the
    // only record that this memory still has to be purged.
    if (!vault) return core::fail(vault::kVaultUnavailable);
    // Here vault->mu is taken while config.mu is held. Code that needs both has to take them in
    // this order, or two threads could deadlock.
    std::lock_guard<std::mutex> vault_lock(vault->mu);
    if (!vault->db) return core::fail(vault::kVaultUnavailable);
    if (core::Status s = vault::purge_project_memory(*vault->db, *key); !s) return s;
  }
  // Transcripts belong to the path and not to the shared memory key, so they go even when the
  // memory is kept. Without an open vault this step is skipped.
  if (vault) {
    std::lock_guard<std::mutex> vault_lock(vault->mu);
    if (vault->db) vault::delete_project_transcripts(*vault->db, path);
  }

  Config copy = live;
  // Erased only after the deletions above, since this entry is what makes a retry possible.
  copy.pendingCleanup.erase(path);
  if (core::Status s = save_config_json(copy); !s) return s;
  live = std::move(copy);
  return {};
}

void retry_pending_cleanups(platform::App& app) {
  std::shared_ptr<AppState> state = app_state();
  if (!state) return;
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(state->config.mu);
    // The paths are copied because purge_project_data locks the same non-recursive mutex and
    // erases entries from this map.
    for (const auto& [path, key] : state->config.value.pendingCleanup) paths.push_back(path);
  }
  for (const std::string& path : paths) {
    // The schedule goes first, and its failure, for example a run still in progress, skips the
    // purge for that project. The entry then stays, and the loop carries on with the next project.
    core::Status s = clear_schedule(path);
    if (s) s = purge_project_data(app, path);
    if (!s) print_line(kRetryKeptForNextStart);
  }
}

core::Status remove_index_mcp_entry(std::string_view path) {
  const fs::path file = mcp::project_mcp_config_path(fs::path(path));
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  // Never create the file: a project without one has no entry to remove.
  if (ec || st.type() == fs::file_type::not_found) return {};
  return mcp::mcp_remove_server("project", std::string(path), index::kIndexServerName);
}

void install_project_commands() {
  install_command_body("add_project", add_project_command);
  install_command_body("remove_project", remove_project_command);
}

}  // namespace quelt_lib
