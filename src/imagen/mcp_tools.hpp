// The four tools of the image MCP server: submit a task, read (and wait for) its outcome with the
// images inline, list recent tasks, cancel one. Every call is requests to the local image service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/mcp_server.hpp"
#include "imagen/mcp_client.hpp"

namespace quelt_lib::imagen {

// How get_image_result waits between polls; tests give a clock and a sleep that never wait.
struct ImagePollWait {
  std::shared_ptr<core::MonotonicClock> clock;
  std::function<void(std::chrono::seconds)> sleep;  // the whole interval, resumed after interruptions
  static ImagePollWait system();
};

inline constexpr uint64_t kMaxWaitSeconds = 120;
inline constexpr std::chrono::seconds kPollInterval{2};

// Inline images: a file within both bounds goes as it is; any other is fitted to the box.
inline constexpr size_t kInlineMaxBytes = 4u * 1024 * 1024;
inline constexpr uint32_t kInlineMaxSide = 2048;
inline constexpr uint32_t kInlineBox = 1568;
inline constexpr int kInlineJpegQuality = 85;

// One tools/call that its client may give up on (notifications/cancelled): a wait between polls
// then ends at once and the call ends unanswered.
class CallCancel {
 public:
  void cancel();
  bool cancelled() const;
  // `span`, or less once cancelled.
  void sleep(std::chrono::seconds span);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

inline constexpr const char* kCallCancelled = "调用已被客户端取消";

struct ImageToolContext {
  const ImagenServiceCreds* creds = nullptr;  // none: every call is refused as not initialised
  ImagePollWait wait;
  std::shared_ptr<CallCancel> cancel;  // may be null: the call cannot be cancelled
};

using ImageMcpServer = core::mcp::Server<ImageToolContext>;
const ImageMcpServer& image_mcp_server();

// The tools/list array: generate_image, get_image_result, list_image_tasks, cancel_image_task.
const core::json::ordered_json& image_mcp_tool_list();

// The complete reply to one tools/call request.
core::json::ordered_json handle_image_mcp_tool(const core::json::Value* id, const core::json::Value& request,
                                               const ImagenServiceCreds* creds,
                                               const ImagePollWait& wait = ImagePollWait::system());

// Only generated images are read: a path from the service that resolves (links followed) outside
// imagen_images_dir() gets this text item, the path after the colon.
inline constexpr const char* kImageOutsideFolder = "（图片不在 QUELT 文生图图片目录中，已拒绝读取：";

// The content item of one image file: {"data","mimeType","type":"image"}, or the text item of a
// file outside the images folder, or of one that cannot be read or re-encoded.
core::json::ordered_json inline_image_content(const std::filesystem::path& path);

}  // namespace quelt_lib::imagen
