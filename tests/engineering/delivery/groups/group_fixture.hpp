// A registered project with a committed repository, the application registry holding its AppState
// and a Delivery on a manual clock, the UI events and notices recorded, and a node starter that
// registers the node as running instead of spawning a runner.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/groups/dispatch.hpp"
#include "engineering/delivery/groups/preview.hpp"
#include "engineering/delivery/groups/start.hpp"
#include "engineering/delivery/groups/store.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/git_repo.hpp"
#include "ipc/ui_events.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "support/temp_home.hpp"
#include "support/ui_capture.hpp"

namespace quelt_test {

namespace d = quelt_lib::engineering::delivery;
namespace g = quelt_lib::engineering::delivery::groups;
namespace sqlite = quelt_lib::core::sqlite;

// Drives delivery groups over one project of five committed folders, through the real preview,
// start and store code. make_group() joins the steps: the preview gives a token and flags, and the
// start takes that token with the codes of the flags. The starter set in the constructor ends this
// path by registering the task as running and noting its id, so a test has to move each node on
// with set_stage(). Results are read from the store anew on each call, not from a copy kept in the
// fixture. The node starter and the application registry are global, so the destructor must put
// them back.
inline d::Request node_request(const std::string& folder) {
  d::Request q;
  q.goal = "改动 " + folder;
  q.scope = {folder};
  q.commands = {{"cargo", "test"}};
  q.acceptance = {"测试通过"};
  return q;
}

// "" for success, else the refusal text.
template <class R>
std::string outcome(const R& result) {
  return result.ok() ? "" : result.error();
}

// UiCapture is a base class, so it is built before the members here and outlives them. The lock
// `mu` and the lists events and notices come from it.
class GroupFixture : public ::testing::Test, protected UiCapture {
 protected:
  GroupFixture()
      : clock(std::make_shared<quelt_lib::core::ManualClock>()),
        app(std::make_shared<quelt_lib::AppState>(quelt_lib::default_config())),
        delivery(std::make_shared<d::Delivery>(clock)) {
    root = std::filesystem::canonical(home.root()) / "proj";
    init_repo(root);
    // One folder for each possible node, so requests for different letters have scopes that do not
    // overlap.
    for (const char* folder : {"a", "b", "c", "d", "e"}) put_file(root / folder / "f.txt", "x\n");
    git(root, {"add", "."});
    git(root, {"commit", "-q", "-m", "folders"});
    app->config.value.projects.push_back({root.string(), "proj", std::nullopt, false});
    // Both notices are switched on outright, so the recorded ones do not depend on the default
    // settings.
    app->config.value.settings.notifyOnAttention = true;
    app->config.value.settings.notifyOnDone = true;
    registry->manage(app);
    registry->manage(delivery);
    // The previous registry is kept for the destructor to put back.
    saved = quelt_lib::replace_app_registry(registry);
    // When registering is refused, the error becomes the starter's own result and the id is not
    // listed. The list is filled under the lock that started_ids() also takes.
    d::set_group_node_starter([this](d::Record record) -> quelt_lib::core::Result<d::Task> {
      auto flag = d::register_running_delivery(*delivery, record.task.id);
      if (!flag) return quelt_lib::core::fail(flag.error());
      std::lock_guard lock(mu);
      started.push_back(record.task.id);
      return record.task;
    });
  }
  ~GroupFixture() override {
    // The starter captures `this`, so it must be gone before the fixture is.
    d::set_group_node_starter({});
    quelt_lib::replace_app_registry(saved);
  }

  // Takes bare folder names and adds the slash: "a" becomes a request with the scope "a/".
  std::vector<d::Request> requests(const std::vector<std::string>& folders) {
    std::vector<d::Request> out;
    for (const std::string& f : folders) out.push_back(node_request(f + "/"));
    return out;
  }

  // The project root serves as the source too. Options left out are passed on as nullopt, which is
  // not the same as an empty list.
  quelt_lib::core::Result<g::GroupPreview> preview(const std::vector<d::Request>& reqs,
                                                   std::optional<g::Dependencies> deps = std::nullopt,
                                                   std::optional<g::CommandLists> integration = std::nullopt,
                                                   std::optional<std::string> draftBase = std::nullopt,
                                                   const std::string& goal = "拆分目标") {
    return g::build_group_preview(*app, *delivery, root.string(), root.string(), goal, reqs, deps, integration,
                                  draftBase);
  }

  // One flag sets both confirmation arguments, so a refusal for just one of them needs a direct
  // call.
  quelt_lib::core::Result<std::string> start(const std::string& token, std::vector<std::string> ack = {},
                                             bool confirmed = true) {
    return g::start_delivery_group(*app, *delivery, token, ack, confirmed, confirmed);
  }

