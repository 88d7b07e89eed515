// The local image service on 127.0.0.1 at the image settings' port: other processes on this
// machine (the `quelt-image` MCP server, for the agents) submit, read, list and cancel image tasks
// with the service's bearer token. Requests are handled one at a time on the thread "imagen-http".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/http_server.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "imagen/imagen_state.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::imagen {

inline constexpr const char* kRoutePrefix = "/quelt-imagen/tasks";
inline constexpr size_t kDefaultListLimit = 20;
inline constexpr size_t kMaxListLimit = 100;

inline constexpr const char* kUnauthorized = "未授权";
inline constexpr const char* kNotFound = "not found";
inline constexpr const char* kNoSuchTask = "任务不存在: ";
inline constexpr const char* kBadBody = "请求体 JSON 不合法: ";
inline constexpr const char* kBodyTooLarge = "请求体过大";
inline constexpr const char* kServiceThreadFailed = "启动文生图 HTTP 线程失败";
inline constexpr const char* kServiceStartFailed = "文生图 HTTP 服务启动失败（端口 {}）: ";

// What the handler works with: the stores and the token as they were when the service started.
struct ImagenHttpContext {
  std::shared_ptr<AppState> app;
  std::shared_ptr<ImagenState> state;
  std::string token;  // empty: every request is refused
};

// Compact JSON with every object's members in key order, non-ASCII text as it is.
core::http::Reply imagen_json_response(const core::json::ordered_json& value, unsigned status);

// Answers one request.
void imagen_http_handle(const ImagenHttpContext& context, core::http::Exchange& request);

// Binds 127.0.0.1:<port> and serves the context until the server is stopped or the process ends.
core::Result<std::unique_ptr<core::http::Server>> serve_imagen_http(ImagenHttpContext context, uint16_t port);

// The start-up's call: copies the token and port under the configuration lock and serves them
// for the rest of the process. A port that cannot be bound gives kServiceStartFailed with the
// reason (kServiceThreadFailed when its thread cannot start), and no service runs.
core::Status start_imagen_http(const std::shared_ptr<AppState>& app, const std::shared_ptr<ImagenState>& state);

}  // namespace quelt_lib::imagen
