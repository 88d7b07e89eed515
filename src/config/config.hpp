// `Config`, the whole user configuration kept in config.json: its records, strict reading, the
// file and reply layouts, loading (never fails) and saving (atomic, owner-only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib {

enum class CodingImplementer { Agy, Codex };

// "agy" / "codex".
std::string_view coding_implementer_name(CodingImplementer implementer);

struct ProjectEntry {
  std::string path;  // normalised absolute folder
  std::string name;
  std::optional<CodingImplementer> codingImplementer;
  bool deliveryInSession = false;
};

struct RuleItem {
  std::string id;
  std::string name;
  std::string content;
  std::optional<std::string> categoryId;
  std::string trigger = "always_on";
  std::string description;
  std::string globs;
  uint64_t updatedAt = 0;
};

struct Category {
  std::string id;
  std::string name;
  int32_t order = 0;
};

// Members in file order. A default-constructed record is `default_config()`.
struct Config {
  std::vector<std::string> trustedLinkDirs;
  std::map<std::string, std::string> memoryRoots;                    // project path → memory root
  std::map<std::string, std::optional<std::string>> pendingCleanup;  // project path → value or null
  std::vector<ProjectEntry> projects;
  std::vector<RuleItem> rules;
  std::vector<Category> ruleCategories;
  std::map<std::string, std::string> titleOverrides;  // session id → title
  std::map<std::string, std::string> previewUrls;     // project path → URL
  Settings settings;
};

Config default_config();

// app_data_dir()/"config.json".
std::filesystem::path config_path();

// Strict reading of a whole config.json text: one JSON object, nothing but white space after it,
// every record by its rules. The message is the reader's, with line and column.
core::Result<Config> read_config(std::string_view text);

// One RuleItem or Category by the rules of config.json (defaults filled, unknown keys skipped);
// throws core::json::ReadError, so that a command argument fails in the command layer's words.
RuleItem read_rule(const core::json::Value& v);
Category read_category(const core::json::Value& v);

// The record as stored, as JSON text: pretty (the file: two-space indent, no final line break) or
// compact. Empty `trustedLinkDirs`, `memoryRoots` and `pendingCleanup` are left out.
std::string write_config(const Config& config, bool pretty);

// The reply form, what every command that answers the configuration sends the page: the stored
// layout with every credential masked (SecretForm::Masked).
core::json::ordered_json config_to_value(const Config& config);

// Reads config.json and migrates the image providers. Never fails: a missing or unusable file
// gives the defaults. An unusable file (present but unreadable, not UTF-8, not JSON, wrong form) is
// remembered, so that the first save over it moves it aside instead of destroying it.
Config load_app_config();

// Writes the record to config.json through core::atomic_write with mode 0600. A file that failed
// to load in this process is first renamed to "config.json.broken-<ms>" beside it, with one line on
// standard error. The caller holds the configuration mutex.
core::Status save_config_json(const Config& config);

}  // namespace quelt_lib
