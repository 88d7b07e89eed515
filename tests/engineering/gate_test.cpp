// The write gate through the real hook server, posts carrying the token header.
#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "engineering/checks.hpp"
#include "engineering_fixture.hpp"

namespace quelt_test {
namespace {

namespace json = quelt_lib::core::json;
namespace eng = quelt_lib::engineering;

constexpr const char* kAllow = R"({"decision":"allow"})";

std::string deny(const std::string& reason) { return R"({"decision":"deny","reason":)" + quoted(reason) + "}"; }

using GateTest = EngineeringTest;

TEST_F(GateTest, TableOfWriteDecisions) {
  const fs::path root = project("p");
  fs::create_directories(root / "src" / "deep");
  fs::create_directories(root / "docs");
  std::ofstream(root / "docs" / "guide.md") << "x";
  fs::create_directories(home.root() / "elsewhere");
  fs::create_directory_symlink(home.root() / "elsewhere", root / "src" / "link");
  std::ofstream(home.root() / "elsewhere" / "secret.md") << "outside";
  fs::create_hard_link(home.root() / "elsewhere" / "secret.md", root / "src" / "x.md");
  const std::string token = add_record("t1", root);
  approved_batch("t1", token, root, R"(["src/","docs/guide.md"])");
  const std::string outsideScope = deny("目标文件超出已批准范围");
  const std::string unsafe = deny("写入路径越界或无法安全定位");

  struct Case {
    const char* name;
    std::string body;
    std::string reply;
  };
  auto write = [&](const std::string& tool, const std::string& id, const std::string& target,
                   const fs::path& cwd) { return write_payload("PreToolUse", "conv-1", cwd, tool, id, target); };
  const Case cases[] = {
      {"depth inside a folder entry", write("write_file", "a", "src/deep/er/x.ts", root), kAllow},
      {"from a subfolder cwd", write("edit_file", "b", "deep/y.ts", root / "src"), kAllow},
      {"absolute inside", write("write_file", "c", (root / "src/z.ts").string(), root), kAllow},
      {"exact file entry", write("edit_file", "d", "docs/guide.md", root), kAllow},
      {"next to the file entry", write("edit_file", "e", "docs/other.md", root), outsideScope},
      {"outside the scope", write("write_file", "f", "README.md", root), outsideScope},
      {"outside the root", write("write_file", "g", (home.root() / "elsewhere/x").string(), root), unsafe},
      {"climbing out", write("write_file", "h", "src/../../x", root), unsafe},
      {"into .git", write("write_file", "i", "src/.Git/config", root), unsafe},
      {"through a link", write("write_file", "j", "src/link/x", root), unsafe},
      {"a hard link to an outside file", write("edit_file", "j2", "src/x.md", root), unsafe},
      {"no call id", write("write_file", "", "src/a.ts", root), deny("写入 Hook 缺少调用 ID")},
      {"no target", write("write_file", "k", "", root), deny("无法解析此写入工具的 TargetFile")},
      {"no args", payload("PreToolUse", "conv-1", root, R"(,"toolCall":{"name":"write_file","id":"l"})"),
       deny("无法解析此写入工具的 TargetFile")},
      {"id not a string", payload("PreToolUse", "conv-1", root,
                                  R"(,"toolCall":{"name":"write_file","id":7,"args":{"TargetFile":"src/a"}})"),
       deny("写入 Hook 缺少调用 ID")},
      {"cwd outside the root", write("write_file", "m", "src/a.ts", home.root() / "elsewhere"),
       deny("无法确认 Hook 的会话或工作目录")},
      {"no conversation", write_payload("PreToolUse", "", root, "write_file", "n", "src/a.ts"),
       deny("无法确认 Hook 的会话或工作目录")},
      {"tool name in another case is not gated", write("Write_File", "o", "README.md", root), kAllow},
      {"other tools are not gated", write("read_file", "p", "README.md", root), kAllow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hook("t1", token, c.body), c.reply) << c.name;
    const json::Value s = status("t1");
    const bool denied = c.reply.find("deny") != std::string::npos;
    if (c.reply == kAllow && c.body.find("_file\"") != std::string::npos &&
        c.body.find("Write_File") == std::string::npos && c.body.find("read_file") == std::string::npos) {
      EXPECT_FALSE(s.find("writeDenied")->bool_value()) << c.name;
      EXPECT_EQ(text_of(s, "notice"), "受支持的写入已通过工程范围检查") << c.name;
    } else if (denied) {
      EXPECT_TRUE(s.find("writeDenied")->bool_value()) << c.name;
      EXPECT_EQ(text_of(s, "notice"), json::parse(c.reply)->find("reason")->str()) << c.name;
    }
    EXPECT_EQ(text_of(s, "conversation"), "conv-1") << c.name << ": unconfirmed posts leave it";
  }
}

TEST_F(GateTest, UnconfirmedOrVerifyingOrUnapprovedBatchesRefuse) {
  const fs::path root = project("p");
  const std::string token = add_record("t1", root);
  // Without a batch nothing is gated, not even an unconfirmed write.
  EXPECT_EQ(hook("t1", token, write_payload("PreToolUse", "", root, "write_file", "a", "x")), kAllow);
  EXPECT_TRUE(status("t1").find("hookSeen")->bool_value());

  call("engineering_begin", R"({"tabId":"t1","mode":"ENG"})");
  EXPECT_EQ(hook("t1", token, write_payload("PreToolUse", "conv-1", root, "write_file", "a", "x")),
            deny("请先在工程模式审批本批次"));

  const std::string batchId = text_of(status("t1"), "batchId");
  call("engineering_approve", R"({"tabId":"t1","batchId":")" + batchId +
                                  R"(","plan":"p","paths":["x"],"commands":[["true"]]})");
  eng::set_engineering_checks_task([](eng::CheckRequest) {});
  ASSERT_EQ(call("engineering_run", R"({"tabId":"t1","batchId":")" + batchId + R"(","review":false})"), "null");
  EXPECT_EQ(hook("t1", token, write_payload("PreToolUse", "conv-1", root, "write_file", "b", "x")),
            deny("VERIFY 阶段暂停受支持的源码写入，请先恢复实施"));
  EXPECT_EQ(text_of(status("t1"), "mode"), "VERIFY");
}

