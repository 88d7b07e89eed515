/*
 * Checks the values that go onto the CLI's `plugin` command line, and turns the CLI's listing into
 * records and then into JSON for the page. The two argument functions return either a ready value
 * or an error text, so a caller must pass on what they return and not its own input.
 * parse_plugin_list has no error result: output it cannot read as a list travels to the page as
 * raw text. Nothing here keeps state between calls.
 */
#include "plugins/plugins.hpp"

#include "core/text.hpp"

namespace quelt_lib::plugins {

namespace {

using core::json::ordered_json;
namespace json = core::json;

// Characters that a shell or cmd.exe would act on, should the CLI hand the value to one.
bool unsafe_char(char32_t c) {
  // Control characters are refused as well, so a tab or line break inside a value fails, while
  // spaces and non-ASCII letters pass.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  for (char m : std::string_view("!\"%&;<>^`|")) {
    if (c == static_cast<unsigned char>(m)) return true;
  }
  return false;
}

// An empty string counts as missing, so the order of the keys is a preference: {"name": "", "id":
// "x"} gives "x" for the keys name, id.
std::string first_text(const json::Value& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const std::string* v = json::string_member(object, key);
    if (v != nullptr && !v->empty()) return *v;
  }
  return {};
}

// Takes plain strings and objects with a `name`, even mixed in one array, and drops other items.
// Null or a non-array gives an empty list, so callers can pass a lookup's result unchecked.
std::vector<std::string> names_of(const json::Value* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& item : list->items()) {
    if (item.is_string()) {
      out.push_back(item.str());
    } else if (item.is_object()) {
      if (const std::string* name = json::string_member(item, "name")) out.push_back(*name);
    }
  }
  return out;
}

ordered_json to_json(const PluginInfo& p) {
  ordered_json out = ordered_json::object();
  out["name"] = p.name;
  out["enabled"] = p.enabled;
  out["version"] = p.version;
  out["source"] = p.source;
  out["description"] = p.description;
  out["skills"] = p.skills;
  out["agents"] = p.agents;
  out["rules"] = p.rules;
  out["mcpServers"] = p.mcpServers;
  out["hooks"] = p.hooks;
  return out;
}

}  // namespace

ordered_json to_json(const PluginListReply& reply) {
  ordered_json out = ordered_json::object();
  out["plugins"] = json::array_of(reply.plugins, [](const PluginInfo& p) { return to_json(p); });
  out["rawOutput"] = reply.rawOutput;
  return out;
}

core::Result<std::string> check_plugin_arg(std::string_view value, std::string_view label) {
  const std::string_view trimmed = core::text::trim(value);
  if (trimmed.empty()) return core::fail(std::string(label) + "不能为空");
  // A leading dash would let the CLI read the value as an option. Testing the trimmed text also
  // catches "  --x".
  if (trimmed.front() == '-') return core::fail(std::string(label) + "不能以 - 开头");
  for (char32_t c : core::text::code_points(trimmed)) {
    if (unsafe_char(c)) return core::fail(std::string(label) + "包含不安全的 shell 元字符");
  }
  return std::string(trimmed);
}

core::Result<std::vector<std::string>> plugin_import_args(std::string_view source) {
  const std::string_view trimmed = core::text::trim(source);
  // Blank adds no third argument at all, rather than an empty one, which leaves the choice of
  // source to the CLI.
  if (trimmed.empty()) return std::vector<std::string>{"plugin", "import"};
  if (trimmed == "claude" || trimmed == "gemini") return std::vector<std::string>{"plugin", "import", std::string(trimmed)};
  return core::fail("不支持的导入来源（仅允许 claude、gemini 或留空自动检测）");
}

PluginListReply parse_plugin_list(std::string_view output) {
  PluginListReply reply;
  if (output.empty()) return reply;
  auto doc = json::parse(output, {.keep_duplicates = false, .track_positions = false});
  const json::Value* list = nullptr;
  // `list` points into `doc`, so `doc` has to live until the loop below is done.
  if (doc.ok()) list = doc->is_array() ? &*doc : json::array_member(*doc, "plugins");
  if (list == nullptr || !list->is_array()) {
    reply.rawOutput = std::string(output);
    return reply;
  }
  for (const json::Value& item : list->items()) {
    if (!item.is_object()) continue;
    PluginInfo p;
    p.name = first_text(item, {"name", "id"});
    // The name is what the other commands address a plug-in by, so an entry with neither name nor
    // id is left out.
    if (p.name.empty()) continue;
    // `enabled` wins when both keys are present; {"disabled": true} alone gives false, and with
    // neither key the default of true stays.
    if (std::optional<bool> enabled = json::bool_member(item, "enabled")) p.enabled = *enabled;
    else if (std::optional<bool> disabled = json::bool_member(item, "disabled")) p.enabled = !*disabled;
    p.version = first_text(item, {"version"});
    p.source = first_text(item, {"source", "marketplace", "path"});
    p.description = first_text(item, {"description"});
    const json::Value* components = json::object_member(item, "components");
    // The choice is made once for the whole entry: when `components` is an object, lists placed
    // directly on the item are not read.
    const json::Value& from = components != nullptr ? *components : item;
    p.skills = names_of(json::member(from, "skills"));
    p.agents = names_of(json::member(from, "agents"));
    p.rules = names_of(json::member(from, "rules"));
    p.hooks = names_of(json::member(from, "hooks"));
    const json::Value* servers = json::array_member(from, "mcpServers");
    // The snake-case key is consulted only when `mcpServers` is not an array; an empty
    // `mcpServers` array therefore still wins.
    p.mcpServers = names_of(servers != nullptr ? servers : json::member(from, "mcp_servers"));
    reply.plugins.push_back(std::move(p));
  }
  return reply;
}

}  // namespace quelt_lib::plugins
