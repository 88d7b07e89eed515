// Approving a pending delivery run: consumed once, refused while anything the user saw has
// changed, and a start that fails after the commit leaves the run failed and unregistered.
#include "scheduler/approval.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engineering/delivery/admission.hpp"
#include "engineering/delivery/run_start.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/engineering.hpp"
#include "scheduler/runs.hpp"
#include "scheduler/tick.hpp"
#include "scheduler_world.hpp"

namespace quelt_lib::scheduler {
namespace {

namespace dl = engineering::delivery;
using namespace std::chrono_literals;

// Approves pending runs against real scheduler and delivery stores in a temporary world. The
// helper pending() stores a task, claims a run and executes it until it waits for the user; a test
// then changes something, calls scheduler_approve and reads the run back. Deliveries go on in the
// background through a stub runner, so tests wait for them to unregister before they look at the
// end state. The app registry, the runner and the phase hook are shared by the process and have to
// be put back.
class Approval : public ::testing::Test, public SchedulerWorld {
 protected:
  Approval() {
    shared->manage(state);
    shared->manage(delivery);
    shared->manage(std::make_shared<engineering::Engineering>());
    previous = replace_app_registry(shared);
    // The stub marks the delivery as ready at once, so no command of the request is executed and a
    // delivery ends quickly.
    dl::set_delivery_runner([](dl::Record& r, const dl::RunContext&) -> core::Status {
      return dl::set_task_stage(r, dl::stage::kReady, "已就绪");
    });
  }
  ~Approval() override {
    // Waits up to 2000 times 10 ms, about 20 seconds. A delivery still going would use the runner
    // and the registry that are taken away below.
    for (int i = 0; i < 2000 && dl::running_task_count(*delivery) != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(dl::running_task_count(*delivery), 0u);
    std::this_thread::sleep_for(50ms);  // the finaliser's last steps after it unregistered
    dl::set_delivery_runner({});
    replace_app_registry(previous);
  }

  // A delivery task with one danger flag, run until it waits for approval.
  std::string pending(std::optional<std::string> expertId = std::nullopt) {
    ScheduledTask t = delivery_task();
    // Together these commands raise exactly one flag, which the acknowledgement test counts on.
    t.request->commands = {{"git", "status"}, {"bash", "-c", "make"}};
    t.expertId = std::move(expertId);
    t = store_task(t);
    auto db = open_scheduler_store();
    auto claim = claim_run(*db, t, "manual:" + t.id, 1000);
    EXPECT_TRUE(claim.ok()) << claim.error();
    // For a delivery task this stops at the approval. No delivery has started when the run is
    // pending.
    EXPECT_TRUE(run_scheduled_task(app, claim->first).ok());
    EXPECT_EQ(run(claim->first).status, run_status::kPending);
    return claim->first;
  }
  // Opens the store anew on each call, so tests see what was really committed. The run must exist,
  // as the result is used unchecked.
  ScheduledRun run(const std::string& id) {
    auto db = open_scheduler_store();
    return *load_run(*db, id);
  }
  // Takes the codes from the stored run, as the page would, so that acknowledging them covers
  // exactly what was recorded.
  std::vector<std::string> all_codes(const std::string& id) {
    std::vector<std::string> codes;
    for (const Flag& f : run(id).flags) codes.push_back(f.code);
    return codes;
  }
  bool registered(const std::string& id) {
    std::lock_guard lock(delivery->running.mu);
    return delivery->running.value.contains(id);
  }
  // Gives up silently after about 20 seconds; the checks that follow then show the failure.
  void wait_delivered(const std::string& id) {
    for (int i = 0; i < 2000 && registered(id); ++i) std::this_thread::sleep_for(10ms);
  }

  std::shared_ptr<StateRegistry> shared = std::make_shared<StateRegistry>();
  std::shared_ptr<StateRegistry> previous;
};

TEST_F(Approval, ASuccessStartsTheDeliveryOnceUnderTheRunsId) {
  const std::string id = pending();
  auto task = scheduler_approve(app, id, all_codes(id));
  ASSERT_TRUE(task.ok()) << task.error();
  // Run and delivery share one id, and the request key is made from it. That lets the store refuse
  // a second delivery for the same run.
  EXPECT_EQ(task->id, id);
  EXPECT_TRUE(task->scheduled);
  const ScheduledRun consumed = run(id);
  EXPECT_EQ(consumed.status, run_status::kRunning);
  EXPECT_EQ(consumed.deliveryId, id);
  EXPECT_EQ(consumed.detail, kDelivering);
  EXPECT_EQ(*dl::delivery_request_key(id), "scheduler:" + id);

  // The codes are still right, but the first approval used the run up: it is no longer pending.
  auto again = scheduler_approve(app, id, all_codes(id));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kApprovalSpent);

