// Shared by the image tests: a task record with its required members, and the events seen.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "imagen/imagen_state.hpp"
#include "ipc/ui_events.hpp"

namespace quelt_test {

inline quelt_lib::imagen::ImagenTask make_task(const std::string& id, const std::string& status) {
  quelt_lib::imagen::ImagenTask t;
  t.id = id;
  t.prompt = "p " + id;
  t.model = "m";
  t.size = "auto";
  t.quality = "auto";
  t.n = 1;
  t.status = status;
  t.source = "gui";
  t.createdAt = 1;
  return t;
}

// Every `imagen-task` payload sent while it lives.
class SeenEvents {
 public:
  SeenEvents() {
    quelt_lib::ipc::UiSink sink;
    sink.emit = [this](std::string name, std::string json) {
      std::lock_guard lock(mu_);
      if (name == "imagen-task") seen_.push_back(std::move(json));
    };
    quelt_lib::ipc::set_ui_sink(sink);
  }
  ~SeenEvents() { quelt_lib::ipc::set_ui_sink({}); }
  std::vector<std::string> payloads() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

}  // namespace quelt_test
