// A delivery group's validation step by step in its order, the dependency walk, scope overlap
// under Unicode case folding, the integration request and reading a task inside a transaction.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "engineering/delivery/groups/validation.hpp"
#include "engineering/delivery/policy.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/delivery/validation.hpp"
#include "engineering/git_repo.hpp"
#include "gitdiff/git.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace d = quelt_lib::engineering::delivery;
namespace g = quelt_lib::engineering::delivery::groups;
namespace fs = std::filesystem;

// A request that is valid on its own, so a case fails only for what it changes afterwards. The one
// cargo test command raises no flag and the acceptance line is never empty.
d::Request request(std::vector<std::string> scope) {
  d::Request q;
  // front() needs at least one scope entry, and the goal has to be built before the next line
  // moves the vector away.
  q.goal = "改动 " + scope.front();
  q.scope = std::move(scope);
  q.commands = {{"cargo", "test"}};
  q.acceptance = {"测试通过"};
  return q;
}

// One node per folder d0/, d1/ …: disjoint scopes, no flags.
std::vector<d::Request> disjoint_requests(size_t n) {
  std::vector<d::Request> out;
  for (size_t i = 0; i < n; ++i) out.push_back(request({"d" + std::to_string(i) + "/"}));
  return out;
}

// The arguments of one validate_group_request call. A case edits them before the call. Empty
// integration lists mean that no integration commands were given, which is accepted as long as no
// node depends on another.
struct Input {
  fs::path project;
  fs::path source;
  std::string goal = "拆分目标";
  std::vector<d::Request> requests;
  g::Dependencies dependencies;
  g::CommandLists integration;
};

// Turns the result into one comparable string: the error text, or "" on success. A table can then
// state a pass and a refusal in the same column.
std::string outcome(const Input& in) {
  auto got = g::validate_group_request(in.project, in.source, in.goal, in.requests, in.dependencies, in.integration);
  return got.ok() ? "" : got.error();
}

// Each test gets its own real repository with a single commit and a clean work tree. Local
// changes, linked worktrees and moved commits are made with git itself instead of being simulated.
class GroupRequestValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    // git reports work tree paths with symbolic links resolved. A temporary folder reached through
    // a link would otherwise differ from the paths that the tests build from root and expect in
    // messages.
    base = fs::canonical(dir.path());
    root = base / "proj";
    init_repo(root);
    put_file(root / "src/lib.rs", "fn main() {}\n");
    put_file(root / "docs/readme.md", "说明\n");
    put_file(root / "b.txt", "b\n");
    // Everything is committed here so that no test starts with local changes. A leftover file
    // under src/ or docs/ would make the plain input refuse.
    git(root, {"add", "."});
    git(root, {"commit", "-q", "-m", "files"});
  }

  // Two independent nodes on src/ and docs/.
  Input input() {
    // Both lists hold one entry per node, so a case that changes the number of requests must
    // resize the dependencies too, unless the mismatch is what it tests.
    Input in;
    in.project = root;
    in.source = root;
    in.requests = {request({"src/"}), request({"docs/"})};
    in.dependencies = {{}, {}};
    return in;
  }

  // For tests that look into the successful result. EXPECT is used because ASSERT cannot appear in
  // a function that returns a value. After a failure the caller gets an empty GroupValidation and
  // goes on, so callers check sizes before indexing.
  g::GroupValidation passes(const Input& in) {
    auto got = g::validate_group_request(in.project, in.source, in.goal, in.requests, in.dependencies, in.integration);
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? std::move(*got) : g::GroupValidation{};
  }

  // One row of a table: edit changes a fresh default input and expected is the exact refusal text,
  // not just a part of it.
  struct Case {
    const char* name;
    std::function<void(Input&)> edit;
    std::string expected;  // "" passes
  };

  // Each case starts from a new input(), so edits do not add up from row to row. The repository on
  // disk is shared, however, so an edit should change only the Input. A failed row is reported by
  // name and the rest still run.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      Input in = input();
      c.edit(in);
      EXPECT_EQ(outcome(in), c.expected) << c.name;
    }
  }

  TempDir dir;
  // The parent of the project. Other repositories, linked worktrees and helper scripts go here
  // beside root, where they cannot show up as untracked files of the project.
  fs::path base;
  fs::path root;
};

