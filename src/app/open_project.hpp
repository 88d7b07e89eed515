// Opening a project from outside: `quelt --open <path>` at start, or from a later launch that the
// single-instance facility hands to this one. The request is kept until the front end takes it,
// so one made before the page listened is not lost.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"
#include "app/projects.hpp"
#include "core/result.hpp"

namespace quelt_lib {

namespace platform {
class App;
}

// {"path":…,"isNew":…}, compact, in that order.
std::string serialize_open_request(const OpenRequest& request);

// The element after the first "--open" (byte for byte); none when there is no "--open" or it is
// the last element. A later "--open" is never looked at.
std::optional<std::string> open_argument(const std::vector<std::string>& args);

using ProjectRegistrar =
    std::function<core::Result<RegisteredProject>(platform::App&, std::string_view path)>;

// Registers the folder, keeps the request (replacing one not yet taken) and emits
// `open-project`. Every failure is silent: nothing stored, nothing emitted.
void open_project(platform::App& app, std::string_view path);
void open_project(platform::App& app, std::string_view path, const ProjectRegistrar& registrar);

// The single-instance callback: the main window comes to the front whatever the arguments, then
// `--open`, whose path counts from that launch's working folder when it is relative.
void on_second_instance(platform::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);
void on_second_instance(platform::App& app, const std::vector<std::string>& args,
                        const std::string& cwd, const ProjectRegistrar& registrar);

// Takes the kept request out; nullopt when there is none.
std::optional<OpenRequest> take_pending_open(AppState& state);

// Installs the body of take_pending_open.
void install_open_project_commands();

}  // namespace quelt_lib
