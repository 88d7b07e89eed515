// The checks between a delivery run's steps, on small repositories with a linked task worktree:
// the branch check, the changed paths and their gate, the commit confirmation, the handoff tree
// of a group node, the repair budget, and the two ways into the acceptance runner.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engineering/checks/acceptance.hpp"
#include "engineering/common/version_proof.hpp"
#include "engineering/delivery/check_adapters.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/delivery/task_checks.hpp"
#include "../git_repo.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace d = quelt_lib::engineering::delivery;
namespace eng = quelt_lib::engineering;

// Git ends its output with a newline, which would become part of a hash when that is passed on as
// an argument or compared.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Turns success into "ok", so one string comparison covers both the outcome and the exact error,
// and a failing table case prints the real message.
std::string error_of(const quelt_lib::core::Status& s) { return s ? "ok" : s.error(); }
template <class T>
std::string error_of(const quelt_lib::core::Result<T>& r) {
  return r ? "ok" : r.error();
}

class TaskChecks : public ::testing::Test {
 protected:
  // Reads base before the worktree is added, so the task branch starts exactly there. The branch
  // name ends in the task id t1, which the branch check expects. The record starts in the
  // verifying stage, without a recorded commit tree.
  TaskChecks() {
    init_repo(repo);
    base = trimmed(git(repo, {"rev-parse", "HEAD"}));
    git(repo, {"worktree", "add", "-q", "-b", "quelt/delivery-t1", wt.string(), base});
    record.task.id = "t1";
    record.task.projectPath = repo.string();
    record.task.stage = d::stage::kVerifying;
    record.source = repo;
    record.base = base;
  }

  // Resolves the entries against the worktree, not the source repository. A trailing slash, as in
  // "src/", lists a folder.
  std::vector<d::AllowedPath> scope(const std::vector<std::string>& entries) {
    auto resolved = d::validate_allowed_paths(wt, entries);
    EXPECT_TRUE(resolved.ok()) << error_of(resolved);
    return resolved.ok() ? *resolved : std::vector<d::AllowedPath>{};
  }

  TempHome home;
  // Git reports resolved paths, so a temporary folder reached through a symlink would not compare
  // equal without canonical(). The members below are initialized in declaration order, each from
  // an earlier one, so they cannot be reordered.
  fs::path root = fs::canonical(home.root());
  fs::path repo = root / "repo";
  fs::path wt = root / "wt";
  std::string base;
  d::Record record;
};