// Most rows break one rule. Rows that break two pin the order: nine nodes with a source outside
// git must report the node count, and three nodes with two cyclic lists must report the list
// count. Moving a check in the validation therefore changes a message here.
TEST_F(GroupRequestValidation, EachStepRefusesInItsOrder) {
  const fs::path plain = base / "plain";
  fs::create_directories(plain);
  const fs::path other = base / "other";
  init_repo(other);
  // A repository after init alone has a work tree but no commit, so it gets past the source checks
  // and fails only when the base is read.
  const fs::path unborn = base / "unborn";
  fs::create_directories(unborn);
  git(unborn, {"init", "-q"});
  // The expected text comes from the lower-level call itself. This pins that the validation passes
  // the error on unchanged, without fixing the wording that git contributes.
  const std::string notGit = quelt_lib::gitdiff::git_toplevel(plain).error();
  // Taken from check_source_base in the same way, for the row where auto commit is set as well and
  // the missing base must still win.
  const std::string noHead = d::check_source_base(unborn, std::nullopt).error();
  const std::string cycle1 = "任务 1 存在循环依赖";
  const std::string ints = g::kIntegrationRequired;

  // Limits are tested from both sides: 4095 letters plus a newline are 4096 bytes and pass, 4097
  // are refused; two and eight nodes pass, one and nine do not. Dependencies count from 0 but
  // messages from 1, so {{}, {1}} is node 1 depending on itself and is reported as 任务 2. In {{2},
  // {}} the value 2 is one past the last valid position.
  run({
      {"two independent nodes", [](Input&) {}, ""},
      // Step 1: goal and node count.
      {"goal of 4096 bytes", [](Input& in) { in.goal = std::string(4095, 'x') + "\n"; }, ""},
      {"goal of 4097 bytes", [](Input& in) { in.goal = std::string(4097, 'x'); }, g::kGoalAndNodeCount},
      {"goal of spaces", [](Input& in) { in.goal = " \u3000\t"; }, g::kGoalAndNodeCount},
      {"one node", [](Input& in) { in.requests.pop_back(); in.dependencies.pop_back(); }, g::kGoalAndNodeCount},
      {"eight nodes", [](Input& in) { in.requests = disjoint_requests(8); in.dependencies.resize(8); }, ""},
      {"nine nodes before the source is looked at",
       [&](Input& in) { in.requests = disjoint_requests(9); in.dependencies.resize(9); in.source = plain; },
       g::kGoalAndNodeCount},
      // Steps 2 and 3: the source work tree.
      {"source outside git", [&](Input& in) { in.source = plain; }, notGit},
      {"source a subfolder", [&](Input& in) { in.source = root / "src"; }, g::kSourceNotProjectRoot},
      {"source another repository", [&](Input& in) { in.source = other; }, g::kSourceNotProjectRoot},
      // Step 4 before step 5: the count decides even with a cycle in the lists.
      {"three nodes, two lists",
       [](Input& in) { in.requests = disjoint_requests(3); in.dependencies = {{1}, {0}}; },
       g::kDependencyCountMismatch},
      // Step 5: the graph, before the integration rule.
      {"two nodes in a cycle", [](Input& in) { in.dependencies = {{1}, {0}}; }, cycle1},
      {"a node on itself", [](Input& in) { in.dependencies = {{}, {1}}; }, "任务 2 存在循环依赖"},
      {"a predecessor past the end", [](Input& in) { in.dependencies = {{2}, {}}; }, g::kNoSuchPredecessor},
      {"a repeated predecessor", [](Input& in) { in.dependencies = {{}, {0, 0}}; }, g::kDependencyListBroken},
      // Step 6.
      {"a dependency without integration", [](Input& in) { in.dependencies = {{}, {0}}; }, ints},
      {"a dependency with integration",
       [](Input& in) { in.dependencies = {{}, {0}}; in.integration = {{"cargo", "test"}}; }, ""},
      // Step 7 before the nodes: a repository without a commit has no base.
      {"no HEAD yet",
       [&](Input& in) { in.project = in.source = unborn; in.requests[0].autoCommit = true; }, noHead},
      // Step 8, node by node.
      {"auto commit", [](Input& in) { in.requests[1].autoCommit = true; }, g::kNoAutoCommitOrSession},
      {"a source session", [](Input& in) { in.requests[0].sourceSessionId = "s"; }, g::kNoAutoCommitOrSession},
      {"a session model", [](Input& in) { in.requests[1].sessionModel = "m"; }, g::kNoAutoCommitOrSession},
      {"options of node 2 before acceptance of node 1",
       [](Input& in) { in.requests[0].acceptance.clear(); in.requests[1].autoCommit = true; }, "任务 1 缺少验收标准"},
      {"no acceptance", [](Input& in) { in.requests[1].acceptance.clear(); }, "任务 2 缺少验收标准"},
      {"a bad request", [](Input& in) { in.requests[1].commands.clear(); },
       std::string("任务 2：") + d::kCheckGoalScopeCommands},
      {"an absolute scope", [](Input& in) { in.requests[0].scope = {"/etc/"}; },
       std::string("任务 1：") + d::kScopeMustBeRelative},
      // Step 9.
      {"a bad integration command", [](Input& in) { in.integration = {{}}; },
       std::string(g::kIntegrationPrefix) + d::kCheckGoalScopeCommands},
      {"node refusals come before the integration's",
       [](Input& in) { in.integration = {{}}; in.requests[1].acceptance.clear(); }, "任务 2 缺少验收标准"},
  });
}

