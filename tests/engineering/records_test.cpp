// The records, their snapshots and the one road by which a change is published.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json.hpp"
#include "engineering/checks.hpp"
#include "engineering/engineering.hpp"
#include "engineering_fixture.hpp"
#include "terminals/pty_control.hpp"

namespace quelt_test {
namespace {

namespace json = quelt_lib::core::json;
namespace eng = quelt_lib::engineering;

// Keeps the members in the order the object holds them, so a test can compare the order as well as
// the names.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const json::Member& m : object.members()) out.push_back(m.key);
  return out;
}

using RecordsTest = EngineeringTest;

// The whole text is compared, so a member that is renamed, moved or given another default fails
// here. A tab without a record gets null and not an error.
TEST_F(RecordsTest, SnapshotBeforeAnyHookHasTheDefaultsInTheirOrder) {
  const fs::path root = project("p");
  add_record("t1", root);
  const std::string text = call("engineering_status", R"({"tabId":"t1"})");
  const std::string empty = R"({"status":"","detail":"","findings":[],"revision":null})";
  EXPECT_EQ(text, R"({"tabId":"t1","root":)" + quoted(root.string()) +
                      R"(,"conversation":"","hookSeen":false,"coverage":)" + quoted(eng::kCoverageText) +
                      R"(,"batchId":null,"mode":"","approvalMode":null,"approved":false,"writeDenied":false,)"
                      R"("scope":[],"notice":"","verification":)" +
                      empty + R"(,"review":)" + empty + R"(,"running":false})");
  EXPECT_EQ(call("engineering_status", R"({"tabId":"nobody"})"), "null");
}

// Beginning a batch sets both mode names and puts both outcomes to pending, while the approval
// itself is still to come.
TEST_F(RecordsTest, BeginShowsTheModeAndPendingOutcomes) {
  add_record("t1", project("p"));
  ASSERT_EQ(call("engineering_begin", R"({"tabId":"t1","mode":"LITE"})"), "null");
  json::Value s = status("t1");
  EXPECT_EQ(text_of(s, "mode"), "LITE");
  EXPECT_EQ(text_of(s, "approvalMode"), "LITE");
  EXPECT_EQ(text_of(s, "notice"), "等待用户审批");
  EXPECT_EQ(text_of(*s.find("verification"), "status"), "pending");
  EXPECT_EQ(text_of(*s.find("review"), "status"), "pending");
  EXPECT_EQ(text_of(s, "batchId").size(), 36u);
  // The same fifteen members as in the snapshot before any batch: beginning one fills values in
  // and adds no member.
  EXPECT_EQ(keys(s).size(), 15u);
  // Mode names are case-sensitive: "eng" is refused although "ENG" is valid. Only the start of the
  // message is compared.
  EXPECT_TRUE(call("engineering_begin", R"({"tabId":"t1","mode":"eng"})").starts_with("error: invalid args `mode`"));
  // The mode is valid here, so the refusal comes from the unknown tab. engineering_status answers
  // null for such a tab, but a command reports an error.
  EXPECT_EQ(call("engineering_begin", R"({"tabId":"none","mode":"ENG"})"), "error: 请先启动桌面会话");
}

TEST_F(RecordsTest, ScopeShowsRelativePathsAndFolderSlashes) {
  const fs::path root = project("p");
  fs::create_directories(root / "src");
  const std::string token = add_record("t1", root);
  // Three spellings go in: a folder with its slash, a path with spaces around it and an absolute
  // path under the root. They come back trimmed and relative. lib/ isn't created here and still
  // keeps its slash.
  approved_batch("t1", token, root, R"(["src/"," notes/todo.md ",")" + (root / "lib/").string() + R"("])");
  json::Value s = status("t1");
  std::vector<std::string> scope;
  for (const json::Value& v : s.find("scope")->items()) scope.push_back(v.str());
  EXPECT_EQ(scope, (std::vector<std::string>{"src/", "notes/todo.md", "lib/"}));
  EXPECT_EQ(text_of(s, "notice"), "本批次已批准，可以实施");
}

TEST_F(RecordsTest, OneEventPerChangeAndPhoneFramesOnlyForTabsWithABatch) {
  const fs::path root = project("p");
  const std::string token = add_record("t1", root);
  // t2 has a record but no batch throughout the test, so it must stay out of the phone frames.
  add_record("t2", project("q"));
  eng::emit_engineering_state(*engineering, "t1");
  ASSERT_EQ(states("t1").size(), 1u);
  // The desktop gets an event for t1 even without a batch, while the phone's object is empty
  // because no tab has one yet.
  EXPECT_EQ(phone_frames().back(), R"({"type":"engineering","engineering":{}})");

  call("engineering_begin", R"({"tabId":"t1","mode":"ENG"})");
  // The counts in this test run on from one step to the next, so an extra or missing event shows
  // at the step that caused it.
  EXPECT_EQ(states("t1").size(), 2u);
  EXPECT_EQ(phone_frames().back(),
            R"({"type":"engineering","engineering":{"t1":{"mode":"ENG","approved":false,"hookSeen":false,)"
            R"("writeDenied":false,"verification":"pending","review":"pending"}}})");

  // A post with the right token but no conversation marks the hook seen; the phone still says no.
  hook("t1", token, R"({"hookEventName":"SessionStart","cwd":)" + quoted(root.string()) + "}");
  EXPECT_EQ(states("t1").size(), 3u);
  EXPECT_NE(phone_frames().back().find(R"("hookSeen":false)"), std::string::npos);
  // Nothing changed: nothing sent.
  hook("t1", token, R"({"hookEventName":"Notification"})");
  EXPECT_EQ(states("t1").size(), 3u);

  hook("t1", token, payload("SessionStart", "conv-1", root));
  EXPECT_EQ(states("t1").size(), 4u);
  // The phone's hookSeen turns true only now that a conversation is known; the earlier post
  // without one had already changed the desktop's snapshot.
  EXPECT_NE(phone_frames().back().find(R"("hookSeen":true)"), std::string::npos);
  const json::Value last = states("t1").back();
  EXPECT_EQ(keys(last), (std::vector<std::string>{"tabId", "snapshot"}));
  EXPECT_EQ(text_of(*last.find("snapshot"), "conversation"), "conv-1");

  // Refused commands change nothing and send nothing.
  call("engineering_approve", R"({"tabId":"t1","batchId":"other","plan":"p","paths":["a"],"commands":[["true"]]})");
  call("engineering_cancel", R"({"tabId":"t2"})");
  // Approval named a batch id that isn't the tab's, and the cancel went to a tab without a batch.
  // t1 therefore stays at four events and t2 has none.
  EXPECT_EQ(states("t1").size(), 4u);
  EXPECT_TRUE(states("t2").empty());
}

TEST_F(RecordsTest, BatchOutcomesGoOnlyForApprovedBatchesWithoutACheck) {
  const fs::path root = project("p");
  const std::string token = add_record("t1", root);
  call("engineering_begin", R"({"tabId":"t1","mode":"ENG"})");
  hook("t1", token, payload("SessionStart", "conv-1", root));
  // The batch and the conversation both exist by now, so the missing approval is what holds the
  // outcome back.
  EXPECT_TRUE(outcomes().empty()) << "not approved yet";

  eng::CheckRequest held;
  // This task stores the request and runs nothing, so the check stays in flight until the test
  // finishes it by hand.
  eng::set_engineering_checks_task([&](eng::CheckRequest request) { held = std::move(request); });
  const std::string batchId = text_of(status("t1"), "batchId");
  ASSERT_EQ(call("engineering_approve", R"({"tabId":"t1","batchId":")" + batchId +
                                            R"(","plan":"p","paths":["a.txt"],"commands":[["true"]]})"),
            "null");
  // The approval itself posts the first outcome, with the verification still pending because no
  // check has run.
  ASSERT_EQ(outcomes().size(), 1u);
  EXPECT_EQ(outcomes()[0].batchId, batchId);
  EXPECT_EQ(outcomes()[0].root, root.string());
  EXPECT_EQ(outcomes()[0].verification, "pending");

  // An allowed write of an approved batch posts again: the worker filters repeats.
  hook("t1", token, write_payload("PreToolUse", "conv-1", root, "write_file", "c1", "a.txt"));
  EXPECT_EQ(outcomes().size(), 2u);
  hook("t1", token, write_payload("PostToolUse", "conv-1", root, "write_file", "c1", "a.txt"));
  EXPECT_EQ(outcomes().size(), 3u);

  ASSERT_EQ(call("engineering_run", R"({"tabId":"t1","batchId":")" + batchId + R"(","review":false})"), "null");
  ASSERT_TRUE(wait_states([](const auto&) { return true; }));
  EXPECT_EQ(outcomes().size(), 3u) << "a check is in flight";
  EXPECT_TRUE(status("t1").find("running")->bool_value());

  eng::CheckOutcome passed;
  passed.status = "passed";
  passed.detail = "ok";
  passed.revision = "rev-1";
  for (int i = 0; i < 200 && held.batchId.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(held.batchId, batchId);
  // Finishing takes the stored request together with a result. It ends the running state and posts
  // the fourth outcome, the first since the check began.
  eng::finish_engineering_check(*engineering, held, passed);
  ASSERT_EQ(outcomes().size(), 4u);
  EXPECT_EQ(outcomes().back().verification, "passed");
  json::Value s = status("t1");
  // The check moves the shown mode to VERIFY, while approvalMode keeps the mode in which the batch
  // was approved.
  EXPECT_EQ(text_of(s, "mode"), "VERIFY");
  EXPECT_EQ(text_of(s, "approvalMode"), "ENG");
  EXPECT_FALSE(s.find("running")->bool_value());
  EXPECT_EQ(text_of(*s.find("verification"), "revision"), "rev-1");
}

