// Every event and notification the code under test sends to the UI, kept in order while the
// object lives; `mu` guards them (the sink is called from any thread).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ipc/ui_events.hpp"

// A desktop notification as the sink received it.
struct Shown {
  std::string title;
  std::string body;
  bool operator==(const Shown&) const = default;
};

struct UiCapture {
  UiCapture() {
    quelt_lib::ipc::UiSink sink;
    sink.emit = [this](std::string name, std::string json) {
      std::lock_guard lock(mu);
      events.push_back(name + " " + json);
    };
    sink.notify = [this](std::string title, std::string body) {
      std::lock_guard lock(mu);
      notices.push_back(title + "|" + body);
    };
    quelt_lib::ipc::set_ui_sink(std::move(sink));
  }
  ~UiCapture() { quelt_lib::ipc::set_ui_sink({}); }
  UiCapture(const UiCapture&) = delete;
  UiCapture& operator=(const UiCapture&) = delete;

  std::mutex mu;
  std::vector<std::string> events;  // "<name> <json>"
  std::vector<std::string> notices;  // "<title>|<body>"
};
