// A temporary HOME with one registered project (a git repository with a linked worktree), the
// application state the scheduler reaches, and the recording sink for events and notifications.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agents/experts.hpp"
#include "config/config.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/git_repo.hpp"
#include "scheduler/records.hpp"
#include "scheduler/store.hpp"
#include "scheduler/validation.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "support/temp_home.hpp"
#include "support/ui_capture.hpp"

namespace quelt_lib::scheduler {

namespace fs = std::filesystem;

// Builds a whole scheduler environment on disk and in memory, with the same configuration in both.
// Members are constructed in the order declared, so the temporary HOME is there before anything
// that reads or writes under it, and it is destroyed last. The task builders return plain values
// that a test can change; nothing reaches the store until store_task is called.
struct SchedulerWorld {
  quelt_test::TempHome home;
  fs::path project;
  fs::path linked;  // a linked worktree of the project's repository
  Config config = default_config();
  std::shared_ptr<AppState> state;
  std::shared_ptr<engineering::delivery::Delivery> delivery = std::make_shared<engineering::delivery::Delivery>();
  SchedulerApp app;
  StateRegistry registry;
  UiCapture ui;

  SchedulerWorld() {
    fs::create_directories(home.root() / "project");
    // canonical needs an existing path, hence the directory first. It resolves symbolic links, so
    // later comparisons of path strings do not fail on a linked temporary directory.
    project = fs::canonical(home.root() / "project");
    quelt_test::init_repo(project);
    fs::create_directories(project / "sub");
    linked = project.parent_path() / "linked";
    // The worktree sits beside the project, not inside it. It gets a branch of its own because git
    // refuses to check out one branch in two worktrees.
    quelt_test::git(project, {"worktree", "add", "-q", "-b", "side", linked.string()});
    // Git has created the directory by now, so its path can be resolved too.
    linked = fs::canonical(linked);
    config.projects.push_back({project.string(), "project", std::nullopt, false});
    // A stand-in agy that lists one model, for presets that name it.
    const fs::path agy = home.root() / "bin/agy";
    quelt_test::put_file(agy, "#!/bin/sh\necho 'gemini-pro Gemini Pro'\n");
    // The script has to be executable to be run as a program.
    fs::permissions(agy, fs::perms::owner_all);
    config.settings.agyPath = agy.string();
    // Saved before the state is built, so code that reads the file and code that uses AppState see
    // the same project and agyPath.
    EXPECT_TRUE(save_config_json(config).ok());
    state = std::make_shared<AppState>(config);
    // The app and the registry share the same state and delivery objects, so a change made through
    // one is seen through the other.
    app = SchedulerApp{state, delivery};
    registry.manage(state);
    registry.manage(delivery);
  }

  // Empties the project list in memory alone; the saved configuration file still lists the
  // project. The lock is needed because other threads may read the configuration.
  void unregister_project() {
    std::lock_guard lock(state->config.mu);
    state->config.value.projects.clear();
  }
  void set_notify(bool attention, bool done, bool error) {
    std::lock_guard lock(state->config.mu);
    state->config.value.settings.notifyOnAttention = attention;
    state->config.value.settings.notifyOnDone = done;
    state->config.value.settings.notifyOnError = error;
  }

  static Request request() {
    Request r;
    r.goal = "补上测试";
    r.scope = {"a.txt"};
    r.commands = {{"cargo", "test"}};
    return r;
  }
  // A valid daily task on the project root. The id and version are left for store_task to fill in.
  ScheduledTask todo_task() const {
    ScheduledTask t;
    t.name = "扫描标记";
    t.projectPath = project.string();
    t.workDir = project.string();
    t.kind = task_kind::kTodo;
    t.schedule = {schedule_kind::kDaily, "UTC", "09:00", std::nullopt};
    return t;
  }
  ScheduledTask delivery_task() const {
    ScheduledTask t = todo_task();
    t.name = "夜间交付";
    t.kind = task_kind::kDelivery;
    t.request = request();
    return t;
  }

  // A preset saved through the experts store; its stored id.
  std::string save_expert(const std::string& name, const std::string& permission = "standard",
                          const std::string& workingDir = ".", std::vector<std::string> skills = {},
                          std::string model = "") {
    agents::ExpertPreset p;
    p.name = name;
    p.workingDir = workingDir;
    p.prompt = "先读代码";
    p.model = std::move(model);
    p.skills = std::move(skills);
    p.permission = permission;
    p.output = "改动清单";
    const core::Status saved = agents::experts_save(project.string(), p);
    EXPECT_TRUE(saved.ok()) << saved.error();
    const std::vector<agents::ExpertPreset> listed = *agents::experts_list_for_project(project.string());
    // Saving returns just a status, so the id is found by listing the project's presets and
    // matching the name.
    for (const agents::ExpertPreset& saved : listed) {
      if (saved.name == name) return saved.id;
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and an empty id returned.
    ADD_FAILURE() << "expert not saved: " << name;
    return "";
  }

  // Stores a task as the save's store step would, bypassing validation.
  ScheduledTask store_task(ScheduledTask t) {
    // Tasks without an id become "t-1", "t-2" and so on. An id or version already set is kept, so
    // storing a returned task again updates its row.
    if (t.id.empty()) t.id = "t-" + std::to_string(++stored_);
    if (t.version == 0) t.version = 1;
    auto db = open_scheduler_store();
    EXPECT_TRUE(db.ok());
    EXPECT_TRUE(upsert_scheduled_task(*db, t).ok());
    return t;
  }
  // Rises just when an id is made up, and starts afresh with each world.
  int stored_ = 0;
};

}  // namespace quelt_lib::scheduler
