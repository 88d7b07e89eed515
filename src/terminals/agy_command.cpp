/*
 * Prepares the process of a terminal tab and hands it to spawn_tab_process. build_agy_command
 * expands an expert marker, scans the arguments, settles the gateway model, writes a settings file
 * for this start, and then puts program, arguments and environment together; the order matters,
 * since later steps use what earlier ones found. One generation number ties the settings file, the
 * status line command, the environment and the tab to each other. build_external_engine_command is
 * the plain path, with no arguments, settings file or gateway.
 */
#include "terminals/agy_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "agents/experts.hpp"
#include "core/exclusive_file.hpp"
#include "core/fd_io.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "terminals/model_relay.hpp"
#include "terminals/pty_start.hpp"
#include "agy/cli.hpp"

namespace quelt_lib::terminals {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExpertMixed = "专家不能与其他启动参数混用";
constexpr const char* kExpertBadMarker = "专家标识无效";
constexpr const char* kExpertChanged = "专家已更新，请重新选择";
constexpr const char* kStrictNeedsSettings = "无法应用专家逐项审批配置";

bool is_expert_marker(const std::string& arg) { return arg.size() >= 15 && arg.starts_with(kExpertMarker); }

struct ScannedArgs {
  bool hasSettings = false;
  std::optional<std::optional<std::string>> modelOption;  // present; its value (none: "--model" last)
  std::optional<std::string> resumed;
};

// For model and resume the first usable occurrence wins, whereas a settings option counts wherever
// it stands. force_model_option also changes the first model option, so the value read here is the
// one it replaces.
ScannedArgs scan_launch_args(const std::vector<std::string>& args) {
  ScannedArgs scan;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--settings" || a.starts_with("--settings=")) scan.hasSettings = true;
    if (!scan.modelOption) {
      if (a == "--model") {
        // Sets the outer optional either way; a trailing "--model" leaves the inner one empty, and
        // the configured model is then used.
        scan.modelOption = i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
      } else if (a.starts_with("--model=")) {
        scan.modelOption = std::optional<std::string>(a.substr(8));
      }
    }
    if (!scan.resumed) {
      if (a == "--resume" && i + 1 < args.size()) {
        scan.resumed = args[i + 1];
      } else if (a.starts_with("--resume=")) {
        scan.resumed = a.substr(9);
      }
    }
  }
  return scan;
}

std::optional<std::string> own_executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return core::text::from_utf8_lossy(exe.native());
}

// The folder must be ours alone: a real folder, owned by us, with no group or other access.
int open_private_folder(const fs::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  // O_NOFOLLOW refuses a symbolic link in the folder's place, and the checks below use the
  // descriptor, so they apply to the very folder the caller goes on to use. The caller closes it.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  // A foreign owner is refused, while loose access is repaired: mode 0755 has 055 in the group and
  // other bits and is set to 0700.
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The result goes unquoted into the status line command and into a file name, so nothing beyond
// letters, digits, "-" and "_" may get through.
std::string sanitize_tab_id(const std::string& tabId) {
  std::string out;
  for (size_t i = 0; i < tabId.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(tabId[i]);
    // Bytes of the form 10xxxxxx continue a UTF-8 character. "é" is C3 A9, so C3 gives "_" and A9
    // is skipped: one mark for one character.
    if ((c & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += kept ? static_cast<char>(c) : '_';
  }
  return out;
}

std::vector<std::string> force_model_option(std::vector<std::string> args, const std::string& modelId) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--model") {
      if (i + 1 < args.size()) {
        args[i + 1] = modelId;
      } else {
        args.push_back(modelId);
      }
      return args;
    }
    if (args[i].starts_with("--model=")) {
      args[i] = "--model=" + modelId;
      return args;
    }
  }
  args.push_back("--model");
  args.push_back(modelId);
  return args;
}

std::string session_settings_json(const SessionSettings& s) {
  // Written with every key in byte order.
  core::json::ordered_json doc = core::json::ordered_json::object();
  // Any scheme other than "light", the empty one included, becomes "dark".
  doc["colorScheme"] = s.colorScheme == "light" ? "light" : "dark";
  if (s.gatewayCatalogue) {
    doc["customModelsConfig"] = wrenko::gateway_custom_models(*s.gatewayCatalogue);
    doc["modelProvider"] = "gemini";
  }
  if (s.statusLineCommand) {
    doc["statusLine"] = {{"command", *s.statusLineCommand}, {"enabled", true}, {"stack_with_default", true},
                         {"type", "command"}};
  }
  if (s.strict) doc["toolPermission"] = "strict";
  return core::json::to_compact(core::json::sorted_keys(doc));
}

