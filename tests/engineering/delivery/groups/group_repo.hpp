// A delivery group on a real repository: the group and node rows written by hand, each node
// attempt a task with its own linked worktree on its task branch, and predecessors made ready
// the way a run leaves them (handed off, edited, their reviewed tree staged aside).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "engineering/common/version_proof.hpp"
#include "engineering/delivery/groups/handoff/handoff.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/delivery/task_checks.hpp"
#include "engineering/delivery/validation.hpp"
#include "engineering/git_repo.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {

namespace group_repo {
namespace fs = std::filesystem;
namespace d = quelt_lib::engineering::delivery;
namespace sqlite = quelt_lib::core::sqlite;

inline std::string error_of(const quelt_lib::core::Status& s) { return s ? "ok" : s.error(); }
template <class T>
std::string error_of(const quelt_lib::core::Result<T>& r) {
  return r ? "ok" : r.error();
}

inline std::string trimmed(const std::string& s) { return std::string(quelt_lib::core::text::trim(s)); }

class GroupRepo : public ::testing::Test {
 protected:
  GroupRepo() {
    init_repo(repo);
    base = trimmed(git(repo, {"rev-parse", "HEAD"}));
    add_group(group);
  }

  // Another group row; the attempts added next belong to it.
  void add_group(const std::string& id) {
    group = id;
    sqlite::Db conn = db();
    exec(conn, "INSERT INTO delivery_groups (id, project, source, goal, base, mode) VALUES (?1, ?2, ?2, ?3, ?4, ?5)",
         {group, repo.string(), "拆分目标", base, "running"});
  }

  sqlite::Db db() {
    auto opened = d::open_app_delivery_store();
    EXPECT_TRUE(opened.ok()) << error_of(opened);
    return std::move(*opened);
  }

  void exec(sqlite::Db& conn, const std::string& sql, const std::vector<std::string>& args) {
    auto stmt = conn.prepare(sql);
    ASSERT_TRUE(stmt.ok()) << stmt.error();
    for (size_t i = 0; i < args.size(); ++i) stmt->bind(static_cast<int>(i + 1), args[i]);
    auto ran = stmt->run();
    ASSERT_TRUE(ran.ok()) << ran.error();
  }

  // A new attempt of node `position` (from 0) in stage waiting, with a fresh worktree at the base.
  d::Record add_attempt(size_t position, std::vector<uint64_t> dependencies, size_t attempt = 1,
                        std::vector<std::string> scope = {}, bool integration = false) {
    d::Record r;
    r.group_id = group;
    r.dag = d::Step{};
    r.dag->dependencies = std::move(dependencies);
    r.dag->integration = integration;
    r.task.id = group + "-n" + std::to_string(position) + "a" + std::to_string(attempt);
    r.task.projectPath = repo.string();
    r.task.goal = "节点 " + std::to_string(position + 1);
    r.task.stage = d::stage::kWaiting;
    r.task.base = base;
    r.request.goal = r.task.goal;
    r.request.scope = scope.empty() ? std::vector<std::string>{"p" + std::to_string(position) + "/"} : scope;
    r.request.acceptance = {"完成"};
    r.source = repo;
    r.base = base;
    const fs::path wt = root / ".quelt-worktrees" / ("quelt-delivery-" + r.task.id);
    git(repo, {"worktree", "add", "-q", "-b", d::task_branch(r), wt.string(), base});
    r.task.worktree = fs::canonical(wt).string();
    sqlite::Db conn = db();
    exec(conn, d::kInsertTaskIfNewSql,
         {r.task.id, r.task.projectPath, "group:" + group + ":" + r.task.id, d::serialize_delivery_record(r).value()});
    exec(conn, "INSERT INTO delivery_nodes (parent, position, attempt, task) VALUES (?1, ?2, ?3, ?4)",
         {group, std::to_string(position), std::to_string(attempt), r.task.id});
    return r;
  }

  static fs::path worktree(const d::Record& r) { return *r.task.worktree; }

  void save(d::Record& r, const std::string& stage) {
    r.task.stage = stage;
    ASSERT_EQ(error_of(d::write_delivery_record(r)), "ok");
  }

  // What a run leaves behind for a reviewed node: handed off, the files written, its own change
  // staged aside as `output` at the reviewed `verified` version, stage ready.
  void make_ready(d::Record& r, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path wt = worktree(r);
    ASSERT_EQ(error_of(d::hand_off_predecessors(r, wt, nullptr)), "ok") << r.task.id;
    for (const auto& [path, content] : files) put_file(wt / path, content);
    auto version = d::worktree_version_proof(wt);
    ASSERT_TRUE(version.ok()) << error_of(version);
    auto scope = d::validate_allowed_paths(wt, r.request.scope);
    ASSERT_TRUE(scope.ok()) << error_of(scope);
    ASSERT_EQ(error_of(d::stage_predecessor_handoff(r, wt, *version, *scope)), "ok") << r.task.id;
    save(r, d::stage::kReady);
  }

  d::Record stored(const std::string& id) {
    auto r = d::load_delivery_task(id);
    EXPECT_TRUE(r.ok()) << error_of(r);
    return r.ok() ? *r : d::Record{};
  }

  static std::string staged_names(const fs::path& wt) {
    return git(wt, {"diff", "--cached", "--name-only"});
  }

  // Every ref and HEAD of the repository with its commit, to show that nothing was committed.
  std::string all_refs() {
    return git(repo, {"for-each-ref", "--format=%(refname) %(objectname)"}) + git(repo, {"rev-parse", "HEAD"});
  }

  TempHome home;
  fs::path root = fs::canonical(home.root());
  fs::path repo = root / "repo";
  std::string base;
  std::string group = "grp";
};

}  // namespace group_repo
}  // namespace quelt_test
