#include "imagen/mcp_server.hpp"

#include <cstdio>
#include <optional>

#include "config/config.hpp"
#include "core/mcp_server.hpp"
#include "imagen/mcp_client.hpp"
#include "imagen/mcp_tools.hpp"

namespace quelt_lib::imagen {

namespace json = core::json;

void run_image_mcp_server() {
  // Read once: a token created later is seen when the agent CLI starts the server again.
  const std::optional<ImagenServiceCreds> creds = imagen_service_creds(load_app_config());
  ImageToolContext context{creds ? &*creds : nullptr, ImagePollWait::system()};
  // Broken and overlong lines go unanswered; a line that is not UTF-8 ends the server silently.
  core::mcp::ServeOptions options;
  options.answer_too_long = false;
  (void)image_mcp_server().serve(stdin, stdout, context, options);
}

json::ordered_json jsonrpc_result(const json::Value* id, json::ordered_json result) {
  return core::mcp::result_reply(id, std::move(result));
}

json::ordered_json tool_error_result(const json::Value* id, std::string_view text) {
  return core::mcp::tool_reply(id, text, true);
}

json::ordered_json text_content(std::string_view text) { return core::mcp::text_item(text); }

std::vector<std::string> json_string_items(const json::Value& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const json::Value& item : array.items()) {
    if (item.is_string()) out.push_back(item.str());
  }
  return out;
}

}  // namespace quelt_lib::imagen
