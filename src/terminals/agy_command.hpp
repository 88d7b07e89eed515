// The commands of a terminal tab on this machine: agy with its per-start settings file, its
// environment and (through the local model gateway) its model relay, an expert launch expanded
// into agy arguments; and Codex or Claude Code, plain.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account_switch/account_switch_store.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "wrenko/gateway.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::terminals {

inline constexpr std::string_view kExpertMarker = "--quelt-expert=";

// The gateway settings of a start that goes through the local model gateway.
struct GatewayChoice {
  std::string baseUrl;  // normalised
  std::string model;    // the configured model
};

struct AgyStart {
  std::string tabId;
  std::string cwd;
  std::vector<std::string> args;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::string agyPath;
  uint16_t hookPort = 0;
  std::optional<GatewayChoice> gateway;
  std::string colorScheme;
  bool accountLogin = false;
  std::string mcpPoolToken;
};

// Letters, digits and "-" kept; every other character (each non-ASCII one too) becomes "_".
std::string sanitize_tab_id(const std::string& tabId);

// "--model" forced to `modelId`: its value replaced, appended after a trailing "--model", the
// "--model=" form rewritten, or "--model <id>" appended when there is no model option.
std::vector<std::string> force_model_option(std::vector<std::string> args, const std::string& modelId);

// The settings object, keys in byte order.
struct SessionSettings {
  std::string colorScheme;
  std::optional<std::vector<wrenko::WrenkoModel>> gatewayCatalogue;
  std::optional<std::string> statusLineCommand;
  bool strict = false;
};
std::string session_settings_json(const SessionSettings& settings);

// Writes <private temp>/session-settings/<file name>, created exclusively with mode 0600 in a
// folder that only we can write; nothing when any step or check fails.
std::optional<std::string> write_session_settings_file(const std::string& fileName, const std::string& content);

core::Result<uint64_t> build_agy_command(const std::shared_ptr<AppState>& app,
                                         const std::shared_ptr<account_switch::AccountSwitchStore>& store,
                                         AgyStart start);

// "codex" → "Codex", "claude" → "Claude Code".
std::string engine_label(const std::string& engineId);

core::Result<uint64_t> build_external_engine_command(const std::shared_ptr<AppState>& app,
                                                     const std::shared_ptr<account_switch::AccountSwitchStore>& store,
                                                     const std::string& tabId, const std::string& workDir,
                                                     uint16_t cols, uint16_t rows, const std::string& engineId);

}  // namespace quelt_lib::terminals
