#include "wrenko/gateway.hpp"

#include <chrono>

#include "core/text.hpp"
#include "wrenko/http.hpp"

namespace quelt_lib::wrenko {

using core::json::array_member;
using core::json::string_member;

namespace {

constexpr HttpLimits kCatalogueLimits{std::chrono::milliseconds(1500), std::chrono::milliseconds(8000)};

}  // namespace

std::string gateway_base_url(std::string_view text) {
  std::string_view base = core::text::trim(text);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return kDefaultGatewayBaseUrl;
  return std::string(base);
}

std::string describe_http_status(long status) { return "HTTP " + std::to_string(status); }

core::Result<std::vector<WrenkoModel>> fetch_gateway_models(std::string_view rawBase) {
  const std::string base = gateway_base_url(rawBase);
  HttpExchange request;
  request.url = base + "/v1/models";
  auto reply = http_send(request, kCatalogueLimits);
  std::string failure;
  if (!reply.ok()) {
    failure = reply.error();
  } else if (reply->status >= 400) {
    failure = describe_http_status(reply->status);
  }
  if (!failure.empty()) return core::fail("无法读取 Wrenko 模型清单（" + base + "）：" + failure);

  auto parsed = core::json::parse(reply->body, {.keep_duplicates = false});
  if (!parsed.ok()) return core::fail("Wrenko 模型清单不是合法 JSON：" + parsed.error());
  const core::json::Value* data = array_member(*parsed, "data");
  if (data == nullptr) return core::fail("Wrenko 模型清单缺少 data 字段");

  std::vector<WrenkoModel> models;
  for (const core::json::Value& item : data->items()) {
    const std::string* id = string_member(item, "id");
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
        if (!model.efforts.empty() && model.efforts.back() == *effort) continue;
        model.efforts.push_back(*effort);
      }
    }
    models.push_back(std::move(model));
  }
  if (models.empty()) return core::fail("Wrenko 没有可用模型，请先在 Wrenko 中启用 provider");
  return models;
}

std::string gateway_model_id(std::string_view name) {
  std::string_view trimmed = core::text::trim(name);
  if (trimmed.starts_with(kGatewayModelPrefix)) return std::string(trimmed);
  return std::string(kGatewayModelPrefix) + std::string(trimmed);
}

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
