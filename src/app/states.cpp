/*
 * Settles the process environment, clears out what dead processes left on disk and fills the
 * registry of shared state objects. The deciding functions take their facts as arguments, while
 * thin callers such as choose_devtools_port and settle_session_bus read the environment and apply
 * the answer. Those two write with setenv, which must not run while another thread reads the
 * environment, and register_states starts a thread, so they belong before it. Image tasks take two
 * steps: register_states only loads them, and fail_interrupted_imagen_tasks later marks and saves
 * them through the same ImagenState.
 */
#include "app/states.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "account_switch/account_switch_store.hpp"
#include "agent_state/agent_state_store.hpp"
#include "state/app_state.hpp"
#include "app/quit.hpp"
#include "state/state_registry.hpp"
#include "codex/codex_runs.hpp"
#include "agy/paths.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/loopback.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/engineering.hpp"
#include "notify/notify_cooldowns.hpp"
#include "imagen/imagen_state.hpp"
#include "index/index_state.hpp"
#include "index/mcp_pool.hpp"
#include "index/scan.hpp"
#include "mobile/mobile_state.hpp"
#include "preview/preview_state.hpp"
#include "tunnel/tunnel_state.hpp"
#include "vault/vault_state.hpp"
#include "watch/watch.hpp"

namespace quelt_lib {

namespace {

// A loopback connect is taken or refused at once; the limit only bounds a listener whose backlog
// is full.
constexpr std::chrono::milliseconds kPortProbeLimit{2000};

// The word right after the option: white space skipped, then the ASCII run that could be a
// number. It counts only when white space or the end follows it, so "9333x" is no number.
std::optional<uint16_t> port_after_option(std::string_view value) {
  // The find is not checked here, so the value must contain the option; settle_devtools_env makes
  // sure of that first. When the option occurs twice, the first one counts.
  size_t at = value.find(kDevtoolsOption);
  std::string_view rest = core::text::trim_start(value.substr(at + std::string_view(kDevtoolsOption).size()));
  size_t i = 0;
  if (i < rest.size() && rest[i] == '+') ++i;
  const size_t digits_from = i;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  if (i == digits_from) return std::nullopt;
  std::string_view after = rest.substr(i);
  // Trimming shortens the remainder only if it starts with white space, so an equal size means a
  // character is glued to the digits. For "9333 --foo" the remainder " --foo" gets shorter and
  // 9333 stands.
  if (!after.empty() && core::text::trim_start(after).size() == after.size()) return std::nullopt;
  uint32_t n = 0;
  for (size_t k = digits_from; k < i; ++k) {
    n = n * 10 + static_cast<uint32_t>(rest[k] - '0');
    // Checking after each digit also keeps n from overflowing: it is at most 65535 before a step,
    // so the largest intermediate value is 655359. Leading zeros do no harm, however many there
    // are.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(n);
}

template <class T>
void must_manage(StateRegistry& registry, std::shared_ptr<T> object) {
  // Each type is registered once at start; a second registration is a wiring fault, not a
  // condition of the run, so it is only noted.
  if (!registry.manage(std::move(object))) core::log_line("状态对象重复登记");
}

}  // namespace

// ---- DevTools port -----------------------------------------------------------------------------

PortProbe probe_port(uint16_t port) {
  // The connect decides first: a port that answers is reported at once, and the bind test runs
  // only for a silent one.
  if (core::loopback_port_answers(port, kPortProbeLimit)) return PortProbe::Answers;
  return core::loopback_port_bindable(port) ? PortProbe::Bindable : PortProbe::Unbindable;
}

uint16_t pick_devtools_port(const std::function<PortProbe(uint16_t)>& probe) {
  // The counter is wider than a port so that the loop would still end with a last port of 65535,
  // where a uint16_t would wrap to 0.
  for (uint32_t p = kDevtoolsFirstPort; p <= kDevtoolsLastPort; ++p) {
    if (probe(static_cast<uint16_t>(p)) == PortProbe::Bindable) return static_cast<uint16_t>(p);
  }
  // The caller cannot tell this fallback from a port that was found Bindable.
  return kDevtoolsFirstPort;
}

// With a probed port of 9300, "--foo" becomes "--foo --remote-debugging-port=9300" and the port is
// 9300. "--remote-debugging-port=9400" gives port 9400 and no new value.
DevtoolsSetting settle_devtools_env(uint16_t probedPort, const char* envValue) {
  const std::string option = kDevtoolsOption + std::to_string(probedPort);
  if (envValue == nullptr || !core::text::is_valid_utf8(envValue)) return {probedPort, option};
  std::string_view value(envValue);
  if (value.find(kDevtoolsOption) == std::string_view::npos) {
    return {probedPort, std::string(value) + " " + option};
  }
  return {port_after_option(value).value_or(probedPort), std::nullopt};
}

uint16_t choose_devtools_port() {
  uint16_t probed = pick_devtools_port(probe_port);
  DevtoolsSetting setting = settle_devtools_env(probed, std::getenv(kDevtoolsEnvVar));
  // The variable may already hold other options, hence the overwrite flag. The new value is a
  // string of its own, so replacing the storage that getenv pointed into does not affect it.
  if (setting.newValue) ::setenv(kDevtoolsEnvVar, setting.newValue->c_str(), 1);
  return setting.port;
}

// ---- Session bus ---------------------------------------------------------------------------------

std::optional<std::string> session_bus_stand_in(const SessionBusFacts& facts) {
  // Each of these facts alone is enough to leave the environment untouched. An empty variable
  // counts as unset. If none holds, a runtimeDir of "/run/user/1000" gives
  // "unix:path=/run/user/1000/bus".
  if ((facts.address != nullptr && *facts.address != '\0') || facts.runtimeDir == nullptr ||
      *facts.runtimeDir == '\0' || facts.socketThere || facts.canAutolaunch) {
    return std::nullopt;
  }
  return "unix:path=" + (std::filesystem::path(facts.runtimeDir) / "bus").string();
}

void settle_session_bus() {
  SessionBusFacts facts;
  facts.address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  facts.runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The null test must come first because a path cannot be built from a null pointer. With the
  // error code, exists does not throw on a failed lookup but counts the socket as absent.
  facts.socketThere = facts.runtimeDir != nullptr && std::filesystem::exists(std::filesystem::path(facts.runtimeDir) / "bus", ec);
  facts.canAutolaunch = core::find_in_path("dbus-launch").has_value();
  if (std::optional<std::string> address = session_bus_stand_in(facts)) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  }
}

// ---- Image tasks -------------------------------------------------------------------------------

bool mark_interrupted_imagen_tasks(std::vector<imagen::ImagenTask>& tasks, uint64_t nowMs) {
  bool changed = false;
  for (imagen::ImagenTask& task : tasks) {
    // Tasks in any other status keep their error and finish time. A task marked here no longer
    // matches, so a second pass over the same list changes nothing and returns false.
    if (task.status != imagen::kStatusQueued && task.status != imagen::kStatusRunning) continue;
    task.status = imagen::kStatusFailed;
    task.error = kImagenInterrupted;
    task.finishedAt = nowMs;
    changed = true;
  }
  return changed;
}

std::shared_ptr<imagen::ImagenState> load_imagen_state() {
  auto state = std::make_shared<imagen::ImagenState>();
  // A failed read leaves the list empty without a message; fail_interrupted_imagen_tasks takes the
  // empty list as its cue to look at the file again. No lock is needed, as nobody else holds the
  // state yet.
  if (auto tasks = imagen::read_imagen_tasks(imagen::imagen_tasks_path())) state->tasks = std::move(*tasks);
  return state;
}

void fail_interrupted_imagen_tasks(imagen::ImagenState& state) {
  bool changed;
  bool empty;
  {
    // The lock covers only the marking and the emptiness test; the file work below runs after it
    // is released.
    std::lock_guard lock(state.mu);
    changed = mark_interrupted_imagen_tasks(state.tasks, core::now_ms());
    empty = state.tasks.empty();
  }
  if (empty) {
    const std::filesystem::path path = imagen::imagen_tasks_path();
    // An empty list may come from a file that holds no tasks or from one that could not be read.
    // Reading again tells them apart, and only a failed read sets the file aside.
    if (auto read = imagen::read_imagen_tasks(path); !read) {
      auto aside = core::set_aside_bad_file(path, ".bad-");
      if (aside) {
        if (*aside) core::log_line("图片任务文件无法读取（%s），已另存为 %s", read.error().c_str(), (*aside)->c_str());
      } else {
        core::log_line("图片任务文件无法读取（%s），另存失败: %s", read.error().c_str(), aside.error().c_str());
      }
    }
  }
  // An empty list has nothing to mark, so a call that set the file aside does not also save.
  if (changed) (void)imagen::save_imagen_tasks(state);
}

// ---- Data folder ---------------------------------------------------------------------------------

namespace {

// Links are not followed: a linked folder is someone else's, and a cycle would never end.
void remove_stale_temporaries_below(const std::filesystem::path& dir, int depth) {
  (void)core::remove_stale_temporaries(dir);
  // The folder itself is cleaned before this test: depth 0 means this folder alone, depth 1 adds
  // its direct subfolders.
  if (depth == 0) return;
  std::error_code ec;
  // A missing or unreadable folder sets ec and ends the walk quietly. A successful increment
  // clears ec, so an entry whose status check failed is skipped without stopping the rest.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // is_directory follows links, so a link to a folder passes it and needs the separate symlink
    // test.
    if (it->is_directory(ec) && !it->is_symlink(ec)) remove_stale_temporaries_below(it->path(), depth - 1);
  }
}

}  // namespace

