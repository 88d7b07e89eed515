// Groups as stored: loading, the display state, the once-per-situation notice (also when two
// finalisers refresh at once), saving a node's stage, and the re-check before a node starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "engineering/delivery/groups/store.hpp"
#include "engineering/delivery/groups/validation.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/delivery/validation.hpp"
#include "engineering/git_repo.hpp"
#include "ipc/ui_events.hpp"
#include "state/app_state.hpp"
#include "support/temp_home.hpp"
#include "support/ui_capture.hpp"

namespace quelt_test {
namespace {

namespace d = quelt_lib::engineering::delivery;
namespace g = quelt_lib::engineering::delivery::groups;
namespace sqlite = quelt_lib::core::sqlite;
namespace fs = std::filesystem;

// The stages of each node's attempts, oldest first.
using Nodes = std::vector<std::vector<std::string>>;

// Tests the store's group functions on rows written directly with SQL, so that any mix of modes,
// stages and attempts, even a broken group, can be set up without running anything. add_group
// writes the group and calls add_attempt for each stage, which stores a record built by
// node_record. Tests then load the group or refresh its notice and compare the answer with what
// UiCapture collected. The derived fixture adds real git repositories for the check made before a
// node starts.
class GroupStore : public ::testing::Test, protected UiCapture {
 protected:
  GroupStore() : app(quelt_lib::default_config()) {
    // Both notification settings are on, so a missing notice cannot be put down to a setting.
    app.config.value.settings.notifyOnAttention = true;
    app.config.value.settings.notifyOnDone = true;
  }

  // Each call opens a connection of its own, so helpers and tests can close theirs by leaving a
  // scope.
  sqlite::Db db() {
    auto opened = d::open_app_delivery_store();
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    return std::move(*opened);
  }

  // Binds every value as text, args[0] to ?1 and so on. A failed ASSERT leaves only this helper;
  // the calling test goes on.
  void exec(sqlite::Db& conn, const std::string& sql, const std::vector<std::string>& args) {
    auto stmt = conn.prepare(sql);
    ASSERT_TRUE(stmt.ok()) << stmt.error();
    for (size_t i = 0; i < args.size(); ++i) stmt->bind(static_cast<int>(i + 1), args[i]);
    auto ran = stmt->run();
    ASSERT_TRUE(ran.ok()) << ran.error();
  }

  // The goal names both position and attempt, for example "节点 0 第 2 次", so a test can tell from
  // which attempt the loader took the request.
  d::Record node_record(const std::string& group, size_t position, size_t attempt, const std::string& stage) {
    d::Record r;
    r.group_id = group;
    r.dag = d::Step{};
    // Nodes form a chain, each depending on the one before. Position 0 is left out because
    // subtracting 1 from an unsigned 0 would wrap to a huge index.
    if (position > 0) r.dag->dependencies = {position - 1};
    r.task.id = group + "-" + std::to_string(position) + "-" + std::to_string(attempt);
    r.task.projectPath = "/proj";
    r.task.goal = "节点 " + std::to_string(position) + " 第 " + std::to_string(attempt) + " 次";
    r.task.stage = stage;
    r.request.goal = r.task.goal;
    r.request.scope = {"d" + std::to_string(position) + "/"};
    r.source = "/proj";
    r.base = "abc";
    return r;
  }

  // An attempt is two rows: the task with its serialized record, and the delivery_nodes row that
  // ties the task's id to group, position and attempt. The request key has the same form as a real
  // start's, such as "group:g:0:2".
  void add_attempt(sqlite::Db& conn, const std::string& group, size_t position, size_t attempt,
                   const std::string& stage) {
    d::Record r = node_record(group, position, attempt, stage);
    exec(conn, d::kInsertTaskIfNewSql,
         {r.task.id, r.task.projectPath,
          "group:" + group + ":" + std::to_string(position) + ":" + std::to_string(attempt),
          d::serialize_delivery_record(r).value()});
    exec(conn, "INSERT INTO delivery_nodes (parent, position, attempt, task) VALUES (?1, ?2, ?3, ?4)",
         {group, std::to_string(position), std::to_string(attempt), r.task.id});
  }