  // Previews and starts; the test fails when either is refused.
  std::string make_group(const std::vector<std::string>& folders, std::optional<g::Dependencies> deps = std::nullopt,
                         std::optional<g::CommandLists> integration = std::nullopt) {
    auto p = preview(requests(folders), deps, integration);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
    // EXPECT_TRUE records the failure but does not end the function, so it returns here before
    // reading a missing preview.
    if (!p.ok()) return "";
    // Each flag the preview raised is acknowledged by its code, so warnings do not stand in the
    // way of tests about something else.
    std::vector<std::string> ack;
    for (const d::Flag& f : p->flags) ack.push_back(f.code);
    auto id = start(p->token, ack);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error());
    return id.ok() ? *id : "";
  }

  // Opens a new connection on each call and hands it to the caller, who owns it.
  sqlite::Db db() {
    auto opened = d::open_app_delivery_store();
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    return std::move(*opened);
  }

  g::DeliveryGroup group(const std::string& id) {
    sqlite::Db conn = db();
    auto loaded = g::load_delivery_group(conn, id);
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error());
    // A failed load is recorded and gives an empty group, so callers must be ready for a group
    // without nodes.
    return loaded.ok() ? *loaded : g::DeliveryGroup{};
  }

  // The latest stage of every node, in position order.
  std::vector<std::string> stages(const std::string& id) {
    std::vector<std::string> out;
    // The loop binds to a member of the returned group, which keeps that temporary alive until the
    // loop ends.
    for (const g::GroupNode& n : group(id).nodes) out.push_back(n.attempts.back().stage);
    return out;
  }

  std::string current_task(const std::string& id, size_t position) {
    // at() throws for a position past the last node, so an empty group from a failed load ends the
    // test here.
    return group(id).nodes.at(position).attempts.back().id;
  }

  // What a runner would do: move the task to `stage`; leaving the active stages unregisters it.
  void set_stage(const std::string& taskId, const std::string& stage) {
    auto record = d::load_delivery_task(taskId);
    ASSERT_TRUE(record.ok()) << record.error();
    record->task.stage = stage;
    ASSERT_TRUE(d::write_delivery_record(*record).ok());
    // The stage is written first. In the other order the task would for a moment be unregistered
    // while the store still showed it as active.
    if (!d::is_active_stage(stage)) d::finish_running_task(*delivery, taskId);
  }

  // Reads the column directly, without load_delivery_group(). A missing row gives an empty string.
  std::string mode(const std::string& id) {
    sqlite::Db conn = db();
    auto stmt = conn.prepare("SELECT mode FROM delivery_groups WHERE id=?");
    stmt->bind(1, id);
    auto step = stmt->step();
    return step.ok() && *step == sqlite::Step::Row ? stmt->column_text(0) : "";
  }

  // Every row of the three group tables, to show that a refused change left nothing behind.
  std::string snapshot() {
    sqlite::Db conn = db();
    std::string out;
    // Joining with || gives NULL as soon as one part is NULL, so without IFNULL a group with no
    // notice would lose its whole text. The order by rowid makes snapshots of unchanged tables
    // equal.
    for (const char* sql : {"SELECT id||mode||IFNULL(notice,'') FROM delivery_groups ORDER BY rowid",
                            "SELECT id||data FROM tasks ORDER BY rowid",
                            "SELECT parent||position||attempt||task FROM delivery_nodes ORDER BY rowid"}) {
      auto stmt = conn.prepare(sql);
      while (true) {
        auto step = stmt->step();
        // A failed step ends the loop just as the last row does.
        if (!step.ok() || *step == sqlite::Step::Done) break;
        out += stmt->column_text(0) + "\n";
      }
    }
    return out;
  }

  // Returns a copy made under the lock, so a test can go through it while the starter adds more.
  std::vector<std::string> started_ids() {
    std::lock_guard lock(mu);
    return started;
  }
  std::vector<std::string> recorded_events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<std::string> recorded_notices() {
    std::lock_guard lock(mu);
    return notices;
  }
  // Counts the events that contain the text anywhere, and each event once at most.
  size_t group_events(const std::string& needle) {
    auto all = recorded_events();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& e) { return e.find(needle) != std::string::npos; }));
  }

  // Declared first and so destroyed last of these members, after the objects that work inside the
  // folder.
  TempHome home;
  std::filesystem::path root;
  std::shared_ptr<quelt_lib::core::ManualClock> clock;
  std::shared_ptr<quelt_lib::AppState> app;
  std::shared_ptr<d::Delivery> delivery;
  std::shared_ptr<quelt_lib::StateRegistry> registry = std::make_shared<quelt_lib::StateRegistry>();
  std::shared_ptr<quelt_lib::StateRegistry> saved;
  std::vector<std::string> started;  // guarded by `mu`
};

}  // namespace quelt_test
