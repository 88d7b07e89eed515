/*
 * Starts the local image service through a once-only gate, publishes the outcome through an atomic
 * pointer, and keeps one entry of the global MCP configuration in step with a setting. The status
 * query joins three sources: the settings under their lock, the MCP file read anew, and the
 * published outcome. Until the start has run the pointer is null, which the query reports as not
 * started.
 */
#include "imagen/image_service.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/text.hpp"
#include "imagen/server.hpp"
#include "mcp/mcp_config.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::imagen {

namespace {

std::atomic<const ImagenHttpStatus*> g_status{nullptr};
std::once_flag g_started;

}  // namespace

// The acquire load pairs with the release store in start_imagen_http_once, so a reader that sees
// the pointer also sees the filled port and error.
const ImagenHttpStatus* imagen_http_status() { return g_status.load(std::memory_order_acquire); }

ImagenHttpStatus start_imagen_http_status(const std::shared_ptr<AppState>& app, const std::shared_ptr<ImagenState>& state) {
  ImagenHttpStatus status;
  uint16_t port = 0;
  {
    // The port is copied out first, so the start below runs without config.mu held.
    std::lock_guard lock(app->config.mu);
    port = app->config.value.settings.imagen.port;
  }
  if (core::Status started = start_imagen_http(app, state); started) {
    status.port = port;
  } else {
    status.error = started.error();
  }
  return status;
}

void start_imagen_http_once(const std::shared_ptr<AppState>& app, const std::shared_ptr<ImagenState>& state) {
  // Callers that arrive during the first start block until it has finished, so they find the
  // outcome set when they return.
  std::call_once(g_started, [&] {
    // Lives as long as the process: readers take it without a lock.
    g_status.store(new ImagenHttpStatus(start_imagen_http_status(app, state)), std::memory_order_release);
  });
}

core::Result<core::json::ordered_json> image_mcp_entry() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(ec.message());
  core::json::ordered_json entry = core::json::ordered_json::object();
  // JSON strings must be UTF-8, while a Linux path may hold other bytes.
  entry["command"] = core::text::from_utf8_lossy(self.native());
  entry["args"] = core::json::ordered_json::array({"--mcp-image"});
  entry["timeoutSeconds"] = 600;
  return entry;
}

core::Status sync_image_mcp_registration(bool enabled) {
  const core::json::ordered_json servers = mcp::read_mcp_servers(mcp::global_mcp_config_path());
  const bool present = servers.is_object() && servers.contains(kImageMcpName);
  if (!enabled) {
    if (!present) return {};
    return mcp::mcp_remove_server("global", std::nullopt, kImageMcpName);
  }
  // Built only past the disabled branch, so removing the entry does not depend on resolving the
  // executable's path.
  const core::json::ordered_json entry = QUELT_TRY(image_mcp_entry());
  // Same keys and values, in whatever order the file keeps them.
  if (present && core::json::sorted_keys(servers[kImageMcpName]) == core::json::sorted_keys(entry)) return {};
  return mcp::mcp_upsert_server("global", std::nullopt, kImageMcpName, core::json::to_compact(entry));
}

// `port` is the setting as it stands now and `boundPort` the one noted at the start, so they can
// differ once the setting changes. In the same way `enabled` comes from the settings and
// `registered` from the file.
ImagenMcpStatus imagen_mcp_status(AppState& app, const ImagenHttpStatus* cell) {
  ImagenMcpStatus out;
  {
    std::lock_guard lock(app.config.mu);
    out.enabled = app.config.value.settings.imagen.mcpEnabled;
    out.port = app.config.value.settings.imagen.port;
  }
  const core::json::ordered_json servers = mcp::read_mcp_servers(mcp::global_mcp_config_path());
  out.registered = servers.is_object() && servers.contains(kImageMcpName);
  if (cell) {
    out.serverOk = cell->port != 0;
    out.boundPort = cell->port;
    out.serverError = cell->error;
  } else {
    out.serverError = kServiceNotStarted;
  }
  return out;
}

core::json::ordered_json imagen_mcp_status_json(const ImagenMcpStatus& s) {
  core::json::ordered_json j = core::json::ordered_json::object();
  j["enabled"] = s.enabled;
  j["registered"] = s.registered;
  j["port"] = s.port;
  j["serverOk"] = s.serverOk;
  j["boundPort"] = s.boundPort;
  j["serverError"] = s.serverError;
  return j;
}

}  // namespace quelt_lib::imagen
