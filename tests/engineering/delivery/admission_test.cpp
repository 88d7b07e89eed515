// Admission of a delivery request by its three roads (the panel, an agent's proposal, the
// scheduler), the idempotent start, the danger-flag acknowledgements, and the task commands.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "engineering/delivery/task_commands.hpp"
#include "engineering/delivery/policy.hpp"
#include "engineering/delivery/validation.hpp"
#include "run_fixture.hpp"
#include "support/command_body.hpp"

namespace quelt_test {
namespace {

using namespace delivery_fixture;
using quelt_lib::core::Result;
using quelt_lib::core::Status;

class Admission : public DeliveryRunTest {
 protected:
  Admission() {
    d::set_delivery_runner([runs = runs](d::Record& r, const d::RunContext&) -> Status {
      runs->fetch_add(1);
      return d::set_task_stage(r, d::stage::kReady, "已就绪");
    });
  }

  Result<d::Task> start(const d::Request& req, const std::optional<std::string>& proposal = std::nullopt,
                        const std::optional<std::vector<std::string>>& acks = std::nullopt,
                        const std::optional<std::string>& expectedBase = std::nullopt) {
    auto task = d::confirm_delivery_proposal(delivery_start(), project.string(), project.string(), req, expectedBase, proposal, acks,
                                             std::nullopt);
    if (task) {
      EXPECT_TRUE(wait_finished(task->id));
    }
    return task;
  }

  std::vector<std::string> listed_ids() {
    auto tasks = d::auto_delivery_list(project.string());
    EXPECT_TRUE(tasks.ok()) << (tasks.ok() ? "" : tasks.error());
    std::vector<std::string> ids;
    if (tasks) {
      for (const d::Task& t : *tasks) ids.push_back(t.id);
    }
    return ids;
  }

  // A pending proposal of a registered terminal, `age` old on the Delivery clock.
  void propose(const std::string& id, std::chrono::minutes age, std::string projectPath = "",
               std::optional<fs::path> sourceRoot = std::nullopt, const std::string& tab = "tab-1") {
    d::DeliveryProposal p;
    p.id = id;
    p.tab_id = tab;
    p.project_path = projectPath.empty() ? project.string() : projectPath;
    p.source_root = sourceRoot.value_or(project);
    p.request = request("提议的目标");
    p.request.sessionModel = "session-model-x";
    p.base = head();
    p.created = clock->now() - age;
    std::lock_guard lock(delivery->proposals.mu);
    delivery->proposals.value.push_back(std::move(p));
  }

  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
};

TEST_F(Admission, TheSameRequestOnTheSameBaseGivesTheFirstTaskAndAnyChangeMakesANewOne) {
  ASSERT_TRUE(d::request_danger_flags(request("x")).empty());
  auto first = start(request("改一行"));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->stage, "queued");
  EXPECT_EQ(first->codingEngine, "agy");
  EXPECT_EQ(first->base, head());

  auto again = start(request("改一行"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->stage, "ready");  // as stored now, not restarted
  EXPECT_EQ(runs->load(), 1);

  auto other = start(request("改一行。"));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->id, first->id);

  const std::string oldBase = head();
  put_file(project / "b.txt", "two\n");
  git(project, {"add", "b.txt"});
  git(project, {"commit", "-q", "-m", "next"});
  auto moved = start(request("改一行"));
  ASSERT_TRUE(moved.ok());
  EXPECT_NE(moved->id, first->id);
  EXPECT_EQ(runs->load(), 3);

  auto stale = start(request("改两行"), std::nullopt, std::nullopt, oldBase);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), d::kBaseMoved);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{moved->id, other->id, first->id}));
}

