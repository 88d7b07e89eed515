// The scheduler's commands as the page calls them: saving, listing, pausing, deleting, starting
// and cancelling, each refusal leaving the store and the event stream as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/json.hpp"
#include "engineering/delivery/admission.hpp"
#include "engineering/delivery/store.hpp"
#include "scheduler/runs.hpp"
#include "scheduler/schedule.hpp"
#include "scheduler/scheduler_commands.hpp"
#include "scheduler_world.hpp"
#include "support/command_body.hpp"

namespace quelt_lib::scheduler {
namespace {

using core::json::ordered_json;

// Calls the scheduler's commands by name with JSON arguments, as the page does, and checks three
// things: the answer text, the rows in the store and the number of events sent. saved() goes
// through the save command, while put_run() writes a run with a chosen status straight into the
// store, so a test can set up a state without executing anything. The event count shows which
// calls tell the page to refresh.
class Commands : public ::testing::Test, public SchedulerWorld {
 public:
  Commands() { install_scheduler_commands(); }

  CommandResult call(const std::string& name, const ordered_json& args) {
    return quelt_test::call_body(name, args.dump(), registry);
  }
  CommandResult save(const ScheduledTask& task) { return call("scheduler_save", {{"task", scheduled_task_json(task)}}); }
  // Returns the task as the command answered it, with the id, version and next time it was given.
  // Later edits have to start from this copy. After a failed save it returns the input, so the
  // test can go on to its other checks.
  ScheduledTask saved(const ScheduledTask& task) {
    CommandResult r = save(task);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? read_scheduled_task(*core::json::parse(r->dump(), {})) : task;
  }
  // Reads through a fresh store, so the result is what was committed. The id must exist.
  ScheduledTask stored(const std::string& id) {
    auto db = open_scheduler_store();
    return *load_scheduled_task(*db, id);
  }
  ScheduledRun run(const std::string& id) {
    auto db = open_scheduler_store();
    return *load_run(*db, id);
  }
  // A run of the task put straight into the store with this status.
  ScheduledRun put_run(const ScheduledTask& task, const std::string& status, const std::string& key) {
    auto db = open_scheduler_store();
    // The claim creates the row, and the status is overwritten afterwards. Keys must differ
    // between runs, because a repeated key is how a repeated request is recognised.
    auto claimed = claim_run(*db, task, key, 1);
    EXPECT_TRUE(claimed.ok()) << claimed.error();
    ScheduledRun r = *load_run(*db, claimed->first);
    r.status = status;
    EXPECT_TRUE(update_run(*db, r).ok());
    return r;
  }
  size_t events() {
    // Events may also come from the thread of a started run, so the list is read under its lock.
    std::lock_guard lock(ui.mu);
    return ui.events.size();
  }
  std::string list() { return quelt_test::answer_text(call("scheduler_list", ordered_json::object())); }
};

TEST_F(Commands, SaveChecksAndNormalises) {
  fs::create_directory_symlink(project, home.root() / "via-link");
  // A folder whose name is the single byte FF, which is not UTF-8. The link to it has an ordinary
  // name, so the problem appears only once the folder is resolved.
  fs::create_directories(project / "\xff");
  fs::create_directory_symlink(project / "\xff", project / "to-latin1");
  struct Case {
    const char* name;
    std::function<void(ScheduledTask&)> change;
    std::string refusal;  // empty: saved
  };
  // The pairs lie on both sides of a limit: 512 and 513 bytes of name, counted after trimming, and
  // 1440 and 1441 minutes, where 24 times 60 is 1440. The project with a slash added is refused
  // because its path has to match the registered text exactly.
  const Case cases[] = {
      {"512 bytes after trimming", [](ScheduledTask& t) { t.name = " \t" + std::string(512, 'n') + " \n"; }, ""},
      {"513 bytes", [](ScheduledTask& t) { t.name = std::string(513, 'n'); }, kBadTaskName},
      {"only white space", [](ScheduledTask& t) { t.name = " \u3000 "; }, kBadTaskName},
      {"folder through a link", [&](ScheduledTask& t) { t.workDir = (home.root() / "via-link").string(); }, ""},
      {"folder resolving to a name not UTF-8", [&](ScheduledTask& t) { t.workDir = (project / "to-latin1").string(); },
       kWorkDirNotUtf8},
      {"folder missing", [&](ScheduledTask& t) { t.workDir = (project / "gone").string(); }, kNeedAbsoluteDir},
      {"grace of a day", [](ScheduledTask& t) { t.graceMinutes = 1440; }, ""},
      {"grace over a day", [](ScheduledTask& t) { t.graceMinutes = 1441; }, kGraceTooLong},
      {"once in the past",
       [](ScheduledTask& t) { t.schedule = {schedule_kind::kOnce, "UTC", "2001-01-01T00:00", std::nullopt}; },
       kOnceInPast},
      {"once in the past, paused",
       [](ScheduledTask& t) {
         // Pausing does not excuse a time in the past, since the task could never come due after
         // being resumed.
         t.paused = true;
         t.schedule = {schedule_kind::kOnce, "UTC", "2001-01-01T00:00", std::nullopt};
       },
       kOnceInPast},
      {"bad zone", [](ScheduledTask& t) { t.schedule.timezone = "Mars/Base"; }, kBadZone},
      {"removed project", [&](ScheduledTask& t) { t.projectPath += "/"; }, kProjectRemoved},
      {"unknown id", [](ScheduledTask& t) { t.id = "nope"; }, kTaskDeleted},
  };
  for (const Case& c : cases) {
    ScheduledTask task = todo_task();
    c.change(task);
    const size_t before = events();
    CommandResult r = save(task);
    if (!c.refusal.empty()) {
      EXPECT_EQ(quelt_test::answer_text(r), "error: " + c.refusal) << c.name;
      // A refused save sends no event, so the page does not reload for nothing.
      EXPECT_EQ(events(), before) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    const ScheduledTask back = read_scheduled_task(*core::json::parse(r->dump(), {}));
    EXPECT_EQ(back.name, std::string(core::text::trim(task.name))) << c.name;
    // The stored folder is the resolved one: the case that went through via-link gives the
    // project's own path.
    EXPECT_EQ(back.workDir, project.string()) << c.name;
    EXPECT_EQ(back.version, 1) << c.name;
    EXPECT_EQ(events(), before + 1) << c.name;
  }
}

TEST_F(Commands, SaveTimesAndVersions) {
  ScheduledTask task = todo_task();
  task.retryOnFailure = true;
  // Retry counters belong to the scheduler. Values sent by a client are dropped, as the checks on
  // the first task show.
  task.retryCount = 2;
  task.retryAt = 9;
  task.retrySlot = 8;
  const int64_t before = now_ms();
  const ScheduledTask first = saved(task);
  const ScheduledTask second = saved(task);
  EXPECT_NE(first.id, second.id) << "an empty id is always a new task";
  // The next time is worked out during the save, so it must lie after the moment taken before it.
  EXPECT_GT(*first.nextAt, before);
  EXPECT_EQ(first.retryCount, 0u);
  EXPECT_FALSE(first.retryAt || first.retrySlot);

  ScheduledTask edit = first;
  edit.paused = true;
  const ScheduledTask edited = saved(edit);
  EXPECT_EQ(edited.version, 2);
  EXPECT_FALSE(edited.nextAt) << "a paused task has no next time";
  // This edit still carries version 1 while the store is at 2. Refusing it keeps an outdated page
  // from overwriting the newer change.
  EXPECT_EQ(quelt_test::answer_text(save(edit)), std::string("error: ") + kTaskChanged);
  EXPECT_EQ(stored(first.id).version, 2);
}

TEST_F(Commands, AnEditVoidsAPendingRunAndWaitsForARunningOne) {
  const ScheduledTask task = saved(todo_task());
  const ScheduledRun pending = put_run(task, run_status::kPending, "k1");
  ScheduledTask edit = task;
  edit.name = "改名";
  const ScheduledTask edited = saved(edit);
  // The approval was asked for the task as it stood before the edit, so the waiting run is
  // cancelled and not carried over.
  EXPECT_EQ(run(pending.id).status, run_status::kCancelled);
  EXPECT_EQ(run(pending.id).detail, kApprovalVoided);

  const ScheduledRun running = put_run(edited, run_status::kRunning, "k2");
  // Starts from the latest copy so that the version matches and the running run is the one reason
  // left to refuse.
  edit = edited;
  edit.name = "再改";
  EXPECT_EQ(quelt_test::answer_text(save(edit)), std::string("error: ") + kCancelRunningFirst);
  EXPECT_EQ(stored(task.id).name, "改名");
  EXPECT_EQ(run(running.id).status, run_status::kRunning);
}

TEST_F(Commands, ListIsNewestFirstAndKeepsPlacesAfterEdits) {
  EXPECT_EQ(list(), R"({"tasks":[],"runs":[]})");
  ScheduledTask a = todo_task();
  a.name = "甲";
  a = saved(a);
  ScheduledTask b = todo_task();
  b.name = "乙";
  b = saved(b);
  a.name = "甲二";
  // The edit makes 甲二 the task saved last, yet it stays second: the place depends on when a task
  // was created.
  a = saved(a);
  const ScheduledRun r1 = put_run(a, run_status::kSucceeded, "r1");
  const ScheduledRun r2 = put_run(b, run_status::kFailed, "r2");
  const ordered_json listed = ordered_json::parse(list());
  ASSERT_EQ(listed["tasks"].size(), 2u);
  EXPECT_EQ(listed["tasks"][0]["name"], "乙");
  EXPECT_EQ(listed["tasks"][1]["name"], "甲二");
  // Both runs were claimed with the same last argument, so that number cannot be what puts r2
  // first.
  EXPECT_EQ(listed["runs"][0]["id"], r2.id);
  EXPECT_EQ(listed["runs"][1]["id"], r1.id);

  // One unreadable row fails the whole list, and standard error names it.
  auto db = open_scheduler_store();
  // A lone brace is not complete JSON, so the row can be found but not read. Failing the whole
  // list keeps a broken task from just disappearing from the page.
  ASSERT_TRUE(db->exec("UPDATE tasks SET data='{' WHERE id='" + b.id + "'").ok());
  ::testing::internal::CaptureStderr();
  const std::string refused = list();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(refused.starts_with("error: ")) << refused;
  EXPECT_NE(said.find(b.id), std::string::npos) << said;
}

TEST_F(Commands, PauseAndResume) {
  ScheduledTask task = saved(todo_task());
  {
    // Written past the save command, which would clear these retry values. The version stays 1, so
    // the pause below makes it 2.
    auto db = open_scheduler_store();
    ScheduledTask t = *load_scheduled_task(*db, task.id);
    t.retryOnFailure = true;
    t.retryCount = 1;
    t.retryAt = 5;
    t.retrySlot = 4;
    ASSERT_TRUE(upsert_scheduled_task(*db, t).ok());
  }
  const ScheduledRun pending = put_run(task, run_status::kPending, "p");
  auto pause = [&](bool paused) { return quelt_test::answer_text(call("scheduler_pause", {{"id", task.id}, {"paused", paused}})); };

  EXPECT_EQ(pause(true), "null");
  ScheduledTask t = stored(task.id);
  EXPECT_TRUE(t.paused);
  EXPECT_EQ(t.version, 2);
  // Pausing has to clear the retry time as well as the next time, or a waiting retry would still
  // start the task.
  EXPECT_FALSE(t.nextAt || t.retryAt || t.retrySlot);
  EXPECT_EQ(t.retryCount, 0u);
  EXPECT_EQ(run(pending.id).detail, kApprovalVoided);

  const size_t before = events();
  EXPECT_EQ(pause(true), "null") << "already paused";
  EXPECT_EQ(stored(task.id).version, 2);
  // Pausing again changes no version but still sends an event.
  EXPECT_EQ(events(), before + 1);

  const int64_t now = now_ms();
  EXPECT_EQ(pause(false), "null");
  t = stored(task.id);
  EXPECT_FALSE(t.paused);
  EXPECT_EQ(t.version, 3);
  // Resuming works out a new time from now on, so slots missed during the pause are not made up.
  EXPECT_GT(*t.nextAt, now);

  const ScheduledRun running = put_run(t, run_status::kRunning, "r");
  EXPECT_EQ(pause(true), std::string("error: ") + kCancelRunningFirst);
  // The refusal comes before anything is written: the version stays at 3 and the task is not
  // paused.
  EXPECT_EQ(stored(task.id).version, 3);
  EXPECT_EQ(run(running.id).status, run_status::kRunning);
  EXPECT_EQ(quelt_test::answer_text(call("scheduler_pause", {{"id", "nope"}, {"paused", true}})),
            std::string("error: ") + kTaskDeleted);
}

TEST_F(Commands, DeleteKeepsTheRuns) {
  const ScheduledTask task = saved(todo_task());
  const ScheduledRun running = put_run(task, run_status::kRunning, "r");
  EXPECT_EQ(quelt_test::answer_text(call("scheduler_delete", {{"id", task.id}})),
            std::string("error: ") + kCancelRunningFirst);
  {
    auto db = open_scheduler_store();
    // A copy, because finish_run changes the run it is given and the first one is const.
    ScheduledRun r = running;
    ASSERT_TRUE(finish_run(*db, r, run_status::kSucceeded, "ok").ok());
  }
  EXPECT_EQ(quelt_test::answer_text(call("scheduler_delete", {{"id", task.id}})), "null");
  const ordered_json listed = ordered_json::parse(list());
  EXPECT_TRUE(listed["tasks"].empty());
  // The history outlives its task, so runs can point to a task that no longer exists.
  EXPECT_EQ(listed["runs"].size(), 1u);
  const size_t before = events();
  // Deleting an unknown id counts as done, so a repeated click gives no error. The event is sent
  // all the same.
  EXPECT_EQ(quelt_test::answer_text(call("scheduler_delete", {{"id", "unknown"}})), "null");
  EXPECT_EQ(events(), before + 1);
}

TEST_F(Commands, RunNowClaimsOncePerRequestId) {
  ScheduledTask task = todo_task();
  // Paused on purpose: a start by hand must work without waking the schedule.
  task.paused = true;
  task = saved(task);
  auto start = [&](const std::string& requestId) {
    return call("scheduler_run", {{"id", task.id}, {"requestId", requestId}});
  };
  std::string chinese43;
  // The character takes 3 bytes in UTF-8, so 43 of them make 129 bytes, one over the limit of 128,
  // though the string is short in characters.
  for (int i = 0; i < 43; ++i) chinese43 += "号";
  for (const std::string& bad : {std::string(), std::string(129, 'r'), chinese43}) {
    EXPECT_EQ(quelt_test::answer_text(start(bad)), std::string("error: ") + kNeedRequestId) << bad.size();
  }
  const size_t before = events();
  CommandResult first = start(std::string(128, 'r'));
  ASSERT_TRUE(first.ok()) << first.error();
  CommandResult again = start(std::string(128, 'r'));
  ASSERT_TRUE(again.ok()) << again.error();
  // The same request id gives back the same run, so a click sent twice starts one run.
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(events(), before + 1) << "the repeat claims nothing and says nothing";
  const std::string runId = first->get<std::string>();
  // Another request id is a new request, and it is refused while the first run is still active.
  EXPECT_EQ(quelt_test::answer_text(start("other")), std::string("error: ") + kRunAlreadyActive);

  // The run body goes on on its own thread.
  for (int i = 0; i < 500 && run(runId).status == run_status::kRunning; ++i) {
    // Polls for up to 500 times 20 ms, about ten seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(run(runId).status, run_status::kSucceeded);
  EXPECT_TRUE(stored(task.id).paused) << "a manual start leaves the task paused";
  EXPECT_FALSE(stored(task.id).nextAt);

  unregister_project();
  // The task is still stored at this point, so it is the project check that refuses; an unknown
  // task has its own message.
  EXPECT_EQ(quelt_test::answer_text(start("later")), std::string("error: ") + kProjectRemoved);
  EXPECT_EQ(quelt_test::answer_text(call("scheduler_run", {{"id", "nope"}, {"requestId", "x"}})),
            std::string("error: ") + kTaskDeleted);
}

TEST_F(Commands, CancelByWhatTheRunIs) {
  const ScheduledTask task = store_task(todo_task());
  auto cancel = [&](const std::string& id) { return quelt_test::answer_text(call("scheduler_cancel", {{"runId", id}})); };
  for (const char* final : {run_status::kSucceeded, run_status::kFailed, run_status::kSkipped, run_status::kCancelled}) {
    // The status is part of the key, so each pass claims a run of its own.
    const ScheduledRun r = put_run(task, final, std::string("f") + final);
    EXPECT_EQ(cancel(r.id), std::string("error: ") + kRunAlreadyFinal) << final;
    // A finished run keeps its result; a late cancel must not rewrite the history.
    EXPECT_EQ(run(r.id).status, final);
  }
  EXPECT_EQ(cancel("nope"), std::string("error: ") + kRunMissing);

  for (const char* active : {run_status::kPending, run_status::kRunning}) {
    const ScheduledRun r = put_run(task, active, std::string("a") + active);
    EXPECT_EQ(cancel(r.id), "null") << active;
    // Without a delivery there is no one to wait for, so even a running run is closed at once,
    // with its end time set.
    EXPECT_EQ(run(r.id).status, run_status::kCancelled) << active;
    EXPECT_EQ(run(r.id).detail, kUserCancelled) << active;
    EXPECT_TRUE(run(r.id).finishedAt) << active;
  }

  // An approved delivery: the runner is asked to stop; the status waits for its end.
  static const bool registered = app_registry().manage(std::make_shared<engineering::delivery::Delivery>());
  (void)registered;
  // Fetched from the app registry, which lives as long as the process, because the cancel command
  // has to find the same object.
  auto runner = app_registry().try_get<engineering::delivery::Delivery>();
  ScheduledRun delivering = put_run(task, run_status::kRunning, "d");
  // The run and its delivery share one id, as they do after an approval.
  delivering.deliveryId = delivering.id;
  {
    auto db = open_scheduler_store();
    ASSERT_TRUE(update_run(*db, delivering).ok());
    auto store = engineering::delivery::open_app_delivery_store();
    ASSERT_TRUE(store.ok()) << store.error();
    const auto record = engineering::delivery::new_delivery_record(delivering.id, project.string(), project, "base",
                                                                   request(), true);
    auto insert = store->prepare(engineering::delivery::kInsertTaskIfNewSql);
    insert->bind(1, delivering.id).bind(2, project.string()).bind(3, "scheduler:" + delivering.id)
        .bind(4, *engineering::delivery::serialize_delivery_record(record));
    ASSERT_TRUE(insert->run().ok());
  }
  const size_t before = events();
  // The delivery task exists but is not registered as running, so there is nothing to stop. The
  // run is marked as being checked and no event is sent.
  EXPECT_EQ(cancel(delivering.id), std::string("error: ") + engineering::delivery::kTaskNotRunning);
  EXPECT_EQ(run(delivering.id).detail, kCheckingTask);
  EXPECT_EQ(events(), before);
  // Registering returns the stop flag that a real runner would watch.
  auto flag = engineering::delivery::register_running_delivery(*runner, delivering.id);
  ASSERT_TRUE(flag.ok()) << flag.error();
  EXPECT_EQ(cancel(delivering.id), "null");
  // The run stays running because the delivery has not stopped yet; only the flag and the detail
  // text change now.
  EXPECT_EQ(run(delivering.id).status, run_status::kRunning);
  EXPECT_EQ(run(delivering.id).detail, kCancellingDelivery);
  EXPECT_TRUE((*flag)->load());
  // Takes the id out again so that the shared Delivery object is left without a running task from
  // this test.
  engineering::delivery::finish_running_task(*runner, delivering.id);
}

}  // namespace
}  // namespace quelt_lib::scheduler
