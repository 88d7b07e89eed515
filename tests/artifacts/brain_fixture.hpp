// Brain folders under a temporary HOME: registered project folders, their conversations in the
// agy summaries database of either root, and artifact files with sidecars. Shared by the
// artifact and link tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.hpp"
#include "agy/agy_fixture.hpp"
#include "state/app_state.hpp"

namespace quelt_test {

namespace brain_fs = std::filesystem;

class BrainHome {
 public:
  BrainHome() : state_(std::make_shared<quelt_lib::AppState>(quelt_lib::default_config())) {}

  const AgyHome& agy() const { return agy_; }
  AgyHome& agy() { return agy_; }
  std::shared_ptr<quelt_lib::AppState> state() const { return state_; }
  brain_fs::path root() const { return agy_.temp().root(); }

  // A real folder under the temporary root, registered as a project.
  std::string add_project(const std::string& name) {
    brain_fs::path dir = root() / "projects" / name;
    brain_fs::create_directories(dir);
    register_project(dir.string());
    return dir.string();
  }
  void register_project(const std::string& path) {
    std::lock_guard<std::mutex> lock(state_->config.mu);
    state_->config.value.projects.push_back({path, brain_fs::path(path).filename().string(), std::nullopt, false});
  }
  void unregister_projects() {
    std::lock_guard<std::mutex> lock(state_->config.mu);
    state_->config.value.projects.clear();
  }
  void set_merge(bool on) {
    std::lock_guard<std::mutex> lock(state_->config.mu);
    state_->config.value.settings.mergeAppSessions = on;
  }

  // The conversation in the CLI root (or the app root) for one workspace; returns its brain folder.
  brain_fs::path add_conversation(const std::string& project, const std::string& id, bool appRoot = false) {
    const brain_fs::path base = appRoot ? agy_.app() : agy_.cli();
    agy_.add_summary(base, {id, "t", "", "", uris_for(project), "", 0, ""});
    brain_fs::path dir = base / "brain" / id;
    brain_fs::create_directories(dir);
    return dir;
  }

  static brain_fs::path write(const brain_fs::path& path, const std::string& content) {
    brain_fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

 private:
  AgyHome agy_;
  std::shared_ptr<quelt_lib::AppState> state_;
};

}  // namespace quelt_test
