/*
 * Turns one image service call into one HTTP exchange on the loopback port and folds the outcome
 * into a Result. The post and get functions build the request, and exchange adds the token, sends
 * it and parses the body. A failed Result means no usable answer; an HTTP error still succeeds,
 * with its status and a JSON body.
 */
#include "imagen/mcp_client.hpp"

#include "core/http_client.hpp"

namespace quelt_lib::imagen {

namespace {

namespace json = core::json;

std::string unreachable_text(uint16_t port, const std::string& error) {
  return "无法连接 QUELT 文生图服务（127.0.0.1:" + std::to_string(port) + "，" + error +
         "）。请确认 QUELT 正在运行，并已在「设置 → 文生图」完成接口配置（接口地址 + 密钥）。";
}

// The body is parsed before the status is looked at, because bad JSON counts differently on each
// side: below 400 it fails the call, from 400 up it is replaced.
core::Result<ImagenServiceReply> exchange(const ImagenServiceCreds& creds, core::http::Request request) {
  request.headers.push_back({"Authorization", "Bearer " + creds.token});
  core::Result<core::http::Response> response =
      core::http::loopback_request(creds.port, request, kImagenServiceLimit);
  if (!response) return core::fail(unreachable_text(creds.port, response.error()));
  core::Result<json::Value> body = json::parse(response->body);
  if (response->status < 400) {
    if (!body) return core::fail("响应解析失败: " + body.error());
    // A 202 comes out as 200, so callers need to compare with 200 alone.
    return ImagenServiceReply{200, std::move(*body)};
  }
  const auto status = static_cast<uint16_t>(response->status);
  // A 502 with an HTML page becomes {"error":"HTTP 502"}, so callers can read "error" from it as
  // usual.
  if (!body) {
    return ImagenServiceReply{
        status, json::Value::object({json::Member{"error", json::Value::string("HTTP " + std::to_string(status)), {}}})};
  }
  return ImagenServiceReply{status, std::move(*body)};
}

}  // namespace

std::optional<ImagenServiceCreds> imagen_service_creds(const Config& config) {
  const ImagenSettings& imagen = config.settings.imagen;
  if (imagen.token.empty()) return std::nullopt;
  return ImagenServiceCreds{imagen.port, imagen.token};
}

core::Result<ImagenServiceReply> imagen_service_post(const ImagenServiceCreds& creds, std::string_view path,
                                                     const json::ordered_json& body) {
  core::http::Request request;
  request.method = "POST";
  request.target = std::string(path);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::to_compact(body);
  return exchange(creds, std::move(request));
}

core::Result<ImagenServiceReply> imagen_service_get(const ImagenServiceCreds& creds, std::string_view path) {
  core::http::Request request;
  request.target = std::string(path);
  return exchange(creds, std::move(request));
}

}  // namespace quelt_lib::imagen
