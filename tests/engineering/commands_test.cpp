// The batch commands: approval limits and scope rules, run, resume and cancel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/json.hpp"
#include "engineering/checks.hpp"
#include "engineering/commands.hpp"
#include "engineering_fixture.hpp"

namespace quelt_test {
namespace {

namespace json = quelt_lib::core::json;
namespace eng = quelt_lib::engineering;
using namespace std::chrono_literals;

using CommandsTest = EngineeringTest;

// The commands are called as the user interface would call them, with JSON text, and answer "null"
// or "error: " and a message; the state they leave is read through status(). A batch goes through
// begin, a hook from the session, approval, run and then resume, and the tests check what is
// refused when a step comes too early. In several tests a substitute checks task takes the place
// of the real check, so a test can hold the request, end it with finish_engineering_check and look
// at the state in between.
std::string repeat(char c, size_t n) { return std::string(n, c); }

// Builds a JSON array of n copies; with n = 2 and item x it gives [x,x].
std::string list_of(size_t n, const std::string& item) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out + "]";
}

TEST_F(CommandsTest, ApprovalLimitsAtAndBeyondTheirBounds) {
  const fs::path root = project("p");
  const std::string token = add_record("t1", root);
  // An approval is refused until the session has sent a hook, so this comes before the table.
  hook("t1", token, payload("SessionStart", "conv-1", root));
  const std::string invalid = "error: 请填写计划或任务说明、允许路径及有效的验收命令参数数组";
  std::string paths256 = "[";
  // Gives f0 to f255, 256 different names, so dropping duplicates could not bring the longer list
  // back under the limit.
  for (int i = 0; i < 256; ++i) paths256 += (i ? ",\"f" : "\"f") + std::to_string(i) + "\"";
  paths256 += "]";
  // Cuts off the closing bracket and adds one more name.
  const std::string paths257 = paths256.substr(0, paths256.size() - 1) + ",\"g\"]";
  const std::string cmd = R"([["true"]])";
  struct Case {
    const char* name;
    std::string plan, paths, commands;
    bool accepted;
  };
  // Limits are met in pairs, the last accepted size and the first refused. The 64 arguments
  // include the program. U+3000 is a wide space, so a program or plan made of it and ordinary
  // blanks counts as empty.
  const Case cases[] = {
      {"256 paths", "\"p\"", paths256, cmd, true},
      {"257 paths", "\"p\"", paths257, cmd, false},
      {"no path", "\"p\"", "[]", cmd, false},
      {"20 commands", "\"p\"", "[\"a\"]", list_of(20, R"(["true"])"), true},
      {"21 commands", "\"p\"", "[\"a\"]", list_of(21, R"(["true"])"), false},
      {"no command", "\"p\"", "[\"a\"]", "[]", false},
      {"64 arguments", "\"p\"", "[\"a\"]", "[" + list_of(64, "\"x\"") + "]", true},
      {"65 arguments", "\"p\"", "[\"a\"]", "[" + list_of(65, "\"x\"") + "]", false},
      {"empty argv", "\"p\"", "[\"a\"]", "[[]]", false},
      {"blank program", "\"p\"", "[\"a\"]", R"([["\u3000 ","x"]])", false},
      {"4096-byte argument", "\"p\"", "[\"a\"]", "[[\"echo\",\"" + repeat('a', 4096) + "\"]]", true},
      {"4097-byte argument", "\"p\"", "[\"a\"]", "[[\"echo\",\"" + repeat('a', 4097) + "\"]]", false},
      {"NUL in an argument", "\"p\"", "[\"a\"]", R"([["echo","a\u0000b"]])", false},
      {"131072-byte plan", "\"" + repeat('p', 131072) + "\"", "[\"a\"]", cmd, true},
      {"131073-byte plan", "\"" + repeat('p', 131073) + "\"", "[\"a\"]", cmd, false},
      {"blank plan", "\" \\n\\u3000\"", "[\"a\"]", cmd, false},
  };
  for (const Case& c : cases) {
    // Each case needs a batch of its own, as one that has been approved can't be approved again.
    call("engineering_begin", R"({"tabId":"t1","mode":"ENG"})");
    const std::string batchId = text_of(status("t1"), "batchId");
    const std::string answer = call("engineering_approve", R"({"tabId":"t1","batchId":")" + batchId + R"(","plan":)" +
                                                               c.plan + R"(,"paths":)" + c.paths +
                                                               R"(,"commands":)" + c.commands + "}");
    EXPECT_EQ(answer, c.accepted ? "null" : invalid) << c.name;
    // A refusal must also leave the batch unapproved, not just answer with an error.
    EXPECT_EQ(status("t1").find("approved")->bool_value(), c.accepted) << c.name;
  }
}

TEST_F(CommandsTest, ApprovalOrderOfRefusalsAndTheSlashRule) {
  const fs::path root = project("p");
  // One existing folder and one existing file, so that the slash rule can be broken in both
  // directions below.
  fs::create_directories(root / "src");
  std::ofstream(root / "README.md") << "x";
  const std::string token = add_record("t1", root);
  call("engineering_begin", R"({"tabId":"t1","mode":"ENG"})");
  const std::string batchId = text_of(status("t1"), "batchId");
  auto approve = [&](const std::string& paths, const std::string& id) {
    return call("engineering_approve", R"({"tabId":"t1","batchId":")" + id +
                                           R"(","plan":"p","paths":)" + paths + R"(,"commands":[["true"]]})");
  };
  // The refusals are met one at a time: no session, then no hook yet, then a wrong batch, and only
  // then the paths.
  EXPECT_EQ(call("engineering_approve", R"({"tabId":"t9","batchId":"x","plan":"p","paths":["a"],"commands":[["t"]]})"),
            "error: 请先启动桌面会话");
  EXPECT_EQ(approve(R"(["a"])", batchId), "error: 尚未收到此会话的 agy Hook，请检查现有 Hooks 设置");
  hook("t1", token, payload("SessionStart", "conv-1", root));
  EXPECT_EQ(approve(R"(["a"])", "other"), "error: 实施批次已变化");
  EXPECT_EQ(approve(R"(["src"])", batchId), "error: 请用末尾斜杠区分目录范围：src");
  // The spaces are trimmed before the check and are missing from the message. README.md is a file,
  // so the trailing slash is wrong here.
  EXPECT_EQ(approve(R"([" README.md/ "])", batchId), "error: 请用末尾斜杠区分目录范围：README.md/");
  // One bad path refuses the whole list, although ok.txt alone would do.
  EXPECT_EQ(approve(R"(["ok.txt","../x"])", batchId), "error: 路径包含跳转或无效前缀");
  EXPECT_EQ(approve(R"(["a\u0000b"])", batchId).find("error: 参数 paths"), 0u);
  EXPECT_FALSE(status("t1").find("approved")->bool_value()) << "a refusal changes nothing";
  // new/ and later.txt don't exist yet. For such paths the slash alone decides between folder and
  // file, as the scope below shows.
  EXPECT_EQ(approve(R"(["src/","README.md","new/","later.txt"])", batchId), "null");
  EXPECT_EQ(approve(R"(["src/"])", batchId), "error: 该批次已审批。变更批准范围时请开启新批次");
  // scope is a reference into the tabs, so the lock is kept to the end of the test.
  std::lock_guard lock(engineering->tabs.mu);
  const auto& scope = engineering->tabs.value.at("t1").batch->approval->scope;
  ASSERT_EQ(scope.size(), 4u);
  EXPECT_TRUE(scope[0].isDir);
  EXPECT_FALSE(scope[1].isDir);
  EXPECT_TRUE(scope[2].isDir);
  EXPECT_EQ(scope[3].path, (root / "later.txt").string());
}

