// Mode selection over the whole argument list, and the index scan's own exit statuses.
#include <gtest/gtest.h>

#include "support/quelt_runner.hpp"
#include "support/loopback_server.hpp"

namespace quelt_test {
namespace {

enum class Mode { HookRelay, StatuslineRelay, McpIndex, McpImage, IndexScan };

const char* name(Mode m) {
  switch (m) {
    case Mode::HookRelay: return "hook relay";
    case Mode::StatuslineRelay: return "status-line relay";
    case Mode::McpIndex: return "index MCP";
    case Mode::McpImage: return "image MCP";
    case Mode::IndexScan: return "index scan";
  }
  return "?";
}

// Every mode leaves a different trace for the same input: the hook relay prints its fallback, the
// status-line relay posts to a refused port and prints nothing, the index server forwards to the
// pool, the image server answers by itself, the scan without --project prints its usage.
TEST(ModeSelection, TheFirstSwitchInPrecedenceOrderWinsWhereverItStands) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    Mode want;
  } cases[] = {
      {{"--statusline-relay", "--hook-relay"}, Mode::HookRelay},
      {{"--hook-relay", "--statusline-relay"}, Mode::HookRelay},
      {{"--index-scan", "--mcp-image", "--mcp-index", "--hook-relay"}, Mode::HookRelay},
      {{"--index-scan", "--mcp-image", "--mcp-index", "--statusline-relay"}, Mode::StatuslineRelay},
      {{"--mcp-image", "--index-scan", "--mcp-index"}, Mode::McpIndex},
      {{"--index-scan", "--mcp-image"}, Mode::McpImage},
      {{"--index-scan"}, Mode::IndexScan},
      {{"--Hook-Relay", "--hook-relay=1", "-hook-relay", "--hook-relay ", "--index-scan"}, Mode::IndexScan},
  };
  ClosedPort refused;
  LoopbackServer pool;
  pool.answer(200, R"({"from":"pool"})");
  const std::string input = R"({"hookEventName":"Stop","jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
  const std::map<std::string, std::string> env = {
      {"QUELT_HOOK_PORT", std::to_string(pool.port())}, {"QUELT_MCP_POOL_TOKEN", "tok"}};

  for (const Case& c : cases) {
    Args args = c.args;
    args.push_back("--port");
    args.push_back(std::to_string(refused.port()));
    const size_t pool_before = pool.requests().size();
    QueltResult r = run_quelt(args, input, env);
    SCOPED_TRACE(name(c.want));
    const bool pooled = pool.requests().size() > pool_before;
    switch (c.want) {
      case Mode::HookRelay:
        EXPECT_EQ(r.out, R"({"decision":"stop"})");
        EXPECT_FALSE(pooled);
        break;
      case Mode::StatuslineRelay:
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(pooled);
        break;
      case Mode::McpIndex:
        EXPECT_EQ(r.out, "{\"from\":\"pool\"}\n");
        EXPECT_TRUE(pooled);
        break;
      case Mode::McpImage:
        EXPECT_EQ(r.out, R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
        EXPECT_FALSE(pooled);
        break;
      case Mode::IndexScan:
        EXPECT_EQ(r.err, "用法: quelt --index-scan --project <项目路径>\n");
        EXPECT_TRUE(r.status.exited && r.status.code == 2) << r.status.to_string();
        continue;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.status.success()) << r.status.to_string();
  }
}

TEST(IndexScan, WithoutAProjectValuePrintsUsageAndExitsWithTwo) {
  const std::string usage = "用法: quelt --index-scan --project <项目路径>\n";
  struct Case {
    std::vector<std::string> args;
    bool usage;
  } cases[] = {
      {{"--index-scan"}, true},
      {{"--index-scan", "--project"}, true},
      {{"--index-scan", "--project=/p"}, true},
      {{"--index-scan", "--project", "/p"}, false},
      {{"--project", "--index-scan"}, false},  // the value is the next argument, whatever it is
  };
  for (const Case& c : cases) {
    QueltResult r = run_quelt(c.args, "");
    if (c.usage) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, usage);
      EXPECT_TRUE(r.status.exited && r.status.code == 2) << r.status.to_string();
    } else {
      EXPECT_NE(r.err, usage);
      EXPECT_NE(r.status.code, 2) << c.args.back();
    }
  }
}

}  // namespace
}  // namespace quelt_test