TEST_F(GateTest, PostsWithoutTheExactTokenAreNotTheRecords) {
  const fs::path root = project("p");
  const std::string token = add_record("t1", root);
  call("engineering_begin", R"({"tabId":"t1","mode":"ENG"})");
  std::string near = token;
  near[0] = near[0] == 'a' ? 'b' : 'a';
  for (const std::string& wrong : {std::string(), near, token.substr(0, 35), token + "0"}) {
    EXPECT_EQ(hook("t1", wrong, write_payload("PreToolUse", "conv-1", root, "write_file", "a", "x")), kAllow);
    EXPECT_EQ(hook("t2", token, write_payload("PreToolUse", "conv-1", root, "write_file", "a", "x")), kAllow);
  }
  EXPECT_FALSE(status("t1").find("hookSeen")->bool_value());
  EXPECT_EQ(text_of(status("t1"), "conversation"), "");
}

TEST_F(GateTest, AnotherConversationReplacesTheBatch) {
  const fs::path root = project("p");
  const std::string token = add_record("t1", root);
  eng::set_engineering_checks_task([](eng::CheckRequest) {});
  const std::string batchId = approved_batch("t1", token, root, R"(["x"])");
  ASSERT_EQ(hook("t1", token, write_payload("PreToolUse", "conv-1", root, "write_file", "a", "x")), kAllow);
  eng::CancelFlag flag;
  {
    std::lock_guard lock(engineering->tabs.mu);
    flag = engineering->tabs.value.at("t1").batch->cancelFlag;
  }
  EXPECT_EQ(hook("t1", token, write_payload("PreToolUse", "conv-2", root, "write_file", "b", "x")),
            deny("请先在工程模式审批本批次"));
  const json::Value s = status("t1");
  EXPECT_NE(text_of(s, "batchId"), batchId);
  EXPECT_EQ(text_of(s, "approvalMode"), "ENG");
  EXPECT_EQ(text_of(s, "conversation"), "conv-2");
  EXPECT_FALSE(s.find("approved")->bool_value());
  // The pending write of the other conversation no longer blocks, and the old id is refused.
  EXPECT_EQ(call("engineering_begin", R"({"tabId":"t1","mode":"LITE"})"), "null");
  EXPECT_EQ(call("engineering_resume", R"({"tabId":"t1","batchId":")" + batchId + R"("})"), "error: 实施批次已变化");
}

