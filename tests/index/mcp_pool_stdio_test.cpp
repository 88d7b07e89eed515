// A terminal's `quelt --mcp-index` forwarding to the pool over loopback HTTP and one answering
// from its own connection must hand the agent the same bytes, whatever the call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/http_server.hpp"
#include "core/json.hpp"
#include "core/thread.hpp"
#include "index/mcp_pool.hpp"
#include "index/scan.hpp"
#include "index_fixture.hpp"
#include "state/app_state.hpp"
#include "support/quelt_runner.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::index {
namespace {

namespace fs = std::filesystem;

std::string tool_call(int id, const std::string& name, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments + "}}";
}

TEST(PoolAgainstStdio, EveryCallIsAnsweredWithTheSameBytes) {
  quelt_test::TempHome home;
  quelt_test::TempDir dir;
  const std::string project = (dir.path() / "proj").string();
  quelt_test::write_shape_project(project);
  // A large answer: many definitions of one name, and a long function whose source is asked for.
  std::string many = "pub struct Holder;\n";
  const std::string padding(120, 'x');
  for (int i = 0; i < 600; ++i) {
    many += "pub fn repeated_" + std::to_string(i) + "() { repeated_call(\"第" + std::to_string(i) + padding + "\"); }\n";
  }
  quelt_test::write_source(dir.path() / "proj/src/many.rs", many);
  TagContext context;
  core::Result<IndexCounts> counts = scan_project_files(context, project, true, 1);
  ASSERT_TRUE(counts) << counts.error();

  Config config = default_config();
  config.projects.push_back(ProjectEntry{project, "proj", std::nullopt, false});
  AppState app(config);
  std::shared_ptr<mcp_pool::McpPool> pool = mcp_pool::mcp_pool_new();
  // The hook server's way with the route: each request on a thread of its own.
  core::http::ServerOptions options;
  options.bodyLimit = [](std::string_view) { return mcp_pool::kPoolBodyLimit; };
  options.handle = [&](std::shared_ptr<core::http::Exchange> request) {
    (void)core::spawn_named_detached("test-pool", [&pool, &app, request] {
      mcp_pool::handle_mcp_pool_request(*pool, app, *request, request->header("X-QUELT-Mcp-Token"));
    });
  };
  core::Result<std::unique_ptr<core::http::Server>> server = core::http::Server::bind(std::move(options));
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE((*server)->run());

  const std::vector<std::string> calls = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      tool_call(3, "search_symbols", R"({"query":"Shape"})"),
      tool_call(4, "search_symbols", R"({"query":"repeated","limit":500})"),
      tool_call(5, "goto_definition", R"({"name":"makeShape"})"),
      tool_call(6, "find_references", R"({"name":"makeShape"})"),
      tool_call(7, "search_text", R"({"query":"repeated_call","limit":500})"),
      tool_call(8, "get_symbol_source", R"({"name":"Shape"})"),
      tool_call(9, "who_imports", R"({"path":"src/shape.ts"})"),
      tool_call(10, "type_hierarchy", R"({"name":"Shape"})"),
      tool_call(11, "index_status", "{}"),
      tool_call(12, "no_such_tool", "{}"),
      tool_call(13, "search_symbols", R"({"query":"Shape","limit":"many"})"),
      R"({"jsonrpc":"2.0","id":"x","method":"no/such/method"})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":14,"method":"ping"})",
  };
  std::string input;
  for (const std::string& c : calls) input += c + "\n";
  const std::map<std::string, std::string> data = {{"XDG_DATA_HOME", home.data_home().string()}};
  std::map<std::string, std::string> pooled = data;
  pooled["QUELT_HOOK_PORT"] = std::to_string((*server)->port());
  pooled["QUELT_MCP_POOL_TOKEN"] = mcp_pool::mcp_pool_token_for(*pool, project);

  quelt_test::QueltResult local = quelt_test::run_quelt({"--mcp-index", "--project", project}, input, data);
  quelt_test::QueltResult forwarded = quelt_test::run_quelt({"--mcp-index", "--project", project}, input, pooled);
  ASSERT_TRUE(local.status.success()) << local.err;
  ASSERT_TRUE(forwarded.status.success()) << forwarded.err;
  // Every message reached the pool: none of the forwarded answers came from the local fallback.
  EXPECT_EQ(mcp_pool::mcp_pool_stats(*pool).totalRequests, calls.size());
  EXPECT_EQ(mcp_pool::mcp_pool_stats(*pool).totalOpens, 1u);

  std::vector<std::string> want, got;
  for (auto [text, lines] : {std::pair{&local.out, &want}, std::pair{&forwarded.out, &got}}) {
    for (size_t at = 0, nl; (nl = text->find('\n', at)) != std::string::npos; at = nl + 1) {
      lines->push_back(text->substr(at, nl - at));
    }
  }
  ASSERT_EQ(want.size(), calls.size() - 1);  // the notification has no answer
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  // The table reaches what it is for: the error answers, and an answer that takes the forwarder
  // several reads (16 KiB each).
  EXPECT_NE(want[11].find(R"("isError":true)"), std::string::npos) << want[11];
  EXPECT_NE(want[13].find(R"("error":)"), std::string::npos) << want[13];
  EXPECT_GT(want[6].size(), 3u * 16384u);
  (*server)->stop();
}

}  // namespace
}  // namespace quelt_lib::index
