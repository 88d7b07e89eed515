/*
 * Follows a terminal link from its text to its outcome: a preview, an opened folder, a revealed
 * program or an error. The first tests take the pieces alone: line ranges, path text and the kind
 * of target. LinkTest then sends whole links through open_terminal_link, against a real git
 * repository with two worktrees, and its open() helper turns each answer into one string. Scripted
 * dialogs supply the confirmations and keep the questions, while revealing and opening folders are
 * replaced by recorders. Dialog answers are used up from the front, so a test must queue them in
 * the order of the questions.
 */
#include "local_links/links.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "artifacts/brain_fixture.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "platform/platform.hpp"

namespace quelt_lib::local_links {
namespace {

namespace fs = std::filesystem;
using quelt_test::BrainHome;

TEST(LinkText, LineRanges) {
  struct Case {
    const char* text;
    std::optional<std::pair<uint32_t, uint32_t>> lines;
  } cases[] = {{"L10-L20", {{10, 20}}}, {"L7", {{7, 7}}},     {"L10-20", {{10, 20}}}, {"L+3", {{3, 3}}},
               {"L5-L5", {{5, 5}}},     {"L0", {}},           {"L9-L3", {}},          {"intro", {}},
               {"L", {}},               {"L5-", {}},          {"L5-LL6", {}},         {"l5", {}},
               {"L4294967295", {{4294967295u, 4294967295u}}}, {"L4294967296", {}},   {"L-5", {}}};
  for (const Case& c : cases) {
    std::optional<LineRange> got = parse_line_range(c.text);
    // Once both sides agree, c.lines holds a value whenever got does, which the comparisons below
    // rely on.
    ASSERT_EQ(got.has_value(), c.lines.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->start, c.lines->first) << c.text;
      EXPECT_EQ(got->end, c.lines->second) << c.text;
    }
  }
}

// U+0085 is a control character stored as the two bytes C2 85, so the check has to look at decoded
// characters, not only at ASCII bytes. The byte FF cannot occur in UTF-8 and gets an error of its
// own. Two leading slashes or backslashes are the form of a network share.
TEST(LinkText, LocalPathText) {
  struct Case {
    std::string text;
    // Empty when the text is accepted.
    std::string error;
  } cases[] = {{"src/a.rs", ""}, {"/", ""},           {"\xff", kPathNotUtf8},         {"a\tb", kLocalPathsOnly},
               {"a\u0085b", kLocalPathsOnly},       {"//server/share", kLocalPathsOnly}, {"\\\\server", kLocalPathsOnly},
               {"a\x7f", kLocalPathsOnly}};
  for (const Case& c : cases) {
    core::Status s = check_local_path_text(c.text);
    EXPECT_EQ(s ? "" : s.error(), c.error) << c.text;
  }
}

TEST(LinkTargets, Kinds) {
  quelt_test::TempDir tmp;
  BrainHome::write(tmp / "plain.txt", "x");
  // Mode 0744 gives the execute bit to the owner alone, which is already enough to count as a
  // program.
  BrainHome::write(tmp / "run.sh", "x");
  ::chmod((tmp / "run.sh").c_str(), 0744);
  BrainHome::write(tmp / "x.command", "x");
  // Upper case shows that the extension is compared without regard to case.
  BrainHome::write(tmp / "Setup.PKG", "x");
  // In std::filesystem a name that only starts with a dot has no extension, so this is a plain
  // file and not a bundle.
  BrainHome::write(tmp / ".app", "x");
  fs::create_directories(tmp / "Foo.app");
  fs::create_directories(tmp / "folder");
  // A pipe is neither file nor folder, which makes it the one refused case.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    // The numbers are the enum's values: in these cases 0 goes to plain files, 1 to folders and 2
    // to executables, packages and bundles.
    int kind;  // -1: refused
  } cases[] = {{"plain.txt", 0}, {"run.sh", 2}, {"x.command", 2}, {"Setup.PKG", 2}, {".app", 0},
               {"Foo.app", 2},   {"folder", 1}, {"fifo", -1},     {"missing.app", 2}};
  // missing.app is not on disk and still gets 2: the extension decides without the path having to
  // exist.
  for (const Case& c : cases) {
    core::Result<LinkTargetKind> kind = classify_link_target(tmp / c.name);
    EXPECT_EQ(kind ? static_cast<int>(*kind) : -1, c.kind) << c.name;
    if (!kind) {
      EXPECT_EQ(kind.error(), kNotFileOrFolder);
    }
  }
}

