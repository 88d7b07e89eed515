/*
 * Takes worktrees through their life on real repositories: naming the folder, creating, listing,
 * merging back and removing. The parsers are tested on literal text first; the rest uses the
 * Worktrees fixture, where each test gets its own repository and parent folder, so worktrees
 * created beside it cannot meet those of another test. Most refusals are compared by exact text,
 * and after a refusal the tests also look at the disk or at git's state, because a stopped
 * operation must leave the user's work in place.
 */
#include "gitdiff/worktree.hpp"

#include <gtest/gtest.h>

#include "gitdiff/test_sandbox.hpp"

namespace quelt_lib::gitdiff {
namespace {

namespace fs = std::filesystem;
using quelt_test::git;
using quelt_test::make_repo;
using quelt_test::Sandbox;
using quelt_test::write_file;

// Characters that are not kept become a dash, dashes and dots at both ends are trimmed, and the
// name is cut at 64 characters. ".hidden/" therefore ends as "hidden", and a three-byte character
// between letters gives a single dash. When nothing is left, as with "-.-", the name falls back to
// "worktree".
TEST(WorktreeNames, FolderNamesAndContainers) {
  struct Case {
    std::string branch;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"feature/login", "feature-login"},
           {"  fix-1.2_x  ", "fix-1.2_x"},
           {"功能分支", "worktree"},
           {"-.-", "worktree"},
           {".hidden/", "hidden"},
           {"a功b", "a-b"},
           {std::string(100, 'x'), std::string(64, 'x')},
       }) {
    EXPECT_EQ(worktree_folder_name(c.branch), c.want) << c.branch;
  }
  // The container is a sibling of the repository, not a folder inside it, so worktrees do not show
  // up as untracked files of the main tree.
  EXPECT_EQ(worktree_container("/src/app"), fs::path("/src/.quelt-worktrees/app"));
  EXPECT_EQ(worktree_container("/src/app/"), fs::path("/src/.quelt-worktrees/app"));
  // A last path part that is not UTF-8 is replaced by the fixed name "repo".
  EXPECT_EQ(worktree_container(std::string("/src/\xff")), fs::path("/src/.quelt-worktrees/repo"));
  // Neither "/" nor a bare relative name has a parent folder and a name to build from, so there is
  // no container at all.
  EXPECT_EQ(worktree_container("/"), std::nullopt);
  EXPECT_EQ(worktree_container("app"), std::nullopt);
}

// Records are divided by empty lines, with or without carriage returns, and the last one counts
// although no empty line follows it. The bare entry is dropped, which leaves three of four.
TEST(ParseWorktreePorcelain, RecordsFlagsAndBareEntries) {
  std::string text =
      "worktree /repo/bare.git\nbare\n\n"
      "worktree  /src/app \nHEAD 0123456789abcdef\nbranch refs/heads/main\n\n"
      "worktree /src/.quelt-worktrees/app/x\r\nHEAD abcdef0123\r\ndetached\r\n\r\n"
      "worktree /last\nHEAD 12\nbranch refs/other/y\nlocked reason\n";
  std::vector<WorktreeInfo> w = parse_worktree_porcelain(text);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].path, "/src/app");
  // Ids are shortened to 8 characters; a shorter one, such as "12" below, stays as it is.
  EXPECT_EQ(w[0].head, "01234567");
  EXPECT_EQ(w[0].branch, "main");
  EXPECT_TRUE(w[0].isMain) << "the first listed entry, after a dropped bare one";
  EXPECT_TRUE(w[1].isDetached);
  EXPECT_EQ(w[1].branch, "");
  EXPECT_FALSE(w[1].isMain);
  EXPECT_EQ(w[2].head, "12");
  // Only the prefix refs/heads/ is removed; any other ref keeps its full name.
  EXPECT_EQ(w[2].branch, "refs/other/y");
}

