// The local state server on 127.0.0.1:<hookPort> that every agent CLI of our terminals reaches:
// hook events, status lines, the delivery bridge, the shared MCP pool and the element picker.
// A post changes a session's state only when its tab id and generation name the live incarnation
// of a terminal; the gate, the bridge, the pool and the picker check their own tokens.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "state/state_registry.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "relay/hook_answers.hpp"
#include "core/http_server.hpp"
#include "index/mcp_pool.hpp"
#include "agy/data.hpp"

namespace quelt_lib::hooks {

inline constexpr const char* kServerStartFailed = "本地状态服务器启动失败（端口 {}）: {}";
inline constexpr const char* kTooManyRequests = "请求过多，请稍后重试";
inline constexpr const char* kHookTokenHeader = "X-QUELT-Hook-Token";
inline constexpr const char* kMcpTokenHeader = "X-QUELT-Mcp-Token";
// The preview picker's token may come in this header; the picker itself sends it as the query value
// `token`, which keeps its switch-off post free of a preflight. No other page can post picks.
inline constexpr const char* kPickerTokenHeader = "X-QUELT-Picker-Token";

inline constexpr size_t kMaxDeliveriesInFlight = 8;
// Bodies beyond their route's limit get 413: one client must not be able to make the server hold
// an unbounded body. A hook event or status line is a few kilobytes of JSON (a tool call's
// arguments at most some tens); anything near the limit is not an agent's post.
inline constexpr size_t kHookBodyLimit = size_t(256) << 10;  // hook events and status lines
inline constexpr size_t kRouteBodyLimit = size_t(4) << 20;   // the design routes
inline constexpr size_t kDeliveryBodyLimit = 65536;
inline constexpr size_t kPoolBodyLimit = index::mcp_pool::kPoolBodyLimit;
// Pool connections kept open at once, and how long one may wait for its next call.
inline constexpr size_t kKeptPoolConnections = 64;
inline constexpr std::chrono::milliseconds kKeptPoolIdleLimit{60000};
// The wait in front of the one handler thread: a post beyond either gets 429 at once, so that a
// flood of posts (any web page can send them) cannot hold a real one past the relay's limit.
// Bodies up to kSmallBodyLimit, nearly every real post, are handled before larger ones.
inline constexpr size_t kSmallBodyLimit = 65536;
inline constexpr size_t kQueuedRequestLimit = 32;
inline constexpr size_t kBytesInFlightLimit = size_t(8) << 20;  // per route group, small and large apart

using relay::default_hook_answer;
using relay::kEmptyHookAnswer;

// The raw value of the first `key=` piece of the query; "" without one. Nothing is decoded.
std::string query_value(std::string_view target, std::string_view key);

// Decimal digits with at most one leading '+', up to 2^64-1; anything else is 0.
uint64_t parse_generation(std::string_view text);

// `status` with the value as compact JSON, content type application/json.
void bridge_json_response(core::http::Exchange& request, unsigned status, const core::json::ordered_json& value);

// {"decision":"deny","reason":<reason>}: the write gate's refusal.
core::json::ordered_json gate_deny_reply(const std::string& reason);

// A state object that the start registered before the server; its absence is a programming error.
template <class T>
std::shared_ptr<T> require_state(StateRegistry& registry) {
  std::shared_ptr<T> object = registry.try_get<T>();
  if (!object) throw std::logic_error("state object missing");
  return object;
}

// The agy transcript a post names, read only when it lies inside the agy data folder (~/.gemini),
// links resolved: a post must not make us read any file it likes.
std::optional<sessions::TranscriptMeta> transcript_meta(const std::string& transcriptPath);
std::optional<std::string> transcript_title(const std::string& transcriptPath);

struct HookServerOptions {
  uint16_t port = 0;                 // 0: a free port (tests)
  StateRegistry* registry = nullptr;  // null: the process-wide registry
  std::chrono::milliseconds readLimit{3000};
};

class HookServer {
 public:
  // Binds and starts serving on its own threads; fails with the bind error's text. The bound port
  // becomes the registry's AppState::hookPort, the one its terminals and hook entries name.
  static core::Result<std::unique_ptr<HookServer>> start(HookServerOptions options);
  ~HookServer();
  uint16_t port() const;
  // Ends serving (tests); waits until every handed-out request has been answered.
  void stop();
  // Returns once the reports of every post handled so far have gone out (tests).
  void wait_for_reports();

 private:
  struct Impl;
  explicit HookServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The setup hook's start of the server on `hookPort` for the rest of the process. When the port
// cannot be bound it writes kServerStartFailed to standard error and the application runs on
// without it. True when the server listens.
bool start_hook_server(uint16_t hookPort);

// The port that start_hook_server bound in this process; nothing when it did not.
std::optional<uint16_t> hook_server_port();

}  // namespace quelt_lib::hooks