  // The tick follows the delivery to its end.
  wait_delivered(id);
  auto db = open_scheduler_store();
  // Approval leaves the run running. It is this tick that copies the delivery's outcome and its
  // text into the run.
  ASSERT_TRUE(scheduler_tick(*db, app, now_ms(), false, false, [](const SchedulerApp&, std::string) {}).ok());
  EXPECT_EQ(run(id).status, run_status::kSucceeded);
  EXPECT_EQ(run(id).detail, "已就绪");
}

TEST_F(Approval, EveryFlagMustBeAcknowledgedAndExtraCodesDoNoHarm) {
  const std::string id = pending();
  const std::vector<std::string> codes = all_codes(id);
  ASSERT_EQ(codes.size(), 1u);
  auto refused = scheduler_approve(app, id, {"command:9:other"});
  ASSERT_FALSE(refused.ok());
  // The message names the flag that was not acknowledged; the unknown code sent along is ignored.
  EXPECT_EQ(refused.error(), std::string(kFlagsToAcknowledge) + run(id).flags[0].message);
  // A refusal for missing codes leaves the run pending and unregistered, so the user can still
  // approve it, as the next call does.
  EXPECT_EQ(run(id).status, run_status::kPending);
  EXPECT_FALSE(registered(id));
  auto approved = scheduler_approve(app, id, {"command:9:other", codes[0]});
  ASSERT_TRUE(approved.ok()) << approved.error();
  wait_delivered(id);
}

TEST_F(Approval, AnApprovalUnderWayRefusesASecondAndKeepsItsRegistration) {
  const std::string id = pending();
  // Takes the place of another approval that has registered the id but not finished.
  ASSERT_TRUE(dl::register_running_delivery(*delivery, id).ok());
  auto second = scheduler_approve(app, id, all_codes(id));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), dl::kTaskAlreadyRunning);
  // The refused call must not remove a registration it did not make, or a third approval could
  // start the same delivery.
  EXPECT_TRUE(registered(id));
  EXPECT_EQ(run(id).status, run_status::kPending);
  // Without this the destructor would wait its full time and then fail.
  dl::finish_running_task(*delivery, id);
}

TEST_F(Approval, ARunWithoutExpertTakesNoExpertsLock) {
  const std::string id = pending();
  std::unique_lock held(agents::experts_lock().mu);
  auto approval = std::async(std::launch::async, [&] { return scheduler_approve(app, id, all_codes(id)); });
  // The wait is bounded so that a needless lock shows up as a failed check and not as a hanging
  // test.
  const bool done = approval.wait_for(20s) == std::future_status::ready;
  // Must come before the check. If that returned early, the future from std::async would block in
  // its destructor on a thread still waiting for this lock.
  held.unlock();
  ASSERT_TRUE(done) << "waited for the experts lock";
  EXPECT_TRUE(approval.get().ok());
  wait_delivered(id);
}

TEST_F(Approval, WhatChangedSinceTheRunWasRecordedFailsIt) {
  struct Case {
    const char* name;
    bool expert;
    std::function<void(SchedulerWorld&)> change;
    std::string message;
  };
  // The removal comes last because nothing in the loop registers the project again, and the other
  // cases need it.
  const Case cases[] = {
      {"the expert saved again", true,
       [](SchedulerWorld& w) {
         agents::ExpertPreset p = agents::experts_list_for_project(w.project.string())->front();
         p.prompt = "换一种做法";
         ASSERT_TRUE(agents::experts_save(w.project.string(), p).ok());
       },
       kExpertChanged},
      {"a new commit", false,
       [](SchedulerWorld& w) {
         quelt_test::put_file(w.project / "b.txt", "新\n");
         quelt_test::git(w.project, {"add", "b.txt"});
         quelt_test::git(w.project, {"commit", "-qm", "b"});
       },
       kSnapshotChanged},
      {"the project removed", false, [](SchedulerWorld& w) { w.unregister_project(); }, kProjectRemoved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = pending(c.expert ? std::optional(save_expert(std::string("专家") + c.name)) : std::nullopt);
    // The change comes after the run was recorded, so what the user saw and what is there now
    // differ.
    c.change(*this);
    auto refused = scheduler_approve(app, id, all_codes(id));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.message);
    const ScheduledRun failed = run(id);
    // Unlike a missing acknowledgement, a change ends the run: it can no longer be approved, and
    // the user has to start a new one.
    EXPECT_EQ(failed.status, run_status::kFailed);
    EXPECT_EQ(failed.detail, c.message);
    EXPECT_TRUE(failed.finishedAt);
    EXPECT_FALSE(registered(id));
  }
}

