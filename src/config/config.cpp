#include "config/config.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace quelt_lib {

namespace json = core::json;
namespace fs = std::filesystem;

namespace {

// config.json files that failed to load in this process. The next save over one of them moves it
// aside first, so a file the reader refused is never lost to the defaults.
std::mutex g_broken_mu;
std::set<fs::path> g_broken_files;

void mark_broken(const fs::path& path) {
  std::lock_guard<std::mutex> lock(g_broken_mu);
  g_broken_files.insert(path);
}

// Renames a file remembered as broken to "<name>.broken-<ms>". A failure other than the file
// having gone away keeps the mark and stops the save.
core::Status keep_broken_copy(const fs::path& path) {
  std::lock_guard<std::mutex> lock(g_broken_mu);
  auto it = g_broken_files.find(path);
  if (it == g_broken_files.end()) return {};
  core::Result<std::optional<fs::path>> aside = core::set_aside_bad_file(path, ".broken-");
  if (!aside) return core::fail("无法保留损坏的 config.json: " + aside.error());
  if (*aside) core::log_line("config.json 无法读取，已另存为 %s", (*aside)->c_str());
  g_broken_files.erase(it);
  return {};
}


// A repeated key inside a map is no error: the later member wins.
std::map<std::string, std::string> read_string_map(const json::Value& v) {
  std::map<std::string, std::string> out;
  for (const json::Member& m : json::read_map(v)) out[m.key] = json::read_string(m.value);
  return out;
}

ProjectEntry read_project(const json::Value& v) {
  ProjectEntry p;
  json::RecordReader r(v, "struct ProjectEntry");
  r.each({"path", "name", "codingImplementer", "deliveryInSession"},
         [&](std::string_view key, const json::Value& val) {
           if (key == "path") {
             p.path = json::read_string(val);
           } else if (key == "name") {
             p.name = json::read_string(val);
           } else if (key == "codingImplementer") {
             if (val.is_null()) {
               p.codingImplementer.reset();
             } else {
               const std::string name = json::read_variant(val, {"agy", "codex"}, "enum CodingImplementer");
               p.codingImplementer = name == "agy" ? CodingImplementer::Agy : CodingImplementer::Codex;
             }
           } else {
             p.deliveryInSession = json::read_bool(val);
           }
         });
  r.require({"path", "name"});
  return p;
}

Config read_config_value(const json::Value& v) {
  Config c;
  json::RecordReader r(v, "struct Config");
  r.each({"trustedLinkDirs", "memoryRoots", "pendingCleanup", "projects", "rules", "ruleCategories",
          "titleOverrides", "previewUrls", "settings"},
         [&](std::string_view key, const json::Value& val) {
           if (key == "trustedLinkDirs") {
             c.trustedLinkDirs = json::read_string_list(val);
           } else if (key == "memoryRoots") {
             c.memoryRoots = read_string_map(val);
           } else if (key == "pendingCleanup") {
             for (const json::Member& m : json::read_map(val)) {
               if (m.value.is_null()) c.pendingCleanup[m.key] = std::nullopt;
               else c.pendingCleanup[m.key] = json::read_string(m.value);
             }
           } else if (key == "projects") {
             for (const json::Value& item : json::read_array(val)) c.projects.push_back(read_project(item));
           } else if (key == "rules") {
             for (const json::Value& item : json::read_array(val)) c.rules.push_back(read_rule(item));
           } else if (key == "ruleCategories") {
             for (const json::Value& item : json::read_array(val)) c.ruleCategories.push_back(read_category(item));
           } else if (key == "titleOverrides") {
             c.titleOverrides = read_string_map(val);
           } else if (key == "previewUrls") {
             c.previewUrls = read_string_map(val);
           } else {
             c.settings = read_settings(val);
           }
         });
  return c;
}

json::ordered_json write_string_map(const std::map<std::string, std::string>& m) {
  json::ordered_json j = json::ordered_json::object();
  for (const auto& [key, value] : m) j[key] = value;
  return j;
}

json::ordered_json write_project(const ProjectEntry& p) {
  json::ordered_json j = json::ordered_json::object();
  j["path"] = p.path;
  j["name"] = p.name;
  if (p.codingImplementer) j["codingImplementer"] = coding_implementer_name(*p.codingImplementer);
  if (p.deliveryInSession) j["deliveryInSession"] = true;
  return j;
}

json::ordered_json write_rule(const RuleItem& r) {
  json::ordered_json j = json::ordered_json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["content"] = r.content;
  j["categoryId"] = json::or_null(r.categoryId);
  j["trigger"] = r.trigger;
  j["description"] = r.description;
  j["globs"] = r.globs;
  j["updatedAt"] = r.updatedAt;
  return j;
}

json::ordered_json write_category(const Category& c) {
  json::ordered_json j = json::ordered_json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["order"] = c.order;
  return j;
}

}  // namespace

