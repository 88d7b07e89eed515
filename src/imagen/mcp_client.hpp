// The image MCP server's client of the desktop application's local image service: one bounded
// loopback request per call, authenticated with the service's bearer token.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::imagen {

// Port and token of the image service, as config.json held them at start.
struct ImagenServiceCreds {
  uint16_t port = 0;
  std::string token;
};

// The credentials of these settings; none while the token is empty.
std::optional<ImagenServiceCreds> imagen_service_creds(const Config& config);

// connecting, sending and receiving together
inline constexpr std::chrono::seconds kImagenServiceLimit{15};

// A reply of the service: statuses below 400 are reported as 200.
struct ImagenServiceReply {
  uint16_t status = 0;
  core::json::Value body;
};

// The failure is the message the agent reads as it is: the service unreachable, or a successful
// reply that is not JSON.
core::Result<ImagenServiceReply> imagen_service_post(const ImagenServiceCreds& creds, std::string_view path,
                                                     const core::json::ordered_json& body);
core::Result<ImagenServiceReply> imagen_service_get(const ImagenServiceCreds& creds, std::string_view path);

}  // namespace quelt_lib::imagen
