// The 17 tools of the `quelt-index` MCP server: their catalogue, the router of tools/call and the
// delivery tools' call to the running application.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::index {

struct IndexConnection;

inline constexpr const char* kNoIndexNotice = "索引尚未建立：请在 QUELT 中为该项目开启代码索引并等待首次扫描完成。";
inline constexpr const char* kUnknownTool = "未知工具: ";
inline constexpr const char* kNotInTerminal = "当前会话不是在 QUELT 内置终端中启动的，无法使用自动任务";
inline constexpr const char* kNoTerminalIdentity = "缺少 QUELT 终端标识，无法使用自动任务";
inline constexpr const char* kBridgeUnreachable = "无法连接 QUELT（请确认应用正在运行）：";
inline constexpr const char* kBridgeUnparsable = "QUELT 返回内容无法解析：";
inline constexpr const char* kBridgeRefused = "QUELT 拒绝了该请求";

// The descriptors in catalogue order, keys in ascending byte order.
core::json::ordered_json build_index_tool_list();

// The reply to one tools/call, never nothing; `index` null: the project has no readable index.
core::json::ordered_json route_index_tool_call(const core::json::Value* id, const core::json::Value& message,
                                               IndexConnection* index, const std::string& projectRoot);

// {"content":[{"text":…,"type":"text"}],"isError":false|true} wrapped in rpc_result.
core::json::ordered_json tool_text_result(const core::json::Value* id, std::string_view text);
core::json::ordered_json tool_error_result(const core::json::Value* id, std::string_view text);

// True for delivery_propose, delivery_status and delivery_cancel: they read the terminal's own
// environment, so a pool-mode server answers them itself.
bool is_delivery_tool(std::string_view name);

// POST /quelt-delivery?tab=…&gen=… on QUELT_HOOK_PORT with the terminal's hook token (10 s):
// the answer as compact JSON text, or the refusal text.
core::Result<std::string> call_delivery_bridge(std::string_view action, const core::json::Value& arguments);

// The engineering memory tools' seam: the value, the refusal text, or "not mine".
struct NotMine {};
using EngineeringAnswer = std::variant<NotMine, core::json::ordered_json, std::string>;
EngineeringAnswer handle_engineering_tool(std::string_view name, const core::json::Value& arguments,
                                          const std::string& projectRoot);

}  // namespace quelt_lib::index
