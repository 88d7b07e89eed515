// Projects: registration, the one way in which a folder becomes a project, and removal, which
// takes a project out of the configuration and purges what the other stores keep about it.
//
// Lock order: the scheduler.sqlite transaction of a removal is taken before the configuration
// mutex; the purge holds the configuration mutex for its whole run and takes the vault connection's
// mutex inside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fsx/search.hpp"
#include "ipc/command_call.hpp"
#include "core/result.hpp"

namespace quelt_lib {

namespace platform {
class App;
}

inline constexpr const char* kFolderMissing = fsx::kFolderMissing;
inline constexpr const char* kCleanupPending = "上次移除的本地数据尚未清理完毕，请重启客户端后重试";
inline constexpr const char* kProjectAlreadyRemoved = "该项目已移除";
inline constexpr const char* kRunStillRunning = "请先在任务中心取消运行中的任务，或等任务结束后再移除项目";
inline constexpr const char* kProjectsChanged = "项目列表已变化，请重新确认移除";
inline constexpr const char* kProjectStillInUse = "项目仍在使用";
inline constexpr const char* kPurgeKeptForRetry = "已保留项目清理记录，客户端下次启动时重试";
inline constexpr const char* kRetryKeptForNextStart = "项目清理尚未完成，保留记录供下次启动重试";

struct RegisteredProject {
  std::string path;
  std::string name;
  bool isNew = false;
};

// Unicode white space trimmed at both ends, then every `"` at both ends, repeatedly.
std::string strip_project_path_text(std::string_view text);

// The stripped text resolved to its canonical absolute path (unchanged when it does not resolve),
// as UTF-8 (invalid bytes become U+FFFD), without a leading `\\?\`. Never fails.
std::string normalize_project_path(std::string_view text);

// The main work tree of the folder's git repository (shared by all its worktrees), or the
// canonical folder itself; nullopt when the folder cannot be resolved or is not UTF-8. Runs git.
std::optional<std::string> project_memory_root(std::string_view folder);

// The key of a project's engineering memory: its memory root when known, else an absolute path
// rebuilt from its components (empty and "." components dropped, ".." kept), else nullopt.
std::optional<std::string> project_memory_key(const std::optional<std::string>& root, std::string_view path);

// Registers the folder (normalised) and starts its services: the `quelt-index` entry and a scan
// when indexing is on, and one vault pass. An already registered folder answers isNew false and
// changes nothing. Fails with kFolderMissing + path, kCleanupPending, or the save's message.
core::Result<RegisteredProject> register_project(platform::App& app, std::string_view path);

// Fills the missing `memoryRoots` entries of registered projects; saves only when one was added.
// The body of a one-pass thread at start; reports nothing.
void backfill_memory_roots(platform::App& app);

// Takes the project (its exact path) out of the configuration, deletes its scheduled tasks and
// runs, purges its other data, its `quelt-index` entry, pooled index connection and index.
// Answers the configuration in its reply form.
CommandResult remove_project(platform::App& app, std::string_view path);

// Deletes the data of a removed project whose clean-up is pending, then its `pendingCleanup`
// entry. Holds the configuration mutex throughout. Fails with kProjectStillInUse, "会话库不可用"
// when a memory key must be purged without a vault, a store's or the save's message.
core::Status purge_project_data(platform::App& app, std::string_view path);

// At start: the scheduler rows and the purge of every pending clean-up again; a path that fails
// keeps its record, with one line on standard error.
void retry_pending_cleanups(platform::App& app);

// Removes the `quelt-index` server from <project>/.agents/mcp_config.json; succeeds without
// touching anything when the file is not there.
core::Status remove_index_mcp_entry(std::string_view path);

// Installs the bodies of add_project and remove_project.
void install_project_commands();

}  // namespace quelt_lib
