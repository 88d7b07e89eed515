#include "ipc/ui_events.hpp"

#include <cassert>
#include <memory>
#include <utility>

#include "core/replaceable.hpp"
#include "platform/platform.hpp"

namespace quelt_lib::ipc {

namespace {

// Never destroyed: the threads of a terminal may still be ending when the process exits.
core::Replaceable<UiSink>& slot() {
  static auto* s = new core::Replaceable<UiSink>(UiSink{});
  return *s;
}

// A copy of the handle, so that a sink is never called with the lock held.
std::shared_ptr<const UiSink> current() { return slot().get(); }

}  // namespace

UiSink ui_sink_for(platform::App& app) {
  UiSink sink;
  sink.emit = [&app](std::string name, std::string json) { (void)app.emit(name, json); };
  sink.notify = [&app](std::string title, std::string body) { (void)app.notifier().notify(title, body); };
  sink.mainWindowFocused = [&app] { return app.is_window_focused("main"); };
  return sink;
}

void set_ui_sink(UiSink sink) { slot().set(std::move(sink)); }

void emit_ui_event_json(const UiEvent& event, std::string json) {
  auto sink = current();
  if (!sink->emit) return;
  try {
    sink->emit(std::string(event.name), std::move(json));
  } catch (...) {
  }
}

void emit_ui_event(const UiEvent& event, const core::json::ordered_json& payload) {
  assert(payload_fits(event, payload));
  emit_ui_event_json(event, core::json::to_compact(payload));
}

void show_desktop_notification(std::string title, std::string body) {
  auto sink = current();
  if (!sink->notify) return;
  try {
    sink->notify(std::move(title), std::move(body));
  } catch (...) {
  }
}

bool main_window_focused() {
  auto sink = current();
  if (!sink->mainWindowFocused) return false;
  try {
    return sink->mainWindowFocused();
  } catch (...) {
    return false;
  }
}

}  // namespace quelt_lib::ipc
