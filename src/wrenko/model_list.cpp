/*
 * Merges two model sources into one list and turns that list into JSON. Either source may fail
 * without spoiling the other's models.
 */
#include "wrenko/model_list.hpp"

#include "wrenko/gateway.hpp"

namespace quelt_lib::wrenko {

core::Result<std::vector<account_switch::OfficialModel>> list_models(std::string_view agyPath,
                                                                     const std::optional<std::string>& gatewayBase) {
  std::vector<account_switch::OfficialModel> models;
  if (auto official = account_switch::list_official_models(agyPath); official.ok()) models = std::move(*official);
  std::optional<std::string> gatewayFailure;
  if (gatewayBase) {
    auto catalogue = fetch_gateway_models(*gatewayBase);
    if (catalogue.ok()) {
      // Id "m1" shown as "M" becomes "wrenko/m1", "M · Wrenko", group "wrenko".
      for (const WrenkoModel& m : *catalogue) models.push_back({gateway_model_id(m.id), m.displayName + " · Wrenko", "wrenko"});
    } else {
      gatewayFailure = catalogue.error();
    }
  }
  if (!models.empty()) return models;
  // A successful catalogue is never empty, so `kNoModels` is returned only when no gateway base
  // was given. The agy listing's own error text is dropped.
  return core::fail(gatewayFailure ? *gatewayFailure : kNoModels);
}

core::json::ordered_json model_entries_json(const std::vector<account_switch::OfficialModel>& models) {
  return core::json::array_of(models, [](const account_switch::OfficialModel& m) {
    core::json::ordered_json entry;
    entry["id"] = m.id;
    entry["displayName"] = m.displayName;
    entry["group"] = m.group;
    return entry;
  });
}

}  // namespace quelt_lib::wrenko
