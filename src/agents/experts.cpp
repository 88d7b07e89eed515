/*
 * Stores expert presets per project in one JSON file and checks them against the machine before
 * they are used. Reading is strict, so a damaged file is reported and not partly loaded. Saving
 * and deleting load the file, change the list and write everything back under one lock, and a
 * revision id detects edits made from an old copy. Validation resolves the working directory and
 * confirms that skills, MCP servers and model are available. It runs on save and again on lookup,
 * because any of these can disappear in between.
 */
#include "agents/experts.hpp"

#include <array>
#include <algorithm>
#include <system_error>

#include "agy/official_models.hpp"
#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "mcp/mcp_config.hpp"
#include "skills/skills.hpp"

namespace quelt_lib::agents {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

constexpr const char* kIncomplete = "请填写名称、目录、角色提示和输出格式，提示总长不超过 24000 字节";
// Bytes of the whole text built by expert_preamble, not of the prompt alone. A Chinese character
// usually takes 3 bytes in UTF-8, so about 8000 of them fill it.
constexpr size_t kPreambleMax = 24000;

// Serves both the unknown-field and the missing-field check. A new field must be added here, in
// the reading chain, in the message below and in to_json, or stored presets will no longer load.
constexpr std::array<std::string_view, 10> kPresetKeys = {
    "id", "revision", "name", "workingDir", "prompt", "model", "skills", "mcp", "permission", "output"};

}  // namespace

// Reads a preset from a command argument or from the stored file. All ten keys must be there
// exactly once, though their values may be empty: a new preset is sent with an empty id, for
// example.
ExpertPreset read_expert_preset(const json::Value& v) {
  if (!v.is_object()) json::invalid_type(v, "struct ExpertPreset");
  ExpertPreset p;
  std::vector<std::string_view> seen;
  for (const json::Member& m : v.members()) {
    bool known = false;
    for (std::string_view k : kPresetKeys) known = known || k == m.key;
    if (!known) {
      json::fail_at(m.key_pos, "unknown field `" + m.key +
                                   "`, expected one of `id`, `revision`, `name`, `workingDir`, `prompt`, `model`, "
                                   "`skills`, `mcp`, `permission`, `output`");
    }
    // Repeated keys are refused, since otherwise the last value would silently win.
    for (std::string_view s : seen) {
      if (s == m.key) json::fail_at(m.key_pos, "duplicate field `" + m.key + "`");
    }
    seen.push_back(m.key);
    if (m.key == "id") p.id = json::read_string(m.value);
    else if (m.key == "revision") p.revision = json::read_string(m.value);
    else if (m.key == "name") p.name = json::read_string(m.value);
    else if (m.key == "workingDir") p.workingDir = json::read_string(m.value);
    else if (m.key == "prompt") p.prompt = json::read_string(m.value);
    else if (m.key == "model") p.model = json::read_string(m.value);
    else if (m.key == "skills") p.skills = json::read_string_list(m.value);
    else if (m.key == "mcp") p.mcp = json::read_string_list(m.value);
    else if (m.key == "permission") p.permission = json::read_string(m.value);
    else if (m.key == "output") p.output = json::read_string(m.value);
  }
  // Runs after the loop because only then is the full set of keys known; the error points at the
  // object itself.
  for (std::string_view k : kPresetKeys) {
    bool found = false;
    for (std::string_view s : seen) found = found || s == k;
    if (!found) json::fail_at(v.pos(), "missing field `" + std::string(k) + "`");
  }
  return p;
}

