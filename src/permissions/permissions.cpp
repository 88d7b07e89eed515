/*
 * Reads, checks and rewrites the three rule lists in the agent's settings file. Reading is lenient
 * and skips entries it cannot use, while saving is strict and stops at the first bad rule before
 * the file is opened. A save then loads the whole document, replaces its permissions member and
 * writes the document back, with one process-wide lock held throughout so that two saves cannot
 * interleave.
 */
#include "permissions/permissions.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "agy/paths.hpp"
#include "core/fs.hpp"
#include "core/json_file.hpp"
#include "core/text.hpp"

namespace quelt_lib::permissions {

namespace fs = std::filesystem;
namespace json = core::json;
using json::ordered_json;

namespace {

// In the order of the `lists` array in permissions_save, which pairs the two by index; reorder
// both together or rules land under the wrong key.
constexpr const char* kLists[] = {"deny", "ask", "allow"};

std::mutex& save_lock() {
  static std::mutex mu;
  return mu;
}

bool action_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ':';
}

// Expects a trimmed rule, since it looks at the very last character. The first "(" ends the
// action, so the target may contain parentheses itself: "run(echo (x))" has the action "run" and
// the target "echo (x)".
core::Status check_rule(const std::string& rule) {
  if (rule.empty()) return core::fail("规则不能为空");
  const size_t open = rule.find('(');
  if (open == std::string::npos) return core::fail("规则「" + rule + "」缺少括号，格式应为 action(target)");
  if (rule.back() != ')') return core::fail("规则「" + rule + "」必须以 ) 结尾");
  const std::string_view action = std::string_view(rule).substr(0, open);
  if (action.empty() || !std::all_of(action.begin(), action.end(), action_char)) {
    return core::fail("规则「" + rule + "」的动作名非法（括号前不可有空格）");
  }
  // For "a(b)" `open` is 1 and the length 4, giving one character from index 2. "a()" leaves
  // nothing between the parentheses and is refused as blank.
  const std::string_view target =
      open + 1 < rule.size() - 1 ? std::string_view(rule).substr(open + 1, rule.size() - open - 2) : std::string_view();
  if (core::text::is_blank(target)) return core::fail("规则「" + rule + "」的目标内容不能为空");
  return {};
}

// A null `permissions` or a missing list gives an empty result. Rules are not passed through
// check_rule, so a malformed one written by hand is still listed, though saving it back fails.
std::vector<std::string> rules_of(const json::Value* permissions, const char* key) {
  std::vector<std::string> out;
  const json::Value* list = permissions ? json::array_member(*permissions, key) : nullptr;
  if (!list) return out;
  for (const json::Value& item : list->items()) {
    if (!item.is_string()) continue;
    std::string rule(core::text::trim(item.str()));
    if (!rule.empty()) out.push_back(std::move(rule));
  }
  return out;
}

// For display only: the lossy conversion may change a name that is not UTF-8, so file access uses
// the path itself.
std::string shown_path() { return core::text::from_utf8_lossy(permissions_settings_path().native()); }

}  // namespace

ordered_json to_json(const AgentPermissions& p) {
  ordered_json j = ordered_json::object();
  j["path"] = p.path;
  j["deny"] = p.deny;
  j["ask"] = p.ask;
  j["allow"] = p.allow;
  return j;
}

fs::path permissions_settings_path() {
  return core::agy_paths::cli_data_root(core::agy_paths::gemini_dir_in(core::home_dir().value_or(fs::path(".")))) /
         "settings.json";
}

core::Result<json::Value> read_agent_settings_json(const fs::path& path) {
  static const json::ConfigFileTexts texts{"读取 settings.json 失败（为保护已有配置已中止）: ", "settings.json 解析失败: "};
  return json::read_config_file(path, texts);
}

core::Result<std::vector<std::string>> permission_rule_check(const std::vector<std::string>& list) {
  std::vector<std::string> kept;
  for (const std::string& raw : list) {
    std::string rule(core::text::trim(raw));
    QUELT_TRY(check_rule(rule));
    // Compared after trimming, so "a(b)" and " a(b) " count as one. Only this list is searched;
    // the same rule may also stand in another.
    if (std::find(kept.begin(), kept.end(), rule) == kept.end()) kept.push_back(std::move(rule));
  }
  return kept;
}

core::Result<AgentPermissions> permissions_get() {
  core::Result<json::Value> doc = read_agent_settings_json(permissions_settings_path());
  QUELT_RETURN_IF_ERROR(doc);
  const json::Value* permissions = json::object_member(*doc, "permissions");
  return AgentPermissions{shown_path(), rules_of(permissions, "deny"), rules_of(permissions, "ask"),
                          rules_of(permissions, "allow")};
}

core::Result<AgentPermissions> permissions_save(const std::vector<std::string>& deny,
                                                const std::vector<std::string>& ask,
                                                const std::vector<std::string>& allow) {
  std::lock_guard<std::mutex> lock(save_lock());
  AgentPermissions out;
  out.path = shown_path();
  for (auto [list, into] : {std::pair{&deny, &out.deny}, std::pair{&ask, &out.ask}, std::pair{&allow, &out.allow}}) {
    core::Result<std::vector<std::string>> checked = permission_rule_check(*list);
    QUELT_RETURN_IF_ERROR(checked);
    *into = std::move(*checked);
  }
  const fs::path path = permissions_settings_path();
  core::Result<json::Value> doc = read_agent_settings_json(path);
  QUELT_RETURN_IF_ERROR(doc);
  // Setting or erasing a member by name needs an object; nlohmann throws for an array or a number.
  if (!doc->is_object()) return core::fail("settings.json 顶层不是 JSON 对象");
  ordered_json value = json::to_nlohmann(*doc);
  // With no rules left the whole member goes, rather than staying as an empty object; otherwise
  // just the lists that have rules are written.
  if (out.deny.empty() && out.ask.empty() && out.allow.empty()) {
    value.erase("permissions");
  } else {
    ordered_json permissions = ordered_json::object();
    const std::vector<std::string>* lists[] = {&out.deny, &out.ask, &out.allow};
    for (size_t i = 0; i < 3; ++i) {
      if (!lists[i]->empty()) permissions[kLists[i]] = *lists[i];
    }
    value["permissions"] = std::move(permissions);
  }
  // A failed write returns its error here, so the caller gets the lists back only once they are
  // stored.
  QUELT_TRY(json::write_config_file(path, value));
  return out;
}

}  // namespace quelt_lib::permissions