// Here the records are separated by NUL bytes. Of the seven paths only the first and the last
// remain: a folder without a repository, a link to a real one, a relative path, a path with two
// leading slashes and one with a control character are all dropped. The repository appears twice
// because duplicates are not merged.
TEST(ParseWorktreeRecord, KeepsOnlyRealWorktreeFolders) {
  fs::path repo = make_repo("record");
  fs::path dir = repo.parent_path();
  fs::create_directories(dir / "plain");
  fs::create_directory_symlink(repo, dir / "link");
  // The lengths are given because these literals contain NULs, at which a plain conversion would
  // stop. The last record has no NUL after it and must still be read.
  std::string out = "worktree " + repo.string() + std::string("\0HEAD x\0", 8) + "worktree " + (dir / "plain").string() +
                    std::string("\0", 1) + "worktree " + (dir / "link").string() + std::string("\0", 1) +
                    "worktree relative/path" + std::string("\0", 1) + "worktree //server/share" +
                    std::string("\0", 1) + "worktree " + repo.string() + "\x01" + std::string("\0", 1) +
                    "worktree " + repo.string();
  std::vector<fs::path> got = parse_worktree_record(out);
  EXPECT_EQ(got, (std::vector<fs::path>{repo, repo}));
}

// SetUp runs before each test, so changes to branches or files do not carry over. parent_ is
// unique to the test and holds the repository, the container and the extra folders.
class Worktrees : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = make_repo("wt", {{"shared.txt", "base\n"}});
    parent_ = repo_.parent_path();
  }
  std::string repo() const { return repo_.string(); }
  fs::path repo_;
  fs::path parent_;
};

// The folder name comes from the branch name, but the branch itself keeps its slash. Two branches
// can therefore ask for the same folder.
TEST_F(Worktrees, CreateNamesFoldersBesideTheRepository) {
  auto first = worktree_create(repo(), "feature/login", std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, (parent_ / ".quelt-worktrees/repo/feature-login").string());
  EXPECT_EQ(first->branch, "feature/login");
  EXPECT_EQ(first->head.size(), 8u);
  EXPECT_FALSE(first->isMain);
  EXPECT_TRUE(fs::exists(parent_ / ".quelt-worktrees/repo/feature-login/shared.txt"));

  // "feature-login" maps to the folder that "feature/login" already uses, so a number is appended,
  // starting at 2. A base of spaces counts as no base.
  auto second = worktree_create(repo(), "feature-login", std::optional<std::string>("  "));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->path, (parent_ / ".quelt-worktrees/repo/feature-login-2").string());

  // An existing branch is checked out as it is; its base is not looked at.
  git(repo_, {"branch", "existing"});
  auto existing = worktree_create(repo(), "existing", std::optional<std::string>("-bad base"));
  ASSERT_TRUE(existing) << existing.error();
  // git refuses to check out a branch in a second worktree. The error starts with a hint at that
  // cause and continues with git's own text.
  auto busy = worktree_create(repo(), "existing", std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().rfind("创建 worktree 失败（分支可能已被其他 worktree 检出）: ", 0), 0u) << busy.error();
}

// Names are checked before git sees them, since a leading dash would be read as an option. The
// base cases use a branch that does not exist yet, because the base matters only when a branch has
// to be created.
TEST_F(Worktrees, CreateRefusals) {
  struct Case {
    std::string branch;
    std::optional<std::string> base;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"  ", std::nullopt, "分支名不能为空"},
           {"a b", std::nullopt, "分支名包含非法字符（不可含空格、.. 或以 - 开头）"},
           {"a..b", std::nullopt, "分支名包含非法字符（不可含空格、.. 或以 - 开头）"},
           {"-x", std::nullopt, "分支名包含非法字符（不可含空格、.. 或以 - 开头）"},
           {"fresh", std::string("-x"), "基线分支/提交名非法（不可含空格或以 - 开头）"},
           {"fresh", std::string("a b"), "基线分支/提交名非法（不可含空格或以 - 开头）"},
       }) {
    auto r = worktree_create(repo(), c.branch, c.base);
    ASSERT_FALSE(r) << c.branch;
    EXPECT_EQ(r.error(), c.error) << c.branch;
  }
  // This base is well formed, so it passes the check of its characters and fails only when git
  // looks it up.
  auto bad_base = worktree_create(repo(), "fresh", std::string("no-such-ref"));
  ASSERT_FALSE(bad_base);
  EXPECT_EQ(bad_base.error().rfind("创建 worktree 分支失败: ", 0), 0u) << bad_base.error();

  fs::path empty = make_repo("wt-empty", {});
  auto no_head = worktree_create(empty.string(), "x", std::nullopt);
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error(), "仓库尚未产生任何提交（无 HEAD），请先完成首次提交再创建 Worktree");
  // The check for a first commit has to come before the container is made, or a refused call would
  // leave an empty folder behind.
  EXPECT_FALSE(fs::exists(empty.parent_path() / ".quelt-worktrees"));

  auto outside = worktree_create(Sandbox::get().fresh("wt-outside").string(), "x", std::nullopt);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().rfind("当前目录不是有效 Git 仓库: fatal: not a git repository", 0), 0u) << outside.error();
}