namespace {

std::string os_text(const std::error_code& ec) { return core::os_error_text(ec.value()); }


bool enabled_skill_listed(const std::vector<skills::SkillInfo>& listed, const std::string& name) {
  for (const skills::SkillInfo& skill : listed) {
    // A disabled skill of the same name does not end the search, as an enabled one may follow.
    if (skill.enabled && skill.name == name) return true;
  }
  return false;
}

// The prefix decides which catalogue applies: gateway models are looked up in the gateway's list
// and need that feature enabled, others in the official list. Failing to get a list is returned as
// its own error, not as an unavailable model.
core::Status check_model(const std::string& model) {
  const Config config = load_app_config();
  const std::string unavailable = "模型不可用：" + model;
  if (model.starts_with(wrenko::kGatewayModelPrefix)) {
    if (!config.settings.wrenko.enabled) return core::fail(unavailable);
    auto catalogue = wrenko::fetch_gateway_models(wrenko::gateway_base_url(config.settings.wrenko.baseUrl));
    QUELT_RETURN_IF_ERROR(catalogue);
    if (!model_listed(*catalogue, model)) return core::fail(unavailable);
    return {};
  }
  auto models = account_switch::list_official_models(config.settings.agyPath);
  QUELT_RETURN_IF_ERROR(models);
  for (const account_switch::OfficialModel& m : *models) {
    if (m.id == model) return {};
  }
  return core::fail(unavailable);
}

}  // namespace

json::ordered_json to_json(const ExpertPreset& p) {
  json::ordered_json out = json::ordered_json::object();
  out["id"] = p.id;
  out["revision"] = p.revision;
  out["name"] = p.name;
  out["workingDir"] = p.workingDir;
  out["prompt"] = p.prompt;
  out["model"] = p.model;
  out["skills"] = p.skills;
  out["mcp"] = p.mcp;
  out["permission"] = p.permission;
  out["output"] = p.output;
  return out;
}

std::string experts_store_text(const ExpertStore& store) {
  // std::map orders its keys as char_traits compares them: byte by byte, unsigned.
  json::ordered_json doc = json::ordered_json::object();
  for (const auto& [project, presets] : store) {
    doc[project] = json::array_of(presets, [](const ExpertPreset& p) { return to_json(p); });
  }
  return json::to_pretty(doc);
}

core::Status experts_store_save(const ExpertStore& store) {
  return core::atomic_write(experts_path(), experts_store_text(store));
}

// One lock for the whole process, created on first use, which C++ guarantees to happen once even
// with several threads.
ExpertsLock& experts_lock() {
  static ExpertsLock lock;
  return lock;
}

fs::path experts_path() { return core::app_data_dir() / "experts.json"; }

core::Result<ExpertStore> experts_store_load() {
  const fs::path path = experts_path();
  std::error_code ec;
  // No file yet means no experts. symlink_status does not follow links, so a dangling link counts
  // as present and fails in the read below, instead of passing for an empty store that the next
  // save would write out.
  if (!fs::exists(fs::symlink_status(path, ec))) return ExpertStore{};
  auto bytes = core::read_file(path);
  QUELT_RETURN_IF_ERROR(bytes);
  auto doc = json::parse(*bytes);
  if (!doc.ok()) return core::fail("专家配置损坏：" + doc.error());
  try {
    ExpertStore store;
    // One bad preset fails the whole load, whichever project it belongs to. Save and delete then
    // stop before writing, so the damaged file is not replaced by a reduced one.
    for (const json::Member& project : json::read_map(*doc)) {
      std::vector<ExpertPreset> presets;
      for (const json::Value& item : json::read_array(project.value)) presets.push_back(read_expert_preset(item));
      store[project.key] = std::move(presets);
    }
    return store;
  } catch (const json::ReadError& e) {
    return core::fail(std::string("专家配置损坏：") + e.what());
  }
}

// The given path must equal a registered one character for character; it is made canonical only
// after that match. The result is a root with links resolved, suitable for the containment check
// on working directories.
core::Result<fs::path> resolve_expert_project(const std::string& projectPath) {
  const Config config = load_app_config();
  for (const ProjectEntry& project : config.projects) {
    if (project.path != projectPath) continue;
    std::error_code ec;
    fs::path canonical = fs::canonical(project.path, ec);
    if (ec) return core::fail("项目目录不可用：" + os_text(ec));
    return canonical;
  }
  return core::fail("专家所属项目未登记");
}