TEST_F(GateTest, PendingWritesBlockBeginAndVerifyUntilReleased) {
  const fs::path root = project("p");
  const std::string token = add_record("t1", root);
  eng::set_engineering_checks_task([](eng::CheckRequest) {});
  const std::string busy = "error: 请等待当前写入或检查结束";
  struct Release {
    const char* name;
    std::string body;
  };
  const Release releases[] = {
      {"its PostToolUse", write_payload("PostToolUse", "conv-1", root, "write_file", "a", "x")},
      {"an idle Stop", payload("Stop", "conv-1", root, R"(,"fullyIdle":true,"terminationReason":"X")")},
      {"a user cancel", payload("Stop", "conv-1", root, R"(,"terminationReason":"USER_CANCELED")")},
  };
  for (const Release& r : releases) {
    const std::string batchId = approved_batch("t1", token, root, R"(["x"])");
    const std::string run = R"({"tabId":"t1","batchId":")" + batchId + R"(","review":false})";
    ASSERT_EQ(hook("t1", token, write_payload("PreToolUse", "conv-1", root, "write_file", "a", "x")), kAllow);
    EXPECT_EQ(call("engineering_begin", R"({"tabId":"t1","mode":"ENG"})"), busy) << r.name;
    EXPECT_EQ(call("engineering_run", run), busy) << r.name;
    // A Stop that is not idle keeps the write pending.
    hook("t1", token, payload("Stop", "conv-1", root, R"(,"fullyIdle":false)"));
    EXPECT_EQ(call("engineering_run", run), busy) << r.name;
    hook("t1", token, r.body);
    EXPECT_EQ(call("engineering_run", run), "null") << r.name;
    // The held check never ends: let the next round begin.
    {
      std::lock_guard lock(engineering->tabs.mu);
      engineering->tabs.value.at("t1").batch->cancelFlag.reset();
    }
  }
}

TEST_F(GateTest, ReminderOnceAndOnlyForTheExactStop) {
  const fs::path root = project("p");
  const std::string token = add_record("t1", root);
  approved_batch("t1", token, root, R"(["x"])");
  const std::string stop = R"({"decision":"stop"})";
  // Before any allowed write there is nothing to remind of.
  const std::string exact = R"(,"terminationReason":"NO_TOOL_CALL","fullyIdle":true,"executionNum":0,"continuationActive":false)";
  EXPECT_EQ(hook("t1", token, payload("Stop", "conv-1", root, exact)), stop);
  ASSERT_EQ(hook("t1", token, write_payload("PreToolUse", "conv-1", root, "write_file", "a", "x")), kAllow);

  const char* near[] = {
      R"(,"terminationReason":"NO_TOOL_CALL","fullyIdle":true,"executionNum":0.0,"continuationActive":false)",
      R"(,"terminationReason":"NO_TOOL_CALL","fullyIdle":true,"executionNum":0)",
      R"(,"terminationReason":"NO_TOOL_CALL","fullyIdle":true,"executionNum":1,"continuationActive":false)",
      R"(,"terminationReason":"NO_TOOL_CALL","fullyIdle":"true","executionNum":0,"continuationActive":false)",
      R"(,"terminationReason":"no_tool_call","fullyIdle":true,"executionNum":0,"continuationActive":false)",
      R"(,"terminationReason":"NO_TOOL_CALL","fullyIdle":true,"executionNum":-0,"continuationActive":false)",
      R"(,"terminationReason":"NO_TOOL_CALL","fullyIdle":true,"executionNum":0,"continuationActive":true)",
  };
  for (const char* fields : near) {
    EXPECT_EQ(hook("t1", token, payload("Stop", "conv-1", root, fields)), stop) << fields;
  }
  EXPECT_EQ(hook("t1", token, payload("Stop", "conv-1", root, exact)),
            R"({"decision":"continue","reason":)" + quoted(
                "本批次仍需编排者验收。请只汇报实际改动和待执行的验收项，提醒用户在栏头点击 VERIFY，不要代替用户批准、重复实施或宣称验收通过。") +
                "}");
  EXPECT_EQ(text_of(status("t1"), "notice"), "已提醒收尾，等待编排者运行 VERIFY");
  ASSERT_EQ(hook("t1", token, write_payload("PreToolUse", "conv-1", root, "write_file", "b", "x")), kAllow);
  EXPECT_EQ(hook("t1", token, payload("Stop", "conv-1", root, exact)), stop) << "once per batch";
}