TEST_F(RecordsTest, AReplacedOrRemovedRecordStopsItsCheck) {
  const fs::path root = project("p");
  // The empty task never reports a result, so in each round the check is still in flight when the
  // record is replaced or removed.
  eng::set_engineering_checks_task([](eng::CheckRequest) {});
  for (const char* how : {"respawn", "exit", "kill", "older exit"}) {
    const std::string token = add_record("t1", root);
    const std::string batchId = approved_batch("t1", token, root, R"(["a.txt"])");
    ASSERT_EQ(call("engineering_run", R"({"tabId":"t1","batchId":")" + batchId + R"(","review":false})"), "null");
    eng::CancelFlag flag;
    {
      // The flag is copied while tabs.mu is held, and the block releases the lock before the calls
      // below change the same tabs. With its own copy the test can still read the flag once the
      // record is gone.
      std::lock_guard lock(engineering->tabs.mu);
      flag = engineering->tabs.value.at("t1").batch->cancelFlag;
    }
    ASSERT_TRUE(flag);
    const std::string h = how;
    if (h == "respawn") {
      // Adding a record under the same tab id replaces the old one and must cancel the old one's
      // check, which would otherwise go on for a batch nobody can see.
      add_record("t1", root);
      EXPECT_TRUE(flag->load()) << how;
      EXPECT_EQ(text_of(status("t1"), "batchId"), "") << "the new record starts without a batch";
    } else if (h == "exit") {
      // An exit names the token of its own record, and the match allows the removal.
      EXPECT_TRUE(eng::remove_engineering_tab(*engineering, "t1", token));
      EXPECT_TRUE(flag->load()) << how;
    } else if (h == "kill") {
      // With nullopt no token is compared, so the record goes whichever token it holds.
      EXPECT_TRUE(eng::remove_engineering_tab(*engineering, "t1", std::nullopt));
      EXPECT_TRUE(flag->load()) << how;
    } else {
      EXPECT_FALSE(eng::remove_engineering_tab(*engineering, "t1", token + "x"));
      EXPECT_FALSE(eng::remove_engineering_tab(*engineering, "t1", std::string()));
      EXPECT_FALSE(flag->load()) << how;
      EXPECT_TRUE(eng::tab_has_engineering(*engineering, "t1"));
    }
    // After "respawn" and "older exit" a record is still there; removing it lets the next round
    // start without one.
    eng::remove_engineering_tab(*engineering, "t1", std::nullopt);
  }
}