std::optional<std::string> write_session_settings_file(const std::string& fileName, const std::string& content) {
  auto temp = core::private_temp_dir();
  if (!temp.ok()) return std::nullopt;
  const fs::path dir = *temp / "session-settings";
  int dirfd = open_private_folder(dir);
  if (dirfd < 0) return std::nullopt;
  // Only we can create entries here, so a file of that name is a leftover of an earlier process.
  unlinkat(dirfd, fileName.c_str(), 0);
  // release() gives up automatic closing, so the descriptor is closed by hand below. If the
  // leftover could not be removed, exclusive creation fails here.
  int fd = core::create_exclusive_file_at(dirfd, fileName.c_str()).release();
  close(dirfd);
  if (fd < 0) return std::nullopt;
  bool ok = core::write_all(fd, content) == 0;
  // close can report a write error that came late, so its failure also counts and the file is
  // removed.
  if (close(fd) != 0) ok = false;
  const fs::path path = dir / fileName;
  if (!ok) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return std::nullopt;
  }
  return path.string();
}

core::Result<uint64_t> build_agy_command(const std::shared_ptr<AppState>& app,
                                         const std::shared_ptr<account_switch::AccountSwitchStore>& store,
                                         AgyStart start) {
  std::vector<std::string> launch = std::move(start.args);
  std::string workDir = start.cwd;
  bool strict = false;
  if (auto marker = std::find_if(launch.begin(), launch.end(), is_expert_marker); marker != launch.end()) {
    if (start.accountLogin || launch.size() > 1) return core::fail(kExpertMixed);
    const std::string rest = marker->substr(kExpertMarker.size());
    // Splits at the first colon: "ab:7" means id "ab" and revision "7".
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) return core::fail(kExpertBadMarker);
    auto preset = agents::find_expert_preset(start.cwd, rest.substr(0, colon));
    QUELT_RETURN_IF_ERROR(preset);
    // The marker carries the revision that was chosen; a different one now means the preset has
    // changed, and the user has to choose again.
    if (rest.substr(colon + 1) != preset->revision) return core::fail(kExpertChanged);
    launch.clear();
    if (preset->permission == "plan") launch.insert(launch.end(), {"--mode", "plan"});
    if (!preset->model.empty()) launch.insert(launch.end(), {"--model", preset->model});
    launch.insert(launch.end(), {"--prompt-interactive", agents::expert_preamble(*preset)});
    strict = preset->permission == "strict";
    workDir = preset->workingDir;
  }

  // Taken before anything is built, since the settings file name, the status line command and the
  // environment all carry it.
  const uint64_t ptyGen = pty::next_pty_gen();
  const runtime::AgyLocation location = runtime::locate_agy_cli(start.agyPath);
  const ScannedArgs scan = scan_launch_args(launch);

  std::optional<std::vector<wrenko::WrenkoModel>> catalogue;
  std::optional<std::string> modelId;
  std::optional<pty::RelayHandle> relay;
  // A settings option among the arguments switches off the gateway part as a whole: no model is
  // forced and no key or base URL is set.
  if (start.gateway && !scan.hasSettings) {
    const std::string wanted =
        scan.modelOption && scan.modelOption->has_value() ? **scan.modelOption : start.gateway->model;
    auto models = wrenko::fetch_gateway_models(start.gateway->baseUrl);
    if (!models.ok()) {
      // When the catalogue cannot be fetched, a model named with the gateway prefix stops the
      // start. Any other goes on without the gateway, as does one that the catalogue cannot
      // resolve.
      if (core::text::trim(wanted).starts_with(wrenko::kGatewayModelPrefix)) return core::fail(models.error());
    } else if (auto id = wrenko::resolve_gateway_model(wanted, *models)) {
      modelId = *id;
      catalogue = std::move(*models);
      relay = start_session_model_relay(start.gateway->baseUrl, *catalogue);
    }
  }

  const std::string sanitized = sanitize_tab_id(start.tabId);
  std::optional<std::string> settingsPath;
  if (!start.accountLogin && !scan.hasSettings) {
    SessionSettings settings;
    settings.colorScheme = start.colorScheme;
    settings.gatewayCatalogue = catalogue;
    settings.strict = strict;
    bool writable = true;
    if (start.hookPort != 0) {
      if (std::optional<std::string> exe = own_executable_path()) {
        settings.statusLineCommand = runtime::shell_single_quote(*exe) + " --statusline-relay --port " +
                                     std::to_string(start.hookPort) + " --tab " + sanitized + " --gen " +
                                     std::to_string(ptyGen);
      } else {
        // Gives up the whole file, not just the status line, when the program's own path is
        // unknown.
        writable = false;
      }
    }
    if (writable) {
      settingsPath = write_session_settings_file(sanitized + "-" + std::to_string(ptyGen) + ".json",
                                                 session_settings_json(settings));
    }
  }
  // Strict approval is passed on through the settings file alone, so such an expert must not start
  // without it.
  if (strict && !settingsPath) return core::fail(kStrictNeedsSettings);  // `relay` stops as it goes

  pty::PtyCommand command;
  command.program = location.program;
  command.args = location.args;
  if (settingsPath) command.args.insert(command.args.end(), {"--settings", *settingsPath});
  if (modelId) launch = force_model_option(std::move(launch), *modelId);
  command.args.insert(command.args.end(), launch.begin(), launch.end());
  command.cwd = workDir;
  if (modelId) {
    command.env.push_back({"GEMINI_API_KEY", std::string(wrenko::kGatewayPlaceholderKey)});
    // The relay is preferred; without one, agy is pointed at the gateway directly.
    command.env.push_back({"GOOGLE_GEMINI_BASE_URL", relay ? relay->address() : start.gateway->baseUrl});
  }
  if (start.accountLogin) {
    for (const char* name : {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL"}) {
      command.env.push_back({name, std::nullopt});
    }
  }
  const std::string hookToken = core::uuid_v4();
  command.env.push_back({"TERM", std::string("xterm-256color")});
  command.env.push_back({"QUELT_TAB_ID", start.tabId});
  command.env.push_back({"QUELT_PTY_GEN", std::to_string(ptyGen)});
  // Port 0 means no hook: neither port nor pool token is passed, and the settings file has no
  // status line. The engineering token is set regardless.
  if (start.hookPort != 0) {
    command.env.push_back({"QUELT_HOOK_PORT", std::to_string(start.hookPort)});
    command.env.push_back({"QUELT_MCP_POOL_TOKEN", start.mcpPoolToken});
  }
  command.env.push_back({"QUELT_ENGINEERING_HOOK_TOKEN", hookToken});

  TabStart tab;
  tab.tabId = start.tabId;
  tab.cwd = workDir;
  tab.cols = start.cols;
  tab.rows = start.rows;
  tab.command = std::move(command);
  tab.ptyGen = ptyGen;
  tab.localAgy = true;
  tab.loginTerminal = start.accountLogin;
  tab.relay = std::move(relay);
  // A copy, because the path is needed again below if the start fails; the relay, by contrast,
  // moves into the tab.
  tab.settingsPath = settingsPath;
  tab.hookToken = hookToken;
  tab.resumedSessionId = scan.resumed;
  tab.engineLabel = "agy";
  auto started = spawn_tab_process(app, store, std::move(tab));
  // A start that never became a session leaves no settings file behind.
  if (!started.ok() && settingsPath) {
    std::error_code ignored;
    fs::remove(*settingsPath, ignored);
  }
  return started;
}

