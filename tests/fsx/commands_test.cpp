/*
 * Sends the workspace file, git and watch commands through the dispatcher and checks the JSON or
 * the error text that comes back. The fixture puts a registry and a headless app handle into
 * process-wide slots, installs the command bodies, and undoes all of it after each test. Commands
 * may run on the task pool, so each call waits for its answer and the pool is shut down before the
 * rest is taken apart. The tests work in sandbox folders and compare what is left on disk as well
 * as the answers.
 */
#include "fsx/commands.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "ipc/task_pool.hpp"
#include "state/shell_app.hpp"
#include "state/state_registry.hpp"
#include "core/json.hpp"
#include "fsx/entries.hpp"
#include "fsx/paths.hpp"
#include "gitdiff/test_sandbox.hpp"
#include "platform/headless/headless_app.hpp"
#include "watch/watch.hpp"
#include "support/command_body.hpp"

namespace quelt_lib::fsx {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using quelt_test::Sandbox;
using quelt_test::tree_of;
using quelt_test::write_file;

// TearDown clears the bodies by this list. A command that gets installed but is not named here
// would keep its body after the test.
const char* const kCommands[] = {
    "fs_list_dir", "fs_read_preview", "fs_write_text", "fs_create", "fs_rename",
    "fs_delete", "relative_path", "reveal_in_explorer", "list_all_files", "fs_watch",
    "git_diff", "git_worktree_list", "git_worktree_create", "git_worktree_remove",
    "git_worktree_merge_and_remove",
};

// The commands as the front end reaches them: through the dispatcher, with the registry and the
// app handle that the start provides.
class WorkspaceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = replace_app_registry(registry_);
    set_shell_app(&app_);
    install_workspace_commands();
  }
  // The pool stops first, so that no command is still running when its body, the app handle and
  // the registry are taken away.
  void TearDown() override {
    shutdown_task_pool();
    for (const char* name : kCommands) install_command_body(name, nullptr);
    set_shell_app(nullptr);
    replace_app_registry(saved_);
  }

  // The single answer of one call; ok answers carry compact JSON.
  InvokeAnswer call(const std::string& name, const json::ordered_json& args) {
    return quelt_test::dispatch_and_wait(name, args);
  }

  // For answers that should be ok. A failed one marks the test and gives a null value, since its
  // payload is plain text and parsing it as JSON would throw.
  json::ordered_json value(const InvokeAnswer& a) {
    EXPECT_TRUE(a.ok) << a.payload;
    return a.ok ? json::ordered_json::parse(a.payload) : json::ordered_json();
  }

  // Declared first so that it goes last: a watch still running may emit until its state goes.
  platform::headless::HeadlessApp app_;
  // Starts empty for each test. A test that needs a state has to manage it first, and
  // WatchNeedsItsStateAndTellsTheAppHandle uses the gap to see the refusal.
  std::shared_ptr<StateRegistry> registry_ = std::make_shared<StateRegistry>();

 private:
  std::shared_ptr<StateRegistry> saved_;
};

// Builds the dispatcher's text for an absent key; both names appear twice in it.
std::string missing(const std::string& command, const std::string& key) {
  return "invalid args `" + key + "` for command `" + command + "`: command " + command + " missing required key " + key;
}

