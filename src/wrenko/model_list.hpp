// The one list of models that the front end's pickers offer: the agy account's own, then the
// gateway's under their "wrenko/…" ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agy/official_models.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::wrenko {

inline constexpr const char* kNoModels = "没有可用模型";

// `gatewayBase`: the normalised base URL when the gateway is enabled. A failing agy listing counts
// as empty; a failing catalogue is reported only when nothing else was found.
core::Result<std::vector<account_switch::OfficialModel>> list_models(std::string_view agyPath,
                                                                     const std::optional<std::string>& gatewayBase);

core::json::ordered_json model_entries_json(const std::vector<account_switch::OfficialModel>& models);

}  // namespace quelt_lib::wrenko