TEST_F(CommandsTest, RunResumeAndCancel) {
  const fs::path root = project("p");
  const std::string token = add_record("t1", root);
  std::vector<eng::CheckRequest> started;
  std::mutex mu;
  // Records each request and does nothing else, so a check stays running until the test ends it.
  // The task may run after the command has answered, hence the mutex and the polling.
  eng::set_engineering_checks_task([&](eng::CheckRequest r) {
    std::lock_guard lock(mu);
    started.push_back(std::move(r));
  });
  call("engineering_begin", R"({"tabId":"t1","mode":"ENG"})");
  // This batch is not approved and is replaced by the approved one below, so its id later serves
  // as an outdated one.
  const std::string first = text_of(status("t1"), "batchId");
  const std::string runFirst = R"({"tabId":"t1","batchId":")" + first + R"(","review":false})";
  EXPECT_EQ(call("engineering_run", runFirst), "error: 请先批准实施批次");
  EXPECT_EQ(call("engineering_run", R"({"tabId":"t9","batchId":"x","review":false})"), "error: 会话已关闭");
  const std::string batchId = approved_batch("t1", token, root, R"(["x"])");
  const std::string run = R"({"tabId":"t1","batchId":")" + batchId + R"(","review":false})";
  const std::string review = R"({"tabId":"t1","batchId":")" + batchId + R"(","review":true})";
  const std::string resume = R"({"tabId":"t1","batchId":")" + batchId + R"("})";
  EXPECT_EQ(call("engineering_run", runFirst), "error: 实施批次已变化");
  EXPECT_EQ(call("engineering_run", review), "error: 请先在当前 Worktree 完成 VERIFY");

  // From here until finish_engineering_check the check counts as running, and resume, a second run
  // and a new batch are all refused.
  ASSERT_EQ(call("engineering_run", run), "null");
  json::Value s = status("t1");
  EXPECT_EQ(text_of(*s.find("verification"), "status"), "running");
  EXPECT_EQ(text_of(*s.find("verification"), "detail"), "正在执行已批准的验收命令");
  EXPECT_EQ(call("engineering_resume", resume), "error: 请先等待检查结束或取消检查");
  EXPECT_EQ(call("engineering_run", run), "error: 请等待当前写入或检查结束");
  EXPECT_EQ(call("engineering_begin", R"({"tabId":"t1","mode":"ENG"})"), "error: 请等待当前写入或检查结束");

  for (int i = 0; i < 500; ++i) {
    std::lock_guard lock(mu);
    if (!started.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(started.size(), 1u);
  // A reference into the vector, which a later push_back may move. Don't use it after the next run
  // has been started.
  const eng::CheckRequest& req = started[0];
  EXPECT_EQ(req.root, root.string());
  EXPECT_EQ(req.plan, "改一处");
  EXPECT_EQ(req.commands, (std::vector<std::vector<std::string>>{{"true"}}));
  EXPECT_EQ(req.reviewer.engine, "agy");
  EXPECT_FALSE(req.limitCargoJobs);
  EXPECT_FALSE(req.acceptedRevision.has_value());

  // Cancel asks the check to stop; its end then lets resume through.
  EXPECT_EQ(call("engineering_cancel", R"({"tabId":"t1"})"), "null");
  // The flag in the recorded request is the one the cancel command sets, so a running check can
  // see it.
  EXPECT_TRUE(req.cancelFlag->load());
  // The check reports "passed", but the cancel came first and must win: the state becomes
  // canceled, and rev-9 is not taken as verified.
  eng::finish_engineering_check(*engineering, req, {"passed", "ok", {}, "rev-9", {0}});
  s = status("t1");
  EXPECT_EQ(text_of(*s.find("verification"), "status"), "canceled");
  EXPECT_EQ(text_of(*s.find("verification"), "detail"), "检查已取消");
  EXPECT_EQ(text_of(s, "mode"), "VERIFY");
  EXPECT_EQ(call("engineering_resume", resume), "null");
  s = status("t1");
  EXPECT_EQ(text_of(s, "mode"), "ENG");
  EXPECT_EQ(text_of(s, "notice"), "已恢复本批次实施，收尾前须重跑 VERIFY");
  EXPECT_EQ(call("engineering_resume", R"({"tabId":"t9","batchId":"x"})"), "error: 实施批次已变化");

  // A passed verification carries its revision into the review run; resume makes it stale.
  ASSERT_EQ(call("engineering_run", run), "null");
  for (int i = 0; i < 500 && started.size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started.size(), 2u);
  // The revision of this pass, rev-1, is what the review request must carry as acceptedRevision.
  eng::finish_engineering_check(*engineering, started[1], {"passed", "ok", {}, "rev-1", {0}});
  ASSERT_EQ(call("engineering_run", review), "null");
  for (int i = 0; i < 500 && started.size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2].acceptedRevision, "rev-1");
  EXPECT_TRUE(started[2].review);
  EXPECT_EQ(text_of(*status("t1").find("review"), "detail"), "正在准备独立只读评审");
  eng::finish_engineering_check(*engineering, started[2], {"completed", "fine", {}, "rev-1", {}});
  ASSERT_EQ(call("engineering_resume", resume), "null");
  s = status("t1");
  // Resuming allows new edits, so neither the verification nor the review can still speak for the
  // current files.
  EXPECT_EQ(text_of(*s.find("verification"), "status"), "stale");
  EXPECT_EQ(text_of(*s.find("review"), "status"), "stale");
}

TEST_F(CommandsTest, ARunOutsideAGitWorktreeEndsAsAFailedVerification) {
  const fs::path root = project("p");
  const std::string token = add_record("t1", root);
  const std::string batchId = approved_batch("t1", token, root, R"(["x"])");
  ASSERT_EQ(call("engineering_run", R"({"tabId":"t1","batchId":")" + batchId + R"(","review":false})"), "null");
  // Starting was answered with "null", so the failure arrives later, through the published states.
  // The newest one is examined.
  ASSERT_TRUE(wait_states([](const std::vector<json::Value>& all) {
    return !all.empty() && text_of(*all.back().find("snapshot")->find("verification"), "status") == "failed";
  }));
  json::Value s = status("t1");
  // Only that a reason is given matters; its wording is left open.
  EXPECT_NE(text_of(*s.find("verification"), "detail"), "");
  EXPECT_FALSE(s.find("running")->bool_value());
  EXPECT_EQ(text_of(s, "mode"), "VERIFY");
}

TEST_F(CommandsTest, TwoConcurrentRunsStartOneCheck) {
  const fs::path root = project("p");
  const std::string token = add_record("t1", root);
  std::atomic<int> starts{0};
  eng::set_engineering_checks_task([&](eng::CheckRequest) { starts++; });
  for (int round = 0; round < 5; ++round) {
    const std::string batchId = approved_batch("t1", token, root, R"(["x"])");
    const std::string run = R"({"tabId":"t1","batchId":")" + batchId + R"(","review":false})";
    auto a = std::async(std::launch::async, [&] { return call("engineering_run", run); });
    auto b = std::async(std::launch::async, [&] { return call("engineering_run", run); });
    std::vector<std::string> answers{a.get(), b.get()};
    // Either thread may win. Sorting puts "error" ahead of "null", so the comparison doesn't
    // depend on which did.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"error: 请等待当前写入或检查结束", "null"}));
    std::lock_guard lock(engineering->tabs.mu);
    // The substitute task never ends its check. Clearing the flag by hand makes the tab free again
    // for the next round's batch.
    engineering->tabs.value.at("t1").batch->cancelFlag.reset();
  }
  for (int i = 0; i < 500 && starts < 5; ++i) std::this_thread::sleep_for(10ms);
  // The loop stops at the fifth start; the extra time lets a surplus one show up before the exact
  // count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(starts.load(), 5);
}

// The agy locator may wait on `which` for up to 10 s: meanwhile neither the tabs nor the
// configuration may be held, or every hook post would wait behind it.
TEST_F(CommandsTest, LocatingAgyHoldsNoLock) {
  const fs::path root = project("p");
  const std::string token = add_record("t1", root);
  // The check itself does nothing, so the time this run takes is spent in the lookup of agy.
  eng::set_engineering_checks_task([](eng::CheckRequest) {});
  const std::string batchId = approved_batch("t1", token, root, R"(["x"])");
  const fs::path bin = home.root() / "slow-bin";
  fs::create_directories(bin);
  const fs::path released = home.root() / "released";
  const fs::path entered = home.root() / "entered";
  {
    // The block closes the script before it is used, since a file still open for writing may not
    // be executable.
    std::ofstream which(bin / "which");
    which << "#!/bin/sh\n: > '" << entered.string() << "'\nfor i in $(seq 100); do [ -e '" << released.string()
          << "' ] && exit 1; sleep 0.1; done\nexit 1\n";
  }
  ::chmod((bin / "which").c_str(), 0755);
  const char* oldPath = std::getenv("PATH");
  // Set after the batch was approved, so the slow which is met only by the run below.
  ScopedEnv path("PATH", bin.string() + ":" + (oldPath ? oldPath : "/usr/bin:/bin"));

  auto run = std::async(std::launch::async, [&] {
    return call("engineering_run", R"({"tabId":"t1","batchId":")" + batchId + R"(","review":false})");
  });
  for (int i = 0; i < 200 && !fs::exists(entered); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(entered)) << "the locator asked which";
  // Each lock is tried on its own thread, so a held one gives a timeout and the test can still
  // release the script.
  auto tabs = std::async(std::launch::async, [&] {
    std::lock_guard lock(engineering->tabs.mu);
    return true;
  });
  auto config = std::async(std::launch::async, [&] {
    std::lock_guard lock(app->config.mu);
    return true;
  });
  // The script can last about 10 s, so a lock held until it ends would not be free within these 5
  // s.
  const bool tabsFree = tabs.wait_for(5s) == std::future_status::ready;
  const bool configFree = config.wait_for(5s) == std::future_status::ready;
  std::ofstream(released.string()) << "";
  EXPECT_TRUE(tabsFree);
  EXPECT_TRUE(configFree);
  // The lookup found no agy, yet the run is still accepted.
  EXPECT_EQ(run.get(), "null");
}

}  // namespace
}  // namespace quelt_test
