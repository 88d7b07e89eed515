/*
 * Translates config.json to a Config and back, and loads and saves it. One record table per struct
 * names the JSON members and serves reading and writing alike. load_app_config falls back to
 * defaults when the file cannot be used and remembers its path; save_config_json moves such a file
 * aside before it writes. That set of paths, guarded by a mutex, is the state the two share.
 */
#include "config/config.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json_fields.hpp"
#include "core/log.hpp"

namespace quelt_lib {

namespace json = core::json;
namespace fs = std::filesystem;

namespace {

// config.json files that failed to load in this process. The next save over one of them moves it
// aside first, so a file the reader refused is never lost to the defaults.
std::mutex g_broken_mu;
// Looked up by exact path, so marking and saving must both use config_path(). It lives in memory
// only; after a restart the next load has to mark the file again.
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
  // The lock is held during the rename, so of two saves at once only the first moves the file; the
  // second finds the mark gone and does not move the newly written one.
  core::Result<std::optional<fs::path>> aside = core::set_aside_bad_file(path, ".broken-");
  if (!aside) return core::fail("无法保留损坏的 config.json: " + aside.error());
  // An empty result means the file had already gone; there is nothing to report, and the mark is
  // dropped all the same.
  if (*aside) core::log_line("config.json 无法读取，已另存为 %s", (*aside)->c_str());
  g_broken_files.erase(it);
  return {};
}


constexpr json::Presence kRequired = json::Presence::Required;
constexpr json::Presence kOmitted = json::Presence::Omitted;

CodingImplementer read_implementer(const json::Value& v) {
  const std::string name = json::read_variant(v, {"agy", "codex"}, "enum CodingImplementer");
  // Every name but "agy" becomes Codex here, so a third implementer needs a case of its own in
  // this line and in coding_implementer_name.
  return name == "agy" ? CodingImplementer::Agy : CodingImplementer::Codex;
}

const json::Record<ProjectEntry> kProject{
    "struct ProjectEntry",
    {
        json::field<&ProjectEntry::path>("path", kRequired),
        json::field<&ProjectEntry::name>("name", kRequired),
        json::field<&ProjectEntry::codingImplementer,
                    json::Nullable<json::Via<read_implementer, coding_implementer_name>>>("codingImplementer", kOmitted),
        json::field<&ProjectEntry::deliveryInSession>("deliveryInSession", kOmitted),
    }};

const json::Record<RuleItem> kRule{"struct RuleItem",
                                   {
                                       json::field<&RuleItem::id>("id", kRequired),
                                       json::field<&RuleItem::name>("name", kRequired),
                                       json::field<&RuleItem::content>("content", kRequired),
                                       json::field<&RuleItem::categoryId>("categoryId"),
                                       json::field<&RuleItem::trigger>("trigger"),
                                       json::field<&RuleItem::description>("description"),
                                       json::field<&RuleItem::globs>("globs"),
                                       json::field<&RuleItem::updatedAt>("updatedAt"),
                                   }};

const json::Record<Category> kCategory{"struct Category",
                                       {
                                           json::field<&Category::id>("id", kRequired),
                                           json::field<&Category::name>("name", kRequired),
                                           json::field<&Category::order>("order", kRequired),
                                       }};

// The settings write their credentials in the form asked for.
struct SettingsCodec {
  static Settings read(const json::Value& v) { return read_settings(v); }
  static json::ordered_json write(const Settings& s, SecretForm form) { return write_settings(s, form); }
};

// A repeated key inside a map is no error: the later member wins.
const json::Record<Config, SecretForm> kConfig{
    "struct Config",
    {
        json::field<&Config::trustedLinkDirs>("trustedLinkDirs", kOmitted),
        json::field<&Config::memoryRoots>("memoryRoots", kOmitted),
        json::field<&Config::pendingCleanup>("pendingCleanup", kOmitted),
        json::field<&Config::projects, json::ListOf<json::RecordOf<kProject>>>("projects"),
        json::field<&Config::rules, json::ListOf<json::RecordOf<kRule>>>("rules"),
        json::field<&Config::ruleCategories, json::ListOf<json::RecordOf<kCategory>>>("ruleCategories"),
        json::field<&Config::titleOverrides>("titleOverrides"),
        json::field<&Config::previewUrls>("previewUrls"),
        json::field<&Config::settings, SettingsCodec>("settings"),
    }};

}  // namespace

// Nothing is caught here: a json::ReadError from the record reaches the caller, unlike in
// read_config.
RuleItem read_rule(const json::Value& v) { return kRule.read(v); }
Category read_category(const json::Value& v) { return kCategory.read(v); }

std::string_view coding_implementer_name(CodingImplementer implementer) {
  return implementer == CodingImplementer::Agy ? "agy" : "codex";
}

Config default_config() { return Config{}; }

fs::path config_path() { return core::app_data_dir() / "config.json"; }

// Bad syntax comes back from the parser as a result, while a wrong shape is thrown by the records;
// both leave here as an ordinary error.
core::Result<Config> read_config(std::string_view text) {
  core::Result<json::Value> parsed = json::parse(text);
  QUELT_RETURN_IF_ERROR(parsed);
  try {
    return kConfig.read(*parsed);
  } catch (const json::ReadError& e) {
    return core::fail(e.what());
  }
}

// Credentials are written in the Masked form, whereas write_config uses Stored, so this value is
// not the one to put on disk.
json::ordered_json config_to_value(const Config& c) { return kConfig.write(c, SecretForm::Masked); }

std::string write_config(const Config& config, bool pretty) {
  const json::ordered_json j = kConfig.write(config, SecretForm::Stored);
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
    // Joins both failures, unreadable and unparsable, into one result, so either leads to the
    // mark.
    core::Result<Config> read = text ? read_config(*text) : core::Result<Config>(core::fail(text.error()));
    // Assigned only after a complete read; a file with one bad member gives the full defaults,
    // never a mixture.
    if (read) config = std::move(read.value());
    else mark_broken(path);
  }
  // Applied to the defaults as well as to a loaded file. The change stays in memory until
  // something saves the config.
  migrate_imagen_providers(config.settings.imagen);
  return config;
}

core::Status save_config_json(const Config& config) {
  std::string text;
  try {
    // The text is made first, so a failure here leaves the file on disk and any broken mark
    // untouched.
    text = write_config(config, true);
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
  const fs::path path = config_path();
  // Has to come before the write, which would replace the refused file. If the file cannot be
  // moved aside, nothing is written.
  if (core::Status kept = keep_broken_copy(path); !kept) return kept;
  // Mode 0600 limits the file to its owner, as it holds the credentials in their stored form.
  return core::atomic_write(path, text, 0600);
}

}  // namespace quelt_lib