// Three worktrees exist, but the one in "elsewhere" was made by hand outside the container and is
// left out. Only the worktree with the stray file is dirty, which shows that the state is read for
// each tree separately.
TEST_F(Worktrees, ListShowsTheMainTreeAndOurContainerOnly) {
  auto made = worktree_create(repo(), "ours", std::nullopt);
  ASSERT_TRUE(made) << made.error();
  git(repo_, {"worktree", "add", "-q", (parent_ / "elsewhere").string(), "-b", "theirs"});
  write_file(fs::path(made->path) / "dirty.txt", "d");

  // The extra "/." checks that the path is normalised: the main entry below must equal the plain
  // repository path.
  WorktreeList list = worktree_list((repo_ / ".").string());
  EXPECT_TRUE(list.isGitRepo);
  EXPECT_EQ(list.currentBranch, "main");
  EXPECT_EQ(list.error, "");
  ASSERT_EQ(list.worktrees.size(), 2u);
  EXPECT_EQ(list.worktrees[0].path, repo());
  EXPECT_TRUE(list.worktrees[0].isMain);
  EXPECT_FALSE(list.worktrees[0].dirty);
  EXPECT_EQ(list.worktrees[1].path, made->path);
  EXPECT_EQ(list.worktrees[1].branch, "ours");
  EXPECT_TRUE(list.worktrees[1].dirty);

  WorktreeList outside = worktree_list(Sandbox::get().fresh("wt-list-outside").string());
  EXPECT_FALSE(outside.isGitRepo);
  // Unlike diff_worktree, which passes on git's message for a folder outside a repository, the
  // list treats this as a normal answer with an empty error.
  EXPECT_EQ(outside.error, "");
  EXPECT_EQ(core::json::to_compact(to_json(outside)),
            R"({"isGitRepo":false,"currentBranch":"","worktrees":[],"error":""})");
}

// In contrast to worktree_list, this function also returns worktrees outside the container. It
// answers only for the top folder of a repository; a subfolder gives an empty list, not the list
// of its repository.
TEST_F(Worktrees, ProjectWorktreesOnlyFromTheTopLevel) {
  fs::create_directories(repo_ / "sub");
  git(repo_, {"worktree", "add", "-q", (parent_ / "side").string(), "-b", "side"});
  EXPECT_EQ(project_worktrees(repo()), (std::vector<fs::path>{repo_, parent_ / "side"}));
  EXPECT_TRUE(project_worktrees((repo_ / "sub").string()).empty());
}

// Goes from refusals to a forced removal of the same worktree, so each refusal must leave it
// intact for the next step.
TEST_F(Worktrees, RemoveGuardsAndBranchDeletion) {
  auto wt = worktree_create(repo(), "topic", std::nullopt);
  ASSERT_TRUE(wt) << wt.error();
  fs::create_directory_symlink(repo_, parent_ / "repo-alias");
  std::vector<std::string> stopped;
  StopTab stop = [&](const std::string& tab) { stopped.push_back(tab); };
  // The main tree is written once with a trailing slash and once through a link; comparing the
  // plain strings would miss both.
  for (const std::string& same : {repo() + "/", (parent_ / "repo-alias").string()}) {
    // The fourth argument forces the removal and the fifth asks for the branch to be deleted.
    // Force is on here to show that it does not lift this guard.
    auto r = worktree_remove(repo(), same, std::nullopt, true, false, std::nullopt, stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "禁止移除主仓库目录");
  }
  // A path with a leading dash would reach git as an option.
  auto dashed = worktree_remove(repo(), "-rf", std::nullopt, true, false, std::nullopt, stop);
  ASSERT_FALSE(dashed);
  EXPECT_EQ(dashed.error(), "Worktree 路径非法");

  // The commit makes the branch unmerged and the later scratch file makes the folder dirty. The
  // first matters for deleting the branch, the second for removing the folder.
  write_file(fs::path(wt->path) / "work.txt", "w");
  git(wt->path, {"add", "work.txt"});
  git(wt->path, {"commit", "-q", "-m", "unmerged work"});
  write_file(fs::path(wt->path) / "scratch.txt", "s");
  auto dirty = worktree_remove(repo(), wt->path, std::string("topic"), false, true, std::nullopt, stop);
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error(), "Worktree 内存在未提交改动；如确认丢弃，请勾选强制移除");
  EXPECT_TRUE(fs::exists(wt->path));

  // Force covers both obstacles: the scratch file is discarded and the branch goes although main
  // lacks its commit. The spaces around the name are trimmed, as the message shows.
  auto forced = worktree_remove(repo(), wt->path, std::string(" topic "), true, true, std::string("tab-1"), stop);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(*forced, "已移除 worktree并删除分支「topic」") << "-D deletes the unmerged branch";
  EXPECT_EQ(stopped, (std::vector<std::string>{"tab-1"}));
  EXPECT_FALSE(fs::exists(wt->path));
  EXPECT_EQ(git(repo_, {"branch", "--list", "topic"}), "");
}