// The counterpart to the refusal of another repository: a linked worktree has a different top
// folder from the project but shares its repository, and that is enough to be a source.
TEST_F(GroupRequestValidation, ALinkedWorktreeOfTheProjectIsASource) {
  const fs::path linked = base / "linked";
  // Without a branch argument git names the new branch after the last path component, here linked,
  // and checks it out at the current HEAD.
  git(root, {"worktree", "add", "-q", linked.string()});
  Input in = input();
  in.source = fs::canonical(linked);
  EXPECT_EQ(outcome(in), "");
}

// Two nodes may share a scope only if one is an ancestor of the other. In each refusal here the
// path shown is the later node's, made absolute and without its trailing slash. Entries need not
// exist on disk: src/x is never created and is compared all the same.
TEST_F(GroupRequestValidation, UnorderedNodesMayNotShareAScope) {
  const std::string src = (root / "src").string();
  run({
      {"a folder and a file in it",
       [](Input& in) { in.requests = {request({"src/"}), request({"docs/", "src/lib.rs"})}; },
       "任务 1 与任务 2 的允许范围重叠：" + (root / "src/lib.rs").string()},
      {"the same, one depending on the other",
       [](Input& in) {
         // The scopes overlap just as in the row before. Only the dependency makes them
         // acceptable, because the second node then starts from the first one's result.
         in.requests = {request({"src/"}), request({"src/lib.rs"})};
         in.dependencies = {{}, {0}};
         // Needed in each row that has a dependency. Without commands here the integration rule
         // would refuse before the scopes are compared.
         in.integration = {{"cargo", "test"}};
       },
       ""},
      {"names that only share a prefix", [](Input& in) { in.requests = {request({"src/a"}), request({"src/ab"})}; }, ""},
      {"another case", [](Input& in) { in.requests = {request({"src/"}), request({"Src/"})}; },
       "任务 1 与任务 2 的允许范围重叠：" + (root / "Src").string()},
      {"paths of one node among themselves", [](Input& in) { in.requests[0].scope = {"src/", "src/lib.rs"}; }, ""},
      // 2 on 1 on 0 orders 0 and 2 through 1.
      {"ordered through a middle node",
       [](Input& in) {
         // Nodes 0 and 2 overlap on src/lib.rs, yet the list of node 2 names only node 1. The pass
         // shows that the whole ancestor set is consulted: 2 leads to 1 and 1 leads to 0.
         in.requests = {request({"src/"}), request({"docs/"}), request({"src/lib.rs"})};
         in.dependencies = {{}, {0}, {1}};
         in.integration = {{"cargo", "test"}};
       },
       ""},
      // 1 depends on 0 and 2, which stay unordered between themselves.
      {"siblings of a shared successor",
       [&](Input& in) {
         in.requests = {request({"src/"}), request({"docs/"}), request({"src/x/"})};
         // Node 1 has both others as ancestors, but neither 0 nor 2 reaches the other. They could
         // run side by side, so their overlap on src/x is refused although a later node joins
         // them.
         in.dependencies = {{}, {0, 2}, {}};
         in.integration = {{"cargo", "test"}};
       },
       "任务 1 与任务 3 的允许范围重叠：" + src + "/x"},
  });
}

