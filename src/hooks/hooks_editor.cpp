/*
 * Reads hooks.json into a sorted list for display and changes it by whole-file read, modify and
 * write. Each of the three changing functions first resolves the scope to a path, then takes
 * hooks_file_lock(), refuses the installer's set, and passes a lambda to change_hooks_file. The
 * lambda edits the parsed document in memory, and its error stops the write. Listing takes no lock
 * here. The command functions at the end only unpack arguments and turn the result into a
 * CommandResult.
 */
#include "hooks/hooks_editor.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/json_file.hpp"
#include "core/text.hpp"
#include "hooks/hook_install.hpp"
#include "ipc/command_table.hpp"

namespace quelt_lib::hooks {

namespace fs = std::filesystem;
namespace json = core::json;
using json::ordered_json;

namespace {

// The order here is also the order in which hook_info reports events, whatever their order in the
// file.
constexpr const char* kEvents[] = {"SessionStart", "PreToolUse", "PostToolUse", "PreInvocation", "PostInvocation", "Stop"};
// Appended to the unknown-event error, hence the leading comma. It repeats kEvents by hand, so the
// two must change together.
constexpr const char kKnownEvents[] =
    "，可用事件：SessionStart、PreToolUse、PostToolUse、PreInvocation、PostInvocation、Stop";

// The scope matters: a set of the same name in a project's file is an ordinary, editable one.
bool is_own_set(std::string_view scope, std::string_view name) { return scope == "global" && name == kHookSetName; }

// A list under a key that is none of the six events is a hook agy never runs: most often a
// misspelt event ("stop", "PreTool"). Other members still pass through unread.
const json::Member* list_under_unknown_event(const json::Value& definition) {
  // The comparison is exact, case included. For {"Stop":[],"note":"x","stop":[]} it skips the
  // string and returns the member "stop". The pointer refers into `definition`, which must outlive
  // it.
  for (const json::Member& m : definition.members()) {
    if (!m.value.is_array()) continue;
    if (std::none_of(std::begin(kEvents), std::end(kEvents), [&](const char* e) { return m.key == e; })) return &m;
  }
  return nullptr;
}

// A member whose value is not an object is still listed, with the default enabled = true and no
// events. An event counts only when its list has entries:
// {"enabled":false,"PreToolUse":[],"Stop":[{}]} gives enabled = false and events = ["Stop"].
HookInfo hook_info(const json::Member& m, std::string_view scope) {
  HookInfo info;
  info.name = m.key;
  info.scope = std::string(scope);
  if (m.value.is_object()) {
    std::optional<bool> enabled = json::bool_member(m.value, "enabled");
    info.enabled = enabled.value_or(true);
    for (const char* event : kEvents) {
      const json::Value* list = json::array_member(m.value, event);
      if (list && !list->items().empty()) info.events.push_back(event);
    }
  }
  info.readonly = is_own_set(scope, m.key);
  info.rawJson = json::config_file_text(json::to_nlohmann(m.value));
  return info;
}

// A document to change under hooks_file_lock.
template <class Change>
core::Status change_hooks_file(const fs::path& path, Change&& change) {
  // The caller must already hold the lock, since nothing here takes it. A failed read or a
  // refusing `change` returns before the write, so the file on disk stays as it was.
  core::Result<json::Value> doc = read_json_config(path);
  QUELT_RETURN_IF_ERROR(doc);
  ordered_json value = json::to_nlohmann(*doc);
  if (core::Status changed = change(value); !changed) return changed;
  return json::write_config_file(path, value);
}

}  // namespace

// `rawJson` goes out as a string holding JSON text, not as a nested object.
ordered_json to_json(const HookInfo& info) {
  ordered_json j = ordered_json::object();
  j["name"] = info.name;
  j["scope"] = info.scope;
  j["enabled"] = info.enabled;
  j["events"] = info.events;
  j["readonly"] = info.readonly;
  j["rawJson"] = info.rawJson;
  return j;
}

core::Result<fs::path> hooks_json_path_for_scope(std::string_view scope, const std::optional<std::string>& projectPath) {
  if (scope == "project") {
    // A blank path counts as no project; otherwise it would resolve to a relative
    // .agents/hooks.json.
    if (!projectPath || core::text::is_blank(*projectPath)) return core::fail("项目级 Hook 需要先选择项目");
    return fs::path(std::string(core::text::trim(*projectPath))) / ".agents" / "hooks.json";
  }
  if (scope == "global") return global_hooks_json_path();
  return core::fail("未知作用域: " + std::string(scope));
}

core::Result<std::vector<HookInfo>> hooks_list_entries(const fs::path& path, std::string_view scope) {
  core::Result<json::Value> doc = read_json_config(path);
  QUELT_RETURN_IF_ERROR(doc);
  if (!doc->is_object()) return core::fail(path.string() + " 顶层不是 JSON 对象");
  std::vector<HookInfo> out;
  for (const json::Member& m : doc->members()) out.push_back(hook_info(m, scope));
  // Names compare bytewise, so capitals come before lower case: editable "alpha" and "Zed" beside
  // the read-only set give Zed, alpha, then the read-only one.
  std::stable_sort(out.begin(), out.end(), [](const HookInfo& a, const HookInfo& b) {
    if (a.readonly != b.readonly) return !a.readonly;
    return a.name < b.name;
  });
  return out;
}

// An error in either file fails the whole call, so a broken project file also hides the global
// list. Without a project, `projectPath` stays null and `project` an empty array, so both keys are
// present in every successful result.
core::Result<ordered_json> hooks_list(const std::optional<std::string>& projectPath) {
  const fs::path globalPath = global_hooks_json_path();
  core::Result<std::vector<HookInfo>> global = hooks_list_entries(globalPath, "global");
  QUELT_RETURN_IF_ERROR(global);
  ordered_json out = ordered_json::object();
  out["globalPath"] = core::text::from_utf8_lossy(globalPath.native());
  out["projectPath"] = nullptr;
  out["global"] = json::array_of(*global, [](const HookInfo& h) { return to_json(h); });
  out["project"] = ordered_json::array();
  if (projectPath && !core::text::is_blank(*projectPath)) {
    const fs::path path = fs::path(std::string(core::text::trim(*projectPath))) / ".agents" / "hooks.json";
    core::Result<std::vector<HookInfo>> project = hooks_list_entries(path, "project");
    QUELT_RETURN_IF_ERROR(project);
    out["projectPath"] = core::text::from_utf8_lossy(path.native());
    out["project"] = json::array_of(*project, [](const HookInfo& h) { return to_json(h); });
  }
  return out;
}

core::Status hooks_save(std::string_view scope, const std::optional<std::string>& projectPath, std::string_view name,
                        std::string_view rawJson) {
  core::Result<fs::path> path = hooks_json_path_for_scope(scope, projectPath);
  QUELT_RETURN_IF_ERROR(path);
  // Held until return, so reading and writing form one step for all who take this lock. It is a
  // plain std::mutex: code called from here must not lock it again.
  std::lock_guard<std::mutex> lock(hooks_file_lock());
  // Trimming comes before both checks, so a name of spaces counts as empty and the installer's
  // name with spaces around it is still refused.
  const std::string key(core::text::trim(name));
  if (key.empty()) return core::fail("Hook 名称不能为空");
  if (is_own_set(scope, key)) return core::fail("quelt-hook 为 QUELT 内置状态探针，不可手动修改");
  json::ParseOptions options;
  options.keep_duplicates = false;
  core::Result<json::Value> parsed = json::parse(rawJson, options);
  if (!parsed) return core::fail("Hook JSON 格式错误: " + parsed.error());
  if (!parsed->is_object()) return core::fail("Hook 定义必须是 JSON 对象");
  if (const json::Member* unknown = list_under_unknown_event(*parsed)) {
    return core::fail("未知的 Hook 事件「" + unknown->key + "」" + kKnownEvents);
  }
  return change_hooks_file(*path, [&](ordered_json& doc) -> core::Status {
    if (!doc.is_object()) return core::fail(kTopLevelNotObject);
    // Replaces the whole definition rather than merging. If the new JSON has no "enabled", a set
    // that was switched off is listed as enabled again. What is stored is the parsed value, so the
    // layout of the typed text is not kept.
    doc[key] = json::to_nlohmann(*parsed);
    return {};
  });
}

core::Status hooks_set_enabled(std::string_view scope, const std::optional<std::string>& projectPath,
                               std::string_view name, bool enabled) {
  core::Result<fs::path> path = hooks_json_path_for_scope(scope, projectPath);
  QUELT_RETURN_IF_ERROR(path);
  std::lock_guard<std::mutex> lock(hooks_file_lock());
  // The name is used untrimmed both here and in the lookup below, so it must equal the key in the
  // file exactly.
  if (is_own_set(scope, name)) return core::fail("quelt-hook 为 QUELT 内置探针，请在设置页统一启停");
  return change_hooks_file(*path, [&](ordered_json& doc) -> core::Status {
    // Only an object can be searched by key, hence the test before find(). A set whose value is
    // not an object is reported as not found, because it has nowhere to hold the flag.
    auto it = doc.is_object() ? doc.find(std::string(name)) : doc.end();
    if (!doc.is_object() || it == doc.end() || !it->is_object()) {
      return core::fail("未找到 Hook「" + std::string(name) + "」");
    }
    (*it)["enabled"] = enabled;
    return {};
  });
}

core::Status hooks_delete(std::string_view scope, const std::optional<std::string>& projectPath,
                          std::string_view name) {
  core::Result<fs::path> path = hooks_json_path_for_scope(scope, projectPath);
  QUELT_RETURN_IF_ERROR(path);
  std::lock_guard<std::mutex> lock(hooks_file_lock());
  if (is_own_set(scope, name)) return core::fail("quelt-hook 为 QUELT 内置状态探针，不可删除");
  return change_hooks_file(*path, [&](ordered_json& doc) -> core::Status {
    // Erasing an absent name is no error: the call succeeds and the file is written back with the
    // same content.
    if (doc.is_object()) doc.erase(std::string(name));
    return {};
  });
}

namespace {

CommandResult hooks_list_command(CommandCall& call) {
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  return hooks_list(projectPath);
}

// The arguments are kept in local strings because hooks_save takes views, which must stay valid
// throughout the call. Only `projectPath` is optional; whether it is needed depends on the scope.
CommandResult hooks_save_command(CommandCall& call) {
  const std::string scope = call.arg<std::string>("scope");
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  const std::string name = call.arg<std::string>("name");
  const std::string rawJson = call.arg<std::string>("rawJson");
  return from_status(hooks_save(scope, projectPath, name, rawJson));
}

CommandResult hooks_set_enabled_command(CommandCall& call) {
  const std::string scope = call.arg<std::string>("scope");
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  const std::string name = call.arg<std::string>("name");
  const bool enabled = call.arg<bool>("enabled");
  return from_status(hooks_set_enabled(scope, projectPath, name, enabled));
}

CommandResult hooks_delete_command(CommandCall& call) {
  const std::string scope = call.arg<std::string>("scope");
  const std::optional<std::string> projectPath = call.opt_arg<std::string>("projectPath");
  const std::string name = call.arg<std::string>("name");
  return from_status(hooks_delete(scope, projectPath, name));
}

}  // namespace

void install_hooks_editor_commands() {
  install_command_body("hooks_list", hooks_list_command);
  install_command_body("hooks_save", hooks_save_command);
  install_command_body("hooks_set_enabled", hooks_set_enabled_command);
  install_command_body("hooks_delete", hooks_delete_command);
}

}  // namespace quelt_lib::hooks
