// Verification runs, the re-proof of their results, the stage-7 report and the MCP registration,
// on temporary git repositories.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "engineering/checks/acceptance.hpp"
#include "engineering/common/version_proof.hpp"
#include "engineering/handoff.hpp"
#include "engineering/register_mcp.hpp"
#include "engineering/reproof.hpp"
#include "engineering_fixture.hpp"
#include "git_repo.hpp"
#include "vault/vault_state.hpp"

namespace quelt_test {
namespace {

namespace qc = quelt_lib::core;
namespace json = qc::json;
namespace eng = quelt_lib::engineering;
namespace checks = eng::checks;
namespace delivery = eng::delivery;
using namespace std::chrono_literals;

// What is left of the run folders of this test's home.
size_t run_folders() {
  auto base = qc::private_temp_dir();
  // If there is no temp folder, no run folder can be left in it, so the count is 0.
  if (!base) return 0;
  size_t n = 0;
  // starts_with yields a bool, which adds 1 for each matching name and 0 for the others.
  for (const auto& e : fs::directory_iterator(*base)) n += e.path().filename().string().starts_with("quelt-engineering-");
  return n;
}

// A failed proof marks the test as failed and returns an empty string, because an ASSERT cannot be
// used in a function that returns a value.
std::string proof_of(const fs::path& root) {
  auto p = delivery::worktree_version_proof(root);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
  return p.ok() ? *p : "";
}

class VerificationTest : public EngineeringTest {
 protected:
  VerificationTest() { init_repo(repo); }
  // A reviewer set by a test may refer to variables of that test's body, so it is removed before
  // another test can call it.
  ~VerificationTest() override { checks::set_independent_reviewer({}); }

  eng::CheckRequest request(std::vector<std::vector<std::string>> commands) {
    eng::CheckRequest r;
    r.root = repo.string();
    r.commands = std::move(commands);
    // Each request has its own flag, so canceling one run leaves the others alone.
    r.cancelFlag = std::make_shared<std::atomic<bool>>(false);
    return r;
  }
  // A record on the repository whose batch holds the outcomes given.
  void record_with(const std::string& tab, eng::CheckOutcome verification, eng::CheckOutcome review,
                   const fs::path& root) {
    add_record(tab, root);
    std::lock_guard lock(engineering->tabs.mu);
    auto& record = engineering->tabs.value.at(tab);
    record.batch = eng::new_pending_batch(eng::EngineeringMode::Eng);
    // The id is derived from the tab, so a test can name the batch without reading it back: tab
    // "ok" has batch "b-ok".
    record.batch->batchId = "b-" + tab;
    record.batch->approval = eng::BatchApproval{"plan", {}, {{"true"}}};
    record.batch->verification = std::move(verification);
    record.batch->review = std::move(review);
    record.conversation = "conv-9";
  }
  // Returns a copy made under the lock, so the caller can look at it while a run or the background
  // task changes the record.
  eng::CheckOutcome batch_outcome(const std::string& tab, bool review) {
    std::lock_guard lock(engineering->tabs.mu);
    auto& batch = *engineering->tabs.value.at(tab).batch;
    return review ? batch.review : batch.verification;
  }

  // Set before the constructor body runs, which then turns this folder into a git repository.
  fs::path repo = project("repo");
};

// Builds an outcome tied to a revision, which is what makes the re-proof and the handoff compare
// it with the worktree.
eng::CheckOutcome proven(const char* status, const std::string& revision, std::vector<eng::Finding> findings = {}) {
  eng::CheckOutcome o;
  o.status = status;
  o.detail = "ok";
  o.revision = revision;
  o.findings = std::move(findings);
  return o;
}

// Commands run in order and stop at the first failure: the codes are 0 and 4, and the missing file
// "third" shows that the last command did not start. The detail covers the failing command alone,
// with stderr ahead of stdout.
TEST_F(VerificationTest, ASecondCommandFailingStopsTheRunWithItsErrorBeforeItsOutput) {
  auto outcome = checks::run_acceptance_checks(request({{"sh", "-c", "echo first"},
                                                        {"sh", "-c", "echo out; echo err >&2; exit 4"},
                                                        {"touch", "third"}}));
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->status, "failed");
  EXPECT_EQ(outcome->codes, (std::vector<std::optional<int32_t>>{0, 4}));
  EXPECT_EQ(outcome->detail, R"(["sh","-c","echo out; echo err >&2; exit 4"] → exit status: 4)"
                             "\nerr\nout");
  EXPECT_FALSE(outcome->revision);
  EXPECT_FALSE(fs::exists(repo / "third"));
  EXPECT_EQ(run_folders(), 0u);
}

TEST_F(VerificationTest, PassedCommandsCarryTheProofAndASignalHasNoCode) {
  auto passed = checks::run_acceptance_checks(request({{"true"}, {"sh", "-c", "exit 0"}}));
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(passed->status, "passed");
  EXPECT_EQ(passed->detail, "[\"true\"] → exit status: 0\n[\"sh\",\"-c\",\"exit 0\"] → exit status: 0");
  EXPECT_EQ(passed->revision, proof_of(repo));

  // $$ is the shell's own process id, so the shell kills itself. A process ended by a signal has
  // no exit code, which is kept as an empty entry in the list rather than a made-up number.
  auto killed = checks::run_acceptance_checks(request({{"sh", "-c", "kill -9 $$"}}));
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->codes, (std::vector<std::optional<int32_t>>{std::nullopt}));
  EXPECT_EQ(killed->detail.rfind(R"(["sh","-c","kill -9 $$"] → signal: 9 (SIGKILL))", 0), 0u) << killed->detail;
  EXPECT_EQ(run_folders(), 0u);
}

