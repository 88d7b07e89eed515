// Removal: the configuration change with the scheduler rows, the purge of the other stores, the
// memory kept for a shared root, and the clean-ups left for the next start.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifacts/store.hpp"
#include "vault/memory_store.hpp"
#include "projects_fixture.hpp"
#include "store_rows.hpp"

namespace quelt_lib::projects_test {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Sets up projects with rows in the scheduler, the artifact store, the vault and the MCP files,
// sends `remove_project`, and then counts what is left under each path. Removal has two halves:
// the configuration loses the project at once, and a purge that cannot finish leaves a
// `pendingCleanup` record, which blocks adding the folder again until `retry_pending_cleanups`
// succeeds. The later tests call the pieces directly: the purge, the removal of the index entry,
// and the choice of memory key that decides whether shared memory may go.
class RemovalTest : public ProjectsTest {
 protected:
  // A failed ASSERT here returns from this helper only. The calling test goes on, with the folders
  // after the failing one unregistered.
  void register_all(const std::vector<fs::path>& folders) {
    for (const fs::path& f : folders) ASSERT_TRUE(register_project(app, f.string()).ok()) << f;
  }
  // Keeps the order of the configuration, so a comparison with the result checks order as well as
  // membership.
  std::vector<std::string> project_paths() {
    std::vector<std::string> out;
    for (const ProjectEntry& p : config().projects) out.push_back(p.path);
    return out;
  }
};

// Both projects get the same rows, so each check that the removed one is empty has a counterpart
// showing that the kept one still has its own.
TEST_F(RemovalTest, RemovalPurgesTheProjectFromEveryStoreAndLeavesOthersAlone) {
  const fs::path gone = folder("gone");
  const fs::path kept = folder("kept");
  register_all({gone, kept});
  const std::string g = gone.string(), k = kept.string();
  {
    // The block ends the lock before the command runs on this same thread; a std::mutex must not
    // be locked twice by one thread.
    std::lock_guard<std::mutex> lock(state->config.mu);
    state->config.value.previewUrls[g] = "http://127.0.0.1:5173";
  }
  // `mine` stands for an entry the user made: removal has to edit the file and not delete it.
  write_file(mcp_file(gone), R"({"mcpServers":{"quelt-index":{"command":"q"},"mine":{"command":"m"}}})");
  write_file(gone / "README.md", "stays");
  // The keys go through the same normalisation here and in the checks below, so the test does not
  // depend on the normal form itself.
  pool->entries[index::mcp_pool::normalize_project_root(g)] = std::make_shared<index::mcp_pool::PoolEntry>();
  pool->entries[index::mcp_pool::normalize_project_root(k)] = std::make_shared<index::mcp_pool::PoolEntry>();
  auto vault = add_vault(true);
  for (const std::string& p : {g, k}) {
    // A run that has ended does not block removal; a `running` one is refused, as
    // RefusalsChangeNothing shows.
    add_scheduled_task(p, "task-" + fs::path(p).filename().string(), "succeeded");
    add_artifact(p, "plan.md");
    add_transcripts(*vault->vault, p);
    add_memory(*vault->vault, p);  // outside git a folder is its own memory key
  }
  const uint64_t refresh_before = artifacts::current_refresh_generation();

  Answer a = invoke("remove_project", {{"path", g}});
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.json()["projects"], (ordered_json::parse(R"([{"path":")" + k + R"(","name":"kept"}])")));
  // The key is left out of the answer when the purge leaves nothing to retry.
  EXPECT_FALSE(a.json().contains("pendingCleanup"));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // The value is an object with the one pair kept folder to kept folder: the removed project's
  // root is gone.
  EXPECT_EQ(a.json()["memoryRoots"], (ordered_json{{k, k}}));
  // The preview URL of the removed project is expected to survive the removal.
  EXPECT_EQ(a.json()["previewUrls"], (ordered_json{{g, "http://127.0.0.1:5173"}}));
  EXPECT_EQ(read_json(config_path())["projects"], a.json()["projects"]);