core::Result<std::vector<ExpertPreset>> experts_list_for_project(const std::string& projectPath) {
  auto root = resolve_expert_project(projectPath);
  QUELT_RETURN_IF_ERROR(root);
  auto store = experts_store_load();
  QUELT_RETURN_IF_ERROR(store);
  // The store is keyed by the path as registered, not by the canonical root, which only served to
  // check the project. A project without experts gives an empty list, not an error.
  auto it = store->find(projectPath);
  if (it == store->end()) return std::vector<ExpertPreset>{};
  return it->second;
}

// Builds the text that gives a session its role. The skill and MCP lines appear only when there is
// something to list: skills "a" and "b" become one line ending in "a、b".
std::string expert_preamble(const ExpertPreset& preset) {
  auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "、" : "") + items[i];
    return out;
  };
  std::string text = "专家角色：" + preset.name + "\n" + preset.prompt;
  if (!preset.skills.empty()) text += "\n请加载技能：" + joined(preset.skills);
  if (!preset.mcp.empty()) text += "\n请使用 MCP 服务：" + joined(preset.mcp);
  text += "\n输出格式：" + preset.output;
  return text;
}

bool model_listed(const std::vector<wrenko::WrenkoModel>& catalogue, const std::string& model) {
  for (const wrenko::WrenkoModel& m : catalogue) {
    // The catalogue's ids are converted to the form a preset stores before comparing.
    if (wrenko::gateway_model_id(m.id) == model) return true;
  }
  return false;
}

// Works on its own copy of the preset and returns it with workingDir replaced by the absolute
// path. Field checks come first, then the file system, then skills and MCP, and the model last, as
// that may need a gateway request. The first failure ends the check.
core::Result<ExpertPreset> expert_validate_and_build(const std::string& projectPath, ExpertPreset preset) {
  auto rootResult = resolve_expert_project(projectPath);
  QUELT_RETURN_IF_ERROR(rootResult);
  const fs::path root = *rootResult;

  if (preset.permission == "readonly") return core::fail("当前 CLI 无法保证严格只读，已拒绝执行。计划模式也允许写入。");
  if (preset.permission != "plan" && preset.permission != "strict" && preset.permission != "standard") {
    return core::fail("当前 CLI 无法执行该权限限制");
  }

  for (const std::string* field : {&preset.name, &preset.prompt, &preset.output, &preset.workingDir}) {
    if (core::text::is_blank(*field)) return core::fail(kIncomplete);
  }
  const std::string preamble = expert_preamble(preset);
  // Length is measured on the finished text, so skills, MCP names and headings count towards the
  // limit along with the prompt.
  if (preamble.find('\0') != std::string::npos || preamble.size() > kPreambleMax) return core::fail(kIncomplete);
  if (!preset.model.empty() && preset.model.front() == '-') return core::fail(kIncomplete);

  std::error_code ec;
  // Links and ".." are resolved before the containment test, which would otherwise compare mere
  // spelling. With root /p/app, "../other" becomes /p/other and is refused. An absolute workingDir
  // replaces the root in the join, so the same test has to catch it too.
  const fs::path folder = fs::canonical(root / preset.workingDir, ec);
  if (ec) return core::fail("专家工作目录不可用：" + os_text(ec));
  if (!fs::is_directory(folder, ec) || !core::path_is_within(folder, root)) return core::fail("工作目录必须位于当前项目内");
  if (!core::text::is_valid_utf8(folder.native())) return core::fail("工作目录编码无效");
  // Must happen before the lookups below, which list skills and MCP servers as seen from this
  // folder.
  preset.workingDir = folder.native();

  if (!preset.skills.empty()) {
    const std::vector<skills::SkillInfo> listed = skills::list_skills(preset.workingDir);
    for (const std::string& name : preset.skills) {
      if (!enabled_skill_listed(listed, name)) return core::fail("技能不存在或已停用：" + name);
    }
  }

  if (!preset.mcp.empty()) {
    const mcp::McpServerMaps maps = mcp::read_mcp_server_maps(preset.workingDir);
    for (const std::string& name : preset.mcp) {
      if (!mcp::server_usable(maps, name)) return core::fail("MCP 服务不存在、配置无效或已停用：" + name);
    }
  }

  // An empty model is allowed and needs no lookup.
  if (!preset.model.empty()) {
    QUELT_TRY(check_model(preset.model));
  }
  return preset;
}

