// The 17 tools of the `quelt-index` MCP server: its tool table and the delivery tools' call to the
// running application.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/mcp_server.hpp"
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

// What one message is answered against: `index` null while the project has no readable index.
struct IndexContext {
  IndexConnection* index;
  const std::string& projectRoot;
};
using IndexServer = core::mcp::Server<IndexContext>;

// The tool table in catalogue order.
std::vector<IndexServer::Tool> index_tools();
// A name in no row: the notice without an index, else kUnknownTool and the name.
core::mcp::ToolAnswer unknown_index_tool(const core::mcp::ToolCall& call, IndexContext& context);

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
// The engineering module answers through the handler it installs here (the index cannot depend
// on it); without one every name is "not mine".
using EngineeringToolHandler =
    std::function<EngineeringAnswer(std::string_view, const core::json::Value&, const std::string&)>;
void set_engineering_tool_handler(EngineeringToolHandler handler);

}  // namespace quelt_lib::index
