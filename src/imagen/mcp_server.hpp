// The `quelt-image` stdio MCP server that the agent CLIs start with --mcp-image: the loop, its
// reply envelopes and the instructions an agent reads at initialize.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quelt_lib::imagen {

inline constexpr const char* kImageMcpServerName = "quelt-image";

inline constexpr const char* kImageMcpInstructions =
    "本服务器（quelt-image）提供 QUELT 文生图能力：在对话中生成图片并读取结果。图片生成是异步的（通常数十秒到数分钟），"
    "正确用法是两步：1) 用 generate_image 提交提示词，立即得到任务 ID（不要连续重复提交相同任务）；2) "
    "用户要求查看结果、或你需要确认生成内容时，用 get_image_result 查询——可传 waitSeconds（如 60-120）阻塞等待完成；"
    "成功时结果内联图片内容，并附本地文件绝对路径（需要查看原始分辨率细节时用 read_file 读取该路径）。忘了任务 ID 时用 "
    "list_image_tasks 查最近任务。生成中的任务可用 cancel_image_task 取消。图片风格、比例等需求体现在 prompt 里；尺寸用 "
    "size 参数：比例（如 1:1、16:9、9:16，按 2K 长边出图）或 宽x高 像素（如 1024x1024、2048x2048，最大 3840x2160）。";

// Reads the credentials once from config.json, then answers JSON-RPC lines on stdin and stdout
// until the input ends or a line is not UTF-8. Each tools/call runs on a thread of its own (at
// most 8 at once) and is answered when done; everything else is answered in input order as it
// comes. notifications/cancelled ends that call's wait, and the call goes unanswered.
void run_image_mcp_server();

// {"id":<id or null>,"jsonrpc":"2.0","result":<result>}, keys in byte order at every depth.
core::json::ordered_json jsonrpc_result(const core::json::Value* id, core::json::ordered_json result);
// A result of one text item with isError true.
core::json::ordered_json tool_error_result(const core::json::Value* id, std::string_view text);
// {"text":<text>,"type":"text"}
core::json::ordered_json text_content(std::string_view text);
// The string elements of an array, in order; other elements (and a value that is no array) give
// nothing.
std::vector<std::string> json_string_items(const core::json::Value& array);

}  // namespace quelt_lib::imagen
