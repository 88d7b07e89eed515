/*
 * Decides what a request for a tab runs: an external engine, a continuation on another machine
 * over ssh, or the local agy command. pty_spawn_main picks the path, and admission against the
 * account switch comes before the path's own checks. That admission is an early look;
 * spawn_tab_process judges local agy tabs again under its locks, because the switch may have moved
 * on in between.
 */
#include "terminals/spawn.hpp"

#include <filesystem>

#include "state/app_state.hpp"
#include "core/fs.hpp"
#include "core/lines.hpp"
#include "core/text.hpp"
#include "gitdiff/git.hpp"
#include "terminals/agy_command.hpp"
#include "terminals/pty_control.hpp"
#include "terminals/pty_start.hpp"
#include "agy/cli.hpp"
#include "wrenko/gateway.hpp"

namespace quelt_lib::terminals {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEngineMixed =
    "外部执行引擎仅支持本机普通交互会话，不可与换登、原生回退或远程接续混用。";
constexpr const char* kEngineNoArgs = "外部执行引擎不接受 agy 启动参数。";
constexpr const char* kEngineNeedsProject = "启动外部执行引擎时必须指定已登记项目。";
constexpr const char* kEngineProjectUnknown = "目标项目未在当前工作区登记，已拒绝启动外部执行引擎。";
constexpr const char* kEngineFolderOutside = "工作目录不属于当前已登记项目或其关联 Git Worktree。";
constexpr const char* kLocalTreeDirty = "来源工作区有未提交改动，请先提交并同步。\n";
constexpr const char* kBadHost = "请输入有效的 SSH 主机别名或 user@host。";
constexpr const char* kBadRemoteDir = "请输入 B 环境中的绝对项目路径。";

std::optional<fs::path> canonical_or_none(const std::string& path) {
  auto canon = gitdiff::canonical_work_dir(path);
  if (!canon.ok()) return std::nullopt;
  return *canon;
}

core::Result<uint64_t> remote_continuation(const std::shared_ptr<AppState>& app,
                                           const std::shared_ptr<account_switch::AccountSwitchStore>& store,
                                           const SpawnRequest& req) {
  auto head = gitdiff::git_in_dir(req.cwd, {"rev-parse", "--verify", "HEAD"});
  QUELT_RETURN_IF_ERROR(head);
  // Uncommitted work is not covered by the commit id sent along, so a single row refuses the
  // start. The untracked-files option is explicit so that the user's git configuration cannot hide
  // new files.
  auto status = gitdiff::git_in_dir(req.cwd, {"status", "--porcelain", "--untracked-files=normal"});
  QUELT_RETURN_IF_ERROR(status);
  if (!status->empty()) {
    const std::vector<std::string_view> rows = core::text::split_lines(*status);
    std::string lines;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) lines += '\n';
      lines += rows[i];
    }
    return core::fail(kLocalTreeDirty + lines);
  }
  const std::string localHead(core::text::trim(*head));
  const ContinuationTarget& target = *req.continuation;
  if (!valid_ssh_host(target.host)) return core::fail(kBadHost);
  if (!valid_remote_directory(target.directory)) return core::fail(kBadRemoteDir);

  TabStart tab;
  tab.tabId = req.tabId;
  tab.cwd = req.cwd;
  tab.cols = req.cols;
  tab.rows = req.rows;
  tab.command.program = "ssh";
  // -tt forces a remote terminal although a command is given; an unknown host key fails instead of
  // asking; -- keeps the host from being read as an option.
  tab.command.args = {"-tt", "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=10", "--", target.host,
                      remote_continuation_command(target.directory, localHead)};
  tab.command.cwd = req.cwd;
  tab.command.env.push_back({"TERM", std::string("xterm-256color")});
  // localAgy keeps its default of false, so spawn_tab_process applies neither the switch's gate
  // nor its exit handling.
  tab.ptyGen = pty::next_pty_gen();
  tab.engineLabel = "ssh";
  return spawn_tab_process(app, store, std::move(tab));
}

core::Result<uint64_t> external_engine(const std::shared_ptr<AppState>& app,
                                       const std::shared_ptr<account_switch::AccountSwitchStore>& store,
                                       const SpawnRequest& req, const std::string& engine) {
  if (auto refused = check_spawn_admission(*store, req.tabId, false, false)) return core::fail(*refused);
  // Copied so that the path lookups below, which touch the disk, run without the configuration
  // lock; matched later points into this copy.
  std::vector<std::string> registered;
  {
    std::lock_guard lock(app->config.mu);
    for (const ProjectEntry& p : app->config.value.projects) registered.push_back(p.path);
  }
  if (engine != "codex" && engine != "claude") return core::fail("不支持的执行引擎：" + engine);
  if (req.forceNative || req.accountLogin || req.continuation) return core::fail(kEngineMixed);
  if (!req.args.empty() || !req.start.empty()) return core::fail(kEngineNoArgs);
  const std::string project = req.projectPath ? std::string(core::text::trim(*req.projectPath)) : std::string();
  if (project.empty()) return core::fail(kEngineNeedsProject);

  const std::string key = core::path_key(project);
  const std::optional<fs::path> canon = canonical_or_none(project);
  const std::string* matched = nullptr;
  // The textual key is tried first; the canonical paths then catch a registered folder that is
  // reached through a symlink.
  for (const std::string& p : registered) {
    if (core::path_key(p) == key) {
      matched = &p;
      break;
    }
    if (canon) {
      if (auto other = canonical_or_none(p); other && *other == *canon) {
        matched = &p;
        break;
      }
    }
  }
  if (matched == nullptr) return core::fail(kEngineProjectUnknown);

  auto root = gitdiff::canonical_work_dir(*matched);
  if (!root.ok()) return core::fail("项目目录不可用：" + root.error());
  auto dir = gitdiff::canonical_work_dir(req.cwd);
  if (!dir.ok()) return core::fail("会话工作目录不可用：" + dir.error());
  // Being inside the project is not enough: with the root /p and a worktree /p-fix, these two pass
  // and the canonical folder /p/src is refused. If git fails, listed stays false and the start is
  // refused.
  if (*dir != *root) {
    auto list = gitdiff::git_in_dir(root->string(), {"worktree", "list", "--porcelain"});
    bool listed = false;
    if (list.ok()) {
      size_t start = 0;
      while (!listed && start < list->size()) {
        size_t end = list->find('\n', start);
        if (end == std::string::npos) end = list->size();
        // For "worktree /p-fix" the line is 15 bytes and the path starts at 9, after the prefix. A
        // last line without a break ends at the list's size.
        std::string_view line(list->data() + start, end - start);
        start = end + 1;
        if (!line.starts_with("worktree ")) continue;
        if (auto tree = canonical_or_none(std::string(core::text::trim(line.substr(9))))) listed = *tree == *dir;
      }
    }
    if (!listed) return core::fail(kEngineFolderOutside);
  }
  return build_external_engine_command(app, store, req.tabId, core::text::from_utf8_lossy(dir->native()), req.cols,
                                       req.rows, engine);
}

}  // namespace

