// The agy CLI's brain folders (one per conversation) and the only way from an artifact's relative
// path to a file we may read: the id and name rules, the path guard, and the session index that
// ties a conversation to its registered project.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.hpp"
#include "core/result.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::artifacts {

inline constexpr const char* kArtifactUnsafe = "产物已失效或路径不安全";
inline constexpr const char* kArtifactUnreachable = "产物文件不存在或无法访问: ";
inline constexpr const char* kArtifactOutside = "拒绝访问：目标路径不在 Antigravity 产物目录内";
inline constexpr const char* kSessionUnknown =
    "暂不可读。无法确认会话属于已登记项目。新会话请等历史记录同步后刷新。";

// <home>/.gemini/antigravity-cli/brain, then <home>/.gemini/antigravity/brain; empty without a
// home folder. Index i matches sessions::agy_data_dirs' root i.
std::vector<std::filesystem::path> artifact_roots();

// The path itself and its parent are directories by their own status: neither is a link.
bool is_real_dir_in_real_parent(const std::filesystem::path& path);

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_session_id(std::string_view id);

// Not empty, no leading ".", no ".metadata.json" ending, none of "/", ":", "\" and NUL.
bool is_artifact_file_name(std::string_view name);

// The canonical path of the regular file `rel` ("<name>" or "scratch/<name>") directly in the
// session folder `sessionDir`. Links anywhere in the chain are refused before anything is resolved.
core::Result<std::filesystem::path> artifact_path_guard(const std::filesystem::path& sessionDir,
                                                        std::string_view rel);

// The file the guard approved, opened once for every later look at it: from the brain root down
// no component may be a link, and it must be a regular file with a single name (a hard link would
// show a file from elsewhere). Its status is what fstat saw; the descriptor reads blocking.
// Refused with kArtifactUnsafe, a file that has gone with kArtifactUnreachable.
struct OpenedArtifact {
  core::UniqueFd fd;
  struct stat st{};
};
core::Result<OpenedArtifact> open_artifact(const std::filesystem::path& sessionDir, std::string_view rel);

// The session folder's half of the guard, which a caller with many files of one conversation
// does once: a real folder in a real parent, and its canonical path.
struct SessionDirCheck {
  bool real = false;
  std::optional<std::filesystem::path> canonical;
};
SessionDirCheck check_session_dir(const std::filesystem::path& sessionDir);
// artifact_path_guard with that half already done; the same answers in the same order.
core::Result<std::filesystem::path> artifact_path_guard(const std::filesystem::path& sessionDir,
                                                        const SessionDirCheck& checked, std::string_view rel);

// (conversation id, data-root index) of the project's single-workspace conversations, root by root.
std::vector<std::pair<std::string, size_t>> project_conversation_ids(std::string_view projectPath,
                                                                     bool mergeAppSessions);

struct SessionIndexEntry {
  std::string projectPath;            // as stored in the configuration
  std::filesystem::path brainDir;     // <brain root>/<id>, not checked for existence
};
// Built fresh per command and dropped at its end: conversations move between projects.
using SessionIndex = std::map<std::string, SessionIndexEntry>;

// Every conversation of every registered project; an id claimed twice (two projects, or both data
// roots) is left out, so nothing can be reached through it.
SessionIndex build_session_index(AppState& state);

// The session's brain folder, or kSessionUnknown.
core::Result<std::filesystem::path> session_brain_dir(const SessionIndex& index, std::string_view sessionId);

}  // namespace quelt_lib::artifacts