  EXPECT_EQ(schedule_of(g), (ScheduleCounts{0, 0}));
  EXPECT_EQ(schedule_of(k), (ScheduleCounts{1, 1}));
  EXPECT_EQ(artifacts_of(g), (ArtifactCounts{0, 0}));
  // One added artifact counts as {1, 2}, so {0, 0} above means that both kinds of row went.
  EXPECT_EQ(artifacts_of(k), (ArtifactCounts{1, 2}));
  EXPECT_GT(artifacts::current_refresh_generation(), refresh_before);
  EXPECT_EQ(transcripts_of(*vault->vault, g), (VaultCounts{0, 0, 0}));
  EXPECT_EQ(transcripts_of(*vault->vault, k), (VaultCounts{1, 1, 1}));
  // The removed key loses its two memory counts but gains a third, where the kept project has 0.
  // The query below finds the removal's own row, stamped with the current removal generation.
  EXPECT_EQ(memory_of(*vault->vault, g), (MemoryCounts{0, 0, 1}));
  EXPECT_EQ(memory_of(*vault->vault, k), (MemoryCounts{1, 1, 0}));
  {
    std::lock_guard<std::mutex> lock(vault->vault->mu);
    EXPECT_EQ(count_where(*vault->vault->db, "SELECT generation FROM memory_removals WHERE project=?", g),
              static_cast<int64_t>(vault::memory_removal_generation()));
  }

  EXPECT_EQ(read_json(mcp_file(gone)), ordered_json::parse(R"({"mcpServers":{"mine":{"command":"m"}}})"));
  EXPECT_EQ(read_text(gone / "README.md"), "stays");
  EXPECT_EQ(pool->entries.count(index::mcp_pool::normalize_project_root(g)), 0u);
  EXPECT_EQ(pool->entries.count(index::mcp_pool::normalize_project_root(k)), 1u);
  // The one job since the start is the drop for the removed path; the kept project causes none.
  EXPECT_EQ(jobs(), std::vector<std::string>{"drop " + g});
}

// The three refusals run one after the other without a reset. That works because a refusal must
// leave the state as it found it, and the checks after the loop cover them together.
TEST_F(RemovalTest, RefusalsChangeNothing) {
  const fs::path busy = folder("busy");
  register_all({busy});
  const std::string b = busy.string();
  add_scheduled_task(b, "nightly", "running");
  write_file(mcp_file(busy), R"({"mcpServers":{"quelt-index":{"command":"q"}}})");
  // The raw text is kept, so that even a rewrite with the same meaning but other formatting would
  // show.
  const std::string saved = read_text(config_path());
  (void)jobs();
  struct Case {
    std::string path;
    std::string message;
  };
  // The first two messages say that the project has already been removed, which is the answer for
  // a path not in the list. The third asks the user to cancel the running task or wait for it to
  // end before removing the project.
  const Case cases[] = {
      {b + "/", "该项目已移除"},  // the argument is not normalised
      {b + "-other", "该项目已移除"},
      {b, "请先在任务中心取消运行中的任务，或等任务结束后再移除项目"},
  };
  for (const Case& c : cases) {
    Answer a = invoke("remove_project", {{"path", c.path}});
    EXPECT_FALSE(a.ok) << c.path;
    EXPECT_EQ(a.payload, c.message);
  }
  EXPECT_EQ(project_paths(), std::vector<std::string>{b});
  EXPECT_TRUE(config().pendingCleanup.empty());
  EXPECT_EQ(read_text(config_path()), saved);
  EXPECT_EQ(schedule_of(b), (ScheduleCounts{1, 1}));
  EXPECT_TRUE(read_json(mcp_file(busy))["mcpServers"].contains("quelt-index"));
  EXPECT_TRUE(jobs().empty());
}

TEST_F(RemovalTest, RemovingOneOfTwoWorktreesKeepsTheSharedMemory) {
  const fs::path main = repo("mono");
  const fs::path linked = worktree(main, "topic");
  register_all({main, linked});
  const std::string m = main.string(), l = linked.string();
  auto vault = add_vault(true);
  // Memory is added under the main work tree alone, because both work trees share that key.
  // Transcripts and artifacts go by the folder's own path, so they are added for the linked one
  // separately.
  add_memory(*vault->vault, m);
  add_transcripts(*vault->vault, l);
  add_transcripts(*vault->vault, m);
  add_artifact(l, "notes.md");

  Answer a = invoke("remove_project", {{"path", l}});
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(project_paths(), std::vector<std::string>{m});
  EXPECT_FALSE(a.json().contains("pendingCleanup"));
  // The third count stays 0: no removal is noted for a key that another project still uses.
  EXPECT_EQ(memory_of(*vault->vault, m), (MemoryCounts{1, 1, 0}));
  EXPECT_EQ(transcripts_of(*vault->vault, l), (VaultCounts{0, 0, 0}));
  EXPECT_EQ(transcripts_of(*vault->vault, m), (VaultCounts{1, 1, 1}));
  EXPECT_EQ(artifacts_of(l), (ArtifactCounts{0, 0}));
}