TEST_F(Approval, AStartFailingAfterTheCommitLeavesTheRunFailedAndUnregistered) {
  const std::string id = pending();
  // A delivery task already holds the run's request key.
  auto store = dl::open_app_delivery_store();
  // A task with another id but this run's request key. The approval passes its checks and is
  // committed, and then the start finds the key taken.
  auto record = dl::new_delivery_record("other", project.string(), project, "base", request(), true);
  auto insert = store->prepare(dl::kInsertTaskIfNewSql);
  insert->bind(1, "other").bind(2, project.string()).bind(3, "scheduler:" + id)
      .bind(4, *dl::serialize_delivery_record(record));
  ASSERT_TRUE(insert->run().ok());
  auto refused = scheduler_approve(app, id, all_codes(id));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), dl::kApprovalConsumed);
  const ScheduledRun failed = run(id);
  EXPECT_EQ(failed.status, run_status::kFailed);
  EXPECT_EQ(failed.detail, dl::kApprovalConsumed);
  // The approval had linked the run to a delivery. With no such task the link must go, or later
  // ticks would look for it.
  EXPECT_FALSE(failed.deliveryId);
  EXPECT_FALSE(registered(id));
}

// A tick may come between any two phases of an approval; the run never shows its task as
// unreadable and never ends running without a delivery task, whether the start succeeds or not.
TEST_F(Approval, ATickAtEachPhaseBoundaryLeavesTheRunConsistent) {
  const ApprovalPhase phases[] = {ApprovalPhase::Checked, ApprovalPhase::Consumed, ApprovalPhase::Started};
  for (const bool startFails : {false, true}) {
    for (const ApprovalPhase phase : phases) {
      SCOPED_TRACE(testing::Message() << "phase " << static_cast<int>(phase) << (startFails ? ", start fails" : ""));
      const std::string id = pending();
      if (startFails) {
        // A delivery task already holds the run's request key.
        auto store = dl::open_app_delivery_store();
        auto record = dl::new_delivery_record("other-" + id, project.string(), project, "base", request(), true);
        auto insert = store->prepare(dl::kInsertTaskIfNewSql);
        insert->bind(1, "other-" + id).bind(2, project.string()).bind(3, "scheduler:" + id)
            .bind(4, *dl::serialize_delivery_record(record));
        ASSERT_TRUE(insert->run().ok());
      }
      std::vector<std::string> seen;
      // The hook runs inside scheduler_approve at each phase; this one ticks at the phase under
      // test and notes what the run showed then.
      set_approval_phase_hook([&](ApprovalPhase p) {
        if (p != phase) return;
        auto db = open_scheduler_store();
        EXPECT_TRUE(scheduler_tick(*db, app, now_ms(), false, false, [](const SchedulerApp&, std::string) {}).ok());
        seen.push_back(run(id).detail);
      });
      auto approved = scheduler_approve(app, id, all_codes(id));
      // Taken out before the checks below, since an early return would leave a hook holding
      // references to locals that are gone.
      set_approval_phase_hook({});
      EXPECT_EQ(approved.ok(), !startFails);
      // The phase must be reached exactly once, also when the start fails.
      ASSERT_EQ(seen.size(), 1u);
      const ScheduledRun after = run(id);
      for (const std::string& detail : {seen[0], after.detail}) {
        EXPECT_EQ(detail.find(dl::kCannotReadTask), std::string::npos) << detail;
      }
      if (startFails) {
        EXPECT_EQ(after.status, run_status::kFailed);
        EXPECT_FALSE(after.deliveryId);
      } else if (after.status == run_status::kRunning) {
        // The delivery may or may not have ended by now, so both states are accepted; a run still
        // running needs a task that can be loaded.
        EXPECT_TRUE(dl::load_delivery_task(id).ok());
      } else {
        EXPECT_EQ(after.status, run_status::kSucceeded);
      }
      wait_delivered(id);
      auto db = open_scheduler_store();
      ASSERT_TRUE(scheduler_tick(*db, app, now_ms(), false, false, [](const SchedulerApp&, std::string) {}).ok());
      // Whatever the first tick met, one more after the delivery has ended must settle the run.
      EXPECT_EQ(run(id).status, startFails ? run_status::kFailed : run_status::kSucceeded);
    }
  }
}

}  // namespace
}  // namespace quelt_lib::scheduler
