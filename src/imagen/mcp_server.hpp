// The `quelt-image` stdio MCP server that the agent CLIs start with --mcp-image.
#pragma once

namespace quelt_lib::imagen {

// Serves JSON-RPC lines on stdin and stdout; returns when the input ends.
void run_image_mcp_server();

}  // namespace quelt_lib::imagen