TEST_F(WorkspaceCommands, ArgumentsAreReadInOrderAndRequiredOnesMustBeThere) {
  struct Case {
    std::string command;
    json::ordered_json args;
    std::string error;
  };
  // Where several keys are absent, the one read first is reported: fs_write_text with only content
  // lacks path and expectedMtimeMs, and path is named. The rows also show that branch is optional
  // for git_worktree_remove, which complains about deleteBranch instead, but required for
  // git_worktree_merge_and_remove.
  const std::vector<Case> cases = {
      {"fs_list_dir", json::ordered_json::object(), missing("fs_list_dir", "path")},
      {"fs_write_text", {{"path", "/x"}, {"content", ""}}, missing("fs_write_text", "expectedMtimeMs")},
      {"fs_write_text", {{"content", ""}}, missing("fs_write_text", "path")},
      {"fs_create", {{"path", "/x"}}, missing("fs_create", "isDir")},
      {"fs_rename", {{"path", "/x"}}, missing("fs_rename", "newName")},
      {"relative_path", {{"path", "/x"}}, missing("relative_path", "base")},
      {"list_all_files", {{"path", "/x"}}, missing("list_all_files", "projectPath")},
      {"git_worktree_create", {{"projectPath", "/x"}}, missing("git_worktree_create", "branch")},
      {"git_worktree_remove",
       {{"mainRepoPath", "/a"}, {"worktreePath", "/b"}, {"force", false}},
       missing("git_worktree_remove", "deleteBranch")},
      {"git_worktree_merge_and_remove",
       {{"mainRepoPath", "/a"}, {"worktreePath", "/b"}, {"deleteBranch", false}},
       missing("git_worktree_merge_and_remove", "branch")},
  };
  for (const Case& c : cases) {
    InvokeAnswer a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.payload, c.error) << c.command;
  }
}