// Three sources of flags are combined here: a scope entry of the first node, a command of the
// second and the integration command. Each flag needs a prefix naming its origin, since the codes
// inside one request only count that request's own entries.
TEST_F(GroupRequestValidation, FlagsAreMarkedPerNodeAndTheIntegrationAddsOnlyItsCommands) {
  Input in = input();
  // The risky command is put second on purpose, so its code starts with command:1: and the
  // position in the list can be told apart from the node number 2.
  in.requests[1].commands = {{"cargo", "test"}, {"python3", "check.py"}};
  in.requests[0].scope = {"src/", ".github/"};
  in.dependencies = {{}, {0}};
  in.integration = {{"sh", "-c", "make"}};
  g::GroupValidation v = passes(in);

  std::vector<std::string> codes, messages;
  for (const d::Flag& f : v.flags) {
    codes.push_back(f.code);
    messages.push_back(f.message);
  }
  // The unprefixed flags are computed by the same function that serves single requests. The test
  // then checks only the prefixes and the order that the group adds.
  const d::Flag scope = d::request_danger_flags(in.requests[0]).at(0);
  const d::Flag command = d::request_danger_flags(in.requests[1]).at(0);
  // The integration item's scope is the union of the node scopes, so .github/ raises a scope flag
  // on it too, placed after the command flag. The expected lists below leave that one out, because
  // the first node already reports the entry.
  const d::Flag integration = d::request_danger_flags(*g::integration_acceptance_item(in.integration, in.requests)).at(0);
  // Guards the setup: if at(0) picked a different flag, the comparison below would no longer cover
  // one scope flag, one node command and one integration command.
  ASSERT_TRUE(scope.code.starts_with("scope:1:"));
  ASSERT_TRUE(command.code.starts_with("command:1:"));
  ASSERT_TRUE(integration.code.starts_with("command:0:"));
  EXPECT_EQ(codes, (std::vector<std::string>{"1:" + scope.code, "2:" + command.code, "integration:" + integration.code}));
  EXPECT_EQ(messages, (std::vector<std::string>{"任务 1：" + scope.message, "任务 2：" + command.message,
                                                "集成验收：" + integration.message}));
  EXPECT_EQ(v.dependencies, in.dependencies);
  EXPECT_EQ(v.integration_commands, in.integration);
}

// Local changes do not reach a new worktree made from HEAD. Inside a scope they refuse the group;
// outside they are only listed, so the user knows what is left behind.
TEST_F(GroupRequestValidation, LocalChangesInsideAScopeRefuseAndOthersAreListedInKindOrder) {
  const std::string tail = "。新工作树只包含 HEAD，请先核对来源基线。";
  // Outside every scope: a staged file, an unstaged one, an untracked one.
  put_file(root / "b.txt", "staged\n");
  git(root, {"add", "b.txt"});
  // SetUp does not write a.txt; it is tracked through init_repo, which is why this edit counts as
  // unstaged and not as untracked.
  put_file(root / "a.txt", "unstaged\n");
  put_file(root / "z.txt", "new\n");
  put_file(root / "ignored.log", "x\n");
  // The rule hides ignored.log from the list, while the new .gitignore is itself an untracked file
  // and appears there.
  put_file(root / ".gitignore", "*.log\n");
  g::GroupValidation v = passes(input());
  // b.txt comes before a.txt, so the kind is sorted ahead of the name: staged, unstaged,
  // untracked. The separator is an ideographic space, which has to match exactly.
  EXPECT_EQ(v.excluded, (std::vector<std::string>{"已暂存\u3000b.txt", "未暂存\u3000a.txt", "未跟踪\u3000.gitignore",
                                                  "未跟踪\u3000z.txt"}));

  // Inside: the untracked one alone, then a staged one too, which is reported first.
  put_file(root / "docs/new.md", "新\n");
  EXPECT_EQ(outcome(input()), "任务 2 范围内有未跟踪内容：docs/new.md" + tail);
  put_file(root / "src/lib.rs", "changed\n");
  // docs/new.md is still present, but the unstaged file is named first. It belongs both to an
  // earlier kind and to an earlier node, so this line alone does not tell which of the two
  // decides.
  EXPECT_EQ(outcome(input()), "任务 1 范围内有未暂存内容：src/lib.rs" + tail);
  // Staging moves the same edit from one kind to the other. The file then equals the index, so it
  // is no longer unstaged and the message must change.
  git(root, {"add", "src/lib.rs"});
  EXPECT_EQ(outcome(input()), "任务 1 范围内有已暂存内容：src/lib.rs" + tail);
  // Another case of a scope is still the same place on a case-insensitive disk.
  Input upper = input();
  // The file is still found and shown in git's spelling, src/lib.rs, not in that of the scope.
  upper.requests[0].scope = {"SRC/"};
  EXPECT_EQ(outcome(upper), "任务 1 范围内有已暂存内容：src/lib.rs" + tail);
}

