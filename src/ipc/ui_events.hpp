// The one seam through which the backend reaches the front end and the desktop: UI events, plain
// desktop notifications and the main window's focus. The start wires the window layer in; until
// then (and in tests) whatever sink was set receives them, and with none they go nowhere. Event
// names and payloads come from the event table.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "ipc/event_table.hpp"

namespace quelt_lib::platform {
class App;
}

namespace quelt_lib::ipc {

struct UiSink {
  std::function<void(std::string name, std::string json)> emit;
  std::function<void(std::string title, std::string body)> notify;
  std::function<bool()> mainWindowFocused;  // absent or failing: not focused
};

// The sink of the desktop's app handle (which lives as long as the process): its events, its
// notifier, and the focus of the window labelled "main".
UiSink ui_sink_for(platform::App& app);

// Replaces the sink; safe to call while events are being sent.
void set_ui_sink(UiSink sink);

// Sends the event with its payload to every window; failures are ignored. Debug builds stop at a
// payload that does not fit the event's table entry.
void emit_ui_event(const UiEvent& event, const core::json::ordered_json& payload);

// The same with the payload already written as JSON, for the hot paths that write it by hand.
void emit_ui_event_json(const UiEvent& event, std::string json);

// One plain notification with a title and a body; failures are ignored.
void show_desktop_notification(std::string title, std::string body);

// Whether the window labelled "main" exists and has the keyboard focus.
bool main_window_focused();

}  // namespace quelt_lib::ipc
