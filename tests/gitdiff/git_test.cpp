/*
 * Runs the git helpers against real repositories and fixes their contract: which output is
 * returned, how each failure is worded, which environment they pass on, and that programs named in
 * a repository's own configuration are not started. Results are either a value or an error text,
 * so tests check which one they have before they read it. Some tests change PATH or GIT_DIR for
 * the whole process through ScopedEnv; repositories have to be made before that, because the
 * set-up itself calls git.
 */
#include "gitdiff/git.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "gitdiff/diff.hpp"
#include "gitdiff/test_sandbox.hpp"
#include "gitdiff/worktree.hpp"

namespace quelt_lib::gitdiff {
namespace {

namespace fs = std::filesystem;
using quelt_test::git;
using quelt_test::make_repo;
using quelt_test::Sandbox;
using quelt_test::ScopedEnv;
using quelt_test::write_file;

// Goes through a success, a failure reported by git and a failure to start git at all. The last
// two have different wording, so a user can tell a bad folder from a missing program.
TEST(RunGit, OutputAndFailures) {
  fs::path repo = make_repo("run-git");
  auto head = run_git(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, "main\n") << "raw, untrimmed output";

  fs::path plain = Sandbox::get().fresh("run-git-plain");
  auto outside = run_git(plain, {"status"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().rfind("Git 无法读取工作树：fatal: not a git repository", 0), 0u) << outside.error();
  // git's own message ends with a line feed, which is removed from the error although successful
  // output is returned untouched.
  EXPECT_NE(outside.error().back(), '\n');

  fs::path empty_path = Sandbox::get().fresh("no-git-bin");
  // An empty folder as the only PATH entry makes git impossible to find until this object is
  // destroyed at the end of the test. It needs a name, since an unnamed one would restore PATH at
  // once.
  ScopedEnv path("PATH", empty_path.c_str());
  auto missing = run_git(repo, {"status"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Git 启动失败：", 0), 0u) << missing.error();
  // For the same cause this runner and the diff runner use a different text from run_git.
  auto in_dir = git_in_dir(repo.string(), {"status"});
  ASSERT_FALSE(in_dir);
  EXPECT_EQ(in_dir.error().rfind("无法执行 git（未安装或不在 PATH）: ", 0), 0u) << in_dir.error();
  auto diff = git_diff_runner(repo.string(), {"status"});
  ASSERT_FALSE(diff);
  EXPECT_EQ(diff.error().rfind("无法执行 git（未安装或不在 PATH）: ", 0), 0u) << diff.error();
}

// GIT_DIR points to b while each call is made for a, so the file list shows which repository git
// really used. git_toplevel and run_git answer for a; git_in_dir and git_diff_runner answer for b.
TEST(RunGit, RepositoryVariablesAreRemovedOnlyByTheDirRunners) {
  fs::path a = make_repo("env-a");
  fs::path b = make_repo("env-b", {{"b-only.txt", "b"}});
  // Has to follow both make_repo calls: with GIT_DIR already set, their git commands would work on
  // the wrong repository.
  ScopedEnv env("GIT_DIR", (b / ".git").c_str());
  auto top = git_toplevel(a);
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(*top, fs::canonical(a));
  auto files = run_git(a, {"ls-files"});
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, "README.md\n");
  auto subject = git_in_dir(a.string(), {"ls-files"});
  ASSERT_TRUE(subject) << subject.error();
  EXPECT_EQ(*subject, "b-only.txt\n") << "git_in_dir keeps the application's environment";
  auto diff_subject = git_diff_runner(a.string(), {"ls-files"});
  ASSERT_TRUE(diff_subject);
  EXPECT_EQ(*diff_subject, "b-only.txt\n");
}

// A folder that arrived with its own .git/config (an archive, a copy) names programs for the
// file-system monitor, an external diff and a textconv driver; each leaves a marker when run.
struct PlantedRepository {
  fs::path repo = make_repo("planted", {{"notes.txt", "one\n"}, {"README.md", "hello\n"}});
  // The markers lie outside the repository, so a script that runs does not add an untracked file
  // to the results being checked.
  fs::path markers = Sandbox::get().fresh("planted-markers");

  // The worktree and the edits come first and the three settings last, so no script is configured
  // while the set-up is still working. The result has three changes against HEAD (two edited files
  // and the untracked .gitattributes) and two worktrees, numbers that the reads below rely on.
  PlantedRepository() {
    auto made = worktree_create(repo.string(), "side", std::nullopt);
    EXPECT_TRUE(made) << made.error();
    write_file(repo / ".gitattributes", "*.txt diff=conv\n");
    write_file(repo / "notes.txt", "one\ntwo\n");
    write_file(repo / "README.md", "hello again\n");
    for (const char* name : {"fsmonitor", "external", "textconv"}) {
      // The script ends in ".sh" and its marker does not, so ran() can delete the marker and leave
      // the script in place for the next read.
      const fs::path script = markers / (std::string(name) + ".sh");
      // The textconv driver must still print the file, the monitor answers "cannot help".
      write_file(script, "#!/bin/sh\ntouch '" + (markers / name).string() + "'\n" +
                             (std::string(name) == "textconv" ? "cat \"$1\"\n" : "exit 1\n"));
      ::chmod(script.c_str(), 0755);
    }
    git(repo, {"config", "core.fsmonitor", (markers / "fsmonitor.sh").string()});
    git(repo, {"config", "diff.external", (markers / "external.sh").string()});
    // "conv" is the driver that .gitattributes assigns to *.txt, so this script concerns notes.txt
    // and not README.md.
    git(repo, {"config", "diff.conv.textconv", (markers / "textconv.sh").string()});
  }
  // Reports which scripts have run since the last call and deletes their markers, so each call
  // starts a new count. The names come in the fixed order of the list, not in the order in which
  // the scripts ran.
  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    for (const char* name : {"fsmonitor", "external", "textconv"}) {
      if (fs::exists(markers / name)) out.push_back(name);
      fs::remove(markers / name);
    }
    return out;
  }
};

// First proves that plain git does start all three scripts, since otherwise the empty results
// further down would mean nothing. Then each read is made on its own and must leave no marker.
TEST(RepositoryConfiguration, ReadingAFolderRunsNoProgramItNames) {
  PlantedRepository planted;
  const std::string repo = planted.repo.string();
  // The fixture works: git left to itself runs what the folder names.
  quelt_test::run({"git", "status", "--porcelain"}, planted.repo);
  // The external script exits with 1, so this git command fails; run() ignores the exit code,
  // whereas the git() helper would fail the test.
  quelt_test::run({"git", "diff", "HEAD"}, planted.repo);
  // An external diff takes the place of git's own output and with it the textconv step, so it has
  // to be switched off for the third script to be reached.
  quelt_test::run({"git", "diff", "--no-ext-diff", "HEAD", "--", "notes.txt"}, planted.repo);
  EXPECT_EQ(planted.ran(), (std::vector<std::string>{"fsmonitor", "external", "textconv"}));

  // The functions hold references to locals of this test and are called before it ends. A new way
  // to read a repository belongs in this list.
  const std::vector<std::pair<std::string, std::function<void()>>> reads = {
      {"git_diff", [&] {
         GitDiff d = diff_worktree(repo);
         EXPECT_EQ(d.error, "");
         EXPECT_EQ(d.files.size(), 3u) << "the changes are still shown, as text";
       }},
      {"phone diff", [&] {
         std::string frame;
         run_phone_diff_job(repo, "r1", "t1", [&](std::string f) { frame = std::move(f); });
         EXPECT_NE(frame.find("notes.txt"), std::string::npos);
       }},
      {"worktree list", [&] {
         WorktreeList l = worktree_list(repo);
         EXPECT_EQ(l.error, "");
         EXPECT_EQ(l.worktrees.size(), 2u);
       }},
      {"status", [&] { EXPECT_TRUE(worktree_is_dirty(repo)); }},
      {"project worktrees", [&] { EXPECT_EQ(project_worktrees(repo).size(), 2u); }},
      {"run_git diff", [&] { EXPECT_TRUE(run_git(planted.repo, {"diff", "HEAD", "--", "notes.txt"})); }},
      {"git_in_dir diff", [&] { EXPECT_TRUE(git_in_dir(repo, {"diff", "--stat"})); }},
      {"git_diff_runner log", [&] { EXPECT_TRUE(git_diff_runner(repo, {"log", "-p", "-1"})); }},
  };
  for (const auto& [name, read] : reads) {
    read();
    // Asking for the markers also clears them, so one failing read is not blamed on the next.
    EXPECT_EQ(planted.ran(), std::vector<std::string>{}) << name;
  }
}

// The folder name ends in two spaces, so only the line end may be taken off git's output; a
// general trim would name a folder that does not exist.
TEST(GitToplevel, KeepsTrailingSpacesAndCanonicalises) {
  fs::path base = Sandbox::get().fresh("toplevel");
  fs::path repo = base / "name with trailing  ";
  fs::create_directories(repo / "sub");
  git(repo, {"init", "-q"});
  auto top = git_toplevel(repo / "sub");
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->native(), repo.native());
  fs::create_directory_symlink(repo, base / "alias");
  // Entering through a link must give the real folder, so one repository does not appear under two
  // paths.
  auto via_link = git_toplevel(base / "alias/sub");
  ASSERT_TRUE(via_link);
  EXPECT_EQ(*via_link, repo);
}

// A path that exists but is no folder gets a fixed text, while a missing one gets the system's
// message with its error number.
TEST(CanonicalWorkDir, FilesAndMissingPaths) {
  fs::path dir = Sandbox::get().fresh("canonical");
  write_file(dir / "file", "");
  auto file = canonical_work_dir(dir / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "工作目录不可用");
  auto missing = canonical_work_dir(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // Goes to the parent and back down by name, so the result equals dir only if "." and ".." are
  // resolved.
  auto ok = canonical_work_dir(dir / "." / ".." / dir.filename());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, dir);
}

// Only the linked worktree is mapped to another repository folder. A subfolder goes up to its top
// level, and anything without a better answer, even a missing path, comes back as it was given.
TEST(MainWorktreeRoot, MapsLinkedWorktreesAndKeepsEverythingElse) {
  fs::path repo = make_repo("main-root");
  fs::create_directories(repo / "deep/er");
  fs::path linked = repo.parent_path() / "linked";
  git(repo, {"worktree", "add", "-q", linked.string(), "-b", "side"});
  fs::path plain = Sandbox::get().fresh("main-root-plain");
  fs::path separate = Sandbox::get().fresh("main-root-separate");
  // In this layout .git is a file that points elsewhere, as in a linked worktree, but the folder
  // is its own main tree. Taking the parent of the real git folder would wrongly give
  // separate.parent_path().
  git(separate, {"init", "-q", "--separate-git-dir", (separate.parent_path() / "elsewhere.git").string(), "work"});
  struct Case {
    fs::path input;
    fs::path want;
  };
  for (const Case& c : std::vector<Case>{
           {repo / "deep/er", repo},
           {repo, repo},
           {linked, repo},
           {plain, plain},
           {separate / "work", separate / "work"},
           {plain / "missing", plain / "missing"},
       }) {
    EXPECT_EQ(main_worktree_root(c.input), c.want) << c.input;
  }
}

TEST(ProjectPathUtf8, RefusesInvalidBytes) {
  auto bad = project_path_utf8(fs::path(std::string("/tmp/\xff")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "项目路径不是 UTF-8");
  EXPECT_EQ(*project_path_utf8("\\\\?\\C:\\x"), "C:\\x");
  EXPECT_EQ(*project_path_utf8("/srv/项目"), "/srv/项目");
}

TEST(GitInDir, FailureTextFallsBackToStdout) {
  fs::path repo = make_repo("in-dir-fail");
  write_file(repo / "README.md", "changed\n");
  // --exit-code fails with the diff on stdout and nothing on stderr.
  auto loud = git_in_dir(repo.string(), {"diff", "--exit-code"});
  ASSERT_FALSE(loud);
  EXPECT_EQ(loud.error().rfind("diff --git a/README.md b/README.md", 0), 0u) << loud.error();
  // With --quiet both streams stay empty, so a failure can have an empty text. Callers must test
  // the result itself and not the message.
  auto quiet = git_in_dir(repo.string(), {"diff", "--quiet"});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "");
  auto diff_runner = git_diff_runner(repo.string(), {"diff", "--exit-code"});
  ASSERT_FALSE(diff_runner);
  EXPECT_EQ(diff_runner.error(), "") << "the diff runner reports stderr only";
  auto ok = git_in_dir(repo.string(), {"diff", "--stat"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->back(), '\n') << "success output is not trimmed";
}

// "Incomplete" means the input ends inside a sequence that was valid so far; "invalid" means a
// wrong byte follows. The count covers the bytes that were still acceptable: E2 82 before "x"
// gives 2, while ED A0 gives 1 because A0 is already not allowed after ED. The index is where the
// broken sequence begins, so "ab" before FF gives 2.
TEST(DecodeUtf8Strict, DecoderMessages) {
  // An empty error stands for input that must decode.
  struct Case {
    std::string bytes;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", ""},
           {"h\xC3\xA9", ""},
           {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
           {"a\xC3", "incomplete utf-8 byte sequence from index 1"},
           {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
           {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
           {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
           {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
           {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
       }) {
    auto r = decode_utf8_strict(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.bytes;
    } else {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace quelt_lib::gitdiff