TEST_F(WorkspaceCommands, FileCommandsAnswerInTheirIpcForms) {
  const fs::path dir = Sandbox::get().fresh("commands-files");
  write_file(dir / "a.txt", "hi");
  const std::string a = (dir / "a.txt").string();
  // Read before the calls, because the listing and the preview both carry it and are compared as
  // exact text.
  const uint64_t mtime = file_mtime_ms(a);

  EXPECT_EQ(call("fs_list_dir", {{"path", dir.string()}}).payload,
            R"([{"name":"a.txt","path":")" + a + R"(","isDir":false,"size":2,"mtimeMs":)" + std::to_string(mtime) + "}]");
  EXPECT_EQ(call("fs_read_preview", {{"path", a}}).payload,
            R"({"kind":"text","content":"hi","mime":"","mtimeMs":)" + std::to_string(mtime) + R"(,"size":2})");

  struct Case {
    std::string command;
    json::ordered_json args;
    bool ok;
    std::string payload;
  };
  // The rows run in order and build on each other. The write sends a time that is off by one and
  // is refused as a conflict, so a.txt still holds "hi" when it is renamed. The new name is
  // trimmed to b.txt, which is why the later listing shows b.txt. Creating d/e also makes d, and
  // neither folder appears in list_all_files, which names files only. Renaming a bare a.txt gets
  // the same refusal as deleting the root.
  const std::vector<Case> cases = {
      {"fs_write_text", {{"path", a}, {"content", "new"}, {"expectedMtimeMs", mtime + 1}}, false, "conflict"},
      {"fs_create", {{"path", a}, {"isDir", false}}, false, "同名文件或文件夹已存在"},
      {"fs_create", {{"path", (dir / "d/e").string()}, {"isDir", true}}, true, "null"},
      {"fs_rename", {{"path", a}, {"newName", " b.txt "}}, true, json::ordered_json((dir / "b.txt").string()).dump()},
      {"fs_rename", {{"path", "a.txt"}, {"newName", "c"}}, false, kRootRefused},
      {"fs_delete", {{"path", "/"}}, false, kRootRefused},
      {"relative_path", {{"base", dir.string()}, {"path", (dir / "d/e").string()}}, true, R"("d/e")"},
      {"list_all_files", {{"projectPath", dir.string()}}, true, R"(["b.txt"])"},
      {"list_all_files", {{"projectPath", (dir / "none").string()}}, false, "目录不存在: " + (dir / "none").string()},
  };
  for (const Case& c : cases) {
    InvokeAnswer answer = call(c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer.payload, c.payload) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(quelt_test::read_file(dir / "b.txt"), "hi") << "the conflicting write changed nothing";

  const std::string b = (dir / "b.txt").string();
  // An expected time of 0 skips the conflict check: the file has another time, yet the write goes
  // through. The answer is the new modification time.
  json::ordered_json written = value(call("fs_write_text", {{"path", b}, {"content", "new"}, {"expectedMtimeMs", 0}}));
  EXPECT_EQ(written, file_mtime_ms(b));
  EXPECT_EQ(quelt_test::read_file(b), "new");
}

TEST_F(WorkspaceCommands, GitCommandsAnswerRecordsAndMessages) {
  const fs::path repo = quelt_test::make_repo("commands-git");
  write_file(repo / "README.md", "hello\nworld\n");

  json::ordered_json diff = value(call("git_diff", {{"projectPath", repo.string()}}));
  ASSERT_EQ(diff["files"].size(), 1u);
  EXPECT_EQ(diff["files"][0]["path"], "README.md");
  EXPECT_EQ(diff["files"][0]["added"], 1);
  std::vector<std::string> keys;
  for (auto& [k, v] : diff.items()) keys.push_back(k);
  // ordered_json keeps the order of the text, so this pins the order of the keys and not just
  // their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"isGitRepo", "noHead", "files", "error"}));

  const fs::path plain = Sandbox::get().fresh("commands-plain");
  json::ordered_json outside = value(call("git_worktree_list", {{"projectPath", plain.string()}}));
  // A folder outside any repository is an ok answer with isGitRepo false and an empty error, not a
  // failed call.
  EXPECT_EQ(outside.dump(), R"({"isGitRepo":false,"currentBranch":"","worktrees":[],"error":""})");

  // baseRef may be absent or null; a bad branch is the operation's own message.
  InvokeAnswer bad = call("git_worktree_create", {{"projectPath", repo.string()}, {"branch", "-x"}, {"baseRef", nullptr}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.payload, "分支名包含非法字符（不可含空格、.. 或以 - 开头）");
  json::ordered_json made = value(call("git_worktree_create", {{"projectPath", repo.string()}, {"branch", "topic"}}));
  // Worktrees are placed beside the repository, in a folder named after it and then after the
  // branch.
  const fs::path folder = repo.parent_path() / ".quelt-worktrees" / "repo" / "topic";
  EXPECT_EQ(made["path"], folder.string());
  EXPECT_EQ(made["branch"], "topic");

  json::ordered_json listed = value(call("git_worktree_list", {{"projectPath", repo.string()}}));
  // The main repository counts as a worktree and comes first, so the new one is at index 1.
  ASSERT_EQ(listed["worktrees"].size(), 2u);
  EXPECT_EQ(listed["worktrees"][1]["path"], folder.string());

  // The trailing slash makes the two paths differ as text. The refusal shows that they are
  // compared as folders, which keeps the main repository from being removed under another
  // spelling.
  InvokeAnswer same = call("git_worktree_remove", {{"mainRepoPath", repo.string()},
                                                   {"worktreePath", repo.string() + "/"},
                                                   {"force", false},
                                                   {"deleteBranch", false}});
  EXPECT_FALSE(same.ok);
  EXPECT_EQ(same.payload, "禁止移除主仓库目录");
  // A tab id that matches no tab does not stop the removal.
  InvokeAnswer removed = call("git_worktree_remove", {{"mainRepoPath", repo.string()},
                                                      {"worktreePath", folder.string()},
                                                      {"branch", "topic"},
                                                      {"force", false},
                                                      {"deleteBranch", true},
                                                      {"tabId", "no-such-tab"}});
  EXPECT_TRUE(removed.ok) << removed.payload;
  // The payload is a JSON string, quotes included. Its second half reports the deleted branch, as
  // deleteBranch was true.
  EXPECT_EQ(removed.payload, R"("已移除 worktree并删除分支「topic」")");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(WorkspaceCommands, WatchNeedsItsStateAndTellsTheAppHandle) {
  const fs::path dir = Sandbox::get().fresh("commands-watch");
  // The folder exists, so the missing state is the only reason for this refusal.
  InvokeAnswer unmanaged = call("fs_watch", {{"projectPath", dir.string()}});
  EXPECT_FALSE(unmanaged.ok);
  EXPECT_EQ(unmanaged.payload,
            "state not managed for field `state` on command `fs_watch`. You must call `.manage()` before using "
            "this command");

  // The test keeps its own pointer to the state it hands to the registry, so it can ask directly
  // whether a watch is running.
  auto state = std::make_shared<watch::WatchState>();
  ASSERT_TRUE(registry_->manage(state));
  ASSERT_TRUE(registry_->manage(std::make_shared<AppState>(Config{})));

  InvokeAnswer missingFolder = call("fs_watch", {{"projectPath", (dir / "none").string()}});
  EXPECT_FALSE(missingFolder.ok);
  // Only the start of the message is compared, by way of rfind at position 0.
  EXPECT_EQ(missingFolder.payload.rfind("No path was found.", 0), 0u) << missingFolder.payload;
  EXPECT_FALSE(state->watching());

  EXPECT_EQ(call("fs_watch", {{"projectPath", dir.string()}}).payload, "null");
  EXPECT_TRUE(state->watching());
  // Written after the watch has started, since the change has to happen while it is running to be
  // seen.
  write_file(dir / "new.txt", "x");
  ASSERT_TRUE(app_.wait_for_emits(1)) << "no fs-changed reached the app handle";
  const std::vector<platform::headless::EmittedEvent> emitted = app_.emitted();
  // One write may cause more than one event, so the first is checked and the number is left open.
  EXPECT_EQ(emitted.front().name, "fs-changed");
  EXPECT_EQ(emitted.front().payload, "null");

  // A failed start leaves the running watch alone.
  EXPECT_FALSE(call("fs_watch", {{"projectPath", (dir / "none").string()}}).ok);
  EXPECT_TRUE(state->watching());
}

TEST_F(WorkspaceCommands, PathsWithANulByteOrRelativeOnesAreRefusedBeforeAnythingIsTouched) {
  // Both states are managed here so that the fs_watch rows get past the state lookup and are
  // refused for their path.
  ASSERT_TRUE(registry_->manage(std::make_shared<watch::WatchState>()));
  ASSERT_TRUE(registry_->manage(std::make_shared<AppState>(Config{})));
  const fs::path dir = quelt_test::make_repo("commands-refused");
  // What stands before the NUL in many rows below is a real entry. A path cut off at that byte, as
  // C functions would read it, would delete dir or overwrite target.txt.
  write_file(dir / "dir/child", "child");
  write_file(dir / "target.txt", "target");
  const std::string d = dir.string();
  // The length is needed: built from the literal alone, the string would end at the NUL and be
  // empty.
  const std::string nul("\0", 1);
  const std::vector<std::string> before = tree_of(dir);
  // Relative paths would land in the working folder, which is this empty one.
  const fs::path cwd = Sandbox::get().fresh("commands-cwd");
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(cwd);
  // Has the same name as a file in the repository, so a relative write or rename that got through
  // would change something the checks below can see.
  write_file(cwd / "target.txt", "target");

  struct Case {
    std::string command;
    json::ordered_json args;
    std::string error;
  };
  // The message names the argument as the front end sent it, so commands that take projectPath
  // have their own text.
  const std::string nul_path = "参数 path 含有空字符(NUL),已拒绝";
  const std::string nul_project = "参数 projectPath 含有空字符(NUL),已拒绝";
  // Every path argument is checked, not just the first: git_worktree_remove is refused for
  // worktreePath although mainRepoPath is good, and fs_rename for newName although path is good.
  // An empty path counts as relative and leaves nothing after the colon.
  const std::vector<Case> cases = {
      {"fs_delete", {{"path", d + "/dir" + nul + "/child"}}, nul_path},
      {"fs_write_text", {{"path", d + "/target.txt" + nul + ".md"}, {"content", "x"}, {"expectedMtimeMs", 0}}, nul_path},
      {"fs_create", {{"path", d + "/new" + nul + "/x"}, {"isDir", true}}, nul_path},
      {"fs_rename", {{"path", d + "/target.txt"}, {"newName", "b" + nul + ".txt"}}, "参数 newName 含有空字符(NUL),已拒绝"},
      {"fs_rename", {{"path", d + "/dir" + nul + "/child"}, {"newName", "b"}}, nul_path},
      {"fs_list_dir", {{"path", d + nul + "/dir"}}, nul_path},
      {"fs_read_preview", {{"path", d + "/target.txt" + nul}}, nul_path},
      {"reveal_in_explorer", {{"path", d + nul}}, nul_path},
      {"list_all_files", {{"projectPath", d + nul + "/dir"}}, nul_project},
      {"fs_watch", {{"projectPath", d + nul + "/dir"}}, nul_project},
      {"git_diff", {{"projectPath", d + nul + "/dir"}}, nul_project},
      {"git_worktree_list", {{"projectPath", d + nul}}, nul_project},
      {"git_worktree_create", {{"projectPath", d}, {"branch", "b" + nul + "x"}}, "参数 branch 含有空字符(NUL),已拒绝"},
      {"git_worktree_remove",
       {{"mainRepoPath", d}, {"worktreePath", d + "/dir" + nul + "/child"}, {"force", true}, {"deleteBranch", false}},
       "参数 worktreePath 含有空字符(NUL),已拒绝"},
      {"relative_path", {{"base", d + nul}, {"path", d}}, "参数 base 含有空字符(NUL),已拒绝"},

      {"fs_delete", {{"path", "dir/child"}}, "只接受绝对路径: dir/child"},
      {"fs_write_text", {{"path", "target.txt"}, {"content", "x"}, {"expectedMtimeMs", 0}}, "只接受绝对路径: target.txt"},
      {"fs_write_text", {{"path", ""}, {"content", "x"}, {"expectedMtimeMs", 0}}, "只接受绝对路径: "},
      {"fs_create", {{"path", "made"}, {"isDir", true}}, "只接受绝对路径: made"},
      {"fs_rename", {{"path", "./target.txt"}, {"newName", "b"}}, "只接受绝对路径: ./target.txt"},
      {"fs_list_dir", {{"path", "."}}, "只接受绝对路径: ."},
      {"fs_read_preview", {{"path", "target.txt"}}, "只接受绝对路径: target.txt"},
      {"list_all_files", {{"projectPath", "."}}, "只接受绝对路径: ."},
      {"fs_watch", {{"projectPath", "."}}, "只接受绝对路径: ."},
      {"git_diff", {{"projectPath", "."}}, "只接受绝对路径: ."},
      {"git_worktree_create", {{"projectPath", "."}, {"branch", "topic"}}, "只接受绝对路径: ."},
      {"git_worktree_remove",
       {{"mainRepoPath", d}, {"worktreePath", "dir"}, {"force", true}, {"deleteBranch", false}},
       "只接受绝对路径: dir"},
  };
  for (const Case& c : cases) {
    InvokeAnswer a = call(c.command, c.args);
    // EXPECT and not ASSERT, so that a wrong answer does not leave the test before the working
    // folder is put back.
    EXPECT_FALSE(a.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(a.payload, c.error) << c.command << " " << c.args.dump();
  }
  fs::current_path(saved_cwd);
  // The tree is compared with its state before the calls, which would show a created, renamed or
  // deleted entry. The contents of target.txt are compared separately on the next line.
  EXPECT_EQ(tree_of(dir), before);
  EXPECT_EQ(quelt_test::read_file(dir / "target.txt"), "target");
  // A folder "made" by the relative fs_create row would show up here beside target.txt.
  EXPECT_EQ(tree_of(cwd), std::vector<std::string>{"target.txt"});
  EXPECT_EQ(quelt_test::read_file(cwd / "target.txt"), "target");
  EXPECT_TRUE(app_.emitted().empty()) << "no watch was started";
  EXPECT_EQ(quelt_test::read_file(Sandbox::get().opened_log()), "") << "nothing was revealed";
}

}  // namespace
}  // namespace quelt_lib::fsx
