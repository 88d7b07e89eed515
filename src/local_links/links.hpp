// Links in terminal output: file paths with an optional line range and file: URLs, resolved to a
// canonical local path, trusted when they lie in the project, the tab's folder, its worktrees, a
// trusted link folder or the tab's own conversation, and otherwise opened only after the user said
// so once. Also the user's list of trusted link folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib {
struct AppState;
namespace platform {
class Dialogs;
}
}  // namespace quelt_lib

namespace quelt_lib::local_links {

inline constexpr const char* kPathNotUtf8 = "文件路径不是 UTF-8";
inline constexpr const char* kLocalPathsOnly = "只支持本机文件路径";
inline constexpr const char* kNotFileOrFolder = "链接目标不是普通文件或目录";
inline constexpr const char* kProjectUnknown = "来源项目未登记或已移除";
inline constexpr const char* kRootMismatch = "当前工作树与来源项目不匹配";
inline constexpr const char* kLinkInvalid = "本地链接格式无效";
inline constexpr const char* kFileUrlInvalid = "本地文件链接格式无效";
inline constexpr const char* kFileUrlNotLocal = "只支持本机文件链接";
inline constexpr const char* kFileUrlNoPath = "无法解析本地文件路径";
inline constexpr const char* kSchemeRefused = "不支持此链接协议";
inline constexpr const char* kTargetMissing = "无法找到链接目标：";
inline constexpr const char* kTargetChanged = "目标路径已经变化，请重新打开";
inline constexpr const char* kFolderOpenFailed = "打开目录失败：";
inline constexpr const char* kDiskRootRefused = "不能信任整个磁盘，请选择具体目录";
inline constexpr const char* kConfirmTitle = "打开本地链接";
inline constexpr const char* kConfirmButton = "仅此一次";
inline constexpr const char* kCancelButton = "取消";
inline constexpr const char* kPickTrustedTitle = "选择信任的本地目录及其子目录";

enum class LinkTargetKind { PreviewFile = 0, OpenFolder = 1, RevealOnly = 2 };

struct LineRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

struct TerminalLinkPreview {
  std::string path;
  std::optional<LineRange> lines;
  bool readOnly = false;
};
core::json::ordered_json to_json(const TerminalLinkPreview& preview);

// Valid UTF-8, no control characters, no network path ("//…" or two backslashes).
core::Status check_local_path_text(std::string_view text);
// "L<start>", "L<start>-<end>" or "L<start>-L<end>" with 1 <= start <= end.
std::optional<LineRange> parse_line_range(std::string_view text);
// How a canonical path is opened: risky extensions and executables are only revealed.
core::Result<LinkTargetKind> classify_link_target(const std::filesystem::path& path);
// Inside an entry that is absolute, not the disk root, and still its own canonical path.
bool is_under_trusted_dir(const std::filesystem::path& path, const std::vector<std::string>& dirs);
// A file directly in the brain folder (or its scratch) of the tab's own conversation, when that
// conversation is listed for the project or for the tab's working folder.
bool is_session_artifact(const std::filesystem::path& path, std::string_view sessionId, std::string_view projectPath,
                         std::string_view root, bool mergeAppSessions);
// The path still resolves to itself.
core::Status ensure_path_unchanged(const std::filesystem::path& path);

struct LinkRequest {
  std::string projectPath;
  std::string root;       // the tab's working folder
  std::string sessionId;  // the tab's conversation, may be empty
  std::string target;     // the link text
};

// What a link does besides answering: the confirmation, the reveal and the folder opening.
struct LinkActions {
  platform::Dialogs* dialogs = nullptr;  // null: nothing can be confirmed, untrusted links cancel
  std::function<core::Status(const std::string& path)> reveal;
  std::function<core::Status(const std::filesystem::path& folder)> open_folder;
};

// nullopt: handled (revealed, folder opened) or cancelled by the user.
core::Result<std::optional<TerminalLinkPreview>> open_terminal_link(AppState& state, const LinkRequest& request,
                                                                   const LinkActions& actions);

// With `remove`, drops every equal entry; without, asks for a folder and adds its canonical path.
// Answers the whole configuration as get_config does.
core::Result<core::json::ordered_json> trusted_link_directory(AppState& state, const std::optional<std::string>& remove,
                                                              platform::Dialogs* dialogs);

}  // namespace quelt_lib::local_links
