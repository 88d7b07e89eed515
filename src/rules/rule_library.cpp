/*
 * Edits the rules and categories of a configuration in memory, matching by id, and looks rules up
 * for injection. The edits take no lock and save nothing, so the caller must hold the
 * configuration's lock; find_library_rule takes that lock itself and must not be called with it
 * held.
 */
#include "rules/rule_library.hpp"

#include <algorithm>
#include <utility>

namespace quelt_lib::rules {

void library_save_rule(Config& config, RuleItem item, uint64_t nowMs) {
  item.updatedAt = nowMs;
  auto it = std::find_if(config.rules.begin(), config.rules.end(), [&](const RuleItem& r) { return r.id == item.id; });
  // Overwriting in place keeps the rule's position.
  if (it != config.rules.end()) *it = std::move(item);
  else config.rules.push_back(std::move(item));
}

void library_delete_rule(Config& config, std::string_view id) {
  std::erase_if(config.rules, [&](const RuleItem& r) { return r.id == id; });
}

void library_save_category(Config& config, Category category) {
  auto& list = config.ruleCategories;
  auto it = std::find_if(list.begin(), list.end(), [&](const Category& c) { return c.id == category.id; });
  if (it != list.end()) *it = std::move(category);
  else list.push_back(std::move(category));
  // Categories of equal order keep their places, and a new one lands after its equals.
  std::stable_sort(list.begin(), list.end(), [](const Category& a, const Category& b) { return a.order < b.order; });
}

void library_delete_category(Config& config, std::string_view id) {
  std::erase_if(config.ruleCategories, [&](const Category& c) { return c.id == id; });
  // Rules outlive their category: the link is cleared so that none points to a deleted id.
  for (RuleItem& r : config.rules) {
    if (r.categoryId && *r.categoryId == id) r.categoryId.reset();
  }
}

std::optional<RuleItem> find_library_rule(AppState& state, std::string_view id) {
  std::lock_guard<std::mutex> lock(state.config.mu);
  for (const RuleItem& r : state.config.value.rules) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

}  // namespace quelt_lib::rules
