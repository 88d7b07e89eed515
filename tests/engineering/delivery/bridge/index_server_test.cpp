// A proposal, a status and a cancel travelling as an agent sends them: through `quelt --mcp-index`
// started with the environment one of our terminals gets, to this process's bridge and back.
#include <gtest/gtest.h>

#include <sstream>

#include "bridge_fixture.hpp"
#include "engineering/delivery/records.hpp"
#include "support/quelt_runner.hpp"

namespace quelt_test {
namespace {

namespace json = quelt_lib::core::json;
namespace d = quelt_lib::engineering::delivery;

// The text of each tool result, in the order of the replies.
std::vector<json::Value> tool_texts(const std::string& out) {
  // Only replies with a result that has content are kept. The answer to initialize has a result
  // but no content, so four requests give three texts. Error replies are skipped as well and show
  // up as a wrong count.
  std::vector<json::Value> texts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto reply = json::parse(line);
    if (!reply || !reply->find("result")) continue;
    const json::Value* content = reply->find("result")->find("content");
    if (content == nullptr) continue;
    auto text = json::parse(text_of(content->items().at(0), "text"));
    // A text that is not JSON, such as a plain message, is kept as a string so it still takes its
    // place in the order.
    texts.push_back(text ? *text : json::Value::string(text_of(content->items().at(0), "text")));
  }
  return texts;
}

TEST_F(BridgeTest, AnAgentProposesAsksAndCancelsThroughTheIndexServer) {
  const fs::path repo = git_project("p");
  const Terminal t = open_terminal("tab-e2e", repo);
  store_task("running-1", repo, d::stage::kCoding);
  // Without this flag the stored task would not count as running and the cancel would be refused;
  // nothing actually works on the task.
  auto flag = d::register_running_delivery(*delivery, "running-1");
  ASSERT_TRUE(flag);

  // One JSON-RPC message per line, all written at once: the server process gets the proposal, the
  // status and the cancel without waiting for answers in between.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"delivery_propose","arguments":)"
      R"({"goal":"把提示改清楚","scope":["a.txt"],"commands":[["cargo","test"]],"acceptance":["提示清楚"]}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"delivery_status","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"delivery_cancel","arguments":{"taskId":"running-1"}}})"
      "\n";
  // These four variables are the terminal's identity for the bridge: tab, generation, port and
  // token, the same values `post` puts into its request. The port is that of the hook server in
  // this process, which is how the child reaches the state checked below.
  QueltResult r = run_quelt({"--mcp-index", "--project", repo.string()}, input,
                            {{"QUELT_TAB_ID", t.tab},
                             {"QUELT_PTY_GEN", std::to_string(t.gen)},
                             {"QUELT_HOOK_PORT", std::to_string(server->port())},
                             {"QUELT_ENGINEERING_HOOK_TOKEN", t.token}},
                            repo);
  ASSERT_TRUE(r.status.success()) << r.err;
  std::vector<json::Value> texts = tool_texts(r.out);
  ASSERT_EQ(texts.size(), 3u) << r.out;

  EXPECT_EQ(text_of(texts[0], "status"), "pending_confirmation");
  const std::string id = text_of(texts[0], "proposalId");
  // The id the agent was told is the one stored here, so a later confirmation by that id finds
  // this proposal.
  EXPECT_EQ(proposal_ids(), std::vector<std::string>{id});
  {
    std::lock_guard lock(delivery->proposals.mu);
    EXPECT_EQ(delivery->proposals.value[0].request.goal, "把提示改清楚");
  }
  // The status already counts the proposal from the line before it, so the calls took effect in
  // the order they were sent.
  EXPECT_EQ(texts[1].find("pendingProposals")->uint_value(), 1u);
  ASSERT_EQ(texts[1].find("recentTasks")->items().size(), 1u);
  EXPECT_EQ(text_of(texts[1].find("recentTasks")->items()[0], "taskId"), "running-1");
  EXPECT_EQ(text_of(texts[2], "status"), "canceling");
  // The flag lives in this process and was raised by a request from the child.
  EXPECT_TRUE((*flag)->load());
}

}  // namespace
}  // namespace quelt_test
