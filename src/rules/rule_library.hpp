// The rule library inside Config: rules keep the order of their first save, categories stay sorted
// by `order` (stable). Each change runs on the configuration under AppState's lock and is saved;
// a failed save keeps the change in memory for the next successful save.
#pragma once

#include <string_view>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::rules {

// save_rule's one check of what it stores, before anything is locked.
inline constexpr const char kRuleNameBlank[] = "规则名称不能为空";

// The changes themselves, on a configuration the caller holds.
void library_save_rule(Config& config, RuleItem item, uint64_t nowMs);
void library_delete_rule(Config& config, std::string_view id);
void library_save_category(Config& config, Category category);
void library_delete_category(Config& config, std::string_view id);

// Locks the configuration, applies `change`, saves config.json and answers config_to_value,
// built before the lock is released; a failed save answers its message.
template <class Change>
core::Result<core::json::ordered_json> change_library(AppState& state, Change&& change) {
  std::lock_guard<std::mutex> lock(state.config.mu);
  change(state.config.value);
  QUELT_TRY(save_config_json(state.config.value));
  return config_to_value(state.config.value);
}

// A copy of the first library rule with this id, taken under the lock.
std::optional<RuleItem> find_library_rule(AppState& state, std::string_view id);

}  // namespace quelt_lib::rules
