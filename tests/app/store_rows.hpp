// Rows of a project in every store that removal purges, and counts of them, written and read the
// way the owning subsystems lay them out.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "artifacts/store.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "scheduler/store.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::projects_test {

// Binds the values to ?1, ?2 and so on in list order, each as a string, then runs the statement
// once. A failed ASSERT here returns from this function only, so a caller goes on to its next
// statement even though the test is already marked as failed.
inline void exec_bound(core::sqlite::Db& db, const std::string& sql, std::initializer_list<std::string> values) {
  auto stmt = db.prepare(sql);
  ASSERT_TRUE(stmt.ok()) << stmt.error();
  int i = 0;
  for (const std::string& v : values) stmt->bind(++i, v);
  core::Status s = stmt->run();
  ASSERT_TRUE(s.ok()) << sql << ": " << s.error();
}

// Binds value to the single placeholder and returns column 0 of the first row as an integer, so it
// also serves queries that read one number rather than a count. It uses EXPECT because a gtest
// ASSERT needs a void function. A failed prepare or step, or a result with no row, gives -1, which
// no real count can equal.
inline int64_t count_where(core::sqlite::Db& db, const std::string& sql, const std::string& value) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << stmt.error();
  if (!stmt) return -1;
  stmt->bind(1, value);
  auto step = stmt->step();
  EXPECT_TRUE(step.ok()) << sql << ": " << (step ? "" : step.error());
  return step && *step == core::sqlite::Step::Row ? stmt->column_int(0) : -1;
}

// One task of the project with one run of the given status.
inline void add_scheduled_task(const std::string& project, const std::string& task, const std::string& status) {
  auto db = scheduler::open_scheduler_store();
  ASSERT_TRUE(db.ok()) << db.error();
  // The project goes into the JSON of both rows. The runs insert below has no project value of its
  // own, so schedule_of can match a run only through projectPath in its data.
  const std::string task_data = core::json::to_compact({{"id", task}, {"projectPath", project}});
  const std::string run_data =
      core::json::to_compact({{"id", task + "-run"}, {"taskId", task}, {"projectPath", project}, {"status", status}});
  // The inserts name no columns, so the values must follow the table's column order and count. For
  // task "t1" the run gets the id "t1-run" and the key "manual:t1:1", so a second call with the
  // same task name would repeat both.
  exec_bound(*db, "INSERT INTO tasks VALUES(?1,?2,NULL,?3)", {task, project, task_data});
  exec_bound(*db, "INSERT INTO runs VALUES(?1,?2,?3,?4,?5)",
             {task + "-run", task, "manual:" + task + ":1", status, run_data});
}