TEST_F(VerificationTest, TheErrorTailKeepsTheLast16KiBAndReplacesACutCharacter) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "é";
  text += "x";  // 20001 bytes: the cut falls inside a character
  put_file(home.root() / "noise", text);
  // The text goes to stderr and the command fails, so its tail has to appear in the outcome's
  // detail.
  auto outcome = checks::run_acceptance_checks(
      request({{"sh", "-c", "cat " + (home.root() / "noise").string() + " >&2; exit 1"}}));
  ASSERT_TRUE(outcome.ok());
  const std::string tail = checks::read_output_tail(home.root() / "noise");
  // The last 16384 of 20001 bytes start at offset 3617. Each é takes two bytes from an even
  // offset, so the tail begins with the second half of one. That byte becomes U+FFFD, and the
  // other 16383 follow unchanged.
  EXPECT_EQ(tail, "\xEF\xBF\xBD" + text.substr(text.size() - 16383));
  EXPECT_NE(outcome->detail.find("\n" + tail + "\n"), std::string::npos);
  // A file that cannot be found gives empty text, not an error.
  EXPECT_EQ(checks::read_output_tail(home.root() / "missing"), "");
}

TEST_F(VerificationTest, AFileSavedDuringTheRunMakesItStale) {
  // The command exits with 0 but adds a file, so the proof taken after the run differs from the
  // one before. The result is then stale and carries neither codes nor a revision, as it describes
  // no single version.
  auto outcome = checks::run_acceptance_checks(request({{"sh", "-c", "echo saved > new.txt"}}));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->status, "stale");
  EXPECT_EQ(outcome->detail, checks::kChangedDuringCheck);
  EXPECT_TRUE(outcome->codes.empty());
  EXPECT_FALSE(outcome->revision);
  EXPECT_EQ(run_folders(), 0u);
}

TEST_F(VerificationTest, ProofFailuresAndCancelsEndTheRunWithoutAFolderLeft) {
  fs::create_directories(repo / "sub");
  eng::CheckRequest sub = request({{"touch", "ran"}});
  // A subfolder is not the top of a worktree, so the proof refuses it. This happens before any
  // command starts, as the missing file "ran" shows.
  sub.root = (repo / "sub").string();
  auto refused = checks::run_acceptance_checks(sub);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), delivery::kProofNotTopLevel);
  EXPECT_FALSE(fs::exists(repo / "sub" / "ran"));

  eng::CheckRequest canceled = request({{"sleep", "30"}});
  // The thread is detached, so it holds its own copy of the shared pointer and the flag lives as
  // long as it is needed. It fires while sleep 30 is running.
  std::thread([flag = canceled.cancelFlag] {
    std::this_thread::sleep_for(300ms);
    flag->store(true);
  }).detach();
  auto outcome = checks::run_acceptance_checks(canceled);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->status, "canceled");
  EXPECT_EQ(outcome->detail, checks::kAcceptanceCanceled);

  // A program that cannot be started is an error, not a "failed" outcome: there is no exit status
  // to report. The message names the command first.
  auto missing = checks::run_acceptance_checks(request({{"no-such-program-anywhere"}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("[\"no-such-program-anywhere\"]\n启动进程失败：", 0), 0u) << missing.error();
  EXPECT_EQ(run_folders(), 0u);
}

TEST_F(VerificationTest, AReviewRunsOnlyOnTheAcceptedVersionInAnEmptyFolder) {
  int reviews = 0;
  // Stands in for the real reviewer and counts its calls. It leaves the revision unset, so the
  // value checked at the end of the test was added by the runner.
  checks::set_independent_reviewer([&](const eng::CheckRequest&, const fs::path& dir) -> qc::Result<eng::CheckOutcome> {
    ++reviews;
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    eng::CheckOutcome o;
    o.status = "completed";
    o.detail = "看过了";
    return o;
  });
  eng::CheckRequest review = request({});
  review.review = true;
  // No worktree has this revision, so the comparison fails before the reviewer is called and the
  // count stays 0.
  review.acceptedRevision = "0000";
  auto stale = checks::run_acceptance_checks(review);
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(stale->status, "stale");
  EXPECT_EQ(stale->detail, checks::kReviewRevisionDiffers);
  EXPECT_EQ(reviews, 0);

  review.acceptedRevision = proof_of(repo);
  auto done = checks::run_acceptance_checks(review);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->revision, review.acceptedRevision);
  EXPECT_EQ(reviews, 1);
  EXPECT_EQ(run_folders(), 0u);
}

