// The stores that removal reaches, opened in a fresh app data folder, and the MCP writer that
// installs and removes the index entry.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "artifacts/store.hpp"
#include "vault/memory_store.hpp"
#include "mcp/mcp_config.hpp"
#include "projects_fixture.hpp"
#include "scheduler/store.hpp"
#include "store_rows.hpp"
#include "vault/purge.hpp"

namespace quelt_lib::projects_test {
namespace {

using StoresTest = ProjectsTest;

// Collects the names of tables, indexes and other schema objects, leaving out the ones SQLite
// names itself, such as automatic indexes. A set makes the comparison independent of creation
// order. If the prepare fails, the expectation is recorded and the set stays empty.
std::set<std::string> schema_names(core::sqlite::Db& db) {
  std::set<std::string> names;
  auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(stmt.ok());
  while (stmt && stmt->step().value() == core::sqlite::Step::Row) names.insert(stmt->column_text(0));
  return names;
}

TEST_F(StoresTest, TheSchedulerStoreIsCreatedInAFreshFolderAndKeepsItsRows) {
  // The folder must be absent at the start, otherwise the test would not show that opening the
  // store creates it.
  ASSERT_FALSE(fs::exists(core::app_data_dir()));
  {
    // This connection lives only inside the block, so the file check and the later opens work on a
    // store that has already been created and released.
    auto db = scheduler::open_scheduler_store();
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(schema_names(*db), (std::set<std::string>{"tasks", "due_tasks", "runs", "one_active"}));
  }
  EXPECT_TRUE(fs::is_regular_file(core::app_data_dir() / "scheduler.sqlite"));
  // The run is pending, and the running run r2 below is still refused, so pending and running
  // share the one active place of a task.
  add_scheduled_task("/p", "t1", "pending");
  auto db = scheduler::open_scheduler_store();
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(schedule_of("/p"), (ScheduleCounts{1, 1}));
  // One active run per task: a second running run of t1 is a conflict; a final one is history.
  EXPECT_FALSE(db->exec("INSERT INTO runs VALUES('r2','t1','slot:t1:1:5','running','{}')").ok());
  EXPECT_TRUE(db->exec("INSERT INTO runs VALUES('r3','t1','skip:t1:1:6','skipped','{}')").ok());
}

// The three projects differ by a trailing slash or by name, which shows that both the check and
// the deletes compare the path exactly.
TEST_F(StoresTest, TheRunningCheckAndTheDeletesMatchTheRunsProjectInsideItsData) {
  add_scheduled_task("/p", "a", "running");
  add_scheduled_task("/p/", "b", "running");
  add_scheduled_task("/q", "c", "failed");
  auto db = scheduler::open_scheduler_store();
  ASSERT_TRUE(db.ok());
  struct Case {
    std::string project;
    bool running;
  };
  // "/q" has a run, but a failed one, and "/none" has no rows at all. Both must answer false as a
  // successful result, not as an error.
  for (const Case& c : {Case{"/p", true}, Case{"/p/", true}, Case{"/q", false}, Case{"/none", false}}) {
    core::Result<bool> r = scheduler::project_has_running_run(*db, c.project);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.running) << c.project;
  }
  ASSERT_TRUE(scheduler::delete_project_runs(*db, "/p").ok());
  ASSERT_TRUE(scheduler::delete_project_tasks(*db, "/p").ok());
  // schedule_of reads through a new connection, so these counts also show that the deletes were
  // committed, although db is still open.
  EXPECT_EQ(schedule_of("/p"), (ScheduleCounts{0, 0}));
  EXPECT_EQ(schedule_of("/p/"), (ScheduleCounts{1, 1}));
  EXPECT_EQ(schedule_of("/q"), (ScheduleCounts{1, 1}));
}

// Both projects hold an "a.md", so a delete that went by the relative path would also hit "/q".
// Before the delete "/p" has 2 files with 4 versions; afterwards "/q" must still have its 1 file
// and 2 versions.
TEST_F(StoresTest, DeletingAProjectsArtifactsTakesTheirVersionsAlong) {
  add_artifact("/p", "a.md");
  add_artifact("/p", "b.md");
  add_artifact("/q", "a.md");
  auto db = artifacts::open_artifacts_db();
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(schema_names(*db), (std::set<std::string>{"files", "versions", "versions_file"}));
  ASSERT_TRUE(artifacts::delete_project_artifacts(*db, "/p").ok());
  EXPECT_EQ(artifacts_of("/p"), (ArtifactCounts{0, 0}));
  EXPECT_EQ(artifacts_of("/q"), (ArtifactCounts{1, 2}));
}

// "/root-2" begins with "/root", so a purge that matched by prefix would remove its rows too and
// fail the counts.
TEST_F(StoresTest, AMemoryPurgeIsRecordedWithANewGenerationAndTouchesNoOtherKey) {
  auto vault = vault::open_vault_db();
  ASSERT_TRUE(vault->db);
  add_memory(*vault, "/root");
  add_memory(*vault, "/root-2");
  add_transcripts(*vault, "/root");
  add_transcripts(*vault, "/root-2");
  // Taken only after the add helpers, which lock the same mutex themselves. From here on the test
  // uses count_where on db, since memory_of and transcripts_of would lock again.
  std::lock_guard<std::mutex> lock(vault->mu);
  core::sqlite::Db& db = *vault->db;
  const uint64_t before = vault::memory_removal_generation();
  ASSERT_TRUE(vault::purge_project_memory(db, "/root").ok());
  // The second purge finds no lessons or candidates left but still advances the generation. If
  // before is 7, the generation and the stored row must both be 9.
  ASSERT_TRUE(vault::purge_project_memory(db, "/root").ok());
  EXPECT_EQ(vault::memory_removal_generation(), before + 2);
  EXPECT_EQ(count_where(db, "SELECT generation FROM memory_removals WHERE project=?", "/root"),
            static_cast<int64_t>(before + 2));
  EXPECT_EQ(count_where(db, "SELECT COUNT(*) FROM engineering_lessons WHERE project=?", "/root"), 0);
  EXPECT_EQ(count_where(db, "SELECT COUNT(*) FROM engineering_lessons WHERE project=?", "/root-2"), 1);
  EXPECT_EQ(count_where(db, "SELECT COUNT(*) FROM engineering_candidates WHERE project=?", "/root-2"), 1);

  // Transcripts are deleted by a separate call from the memory purge, and the loop checks that
  // each of the three tables lost the "/root" row and kept the one of "/root-2".
  vault::delete_project_transcripts(db, "/root");
  for (const char* table : {"vault_files", "vault_sessions", "vault_fts"}) {
    // SQL placeholders can stand for values but not for table names, so the table is joined into
    // the text and only the project is bound.
    const std::string sql = std::string("SELECT COUNT(*) FROM ") + table + " WHERE project=?";
    EXPECT_EQ(count_where(db, sql, "/root"), 0) << table;
    EXPECT_EQ(count_where(db, sql, "/root-2"), 1) << table;
  }
}

TEST_F(StoresTest, AMemoryPurgeThatFailsLeavesNothingHalfDone) {
  // A separate database with just the memory tables lets the test drop one of them without
  // touching the vault.
  auto db = core::sqlite::Db::open(home_.root() / "bare.db");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(vault::create_memory_tables(*db).ok());
  // This row is what the rollback has to bring back; without it the candidate count below would
  // prove nothing.
  ASSERT_TRUE(db->exec("INSERT INTO engineering_candidates VALUES('/k','c','s','l','pending',1)").ok());
  // Lessons are deleted last; without their table the whole purge must roll back.
  ASSERT_TRUE(db->exec("DROP TABLE engineering_lessons").ok());
  EXPECT_FALSE(vault::purge_project_memory(*db, "/k").ok());
  EXPECT_EQ(count_where(*db, "SELECT COUNT(*) FROM engineering_candidates WHERE project=?", "/k"), 1);
  EXPECT_EQ(count_where(*db, "SELECT COUNT(*) FROM memory_removals WHERE project=?", "/k"), 0);
  // SQLite refuses BEGIN while a transaction is open on the connection, so success here means the
  // purge ended its own.
  EXPECT_TRUE(db->exec("BEGIN; COMMIT;").ok()) << "the failed purge left its transaction open";
}

TEST_F(StoresTest, TheMcpWriterKeepsOtherKeysSortsThemAndRefusesWhatItCannotRead) {
  const fs::path project = folder("mcp");
  const std::string p = project.string();
  const fs::path file = mcp_file(project);
  // One writer call with the file contents before and after it. When after is nullopt the file
  // must be left as it was, which for a missing file means still missing.
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file
    // A deferred call, since the file of the case has to be put in place before the writer runs.
    std::function<core::Status()> change;
    std::string error;                  // empty: succeeds
    std::optional<std::string> after;   // the file afterwards; nullopt: as before
  };
  // Returns a closure that keeps its own copies of the arguments, because it runs in the loop long
  // after this call has ended.
  auto upsert = [p](std::string name, std::string entry) {
    return [p, name, entry] { return mcp::mcp_upsert_server("project", p, name, entry); };
  };
  auto remove = [p](std::string name) { return [p, name] { return mcp::mcp_remove_server("project", p, name); }; };
  // Expected files use two-space indentation, sorted keys and no final newline. Adding trims the
  // name, so " s " is stored as "s", while removal compares the name as given: removing "s" leaves
  // an entry called " s " in place.
  const Case cases[] = {
      {"a first entry creates .agents and the file", std::nullopt, upsert(" s ", R"({"command":"c"})"), "",
       "{\n  \"mcpServers\": {\n    \"s\": {\n      \"command\": \"c\"\n    }\n  }\n}"},
      {"removal from a missing file leaves an empty server list", std::nullopt, remove("s"), "",
       "{\n  \"mcpServers\": {}\n}"},
      {"other keys stay and every object comes out sorted", R"({"zeta":[1,"ü"],"mcpServers":{"b":{"y":1,"x":2}}})",
       upsert("a", R"({"k":{"2":0,"1":0}})"), "",
       "{\n  \"mcpServers\": {\n    \"a\": {\n      \"k\": {\n        \"1\": 0,\n        \"2\": 0\n      }\n    },\n"
       "    \"b\": {\n      \"x\": 2,\n      \"y\": 1\n    }\n  },\n  \"zeta\": [\n    1,\n    \"ü\"\n  ]\n}"},
      {"removal takes the exact name only", R"({"mcpServers":{" s ":{},"s":{}}})", remove("s"), "",
       "{\n  \"mcpServers\": {\n    \" s \": {}\n  }\n}"},
      {"an empty file counts as empty", "  \n", remove("x"), "", "{\n  \"mcpServers\": {}\n}"},
      {"a blank name", R"({"mcpServers":{}})", upsert("  ", "{}"), "服务器名称不能为空", std::nullopt},
      {"an entry that is an array", R"({"mcpServers":{}})", upsert("s", "[]"), "服务器配置必须是 JSON 对象",
       std::nullopt},
      {"servers that are not an object", R"({"mcpServers":[]})", upsert("s", "{}"), "mcpServers 字段不是对象",
       std::nullopt},
      {"a file that is an array", "[]", remove("s"), "MCP 配置文件顶层不是 JSON 对象", std::nullopt},
      {"a file that is not UTF-8", "{\"mcpServers\":{\"\xff\":{}}}", remove("s"), "MCP 配置文件读取失败: 内容不是有效的 UTF-8 文本",
       std::nullopt},
      {"an unknown scope", std::nullopt, [p] { return mcp::mcp_remove_server("Global", p, "s"); },
       "未知作用域: Global", std::nullopt},
      {"a blank project", std::nullopt, [] { return mcp::mcp_remove_server("project", std::string(" "), "s"); },
       "未指定项目", std::nullopt},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, so a case without a before text really starts with no
    // file and no .agents folder.
    fs::remove_all(project / ".agents");
    if (c.before) write_file(file, *c.before);
    core::Status s = c.change();
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << s.error();
    } else {
      // An unexpected success becomes an empty string here, so it shows up as a mismatch with the
      // expected message.
      EXPECT_EQ(s.ok() ? "" : s.error(), c.error) << c.what;
    }
    // A refused change must leave the old text byte for byte, and must not create a file where
    // there was none.
    if (c.after) {
      EXPECT_EQ(read_text(file), *c.after) << c.what;
    } else if (c.before) {
      EXPECT_EQ(read_text(file), *c.before) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(file)) << c.what;
    }
  }
  // These two checks stand outside the table because they compare only the start of the message:
  // rfind with position 0 matches at the beginning or not at all, and the rest is left open.
  core::Status bad_json = mcp::mcp_upsert_server("project", p, "s", "{");
  ASSERT_FALSE(bad_json.ok());
  EXPECT_EQ(bad_json.error().rfind("服务器配置 JSON 不合法: ", 0), 0u) << bad_json.error();
  // An unclosed object can't be parsed, so the removal has to fail and the last check finds the
  // same single brace still in the file.
  write_file(file, "{");
  core::Status bad_file = mcp::mcp_remove_server("project", p, "s");
  ASSERT_FALSE(bad_file.ok());
  EXPECT_EQ(bad_file.error().rfind("MCP 配置文件解析失败: ", 0), 0u) << bad_file.error();
  EXPECT_EQ(read_text(file), "{");
}

}  // namespace
}  // namespace quelt_lib::projects_test