TEST_F(GateTest, CancelsCloseTheContinuation) {
  const fs::path root = project("p");
  const std::string token = add_record("t1", root);
  const std::string exact = R"(,"terminationReason":"NO_TOOL_CALL","fullyIdle":true,"executionNum":0,"continuationActive":false)";
  for (const char* how : {"agy", "command"}) {
    approved_batch("t1", token, root, R"(["x"])");
    ASSERT_EQ(hook("t1", token, write_payload("PreToolUse", "conv-1", root, "write_file", "a", "x")), kAllow);
    clear_recorded();
    if (std::string(how) == "agy") {
      EXPECT_EQ(hook("t1", token, payload("Stop", "conv-1", root, R"(,"terminationReason":"USER_CANCELED")")),
                R"({"decision":"stop"})");
      EXPECT_EQ(text_of(status("t1"), "notice"), "agy 已取消，本轮不会续跑");
    } else {
      EXPECT_EQ(call("engineering_cancel", R"({"tabId":"t1"})"), "null");
      EXPECT_EQ(text_of(status("t1"), "notice"), "已取消本轮续跑");
    }
    EXPECT_EQ(states("t1").size(), 1u) << how;
    ASSERT_EQ(hook("t1", token, write_payload("PreToolUse", "conv-1", root, "write_file", "b", "x")), kAllow);
    EXPECT_EQ(hook("t1", token, payload("Stop", "conv-1", root, exact)), R"({"decision":"stop"})") << how;
    hook("t1", token, payload("Stop", "conv-1", root, R"(,"fullyIdle":true)"));
  }
  // Without a batch a cancel changes nothing and sends nothing.
  add_record("t2", project("q"));
  clear_recorded();
  EXPECT_EQ(call("engineering_cancel", R"({"tabId":"t2"})"), "null");
  EXPECT_EQ(call("engineering_cancel", R"({"tabId":"nobody"})"), "null");
  EXPECT_TRUE(states("t2").empty());
}

TEST_F(GateTest, FailedWriteToolAndWritesMakeProvenResultsStale) {
  const fs::path root = project("p");
  const std::string token = add_record("t1", root);
  approved_batch("t1", token, root, R"(["x"])");
  {
    std::lock_guard lock(engineering->tabs.mu);
    auto& batch = *engineering->tabs.value.at("t1").batch;
    batch.verification = {"passed", "ok", {}, "rev-1", {0}};
    batch.review = {"completed", "fine", {}, "rev-1", {}};
  }
  ASSERT_EQ(hook("t1", token, write_payload("PreToolUse", "conv-1", root, "edit_file", "a", "x")), kAllow);
  json::Value s = status("t1");
  EXPECT_EQ(text_of(*s.find("verification"), "status"), "stale");
  EXPECT_EQ(text_of(*s.find("review"), "status"), "stale");
  hook("t1", token, payload("PostToolUse", "conv-1", root,
                            R"(,"error":"disk full","toolCall":{"name":"edit_file","id":"a","args":{"TargetFile":"x"}})"));
  EXPECT_EQ(text_of(status("t1"), "notice"), "写入工具报告失败，请检查 agy 输出");
  EXPECT_EQ(call("engineering_begin", R"({"tabId":"t1","mode":"ENG"})"), "null") << "its call id is released";
}

}  // namespace
}  // namespace quelt_test
