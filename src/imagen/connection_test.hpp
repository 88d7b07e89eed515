// The settings page's test of a provider endpoint before it is saved: one authenticated GET of the
// model list through the same proxy choice as real requests, judged into a verdict, a Chinese
// message and the time it took. Nothing is saved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/http_header.hpp"
#include "core/json.hpp"
#include "imagen/upstream.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::imagen {

inline constexpr uint32_t kProbeTimeoutSecs = 15;

struct ConnectionTestRequest {
  std::string baseUrl;
  std::string apiKey;  // blank: the stored one
  std::string mode;
  std::optional<std::string> proxyUrl;   // absent: the stored proxy; blank: no manual proxy
  std::optional<std::string> profileId;  // absent or blank: the top-level endpoint's key and proxy
};

struct ConnectionTestResult {
  bool ok = false;
  std::string message;
  uint64_t latencyMs = 0;
};

// One GET with the User-Agent, the agent's time limit and no redirect followed; only a transport
// failure is tried again, three attempts with 450 ms and 900 ms between them.
UpstreamReply probe_get(const UpstreamAgent& agent, const std::string& url, std::vector<core::http::Header> headers);

// Reads the stored key and proxy under the configuration lock, then probes without it.
ConnectionTestResult test_imagen_connection(AppState& app, const ConnectionTestRequest& request);

core::json::ordered_json connection_test_json(const ConnectionTestResult& result);

}  // namespace quelt_lib::imagen