// Removing the folder and deleting the branch are two steps, and the call succeeds once the first
// is done. Without a usable name (none, empty or with a leading dash) the second step is skipped;
// if git refuses it, the result is still a success that reports the branch as kept.
TEST_F(Worktrees, RemoveBranchOutcomes) {
  struct Case {
    std::optional<std::string> branch;
    std::string want;
  };
  git(repo_, {"branch", "unmerged"});
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "已移除 worktree"},
           {std::string(""), "已移除 worktree"},
           {std::string("-D"), "已移除 worktree"},
           {std::string("unmerged"), "已移除 worktree（分支「unmerged」未删除："},
       }) {
    auto wt = worktree_create(repo(), "case-branch", std::nullopt);
    ASSERT_TRUE(wt) << wt.error();
    // Until now "unmerged" points to the same commit as main, and git would delete it without
    // objection. The extra commit gives it work that main lacks, and main must be checked out
    // again because a current branch cannot be deleted.
    if (c.branch == std::optional<std::string>("unmerged")) {
      write_file(repo_ / "unmerged-side.txt", "x");
      git(repo_, {"checkout", "-q", "unmerged"});
      git(repo_, {"add", "-A"});
      git(repo_, {"commit", "-q", "-m", "only on unmerged"});
      git(repo_, {"checkout", "-q", "main"});
    }
    auto r = worktree_remove(repo(), wt->path, c.branch, false, true, std::nullopt, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rfind(c.want, 0), 0u) << *r;
    // Each round creates this branch anew from the same name, so it has to be gone before the next
    // one.
    git(repo_, {"branch", "-D", "case-branch"});
  }
}

// The folder of the worktree is deleted, and the path passed in was never a worktree. A missing
// folder is not stopped by the check for uncommitted changes, even without force, so the error
// comes from the removal itself.
TEST_F(Worktrees, RemoveOfAVanishedFolderRetriesThenFails) {
  auto wt = worktree_create(repo(), "vanish", std::nullopt);
  ASSERT_TRUE(wt);
  fs::remove_all(wt->path);
  std::vector<std::string> stopped;
  auto r = worktree_remove(repo(), wt->path + "-typo", std::nullopt, false, false, std::string("tab-9"),
                           [&](const std::string& t) { stopped.push_back(t); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("移除 worktree 失败（请确认无其他终端或编辑器占用该目录）：", 0), 0u) << r.error();
  // The tab is stopped before the removal is tried, so that its processes do not hold the folder,
  // and a failure does not undo that.
  EXPECT_EQ(stopped, (std::vector<std::string>{"tab-9"})) << "the tab stays stopped";
}

// The folder exists but git cannot tell its state. That must count as a refusal and not as "no
// changes", both when removing and when merging, or a folder of unknown content could be deleted.
TEST_F(Worktrees, FailingDirtyCheckRefuses) {
  fs::path not_a_worktree = Sandbox::get().fresh("wt-not-git");
  auto removed = worktree_remove(repo(), not_a_worktree.string(), std::nullopt, false, false, std::nullopt, {});
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().find("not a git repository"), std::string::npos) << removed.error();
  EXPECT_TRUE(fs::exists(not_a_worktree));
  auto merged = worktree_merge_and_remove(repo(), not_a_worktree.string(), "b", false, std::nullopt, {});
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().find("not a git repository"), std::string::npos) << merged.error();
}