TEST_F(Admission, ARefusedRequestLeavesNoTask) {
  const fs::path elsewhere = home.root() / "work" / "other";
  init_repo(elsewhere);
  d::Request blank = request("   ");
  d::Request flagged = request("改");
  flagged.commands = {{"git", "status"}, {"curl", "http://example.invalid"}};
  const auto flags = d::request_danger_flags(flagged);
  ASSERT_EQ(flags.size(), 1u);

  struct Case {
    const char* name;
    fs::path source;
    d::Request req;
    std::string error;
  } cases[] = {
      {"another repository", elsewhere, request("改"), d::kNotSameRepository},
      {"missing folder", project / "nope", request("改"), ""},
      {"invalid request", project, blank, d::kCheckGoalScopeCommands},
      {"unacknowledged flag", project, flagged, std::string(d::kFlagsNeedAck) + flags[0].message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = d::confirm_delivery_proposal(delivery_start(), project.string(), c.source.string(), c.req, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt);
    ASSERT_FALSE(task.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(task.error(), c.error);
    }
  }
  EXPECT_TRUE(listed_ids().empty());
  EXPECT_EQ(runs->load(), 0);
}

TEST_F(Admission, AnAcknowledgementCoversItsFlagAtItsPlaceOnly) {
  d::Request second = request("改");
  second.commands = {{"git", "status"}, {"curl", "http://example.invalid"}};
  d::Request first = second;
  std::swap(first.commands[0], first.commands[1]);
  const std::string code = d::request_danger_flags(second).at(0).code;

  EXPECT_TRUE(d::unacknowledged_flags(second, {code}).empty());
  EXPECT_EQ(d::unacknowledged_flags(first, {code}).size(), 1u);
  auto moved = start(first, std::nullopt, std::vector<std::string>{code});
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(moved.error().starts_with(d::kFlagsNeedAck));
  auto acknowledged = start(second, std::nullopt, std::vector<std::string>{code});
  ASSERT_TRUE(acknowledged.ok()) << acknowledged.error();
}

TEST_F(Admission, AProposalIsConfirmedOnlyWhileFreshFromItsLiveSessionProjectAndSource) {
  quelt_lib::engineering::register_engineering_tab(*engineering, "tab-1", project.string(), "token");
  const fs::path sub = project / "sub";
  fs::create_directories(sub);
  d::Request flagged = request("改");
  flagged.commands = {{"curl", "http://example.invalid"}};

  propose("old", std::chrono::minutes(30));
  propose("gone-tab", std::chrono::minutes(1), "", std::nullopt, "tab-2");
  propose("other-project", std::chrono::minutes(1), (home.root() / "work" / "x").string());
  propose("other-source", std::chrono::minutes(1), "", sub);
  propose("flags", std::chrono::minutes(1));
  struct Case {
    const char* id;
    d::Request req;
    const char* error;
  } cases[] = {
      {"old", request("改"), d::kProposalGone},
      {"never-made", request("改"), d::kProposalGone},
      {"gone-tab", request("改"), d::kProposalSessionEnded},
      {"other-project", request("改"), d::kProposalOtherProject},
      {"other-source", request("改"), d::kProposalOtherSource},
      {"flags", flagged, d::kFlagsNeedAck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto task = start(c.req, std::string(c.id));
    ASSERT_FALSE(task.ok());
    EXPECT_TRUE(task.error().starts_with(c.error)) << task.error();
  }
  EXPECT_TRUE(listed_ids().empty());

  // Another spelling of the same project folder is the same project; the session's model comes
  // from the proposal, the rest of the request from the confirmation.
  propose("fresh", std::chrono::minutes(29), "\"" + project.string() + "/\"");
  d::Request edited = request("用户改过的目标");
  edited.sessionModel = "panel-model";
  auto confirmed = start(edited, std::string("fresh"));
  ASSERT_TRUE(confirmed.ok()) << confirmed.error();
  const d::Record stored = load(confirmed->id);
  EXPECT_EQ(stored.request.goal, "用户改过的目标");
  EXPECT_EQ(stored.request.sessionModel, "session-model-x");

  auto twice = start(edited, std::string("fresh"));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), d::kProposalGone);
}