// Does not check the id: anything but "codex" gets the Claude label.
std::string engine_label(const std::string& engineId) { return engineId == "codex" ? "Codex" : "Claude Code"; }

core::Result<uint64_t> build_external_engine_command(const std::shared_ptr<AppState>& app,
                                                     const std::shared_ptr<account_switch::AccountSwitchStore>& store,
                                                     const std::string& tabId, const std::string& workDir,
                                                     uint16_t cols, uint16_t rows, const std::string& engineId) {
  const std::string label = engine_label(engineId);
  auto path = runtime::resolve_engine_path(engineId);
  QUELT_RETURN_IF_ERROR(path);
  TabStart tab;
  tab.tabId = tabId;
  tab.cwd = workDir;
  tab.cols = cols;
  tab.rows = rows;
  tab.command.program = core::text::from_utf8_lossy(*path);
  tab.command.cwd = workDir;
  tab.command.env.push_back({"TERM", std::string("xterm-256color")});
  // Keeps Claude Code from updating itself while it runs in the tab.
  if (engineId == "claude") tab.command.env.push_back({"DISABLE_AUTOUPDATER", std::string("1")});
  // Taken after the path is resolved, so a program that cannot be found uses up no number.
  tab.ptyGen = pty::next_pty_gen();
  tab.engineLabel = label;
  return spawn_tab_process(app, store, std::move(tab));
}

}  // namespace quelt_lib::terminals