TEST_F(GroupRequestValidation, ABaseMovedWhileGitRunsIsRefused) {
  // git runs the repository's clean filter when it reads back a file whose times changed, as it
  // looks for the local changes after the base was read; the filter moves HEAD once, as a commit
  // made meanwhile would.
  git(root, {"commit", "-q", "--allow-empty", "-m", "later"});
  // rev-parse ends its answer with a newline; the first 40 characters are the full commit id. The
  // commit stays in the object store after the reset below, so update-ref can still point to it.
  // Being empty, it has the same tree, so moving HEAD there creates no local change that could
  // refuse first.
  const std::string later = git(root, {"rev-parse", "HEAD"}).substr(0, 40);
  git(root, {"reset", "-q", "--hard", "HEAD~1"});
  const fs::path hook = base / "filter.sh";
  // The marker file limits the move to one run, and it is created before update-ref. The final cat
  // hands the content through unchanged, so b.txt does not become a modified file by being
  // filtered.
  put_file(hook, "#!/bin/sh\nif [ ! -e '" + (base / "moved").string() + "' ]; then : > '" + (base / "moved").string() +
                     "'; git -C '" + root.string() + "' update-ref HEAD " + later + "; fi\nexec cat\n");
  fs::permissions(hook, fs::perms::owner_all);
  // Attributes in .git/info apply like those of a .gitattributes file but add nothing to the work
  // tree, so the list of local changes stays as it was.
  put_file(root / ".git/info/attributes", "b.txt filter=mover\n");
  git(root, {"config", "filter.mover.clean", hook.string()});
  // git trusts its index while size and times match and then skips reading the file. An older time
  // forces it to read b.txt again, which is what starts the filter.
  fs::last_write_time(root / "b.txt", fs::last_write_time(root / "b.txt") - std::chrono::hours(1));
  EXPECT_EQ(outcome(input()), d::kBaseMoved);
  // Proves that the refusal came from the filter's move. If git had not run the filter there would
  // be no marker and the test would have shown nothing.
  ASSERT_TRUE(fs::exists(base / "moved"));
  // The marker now keeps the filter from moving HEAD, so base and HEAD agree for the whole run. A
  // moved base is not a lasting refusal; trying again is enough.
  EXPECT_EQ(outcome(input()), "");
}

// Two validations of the same input on an unchanged repository differ in their token only. The
// untracked z.txt and the python3 command are there so that the excluded list and the flags are
// not compared while empty.
TEST_F(GroupRequestValidation, TokensAreFreshAndEverythingElseRepeats) {
  put_file(root / "z.txt", "new\n");
  Input in = input();
  in.requests[1].commands = {{"python3", "check.py"}};
  g::GroupValidation a = passes(in);
  g::GroupValidation b = passes(in);
  // The shape of a random UUID in lower case: version digit 4 in the third group and one of 8, 9,
  // a or b at the start of the fourth.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a.token, uuid)) << a.token;
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(a.base, std::string(git(root, {"rev-parse", "HEAD"})).substr(0, 40));
  EXPECT_EQ(a.base, b.base);
  EXPECT_EQ(a.excluded, b.excluded);
  // ASSERT, since the lines below index the first flag and passes() returns an empty result after
  // a failure.
  ASSERT_EQ(a.flags.size(), 1u);
  ASSERT_EQ(b.flags.size(), 1u);
  EXPECT_EQ(a.flags[0].code, b.flags[0].code);
  EXPECT_EQ(a.flags[0].message, b.flags[0].message);
}