TEST_F(Admission, ASchedulerApprovalStartsOnceUnderItsOwnIdAndAFailedStartIsInterrupted) {
  ASSERT_TRUE(d::register_running_delivery(*delivery, "sched-1").ok());
  auto task = d::confirm_delivery_proposal(delivery_start(), project.string(), project.string(), request("夜间任务"), std::nullopt,
                                           std::nullopt, std::nullopt, std::string("sched-1"));
  ASSERT_TRUE(task.ok()) << task.error();
  EXPECT_EQ(task->id, "sched-1");
  EXPECT_TRUE(task->scheduled);
  ASSERT_TRUE(wait_finished("sched-1"));

  ASSERT_TRUE(d::register_running_delivery(*delivery, "sched-1").ok());
  auto again = d::confirm_delivery_proposal(delivery_start(), project.string(), project.string(), request("别的目标"), std::nullopt,
                                            std::nullopt, std::nullopt, std::string("sched-1"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), d::kApprovalConsumed);
  d::finish_running_task(*delivery, "sched-1");

  auto lost = d::confirm_delivery_proposal(delivery_start(), project.string(), project.string(), request("夜间任务"), std::nullopt,
                                           std::nullopt, std::nullopt, std::string("sched-2"));
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), d::kScheduledRegistrationLost);
  const d::Record r = load("sched-2");
  EXPECT_EQ(r.task.stage, "interrupted");
  EXPECT_EQ(r.task.detail, d::kScheduledRegistrationLost);
  EXPECT_EQ(runs->load(), 1);
}

TEST_F(Admission, CancelAndResumeByWhereTheTaskStands) {
  auto stored_at = [&](const std::string& id, const char* stage, bool group, bool scheduled) {
    d::Record r = stored_task(id, "目标 " + id, scheduled);
    r.task.stage = stage;
    if (group) r.group_id = "g1";
    EXPECT_TRUE(d::write_delivery_record(r).ok());
  };
  stored_at("node", "coding", true, false);
  stored_at("sched", "paused", false, true);
  stored_at("interrupted", "interrupted", false, false);
  stored_at("ready", "ready", false, false);
  stored_at("paused", "paused", false, false);
  stored_at("canceled", "canceled", false, false);

  struct Case {
    const char* id;
    const char* cancel;
    const char* resume;  // "" when it starts
  } cases[] = {
      {"node", d::kCancelInGroup, d::kResumeInGroup},
      {"sched", d::kTaskNotRunning, d::kResumeScheduled},
      {"interrupted", d::kTaskNotRunning, d::kNothingToResume},
      {"ready", d::kTaskNotRunning, d::kNothingToResume},
      {"paused", d::kTaskNotRunning, ""},
      {"canceled", d::kTaskNotRunning, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Status canceled = d::cancel_delivery_task(delivery_start(), c.id);
    ASSERT_FALSE(canceled.ok());
    EXPECT_EQ(canceled.error(), c.cancel);
    auto resumed = d::auto_delivery_resume(delivery_start(), c.id);
    if (*c.resume) {
      ASSERT_FALSE(resumed.ok());
      EXPECT_EQ(resumed.error(), c.resume);
      continue;
    }
    ASSERT_TRUE(resumed.ok()) << resumed.error();
    EXPECT_EQ(resumed->id, c.id);
    EXPECT_EQ(resumed->stage, "queued");
    ASSERT_TRUE(wait_finished(c.id));
    EXPECT_EQ(load(c.id).task.stage, "ready");
  }
  EXPECT_EQ(runs->load(), 2);
  auto missing = d::cancel_delivery_task(delivery_start(), "no-such-task");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with(d::kCannotReadTask)) << missing.error();
}

