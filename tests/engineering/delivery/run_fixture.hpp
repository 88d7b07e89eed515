// Delivery runs in this process: the state objects in the process-wide registry, a registered
// project that is a small git repository, recorders of the UI events and desktop notifications,
// and a runner the test scripts in place of the real one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "engineering/delivery/admission.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/run_start.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/engineering.hpp"
#include "engineering/git_repo.hpp"
#include "evolution/review_store.hpp"
#include "ipc/ui_events.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {

namespace delivery_fixture {

namespace d = quelt_lib::engineering::delivery;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The start a command body builds from the registry the fixture installed.
inline d::DeliveryStart registered_start() { return d::delivery_start_of(quelt_lib::app_registry()); }

struct Notice {
  std::string title;
  std::string body;
};

struct Recorded {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<Notice> notices;
};

class DeliveryRunTest : public ::testing::Test {
 protected:
  DeliveryRunTest() {
    project = home.root() / "work" / "proj";
    init_repo(project);
    project = fs::canonical(project);
    quelt_lib::Config config = quelt_lib::default_config();
    config.settings.notifyOnAttention = true;
    config.settings.notifyOnDone = true;
    config.projects.push_back({project.string(), "proj", std::nullopt, false});
    app = std::make_shared<quelt_lib::AppState>(std::move(config));
    delivery = std::make_shared<d::Delivery>(clock);
    engineering = std::make_shared<quelt_lib::engineering::Engineering>();
    registry->manage(app);
    registry->manage(delivery);
    registry->manage(engineering);
    previous = quelt_lib::replace_app_registry(registry);

    auto r = recorded;
    quelt_lib::ipc::UiSink sink;
    sink.emit = [r](std::string name, std::string json) {
      std::lock_guard lock(r->mu);
      r->events.emplace_back(std::move(name), std::move(json));
    };
    sink.notify = [r](std::string title, std::string body) {
      std::lock_guard lock(r->mu);
      r->notices.push_back({std::move(title), std::move(body)});
    };
    quelt_lib::ipc::set_ui_sink(std::move(sink));
  }

  ~DeliveryRunTest() override {
    // A run still going would outlive the registry and the runner it was handed.
    EXPECT_TRUE(wait_for([&] { return d::running_task_count(*delivery) == 0; })) << "a run did not end";
    std::this_thread::sleep_for(50ms);  // the finaliser's last steps after it unregistered
    d::set_delivery_runner({});
    quelt_lib::ipc::set_ui_sink({});
    quelt_lib::replace_app_registry(previous);
  }

  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // What a command body hands the start: the fixture's own state.
  d::DeliveryStart delivery_start() const { return {delivery, app, engineering}; }

  d::Request request(const std::string& goal) const {
    d::Request r;
    r.goal = goal;
    r.scope = {"a.txt"};
    r.commands = {{"git", "status"}};
    return r;
  }

  // A task stored as admission stores it, not started.
  d::Record stored_task(const std::string& id, const std::string& goal = "改一行", bool scheduled = false) {
    d::Record record = d::new_delivery_record(id, project.string(), project, head(), request(goal), scheduled);
    auto db = d::open_app_delivery_store();
    EXPECT_TRUE(db.ok());
    auto stmt = db->prepare(d::kInsertTaskIfNewSql);
    stmt->bind(1, id).bind(2, record.task.projectPath).bind(3, "test:" + id).bind(4,
        d::serialize_delivery_record(record).value());
    EXPECT_TRUE(stmt->run().ok());
    return record;
  }

  std::string head() const {
    std::string out = git(project, {"rev-parse", "HEAD"});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  d::Record load(const std::string& id) {
    auto r = d::load_delivery_task(id);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : d::Record{};
  }

  bool is_running(const std::string& id) {
    std::lock_guard lock(delivery->running.mu);
    return delivery->running.value.contains(id);
  }

  // The stages of the task's delivery-changed events, in order.
  std::vector<std::string> stages_told(const std::string& id) {
    std::vector<std::string> out;
    std::lock_guard lock(recorded->mu);
    for (const auto& [name, json] : recorded->events) {
      if (name != "delivery-changed") continue;
      auto v = quelt_lib::core::json::ordered_json::parse(json);
      if (v["id"] == id) out.push_back(v["stage"].get<std::string>());
    }
    return out;
  }

  // Until the run has left the running table and told its final stage.
  bool wait_finished(const std::string& id) {
    return wait_for([&] {
      if (is_running(id)) return false;
      const auto told = stages_told(id);
      return !told.empty() && !d::is_active_stage(told.back());
    });
  }

  std::vector<Notice> notices() {
    std::lock_guard lock(recorded->mu);
    return recorded->notices;
  }

  // (card id, title, summary, evidence, episode stage) of the task's review cards.
  struct Card {
    std::string id, title, summary, evidence, stage;
  };
  std::vector<Card> cards(const std::string& taskId) {
    std::vector<Card> out;
    if (!fs::exists(quelt_lib::evolution::review_store_path())) return out;
    auto db = quelt_lib::evolution::open_review_store();
    EXPECT_TRUE(db.ok());
    auto stmt = db->prepare(
        "SELECT c.id, c.title, c.summary, c.evidence, e.stage FROM review_cards c JOIN episodes e "
        "ON e.project_key=c.project_key AND e.id=c.id WHERE e.task_id=?1");
    stmt->bind(1, taskId);
    while (*stmt->step() == quelt_lib::core::sqlite::Step::Row) {
      out.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                     stmt->column_text(4)});
    }
    return out;
  }

  TempHome home;
  fs::path project;
  std::shared_ptr<quelt_lib::core::ManualClock> clock = std::make_shared<quelt_lib::core::ManualClock>();
  std::shared_ptr<quelt_lib::StateRegistry> registry = std::make_shared<quelt_lib::StateRegistry>();
  std::shared_ptr<quelt_lib::AppState> app;
  std::shared_ptr<d::Delivery> delivery;
  std::shared_ptr<quelt_lib::engineering::Engineering> engineering;
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  std::shared_ptr<quelt_lib::StateRegistry> previous;
};

}  // namespace delivery_fixture

}  // namespace quelt_test
