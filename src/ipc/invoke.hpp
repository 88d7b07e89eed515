// One IPC call from the front end, as the window layer hands it to the dispatcher.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace quelt_lib {

// The single answer of a call: ok with the result as compact JSON text, or an error message.
struct InvokeAnswer {
  bool ok = false;
  std::string payload;  // JSON text when ok, else the user-facing message
};

// Called exactly once per call, from whichever thread finishes the call.
using Resolver = std::function<void(InvokeAnswer)>;

struct Invoke {
  std::string name;
  // The arguments object, parsed with keep_duplicates = false and track_positions = false
  // (a key written twice keeps its last value), or a raw byte payload.
  std::variant<core::json::Value, std::string> args;
  std::string window_label = "main";
  Resolver resolve;
};

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kPreviewBarLabel = "preview-bar";
inline constexpr const char* kCallRefused = "此页面无权调用该命令: ";

// The main window's page may call everything; the preview's toolbar only the four preview
// commands; any other page (the previewed site above all) nothing.
bool window_may_call(std::string_view window_label, std::string_view name);

// Finds the command (or else the page call) by exact name and hands it the call. False: no such
// command; the call is dropped unanswered and the window layer fails it with "Command <name> not
// found".
bool dispatch_command(Invoke invoke);

}  // namespace quelt_lib