RuleItem read_rule(const json::Value& v) {
  RuleItem rule;
  json::RecordReader r(v, "struct RuleItem");
  r.each({"id", "name", "content", "categoryId", "trigger", "description", "globs", "updatedAt"},
         [&](std::string_view key, const json::Value& val) {
           if (key == "updatedAt") {
             rule.updatedAt = json::read_u64(val);
           } else if (key == "categoryId") {
             if (val.is_null()) rule.categoryId.reset();
             else rule.categoryId = json::read_string(val);
           } else {
             std::string s = json::read_string(val);
             if (key == "id") rule.id = std::move(s);
             else if (key == "name") rule.name = std::move(s);
             else if (key == "content") rule.content = std::move(s);
             else if (key == "trigger") rule.trigger = std::move(s);
             else if (key == "description") rule.description = std::move(s);
             else rule.globs = std::move(s);
           }
         });
  r.require({"id", "name", "content"});
  return rule;
}

Category read_category(const json::Value& v) {
  Category c;
  json::RecordReader r(v, "struct Category");
  r.each({"id", "name", "order"}, [&](std::string_view key, const json::Value& val) {
    if (key == "id") c.id = json::read_string(val);
    else if (key == "name") c.name = json::read_string(val);
    else c.order = json::read_i32(val);
  });
  r.require({"id", "name", "order"});
  return c;
}

std::string_view coding_implementer_name(CodingImplementer implementer) {
  return implementer == CodingImplementer::Agy ? "agy" : "codex";
}

Config default_config() { return Config{}; }

fs::path config_path() { return core::app_data_dir() / "config.json"; }

core::Result<Config> read_config(std::string_view text) {
  core::Result<json::Value> parsed = json::parse(text);
  QUELT_RETURN_IF_ERROR(parsed);
  try {
    return read_config_value(*parsed);
  } catch (const json::ReadError& e) {
    return core::fail(e.what());
  }
}

namespace {

json::ordered_json config_value(const Config& c, SecretForm form) {
  json::ordered_json j = json::ordered_json::object();
  if (!c.trustedLinkDirs.empty()) j["trustedLinkDirs"] = c.trustedLinkDirs;
  if (!c.memoryRoots.empty()) j["memoryRoots"] = write_string_map(c.memoryRoots);
  if (!c.pendingCleanup.empty()) {
    json::ordered_json pending = json::ordered_json::object();
    for (const auto& [key, value] : c.pendingCleanup) {
      pending[key] = json::or_null(value);
    }
    j["pendingCleanup"] = std::move(pending);
  }
  j["projects"] = json::array_of(c.projects, write_project);
  j["rules"] = json::array_of(c.rules, write_rule);
  j["ruleCategories"] = json::array_of(c.ruleCategories, write_category);
  j["titleOverrides"] = write_string_map(c.titleOverrides);
  j["previewUrls"] = write_string_map(c.previewUrls);
  j["settings"] = write_settings(c.settings, form);
  return j;
}

}  // namespace

json::ordered_json config_to_value(const Config& c) { return config_value(c, SecretForm::Masked); }

std::string write_config(const Config& config, bool pretty) {
  const json::ordered_json j = config_value(config, SecretForm::Stored);
  return pretty ? json::to_pretty(j) : json::to_compact(j);
}

Config load_app_config() {
  const fs::path path = config_path();
  Config config;
  std::error_code ec;
  // Only a file that is not there (or a dangling link) is "missing"; anything else that cannot
  // be used counts as broken.
  const bool missing = fs::status(path, ec).type() == fs::file_type::not_found;
  if (!missing) {
    core::Result<std::string> text = core::read_file(path);
    core::Result<Config> read = text ? read_config(*text) : core::Result<Config>(core::fail(text.error()));
    if (read) config = std::move(read.value());
    else mark_broken(path);
  }
  migrate_imagen_providers(config.settings.imagen);
  return config;
}

core::Status save_config_json(const Config& config) {
  std::string text;
  try {
    text = write_config(config, true);
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
  const fs::path path = config_path();
  if (core::Status kept = keep_broken_copy(path); !kept) return kept;
  return core::atomic_write(path, text, 0600);
}

}  // namespace quelt_lib