// Predecessors are walked in list order and each ancestor is added once, after its own ancestors;
// the starting node is left out. For {0, 2} over a chain 0, 1, 2 the walk adds 0, then goes from 2
// to 1, adds 1 and finally 2. With {2, 1} over a shared 0 it gives 0, 2, 1.
TEST(GroupDependencyGraph, AncestorsInPostOrderOrTheRefusal) {
  struct Case {
    const char* name;
    g::Dependencies deps;
    // Kept apart from deps.size() so that a row can claim more nodes than there are lists, as the
    // one with two nodes and a single list does.
    size_t count;
    uint64_t node;
    std::vector<uint64_t> ancestors;
    std::string error;
  };
  const std::string broken = g::kDependencyListBroken;
  // A cycle is reported at the node that is entered a second time, not at the start: from node 2
  // the walk goes 0, 1, 0 and names 任务 1. The list {0, 1, 2} for two nodes also contains the node
  // itself and an unknown one, yet the length is refused first.
  const std::vector<Case> cases = {
      {"no predecessors", {{}, {}}, 2, 1, {}, ""},
      {"a chain", {{}, {0}, {1}}, 3, 2, {0, 1}, ""},
      {"a shared ancestor once", {{}, {0}, {0}, {1, 2}}, 4, 3, {0, 1, 2}, ""},
      {"list order decides", {{}, {0}, {0}, {2, 1}}, 4, 3, {0, 2, 1}, ""},
      {"deep before shallow", {{}, {0}, {1}, {0, 2}}, 4, 3, {0, 1, 2}, ""},
      {"a two-cycle from the first", {{1}, {0}}, 2, 0, {}, "任务 1 存在循环依赖"},
      {"a two-cycle from the second", {{1}, {0}}, 2, 1, {}, "任务 2 存在循环依赖"},
      {"a longer cycle", {{2}, {0}, {1}}, 3, 0, {}, "任务 1 存在循环依赖"},
      {"a cycle below the node", {{1}, {0}, {0}}, 3, 2, {}, "任务 1 存在循环依赖"},
      {"a self-loop", {{}, {1}}, 2, 1, {}, "任务 2 存在循环依赖"},
      {"an unknown predecessor", {{}, {2}}, 2, 1, {}, g::kNoSuchPredecessor},
      {"an unknown node", {{}, {}}, 2, 2, {}, g::kNoSuchPredecessor},
      {"a node without its list", {{}}, 2, 1, {}, g::kNoSuchPredecessor},
      {"a repeated predecessor", {{}, {0, 0}}, 2, 1, {}, broken},
      {"more entries than nodes, checked before they are walked", {{}, {0, 1, 2}}, 2, 1, {}, broken},
      {"a repeated entry deeper down", {{}, {0, 0}, {1}}, 3, 2, {}, broken},
  };
  for (const Case& c : cases) {
    auto got = g::check_dependency_graph(c.deps, c.count, c.node);
    if (c.error.empty()) {
      // ASSERT, because the ancestors are read from the result on the next line and exist only on
      // success.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.ancestors) << c.name;
    } else {
      // An unexpected success turns into "", which never equals the non-empty text expected in
      // this branch.
      EXPECT_EQ(got.ok() ? "" : got.error(), c.error) << c.name;
    }
  }
}

// The comparison works on the path text alone, so none of these paths has to exist. Repeated and
// trailing slashes do not count, but a leading slash does: /p/src and p/src stay apart.
TEST(GroupScopes, OverlapIsAComponentPrefixAfterFullLowerCasing) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  };
  // A plain string prefix is not enough: /p/src/a begins /p/src/ab but is another name, whereas
  // /p/src covers /p/src/app/main.ts. Accents are kept when the case is folded, so ÄRGER matches
  // ärger but not arger.
  const std::vector<Case> cases = {
      {"/p/src", "/p/src", true},
      {"/p/src", "/p/src/app/main.ts", true},
      {"/p/src/app", "/p/src", true},
      {"/p/src/app", "/p/src/application", false},
      {"/p/src/a", "/p/src/ab", false},
      {"/p/src", "/p/src.rs", false},
      {"/p/src/", "/p/src/lib.rs", true},
      {"/p//src", "/p/src/lib.rs", true},
      {"/p/a", "/p/b", false},
      {"/p/src", "p/src", false},
      {"/p/Src", "/p/sRC/x", true},
      {"/p/ÄRGER", "/p/ärger/notiz.md", true},
      {"/p/ДОКИ", "/p/доки/файл", true},
      {"/p/ÄRGER", "/p/arger", false},
      // Full mapping: U+0130 lowers to "i" and a combining dot above, not to a plain "i".
      {"/p/\u0130X", "/p/i\u0307x/y", true},
      {"/p/\u0130X", "/p/ix", false},
      // German sharp s has no single-letter upper case to fold to: not the same as "ss".
      {"/p/STRASSE", "/p/straße", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(g::scopes_overlap(c.a, c.b), c.overlap) << c.a << " / " << c.b;
    // Overlap has to be symmetric, because a caller may pass the wider path on either side. Each
    // row is therefore checked both ways.
    EXPECT_EQ(g::scopes_overlap(c.b, c.a), c.overlap) << c.b << " / " << c.a;
  }
}

