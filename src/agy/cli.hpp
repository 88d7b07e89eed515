// The agent CLIs' executables: the agy locator and runner that every component uses, the paths
// of Codex and Claude Code (pins in cli-engines.json, PATH, the login shell's PATH, common
// folders), version probes, the engine list for the settings page and the API-key variables that
// would pass into the CLIs.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::runtime {

// Bounds on helper children that would otherwise be waited for without end.
inline constexpr std::chrono::seconds kWhichTimeout{10};
inline constexpr std::chrono::seconds kLoginShellTimeout{10};
inline constexpr std::chrono::seconds kAgyRunTimeout{600};
inline constexpr std::chrono::milliseconds kVersionProbeTimeout{3000};

// ---- agy --------------------------------------------------------------------------------------

struct AgyLocation {
  std::string program;            // a path, the bare name "agy", or "cmd.exe"
  std::vector<std::string> args;  // leading arguments; only the cmd.exe form has any
  std::string source;             // "manual", "path", "known" or "fallback"
};

// The agyPath setting when it names a regular file, then `which agy`, then ~/.gemini/bin/agy,
// ~/.local/bin/agy, /opt/homebrew/bin/agy, /usr/local/bin/agy, else "agy". Never fails.
AgyLocation locate_agy_cli(std::string_view agyPath);

// Runs the located agy with `args` and returns its trimmed output (stdout, else stderr), or
// "无法启动 agy: <os error>", agy's own error text, or "执行失败，退出码 <n>".
core::Result<std::string> run_agy_cli(std::string_view agyPath, const std::vector<std::string>& args);

struct AgyPathInfo {
  std::string display;
  std::string source;  // the locator's, or "manual-invalid"
};
AgyPathInfo agy_path_info(std::string_view agyPath);
core::json::ordered_json agy_path_info_json(const AgyPathInfo& info);

// Refused while any terminal runs; "更新完成" for a silent success.
core::Result<std::string> agy_update(std::string_view agyPath, size_t activeSessions);

// '…' with every ' written as '\'' ; for commands that a shell will read.
std::string shell_single_quote(std::string_view text);

// ---- Codex and Claude Code --------------------------------------------------------------------

struct EngineOverrides {
  std::map<std::string, std::string> paths;  // engine id → pinned path
};

std::filesystem::path cli_engines_path();  // app_data_dir()/cli-engines.json
// A missing or unusable file gives no pins.
EngineOverrides read_engine_overrides(const std::filesystem::path& path);

struct ResolvedEngine {
  std::string path;
  std::string label;  // "手动指定", "PATH" or "常见目录"
};
core::Result<ResolvedEngine> resolve_engine(std::string_view id);
core::Result<std::string> resolve_engine_path(std::string_view id);

// `which <name>` (on `pathValue` when given): the first printed line that is an executable file.
std::optional<std::string> which_executable(std::string_view name,
                                            const std::optional<std::string>& pathValue = std::nullopt);

// `<path> --version`, killed after 3 s: the first non-blank line (80 characters at most).
core::Result<std::string> probe_cli_version(const std::string& path);

// Three CliEngineInfo objects: agy, codex, claude.
core::json::ordered_json cli_engines(std::string_view agyPath);

// Pins (or, with a blank path, unpins) the executable of "codex" or "claude".
core::Status cli_set_path(std::string_view id, std::string_view path);

// Which of GEMINI_API_KEY, GOOGLE_API_KEY, GOOGLE_GEMINI_BASE_URL are set (empty counts).
std::vector<std::string> agy_env_conflicts();

}  // namespace quelt_lib::runtime
