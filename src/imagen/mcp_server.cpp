#include "imagen/mcp_server.hpp"

#include <cstdio>

#include "core/json_rpc.hpp"

namespace quelt_lib::imagen {

void run_image_mcp_server() {
  // Until image generation exists no method is served; notifications get no reply.
  core::json_rpc::serve_lines(stdin, stdout, [](const core::json::Value& message) -> std::optional<std::string> {
    if (!core::json_rpc::is_request(message)) return std::nullopt;
    return core::json::to_compact(core::json_rpc::error_reply(
        *message.find("id"), core::json_rpc::kMethodNotFound, core::json_rpc::kMethodNotFoundMessage));
  });
}

}  // namespace quelt_lib::imagen