TEST_F(RecordsTest, RootForTokenOnlyWithTheExactToken) {
  const fs::path root = project("p");
  const std::string token = add_record("t1", root);
  std::string near = token;
  // Changes the last character whatever it was, so near has the right length and differs in one
  // place.
  near.back() = near.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(eng::terminal_root_for_token(*engineering, "t1", token), root.string());
  // Covers an empty token, one wrong character, a shortened token and one that is a character too
  // long: neither a prefix nor an extension may pass.
  for (const std::string& wrong : {std::string(), near, token.substr(0, 35), token + "0"}) {
    EXPECT_EQ(eng::terminal_root_for_token(*engineering, "t1", wrong), std::nullopt) << wrong;
  }
  // The right token under another tab id is refused as well, so a token counts only together with
  // its tab.
  EXPECT_EQ(eng::terminal_root_for_token(*engineering, "t2", token), std::nullopt);
  EXPECT_TRUE(eng::tab_has_engineering(*engineering, "t1"));
  EXPECT_FALSE(eng::tab_has_engineering(*engineering, "t2"));
}

TEST_F(RecordsTest, StaleMarksOnlyOutcomesWithARevision) {
  // Findings, a revision and a code are all set, so the test can see that marking clears each of
  // them along with replacing the status and detail.
  eng::CheckOutcome proven{"passed", "ok", {{"blocking", "t", "e", "a", 1, "q"}}, "rev", {0}};
  eng::mark_outcome_stale(proven);
  EXPECT_EQ(json::to_compact(eng::check_outcome_json(proven)),
            R"({"status":"stale","detail":"工作树改动已使结果失效，请重新执行","findings":[],"revision":null})");
  // The codes don't appear in the JSON above, so they need a check of their own.
  EXPECT_TRUE(proven.codes.empty());
  // Without a revision the outcome isn't tied to a state of the worktree, so it stays as it is and
  // keeps its code.
  eng::CheckOutcome failed{"failed", "boom", {}, std::nullopt, {1}};
  eng::mark_outcome_stale(failed);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.codes.size(), 1u);
}

