// The one validation every delivery request passes before anything is stored or run, whichever
// road it came by, and the few checks beside it: the allowed paths resolved inside the source
// work tree, the bridge's command lists, and the source still on the base the user saw. Refusals
// are Chinese texts that travel unchanged to the caller; nothing here changes any state.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/delivery/records.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr const char* kCheckGoalScopeCommands = "请核对任务目标、允许改动路径和验收命令";
inline constexpr const char* kAcceptanceLimits = "验收条目最多 50 条，每条不超过 2048 字符且不能为空";
inline constexpr const char* kTotalTooLong = "目标、路径、命令与验收条目合计超过 12000 字符，请精简";
inline constexpr const char* kBadSessionModel = "会话模型名称无效";
inline constexpr const char* kBadModelName = "模型名称无效";
inline constexpr const char* kUnsupportedCodingEngine = "不支持的编码引擎：";
inline constexpr const char* kUnsupportedReviewEngine = "不支持的审核引擎：";
inline constexpr const char* kSupportedEngines = "（仅支持 agy、codex 或 claude）";
inline constexpr const char* kScopeMustBeRelative = "允许路径须使用项目相对路径";
inline constexpr const char* kSlashForFolders = "请用末尾斜杠区分目录：";
inline constexpr const char* kCommandsNotLists = "commands 必须是参数数组的数组";
inline constexpr const char* kArgumentNotText = "命令参数必须是字符串";
inline constexpr const char* kBaseMoved = "来源工作区的基线提交已变化，请重新整理需求或重新填写任务后确认。";

inline constexpr size_t kMaxGoalBytes = 32768;
inline constexpr size_t kMaxScopeEntryBytes = 4096;
inline constexpr size_t kMaxAcceptanceItems = 50;
inline constexpr size_t kMaxAcceptanceBytes = 2048;
inline constexpr size_t kMaxTotalChars = 12000;
inline constexpr size_t kMaxModelBytes = 128;

// An allowed path after resolution; `is_dir` when the entry ended with "/".
struct AllowedPath {
  std::filesystem::path path;
  bool is_dir = false;
};

// The executable of "codex" or "claude", or the text of why it cannot be found.
using EngineResolver = std::function<core::Result<std::string>(std::string_view engine)>;

// The first refusal, in a fixed order: goal, scope and command limits; acceptance items; the
// total in characters (Unicode scalar values); the session model; the four model names; the two
// engines (codex and claude only when `resolve` finds them); the allowed paths inside `root`.
core::Status validate_delivery_request(const Request& request, const std::filesystem::path& root,
                                       const EngineResolver& resolve);
// The same with the engines found as the engine settings find them.
core::Status validate_delivery_request(const Request& request, const std::filesystem::path& root);

// Every entry trimmed, refused when absolute, resolved inside `root`; an existing path must be of
// the kind its trailing slash says. Stops at the first refusal.
core::Result<std::vector<AllowedPath>> validate_allowed_paths(const std::filesystem::path& root,
                                                              const std::vector<std::string>& scope);

// The bridge's `commands` value as argument lists; the first element of a wrong type decides.
core::Result<std::vector<std::vector<std::string>>> parse_command_lists(const core::json::Value& commands);

// HEAD of the source work tree, which must equal `expected` byte for byte when one is given.
core::Result<std::string> check_source_base(const std::filesystem::path& source,
                                            const std::optional<std::string>& expected);

}  // namespace quelt_lib::engineering::delivery