// The write-back of a run through engineering_run and the acceptance runner's own task.
TEST_F(VerificationTest, RunsWriteTheirOutcomeBackIntoTheBatch) {
  const std::string token = add_record("t1", repo);
  const std::string batchId =
      approved_batch("t1", token, repo, R"(["a.txt"])", "conv-1", R"([["sh","-c","exit 0"]])");
  // The JSON is left open after "review": so that each call can close it with "false}" for a
  // verification or "true}" for a review.
  const std::string run = R"({"tabId":"t1","batchId":")" + batchId + R"(","review":)";
  // Waits for the wanted status and for the run to be over. Without the second condition the next
  // engineering_run could start while the first is still marked as running.
  auto status_is = [&](const char* which, const char* wanted) {
    return wait_states([&](const std::vector<json::Value>& all) {
      return !all.empty() && text_of(*all.back().find("snapshot")->find(which), "status") == wanted &&
             !all.back().find("snapshot")->find("running")->bool_value();
    });
  };
  ASSERT_EQ(call("engineering_run", run + "false}"), "null");
  ASSERT_TRUE(status_is("verification", "passed"));
  // The stored revision is that of the repository as it is now; the edit that follows makes it
  // outdated.
  EXPECT_EQ(batch_outcome("t1", false).revision, proof_of(repo));

  // A change the re-proof has not seen yet: the review turns stale, and the verification with it.
  put_file(repo / "a.txt", "edited\n");
  // The revision is compared before the reviewer is used, so reaching this one is a test failure.
  // The error it returns is there just to satisfy the return type.
  checks::set_independent_reviewer([](const eng::CheckRequest&, const fs::path&) -> qc::Result<eng::CheckOutcome> {
    ADD_FAILURE() << "no reviewer runs on an outdated version";
    return qc::fail("x");
  });
  ASSERT_EQ(call("engineering_run", run + "true}"), "null");
  ASSERT_TRUE(status_is("review", "stale"));
  // Only a review was asked for, yet the verification becomes stale too, because it was proven on
  // the same old version.
  EXPECT_EQ(batch_outcome("t1", false).status, "stale");
}

