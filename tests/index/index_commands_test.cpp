// The index commands through the dispatcher, and the `quelt-index` entry beside other servers.
#include "index/index_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "index/context_pack.hpp"
#include "index/index_state.hpp"
#include "index/mcp_entry.hpp"
#include "index/mcp_pool.hpp"
#include "index/scan.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "ipc/task_pool.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "support/command_body.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::index {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

// Creates the folders first, since an ofstream does not. The stream is a temporary, so it is
// flushed and closed before the function returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Swaps a private registry in for the application's own and fills it with a config, an index state
// and a pool. The test keeps the receiving end of the job channel, so queued jobs can be inspected
// and are not run.
class IndexCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = replace_app_registry(registry_);
    Config config = default_config();
    config.settings.indexEnabled = true;
    // Registered without a trailing slash; some tests add one to see whether a command compares
    // raw text or path keys.
    config.projects.push_back(ProjectEntry{project(), "proj", std::nullopt, false});
    app_ = std::make_shared<AppState>(config);
    ASSERT_TRUE(registry_->manage(app_));
    JobChannel channel = make_job_channel();
    receiver_.emplace(channel.receiver);
    index_ = std::make_shared<IndexState>(channel.sender, std::make_shared<StatusTable>());
    ASSERT_TRUE(registry_->manage(index_));
    ASSERT_TRUE(registry_->manage(pool_));
    install_index_commands();
  }
  void TearDown() override {
    // The pool stops first, so that no worker is still inside a command when the bodies and the
    // registry are taken away.
    shutdown_task_pool();
    // Commands live in a table shared by the whole process, so these bodies must not stay behind
    // for other tests.
    for (const char* name : {"index_status", "index_rebuild", "mcp_pool_stats", "index_context_pack"}) {
      install_command_body(name, nullptr);
    }
    remove_page_call(kSearchSymbolsCallName);
    replace_app_registry(saved_);
  }
  std::string project() const { return (dir_.path() / "proj").string(); }

  // Goes through the dispatcher and waits for the answer. A success carries JSON text in its
  // payload, a failure the bare message.
  InvokeAnswer call(const std::string& name, const json::ordered_json& args) {
    return quelt_test::dispatch_and_wait(name, args);
  }
  void set_index_enabled(bool on) {
    // Commands run on the task pool and may read the config meanwhile, so the change is made under
    // its lock.
    std::lock_guard<std::mutex> lock(app_->config.mu);
    app_->config.value.settings.indexEnabled = on;
  }
  // Empties the channel without waiting and describes the scan jobs. Jobs of other kinds are
  // removed too but not reported.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    while (std::optional<IndexJob> job = receiver_->try_recv()) {
      if (auto* scan = std::get_if<ScanProject>(&*job)) out.push_back((scan->force ? "forced " : "scan ") + scan->project);
    }
    return out;
  }

  quelt_test::TempHome home_;
  // Members are destroyed in reverse order, so the folders declared here outlive the states below
  // them.
  quelt_test::TempDir dir_;
  std::shared_ptr<StateRegistry> registry_ = std::make_shared<StateRegistry>();
  std::shared_ptr<AppState> app_;
  std::shared_ptr<IndexState> index_;
  std::optional<JobReceiver> receiver_;
  std::shared_ptr<mcp_pool::McpPool> pool_ = mcp_pool::mcp_pool_new();

 private:
  // The registry found at set-up, put back when the test ends.
  std::shared_ptr<StateRegistry> saved_;
};

TEST_F(IndexCommands, StatusCopiesTheExactProjectsEntryOrTheDefaults) {
  // A project with no entry in the table gets the default values, not an error.
  EXPECT_EQ(call("index_status", {{"projectPath", project()}}).payload,
            R"({"indexing":false,"files":0,"symbols":0,"lastError":null,"updatedAt":0})");
  {
    std::lock_guard<std::mutex> lock(index_->status->mu);
    index_->status->byProject[project()] = IndexStatus{true, 3, 9, std::string("坏了"), 42};
  }
  EXPECT_EQ(call("index_status", {{"projectPath", project()}}).payload,
            R"({"indexing":true,"files":3,"symbols":9,"lastError":"坏了","updatedAt":42})");
  // Status looks the path up as plain text, so one extra slash misses the entry.
  EXPECT_EQ(call("index_status", {{"projectPath", project() + "/"}}).payload,
            R"({"indexing":false,"files":0,"symbols":0,"lastError":null,"updatedAt":0})");
}

