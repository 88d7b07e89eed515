// The DevTools-protocol client: discovery GETs on the loopback port, one WebSocket connection
// served by a client thread of its own, and requests that wait for their reply with a time limit.
// Every failure is a text; nothing here logs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "net/websocket.hpp"

namespace quelt_lib::preview {

inline constexpr std::chrono::milliseconds kCdpHttpLimit{1500};
inline constexpr std::chrono::milliseconds kCdpRequestLimit{6000};
// The only pacing of the client thread: a queued request waits at most this for its write.
inline constexpr std::chrono::milliseconds kCdpReadSlice{100};
// A screenshot of a large element at a high pixel ratio comes as one text frame.
inline constexpr size_t kCdpMaxMessage = size_t{64} << 20;

inline constexpr const char* kCdpLoopGone = "CDP 事件循环已退出";
inline constexpr const char* kCdpWriteFailed = "CDP 写入失败（连接已断）";
inline constexpr const char* kCdpQueueClosed = "CDP 连接已关闭";
inline constexpr const char* kCdpDisconnected = "CDP 连接已断开";
inline constexpr const char* kConsolePrefix = "__QUELT_";

using CdpReply = core::Result<core::json::Value>;

struct CdpRequest {
  uint64_t id = 0;
  std::string method;
  core::json::ordered_json params;
  std::optional<std::string> sessionId;
  std::shared_ptr<std::promise<CdpReply>> reply;  // answered once
};

using CdpQueue = pty::Channel<CdpRequest>;

// Closes the queue's sending side when the last copy of the connection goes, which ends the
// client thread.
struct CdpSender {
  std::shared_ptr<CdpQueue> queue;
  explicit CdpSender(std::shared_ptr<CdpQueue> q) : queue(std::move(q)) {}
  ~CdpSender() { queue->close_sender(); }
  CdpSender(const CdpSender&) = delete;
  CdpSender& operator=(const CdpSender&) = delete;
};

// Copies share the queue, the id counter and the mark the client thread sets when it ends.
class CdpConnection {
 public:
  // `wake` stops the client thread's wait for the socket, so a request goes out at once.
  explicit CdpConnection(std::shared_ptr<CdpQueue> queue, std::function<void()> wake = {})
      : sender_(std::make_shared<CdpSender>(std::move(queue))),
        nextId_(std::make_shared<std::atomic<uint64_t>>(1)),
        closed_(std::make_shared<std::atomic<bool>>(false)),
        wake_(std::make_shared<const std::function<void()>>(std::move(wake))) {}

  CdpQueue& queue() const { return *sender_->queue; }
  uint64_t take_id() const { return nextId_->fetch_add(1); }
  bool closed() const { return closed_->load(); }
  bool same_as(const CdpConnection& other) const { return sender_ == other.sender_; }
  std::shared_ptr<std::atomic<bool>> closed_mark() const { return closed_; }
  void wake() const {
    if (*wake_) (*wake_)();
  }

 private:
  std::shared_ptr<CdpSender> sender_;
  std::shared_ptr<std::atomic<uint64_t>> nextId_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::shared_ptr<const std::function<void()>> wake_;
};

using ConsoleHandler = std::function<void(const std::string& text)>;

// GET http://127.0.0.1:<port><path>, parsed as JSON, within kCdpHttpLimit.
core::Result<core::json::Value> cdp_http_get(uint16_t port, const std::string& path);

core::Result<core::json::Value> cdp_request(const CdpConnection& connection, const std::string& method,
                                            core::json::ordered_json params,
                                            const std::optional<std::string>& sessionId,
                                            std::chrono::milliseconds limit = kCdpRequestLimit);

// The WebSocket of a DevTools endpoint: no Origin header (the endpoint refuses foreign origins
// and needs none from a local client), messages up to kCdpMaxMessage.
core::Result<std::unique_ptr<net::ws::Connection>> open_cdp_socket(const std::string& url);

// The body of the client thread: the only reader and writer of the socket (others may only
// interrupt its read). Returns when the queue is closed or the connection ends, having answered
// every pending request and set `closed`.
void run_cdp_client(std::shared_ptr<net::ws::Connection> socket, std::shared_ptr<CdpQueue> queue,
                    ConsoleHandler onConsole, std::shared_ptr<std::atomic<bool>> closed);

// Opens the socket and starts the client thread; the connection is what callers keep.
core::Result<CdpConnection> start_cdp_client(const std::string& url, ConsoleHandler onConsole);

}  // namespace quelt_lib::preview