  // An empty node list writes only the group row, to be filled by hand. The default goal has two
  // lines so that notices can be seen to use just the first.
  void add_group(const std::string& id, const std::string& mode, const Nodes& nodes,
                 const std::string& goal = "拆分目标\n第二行") {
    sqlite::Db conn = db();
    exec(conn,
         "INSERT INTO delivery_groups (id, project, source, goal, base, mode) "
         "VALUES (?1, '/proj', '/proj', ?2, 'abc', ?3)",
         {id, goal, mode});
    for (size_t p = 0; p < nodes.size(); ++p) {
      // Positions count from 0 but attempts from 1, hence a + 1.
      for (size_t a = 0; a < nodes[p].size(); ++a) add_attempt(conn, id, p, a + 1, nodes[p][a]);
    }
  }

  // The prefix keeps a load error from being mistaken for a state name.
  std::string loaded_state(const std::string& id) {
    sqlite::Db conn = db();
    auto group = g::load_delivery_group(conn, id);
    return group.ok() ? group->state : "error: " + group.error();
  }

  std::string refresh(const std::string& id) {
    auto s = g::refresh_group_notice(app, id);
    return s.ok() ? "" : s.error();
  }

  // Takes the capture's lock because the racing refreshes add events from their own threads.
  size_t event_count() {
    std::lock_guard lock(mu);
    return events.size();
  }

