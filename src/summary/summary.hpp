// One-shot structured completion through the local model gateway: a short Chinese summary of a
// piece of material, asked for as one non-streaming chat completion whose answer must be the JSON
// object {"summary": …}. At most two exchanges (the catalogue when no model is named, then the
// completion), never retried; the caller's cancel flag and deadline are checked before each.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "wrenko/model_list.hpp"

namespace quelt_lib::summary {

inline constexpr const char* kCanceled = "已取消摘要";
inline constexpr const char* kTimedOut = "摘要请求超时";
inline constexpr const char* kRequestFailed = "Wrenko 请求失败或超时";
inline constexpr const char* kBadStatus = "Wrenko 响应状态异常";
inline constexpr const char* kReadFailed = "读取 Wrenko 响应失败";
inline constexpr const char* kTooLarge = "Wrenko 响应过大";
inline constexpr const char* kNoModel = wrenko::kNoModels;
inline constexpr const char* kInvalidModel = "模型标识无效";
inline constexpr const char* kBadReply = "Wrenko 摘要响应格式无效";

inline constexpr size_t kMaxReplyBytes = 262144;
inline constexpr size_t kMaxSummaryChars = 1200;
inline constexpr size_t kMaxModelBytes = 256;
inline constexpr int kMaxTokens = 768;

using Clock = std::chrono::steady_clock;

struct SummaryInputs {
  std::string model;     // with or without "wrenko/"; empty: the gateway's first model
  std::string base;      // the gateway's base URL; paths are appended directly
  std::string material;  // the user message, as it is
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  Clock::time_point deadline;
};

// The single-use channel on which the worker answers: the summary, or the error message. The
// receiver closing its end drops the answer.
struct SummaryAnswer {
  bool ok = false;
  std::string text;
};
using SummarySender = std::shared_ptr<pty::Channel<SummaryAnswer>>;

// The body of the worker thread: gateway_summarize, then one send.
void summary_worker(SummaryInputs inputs, SummarySender sender);

core::Result<std::string> gateway_summarize(std::string_view model, std::string_view base, std::string_view material,
                                            const std::atomic<bool>& cancel, Clock::time_point deadline);

// kCanceled when the flag is set, kTimedOut when the deadline is now or past, else the time left.
core::Result<Clock::duration> summary_time_left(const std::atomic<bool>& cancel, Clock::time_point deadline);

// One exchange: GET `url` when there is no body, else POST with the JSON body and the content
// type and placeholder key headers; the whole of it within `remaining`.
core::Result<std::string> gateway_http_call(const std::string& url, const std::optional<std::string>& body,
                                            Clock::duration remaining);

// The completion request's body: compact, every object's keys in byte order.
std::string summary_request_body(std::string_view model, std::string_view material);

}  // namespace quelt_lib::summary
