// The client of the local model gateway: base URL normalisation, the model catalogue, the mapping
// of catalogue ids to the "wrenko/…" ids that agy is given, and the agy settings fragment that
// declares those models.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"

namespace quelt_lib::wrenko {

inline constexpr const char* kDefaultGatewayBaseUrl = "http://127.0.0.1:3425";
inline constexpr std::string_view kGatewayModelPrefix = "wrenko/";
// The API key that agy and the completion requests hand the gateway, which checks none: a fixed
// placeholder, because the clients refuse to run without one.
inline constexpr const char* kGatewayPlaceholderKey = "tolvi-brem";

// The catalogue and the probe: 1.5 s to connect, 8 s per read, and a backstop on the whole
// exchange and the body, so that a gateway that trickles or never stops cannot hold the caller.
inline constexpr net::HttpLimits kCatalogueLimits{std::chrono::milliseconds(1500), std::chrono::milliseconds(8000),
                                                  std::chrono::milliseconds(60000), size_t{16} << 20};

struct WrenkoModel {
  std::string id;           // never empty
  std::string displayName;  // the id when the gateway gives none
  std::string ownedBy;
  std::vector<std::string> efforts;  // runs of equal neighbours reduced to one
};

// White space trimmed, every trailing "/" removed; empty becomes kDefaultGatewayBaseUrl.
std::string gateway_base_url(std::string_view text);

// GET <base>/v1/models (kCatalogueLimits). Errors:
// "无法读取 Wrenko 模型清单（<base>）：<description>", "Wrenko 模型清单不是合法 JSON：<parser>",
// "Wrenko 模型清单缺少 data 字段", "Wrenko 没有可用模型，请先在 Wrenko 中启用 provider".
core::Result<std::vector<WrenkoModel>> fetch_gateway_models(std::string_view base);

// Trimmed; "wrenko/" put in front unless it is there already.
std::string gateway_model_id(std::string_view name);

// The gateway model id that `name` denotes: a "wrenko/<model>" name as it is (a bare "wrenko/"
// names no model), a catalogue id with the prefix put in front; otherwise nothing.
std::optional<std::string> resolve_gateway_model(std::string_view name, const std::vector<WrenkoModel>& catalogue);

// {"customModels": {"wrenko/<id>": {"apiProvider": "API_PROVIDER_GOOGLE_GEMINI", "modelName": <id>}}}
core::json::ordered_json gateway_custom_models(const std::vector<WrenkoModel>& catalogue);

// One line for a failed exchange: "HTTP <status>" for a reply whose status failed it, the
// client's own description for anything else.
std::string describe_http_error(const net::HttpOutcome& outcome);

// GET <base>/api/hello (kCatalogueLimits): the gateway's version, "unknown" when it gives none.
// Errors: "无法连接 Wrenko（<base>）：<description>", "Wrenko 响应不是合法 JSON：<parser>",
// "<base> 不是 Wrenko 网关".
core::Result<std::string> probe_gateway(std::string_view base);

// The wrenko_models and wrenko_probe commands, and list_models.
void install_wrenko_commands();

}  // namespace quelt_lib::wrenko