TEST_F(TaskChecks, BranchCheckAcceptsOnlyTheTasksOwnLinkedWorktree) {
  const fs::path other = root / "other";
  // A separate repository with a branch of the same name: matching the name alone must not be
  // enough to pass.
  init_repo(other);
  git(other, {"branch", "quelt/delivery-t1"});
  git(repo, {"worktree", "add", "-q", "-b", "side", (root / "side").string(), base});

  struct Case {
    const char* what;
    std::function<void()> arrange;
    fs::path worktree;
    fs::path source;
    const char* want;  // "ok", kBranchChanged, or "git" for git's own refusal
  };
  // The arrange steps run in this order and nothing is reset between cases, so each one starts
  // from the checkouts its predecessors left. Inserting or moving a case can change the later
  // ones.
  const std::vector<Case> cases = {
      {"linked task worktree", [] {}, wt, repo, "ok"},
      {"source given as a linked worktree of the repository", [] {}, wt, root / "side", "ok"},
      {"worktree switched to another branch", [&] { git(wt, {"checkout", "-q", "-b", "elsewhere"}); }, wt, repo,
       d::kBranchChanged},
      {"detached HEAD", [&] { git(wt, {"checkout", "-q", "--detach"}); }, wt, repo, "git"},
      {"the user's main checkout on the task branch",
       [&] {
         // Git refuses to check out a branch that another worktree has checked out, so the task
         // branch must be released here before the main checkout can take it.
         git(wt, {"checkout", "-q", "--detach"});
         git(repo, {"checkout", "-q", "quelt/delivery-t1"});
       },
       repo, repo, d::kBranchChanged},
      {"the source folder itself on the task branch",
       [&] {
         // The main checkout holds the task branch from the previous case and has to give it up
         // first.
         git(repo, {"checkout", "-q", "main"});
         git(root / "side", {"checkout", "-q", "quelt/delivery-t1"});
       },
       root / "side", root / "side", d::kBranchChanged},
      {"another repository's checkout of that branch", [&] { git(other, {"checkout", "-q", "quelt/delivery-t1"}); },
       other, repo, d::kBranchChanged},
  };
  for (const Case& c : cases) {
    c.arrange();
    d::Record r = record;
    r.source = c.source;
    const std::string got = error_of(d::check_task_branch(c.worktree, r));
    // The wording of git's own message is not fixed here. It is enough that the check fails and
    // that the error is not the branch mismatch.
    if (std::string(c.want) == "git") {
      EXPECT_NE(got, "ok") << c.what;
      EXPECT_NE(got, d::kBranchChanged) << c.what;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }
}

TEST_F(TaskChecks, ChangedPathsSeparateUnstagedFromEverythingSinceHead) {
  // Committed first, so that .gitignore is not itself a change in the sets below.
  put_file(wt / ".gitignore", "build/\n");
  git(wt, {"add", ".gitignore"});
  git(wt, {"commit", "-q", "-m", "ignore"});
  put_file(wt / "a.txt", "edited\n");
  put_file(wt / "staged.txt", "s");
  git(wt, {"add", "staged.txt"});
  // Has to come back as the file's path without quotes, not as the new folder that git status
  // would show by default.
  put_file(wt / "dir with space" / "new.txt", "n");
  put_file(wt / "build" / "out.o", "ignored");

  auto unstaged = d::worktree_unstaged_paths(wt);
  ASSERT_TRUE(unstaged.ok()) << error_of(unstaged);
  // staged.txt is missing here because its content equals the index; compared with HEAD, further
  // down, it is a change. The ignored build output is in neither set.
  EXPECT_EQ(*unstaged, (d::PathSet{"a.txt", "dir with space/new.txt"}));
  auto all = d::task_changed_paths(wt);
  ASSERT_TRUE(all.ok()) << error_of(all);
  EXPECT_EQ(*all, (d::PathSet{"a.txt", "dir with space/new.txt", "staged.txt"}));

  // A folder that cannot be read must be an error, since an empty set would mean that nothing
  // changed.
  EXPECT_NE(error_of(d::task_changed_paths(root / "nowhere")), "ok");
}

TEST_F(TaskChecks, ReviewGateTable) {
  // The limit is inclusive: 500 paths pass and 501 fail. The extra path has an error of its own
  // when resolved, so getting the count error proves that counting comes first.
  d::PathSet five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred.insert("src/f" + std::to_string(i));
  d::PathSet five_hundred_one = five_hundred;
  five_hundred_one.insert(".git/config");  // would be refused if it were resolved

  struct Case {
    const char* what;
    std::vector<std::string> scope;
    d::PathSet paths;
    std::string want;
  };
  // A listed folder covers what is below it, except protected files such as web/package.json,
  // which must be listed by name. Listing .github/ as a folder does not open its workflow either.
  // None of these files is created, so the gate works on the paths alone.
  const std::vector<Case> cases = {
      {"nothing changed", {}, {}, "ok"},
      {"500 paths", {"src/"}, five_hundred, "ok"},
      {"501 paths fail before any is resolved", {"src/"}, five_hundred_one, d::kTooManyChangedPaths},
      {"file inside a listed folder", {"src/"}, {"src/deep/a.c"}, "ok"},
      {"file listed by name", {"docs/readme.md"}, {"docs/readme.md"}, "ok"},
      {"folder prefix by component only", {"src/"}, {"srcx/a.c"}, std::string(d::kOutOfScopePrefix) + "srcx/a.c"},
      {"empty scope allows nothing", {}, {"a.txt"}, std::string(d::kOutOfScopePrefix) + "a.txt"},
      {"first offending path named", {"src/"}, {"lib/b.c", "src/a.c", "z.c"}, std::string(d::kOutOfScopePrefix) + "lib/b.c"},
      {"protected file inside a listed folder", {"web/"}, {"web/package.json"},
       std::string(d::kProtectedChangePrefix) + "web/package.json" + d::kProtectedChangeSuffix},
      {"protected file listed by name", {"web/package.json"}, {"web/package.json"}, "ok"},
      {"protected folder listed as a folder", {".github/"}, {".github/workflows/ci.yml"},
       std::string(d::kProtectedChangePrefix) + ".github/workflows/ci.yml" + d::kProtectedChangeSuffix},
      {"git metadata", {"src/"}, {".git/config"}, "路径指向 Git 元数据"},
  };
  for (const Case& c : cases) {
    auto got = d::review_gate_check(wt, scope(c.scope), c.paths);
    EXPECT_EQ(error_of(got), c.want) << c.what;
    // On success the gate hands back the same set it was given.
    if (got.ok()) EXPECT_EQ(*got, c.paths) << c.what;
  }
}

TEST_F(TaskChecks, AGroupNodeDoesNotOwnItsPredecessorsStagedChanges) {
  put_file(wt / "pre.txt", "from predecessor\n");
  git(wt, {"add", "pre.txt"});
  // write-tree stores the index as a tree without making a commit. This is the state the node
  // receives from its predecessors.
  const std::string input = trimmed(git(wt, {"write-tree"}));
  put_file(wt / "own.txt", "mine\n");

  // Without a dag step, everything that differs from HEAD belongs to the task, so the staged
  // pre.txt is out of scope.
  EXPECT_EQ(error_of(d::check_change_scope(record, wt, scope({"own.txt"}))),
            std::string(d::kOutOfScopePrefix) + "pre.txt");
  // With the input tree recorded, pre.txt counts as received and only own.txt is checked and
  // returned.
  record.dag = d::Step{.input = input};
  auto node = d::check_change_scope(record, wt, scope({"own.txt"}));
  ASSERT_TRUE(node.ok()) << error_of(node);
  EXPECT_EQ(*node, d::PathSet{"own.txt"});
}

TEST_F(TaskChecks, CommitConfirmationTable) {
  // Differs from the tree of each case below, because they all add change.txt. That makes it a
  // valid tree with the wrong content.
  const std::string baseTree = trimmed(git(wt, {"rev-parse", "HEAD^{tree}"}));
  // A commit object on no branch, used as a second or a wrong parent.
  const std::string other =
      trimmed(git(wt, {"commit-tree", baseTree, "-p", base, "-m", "unrelated"}));
  const std::string trailer = "QUELT-Delivery: t1";

  struct Case {
    const char* what;
    std::string message;
    std::vector<std::string> parents;
    // Chooses what is recorded as commit_tree: the tree really committed, the tree of the base, or
    // nothing.
    enum { kTree, kBaseTree, kNoTree } commitTree = kTree;
    bool leftover = false;
    std::string want;  // "true", "false" or the error
  };
  // The trailer has to match as a whole line, with a CR at its end tolerated: t10 starts with t1
  // and is still refused. The other refusals each break one condition of the first case.
  const std::vector<Case> cases = {
      {"the confirmed task commit", "目标\n\n" + trailer + "\n", {base}, Case::kTree, false, "true"},
      {"trailer ending in CR LF", "目标\r\n\r\n" + trailer + "\r\n", {base}, Case::kTree, false, "true"},
      {"no trailer", "目标\n", {base}, Case::kTree, false, d::kUnconfirmedCommit},
      {"trailer of another task", "目标\n\nQUELT-Delivery: t10\n", {base}, Case::kTree, false, d::kUnconfirmedCommit},
      {"two parents", "目标\n\n" + trailer + "\n", {base, other}, Case::kTree, false, d::kUnconfirmedCommit},
      {"another parent than the base", "目标\n\n" + trailer + "\n", {other}, Case::kTree, false, d::kUnconfirmedCommit},
      {"tree other than the recorded one", "目标\n\n" + trailer + "\n", {base}, Case::kBaseTree, false,
       d::kUnconfirmedCommit},
      {"no recorded tree", "目标\n\n" + trailer + "\n", {base}, Case::kNoTree, false, d::kUnconfirmedCommit},
      {"changes left after the commit", "目标\n\n" + trailer + "\n", {base}, Case::kTree, true, d::kUnconfirmedCommit},
  };

  {
    // Writing a record only updates an existing row, so without this insert the successful cases
    // would have nothing to load back.
    auto db = d::open_app_delivery_store();
    ASSERT_TRUE(db.ok()) << error_of(db);
    auto insert = db->prepare(d::kInsertTaskIfNewSql);
    ASSERT_TRUE(insert.ok());
    insert->bind(1, record.task.id).bind(2, record.task.projectPath).bind(3, "key").bind(4, d::serialize_delivery_record(record).value());
    ASSERT_TRUE(insert->run().ok());
  }

  // With HEAD still on the base the answer is a plain false and not an error: no commit exists yet
  // to confirm.
  d::Record untouched = record;
  auto nothing = d::commit_task_branch(wt, untouched);
  ASSERT_TRUE(nothing.ok()) << error_of(nothing);
  EXPECT_FALSE(*nothing) << "HEAD still on the base";

  for (const Case& c : cases) {
    // Takes the branch, index and tracked files back to the base; the clean then removes untracked
    // files, such as later.txt from a leftover case.
    git(wt, {"reset", "-q", "--hard", base});
    git(wt, {"clean", "-qfd"});
    put_file(wt / "change.txt", "changed\n");
    git(wt, {"add", "-A"});
    const std::string tree = trimmed(git(wt, {"write-tree"}));
    // The message file lies outside the worktree, where it cannot count as a leftover change.
    // commit-tree reads it without the cleanup git commit does, so the CR LF case keeps its line
    // ends.
    put_file(root / "msg", c.message);
    // commit-tree takes any tree and any parents, which makes commits possible that an ordinary
    // git commit on this branch would not create.
    std::vector<std::string> args = {"commit-tree", tree};
    for (const std::string& p : c.parents) args.insert(args.end(), {"-p", p});
    args.insert(args.end(), {"-F", (root / "msg").string()});
    const std::string commit = trimmed(git(wt, args));
    // Moves the task branch to the new commit and leaves index and files alone. Both already equal
    // its tree, so the worktree has no changes unless the next line adds one.
    git(wt, {"reset", "-q", "--soft", commit});
    if (c.leftover) put_file(wt / "later.txt", "x");

    d::Record r = record;
    if (c.commitTree == Case::kTree) r.commit_tree = tree;
    if (c.commitTree == Case::kBaseTree) r.commit_tree = baseTree;
    auto got = d::commit_task_branch(wt, r);
    const std::string result = got.ok() ? (*got ? "true" : "false") : got.error();
    EXPECT_EQ(result, c.want) << c.what;
    if (result == "true") {
      EXPECT_EQ(r.task.commit, commit) << c.what;
      EXPECT_EQ(r.task.stage, d::stage::kCompleted);
      EXPECT_EQ(r.task.detail, d::kCommittedDetail);
      auto stored = d::load_delivery_task("t1");
      ASSERT_TRUE(stored.ok()) << error_of(stored);
      EXPECT_EQ(stored->task.stage, d::stage::kCompleted);
      // Both confirmed cases write to the same row. Their messages differ and so do their commit
      // ids, so a value left by the first would fail the second.
      EXPECT_EQ(stored->task.commit, commit);
    } else {
      // A refusal must leave the record as it was, with no commit and still verifying.
      EXPECT_FALSE(r.task.commit) << c.what;
      EXPECT_EQ(r.task.stage, d::stage::kVerifying) << c.what;
    }
  }
}

TEST_F(TaskChecks, HandoffTreeHoldsThePredecessorsAndTheNodesOwnChange) {
  put_file(wt / "pre.txt", "from predecessor\n");
  git(wt, {"add", "pre.txt"});
  const std::string input = trimmed(git(wt, {"write-tree"}));
  const auto nodeScope = scope({"src/"});

  d::Record plain = record;
  // Without a dag step there is nothing to hand off: the call succeeds and does not mind that the
  // version is no real one.
  EXPECT_EQ(error_of(d::stage_predecessor_handoff(plain, wt, "whatever", nodeScope)), "ok");

  record.dag = d::Step{.input = input};
  // Only the predecessor's file differs from HEAD so far. The version passed is wrong too, so this
  // error shows that the node's own change is looked for before the version is compared.
  EXPECT_EQ(error_of(d::stage_predecessor_handoff(record, wt, "whatever", nodeScope)), d::kNothingToHandOff);

  put_file(wt / "src" / "own.c", "int x;\n");
  // Taken before the handoff calls, to prove afterwards that staging own.c for the tree did not
  // touch the worktree's index.
  const std::string statusBefore = git(wt, {"status", "--porcelain"});
  EXPECT_EQ(error_of(d::stage_predecessor_handoff(record, wt, "stale version", nodeScope)), d::kChangedDuringHandoff);
  EXPECT_EQ(record.dag->output, "");

  // The proof must be taken after own.c is written, since any later edit would make it stale.
  const std::string version = d::worktree_version_proof(wt).value();
  ASSERT_EQ(error_of(d::stage_predecessor_handoff(record, wt, version, nodeScope)), "ok");
  EXPECT_EQ(record.dag->verified, version);
  // a.txt comes from HEAD, pre.txt from the predecessor and src/own.c from the node, so the tree
  // holds all three layers.
  EXPECT_EQ(git(wt, {"ls-tree", "-r", "--name-only", record.dag->output}), "a.txt\npre.txt\nsrc/own.c\n");
  EXPECT_EQ(git(wt, {"status", "--porcelain"}), statusBefore) << "the worktree's own index is left alone";
  EXPECT_EQ(d::worktree_version_proof(wt).value(), version);

  // The repository has no object with this id, so read-tree fails and the error must start with
  // the handoff prefix.
  const std::string missing = error_of(d::git_with_index(wt, root / "idx", {"read-tree", "0000000000000000000000000000000000000001"}));
  EXPECT_EQ(missing.rfind(d::kHandoffGitFailed, 0), 0u) << missing;
  EXPECT_GT(missing.size(), std::string(d::kHandoffGitFailed).size()) << "git's message follows";
}

TEST_F(TaskChecks, RepairBudgetTable) {
  // The two long failures differ only at character 301, beyond the 240 that are compared.
  const std::string longText(300, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> failures;
    std::string lastRefusal;  // "ok" when every failure was planned
    uint8_t repairs;
  };
  // Two repairs are allowed, and the limit is reported before a repetition. For a, b, a the count
  // goes to 1 and 2, then the third is refused as over the limit although a occurred before. For
  // a, a the count is still 1, so the repetition is what is reported.
  const std::vector<Case> cases = {
      {"first failure", {"测试失败"}, "ok", 1},
      {"two different failures", {"a", "b"}, "ok", 2},
      {"a third repair even for a new failure", {"a", "b", "c"}, std::string(d::kRepairLimit) + "c", 2},
      {"the same failure twice", {"a", "a"}, std::string(d::kRepeatedFailure) + "a", 1},
      {"differs only in spacing", {"exit 1:\n  boom", " exit 1: boom\t"}, std::string(d::kRepeatedFailure) + " exit 1: boom\t", 1},
      {"differs after 240 characters", {longText + "1", longText + "2"}, std::string(d::kRepeatedFailure) + longText + "2", 1},
      {"the same failure after another", {"a", "b", "a"}, std::string(d::kRepairLimit) + "a", 2},
  };
  for (const Case& c : cases) {
    d::Record r = record;
    r.implemented = true;
    std::string last = "ok";
    for (const std::string& failure : c.failures) {
      // A refused plan must not change the record at all, which the comparison with this copy
      // checks.
      const d::Record before = r;
      last = error_of(d::plan_auto_repair(r, failure));
      if (last != "ok") {
        EXPECT_EQ(d::serialize_delivery_record(r).value(), d::serialize_delivery_record(before).value()) << c.what;
        break;
      }
      EXPECT_EQ(r.task.stage, d::stage::kQueued) << c.what;
      EXPECT_EQ(r.task.detail, d::kRepairDetail);
      EXPECT_EQ(r.feedback, failure);
      EXPECT_FALSE(r.implemented);
      // Planning clears the flag. Setting it again stands for a finished implementation, so the
      // next round can show it being cleared once more.
      r.implemented = true;
    }
    EXPECT_EQ(last, c.lastRefusal) << c.what;
    EXPECT_EQ(r.repairs, c.repairs) << c.what;
    EXPECT_EQ(r.task.repairs, c.repairs) << c.what;
  }
  // Runs of whitespace become one space and the ends are trimmed, which is why failures that
  // differ only in spacing count as the same.
  EXPECT_EQ(d::failure_fingerprint("  a \n b  "), "repair:a b");
}

TEST_F(TaskChecks, SmallTextHelpersAndCancel) {
  // Given report lines win over the text. Without them, the first line that is not blank is used,
  // trimmed and cut to 120 characters, so 130 become 120.
  EXPECT_EQ(d::report_lines_or_first_line("x", {"条目"}), std::vector<std::string>{"条目"});
  EXPECT_EQ(d::report_lines_or_first_line("\n   \n  第一行  \n第二行", {}), std::vector<std::string>{"第一行"});
  EXPECT_EQ(d::report_lines_or_first_line(std::string(130, 'y'), {}), std::vector<std::string>{std::string(120, 'y')});
  EXPECT_TRUE(d::report_lines_or_first_line(" \n\t", {}).empty());

  // Drops the CR of the line end but keeps the other spaces, unlike the helper above. A line
  // holding only a space and a CR counts as blank.
  EXPECT_EQ(d::first_nonblank_line(" \r\n  标题 \r\n正文"), std::optional<std::string>("  标题 "));
  EXPECT_EQ(d::first_nonblank_line("\n \n"), std::nullopt);

  auto flag = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(error_of(d::canceled_error(flag)), "ok");
  // A null flag means the run cannot be canceled, not that it was.
  EXPECT_EQ(error_of(d::canceled_error(nullptr)), "ok");
  flag->store(true);
  EXPECT_EQ(error_of(d::canceled_error(flag)), d::kRunCanceled);
}

TEST_F(TaskChecks, AcceptanceAdapterRunsTheApprovedCommandsOnTheWorktree) {
  put_file(wt / "src" / "a.c", "int a;\n");
  d::DeliveryCheckInputs in{.worktree = wt, .brief = "任务说明", .scope = scope({"src/"}), .commands = {{"true"}},
                            .cancel = std::make_shared<std::atomic<bool>>(false)};
  // The adapter first turns the inputs into a request and then runs it. A pass carries the version
  // proof of the worktree it ran on.
  auto passed = d::run_delivery_checks(d::delivery_check_request(in));
  ASSERT_TRUE(passed.ok()) << error_of(passed);
  EXPECT_EQ(passed->status, "passed") << passed->detail;
  EXPECT_EQ(passed->revision, d::worktree_version_proof(wt).value());

  // The second command exits with failure. That is still an ok Result with status "failed", and it
  // carries no revision, so no version counts as accepted.
  in.commands = {{"true"}, {"false"}};
  auto failed = d::run_delivery_checks(d::delivery_check_request(in));
  ASSERT_TRUE(failed.ok()) << error_of(failed);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_FALSE(failed->revision);
}

TEST_F(TaskChecks, ReviewAdapterPicksTheEngineAndBindsTheApprovedVersion) {
  std::vector<eng::CheckRequest> seen;
  // The reviewer is set globally and captures seen by reference, so it must be cleared before this
  // test returns.
  eng::checks::set_independent_reviewer([&](const eng::CheckRequest& request, const fs::path&) {
    seen.push_back(request);
    return quelt_lib::core::Result<eng::CheckOutcome>(eng::CheckOutcome{.status = "completed", .detail = "审核完成"});
  });

  struct Case {
    std::optional<std::string> engine;
    std::string want;
    bool executable;
  };
  // The engine name is trimmed, and both gemini and a missing engine become agy. Only codex
  // receives the executable, although the path is passed in for each case.
  const std::vector<Case> cases = {
      {" claude ", "claude", false}, {"codex", "codex", true}, {"gemini", "agy", false}, {std::nullopt, "agy", false}};
  const std::string version = d::worktree_version_proof(wt).value();
  for (const Case& c : cases) {
    d::Request request;
    request.reviewEngine = c.engine;
    request.sessionModel = "会话模型";
    // The inputs hold only a pointer to the request, which therefore has to outlive the call.
    d::DeliveryReviewInputs in{.check = {.worktree = wt, .brief = "任务说明", .scope = scope({"src/"}), .commands = {{"true"}}},
                               .request = &request,
                               .approvedVersion = version,
                               .model = "review-model",
                               .codexExecutable = "/opt/codex"};
    auto got = d::run_delivery_review(in);
    ASSERT_TRUE(got.ok()) << error_of(got);
    EXPECT_EQ(got->status, "completed");
    EXPECT_EQ(got->revision, version);
    ASSERT_FALSE(seen.empty());
    const eng::CheckRequest& r = seen.back();
    EXPECT_EQ(r.reviewer.engine, c.want);
    EXPECT_EQ(r.reviewer.executable.has_value(), c.executable) << c.want;
    EXPECT_TRUE(r.review);
    EXPECT_TRUE(r.backgroundDelivery);
    EXPECT_EQ(r.acceptedRevision, version);
    // The review model and the session model travel in separate fields, so neither replaces the
    // other.
    EXPECT_EQ(r.reviewModel, "review-model");
    EXPECT_EQ(r.modelHint, "会话模型");
    EXPECT_EQ(r.plan, "任务说明");
    ASSERT_EQ(r.scope.size(), 1u);
    EXPECT_TRUE(r.scope[0].isDir);
  }

  d::Request request;
  // The worktree's real proof is not "older", so the review is stale before it begins. This too is
  // an ok Result, told apart by its status.
  d::DeliveryReviewInputs stale{.check = {.worktree = wt}, .request = &request, .approvedVersion = "older"};
  const size_t calls = seen.size();
  auto refused = d::run_delivery_review(stale);
  ASSERT_TRUE(refused.ok()) << error_of(refused);
  EXPECT_EQ(refused->status, "stale");
  EXPECT_EQ(seen.size(), calls) << "a review of another version never reaches the reviewer";
  eng::checks::set_independent_reviewer({});
}

}  // namespace
}  // namespace quelt_test