// Confirmation answers from a script, with the questions kept; `during` runs while one is open.
class ScriptedDialogs : public platform::Dialogs {
 public:
  // Taken from the front, one per question. When none is left confirm() says no, so a question the
  // test did not expect counts as a refusal.
  std::vector<bool> answers;
  // Grows across links until a test clears it, so its size is the number of questions since then.
  std::vector<platform::MessageOptions> asked;
  // An empty optional is a cancelled picker; running out of entries means the same.
  std::vector<std::optional<std::string>> picks;
  // Called after the question is recorded and before its answer is given, so a test can change the
  // disk while the user is deciding.
  std::function<void()> during;

  std::optional<std::string> pick_folder(const platform::PickOptions& options) override {
    picked_titles.push_back(options.title);
    if (picks.empty()) return std::nullopt;
    auto next = picks.front();
    picks.erase(picks.begin());
    return next;
  }
  std::optional<std::string> pick_file(const platform::PickOptions&) override { return std::nullopt; }
  std::optional<std::string> pick_save_path(const platform::PickOptions&) override { return std::nullopt; }
  bool confirm(const platform::MessageOptions& options) override {
    asked.push_back(options);
    if (during) during();
    if (answers.empty()) return false;
    bool next = answers.front();
    answers.erase(answers.begin());
    return next;
  }
  std::vector<std::string> picked_titles;
};