// A lone Ctrl-C from the phone closes the continuation of a tab with a batch; anything else, or
// a tab without a batch, changes and sends nothing.
TEST_F(RecordsTest, PhoneCtrlCCancelsTheContinuation) {
  const fs::path root = project("p");
  add_record("t1", root);
  quelt_lib::terminals::cancel_continuation_on_ctrl_c("t1", "\x03");
  EXPECT_TRUE(states("t1").empty()) << "no batch yet";
  call("engineering_begin", R"({"tabId":"t1","mode":"ENG"})");
  // Drops the event that engineering_begin sent, so the counts below start from zero.
  clear_recorded();
  // Two Ctrl-C bytes, one after a letter and an empty input: the input has to be exactly the one
  // byte.
  for (const char* bytes : {"\x03\x03", "a\x03", ""}) quelt_lib::terminals::cancel_continuation_on_ctrl_c("t1", bytes);
  EXPECT_TRUE(states("t1").empty());
  quelt_lib::terminals::cancel_continuation_on_ctrl_c("t1", "\x03");
  ASSERT_EQ(states("t1").size(), 1u);
  EXPECT_EQ(text_of(*states("t1")[0].find("snapshot"), "notice"), "已取消本轮续跑");
}

}  // namespace
}  // namespace quelt_test