// Works through the refusals of a merge while one worktree stays in use throughout. The table
// needs no changed files; after it, each part creates one obstacle and clears it again, so that
// the next error can have only one cause.
TEST_F(Worktrees, MergeGuards) {
  auto wt = worktree_create(repo(), "work", std::nullopt);
  ASSERT_TRUE(wt);
  struct Case {
    std::string main;
    std::string worktree;
    std::string branch;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {repo(), wt->path, " ", "缺少可合并的分支名（detached HEAD 请先在 worktree 中切出分支）"},
           {repo(), wt->path, "-x", "分支名非法"},
           {repo(), wt->path, "a b", "分支名非法"},
           {repo(), wt->path, "a..b", "分支名非法"},
           {repo(), repo() + "/", "work", "禁止对主仓库自身执行 worktree 合并清理"},
           {repo(), wt->path + "-gone", "work", "Worktree 目录不存在: " + wt->path + "-gone"},
           {repo(), wt->path, "main", "主仓库当前就在分支「main」上，无需合并"},
       }) {
    auto r = worktree_merge_and_remove(c.main, c.worktree, c.branch, false, std::nullopt, {});
    ASSERT_FALSE(r) << c.branch;
    EXPECT_EQ(r.error(), c.error) << c.branch;
  }
  // In the worktree any untracked file blocks the merge, since the folder is removed afterwards
  // and the file would be lost with it.
  write_file(fs::path(wt->path) / "wip.txt", "w");
  auto dirty_wt = worktree_merge_and_remove(repo(), wt->path, "work", false, std::nullopt, {});
  ASSERT_FALSE(dirty_wt);
  EXPECT_EQ(dirty_wt.error(), "Worktree 内还有未提交改动，请先在该会话中 commit 或清理后再合回主分支");
  fs::remove(fs::path(wt->path) / "wip.txt");
  // An untracked file counts once the branch would write over it: here the branch brings the same
  // name, a folder where the file sits, and a file where a folder of untracked files sits.
  write_file(fs::path(wt->path) / "main-wip.txt", "theirs");
  write_file(fs::path(wt->path) / "notes" / "a.md", "theirs");
  write_file(fs::path(wt->path) / "cache", "theirs");
  git(wt->path, {"add", "-A"});
  git(wt->path, {"commit", "-q", "-m", "brings paths"});
  // The flag selects the clean-up: git can restore a tracked file, while an untracked one has to
  // be deleted.
  struct MainState {
    fs::path path;
    bool tracked;
  };
  for (const MainState& m : std::vector<MainState>{
           {repo_ / "main-wip.txt", false},
           {repo_ / "notes", false},
           {repo_ / "cache" / "x.bin", false},
           {repo_ / "shared.txt", true},
       }) {
    write_file(m.path, "w");
    auto dirty_main = worktree_merge_and_remove(repo(), wt->path, "work", false, std::nullopt, {});
    ASSERT_FALSE(dirty_main) << m.path;
    EXPECT_EQ(dirty_main.error(), "主仓库工作区有未提交改动，请先暂存或提交主仓库改动后再合并") << m.path;
    if (m.tracked) {
      git(repo_, {"checkout", "-q", "--", m.path.filename().string()});
    } else {
      // For cache/x.bin the whole "cache" folder is removed; for a file at the top level only the
      // file is.
      fs::remove_all(m.path.parent_path() == repo_ ? m.path : m.path.parent_path());
    }
  }
  // Shows that the refused merges left nothing behind and that main is clean again, so the next
  // refusal can only be due to the detached HEAD.
  EXPECT_EQ(git(repo_, {"status", "--porcelain"}), "");
  git(repo_, {"checkout", "-q", "--detach"});
  auto detached = worktree_merge_and_remove(repo(), wt->path, "work", false, std::nullopt, {});
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error(), "主仓库当前处于 detached HEAD 状态，请先切回目标主分支再执行合并");
}