// A remote start is stopped just by a vault switch in flight; the gate's other rules concern local
// terminals. The answer can be out of date by the time the process starts, as the lock is released
// on return.
std::optional<std::string> check_spawn_admission(account_switch::AccountSwitchStore& store, const std::string& tabId,
                                                 bool accountLogin, bool remote) {
  std::lock_guard lock(store.mu);
  if (store.state.record && store.state.record->vaultSwitchInFlight) return std::string(kSwitchingAccounts);
  if (remote) return std::nullopt;
  return gate_by_account_switch(store.state, tabId, accountLogin);
}

// A leading dash could pass for an ssh option. The ASCII ranges are spelled out so that the locale
// has no say: "dev@host-1" passes, "host:22" fails on the colon.
bool valid_ssh_host(const std::string& host) {
  if (host.empty() || host.front() == '-') return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '@' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Spaces and quotes are allowed, because remote_continuation_command quotes the path. Control
// characters are not: U+0085, written C2 85, is refused, while the pound sign, C2 A3, lies above
// the range and passes.
bool valid_remote_directory(const std::string& directory) {
  if (directory.empty() || directory.front() != '/') return false;
  for (size_t i = 0; i < directory.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(directory[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are written C2 80 … C2 9F.
    if (c == 0xC2 && i + 1 < directory.size()) {
      const unsigned char next = static_cast<unsigned char>(directory[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// ssh hands the remote shell one string, so the variable parts are quoted to survive that parsing.
// In the script $0 is quelt, $1 the directory and $2 the commit; exec leaves no extra shell
// behind.
std::string remote_continuation_command(const std::string& directory, const std::string& head) {
  using runtime::shell_single_quote;
  return "exec sh -c " + shell_single_quote(REMOTE_CONTINUATION_SCRIPT) + " quelt " + shell_single_quote(directory) +
         " " + shell_single_quote(head);
}

core::Result<uint64_t> pty_spawn_main(const std::shared_ptr<AppState>& app,
                                      const std::shared_ptr<account_switch::AccountSwitchStore>& store,
                                      const std::string& mcpPoolToken, SpawnRequest req) {
  const std::string engine = req.engine ? std::string(core::text::trim(*req.engine)) : std::string();
  // A missing, blank or "agy" engine goes on below; external_engine makes its own admission check.
  if (!engine.empty() && engine != "agy") return external_engine(app, store, req, engine);

  if (auto refused = check_spawn_admission(*store, req.tabId, req.accountLogin, req.continuation.has_value())) {
    return core::fail(*refused);
  }
  std::vector<std::string> launch = req.accountLogin ? std::vector<std::string>{"login"} : req.args;
  if (req.continuation) return remote_continuation(app, store, req);
  if (!req.accountLogin) {
    std::vector<std::string> more = QUELT_TRY(agy_start_args(req.start));
    launch.insert(launch.end(), more.begin(), more.end());
  }
  // A launch argument that opens with this marker is treated like application input, so it is held
  // back during a switch. One match decides, hence the break.
  for (const std::string& arg : launch) {
    if (arg.size() >= 15 && arg.starts_with(kExpertMarker)) {
      if (auto refused = defer_app_input_during_switch(*store, req.tabId)) return core::fail(*refused);
      break;
    }
  }

  AgyStart start;
  {
    std::lock_guard lock(app->config.mu);
    const Settings& settings = app->config.value.settings;
    start.agyPath = settings.agyPath;
    // A native or login start leaves the gateway unset even when the setting is on.
    if (!req.forceNative && !req.accountLogin && settings.wrenko.enabled) {
      start.gateway = GatewayChoice{wrenko::gateway_base_url(settings.wrenko.baseUrl), settings.wrenko.model};
    }
  }
  start.hookPort = app->hookPort.load();
  start.tabId = req.tabId;
  start.cwd = req.cwd;
  start.args = std::move(launch);
  start.cols = req.cols;
  start.rows = req.rows;
  start.colorScheme = req.colorScheme;
  start.accountLogin = req.accountLogin;
  start.mcpPoolToken = mcpPoolToken;
  return build_agy_command(app, store, std::move(start));
}

}  // namespace quelt_lib::terminals
