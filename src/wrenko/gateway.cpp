/*
 * Talks to the model gateway over HTTP and translates between its catalogue ids and prefixed ids.
 * Both requests normalise the base URL, go through one GET helper that treats a status of 400 or
 * more as a failure, and then check the JSON before using it. The remaining functions work on
 * names and an already fetched catalogue and do no network access.
 */
#include "wrenko/gateway.hpp"

#include <chrono>
#include <utility>

#include "core/text.hpp"
#include "net/http_client.hpp"

namespace quelt_lib::wrenko {

using core::json::array_member;
using core::json::string_member;

namespace {

// GET <base><path>; the failure's description when the exchange failed or the status was 400 or more.
core::Result<std::string> gateway_get(const std::string& base, std::string_view path) {
  net::HttpExchange request;
  request.url = base + std::string(path);
  net::HttpOutcome outcome = net::http_exchange(request, kCatalogueLimits);
  if (!outcome.ok() || outcome.reply.status >= 400) return core::fail(describe_http_error(outcome));
  return std::move(outcome.reply.body);
}

}  // namespace

std::string gateway_base_url(std::string_view text) {
  std::string_view base = core::text::trim(text);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return kDefaultGatewayBaseUrl;
  return std::string(base);
}

std::string describe_http_error(const net::HttpOutcome& outcome) {
  if (outcome.ok()) return "HTTP " + std::to_string(outcome.reply.status);
  return outcome.error;
}

core::Result<std::vector<WrenkoModel>> fetch_gateway_models(std::string_view rawBase) {
  const std::string base = gateway_base_url(rawBase);
  auto body = gateway_get(base, "/v1/models");
  if (!body.ok()) return core::fail("无法读取 Wrenko 模型清单（" + base + "）：" + body.error());

  auto parsed = core::json::parse(*body, {.keep_duplicates = false});
  if (!parsed.ok()) return core::fail("Wrenko 模型清单不是合法 JSON：" + parsed.error());
  const core::json::Value* data = array_member(*parsed, "data");
  if (data == nullptr) return core::fail("Wrenko 模型清单缺少 data 字段");

  std::vector<WrenkoModel> models;
  for (const core::json::Value& item : data->items()) {
    const std::string* id = string_member(item, "id");
    // An entry without a string id is left out rather than failing the whole catalogue; if no
    // entry remains, the check after the loop reports an error, so a successful result is never
    // empty.
    if (id == nullptr) continue;
    WrenkoModel model;
    model.id = *id;
    const std::string* display = string_member(item, "display_name");
    model.displayName = display != nullptr ? *display : model.id;
    if (const std::string* owner = string_member(item, "owned_by")) model.ownedBy = *owner;
    if (const core::json::Value* levels = array_member(item, "supported_reasoning_levels")) {
      for (const core::json::Value& level : levels->items()) {
        const std::string* effort = string_member(level, "effort");
        if (effort == nullptr) continue;
        // Only neighbours are compared: low, low, high, low becomes low, high, low. The gateway's
        // order is kept.
        if (!model.efforts.empty() && model.efforts.back() == *effort) continue;
        model.efforts.push_back(*effort);
      }
    }
    models.push_back(std::move(model));
  }
  if (models.empty()) return core::fail("Wrenko 没有可用模型，请先在 Wrenko 中启用 provider");
  return models;
}

core::Result<std::string> probe_gateway(std::string_view rawBase) {
  const std::string base = gateway_base_url(rawBase);
  auto body = gateway_get(base, "/api/hello");
  if (!body.ok()) return core::fail("无法连接 Wrenko（" + base + "）：" + body.error());
  auto parsed = core::json::parse(*body, {.keep_duplicates = false});
  if (!parsed.ok()) return core::fail("Wrenko 响应不是合法 JSON：" + parsed.error());
  const std::string* name = string_member(*parsed, "name");
  // A valid JSON answer is not enough, since another server may be listening at that address; the
  // name must match exactly before the version is read.
  if (name == nullptr || *name != "wrenko") return core::fail(base + " 不是 Wrenko 网关");
  const std::string* version = string_member(*parsed, "version");
  return version != nullptr ? *version : std::string("unknown");
}

// Applying it twice changes nothing: "m1" becomes "wrenko/m1", which then stays as it is.
std::string gateway_model_id(std::string_view name) {
  std::string_view trimmed = core::text::trim(name);
  if (trimmed.starts_with(kGatewayModelPrefix)) return std::string(trimmed);
  return std::string(kGatewayModelPrefix) + std::string(trimmed);
}

// A prefixed name is accepted without looking at the catalogue, so it resolves even when that is
// empty or lacks the model. A bare name needs an exact, case-sensitive match with a catalogue id.
std::optional<std::string> resolve_gateway_model(std::string_view name, const std::vector<WrenkoModel>& catalogue) {
  std::string_view trimmed = core::text::trim(name);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.starts_with(kGatewayModelPrefix)) {
    // The bare prefix names no model; agy would be started with an empty model name.
    if (trimmed.size() == kGatewayModelPrefix.size()) return std::nullopt;
    return std::string(trimmed);
  }
  for (const WrenkoModel& model : catalogue) {
    if (model.id == trimmed) return gateway_model_id(model.id);
  }
  return std::nullopt;
}

// The key carries the prefix while `modelName` keeps the bare id: "m1" is stored under "wrenko/m1"
// with `modelName` "m1". Two catalogue entries that map to the same key leave one entry, the later
// one.
core::json::ordered_json gateway_custom_models(const std::vector<WrenkoModel>& catalogue) {
  core::json::ordered_json models = core::json::ordered_json::object();
  for (const WrenkoModel& model : catalogue) {
    core::json::ordered_json entry;
    entry["apiProvider"] = "API_PROVIDER_GOOGLE_GEMINI";
    entry["modelName"] = model.id;
    models[gateway_model_id(model.id)] = std::move(entry);
  }
  core::json::ordered_json result;
  result["customModels"] = std::move(models);
  return result;
}

}  // namespace quelt_lib::wrenko
