// The session bridge behind /quelt-delivery: an agent in one of our own terminals proposes a
// delivery task, asks for its project's delivery status, or cancels one of its project's running
// tasks. It never starts a task: a proposal waits in Delivery until the user confirms it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_server.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/delivery/admission.hpp"
#include "hooks/neighbours.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr const char* kBridgeTerminalUnknown = hooks::kUnknownTerminal;
inline constexpr const char* kBridgeSessionReplaced = "终端会话已结束或已被替换";
inline constexpr const char* kBridgeNotEnabled = "此项目没有启用会话内自动任务，请在 QUELT 自动任务面板中开启";
inline constexpr const char* kBridgeBodyTooLarge = "请求体过大";
inline constexpr const char* kBridgeBodyNotJson = "请求体不是有效 JSON";
inline constexpr const char* kBridgeUnknownAction = "未知操作";
inline constexpr const char* kBridgeNoSuchRecentTask = "该项目最近没有这个任务";
inline constexpr const char* kBridgeTaskNotRunning = kTaskNotRunning;
inline constexpr const char* kProposalAccepted =
    "提议已提交，等待用户在 QUELT 自动任务面板确认。你不能自行启动，请告知用户去确认。";
inline constexpr const char* kProposalNoticeTitleSuffix = " - 有待确认的自动任务";
inline constexpr const char* kProposalNoticeText = "agy 提交了任务提议，请在 QUELT 自动任务面板核对并确认";
inline constexpr const char* kMustBeStringList = " 必须是字符串数组";

inline constexpr size_t kBridgeBodyLimit = 65536;
inline constexpr size_t kMaxProposalsPerProject = 8;
// One proposal notification per project in this time, measured on the Delivery state's clock; the
// last time of each project is kept for the life of the process.
inline constexpr std::chrono::seconds kProposalNoticeCooldown{60};

struct BridgeReply {
  unsigned status = 200;
  core::json::ordered_json body;
};

// `status` with {"error": text}.
BridgeReply bridge_error(unsigned status, std::string text);

// Under the configuration lock: some registered project with deliveryInSession has this path,
// both compared by their path keys.
bool project_delivery_in_session(AppState& app, std::string_view path);

// `key` of the body as a list of texts: absent or null is empty; anything else but an array of
// strings is "<key> 必须是字符串数组".
core::Result<std::vector<std::string>> json_string_list(const core::json::Value& body, std::string_view key);

// The checks in order (token, generation, project enabled, body size, JSON, action) and the three
// actions. `bodyTooLarge` is the server's own flag: its body is then empty.
BridgeReply handle_delivery_bridge(StateRegistry& app, const std::string& tabId, uint64_t ptyGen,
                                   const std::string& token, const std::string& body, bool bodyTooLarge = false);

// The per-request entry on a "quelt-delivery-http" thread: the token is checked before the body is
// looked at, and the request is always answered.
void delivery_bridge_request(StateRegistry& app, core::http::Exchange& request, const std::string& tabId,
                             uint64_t ptyGen, const std::string& token);

// The hook server's `deliveryBridge` neighbour, on the process-wide registry.
void install_delivery_bridge();

}  // namespace quelt_lib::engineering::delivery