void prepare_data_folder() {
  if (core::Status ready = core::prepare_app_data_dir(); !ready) core::log_line("%s", ready.error().c_str());
  remove_stale_temporaries_below(core::app_data_dir(), 1);
  (void)index::remove_stale_scan_files(core::app_data_dir() / "index");
}

void remove_stale_save_temporaries(const Config& config) {
  // config/skills/.disabled/<name>/SKILL.md is the deepest save there.
  if (core::home_dir()) remove_stale_temporaries_below(core::agy_paths::gemini_home_dir() / "config", 3);
  for (const ProjectEntry& project : config.projects) {
    // An empty path would make ".agents" relative to the working directory, and the removal would
    // run there.
    if (project.path.empty()) continue;
    const std::filesystem::path root(project.path);
    remove_stale_temporaries_below(root, 0);  // AGENTS.md
    remove_stale_temporaries_below(root / ".agents", 3);
  }
}

// ---- State objects -----------------------------------------------------------------------------

core::Status register_states(StateRegistry& registry, Config config, uint16_t cdpPort) {
  // Read before the next line moves config away.
  const uint16_t hookPort = config.settings.hookPort;
  must_manage(registry, std::make_shared<AppState>(std::move(config)));
  must_manage(registry, std::make_shared<QuitState>());
  must_manage(registry, std::make_shared<codex::CodexRuns>());
  must_manage(registry, account_switch::make_account_switch_store(core::app_data_dir(),
                                                                  core::home_dir()));
  must_manage(registry, std::make_shared<engineering::Engineering>());
  must_manage(registry, std::make_shared<engineering::delivery::Delivery>());
  must_manage(registry, std::make_shared<agent_state::AgentStateStore>());
  must_manage(registry, std::make_shared<hooks::NotifyCooldowns>());
  must_manage(registry, std::make_shared<watch::WatchState>());

  // The thread gets the receiving end and IndexState the sending end, so jobs sent through the
  // state object reach run_indexer.
  index::JobChannel channel = index::make_job_channel();
  auto status = std::make_shared<index::StatusTable>();
  // Made before the thread, which evicts deleted indexes from it; registered right after IndexState.
  std::shared_ptr<index::mcp_pool::McpPool> pool = index::mcp_pool::mcp_pool_new();
  // The thread is detached and nobody joins it, so the lambda holds shared pointers of its own
  // that keep the status table and the pool alive. It is mutable because the receiver is moved out
  // of the capture.
  core::Status indexer = core::spawn_named_detached(
      kIndexerThreadName, [receiver = channel.receiver, status, pool]() mutable {
        index::run_indexer(std::move(receiver), status, pool);
      });
  // The objects registered above stay in the registry when this fails.
  if (!indexer) return core::fail(std::string(kIndexerThreadFailed) + ": " + indexer.error());
  must_manage(registry, std::make_shared<index::IndexState>(channel.sender, status));

  must_manage(registry, pool);
  must_manage(registry, std::make_shared<mobile::MobileState>());
  must_manage(registry, std::make_shared<tunnel::TunnelState>());
  // Unfinished tasks go in with the status they had in the file; nothing is marked or written
  // here.
  must_manage(registry, load_imagen_state());
  auto vault = std::make_shared<vault::VaultState>();
  vault->vault = vault::open_vault_db();
  must_manage(registry, vault);
  auto preview = std::make_shared<preview::PreviewState>();
  // Both ports are set before registration, so whoever gets the object from the registry finds
  // them filled in.
  preview->cdpPort = cdpPort;
  preview->hookPort = hookPort;
  must_manage(registry, preview);
  return {};
}

}  // namespace quelt_lib
