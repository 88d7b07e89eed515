/*
 * Handles requests to open a project that come from a second launch or another outside caller. A
 * path is anchored, normalised and registered, then kept in AppState::pendingOpen and announced to
 * the page with an event. The page collects it through the take_pending_open command, which
 * empties the slot. The slot holds one request and is guarded by its own mutex.
 */
#include "app/open_project.hpp"

#include <filesystem>
#include <system_error>

#include "ipc/command_table.hpp"
#include "ipc/event_table.hpp"
#include "app/quit.hpp"
#include "state/state_registry.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"

namespace quelt_lib {

namespace {

core::json::ordered_json open_request_value(const OpenRequest& request) {
  core::json::ordered_json v = core::json::ordered_json::object();
  v["path"] = request.path;
  v["isNew"] = request.isNew;
  return v;
}

// The second launch's own working folder anchors a relative path; our own working folder is
// unrelated to it.
std::string anchored(const std::string& path, const std::string& cwd) {
  // Quotes are stripped before joining, so they cannot end up in the middle of the path: "demo" in
  // quotes with cwd /home/u gives /home/u/demo. Blank or absolute paths, and calls without a cwd,
  // return the text unchanged.
  std::string stripped = strip_project_path_text(path);
  if (stripped.empty() || cwd.empty()) return path;
  std::filesystem::path p(stripped);
  if (p.is_absolute()) return path;
  return (std::filesystem::path(cwd) / p).string();
}

CommandResult take_pending_open_command(CommandCall& call) {
  std::shared_ptr<AppState> state = call.state<AppState>("state");
  std::optional<OpenRequest> request = take_pending_open(*state);
  if (!request) return null_answer();
  return open_request_value(*request);
}

}  // namespace

std::string serialize_open_request(const OpenRequest& request) {
  return core::json::to_compact(open_request_value(request));
}

std::optional<std::string> open_argument(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--open") continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

void open_project(platform::App& app, std::string_view path) {
  open_project(app, path, register_project);
}

void open_project(platform::App& app, std::string_view path, const ProjectRegistrar& registrar) {
  auto state = app_registry().try_get<AppState>();
  if (!state) return;
  const std::string normalised = normalize_project_path(path);
  std::error_code ec;
  // With the error code overload a folder that cannot be examined counts as not being a directory,
  // and nothing is thrown.
  if (normalised.empty() || !std::filesystem::is_directory(normalised, ec)) return;
  core::Result<RegisteredProject> registered = registrar(app, normalised);
  if (!registered) return;
  OpenRequest request{normalised, registered->isNew};
  {
    // Stored before the event is emitted, so a page that answers the event with take_pending_open
    // finds the request. The lock ends with this block and is not held during the emit.
    std::lock_guard<std::mutex> lock(state->pendingOpen.mu);
    state->pendingOpen.value = request;
  }
  (void)app.emit(ipc::events::kOpenProject.name, serialize_open_request(request));
}

void on_second_instance(platform::App& app, const std::vector<std::string>& args,
                        const std::string& cwd) {
  on_second_instance(app, args, cwd, register_project);
}

void on_second_instance(platform::App& app, const std::vector<std::string>& args,
                        const std::string& cwd, const ProjectRegistrar& registrar) {
  show_main_window(app);
  if (std::optional<std::string> path = open_argument(args)) {
    open_project(app, anchored(*path, cwd), registrar);
  }
}

std::optional<OpenRequest> take_pending_open(AppState& state) {
  std::lock_guard<std::mutex> lock(state.pendingOpen.mu);
  std::optional<OpenRequest> request = std::move(state.pendingOpen.value);
  // Moving from an optional leaves it engaged. Without the reset, the next call would return a
  // moved-from request instead of nullopt.
  state.pendingOpen.value.reset();
  return request;
}

void install_open_project_commands() {
  install_command_body("take_pending_open", take_pending_open_command);
}

}  // namespace quelt_lib