// Counts that a test compares in one EXPECT_EQ: the defaulted == checks both fields, and the
// stream operator below makes a mismatch readable, for example "{tasks 1, runs 0}".
struct ScheduleCounts {
  int64_t tasks = 0;
  int64_t runs = 0;
  bool operator==(const ScheduleCounts&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const ScheduleCounts& c) {
  return os << "{tasks " << c.tasks << ", runs " << c.runs << "}";
}

// Opens its own connection on each call, so it sees only what other connections have committed. If
// the store can't be opened it returns -1 in both fields, so the failure can't pass for an empty
// store.
inline ScheduleCounts schedule_of(const std::string& project) {
  auto db = scheduler::open_scheduler_store();
  EXPECT_TRUE(db.ok()) << db.error();
  if (!db) return {-1, -1};
  // Tasks are matched by their project column, runs by the path inside their JSON. Both
  // comparisons are exact, so "/p" and "/p/" are different projects.
  return {count_where(*db, "SELECT COUNT(*) FROM tasks WHERE project=?", project),
          count_where(*db, "SELECT COUNT(*) FROM runs WHERE json_extract(data,'$.projectPath')=?", project)};
}

// One artifact file of the project with two snapshots.
inline void add_artifact(const std::string& project, const std::string& rel) {
  auto db = artifacts::open_artifacts_db();
  ASSERT_TRUE(db.ok()) << db.error();
  exec_bound(*db,
             "INSERT INTO files(project,session,source,rel,kind,updated,size,summary,stamp,body)"
             " VALUES(?1,'s1','antigravity',?2,'markdown',1,5,'','1:5','hello')",
             {project, rel});
  // The id has to be read before the version inserts, because each successful insert on this
  // connection replaces the last rowid.
  const std::string file = std::to_string(db->last_insert_rowid());
  exec_bound(*db, "INSERT INTO versions(file,captured,body) VALUES(?1,1,'one')", {file});
  exec_bound(*db, "INSERT INTO versions(file,captured,body) VALUES(?1,2,'two')", {file});
}

struct ArtifactCounts {
  int64_t files = 0;
  int64_t versions = 0;
  bool operator==(const ArtifactCounts&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const ArtifactCounts& c) {
  return os << "{files " << c.files << ", versions " << c.versions << "}";
}

// A version row is tied to a project only through its file, hence the join. After one add_artifact
// call for a project the result is {1, 2}.
inline ArtifactCounts artifacts_of(const std::string& project) {
  auto db = artifacts::open_artifacts_db();
  EXPECT_TRUE(db.ok()) << db.error();
  if (!db) return {-1, -1};
  return {count_where(*db, "SELECT COUNT(*) FROM files WHERE project=?", project),
          count_where(*db, "SELECT COUNT(*) FROM versions JOIN files ON files.id=versions.file WHERE project=?",
                      project)};
}

// Transcript rows of a project and engineering memory under a key, on the vault's connection.
inline void add_transcripts(vault::VaultConnection& vault, const std::string& project) {
  std::lock_guard<std::mutex> lock(vault.mu);
  ASSERT_TRUE(vault.db);
  exec_bound(*vault.db, "INSERT INTO vault_files VALUES(?1,?2,'s1',1,10,10)", {project + "/t.jsonl", project});
  exec_bound(*vault.db, "INSERT INTO vault_sessions VALUES('s1',?1,'title',1)", {project});
  exec_bound(*vault.db, "INSERT INTO vault_fts VALUES(?1,'s1',1,'user','find this text')", {project});
}

// Writes one lesson and one candidate under the key and leaves memory_removals alone. It locks
// vault.mu like add_transcripts, so call it before taking the lock.
inline void add_memory(vault::VaultConnection& vault, const std::string& key) {
  std::lock_guard<std::mutex> lock(vault.mu);
  ASSERT_TRUE(vault.db);
  exec_bound(*vault.db, "INSERT INTO engineering_lessons VALUES(?1,'run the tests first',1)", {key});
  exec_bound(*vault.db, "INSERT INTO engineering_candidates VALUES(?1,'c1','src','lesson','pending',1)", {key});
}

struct VaultCounts {
  int64_t files = 0;
  int64_t sessions = 0;
  int64_t fts = 0;
  bool operator==(const VaultCounts&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const VaultCounts& c) {
  return os << "{files " << c.files << ", sessions " << c.sessions << ", fts " << c.fts << "}";
}

// Locks vault.mu for all three counts, so code that already holds the lock must call count_where
// directly. A missing connection gives -1 in each field.
inline VaultCounts transcripts_of(vault::VaultConnection& vault, const std::string& project) {
  std::lock_guard<std::mutex> lock(vault.mu);
  if (!vault.db) return {-1, -1, -1};
  return {count_where(*vault.db, "SELECT COUNT(*) FROM vault_files WHERE project=?", project),
          count_where(*vault.db, "SELECT COUNT(*) FROM vault_sessions WHERE project=?", project),
          count_where(*vault.db, "SELECT COUNT(*) FROM vault_fts WHERE project=?", project)};
}

struct MemoryCounts {
  int64_t lessons = 0;
  int64_t candidates = 0;
  int64_t removals = 0;  // rows in memory_removals for the key
  bool operator==(const MemoryCounts&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const MemoryCounts& c) {
  return os << "{lessons " << c.lessons << ", candidates " << c.candidates << ", removals " << c.removals << "}";
}

// Locks like transcripts_of. The removals field counts what a purge records, while the other two
// count what it deletes, so a purge lowers those and leaves a row in this one.
inline MemoryCounts memory_of(vault::VaultConnection& vault, const std::string& key) {
  std::lock_guard<std::mutex> lock(vault.mu);
  if (!vault.db) return {-1, -1, -1};
  return {count_where(*vault.db, "SELECT COUNT(*) FROM engineering_lessons WHERE project=?", key),
          count_where(*vault.db, "SELECT COUNT(*) FROM engineering_candidates WHERE project=?", key),
          count_where(*vault.db, "SELECT COUNT(*) FROM memory_removals WHERE project=?", key)};
}

}  // namespace quelt_lib::projects_test