TEST_F(IndexCommands, RebuildEvictsAndQueuesAForcedScanEvenWhenTheEntryCannotBeWritten) {
  // Text that is not JSON makes writing the server entry fail. The rebuild must still succeed,
  // evict and queue.
  write(fs::path(project()) / ".agents/mcp_config.json", "{ not json");
  // The pool is keyed by the normalized root, so the planted entry has to use the same key for the
  // rebuild to find it.
  pool_->entries.emplace(mcp_pool::normalize_project_root(project()), std::make_shared<mcp_pool::PoolEntry>());
  InvokeAnswer a = call("index_rebuild", {{"projectPath", project()}});
  EXPECT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, "null");
  EXPECT_TRUE(pool_->entries.empty());
  EXPECT_EQ(queued(), std::vector<std::string>{"forced " + project()});

  set_index_enabled(false);
  pool_->entries.emplace(mcp_pool::normalize_project_root(project()), std::make_shared<mcp_pool::PoolEntry>());
  InvokeAnswer off = call("index_rebuild", {{"projectPath", project()}});
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.payload, kIndexOff);
  // With indexing off the command stops before its first effect: the entry stays in the pool and
  // no job is queued.
  EXPECT_EQ(pool_->entries.size(), 1u);
  EXPECT_TRUE(queued().empty());
}

TEST_F(IndexCommands, PoolStatsNeedNoArguments) {
  // An empty object is enough, because the figures cover the whole pool and not one project.
  InvokeAnswer a = call("mcp_pool_stats", json::ordered_json::object());
  EXPECT_EQ(a.payload, R"({"activeProjects":0,"totalOpens":0,"reuseHits":0,"totalRequests":0})");
}

TEST_F(IndexCommands, ContextPackChecksRegistrationAndTakesANullScopeAsNone) {
  // An empty scope and goal would give an empty pack anyway, so the refusal shows that
  // registration is checked regardless of them.
  InvokeAnswer other = call("index_context_pack", {{"projectPath", "/elsewhere"}, {"scope", json::ordered_json::array()}, {"goal", ""}});
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.payload, kPackUnregistered);
  // Registered through its path key; never indexed: the empty pack.
  for (const json::ordered_json& scope : {json::ordered_json(nullptr), json::ordered_json::array({"src/"})}) {
    // Unlike the status lookup, registration accepts the trailing slash.
    InvokeAnswer a = call("index_context_pack", {{"projectPath", project() + "/"}, {"scope", scope}, {"goal", "parse"}});
    EXPECT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload,
              R"({"text":"","estimatedTokens":0,"elapsedMs":0,"filesIncluded":0,"symbolsIncluded":0,"truncated":false})");
  }
  // A null scope counts as none, but a bare string is the wrong type and fails.
  InvokeAnswer bad = call("index_context_pack", {{"projectPath", project()}, {"scope", "src"}, {"goal", ""}});
  EXPECT_FALSE(bad.ok);
}