namespace {

constexpr const char* kStale = "专家已变更，请重新加载";

}  // namespace

// Validation runs before the lock is taken, so a slow model lookup does not hold up other saves.
// Its result serves only as a check: the preset is stored as entered, so a relative workingDir
// stays relative.
core::Status experts_save(const std::string& projectPath, const ExpertPreset& preset) {
  auto validated = expert_validate_and_build(projectPath, preset);
  QUELT_RETURN_IF_ERROR(validated);
  return with_experts_lock([&]() -> core::Status {
    // Loaded inside the lock, so a save that finished just before is included and not overwritten.
    auto store = experts_store_load();
    QUELT_RETURN_IF_ERROR(store);
    std::vector<ExpertPreset>& list = (*store)[projectPath];
    const std::string_view name = core::text::trim(preset.name);
    for (const ExpertPreset& stored : list) {
      // Names are compared trimmed, so "Bob " clashes with "Bob". The preset being edited is
      // exempt through its id, otherwise it could not keep its name.
      if (core::text::trim(stored.name) == name && stored.id != preset.id) return core::fail("当前项目已有同名专家");
    }
    ExpertPreset saved = preset;
    // An id means an edit, which must match the stored revision too. If two windows load revision
    // r1 and the first saves, the stored one becomes r2, and the second window's save finds no
    // match and is refused.
    if (!saved.id.empty()) {
      auto it = std::find_if(list.begin(), list.end(), [&](const ExpertPreset& p) {
        return p.id == saved.id && p.revision == saved.revision;
      });
      if (it == list.end()) return core::fail(kStale);
      list.erase(it);
    } else {
      saved.id = core::uuid_v4();
    }
    // A fresh revision on every save makes all copies loaded earlier stale. The edited preset was
    // erased above and is appended here, so it moves to the end of the list.
    saved.revision = core::uuid_v4();
    list.push_back(std::move(saved));
    return experts_store_save(*store);
  });
}

core::Status experts_delete(const std::string& projectPath, const std::string& expertId, const std::string& revision) {
  // The root itself is not used; this only demands that the project is registered and its folder
  // exists. The preset is not validated, so one whose model or skill is gone can still be deleted.
  auto root = resolve_expert_project(projectPath);
  QUELT_RETURN_IF_ERROR(root);
  return with_experts_lock([&]() -> core::Status {
    auto store = experts_store_load();
    QUELT_RETURN_IF_ERROR(store);
    auto project = store->find(projectPath);
    if (project == store->end()) return core::fail(kStale);
    std::vector<ExpertPreset>& list = project->second;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const ExpertPreset& p) { return p.id == expertId && p.revision == revision; });
    // No match means the preset was deleted or saved again since it was listed; both are answered
    // as stale and nothing is written.
    if (it == list.end()) return core::fail(kStale);
    list.erase(it);
    return experts_store_save(*store);
  });
}

core::Result<ExpertPreset> find_expert_preset(const std::string& project, const std::string& id) {
  auto presets = experts_list_for_project(project);
  QUELT_RETURN_IF_ERROR(presets);
  for (const ExpertPreset& preset : *presets) {
    // Checked again at the moment of use, since the model, skills or folder may have changed after
    // saving. The caller gets the resolved copy with the absolute workingDir.
    if (preset.id == id) return expert_validate_and_build(project, preset);
  }
  return core::fail("专家不存在或已删除，请重新选择");
}

}  // namespace quelt_lib::agents
