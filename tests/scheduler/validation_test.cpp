// Whether a scheduled task may run: the refusals in the order they are checked, and what a valid
// delivery carries into its run (the bound request, the base commit, the expert's snapshot).
#include "scheduler/validation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/text.hpp"

#include "scheduler_world.hpp"

namespace quelt_lib::scheduler {
namespace {

class Validation : public ::testing::Test, public SchedulerWorld {};

TEST_F(Validation, RefusalsComeInTheirOrder) {
  const std::string standard = save_expert("标准专家");
  const std::string planner = save_expert("计划专家", "plan");
  const std::string inSub = save_expert("子目录专家", "standard", "sub");
  // These folders exist, so the cases that use them get past the check for a missing folder and
  // meet the later rule they are meant for.
  fs::create_directories(project / "moved");
  fs::create_directories(home.root() / "outside");

  struct Case {
    const char* name;
    std::function<void(ScheduledTask&)> change;
    std::string refusal;
  };
  const Case cases[] = {
      {"removed project", [&](ScheduledTask& t) { t.projectPath += "/"; }, kProjectRemoved},
      {"relative folder", [](ScheduledTask& t) { t.workDir = "project"; }, kNeedAbsoluteDir},
      {"missing folder", [&](ScheduledTask& t) { t.workDir = (project / "gone").string(); }, kNeedAbsoluteDir},
      {"empty folder", [](ScheduledTask& t) { t.workDir.clear(); }, kNeedAbsoluteDir},
      {"stored folder now a link",
       [&](ScheduledTask& t) {
         // Made inside the change and not beforehand; it runs once, as creating the same link
         // again would throw. The link leads to a real folder inside the project, yet the task is
         // refused because the stored path is no longer the folder's own.
         fs::create_directory_symlink(project / "moved", project / "link");
         t.workDir = (project / "link").string();
       },
       kWorkDirMoved},
      {"todo with a request", [](ScheduledTask& t) { t.request = SchedulerWorld::request(); }, kTodoInsideOnly},
      {"todo with an expert", [&](ScheduledTask& t) { t.expertId = standard; }, kTodoInsideOnly},
      {"todo outside the project", [&](ScheduledTask& t) { t.workDir = (home.root() / "outside").string(); },
       kTodoInsideOnly},
      {"expert missing",
       [](ScheduledTask& t) {
         t.kind = task_kind::kDelivery;
         t.request = SchedulerWorld::request();
         // The request is in order, so the unknown expert is all there is to refuse.
         t.expertId = "nobody";
       },
       "专家不存在或已删除，请重新选择"},
      {"expert not standard, no request",
       [&](ScheduledTask& t) {
         t.kind = task_kind::kDelivery;
         // The request is missing too, but the refusal is about the expert: its kind is checked
         // before the request.
         t.expertId = planner;
       },
       kStandardExpertOnly},
      {"expert in another folder",
       [&](ScheduledTask& t) {
         t.kind = task_kind::kDelivery;
         t.request = SchedulerWorld::request();
         // This expert was saved for the subfolder, while the task still works in the project
         // folder itself.
         t.expertId = inSub;
       },
       kExpertDirDiffers},
      {"delivery without a request", [](ScheduledTask& t) { t.kind = task_kind::kDelivery; }, kNeedRequest},
      {"auto-commit",
       [](ScheduledTask& t) {
         t.kind = task_kind::kDelivery;
         t.request = SchedulerWorld::request();
         // Auto-commit, a session id and a session model are set one at a time, and each is enough
         // for the same refusal.
         t.request->autoCommit = true;
       },
       kNoAutoCommitOrSession},
      {"session id",
       [](ScheduledTask& t) {
         t.kind = task_kind::kDelivery;
         t.request = SchedulerWorld::request();
         t.request->sourceSessionId = "s1";
       },
       kNoAutoCommitOrSession},
      {"session model",
       [](ScheduledTask& t) {
         t.kind = task_kind::kDelivery;
         t.request = SchedulerWorld::request();
         t.request->sessionModel = "m";
       },
       kNoAutoCommitOrSession},
      {"repository subfolder",
       [&](ScheduledTask& t) {
         t.kind = task_kind::kDelivery;
         t.request = SchedulerWorld::request();
         t.workDir = (project / "sub").string();
       },
       kNeedWorktreeTop},
      {"unknown kind", [](ScheduledTask& t) { t.kind = "Todo"; }, kUnknownTaskKind},
  };
  for (const Case& c : cases) {
    ScheduledTask task = todo_task();
    c.change(task);
    core::Result<ValidatedTask> v = validate_scheduled_task(*state, task);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error(), c.refusal) << c.name;
  }
}

TEST_F(Validation, TodoInsideTheProjectCarriesNothing) {
  for (const fs::path& dir : {project, project / "sub"}) {
    ScheduledTask task = todo_task();
    task.workDir = dir.string();
    core::Result<ValidatedTask> v = validate_scheduled_task(*state, task);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_FALSE(v->request || v->base || v->expert);
  }
  // Compared as paths: a trailing "/" is the same folder.
  ScheduledTask task = todo_task();
  task.workDir += "/";
  EXPECT_TRUE(validate_scheduled_task(*state, task).ok());
}

TEST_F(Validation, DeliveryBindsTheExpertIntoItsRequest) {
  // git ends its output with a line break, which is cut off so that the commit can be compared.
  const std::string head(core::text::trim(quelt_test::git(project, {"rev-parse", "HEAD"})));
  for (const char* skill : {"lint", "docs"}) {
    quelt_test::put_file(project / ".agents/skills" / skill / "SKILL.md", "x");
  }
  const std::string plain = save_expert("审查员");
  const std::string skilled = save_expert("技能专家", "standard", ".", {"lint", "docs"}, "gemini-pro");

  struct Case {
    const char* name;
    std::optional<std::string> expert;
    std::string goal;
    std::optional<std::string> codingModel;
  };
  // The expert's preamble goes before the goal, with an empty line between them. The expert's
  // model replaces the request's even when it has none: "m-coder" then becomes no model at all.
  const Case cases[] = {
      {"no expert", std::nullopt, "补上测试", "m-coder"},
      {"expert without skills or model", plain, "专家角色：审查员\n先读代码\n输出格式：改动清单\n\n补上测试", std::nullopt},
      {"expert with skills and model", skilled,
       "专家角色：技能专家\n先读代码\n请加载技能：lint、docs\n输出格式：改动清单\n\n补上测试", "gemini-pro"},
  };
  for (const Case& c : cases) {
    ScheduledTask task = delivery_task();
    task.expertId = c.expert;
    task.request->codingModel = "m-coder";
    task.request->codingFallbackModel = "m-fallback";
    core::Result<ValidatedTask> v = validate_scheduled_task(*state, task);
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error();
    EXPECT_EQ(v->request->goal, c.goal) << c.name;
    EXPECT_EQ(v->request->codingModel, c.codingModel) << c.name;
    // The fallback model is kept without an expert and dropped with one, whether or not the expert
    // names a model.
    EXPECT_EQ(v->request->codingFallbackModel.has_value(), !c.expert) << c.name;
    EXPECT_EQ(v->base, head) << c.name;
    // Binding works on a copy. Otherwise each further run of the task would put the preamble in
    // front of the goal once more.
    EXPECT_EQ(task.request->goal, "补上测试") << "the task's own request is not changed";
    ASSERT_EQ(v->expert.has_value(), c.expert.has_value()) << c.name;
    if (v->expert) {
      EXPECT_EQ((*v->expert)["id"], *c.expert);
      EXPECT_EQ((*v->expert)["workingDir"], project.string()) << "the canonical folder";
      std::vector<std::string> keys;
      for (const auto& [key, value] : v->expert->items()) keys.push_back(key);
      // The full list of keys is compared, so a field added to or lost from the snapshot fails
      // here.
      EXPECT_EQ(keys, (std::vector<std::string>{"id", "mcp", "model", "name", "output", "permission", "prompt",
                                                "revision", "skills", "workingDir"}));
    }
  }
}

TEST_F(Validation, ALinkedWorktreesTopIsTheSameRepository) {
  ScheduledTask task = delivery_task();
  task.workDir = linked.string();
  core::Result<ValidatedTask> v = validate_scheduled_task(*state, task);
  ASSERT_TRUE(v.ok()) << v.error();
  // The base is the HEAD of the worktree the task works in, not that of the main project folder.
  EXPECT_EQ(*v->base, std::string(core::text::trim(quelt_test::git(linked, {"rev-parse", "HEAD"}))));

  // Another repository beside the project is not.
  const fs::path other = home.root() / "other";
  quelt_test::init_repo(other);
  // In canonical form, because a path that leads through a link would be refused earlier as a
  // moved folder. What is tested is a real worktree top that belongs to a different repository.
  task.workDir = fs::canonical(other).string();
  EXPECT_EQ(validate_scheduled_task(*state, task).error(), kNeedWorktreeTop);
}

// The order is name, prompt, skills, servers, output. A list without entries leaves out its whole
// line, and line breaks within the prompt are kept.
TEST_F(Validation, ThePreambleListsSkillsAndServersOnlyWhenThereAreSome) {
  agents::ExpertPreset p;
  p.name = "n";
  p.prompt = "p1\np2";
  p.output = "o";
  EXPECT_EQ(agents::expert_preamble(p), "专家角色：n\np1\np2\n输出格式：o");
  p.mcp = {"a", "b"};
  EXPECT_EQ(agents::expert_preamble(p), "专家角色：n\np1\np2\n请使用 MCP 服务：a、b\n输出格式：o");
  p.skills = {"s"};
  EXPECT_EQ(agents::expert_preamble(p), "专家角色：n\np1\np2\n请加载技能：s\n请使用 MCP 服务：a、b\n输出格式：o");
}

// These paths need not exist. Doubled or trailing slashes and "." make no difference, while case
// does, and a shared beginning such as /a/b in /a/bc is not a match.
TEST(SamePath, ComparesComponents) {
  EXPECT_TRUE(same_path("/a/b", "/a//b/"));
  EXPECT_TRUE(same_path("/a/./b", "/a/b"));
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
  EXPECT_FALSE(same_path("/a/bc", "/a/b"));
}

}  // namespace
}  // namespace quelt_lib::scheduler
