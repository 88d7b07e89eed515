// Submission: a generation request checked against the image settings, turned into a stored
// "queued" task, announced, and handed to its own worker thread. The front end's submit command
// and the local image service both come through here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "imagen/imagen_state.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::imagen {

inline constexpr size_t kMaxPromptChars = 16000;
inline constexpr size_t kMaxRefImages = 4;
inline constexpr uint32_t kMaxImageCount = 4;

inline constexpr const char* kNotConfigured = "尚未配置文生图接口：请在「设置 → 文生图」填写接口地址与密钥";
inline constexpr const char* kPromptEmpty = "提示词不能为空";
inline constexpr const char* kPromptTooLong = "提示词超长（上限 16000 字符）";
inline constexpr const char* kBadSize = "尺寸格式不合法（支持比例 如 16:9、像素 如 2048x2048、auto）: ";
inline constexpr const char* kModelEmpty = "模型不能为空";
inline constexpr const char* kTooManyRefs = "参考图最多支持 4 张";
inline constexpr const char* kThreadFailed = "启动生成线程失败: ";

struct SubmitReq {
  std::string prompt;
  std::string model;
  std::string size;
  uint32_t n = 0;
  std::vector<std::string> refImages;  // local paths or http(s) URLs
  std::string stylePresetId;
  std::string conversationId;
};

// Every member optional, others skipped, null refused; throws core::json::ReadError.
SubmitReq read_submit_req(const core::json::Value& value);

// The new task as stored ("queued"), or the first check's refusal. The configuration stays
// locked from the first check through the reading and storing of the reference files; the task
// lock is taken only after it is released.
core::Result<ImagenTask> imagen_generate(AppState& app, const std::shared_ptr<ImagenState>& state,
                                         const SubmitReq& req, std::string_view source);

}  // namespace quelt_lib::imagen
