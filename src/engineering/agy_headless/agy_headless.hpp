// The one way delivery asks agy for an answer without a terminal: print mode, a settings document
// of its own on the command line (tool permissions, the gateway's models), an optional answer
// schema, a private run folder, the command runner's cancel flag and time limit, and agy's JSON
// answer parsed.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/agy_headless/config.hpp"
#include "wrenko/gateway.hpp"

namespace quelt_lib::engineering {

inline constexpr const char* kAgyCmdShim =
    "agy 当前以 .cmd 垫片方式启动，任务书无法安全传递。请在设置中把 agy 路径指向其原生可执行文件（agy.exe）";
inline constexpr const char* kAgyTaskDirPattern =
    "任务目录路径含有括号或通配符，无法写入权限规则。请把项目放到不含这些字符的目录";
inline constexpr const char* kAgyPromptTooLong = "任务书超过 agy 命令行长度限制，请精简目标或验收条目";
inline constexpr const char* kAgyGatewayDisabled = "所选模型来自 Wrenko，但设置里没有启用 Wrenko";
inline constexpr const char* kAgyGatewayUnavailable = "Wrenko 网关不可用：";
inline constexpr const char* kAgyAccountSwitching =
    "账号切换进行中，使用 agy 原生账号的自动任务已暂停。请在切换结束后恢复，或改用 Wrenko 模型。";
inline constexpr const char* kAgyCanceled = "用户取消了运行";
inline constexpr const char* kAgyUnreadableOutput = "无法读取 agy 输出：";
inline constexpr const char* kAgyUnparsableOutput = "agy 输出无法解析：";
inline constexpr size_t kAgyPromptLimit = 28000;           // characters: it travels on the command line
inline constexpr size_t kAgyStdoutLimit = size_t{4} << 20;  // bytes of the answer read

struct AgyRunRequest {
  bool read_only = false;
  std::filesystem::path task_dir;
  std::filesystem::path work_dir;
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> model_hint;
  std::optional<core::json::ordered_json> schema;
};

struct ModelPick {
  std::vector<wrenko::WrenkoModel> catalogue;  // only when via the gateway
  std::optional<std::string> model;            // none: agy's own default
  bool via_gateway = false;
};

struct AgyOutput {
  std::string status;
  std::string response;
  std::vector<std::string> denied_actions;
  std::optional<core::json::ordered_json> structured_output;
};

struct AgyGateway {
  std::string baseUrl;
  std::string defaultModel;
};

// Blocking: fetches the catalogue whenever a gateway is configured.
core::Result<ModelPick> pick_gateway_model(const std::optional<AgyGateway>& gateway,
                                           const std::optional<std::string>& model,
                                           const std::optional<std::string>& modelHint);

// Trimmed, a trailing "(…)" cut off and trimmed again, lower case: "Model One (high)" → "model one".
std::string model_label_key(std::string_view text);

void add_permission_path(std::vector<std::string>& list, const std::filesystem::path& path);
// Keys in sorted order; written compact on the command line.
core::json::ordered_json agy_headless_settings(const AgyRunRequest& request, const ModelPick& pick);
std::vector<std::string> agy_headless_args(const AgyRunRequest& request, const std::string& prompt,
                                           const ModelPick& pick, const core::json::ordered_json& settings,
                                           const std::optional<std::filesystem::path>& schemaPath);

core::Result<std::string> read_agy_stdout(const std::filesystem::path& path);
core::Result<AgyOutput> parse_agy_output(std::string_view text);
std::string denied_actions_message(const std::vector<std::string>& actions);

// Blocks the calling thread (run it on a thread of its own) until agy ends, the flag is set or the
// runner's time limit passes. The run folder is gone when it returns, whatever the outcome.
core::Result<AgyOutput> run_agy_headless(AgyRunRequest request, const AgyHeadlessConfig& config,
                                         const std::shared_ptr<std::atomic<bool>>& cancel);

}  // namespace quelt_lib::engineering
