// The local image service's one start per process and how it went, the `quelt-image` entry of the
// agent CLI's global MCP configuration kept in line with `mcpEnabled`, and the status the settings
// page shows of both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::imagen {

struct ImagenState;

inline constexpr const char* kImageMcpName = "quelt-image";
inline constexpr const char* kServiceNotStarted = "服务未启动";

// The once-only cell: unset until the start ran, then the bound port or the reason it failed.
struct ImagenHttpStatus {
  uint16_t port = 0;  // 0: not serving
  std::string error;
};
// Null while unset; the value never changes once set.
const ImagenHttpStatus* imagen_http_status();

// One start of the local service and its outcome, for the cell (and the tests).
ImagenHttpStatus start_imagen_http_status(const std::shared_ptr<AppState>& app, const std::shared_ptr<ImagenState>& state);

// Runs the start of the local service once per process (later calls do nothing) and records the
// outcome in the cell; a failure leaves the rest of the application running.
void start_imagen_http_once(const std::shared_ptr<AppState>& app, const std::shared_ptr<ImagenState>& state);

// The entry `quelt-image` as it should stand: this executable with "--mcp-image".
core::Result<core::json::ordered_json> image_mcp_entry();

// Adds the entry, replaces one that differs, or removes it (scope "global"); writes nothing when
// the file already says what `enabled` asks.
core::Status sync_image_mcp_registration(bool enabled);

struct ImagenMcpStatus {
  bool enabled = false;
  bool registered = false;
  uint16_t port = 0;
  bool serverOk = false;
  uint16_t boundPort = 0;
  std::string serverError;
};
// `cell` is the process's cell unless a test hands another.
ImagenMcpStatus imagen_mcp_status(AppState& app, const ImagenHttpStatus* cell = imagen_http_status());
core::json::ordered_json imagen_mcp_status_json(const ImagenMcpStatus& status);

}  // namespace quelt_lib::imagen