// A failed command fails the test without stopping it; the caller gets what was printed, or an
// empty string when git could not be run.
std::string run_git(const fs::path& dir, std::vector<std::string> args) {
  core::ProcessSpec spec;
  // Everything the commits need is given on the command line, so they do not depend on the
  // machine's git settings. Signing is off because it could require a key.
  spec.argv = {"git", "-c", "user.name=Quelt Test", "-c", "user.email=test@example.invalid", "-c",
               "init.defaultBranch=main", "-c", "commit.gpgsign=false"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = dir;
  // Set in the environment, for example when the tests run from a git hook, these would point git
  // at another repository than dir.
  spec.env_remove = {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE"};
  auto r = core::run_process(spec);
  EXPECT_TRUE(r && r->status.exited && r->status.code == 0) << dir << ": " << (r ? r->stderr_bytes : r.error());
  return r ? r->stdout_bytes : "";
}

// A registered git project with two worktrees beside it (git lists both), a folder outside,
// a trusted folder and the tab's conversation.
class LinkTest : public ::testing::Test {
 protected:
  // The order matters: the files are committed before the worktrees are added, since a new
  // worktree checks out that commit, and the extra files come afterwards so that each exists in
  // one tree only.
  LinkTest() {
    // Answers are compared as text, so the expected paths must be in canonical form as well.
    project_ = fs::canonical(home_.add_project("proj"));
    BrainHome::write(project_ / "src" / "main.rs", "fn main() {}\n");
    // Three names contain a '#', to tell a line suffix from a part of the name: a#b is opened with
    // #L5 added, notes#intro ends in something that is no range, and x.rs#L0 ends in a range that
    // is invalid.
    BrainHome::write(project_ / "a#b", "hash");
    BrainHome::write(project_ / "notes#intro", "n");
    BrainHome::write(project_ / "x.rs#L0", "x");
    BrainHome::write(project_ / "tool", "#!/bin/sh\n");
    ::chmod((project_ / "tool").c_str(), 0755);
    fs::create_directories(project_ / "docs");
    run_git(project_, {"init", "-q"});
    run_git(project_, {"add", "-A"});
    run_git(project_, {"commit", "-q", "-m", "initial"});
    tree_ = home_.root() / "trees" / "feature";
    sibling_ = home_.root() / "trees" / "other";
    // Each worktree has its own branch, because git refuses by default to check out one branch in
    // two worktrees.
    run_git(project_, {"worktree", "add", "-q", "-b", "feature", tree_.string()});
    run_git(project_, {"worktree", "add", "-q", "-b", "other", sibling_.string()});
    // Possible only now: fs::canonical fails on a path that does not exist, and git has just
    // created the folders.
    tree_ = fs::canonical(tree_);
    sibling_ = fs::canonical(sibling_);
    // Absent from the main project, so finding it shows that a relative link was read against the
    // tab's folder.
    BrainHome::write(tree_ / "only-here.txt", "t");
    BrainHome::write(sibling_ / "there.txt", "s");
    outside_ = fs::canonical(BrainHome::write(home_.root() / "outside" / "o.txt", "o").parent_path());
    trusted_ = fs::canonical(BrainHome::write(home_.root() / "trusted" / "t.txt", "t").parent_path());
    {
      // The configuration is shared state behind its own mutex; the block holds the lock for this
      // one assignment.
      std::lock_guard<std::mutex> lock(home_.state()->config.mu);
      home_.state()->config.value.trustedLinkDirs = {trusted_.string()};
    }
    brain_ = home_.add_conversation(project_.string(), "s1");
    BrainHome::write(brain_ / "plan.md", "p");
    BrainHome::write(brain_ / "deep" / "x.md", "d");
    // A second conversation in the same project, whose tab must not get free access to the files
    // of s1.
    home_.add_conversation(project_.string(), "s2");
    // actions_ keeps only a pointer. dialogs_ is declared before it and therefore outlives it.
    actions_.dialogs = &dialogs_;
    // Records the path and reports success, so a test can tell a reveal from a refusal although
    // both answer "null".
    actions_.reveal = [this](const std::string& p) {
      revealed_.push_back(p);
      return core::Status{};
    };
    actions_.open_folder = [this](const fs::path& p) {
      opened_.push_back(p.string());
      return core::Status{};
    };
  }

  // The answer as text: "null", the preview's JSON, or the error message.
  std::string open(const std::string& target, const fs::path& root = {}, const std::string& session = "s1",
                   const std::string& projectPath = {}) {
    // An empty projectPath or root means the project's own folder, so a test names only what
    // differs.
    LinkRequest request{projectPath.empty() ? project_.string() : projectPath, (root.empty() ? project_ : root).string(),
                        session, target};
    auto r = open_terminal_link(*home_.state(), request, actions_);
    if (!r) return r.error();
    return *r ? to_json(**r).dump() : "null";
  }
  // The comparison is on dumped text, so the keys must be listed here in the order in which
  // to_json writes them. Both line numbers are null when the link has no range.
  static std::string preview(const fs::path& path, std::optional<std::pair<int, int>> lines, bool readOnly = false) {
    core::json::ordered_json j{{"path", path.string()},
                               {"startLine", lines ? core::json::ordered_json(lines->first) : nullptr},
                               {"endLine", lines ? core::json::ordered_json(lines->second) : nullptr},
                               {"readOnly", readOnly}};
    return j.dump();
  }

  BrainHome home_;
  fs::path project_, tree_, sibling_, outside_, trusted_, brain_;
  ScriptedDialogs dialogs_;
  LinkActions actions_;
  std::vector<std::string> revealed_, opened_;
};

// No case may ask. The targets that open lie in the project, one of its worktrees, a trusted
// folder or directly in the folder of the tab's conversation; the others end in an error first.
TEST_F(LinkTest, TextsAndTrustWithoutAsking) {
  const fs::path main = project_ / "src" / "main.rs";
  struct Case {
    std::string target;
    // The tab's folder, empty for the project itself. It must belong to the project: with outside_
    // even src/main.rs is refused.
    fs::path root;
    std::string session;
    std::string answer;
  } cases[] = {
      {"src/main.rs#L10-L20", {}, "s1", preview(main, {{10, 20}})},
      {"src/main.rs#L7", {}, "s1", preview(main, {{7, 7}})},
      {"src/main.rs#L10-20", {}, "s1", preview(main, {{10, 20}})},
      {"a#b#L5", {}, "s1", preview(project_ / "a#b", {{5, 5}})},
      {"notes#intro", {}, "s1", preview(project_ / "notes#intro", {})},
      {"x.rs#L0", {}, "s1", preview(project_ / "x.rs#L0", {})},
      {"file://" + main.string() + "#L3", {}, "s1", preview(main, {{3, 3}})},
      {"FILE://LocalHost" + main.string(), {}, "s1", preview(main, {})},
      {"file://" + (project_ / "src" / "ma%69n.rs").string(), {}, "s1", preview(main, {})},
      // A relative link is read against the tab's folder, an absolute one ignores it.
      {"only-here.txt", tree_, "s1", preview(tree_ / "only-here.txt", {})},
      {(sibling_ / "there.txt").string(), tree_, "s1", preview(sibling_ / "there.txt", {})},
      {(trusted_ / "t.txt").string(), {}, "s1", preview(trusted_ / "t.txt", {})},
      {(brain_ / "plan.md").string(), {}, "s1", preview(fs::canonical(brain_ / "plan.md"), {})},
      {"file://server/x", {}, "s1", kFileUrlNotLocal},
      {"file:////x", {}, "s1", kFileUrlNotLocal},
      {"file:%zz", {}, "s1", kFileUrlInvalid},
      {"https://example.com", {}, "s1", kSchemeRefused},
      {"a://b", {}, "s1", kSchemeRefused},
      {"", {}, "s1", kLinkInvalid},
      {"src/\x01main.rs", {}, "s1", kLinkInvalid},
      {"//server/x", {}, "s1", kLocalPathsOnly},
      {"missing.rs", {}, "s1", std::string(kTargetMissing) + "No such file or directory (os error 2)"},
      {"src/main.rs", outside_, "s1", kRootMismatch},
  };
  for (const Case& c : cases) EXPECT_EQ(open(c.target, c.root, c.session), c.answer) << c.target;
  EXPECT_TRUE(dialogs_.asked.empty());
  // The tab's folder is still the real project, so the unregistered project path alone causes the
  // error.
  EXPECT_EQ(open("src/main.rs", {}, "s1", "/not/registered"), kProjectUnknown);
}

TEST_F(LinkTest, UntrustedTargetsAskOnce) {
  const fs::path o = outside_ / "o.txt";
  // The same link twice: the refusal is not remembered, so the second click asks again. After a
  // yes the preview is marked read-only, unlike those of trusted files.
  dialogs_.answers = {false, true};
  EXPECT_EQ(open(o.string()), "null");
  EXPECT_EQ(open(o.string()), preview(o, {}, true));
  ASSERT_EQ(dialogs_.asked.size(), 2u);
  EXPECT_EQ(dialogs_.asked[0].title, kConfirmTitle);
  // The question shows the full path between the warning and the action, and the last line names
  // the action: a read-only preview here, opening a folder further down.
  EXPECT_EQ(dialogs_.asked[0].text, "该路径位于受信任目录之外。\n\n" + o.string() + "\n\n仅本次允许只读预览文件？");
  EXPECT_EQ(dialogs_.asked[0].confirm_label, kConfirmButton);
  EXPECT_EQ(dialogs_.asked[0].cancel_label, kCancelButton);

  // Another conversation's tab, and a deeper folder of the own one, both ask.
  dialogs_.asked.clear();
  // No answers are left, so both questions are refused and give "null". The count of two shows
  // that they were asked: plan.md is free for s1 only, and deep/x.md does not lie directly in the
  // conversation's folder.
  EXPECT_EQ(open((brain_ / "plan.md").string(), {}, "s2"), "null");
  EXPECT_EQ(open((brain_ / "deep" / "x.md").string(), {}, "s1"), "null");
  EXPECT_EQ(dialogs_.asked.size(), 2u);

  // A folder opens, an executable is only revealed, each after the question when untrusted.
  dialogs_.asked.clear();
  // One answer is enough for the three links, because docs and tool lie in the project and do not
  // ask.
  dialogs_.answers = {true};
  EXPECT_EQ(open(outside_.string()), "null");
  EXPECT_EQ(dialogs_.asked.back().text, "该路径位于受信任目录之外。\n\n" + outside_.string() + "\n\n仅本次允许打开目录？");
  EXPECT_EQ(open("docs"), "null");
  EXPECT_EQ(open("tool"), "null");
  // All three links answered "null", as a refusal would; only the recorders show what was done
  // with each.
  EXPECT_EQ(opened_, (std::vector<std::string>{outside_.string(), (project_ / "docs").string()}));
  EXPECT_EQ(revealed_, std::vector<std::string>{(project_ / "tool").string()});
  EXPECT_EQ(dialogs_.asked.size(), 1u);
}

TEST_F(LinkTest, TargetSwappedWhileTheQuestionIsOpen) {
  const fs::path o = outside_ / "o.txt";
  // The new target lies in the same folder and the user says yes, so the refusal can only come
  // from the swap.
  BrainHome::write(outside_ / "elsewhere.txt", "e");
  dialogs_.answers = {true};
  // The path's text stays the same but now leads to another file. The target has to be checked
  // again after the answer, or the user's yes would cover a file that the question never showed.
  dialogs_.during = [&] {
    fs::remove(o);
    fs::create_symlink(outside_ / "elsewhere.txt", o);
  };
  EXPECT_EQ(open(o.string()), kTargetChanged);
}

TEST_F(LinkTest, WorktreesAreListedOncePerLink) {
  const fs::path bin = home_.root() / "bin";
  const fs::path log = home_.root() / "git.log";
  // Looked up before PATH changes; afterwards the search would find the wrapper, which would then
  // run itself without end.
  const std::string real = core::find_in_path("git")->string();
  // Logs its arguments, then replaces itself with the real git, so output and exit code reach the
  // caller unchanged.
  BrainHome::write(bin / "git", "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\nexec '" + real + "' \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  quelt_test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  // The tab's folder is a worktree and the file lies in the other one: both tests need the list.
  EXPECT_EQ(open((sibling_ / "there.txt").string(), tree_), preview(sibling_ / "there.txt", {}));
  std::ifstream in(log);
  int lists = 0;
  // Adds one for each logged call that contains "worktree list"; other git calls are allowed and
  // not counted.
  for (std::string line; std::getline(in, line);) lists += line.find("worktree list") != std::string::npos;
  EXPECT_EQ(lists, 1);
}

TEST_F(LinkTest, TrustedFolders) {
  // A trailing slash on the entry makes no difference.
  EXPECT_TRUE(is_under_trusted_dir(trusted_ / "t.txt", {trusted_.string() + "/"}));
  // Entries that are the disk root, empty or relative trust nothing; taken literally, "/" would
  // cover every file.
  EXPECT_FALSE(is_under_trusted_dir(trusted_ / "t.txt", {"/", "", "relative"}));
  // Whole path components are compared, so a neighbour whose name merely begins with the trusted
  // folder's name does not match.
  EXPECT_FALSE(is_under_trusted_dir(fs::path(trusted_.string() + "-x") / "t.txt", {trusted_.string()}));

  // Copies the list under the lock, so that the comparisons run without holding it.
  auto dirs = [&] {
    std::lock_guard<std::mutex> lock(home_.state()->config.mu);
    return home_.state()->config.value.trustedLinkDirs;
  };
  // Cancelled: nothing changes. A folder through a link is stored canonical, once.
  fs::create_symlink(outside_, home_.root() / "outside-link");
  // One entry per call below: a cancel, a link to outside_, outside_ itself and the disk root. The
  // second resolves to outside_ and the third repeats it, so only one entry is added.
  dialogs_.picks = {std::nullopt, (home_.root() / "outside-link").string(), outside_.string(), "/"};
  // Without a path the call asks for a folder to add; with one, as further down, it removes that
  // entry.
  auto answer = trusted_link_directory(*home_.state(), std::nullopt, &dialogs_);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["trustedLinkDirs"], core::json::ordered_json::array({trusted_.string()}));
  ASSERT_TRUE(trusted_link_directory(*home_.state(), std::nullopt, &dialogs_));
  ASSERT_TRUE(trusted_link_directory(*home_.state(), std::nullopt, &dialogs_));
  EXPECT_EQ(dirs(), (std::vector<std::string>{trusted_.string(), outside_.string()}));
  EXPECT_EQ(trusted_link_directory(*home_.state(), std::nullopt, &dialogs_).error(), kDiskRootRefused);
  EXPECT_EQ(dialogs_.picked_titles[0], kPickTrustedTitle);
  // The change must reach the configuration file as well as the copy in memory.
  EXPECT_NE(core::read_file(config_path()).value().find(outside_.string()), std::string::npos);

  // A trusted folder replaced by a link trusts nothing more, but stays listed until removed.
  fs::rename(trusted_, home_.root() / "trusted-real");
  // The listed path now leads to trusted-real, which is not listed, so the link below has to ask.
  fs::create_symlink(home_.root() / "trusted-real", trusted_);
  dialogs_.answers = {false};
  EXPECT_EQ(open((trusted_ / "t.txt").string()), "null");
  EXPECT_EQ(dialogs_.asked.size(), 1u);
  // Removing an entry that is not listed succeeds and changes nothing.
  ASSERT_TRUE(trusted_link_directory(*home_.state(), "not listed", &dialogs_));
  EXPECT_EQ(dirs().size(), 2u);
  // Removal goes by the stored text. Resolving the path first would give trusted-real and miss the
  // entry.
  answer = trusted_link_directory(*home_.state(), trusted_.string(), &dialogs_);
  ASSERT_TRUE(answer);
  EXPECT_EQ(dirs(), std::vector<std::string>{outside_.string()});
}

}  // namespace
}  // namespace quelt_lib::local_links