TEST_F(VerificationTest, ACanceledRunShowsCheckCanceledAndALateResultIsDropped) {
  const std::string token = add_record("t1", repo);
  const std::string batchId = approved_batch("t1", token, repo, R"(["a.txt"])", "conv-1", R"([["sleep","30"]])");
  ASSERT_EQ(call("engineering_run", R"({"tabId":"t1","batchId":")" + batchId + R"(","review":false})"), "null");
  // Gives the command time to start, so the cancel meets a running process. Finishing within 2
  // seconds then shows that sleep 30 was cut short and not waited for.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(call("engineering_cancel", R"({"tabId":"t1"})"), "null");
  ASSERT_TRUE(wait_states([](const std::vector<json::Value>& all) {
    return !all.empty() && text_of(*all.back().find("snapshot")->find("verification"), "status") == "canceled";
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(batch_outcome("t1", false).detail, "检查已取消");

  // A new batch begun while a run is in flight: the old run's result never reaches it.
  const std::string second = approved_batch("t2", add_record("t2", repo), repo, R"(["a.txt"])", "conv-2",
                                            R"([["sh","-c","sleep 0.5"]])");
  ASSERT_EQ(call("engineering_run", R"({"tabId":"t2","batchId":")" + second + R"(","review":false})"), "null");
  {
    // The batch is replaced directly in the table while the old command sleeps. The block ends
    // here so the lock is free when the run tries to write its result.
    std::lock_guard lock(engineering->tabs.mu);
    engineering->tabs.value.at("t2").batch = eng::new_pending_batch(eng::EngineeringMode::Eng);
  }
  // The command takes half a second, so by now its result has arrived and been dropped. A status
  // still "pending" shows that the new batch was left alone.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(batch_outcome("t2", false).status, "pending");
  EXPECT_EQ(run_folders(), 0u);
}

TEST_F(VerificationTest, TheReproofMarksChangedResultsStaleOnceForASharedWorktree) {
  const std::string v = proof_of(repo);
  record_with("t1", proven("passed", v), proven("completed", v), repo);
  // The failed verification has no revision to compare, but the review of the same tab has one, so
  // this worktree is watched for t2 as well.
  record_with("t2", eng::CheckOutcome{"failed", "x", {}, std::nullopt, {}}, proven("completed", v), repo);
  const fs::path other = project("other");
  init_repo(other);
  // Both outcomes are pending and carry no revision, so this repository gives the pass nothing to
  // prove.
  record_with("t3", eng::CheckOutcome{"pending", "", {}, std::nullopt, {}}, eng::CheckOutcome{"pending", "", {}, std::nullopt, {}},
              other);
  int proofs = 0;
  // Wraps the real proof and counts its calls, which shows how often a pass computes it for tabs
  // that share a folder.
  auto counting = [&](const fs::path& root) {
    ++proofs;
    return checks::prove_worktree_version(root);
  };
  eng::watch_engineering_results(*engineering, counting);
  EXPECT_EQ(proofs, 1);  // one root, and t3 is not watched
  EXPECT_EQ(batch_outcome("t1", false).status, "passed");

  put_file(repo / "a.txt", "edited\n");
  put_file(repo / "a.txt", "one\n");  // reverted before the pass: nothing changes
  eng::watch_engineering_results(*engineering, counting);
  EXPECT_EQ(batch_outcome("t1", true).status, "completed");

  // Drops the earlier events, so the counts below belong to the next pass alone. t1 has two
  // results that turn stale and still gets a single state event.
  clear_recorded();
  put_file(repo / "a.txt", "edited\n");
  eng::watch_engineering_results(*engineering, counting);
  for (const char* tab : {"t1", "t2"}) {
    EXPECT_EQ(batch_outcome(tab, true).status, "stale") << tab;
    EXPECT_EQ(batch_outcome(tab, true).detail, eng::kOutcomeStale);
    EXPECT_EQ(states(tab).size(), 1u) << tab;
  }
  EXPECT_EQ(batch_outcome("t1", false).status, "stale");
  // A failure stays a failure: it claims nothing about a version, so an edit does not make it
  // stale.
  EXPECT_EQ(batch_outcome("t2", false).status, "failed");

  proofs = 0;
  eng::watch_engineering_results(*engineering, counting);
  EXPECT_EQ(proofs, 0);  // nothing proven is left
}

TEST_F(VerificationTest, TheBackgroundTaskTurnsAResultStaleWithinSeconds) {
  const std::string v = proof_of(repo);
  record_with("t1", proven("passed", v), eng::CheckOutcome{"pending", "", {}, std::nullopt, {}}, repo);
  ASSERT_TRUE(eng::engineering_background_task().ok());
  ASSERT_TRUE(eng::engineering_background_task().ok());  // once per process
  // Edited after the task was started, with no other call made, so the stale status can come only
  // from the task's own pass.
  put_file(repo / "a.txt", "edited\n");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_states([](const std::vector<json::Value>& all) {
    return !all.empty() && text_of(*all.back().find("snapshot")->find("verification"), "status") == "stale";
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST_F(VerificationTest, TheHandoffReportsOnlyCurrentResultsWithoutBlockingFindings) {
  const std::string v = proof_of(repo);
  const eng::Finding advisory{"advisory", "命名", "可以更短", "a.txt", 1, "one"};
  const eng::Finding blocking{"blocking", "错误", "会崩溃", "a.txt", 1, "one"};
  // Folds the report or the error into one string. The proof is passed in, so the handoff checks
  // the worktree itself at the moment of the call.
  auto handoff = [&](const std::string& tab, const std::string& batch) {
    auto r = eng::engineering_handoff(*engineering, tab, batch, checks::prove_worktree_version);
    return r.ok() ? json::to_compact(*r) : "error: " + r.error();
  };
  record_with("ok", proven("passed", v), proven("completed", v, {advisory}), repo);
  const std::string report = handoff("ok", "b-ok");
  auto parsed = json::parse(report);
  ASSERT_TRUE(parsed.ok()) << report;
  std::vector<std::string> keys;
  // Collected in the order written, so the comparison also pins the order of the top-level keys,
  // which is alphabetical. Inside "review" the order is status, detail, findings.
  for (const auto& m : parsed->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"approvalMode", "approved", "batchId", "blocking", "conversation",
                                            "review", "revision", "root", "verification"}));
  EXPECT_NE(report.find(R"("approvalMode":"ENG","approved":true,"batchId":"b-ok","blocking":0,"conversation":"conv-9")"),
            std::string::npos);
  EXPECT_NE(report.find(R"("review":{"status":"completed","detail":"ok","findings":[{"severity":"advisory")"),
            std::string::npos);
  EXPECT_NE(report.find("\"revision\":\"" + v + "\""), std::string::npos);

  const std::string refused = std::string("error: ") + eng::kHandoffNeedsCurrentResults;
  // The results are current here; one blocking finding is enough for a refusal, while the advisory
  // one above was let through and counted as 0 blocking.
  record_with("blocking", proven("passed", v), proven("completed", v, {blocking}), repo);
  EXPECT_EQ(handoff("blocking", "b-blocking"), refused);
  record_with("stale", eng::CheckOutcome{"stale", "x", {}, std::nullopt, {}}, proven("completed", v), repo);
  EXPECT_EQ(handoff("stale", "b-stale"), refused);
  // The tab exists but its batch has another id. A tab without a record, as in the next line, gets
  // the same message.
  EXPECT_EQ(handoff("ok", "b-earlier"), "error: 实施批次已变化");
  EXPECT_EQ(handoff("gone", "b-gone"), "error: 实施批次已变化");
  put_file(repo / "a.txt", "edited\n");  // changed before the re-proof noticed
  EXPECT_EQ(handoff("ok", "b-ok"), refused);
  EXPECT_EQ(batch_outcome("ok", false).status, "passed");  // a refusal changes nothing
}

TEST_F(VerificationTest, RegistrationWritesTheIndexServerOrNothing) {
  auto vault = std::make_shared<quelt_lib::vault::VaultConnection>();
  auto config = [](const fs::path& root) { return qc::read_file(root / ".agents" / "mcp_config.json"); };

  // A tab without a record has no root to write to, so it counts as a closed session.
  EXPECT_EQ(eng::engineering_register_mcp(*engineering, *vault, "nobody").error(), "会话已关闭");

  const fs::path linked = project("linked");
  const fs::path elsewhere = project("elsewhere");
  // The config folder is a link that leads out of the project. Registration refuses it, and the
  // target stays empty, so nothing was written through the link.
  fs::create_symlink(elsewhere, linked / ".agents");
  add_record("t-link", linked);
  EXPECT_EQ(eng::engineering_register_mcp(*engineering, *vault, "t-link").error(), "路径经过链接或无效目录");
  EXPECT_TRUE(fs::is_empty(elsewhere));

  const fs::path plain = project("plain");
  // Another server is already registered. The new entry has to be added beside it, without
  // replacing the file's other content.
  put_file(plain / ".agents" / "mcp_config.json", R"({"mcpServers":{"other":{"command":"x"}}})");
  add_record("t-ok", plain);
  ASSERT_TRUE(eng::engineering_register_mcp(*engineering, *vault, "t-ok").ok());
  auto written = json::parse(*config(plain));
  ASSERT_TRUE(written.ok());
  const json::Value* servers = written->find("mcpServers");
  ASSERT_NE(servers->find("other"), nullptr);
  const json::Value* entry = servers->find("quelt-index");
  ASSERT_NE(entry, nullptr);
  std::vector<std::string> args;
  for (const json::Value& a : json::read_array(*entry->find("args"))) args.push_back(a.str());
  // The project path is written into the arguments, so the entry serves this one project.
  EXPECT_EQ(args, (std::vector<std::string>{"--mcp-index", "--project", plain.string()}));

  // This project has no .agents folder at all; registration has to create both the folder and the
  // file.
  const fs::path fresh = project("fresh");
  add_record("t-new", fresh);
  ASSERT_TRUE(eng::engineering_register_mcp(*engineering, *vault, "t-new").ok());
  EXPECT_TRUE(config(fresh).ok());
}

}  // namespace
}  // namespace quelt_test
