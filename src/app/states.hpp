// What the desktop start does before the window exists: the data folder, the DevTools port, the
// image tasks a previous process left unfinished, and the sixteen state objects in their fixed
// order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib {

struct Config;
class StateRegistry;
namespace imagen {
struct ImagenState;
struct ImagenTask;
}

inline constexpr const char* kDevtoolsEnvVar = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr const char* kDevtoolsOption = "--remote-debugging-port=";
inline constexpr const char* kIndexerThreadName = "quelt-indexer";
inline constexpr const char* kIndexerThreadFailed = "启动索引线程失败";
inline constexpr const char* kImagenInterrupted = "应用重启导致生成中断";

// ---- DevTools port ---------------------------------------------------------------------------

// What probing one port of 127.0.0.1 found.
enum class PortProbe {
  Answers,     // a connection was accepted: someone serves there
  Bindable,    // nobody answered and a listener could be bound (and was closed again)
  Unbindable,  // nobody answered, yet no listener could be bound
};

PortProbe probe_port(uint16_t port);

// The first Bindable port of the range, else kDevtoolsFirstPort.
uint16_t pick_devtools_port(const std::function<PortProbe(uint16_t)>& probe);

struct DevtoolsSetting {
  uint16_t port = 0;
  std::optional<std::string> newValue;  // the variable's new value; nullopt: leave it as it is
};

// The environment rule: absent or not UTF-8 → the option alone; holding the option → unchanged,
// and a number right after it (white space skipped, "+" allowed, ≤ 65535) replaces the probed
// port; any other value → that value, one space, the option.
DevtoolsSetting settle_devtools_env(uint16_t probedPort, const char* envValue);

// Probes the range, settles the variable in this process's environment, returns the port.
uint16_t choose_devtools_port();

// ---- Session bus -----------------------------------------------------------------------------

struct SessionBusFacts {
  const char* address = nullptr;     // DBUS_SESSION_BUS_ADDRESS
  const char* runtimeDir = nullptr;  // XDG_RUNTIME_DIR
  bool socketThere = false;          // <runtimeDir>/bus exists
  bool canAutolaunch = false;        // dbus-launch is on PATH
};

// Without an address GLib, GTK and WebKit each try to start a session bus through dbus-launch,
// one child process per try. Where none can start (no address, no bus socket at the usual place,
// no dbus-launch), the usual place is named as the address so the tries end at once; nullopt
// leaves the environment as it is.
std::optional<std::string> session_bus_stand_in(const SessionBusFacts& facts);

// Sets the stand-in in this process's environment, before the window layer starts.
void settle_session_bus();

// ---- Image tasks -----------------------------------------------------------------------------

// Tasks left "queued" or "running" become "failed" with kImagenInterrupted and finishedAt = now.
// True when any task changed.
bool mark_interrupted_imagen_tasks(std::vector<imagen::ImagenTask>& tasks, uint64_t nowMs);

// Reads `imagen/tasks.json` (missing or unreadable: no tasks) into the image state.
std::shared_ptr<imagen::ImagenState> load_imagen_state();

// Marks the interrupted tasks of the state and saves the list at once when a task changed,
// ignoring the outcome. An empty store over a file that does not read is the file's history
// lost: the file is renamed to `tasks.json.bad-<ms>` first, so no save overwrites it. Run by the
// first instance's setup only: a second launch, which hands its arguments over and ends, must not
// touch the file of the running instance.
void fail_interrupted_imagen_tasks(imagen::ImagenState& state);

// ---- Data folder -------------------------------------------------------------------------------

// Before anything is read or written there: the data folder made (or put back to) 0700, the
// temporaries that a killed process left in it and its direct subfolders removed, and so are the
// scratch databases of index scans that died with their process. Problems are written to standard
// error; the start goes on.
void prepare_data_folder();

// The same removal where our saves write outside the data folder: the agent CLI's configuration
// folder (hooks, MCP servers, skills, agents) and every registered project's root and .agents
// folder, each with its subfolders to the depth those saves reach. Only names of our temporaries
// whose writer is gone are touched.
void remove_stale_save_temporaries(const Config& config);

// ---- State objects ---------------------------------------------------------------------------

// Registers AppState … WatchState, starts "quelt-indexer", registers IndexState … TunnelState,
// marks interrupted image tasks, then ImagenState, VaultState and PreviewState. Fails only when the
// indexer thread cannot start ("启动索引线程失败: <error>"); nothing after it is registered then.
core::Status register_states(StateRegistry& registry, Config config, uint16_t cdpPort);

}  // namespace quelt_lib
