// Starting a group from its preview, the control actions with their refusals and rollback, and
// the listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engineering/delivery/groups/control.hpp"
#include "group_fixture.hpp"

namespace quelt_test {
namespace {

// Takes groups from a preview through start, control actions and the listing, with the store as
// the witness. A refusal is checked by its exact text and by a snapshot of the rows that must not
// differ; a success is checked by reading the group back. A started group's id is the token of its
// preview, which is why tests look groups up by token. Tests that need rows untouched by the
// dispatcher set the stopping flag before the group is made.
class GroupStart : public GroupFixture {};

TEST_F(GroupStart, SameTokenTwiceCreatesOnceAndAsksNothingTheSecondTime) {
  auto p = preview(requests({"a", "b"}));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(outcome(start(p->token)), "");
  const std::string rows = snapshot();
  // The repeated start gives no codes and passes false, yet succeeds: a token that already has its
  // group is answered with the same id, and the rows stay equal.
  auto again = start(p->token, {}, false);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, p->token);
  EXPECT_EQ(snapshot(), rows);
}

TEST_F(GroupStart, RefusedStartsKeepThePreview) {
  auto reqs = requests({"a", "b"});
  reqs[0].commands.push_back({"bash", "-c", "x"});
  reqs[1].commands.push_back({"bash", "-c", "y"});
  auto p = preview(reqs);
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_EQ(p->flags.size(), 2u);
  // Both flags are acknowledged here, so the refusal can only come from the final false.
  EXPECT_EQ(outcome(g::start_delivery_group(*app, *delivery, p->token, {p->flags[0].code, p->flags[1].code}, true,
                                            false)),
            g::kConfirmDependenciesAndBase);
  // Two codes for two flags, but one is wrong: codes are matched by value, so the right number of
  // them is not enough.
  EXPECT_EQ(outcome(start(p->token, {p->flags[0].code, "other"})), g::kAcknowledgeEveryFlag);
  EXPECT_EQ(outcome(start("no-such-token")), g::kPreviewGone);
  EXPECT_EQ(snapshot(), "");
  // Codes may come in any order. That this start succeeds also shows that the refusals above left
  // the preview usable.
  EXPECT_EQ(outcome(start(p->token, {p->flags[1].code, p->flags[0].code})), "");
}

TEST_F(GroupStart, ANewCommitInTheSourceRefusesTheStart) {
  auto p = preview(requests({"a", "b"}));
  ASSERT_TRUE(p.ok()) << p.error();
  put_file(root / "z.txt", "z\n");
  git(root, {"add", "z.txt"});
  // The commit moves HEAD past the base that the preview recorded, so what the user confirmed no
  // longer describes the source.
  git(root, {"commit", "-q", "-m", "moved"});
  EXPECT_EQ(outcome(start(p->token)), g::kPreviewChanged);
  EXPECT_EQ(snapshot(), "");
}

TEST_F(GroupStart, WritesOneWaitingAttemptPerNodeUnderItsRequestKey) {
  auto plain = preview(requests({"a", "b"}));
  ASSERT_TRUE(plain.ok()) << plain.error();
  delivery->stopping = true;  // nothing dispatched: the rows as the start wrote them
  ASSERT_EQ(outcome(start(plain->token)), "");
  for (const g::GroupNode& n : group(plain->token).nodes) {
    EXPECT_TRUE(n.dependencies.empty());
    EXPECT_EQ(n.attempts.back().stage, "waiting");
    EXPECT_EQ(n.attempts.back().detail, g::kWaitingForDispatch);
    auto record = d::load_delivery_task(n.attempts.back().id);
    ASSERT_TRUE(record.ok());
    // A group previewed without dependencies or integration commands stores no dag in its task
    // records, and its nodes load with empty dependency lists.
    EXPECT_FALSE(record->dag.has_value());
    EXPECT_EQ(record->group_id, plain->token);
  }

  // Node 1 waits for node 0, and the command list adds a fourth node for integration. That node,
  // at index 3, depends on all the others: 0, 1 and 2.
  auto dag = preview(requests({"a", "b", "c"}), g::Dependencies{{}, {0}, {}},
                     g::CommandLists{{"cargo", "test"}});
  ASSERT_TRUE(dag.ok()) << dag.error();
  ASSERT_EQ(outcome(start(dag->token)), "");
  g::DeliveryGroup created = group(dag->token);
  ASSERT_EQ(created.nodes.size(), 4u);
  EXPECT_EQ(created.nodes[1].dependencies, (std::vector<uint64_t>{0}));
  EXPECT_FALSE(created.nodes[2].integration);
  EXPECT_TRUE(created.nodes[3].integration);
  EXPECT_EQ(created.nodes[3].dependencies, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(created.nodes[3].request.goal, g::kIntegrationGoal);
  sqlite::Db conn = db();
  for (size_t i = 0; i < created.nodes.size(); ++i) {
    // The key is group, token, node position from 0 and attempt number from 1, so the integration
    // node's first attempt ends in ":3:1". Retries rely on the last number to get a key of their
    // own.
    auto data = d::find_delivery_by_request_key(conn, "group:" + dag->token + ":" + std::to_string(i) + ":1");
    ASSERT_TRUE(data.ok()) << i;
    EXPECT_EQ(d::deserialize_delivery_record(*data)->task.id, created.nodes[i].attempts[0].id);
  }
}

class GroupControl : public GroupFixture {
 protected:
  // Confirmation defaults to true, so a case that passes false is testing just that. The answer is
  // "" on success, otherwise the refusal text.
  std::string control(const std::string& id, const std::string& action, std::optional<std::string> taskId = {},
                      bool confirmed = true) {
    return outcome(g::apply_group_control(*app, *delivery, id, action, taskId, confirmed));
  }
};

TEST_F(GroupControl, RefusalsLeaveEveryRowAsItWas) {
  const std::string id = make_group({"a", "b", "c"});  // a, b running; c waiting
  const std::string a = current_task(id, 0);
  const std::string b = current_task(id, 1);
  // b becomes an attempt that could be retried, so its case fails only for lack of confirmation; a
  // becomes ready, which a retry must refuse.
  set_stage(b, "paused");
  set_stage(a, "ready");
  struct Case {
    std::string action;
    std::optional<std::string> taskId;
    bool confirmed;
    std::string refusal;
  };
  // Resume and restart are refused because the group is still running. The retry cases then go
  // through no confirmation, no task, a task that is no node's current attempt, and a current
  // attempt in the wrong stage.
  const std::vector<Case> cases = {
      {"resume", {}, true, g::kGroupStateChanged},
      {"restart", {}, true, g::kGroupStateChanged},
      {"retry", b, false, g::kConfirmOldProcessEnded},
      {"retry", {}, true, g::kPickFailedNode},
      {"retry", "unknown", true, g::kAttemptOutdated},
      {"retry", a, true, g::kNotRetryable},
  };
  const std::string rows = snapshot();
  for (const Case& c : cases) {
    EXPECT_EQ(control(id, c.action, c.taskId, c.confirmed), c.refusal) << c.action;
    // Compared after each case, so a stray write is pinned to the action that made it.
    EXPECT_EQ(snapshot(), rows) << c.action;
  }
}

TEST_F(GroupControl, AFailedWriteInsideTheTransactionRollsBackTheWholeAction) {
  // With dispatch off both nodes stay waiting, so the cancel has to write both of their rows.
  delivery->stopping = true;
  const std::string id = make_group({"a", "b"});
  sqlite::Db conn = db();
  // The trigger fails only the update of the second node's task. Anything the cancel wrote before
  // that, such as the group's mode or the first node, must be undone with it.
  ASSERT_TRUE(conn.exec("CREATE TRIGGER refuse_b BEFORE UPDATE ON tasks WHEN OLD.id='" + current_task(id, 1) +
                        "' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  const std::string rows = snapshot();
  // The text raised by the trigger reaches the caller unchanged.
  EXPECT_EQ(control(id, "cancel"), "refused");
  EXPECT_EQ(snapshot(), rows);
  EXPECT_EQ(stages(id), (std::vector<std::string>{"waiting", "waiting"}));
}

TEST_F(GroupControl, CancelStopsWaitingNodesAndSignalsRunningOnesAfterTheCommit) {
  const std::string id = make_group({"a", "b", "c"});
  const std::string a = current_task(id, 0);
  d::CancelFlag flag;
  {
    // The flag is fetched before the cancel, while a is still in the running table; at() would
    // throw if it were not.
    std::lock_guard lock(delivery->running.mu);
    flag = delivery->running.value.at(a);
  }
  EXPECT_EQ(control(id, "cancel"), "");
  EXPECT_TRUE(flag->load());
  // A waiting node has no run that could react to a flag, so the cancel itself has to move its row
  // to canceled.
  EXPECT_EQ(group(id).nodes[2].attempts.back().stage, "canceled");
  EXPECT_EQ(group(id).nodes[2].attempts.back().detail, g::kCanceledBeforeStart);
  EXPECT_EQ(group(id).state, "canceled");
  // Canceled is final: even a pause is refused from here on.
  EXPECT_EQ(control(id, "pause"), g::kGroupFinished);
}

TEST_F(GroupControl, PauseKeepsNodesAndResumeDispatchesAgain) {
  const std::string id = make_group({"a", "b", "c"});
  EXPECT_EQ(control(id, "pause"), "");
  // Pausing a paused group succeeds and changes nothing, unlike resuming a running one, which is
  // refused.
  EXPECT_EQ(control(id, "pause"), "");
  EXPECT_EQ(group(id).state, "paused");
  // A ready node frees one of the two running places, so only the pause keeps node 2 from
  // starting.
  set_stage(current_task(id, 0), "ready");
  EXPECT_EQ(started_ids().size(), 2u);  // nothing new while paused
  // Resume dispatches by itself: the count of started tasks goes from 2 to 3 with no other
  // trigger.
  EXPECT_EQ(control(id, "resume"), "");
  EXPECT_EQ(mode(id), "running");
  EXPECT_EQ(started_ids().size(), 3u);
}

TEST_F(GroupControl, RetryAddsTheNextAttemptAndKeepsTheGroupsMode) {
  const std::string id = make_group({"a", "b", "c"});
  const std::string first = current_task(id, 1);
  set_stage(first, "interrupted");
  EXPECT_EQ(control(id, "pause"), "");
  // A retry is allowed while the group is paused. It adds a waiting attempt beside the old one,
  // which keeps its stage, and does not set the group running.
  EXPECT_EQ(control(id, "retry", first), "");
  g::DeliveryGroup paused = group(id);
  ASSERT_EQ(paused.nodes[1].attempts.size(), 2u);
  EXPECT_EQ(paused.nodes[1].attempts[0].stage, "interrupted");
  EXPECT_EQ(paused.nodes[1].attempts[1].stage, "waiting");
  EXPECT_EQ(paused.state, "paused");
  EXPECT_EQ(mode(id), "paused");
  // The first attempt is no longer the node's latest, so sending the same retry twice cannot add a
  // third attempt.
  EXPECT_EQ(control(id, "retry", first), g::kAttemptOutdated);

  const std::string second = paused.nodes[1].attempts[1].id;
  sqlite::Db conn = db();
  EXPECT_TRUE(d::find_delivery_by_request_key(conn, "group:" + id + ":1:2").ok());
  EXPECT_EQ(control(id, "resume"), "");
  // The retried attempt was created after node 2's first one, so node 2 goes first.
  EXPECT_EQ(started_ids().back(), current_task(id, 2));
  // Nodes 0 and 2 hold the two places. Pausing node 2 frees one, and node 1's second attempt,
  // created before node 2's, takes it; node 2's new attempt is left waiting. That gives queued,
  // queued, waiting.
  set_stage(current_task(id, 2), "paused");
  EXPECT_EQ(control(id, "retry", current_task(id, 2)), "");
  EXPECT_EQ(mode(id), "running");
  EXPECT_EQ(stages(id), (std::vector<std::string>{"queued", "queued", "waiting"}));
  EXPECT_NE(std::find(started_ids().begin(), started_ids().end(), second), started_ids().end());
}

TEST_F(GroupControl, ListShowsTheProjectsGroupsNewestFirst) {
  auto empty = g::delivery_group_list(root.string());
  ASSERT_TRUE(empty.ok()) << empty.error();
  // A project without groups gives an empty array, not an error.
  EXPECT_EQ(empty->dump(), "[]");
  const std::string older = make_group({"a", "b"});
  const std::string newer = make_group({"c", "d"}, g::Dependencies{{}, {0}}, g::CommandLists{{"cargo", "test"}});
  auto listed = g::delivery_group_list(root.string());
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  const auto& first = (*listed)[0];
  EXPECT_EQ(first["id"], newer);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // The keys are compared as a sequence, so their order in the output is part of what is checked.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "goal", "sourcePath", "base", "stage", "nodes"}));
  EXPECT_EQ(first["nodes"].size(), 3u);
  EXPECT_EQ(first["nodes"][1]["dependencies"].dump(), "[0]");
  EXPECT_EQ(first["nodes"][2]["integration"], true);
  EXPECT_EQ(first["nodes"][0]["attempts"][0]["stage"], "waiting");  // two nodes of the older run
  EXPECT_EQ((*listed)[1]["id"], older);
  // An attempt with a dag shows what it starts from and its verified version; one without has neither.
  EXPECT_EQ(first["nodes"][1]["attempts"][0]["input"], "");
  EXPECT_EQ(first["nodes"][1]["attempts"][0]["verified"], "");
  EXPECT_FALSE((*listed)[1]["nodes"][0]["attempts"][0].contains("input"));

  sqlite::Db conn = db();
  // Removing node 1 leaves the older group with a single node. One such group makes the whole
  // listing fail; the intact newer group is not returned alone.
  ASSERT_TRUE(conn.exec("DELETE FROM delivery_nodes WHERE parent='" + older + "' AND position=1").ok());
  EXPECT_EQ(outcome(g::delivery_group_list(root.string())), g::kGroupIncomplete);
}

}  // namespace
}  // namespace quelt_test