// The panel's search answers the tool's rows for a scanned project; before the scan, for a
// project not registered and with indexing off it says why instead.
TEST_F(IndexCommands, SymbolSearchAnswersTheScannedRowsOrSaysWhyNot) {
  const json::ordered_json args = {{"projectPath", project()}, {"query", "shape"}};
  // The project is registered but has no index so far, which has a message of its own.
  InvokeAnswer early = call(kSearchSymbolsCallName, args);
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.payload, kNoIndexYet);

  write(fs::path(project()) / "src/shape.ts",
        "export class Shape {\n  area(): number { return 0; }\n}\nexport function makeShape(): Shape {\n"
        "  return new Shape();\n}\n");
  TagContext context;
  // The scan is called directly, because no worker takes jobs from the channel in these tests.
  ASSERT_TRUE(scan_project_files(context, project(), true, 1));

  InvokeAnswer found = call(kSearchSymbolsCallName, args);
  ASSERT_TRUE(found.ok) << found.payload;
  json::ordered_json hits = json::ordered_json::parse(found.payload);
  // Shape and makeShape match, so case is ignored and the query may sit inside a name. The method
  // area does not match, and the use in "new Shape()" gives no row of its own.
  ASSERT_EQ(hits.size(), 2u) << found.payload;
  for (const json::ordered_json& h : hits) {
    EXPECT_EQ(h["file"], "src/shape.ts");
    EXPECT_TRUE(h.contains("kind") && h.contains("line")) << h.dump();
  }
  // kind and limit may be left out, as above; here kind removes the function and leaves the class.
  json::ordered_json classes = json::ordered_json::parse(
      call(kSearchSymbolsCallName, {{"projectPath", project()}, {"query", "shape"}, {"kind", "class"}, {"limit", 5}}).payload);
  ASSERT_EQ(classes.size(), 1u) << classes.dump();
  EXPECT_EQ(classes[0]["name"], "Shape");
  EXPECT_EQ(classes[0]["line"], 1);

  InvokeAnswer other = call(kSearchSymbolsCallName, {{"projectPath", "/elsewhere"}, {"query", "shape"}});
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.payload, kSearchUnregistered);
  set_index_enabled(false);
  // The same query succeeded a moment ago, so the switch is checked even when a finished index is
  // there.
  InvokeAnswer off = call(kSearchSymbolsCallName, args);
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.payload, kIndexOff);
}

TEST_F(IndexCommands, WatchedPathsAreQueuedOnlyWhileIndexingIsOn) {
  queue_watched_paths(*app_, *index_, project(), {"/a", "/b"});
  set_index_enabled(false);
  // Paths seen while indexing is off are dropped, not held back until it is on again.
  queue_watched_paths(*app_, *index_, project(), {"/c"});
  std::vector<std::vector<std::string>> updates;
  while (std::optional<IndexJob> job = receiver_->try_recv()) {
    if (auto* u = std::get_if<UpdatePaths>(&*job)) updates.push_back(u->paths);
  }
  // One call makes one job that holds its whole list of paths.
  EXPECT_EQ(updates, (std::vector<std::vector<std::string>>{{"/a", "/b"}}));
}

TEST(IndexMcpEntry, WrittenBesideOtherServersAndRefusedWithoutTheExecutable) {
  quelt_test::TempHome home;
  quelt_test::TempDir dir;
  const fs::path config = dir.path() / ".agents/mcp_config.json";
  // A second server and an unrelated top-level key stand for settings that the installer has to
  // keep.
  write(config, R"({"mcpServers":{"other":{"command":"x"}},"keep":true})");
  ASSERT_TRUE(install_index_mcp_entry(dir.path().string()));
  auto read = core::read_file(config);
  ASSERT_TRUE(read);
  json::ordered_json j = json::ordered_json::parse(*read);
  EXPECT_EQ(j["keep"], true);
  EXPECT_EQ(j["mcpServers"]["other"]["command"], "x");
  // The entry must start the program that is running now, which in this test is the test binary
  // itself.
  EXPECT_EQ(j["mcpServers"]["quelt-index"]["command"], *running_executable_path());
  EXPECT_EQ(j["mcpServers"]["quelt-index"]["args"],
            json::ordered_json::array({"--mcp-index", "--project", dir.path().string()}));

  // The executable's path arrives as a result that may hold an error. That error is passed on
  // unchanged, and the file is left as it was.
  core::Status failed = write_index_mcp_entry(dir.path().string(), core::fail("No such file or directory"));
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory");
  EXPECT_EQ(json::ordered_json::parse(*core::read_file(config)), j) << "nothing written";
}

}  // namespace
}  // namespace quelt_lib::index