// Both files exist before the worktree is created, so the two branches share a base for them; each
// side then rewrites the same line, which git cannot merge.
TEST_F(Worktrees, ConflictingMergeIsAbortedAndNamesTheFiles) {
  write_file(repo_ / "second.txt", "base\n");
  git(repo_, {"add", "-A"});
  git(repo_, {"commit", "-q", "-m", "second"});
  auto wt = worktree_create(repo(), "conflict", std::nullopt);
  ASSERT_TRUE(wt);
  for (const char* f : {"shared.txt", "second.txt"}) {
    write_file(fs::path(wt->path) / f, "theirs\n");
    write_file(repo_ / f, "ours\n");
  }
  git(wt->path, {"commit", "-q", "-am", "theirs"});
  git(repo_, {"commit", "-q", "-am", "ours"});
  std::string head_before = git(repo_, {"rev-parse", "HEAD"});
  // Deleting the branch is requested here, yet after a conflict neither the folder nor the branch
  // may go, since they hold the only copy of that work.
  auto r = worktree_merge_and_remove(repo(), wt->path, "conflict", true, std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "合并到「main」发生冲突，已自动中止以保护主仓。冲突文件：second.txt、shared.txt");
  // An unmoved HEAD and an empty status together show that the merge was really aborted and not
  // left half done.
  EXPECT_EQ(git(repo_, {"rev-parse", "HEAD"}), head_before);
  EXPECT_EQ(git(repo_, {"status", "--porcelain"}), "");
  EXPECT_TRUE(fs::exists(wt->path));
}

// The main tree has untracked files, but the branch brings only feature.txt, so nothing would be
// overwritten. This is the counterpart to the collisions in MergeGuards: only paths that the
// branch also brings may block.
TEST_F(Worktrees, MergeGoesThroughBesideTheApplicationsUntrackedFiles) {
  auto wt = worktree_create(repo(), "landed", std::nullopt);
  ASSERT_TRUE(wt);
  write_file(fs::path(wt->path) / "feature.txt", "f\n");
  git(wt->path, {"add", "-A"});
  git(wt->path, {"commit", "-q", "-m", "feature"});
  write_file(repo_ / ".agents" / "mcp_config.json", "{}");
  write_file(repo_ / "AGENTS.md", "# notes\n");
  auto r = worktree_merge_and_remove(repo(), wt->path, "landed", false, std::nullopt, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "已将分支「landed」合并到「main」并清理 worktree");
  EXPECT_EQ(quelt_test::read_file(repo_ / "feature.txt"), "f\n");
  EXPECT_EQ(quelt_test::read_file(repo_ / "AGENTS.md"), "# notes\n");
  // The files are still there and still untracked, so the merge neither added nor stashed them
  // away. git shows a wholly untracked folder as one entry.
  EXPECT_EQ(git(repo_, {"status", "--porcelain"}), "?? .agents/\n?? AGENTS.md\n");
}

// The full sequence with nothing in the way: merge, stop the tab, remove the folder, delete the
// branch. The branch can go without force because its commit is in main by then.
TEST_F(Worktrees, MergeAndRemoveWithBranchDeletion) {
  auto wt = worktree_create(repo(), "done", std::nullopt);
  ASSERT_TRUE(wt);
  write_file(fs::path(wt->path) / "feature.txt", "f\n");
  git(wt->path, {"add", "-A"});
  git(wt->path, {"commit", "-q", "-m", "feature"});
  std::vector<std::string> stopped;
  auto r = worktree_merge_and_remove(repo(), wt->path, "done", true, std::string("tab-3"),
                                     [&](const std::string& t) { stopped.push_back(t); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "已将分支「done」合并到「main」并清理 worktree（已删除分支）");
  EXPECT_EQ(stopped, (std::vector<std::string>{"tab-3"}));
  EXPECT_FALSE(fs::exists(wt->path));
  EXPECT_EQ(quelt_test::read_file(repo_ / "feature.txt"), "f\n");
  // main has not moved since the branch was made, so git could simply fast-forward, and the last
  // subject would then be "feature". This subject shows that a merge commit is always requested.
  EXPECT_EQ(git(repo_, {"log", "-1", "--format=%s"}), "merge: 合并 worktree 分支 done\n");
  EXPECT_EQ(git(repo_, {"branch", "--list", "done"}), "");
}

}  // namespace
}  // namespace quelt_lib::gitdiff
