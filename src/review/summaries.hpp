// A short summary of one review card from the local model gateway, on a worker thread of its own
// under a fixed time limit. Returned to the page only: never stored, never written to the card.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "evolution/review_store.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::review {

inline constexpr const char* kCardNotInProject = "审核卡不存在或不属于当前项目";
inline constexpr const char* kAppNotReady = "应用尚未就绪";
inline constexpr const char* kSettingsBusy = "暂时无法读取网关设置";
inline constexpr const char* kGatewayDisabled = "未启用 Wrenko";
inline constexpr const char* kBadMaterial = "摘要材料为空、过长或含空字符";
inline constexpr const char* kLoopbackOnly = "仅支持本机 Wrenko HTTP 地址和明确端口";
inline constexpr const char* kWorkerFailed = "无法启动摘要任务";
inline constexpr const char* kWorkerEnded = "摘要任务中断";

inline constexpr size_t kMaxMaterialBytes = 32768;
inline constexpr std::chrono::seconds kSummaryLimit{12};
inline constexpr std::chrono::milliseconds kWaitSlice{40};

// Title, summary and the evidence lines other than the task id and the commit, each through the
// review text rules, joined by line feeds.
core::Result<std::string> summary_material(const evolution::ReviewCard& card);

// The address the request goes to ("http://127.0.0.1:<port>" or "http://[::1]:<port>"), or
// kLoopbackOnly: plain HTTP to a loopback name with an explicit port and nothing after it.
core::Result<std::string> loopback_gateway_address(std::string_view baseUrl);

// `limit` is the time limit; tests shorten it.
core::Result<std::string> review_summarize(AppState* state, std::string_view projectPath, std::string_view id,
                                           std::chrono::milliseconds limit = kSummaryLimit);

}  // namespace quelt_lib::review