// With the vault closed a purge that has memory to delete fails, which leaves the memory key it
// would have purged in the answer; a null key needs no vault, so that purge goes through.
TEST_F(RemovalTest, TheMemoryKeyOfARemovedProject) {
  add_vault(false);
  const fs::path plain = folder("plain");
  const fs::path main = repo("pair");
  const fs::path linked = worktree(main, "b");
  // Nothing is created at the paths built from this, so their key has to come from the recorded
  // roots or from the path text.
  const std::string work = (home_.root() / "work").string();
  struct Case {
    const char* what;
    std::vector<std::string> projects;  // the first one is removed
    std::map<std::string, std::string> memoryRoots;
    std::optional<std::string> pending;  // the kept key; nullopt: the purge went through
  };
  // A recorded root wins over the path of a vanished folder. Without one the path is rebuilt, so
  // `//vanished/./deep/` becomes `/vanished/deep`. A relative path gives no key, and neither does
  // a root that a remaining project shares, so those purges have no memory to delete.
  const Case cases[] = {
      {"an existing folder", {plain.string()}, {}, plain.string()},
      {"a folder that is gone, with a recorded root", {work + "/vanished"}, {{work + "/vanished", "/recorded/root"}},
       "/recorded/root"},
      {"a folder that is gone, nothing recorded", {work + "//vanished/./deep/"}, {}, work + "/vanished/deep"},
      {"a relative path", {"relative/project"}, {}, std::nullopt},
      {"a worktree beside its main work tree", {linked.string(), main.string()}, {}, std::nullopt},
      {"the same recorded root as another project",
       {work + "/x", work + "/y"},
       {{work + "/x", "/shared"}, {work + "/y", "/shared"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    Config start;
    for (const std::string& p : c.projects) start.projects.push_back(entry(p, "n"));
    start.memoryRoots = c.memoryRoots;
    // Replaces the whole configuration, so a record left by one case does not reach the next.
    set_config(start);
    CaptureStderr();
    Answer a = invoke("remove_project", {{"path", c.projects[0]}});
    // The capture is closed before the first ASSERT; a return in between would leave it open, and
    // GoogleTest allows one stderr capture at a time.
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(a.ok) << c.what << ": " << a.payload;
    if (c.pending) {
      // The record is filed under the path exactly as it was sent, doubled slashes included; only
      // the key it maps to is tidied.
      EXPECT_EQ(a.json()["pendingCleanup"], (ordered_json{{c.projects[0], *c.pending}})) << c.what;
      EXPECT_EQ(err, "已保留项目清理记录，客户端下次启动时重试\n") << c.what;
    } else {
      EXPECT_FALSE(a.json().contains("pendingCleanup")) << c.what;
      EXPECT_EQ(err, "") << c.what;
    }
  }
}

TEST_F(RemovalTest, AFailedPurgeKeepsTheFolderBlockedUntilAStartRetriesIt) {
  const fs::path dir = folder("blocked");
  const std::string d = dir.string();
  register_all({dir});
  auto vault = add_vault(false);
  add_artifact(d, "a.md");

  CaptureStderr();
  Answer removed = invoke("remove_project", {{"path", d}});
  EXPECT_EQ(GetCapturedStderr(), "已保留项目清理记录，客户端下次启动时重试\n");
  // The command succeeds although the purge failed: the project is out of the list and the rest is
  // left to the record.
  ASSERT_TRUE(removed.ok) << removed.payload;
  EXPECT_TRUE(removed.json()["projects"].empty());
  EXPECT_EQ(removed.json()["pendingCleanup"], (ordered_json{{d, d}}));
  // The record has to be in the file too, or a restart would forget the unfinished purge.
  EXPECT_EQ(read_json(config_path())["pendingCleanup"], removed.json()["pendingCleanup"]);

  Answer again = invoke("add_project", {{"path", d}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.payload, "上次移除的本地数据尚未清理完毕，请重启客户端后重试");

  // The next start has its vault.
  vault->vault = vault::open_vault_db();
  ASSERT_TRUE(vault->vault->db);
  // The memory can only be added now, since the vault had no open database before.
  add_memory(*vault->vault, d);
  CaptureStderr();
  retry_pending_cleanups(app);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(config().pendingCleanup.empty());
  EXPECT_EQ(memory_of(*vault->vault, d), (MemoryCounts{0, 0, 1}));
  EXPECT_EQ(artifacts_of(d), (ArtifactCounts{0, 0}));

  // With the record gone the same path is accepted again.
  Answer finally = invoke("add_project", {{"path", d}});
  ASSERT_TRUE(finally.ok) << finally.payload;
  EXPECT_EQ(project_paths(), std::vector<std::string>{d});
}

TEST_F(RemovalTest, ARunStillRunningAtStartHoldsItsProjectsRetryBack) {
  const std::string p = (home_.root() / "work" / "left").string();
  Config start;
  // A null key stands for a record without memory to purge, so the running task is the only thing
  // that can hold this retry back.
  start.pendingCleanup = {{p, std::nullopt}};
  set_config(start);
  add_scheduled_task(p, "t", "running");

  CaptureStderr();
  retry_pending_cleanups(app);
  EXPECT_EQ(GetCapturedStderr(), "项目清理尚未完成，保留记录供下次启动重试\n");
  EXPECT_EQ(config().pendingCleanup.count(p), 1u);
  // The scheduler rows are untouched as well: the retry stops before it deletes them.
  EXPECT_EQ(schedule_of(p), (ScheduleCounts{1, 1}));

  {
    auto db = scheduler::open_scheduler_store();
    ASSERT_TRUE(db.ok());
    // No WHERE is needed, as the store holds just the one run. The block also closes the store
    // before the retry opens it.
    ASSERT_TRUE(db->exec("UPDATE runs SET status='failed'").ok());
  }
  CaptureStderr();
  retry_pending_cleanups(app);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(config().pendingCleanup.empty());
  EXPECT_FALSE(read_json(config_path()).contains("pendingCleanup"));
  // The retry deletes the scheduler rows too, not only those of the other stores.
  EXPECT_EQ(schedule_of(p), (ScheduleCounts{0, 0}));
}

TEST_F(RemovalTest, PurgeOnlyActsOnARemovedProjectWithARecord) {
  const std::string p = folder("both").string();
  add_vault(true);
  add_artifact(p, "x.md");
  Config start;
  start.projects = {entry(p, "both")};
  set_config(start);
  // No record: nothing to do.
  EXPECT_TRUE(purge_project_data(app, p).ok());
  EXPECT_EQ(artifacts_of(p), (ArtifactCounts{1, 2}));

  // A record for a path that is registered again must not take its data.
  start.pendingCleanup = {{p, p}};
  set_config(start);
  // The refusal says that the project is still in use, and the record stays in place.
  core::Status s = purge_project_data(app, p);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "项目仍在使用");
  EXPECT_EQ(artifacts_of(p), (ArtifactCounts{1, 2}));
  EXPECT_EQ(config().pendingCleanup.count(p), 1u);
}

TEST_F(RemovalTest, TheIndexEntryIsRemovedOnlyFromAFileThatExists) {
  const fs::path bare = folder("bare");
  EXPECT_TRUE(remove_index_mcp_entry(bare.string()).ok());
  // Removal must not create the folder just to write a file without the entry.
  EXPECT_FALSE(fs::exists(bare / ".agents"));

  const fs::path with = folder("with");
  // The keys are out of order on purpose: the file is written back sorted at each level, so `y, x`
  // becomes `x, y`, with two spaces of indent and no newline at the end.
  write_file(mcp_file(with), R"({"zeta":true,"mcpServers":{"quelt-index":{"args":[]},"b":{"y":1,"x":2},"a":{}}})");
  ASSERT_TRUE(remove_index_mcp_entry(with.string()).ok());
  EXPECT_EQ(read_text(mcp_file(with)),
            "{\n  \"mcpServers\": {\n    \"a\": {},\n    \"b\": {\n      \"x\": 2,\n      \"y\": 1\n    }\n  },\n"
            "  \"zeta\": true\n}");

  const fs::path broken = folder("broken");
  // Valid JSON, but an array. The error says that the top level is not an object, and the file is
  // left as it is.
  write_file(mcp_file(broken), "[1]");
  core::Status s = remove_index_mcp_entry(broken.string());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "MCP 配置文件顶层不是 JSON 对象");
  EXPECT_EQ(read_text(mcp_file(broken)), "[1]");
}

TEST(MemoryKey, RootFirstThenTheAbsolutePathRebuilt) {
  struct Case {
    std::optional<std::string> root;
    std::string path;
    std::optional<std::string> key;
  };
  // A root is taken as it stands, whatever the path. Otherwise empty and `.` parts are dropped, so
  // `/a//b/./c/` gives `/a/b/c`, while `..` is kept because it is not resolved. A path that does
  // not begin with a slash has no key.
  const Case cases[] = {
      {"/repo", "/repo-worktree", "/repo"},
      {std::nullopt, "/a//b/./c/", "/a/b/c"},
      {std::nullopt, "/a/../b", "/a/../b"},
      {std::nullopt, "/", "/"},
      {std::nullopt, "relative/path", std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(project_memory_key(c.root, c.path), c.key) << c.path;
}

}  // namespace
}  // namespace quelt_lib::projects_test