TEST(GroupIntegration, TheItemCoversEveryScopeOnceAndChecksTheCombinedTree) {
  // src/ is in both requests and the entries are out of order, so the result shows both the
  // removal of duplicates and the sorting.
  std::vector<d::Request> requests = {request({"src/", "z"}), request({"é/", "src/", "A"})};
  // Model and engine are set on the nodes to show that they do not carry over: the expected item
  // below leaves both at their defaults.
  requests[0].codingModel = "model";
  requests[1].codingEngine = "codex";
  // No integration commands means no item at all, not an item with an empty command list.
  EXPECT_FALSE(g::integration_acceptance_item({}, requests).has_value());

  auto item = g::integration_acceptance_item({{"cargo", "test"}, {"npm", "test"}}, requests);
  ASSERT_TRUE(item.has_value());
  d::Request expected;
  expected.goal = "集成验收";
  expected.scope = {"A", "src/", "z", "é/"};  // by bytes: é is 0xC3 …
  expected.commands = {{"cargo", "test"}, {"npm", "test"}};
  expected.acceptance = {"组合工作树通过全部已确认命令"};
  // Comparing the serialized form covers each field that is stored, including those the test does
  // not set, without needing an equality operator on Request.
  EXPECT_EQ(d::serialize_request(*item), d::serialize_request(expected));

  // Zero nodes must give an empty list; three give the positions 0 to 2, counted from 0 like the
  // dependency lists.
  EXPECT_EQ(g::all_node_positions(0), std::vector<uint64_t>{});
  EXPECT_EQ(g::all_node_positions(3), (std::vector<uint64_t>{0, 1, 2}));
}

TEST(GroupTaskRead, ReadsInsideTheCallersTransaction) {
  // Declared before the store, so it is destroyed after it and the database is closed while the
  // folder is still there.
  TempHome home;
  auto db = d::open_app_delivery_store();
  ASSERT_TRUE(db.ok()) << db.error();
  d::Record r;
  r.task.id = "t1";
  r.task.projectPath = "/p";
  r.task.goal = "目标";
  r.task.stage = d::stage::kWaiting;
  r.request = request({"src/"});
  r.source = "/p";
  r.base = "abc";
  r.group_id = "g1";
  // Writes rows with the store's own insert statement but takes the data as plain text, so a
  // damaged record can be stored. The ASSERTs leave only this lambda, not the test.
  auto insert = [&](const std::string& id, const std::string& key, const std::string& data) {
    auto stmt = db->prepare(d::kInsertTaskIfNewSql);
    ASSERT_TRUE(stmt.ok());
    stmt->bind(1, id).bind(2, "/p").bind(3, key).bind(4, data);
    ASSERT_TRUE(stmt->run().ok());
  };
  insert("t1", "k1", d::serialize_delivery_record(r).value());
  // Valid JSON of the wrong shape: task is a number where an object is expected. The row is found,
  // and only decoding it fails.
  insert("bad", "k2", "{\"task\":1}");

  // SQLite refuses a second BEGIN on a connection that already has a transaction open. The reads
  // below would fail if read_delivery_task started one of its own.
  auto tx = quelt_lib::core::sqlite::Transaction::begin(*db);
  ASSERT_TRUE(tx.ok()) << tx.error();
  auto got = g::read_delivery_task(*db, "t1");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(d::serialize_delivery_record(*got).value(), d::serialize_delivery_record(r).value());
  auto missing = g::read_delivery_task(*db, "none");
  // A missing row is an error, not an empty record, and its text has the general prefix in front
  // of the reason.
  EXPECT_EQ(missing.ok() ? "" : missing.error(), std::string(d::kCannotReadTask) + d::kNoSuchTask);
  auto damaged = g::read_delivery_task(*db, "bad");
  ASSERT_FALSE(damaged.ok());
  // A row that cannot be decoded gives the decoder's error as it is, without the prefix used for a
  // missing row.
  EXPECT_EQ(damaged.error(), d::deserialize_delivery_record("{\"task\":1}").error());
}

}  // namespace
}  // namespace quelt_test