  // Declared before app, so the temporary home exists when default_config() runs and outlives the
  // app.
  TempHome home;
  quelt_lib::AppState app;
};

TEST_F(GroupStore, DisplayStateFollowsModeThenLatestStages) {
  struct Case {
    const char* mode;
    Nodes nodes;
    const char* expected;
  };
  // A canceled mode beats finished nodes, but finished nodes beat a paused mode. Only a node's
  // latest attempt counts: interrupted then ready is ready, while ready then canceled needs
  // attention. A paused group with a paused node stays paused.
  const std::vector<Case> cases = {
      {"paused", {{"ready"}, {"ready"}}, "ready"},
      {"canceled", {{"ready"}, {"ready"}}, "canceled"},
      {"running", {{"ready"}, {"ready"}, {"integrated"}}, "integrated"},
      {"running", {{"ready"}, {"waiting"}}, "running"},
      {"running", {{"ready"}, {"paused"}}, "attention"},
      {"running", {{"coding"}, {"interrupted"}}, "attention"},
      {"paused", {{"ready"}, {"paused"}}, "paused"},
      {"running", {{"interrupted", "ready"}, {"ready"}}, "ready"},
      {"running", {{"ready", "canceled"}, {"ready"}}, "attention"},
  };
  // All cases share one store, so each needs its own group id.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "g" + std::to_string(i);
    add_group(id, cases[i].mode, cases[i].nodes);
    EXPECT_EQ(loaded_state(id), cases[i].expected) << "case " << i;
  }
}

TEST_F(GroupStore, LoaderTakesTheFirstAttemptsGraphAndRefusesBrokenRows) {
  add_group("g", "running", {{"interrupted", "ready"}, {"waiting"}});
  {
    sqlite::Db conn = db();
    auto group = g::load_delivery_group(conn, "g");
    ASSERT_TRUE(group.ok()) << group.error();
    EXPECT_EQ(group->goal, "拆分目标\n第二行");
    ASSERT_EQ(group->nodes.size(), 2u);
    // The request comes from attempt 1 although attempt 2 is the latest; the stage, checked below,
    // comes from the latest.
    EXPECT_EQ(group->nodes[0].request.goal, "节点 0 第 1 次");
    ASSERT_EQ(group->nodes[0].attempts.size(), 2u);
    EXPECT_EQ(group->nodes[0].attempts.back().stage, "ready");
    EXPECT_EQ(group->nodes[1].dependencies, std::vector<uint64_t>{0});
  }

  // add_group cannot leave a hole, so this group starts empty and gets positions 0 and 2 below.
  // The other group has no hole but only one node, and is refused with a different error.
  add_group("gap", "running", {});
  add_group("one", "running", {{"ready"}});
  {
    sqlite::Db conn = db();
    add_attempt(conn, "gap", 0, 1, "ready");
    add_attempt(conn, "gap", 2, 1, "ready");
  }
  EXPECT_EQ(loaded_state("gap"), std::string("error: ") + g::kNodeRowMissing);
  EXPECT_EQ(loaded_state("one"), std::string("error: ") + g::kGroupIncomplete);
  EXPECT_EQ(loaded_state("none"), std::string("error: ") + g::kNoSuchGroup);
}

TEST_F(GroupStore, NoticeIsGivenOncePerStateAndAttemptCount) {
  struct Case {
    const char* mode;
    Nodes nodes;
    std::string event;  // "" when nothing is told
    std::string notice;
  };
  const std::string body = "|拆分目标";
  const std::string ready = R"("projectPath":"/proj","stage":"ready")";
  const std::string paused = R"("projectPath":"/proj","stage":"paused")";
  // A paused node is announced only when nothing is still working: with a waiting node it is told,
  // with a coding one it is not, although such a group already displays as attention. Groups
  // paused or canceled as a whole say nothing, even with all nodes ready.
  const std::vector<Case> cases = {
      {"running", {{"ready"}, {"integrated"}}, ready, "任务组集成验收通过" + body},
      {"running", {{"ready"}, {"ready"}}, ready, "并行任务组待集成验证" + body},
      {"running", {{"paused"}, {"waiting"}}, paused, "并行任务组需要处理" + body},
      {"running", {{"paused"}, {"coding"}}, "", ""},
      {"running", {{"ready"}, {"waiting"}}, "", ""},
      {"paused", {{"paused"}, {"ready"}}, "", ""},
      {"canceled", {{"ready"}, {"ready"}}, "", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "n" + std::to_string(i);
    add_group(id, cases[i].mode, cases[i].nodes);
    // The capture keeps adding up, so it is emptied before each case.
    events.clear();
    notices.clear();
    EXPECT_EQ(refresh(id), "");
    // Only one event is expected below, so this second call has to stay silent and still succeed.
    EXPECT_EQ(refresh(id), "") << "a second refresh with nothing changed";
    if (cases[i].event.empty()) {
      EXPECT_TRUE(events.empty()) << "case " << i;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << "case " << i;
    // The event's id is the group's with "group:" in front, so the first case gives "group:n0".
    EXPECT_EQ(events[0], R"(delivery-changed {"id":"group:)" + id + "\"," + cases[i].event + "}");
    EXPECT_EQ(notices, std::vector<std::string>{cases[i].notice}) << "case " << i;
  }
}

TEST_F(GroupStore, ARetryThatFailsAgainNotifiesAgain) {
  add_group("g", "running", {{"paused"}, {"ready"}});
  EXPECT_EQ(refresh("g"), "");
  {
    sqlite::Db conn = db();
    // Node 0 is paused again, so the state is the same as before; only the number of attempts has
    // changed.
    add_attempt(conn, "g", 0, 2, "paused");
  }
  EXPECT_EQ(refresh("g"), "");
  EXPECT_EQ(refresh("g"), "");
  EXPECT_EQ(events.size(), 2u);
  sqlite::Db conn = db();
  auto stmt = conn.prepare("SELECT notice FROM delivery_groups WHERE id='g'");
  ASSERT_TRUE(stmt->step().ok());
  // The stored mark is the state and the attempts over all nodes: two for node 0 and one for node
  // 1 make 3. Before the retry there were two attempts, so the mark differed and a second notice
  // was due.
  EXPECT_EQ(stmt->column_text(0), "attention:3");
}

TEST_F(GroupStore, TwoRacingRefreshesNotifyOnce) {
  // Several rounds give the two threads more chances to overlap. The one that comes too late must
  // return success, not an error.
  for (int round = 0; round < 8; ++round) {
    const std::string id = "r" + std::to_string(round);
    add_group(id, "running", {{"ready"}, {"ready"}});
    // Events are not cleared between rounds, so each round counts from its own start.
    const size_t before = event_count();
    std::thread a([&] { EXPECT_EQ(refresh(id), ""); });
    std::thread b([&] { EXPECT_EQ(refresh(id), ""); });
    a.join();
    b.join();
    EXPECT_EQ(event_count(), before + 1) << "round " << round;
  }
}

TEST_F(GroupStore, ALongGoalLineIsCutInTheNotice) {
  add_group("g", "running", {{"ready"}, {"ready"}}, std::string(130, 'x') + "\n后文");
  EXPECT_EQ(refresh("g"), "");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "并行任务组待集成验证|" + std::string(120, 'x') + "…");
}

TEST_F(GroupStore, SavingANodeWritesItsStageAndDetail) {
  add_group("g", "running", {{"waiting"}, {"waiting"}});
  sqlite::Db conn = db();
  auto record = g::read_delivery_task(conn, "g-1-1");
  ASSERT_TRUE(record.ok()) << record.error();
  // The save changes the caller's record as well as the row, so both are checked. Reading the row
  // again also shows that the group id survived the rewrite.
  ASSERT_TRUE(g::save_delivery_task(conn, *record, "queued", "正在准备独立工作树").ok());
  EXPECT_EQ(record->task.stage, "queued");
  auto back = g::read_delivery_task(conn, "g-1-1");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->task.stage, "queued");
  EXPECT_EQ(back->task.detail, "正在准备独立工作树");
  EXPECT_EQ(back->group_id, std::optional<std::string>("g"));
}