TEST_F(Admission, ResumeScreensAStoredRequestThatNoLongerMatchesWhatWasConfirmed) {
  d::set_delivery_runner([runs = runs](d::Record& r, const d::RunContext&) -> Status {
    runs->fetch_add(1);
    return d::set_task_stage(r, d::stage::kPaused, "暂停");
  });
  d::Request flagged = request("改");
  flagged.commands = {{"git", "status"}, {"curl", "http://example.invalid"}};
  const std::string code = d::request_danger_flags(flagged).at(0).code;
  auto acknowledged = start(flagged, std::nullopt, std::vector<std::string>{code});
  ASSERT_TRUE(acknowledged.ok()) << acknowledged.error();
  ASSERT_EQ(load(acknowledged->id).task.stage, "paused");

  // As confirmed, the acknowledged flag holds at resume.
  auto resumed = d::auto_delivery_resume(delivery_start(), acknowledged->id);
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  ASSERT_TRUE(wait_finished(acknowledged->id));

  // Commands edited into the stored record afterwards need the acknowledgement the start asks.
  d::Record edited = load(acknowledged->id);
  edited.request.commands = {{"git", "status"}, {"rm", "-rf", "/tmp/x"}};
  ASSERT_TRUE(d::write_delivery_record(edited).ok());
  const auto flags = d::request_danger_flags(edited.request);
  ASSERT_FALSE(flags.empty());
  std::string expected = d::kFlagsNeedAck;
  for (size_t i = 0; i < flags.size(); ++i) expected += (i ? "\n" : "") + flags[i].message;
  auto refused = d::auto_delivery_resume(delivery_start(), acknowledged->id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), expected);
  EXPECT_EQ(load(acknowledged->id).task.stage, "paused");
  EXPECT_EQ(runs->load(), 2);
}

TEST_F(Admission, CancelRaisesTheFlagOfTheRunningTaskOnly) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  d::set_delivery_runner([started](d::Record&, const d::RunContext& run) -> Status {
    started->store(true);
    while (!run.cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return quelt_lib::core::fail(d::kRunCanceled);
  });
  auto task = d::confirm_delivery_proposal(delivery_start(), project.string(), project.string(), request("改"), std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(task.ok());
  ASSERT_TRUE(wait_for([&] { return started->load(); }));
  EXPECT_TRUE(d::cancel_delivery_task(delivery_start(), task->id).ok());
  ASSERT_TRUE(wait_finished(task->id));
  EXPECT_EQ(load(task->id).task.stage, "canceled");
  auto late = d::cancel_delivery_task(delivery_start(), task->id);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), d::kTaskNotRunning);
}

TEST_F(Admission, TheCommandsReadTheirArgumentsAndAnswerTasks) {
  d::install_task_commands();
  const std::string p = quelt_lib::core::json::to_compact(quelt_lib::core::json::ordered_json(project.string()));
  const std::string req = d::serialize_request(request("从面板启动"));
  auto started = call_body("auto_delivery_start", R"({"projectPath":)" + p + R"(,"sourcePath":)" + p +
                                                      R"(,"request":)" + req + "}", *registry);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string id = (*started)["id"].get<std::string>();
  EXPECT_EQ((*started)["stage"], "queued");
  ASSERT_TRUE(wait_finished(id));

  // A group node never shows in the project's list.
  d::Record node = stored_task("node");
  node.group_id = "g1";
  auto db = d::open_app_delivery_store();
  ASSERT_TRUE(db->exec("UPDATE tasks SET request_key='group:g1:0:0' WHERE id='node'").ok());

  auto listed = call_body("auto_delivery_list", R"({"projectPath":)" + p + "}", *registry);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], id);
  EXPECT_EQ((*listed)[0]["stage"], "ready");

  EXPECT_EQ(answer_text(call_body("auto_delivery_cancel", R"({"id":")" + id + R"("})", *registry)),
            std::string("error: ") + d::kTaskNotRunning);
  EXPECT_EQ(answer_text(call_body("auto_delivery_resume", R"({"id":")" + id + R"("})", *registry)),
            std::string("error: ") + d::kNothingToResume);
  auto missing = call_body("auto_delivery_list", R"({"projectPath":"/no/such/folder"})", *registry);
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace quelt_test
