// The dispatcher: at most two active nodes over all groups, oldest attempt first, dependencies met
// only by ready nodes, paused groups left alone, nodes that cannot start parked with the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <atomic>
#include <future>

#include "core/thread.hpp"
#include "engineering/delivery/groups/control.hpp"
#include "engineering/delivery/run_start.hpp"
#include "group_fixture.hpp"

namespace quelt_test {
namespace {

using Stages = std::vector<std::string>;

class GroupDispatch : public GroupFixture {
 protected:
  std::string dispatch() { return outcome(d::dispatch_group_nodes()); }
  // Counts the events whose payload carries the general refresh for all groups, with an empty
  // project path, as opposed to the "group:" events of a single group.
  size_t refresh_events() { return group_events(R"("id":"groups","projectPath":"","stage":"refresh")"); }
};

TEST_F(GroupDispatch, TwoOfThreeIndependentNodesStartAndTheThirdWaitsForAFreeSlot) {
  const std::string id = make_group({"a", "b", "c"});
  // No dispatch is called here: making the group already starts nodes, up to the limit of two.
  EXPECT_EQ(stages(id), (Stages{"queued", "queued", "waiting"}));
  EXPECT_EQ(started_ids(), (std::vector<std::string>{current_task(id, 0), current_task(id, 1)}));
  auto record = d::load_delivery_task(current_task(id, 0));
  EXPECT_EQ(record->task.detail, d::kPreparingWorktree);
  // A node in "coding" still holds its slot, so with the other one queued the limit is reached and
  // the third keeps waiting. Moving it to "ready" below frees the slot.
  set_stage(current_task(id, 1), "coding");
  EXPECT_EQ(dispatch(), "");
  EXPECT_EQ(stages(id), (Stages{"queued", "coding", "waiting"}));
  set_stage(current_task(id, 1), "ready");
  EXPECT_EQ(dispatch(), "");
  EXPECT_EQ(stages(id), (Stages{"queued", "ready", "queued"}));
}

TEST_F(GroupDispatch, TheOldestWaitingAttemptWinsAcrossGroups) {
  const std::string busy = make_group({"a", "b"});
  const std::string older = make_group({"c", "d"});
  const std::string newer = make_group({"e", "a"});
  // "busy" was made first and took both slots. Ending one of its nodes frees a single slot, which
  // goes to the first node of "older"; its second node and all of "newer" stay waiting.
  set_stage(current_task(busy, 1), "ready");
  EXPECT_EQ(dispatch(), "");
  EXPECT_EQ(stages(older), (Stages{"queued", "waiting"}));
  EXPECT_EQ(stages(newer), (Stages{"waiting", "waiting"}));
}

TEST_F(GroupDispatch, ADependencyIsMetOnlyByAReadyNode) {
  for (const char* first : {"coding", "paused", "interrupted", "integrated", "ready"}) {
    // Node 0 depends on nothing and node 1 on node 0. With only one other node in the group, the
    // second slot is free, so an unmet dependency is what keeps node 1 waiting.
    const std::string id = make_group({"a", "b"}, g::Dependencies{{}, {0}}, g::CommandLists{{"cargo", "test"}});
    set_stage(current_task(id, 0), first);
    EXPECT_EQ(dispatch(), "");
    EXPECT_EQ(stages(id)[1], std::string(first) == "ready" ? "queued" : "waiting") << first;
    // The group is cancelled before the next round makes another, so that nodes of a past round
    // don't compete for the two slots.
    ASSERT_EQ(outcome(g::apply_group_control(*app, *delivery, id, "cancel", {}, false)), "");
    if (std::string(first) == "ready") set_stage(current_task(id, 1), "canceled");
  }
}

TEST_F(GroupDispatch, PausedGroupsKeepTheirWaitingNodes) {
  // While stopping is set, making a group starts none of its nodes. It is cleared again before the
  // dispatch, so the pause alone is left to hold them back.
  delivery->stopping = true;
  const std::string id = make_group({"a", "b"});
  ASSERT_EQ(outcome(g::apply_group_control(*app, *delivery, id, "pause", {}, false)), "");
  delivery->stopping = false;
  EXPECT_EQ(dispatch(), "");
  EXPECT_EQ(stages(id), (Stages{"waiting", "waiting"}));
  EXPECT_TRUE(started_ids().empty());
}

TEST_F(GroupDispatch, ANodeThatCannotStartIsParkedAndTheRunGoesOn) {
  // Both groups are made while starts are held back, so the one dispatch below meets all four
  // nodes waiting and the record can be changed first.
  delivery->stopping = true;
  const std::string moved = make_group({"a", "b"});
  const std::string fine = make_group({"c", "d"});
  delivery->stopping = false;
  // The first group's node 0 now names a source in another repository.
  const std::filesystem::path other = home.root() / "other";
  init_repo(other);
  auto record = d::load_delivery_task(current_task(moved, 0));
  record->source = other;
  ASSERT_TRUE(d::write_delivery_record(*record).ok());
  EXPECT_EQ(dispatch(), "");
  auto parked = d::load_delivery_task(current_task(moved, 0));
  EXPECT_EQ(parked->task.stage, "paused");
  EXPECT_EQ(parked->task.detail, g::kSourceChanged);
  // A parked node uses no slot. The pass goes on to the group's other node and then to the first
  // node of the next group, which makes two active and leaves the last one waiting.
  EXPECT_EQ(stages(moved), (Stages{"paused", "queued"}));
  EXPECT_EQ(stages(fine), (Stages{"queued", "waiting"}));
  EXPECT_EQ(group(moved).state, "attention");
  // Told once nothing of that group is active any more.
  EXPECT_EQ(group_events("\"id\":\"group:" + moved + "\""), 0u);
  // With one node paused and the other ready, nothing in the group is active any more, so the
  // refresh now sends the group's event.
  set_stage(current_task(moved, 1), "ready");
  ASSERT_EQ(outcome(g::refresh_group_notice(*app, moved)), "");
  EXPECT_EQ(group_events("\"id\":\"group:" + moved + "\""), 1u);
}

TEST_F(GroupDispatch, AFailedStartIsParkedWithTheStartersText) {
  // This starter refuses every node. Since a failed start doesn't hold a slot, both nodes are
  // tried and parked in the pass that making the group sets off.
  d::set_group_node_starter([](d::Record) -> quelt_lib::core::Result<d::Task> {
    return quelt_lib::core::fail(d::kClientQuitting);
  });
  const std::string id = make_group({"a", "b"});
  EXPECT_EQ(stages(id), (Stages{"paused", "paused"}));
  EXPECT_EQ(d::load_delivery_task(current_task(id, 1))->task.detail, d::kClientQuitting);
  EXPECT_EQ(group(id).state, "attention");
  // Two nodes were parked, yet the group is announced once: one event and one notice.
  EXPECT_EQ(group_events("\"id\":\"group:" + id + "\""), 1u);
  EXPECT_EQ(recorded_notices().size(), 1u);
}

TEST_F(GroupDispatch, EveryRunEndsWithTheGroupsEventEvenWhenNothingStarts) {
  EXPECT_EQ(dispatch(), "");
  EXPECT_EQ(refresh_events(), 1u);
  EXPECT_EQ(recorded_events().back(), R"(delivery-changed {"id":"groups","projectPath":"","stage":"refresh"})");
}

TEST_F(GroupDispatch, DispatchersRunningAtOnceNeverMakeThreeActive) {
  delivery->stopping = true;
  // Six waiting nodes for two slots: four dispatchers that each counted the active nodes
  // separately from claiming one could go over the limit.
  for (int i = 0; i < 3; ++i) make_group({"a", "b"});
  delivery->stopping = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { (void)d::dispatch_group_nodes(); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(started_ids().size(), 2u);
}

TEST_F(GroupDispatch, TheRetryingDispatchOutlastsABusyDatabase) {
  delivery->stopping = true;
  const std::string id = make_group({"a", "b"});
  delivery->stopping = false;
  sqlite::Db holder = db();
  // BEGIN IMMEDIATE takes SQLite's write lock at once. Other connections can still read, which is
  // why the stages can be checked below, but their writes wait and then fail as busy.
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE").ok());
  const quelt_lib::core::Status once = d::dispatch_group_nodes();
  EXPECT_FALSE(once.ok());
  EXPECT_EQ(stages(id), (Stages{"waiting", "waiting"}));
  // Longer than the 3000 ms busy timeout of one pass, shorter than the retries together.
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    (void)holder.exec("COMMIT");
  });
  const quelt_lib::core::Status retried = d::dispatch_group_nodes_retrying();
  // The thread uses holder by reference, so it is joined before holder can go out of scope.
  release.join();
  EXPECT_EQ(outcome(retried), "");
  EXPECT_EQ(stages(id), (Stages{"queued", "queued"}));
}

// The node that ends finds the database busy for longer than its own last write and one dispatch
// pass together: without a retried dispatch the waiting node would stay unstarted.
TEST_F(GroupDispatch, ANodeEndingOnABusyDatabaseStillStartsTheWaitingOne) {
  // Removes the fixture's starter so nodes go through the real start, with the runner below in
  // place of the actual work. The finaliser's dispatch is what this test is about.
  d::set_group_node_starter({});
  std::promise<void> go;  // the runs end only once the start's dispatch has seen both active
  std::shared_future<void> going = go.get_future().share();
  std::promise<void> written;
  std::promise<void> finish;
  std::shared_future<void> finishing = finish.get_future().share();
  std::promise<void> second;
  std::shared_future<void> secondEnds = second.get_future().share();
  std::atomic<int> runs{0};
  d::set_delivery_runner([&](d::Record& record, const d::RunContext&) -> quelt_lib::core::Status {
    going.wait();
    // Numbers the runs by the order in which they pass the gate, not by node. Run 0 ends on the
    // busy database, run 1 keeps its slot until released, and run 2 is the node that was waiting.
    const int n = runs++;
    if (n == 1) secondEnds.wait();
    if (auto s = d::set_task_stage(record, "ready", "完成"); !s) return s;
    // Run 0 reports that "ready" is stored and then waits, so the test can take the write lock
    // between that write and the end of the run.
    if (n == 0) {
      written.set_value();
      finishing.wait();
    }
    return {};
  });
  const std::string id = make_group({"a", "b", "c"});
  ASSERT_EQ(stages(id), (Stages{"queued", "queued", "waiting"}));
  go.set_value();
  written.get_future().wait();
  sqlite::Db holder = db();
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE").ok());
  finish.set_value();
  // Two busy timeouts of 3000 ms plus 300 ms of margin.
  std::this_thread::sleep_for(std::chrono::milliseconds(6300));
  ASSERT_TRUE(holder.exec("COMMIT").ok());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stages(id)[2] == "waiting" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(stages(id)[2], "waiting");
  // Released only after the third node has left "waiting", so the slot it got can only be the one
  // freed by run 0.
  second.set_value();
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The finalisers dispatch after leaving the running table: wait for their threads to end.
  auto runThreads = [] {
    auto names = quelt_lib::core::running_thread_names();
    return std::count(names.begin(), names.end(), d::kDeliveryRunThread);
  };
  // Both conditions are needed: an empty table doesn't yet mean that the threads are done. They
  // must be gone before the runner is reset and the test returns, because the runner's lambda
  // refers to local promises and counters.
  while ((d::running_task_count(*delivery) > 0 || runThreads() > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  d::set_delivery_runner({});
  const Stages done = stages(id);
  EXPECT_EQ(std::count(done.begin(), done.end(), "ready"), 3) << done[0] << " " << done[1] << " " << done[2] << " "
      << d::load_delivery_task(current_task(id, 2))->task.detail;
}

}  // namespace
}  // namespace quelt_test