class GroupNodeRecheck : public GroupStore {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link, so its path is resolved before
    // others are built from it.
    base = fs::canonical(dir.path());
    root = base / "proj";
    init_repo(root);
    // The linked worktree is another folder of the same repository, while "other" is a repository
    // of its own; the source check has to tell them apart.
    git(root, {"worktree", "add", "-q", (base / "linked").string()});
    init_repo(base / "other");
    // Registered through a link: the check compares canonical folders.
    fs::create_directory_symlink(root, base / "alias");
    app.config.value.projects.push_back({(base / "alias").string(), "proj", std::nullopt, false});
  }

  // A record that passes every check as it is, so each case's refusal comes from its own edit.
  d::Record record() {
    d::Record r;
    r.task.id = "t";
    r.task.projectPath = root.string();
    r.source = root;
    r.base = head(root);
    r.request.goal = "改动";
    r.request.scope = {"a.txt"};
    r.request.commands = {{"true"}};
    r.request.acceptance = {"通过"};
    return r;
  }

  static std::string head(const fs::path& dir) {
    std::string out = git(dir, {"rev-parse", "HEAD"});
    return out.substr(0, out.find('\n'));
  }

  TempDir dir;
  fs::path base;
  fs::path root;
};

TEST_F(GroupNodeRecheck, EachConditionRefusesInItsOrder) {
  struct Case {
    const char* name;
    std::function<void(d::Record&)> edit;
    std::string expected;  // "" passes; "*" any refusal
  };
  // Another worktree passes when the base is its own HEAD. The foreign source still names a
  // registered project, so it gets past the first check and is refused as a changed source, before
  // its base matters. The last case accepts any text, because the wording belongs to request
  // validation.
  const std::vector<Case> cases = {
      {"as confirmed", [](d::Record&) {}, ""},
      {"linked worktree", [&](d::Record& r) { r.source = base / "linked"; r.base = head(base / "linked"); }, ""},
      {"project removed", [&](d::Record& r) { r.task.projectPath = (base / "other").string(); }, g::kProjectRemoved},
      {"other repository", [&](d::Record& r) { r.source = base / "other"; }, g::kSourceChanged},
      {"base moved", [](d::Record& r) { r.base = std::string(40, '0'); }, d::kBaseMoved},
      {"request no longer valid", [](d::Record& r) { r.request.scope = {"/etc/passwd"}; }, "*"},
  };
  for (const Case& c : cases) {
    // Built afresh each time, so one case's edit cannot leak into the next.
    d::Record r = record();
    c.edit(r);
    auto got = g::revalidate_group_node(app, r);
    if (c.expected == "*") EXPECT_FALSE(got.ok()) << c.name;
    else EXPECT_EQ(got.ok() ? "" : got.error(), c.expected) << c.name;
  }
}

TEST_F(GroupNodeRecheck, RegistrationComparesCanonicalFoldersByComponent) {
  EXPECT_TRUE(g::ensure_group_project_registered(app, root).ok());
  EXPECT_TRUE(g::ensure_group_project_registered(app, root.string() + "/").ok());
  // "projx" begins with the registered path as a string but is a different folder, so a plain
  // prefix comparison would wrongly accept it.
  EXPECT_FALSE(g::ensure_group_project_registered(app, root.string() + "x").ok());
  // An entry whose folder is gone is skipped, not an error of its own.
  app.config.value.projects.insert(app.config.value.projects.begin(),
                                   {(base / "gone").string(), "gone", std::nullopt, false});
  // The missing folder was put first in the list, so the check has to get past it to find the
  // valid entry.
  EXPECT_TRUE(g::ensure_group_project_registered(app, root).ok());
  app.config.value.projects.clear();
  auto refused = g::ensure_group_project_registered(app, root);
  // With no projects left, the refusal is the same one the node check gives for a removed project.
  EXPECT_EQ(refused.ok() ? "" : refused.error(), g::kProjectRemoved);
}

}  // namespace
}  // namespace quelt_test
