// A delivery request's validation at and beyond each limit, its order, the allowed paths, the
// bridge's command lists and the base check.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/json.hpp"
#include "core/project_path.hpp"
#include "engineering/common/git_text.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/delivery/validation.hpp"
#include "engineering/git_repo.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace d = quelt_lib::engineering::delivery;
namespace fs = std::filesystem;

// Lets one text be long in bytes and short in characters, so a byte limit and a character limit
// are reached at different lengths: 683 copies are 2049 bytes but 683 characters.
const std::string kHan = "汉";  // 3 bytes, 1 character

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Goal "g", scope "src/" (4 characters), one command cargo test (5+1 + 4+1): 16 characters in all.
d::Request base_request() {
  // Valid as it stands, so a case that edits one field is refused on account of that field alone.
  d::Request q;
  q.goal = "g";
  q.scope = {"src/"};
  q.commands = {{"cargo", "test"}};
  return q;
}

// One row of a table: `edit` changes a fresh base request, and `expected` is the whole refusal
// text, compared exactly.
struct Case {
  const char* name;
  std::function<void(d::Request&)> edit;
  std::string expected;  // "" passes
};

// Gives validation a real folder to look at, since the path rules depend on what exists below
// `root`, and an engine lookup that needs no installed program.
class DeliveryValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the parent is made canonical because `proj` does not exist yet and `fs::canonical`
    // throws on a missing path. Links in the temporary path itself are resolved here, so they
    // cannot enter the path comparisons.
    root = fs::canonical(dir.path()) / "proj";
    fs::create_directories(root / "src");
    // A plain file beside the folder `src`, so a wrong trailing slash can be tried in both
    // directions.
    put_file(root / "lib", "a file\n");
  }

  // Answers for `claude` as if it were not installed and makes up a path for other names. The
  // lambda holds `this`, so it must not outlive the fixture.
  d::EngineResolver resolver() {
    return [this](std::string_view engine) -> quelt_lib::core::Result<std::string> {
      asked.emplace_back(engine);
      if (engine == "claude") return quelt_lib::core::fail("未检测到 Claude Code CLI，请先安装或在设置中指定完整路径。");
      return std::string("/usr/bin/") + std::string(engine);
    };
  }

  // Validates each case on its own copy of the base request, so edits do not add up. EXPECT lets
  // the rest of the table run after a mismatch, and `asked` keeps growing over the whole table.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      d::Request q = base_request();
      c.edit(q);
      quelt_lib::core::Status got = d::validate_delivery_request(q, root, resolver());
      EXPECT_EQ(got.ok() ? "" : got.error(), c.expected) << c.name;
    }
  }

  TempDir dir;
  fs::path root;
  // Engine names in the order the resolver received them, as validation passed them on.
  std::vector<std::string> asked;
};

TEST_F(DeliveryValidation, GoalScopeAndCommandLimits) {
  // The refusals in this table share one text, so the text cannot tell which limit acted. That is
  // shown by breaking a single limit per case and by the neighbouring case just inside it: 20
  // commands pass, 21 do not.
  const std::string check = d::kCheckGoalScopeCommands;
  run({
      {"the base request", [](d::Request&) {}, ""},
      {"goal of blanks", [](d::Request& q) { q.goal = " \t\u3000"; }, check},
      // 10922 characters of 3 bytes and two of one: 32768 bytes, far under the character total.
      {"goal of 32768 bytes", [](d::Request& q) { q.goal = repeat(kHan, 10922) + "ab"; }, ""},
      {"goal of 32769 bytes", [](d::Request& q) { q.goal = repeat(kHan, 10923); }, check},
      {"no scope", [](d::Request& q) { q.scope.clear(); }, check},
      {"256 scope entries",
       [](d::Request& q) {
         // The base scope goes first; with `src/` left in, the loop would end at 257 entries.
         q.scope.clear();
         // The names n0 to n255 come to 914 characters, far below the total limit, so only the
         // entry count is at its edge. The next case repeats one name 257 times and is still
         // refused: repeats count as entries.
         for (int i = 0; i < 256; ++i) q.scope.push_back("n" + std::to_string(i));
       },
       ""},
      {"257 scope entries", [](d::Request& q) { q.scope.assign(257, "n"); }, check},
      {"scope entry of 4096 bytes", [](d::Request& q) { q.scope = {repeat("a/", 2048)}; }, ""},
      {"scope entry of 4097 bytes", [](d::Request& q) { q.scope = {repeat("a/", 2048) + "b"}; }, check},
      {"scope entry with NUL", [](d::Request& q) { q.scope = {std::string("a\0b", 3)}; }, check},
      {"no command", [](d::Request& q) { q.commands.clear(); }, check},
      {"20 commands", [](d::Request& q) { q.commands.assign(20, {"cargo", "test"}); }, ""},
      {"21 commands", [](d::Request& q) { q.commands.assign(21, {"cargo", "test"}); }, check},
      {"an empty command", [](d::Request& q) { q.commands.push_back({}); }, check},
      {"a blank program", [](d::Request& q) { q.commands = {{" \u00a0", "x"}}; }, check},
      {"64 arguments", [](d::Request& q) { q.commands = {std::vector<std::string>(64, "a")}; }, ""},
      {"65 arguments", [](d::Request& q) { q.commands = {std::vector<std::string>(65, "a")}; }, check},
      {"argument of 4096 bytes", [](d::Request& q) { q.commands = {{"x", std::string(4096, 'a')}}; }, ""},
      {"argument of 4097 bytes", [](d::Request& q) { q.commands = {{"x", std::string(4097, 'a')}}; }, check},
      {"argument with NUL", [](d::Request& q) { q.commands = {{"x", std::string("a\0", 2)}}; }, check},
  });
}

TEST_F(DeliveryValidation, AcceptanceItemsCountBytesAndTheTotalCountsCharacters) {
  const std::string acc = d::kAcceptanceLimits;
  // Three measures meet here: at most 50 items, at most 2048 bytes in one item, and at most 12000
  // characters over goal, scope, commands and acceptance together.
  const std::string total = d::kTotalTooLong;
  run({
      {"50 items", [](d::Request& q) { q.acceptance.assign(50, "ok"); }, ""},
      {"51 items", [](d::Request& q) { q.acceptance.assign(51, "ok"); }, acc},
      {"a blank item", [](d::Request& q) { q.acceptance = {"ok", "\u2028 "}; }, acc},
      {"an item with NUL", [](d::Request& q) { q.acceptance = {std::string("a\0", 2)}; }, acc},
      {"682 characters and 2 bytes: 2048 bytes", [](d::Request& q) { q.acceptance = {repeat(kHan, 682) + "ab"}; }, ""},
      {"683 characters: 2049 bytes", [](d::Request& q) { q.acceptance = {repeat(kHan, 683)}; }, acc},
      // 15 characters besides the goal; each command argument counts one more.
      {"total of 12000", [](d::Request& q) { q.goal = std::string(11985, 'g'); }, ""},
      {"total of 12001", [](d::Request& q) { q.goal = std::string(11986, 'g'); }, total},
      // 9000 + 3 * 682 + 939 + 15 characters in more than 34000 bytes.
      {"total of 12000 in characters of 3 bytes",
       [](d::Request& q) {
         // No byte limit gets in the way: the goal is 27000 bytes against 32768, and each long
         // item 682 * 3 = 2046 bytes against 2048. Were the total counted in bytes, this case
         // would be refused.
         q.goal = repeat(kHan, 9000);
         q.acceptance = {repeat(kHan, 682), repeat(kHan, 682), repeat(kHan, 682), std::string(939, 'a')};
       },
       ""},
      {"a total of 12001 through an acceptance item",
       [](d::Request& q) {
         q.goal = repeat(kHan, 9000);
         // One more `a` than the case before: 9000 + 2046 + 940 + 15 = 12001.
         q.acceptance = {repeat(kHan, 682), repeat(kHan, 682), repeat(kHan, 682), std::string(940, 'a')};
       },
       total},
      {"acceptance is checked before the total",
       [](d::Request& q) {
         // Breaks two rules at once: 11990 + 15 + 51 * 2 = 12107 characters, and 51 items. The
         // text that comes back shows which check runs first.
         q.goal = std::string(11990, 'g');
         q.acceptance.assign(51, "ok");
       },
       acc},
      {"the goal before acceptance",
       [](d::Request& q) {
         // The empty goal and the 51 items have different refusals, so the result fixes their
         // order.
         q.goal = "";
         q.acceptance.assign(51, "ok");
       },
       d::kCheckGoalScopeCommands},
  });
}

TEST_F(DeliveryValidation, ModelNamesAndEngines) {
  // The coding and review models and their fallbacks share this text; the session model has its
  // own. The session model may be empty and hold inner blanks, the other names may not. A model
  // left unset, as in the base request, passes, which an empty one does not.
  const std::string model = d::kBadModelName;
  const std::string session = d::kBadSessionModel;
  run({
      {"an empty session model", [](d::Request& q) { q.sessionModel = ""; }, ""},
      {"a session model with blanks", [](d::Request& q) { q.sessionModel = "Claude Opus 4"; }, ""},
      {"a session model of 128 bytes", [](d::Request& q) { q.sessionModel = std::string(128, 'm'); }, ""},
      {"a session model of 129 bytes", [](d::Request& q) { q.sessionModel = std::string(129, 'm'); }, session},
      {"a session model with DEL", [](d::Request& q) { q.sessionModel = "m\x7f"; }, session},
      {"a session model with a C1 control", [](d::Request& q) { q.sessionModel = "m\u0085"; }, session},
      {"a model of 128 bytes", [](d::Request& q) { q.codingModel = std::string(128, 'm'); }, ""},
      {"a model of 129 bytes", [](d::Request& q) { q.reviewModel = std::string(129, 'm'); }, model},
      {"an empty model", [](d::Request& q) { q.codingFallbackModel = ""; }, model},
      {"a leading blank", [](d::Request& q) { q.reviewFallbackModel = " m"; }, model},
      {"an inner blank", [](d::Request& q) { q.codingModel = "a b"; }, model},
      {"an ideographic space", [](d::Request& q) { q.codingModel = "a\u3000b"; }, model},
      {"a leading minus", [](d::Request& q) { q.reviewModel = "-m"; }, model},
      {"the session model before the others",
       [](d::Request& q) {
         // Both names are wrong, and only the session model's refusal comes back.
         q.sessionModel = std::string(129, 'm');
         q.codingModel = "-m";
       },
       session},
      {"agy", [](d::Request& q) { q.codingEngine = "agy"; }, ""},
      {"blank engines", [](d::Request& q) { q.codingEngine = q.reviewEngine = "  "; }, ""},
      {"codex in blanks", [](d::Request& q) { q.codingEngine = " codex "; }, ""},
      {"Codex", [](d::Request& q) { q.codingEngine = "Codex"; }, "不支持的编码引擎：Codex（仅支持 agy、codex 或 claude）"},
      {"an unknown reviewer", [](d::Request& q) { q.reviewEngine = " gpt "; }, "不支持的审核引擎：gpt（仅支持 agy、codex 或 claude）"},
      {"a reviewer not installed", [](d::Request& q) { q.reviewEngine = "claude"; },
       "未检测到 Claude Code CLI，请先安装或在设置中指定完整路径。"},
      {"models before engines",
       [](d::Request& q) {
         // The engine is unknown and the model empty; the model's text shows that names are
         // checked before engines.
         q.codingEngine = "x";
         q.codingModel = "";
       },
       model},
      {"engines before paths",
       [](d::Request& q) {
         // `/abs` alone would be refused as not relative, so the engine's text shows that paths
         // come later.
         q.codingEngine = "x";
         q.scope = {"/abs"};
       },
       "不支持的编码引擎：x（仅支持 agy、codex 或 claude）"},
  });
  // Over the whole table the resolver was asked twice. ` codex ` arrived without its blanks; `agy`
  // and blank engines passed without a lookup, and unsupported names such as `Codex` were refused
  // before one.
  EXPECT_EQ(asked, (std::vector<std::string>{"codex", "claude"}));
}

TEST_F(DeliveryValidation, AllowedPaths) {
  fs::create_directories(dir.path() / "outside");
  // The link points to a folder inside the root and is refused all the same: the rule is about
  // passing through a link, not about where it leads.
  fs::create_directory_symlink(root / "src", root / "alias");
  // A trailing slash marks a folder. An existing entry must agree with it, while a missing one is
  // accepted in either form. The refusal quotes the entry as typed, blanks included. Git metadata
  // is matched by whole component and without regard to case: `sub/.GIT/hooks` is refused,
  // `.github/` is not.
  run({
      {"a folder still to be created", [](d::Request& q) { q.scope = {"newdir/"}; }, ""},
      {"a file still to be created", [](d::Request& q) { q.scope = {"src/new.rs"}; }, ""},
      {"a file named as a folder", [](d::Request& q) { q.scope = {" lib/ "}; }, "请用末尾斜杠区分目录： lib/ "},
      {"a folder named as a file", [](d::Request& q) { q.scope = {"src"}; }, "请用末尾斜杠区分目录：src"},
      {"a leading ./", [](d::Request& q) { q.scope = {"./src/a.rs"}; }, quelt_lib::core::kPathInvalidComponent},
      {"../x", [](d::Request& q) { q.scope = {"../x"}; }, quelt_lib::core::kPathInvalidComponent},
      {"src/../x", [](d::Request& q) { q.scope = {"src/../x"}; }, quelt_lib::core::kPathInvalidComponent},
      {"/abs/path", [](d::Request& q) { q.scope = {"/abs/path"}; }, d::kScopeMustBeRelative},
      {"an absolute path inside the root", [this](d::Request& q) { q.scope = {(root / "src/").string()}; },
       d::kScopeMustBeRelative},
      {"src/./a.rs", [](d::Request& q) { q.scope = {"src/./a.rs"}; }, ""},
      {".git/config", [](d::Request& q) { q.scope = {".git/config"}; }, quelt_lib::core::kPathGitMetadata},
      {"sub/.GIT/hooks", [](d::Request& q) { q.scope = {"sub/.GIT/hooks"}; }, quelt_lib::core::kPathGitMetadata},
      {".github/workflows/ci.yml", [](d::Request& q) { q.scope = {".github/workflows/ci.yml"}; }, ""},
      {"through a link to a folder inside", [](d::Request& q) { q.scope = {"alias/a.rs"}; }, quelt_lib::core::kPathThroughLink},
      {"the first refusal decides", [](d::Request& q) { q.scope = {"src/", "../x", "/abs"}; }, quelt_lib::core::kPathInvalidComponent},
  });

  // The same rules called directly, to see the paths they produce. Blanks around an entry and an
  // inner `.` disappear, and the results keep the order of the entries.
  auto paths = d::validate_allowed_paths(root, {" src/./a.rs ", "src/", "newdir/"});
  ASSERT_TRUE(paths.ok()) << paths.error();
  // Must stop the test on a mismatch, because the lines below index three elements.
  ASSERT_EQ(paths->size(), 3u);
  EXPECT_EQ((*paths)[0].path, root / "src" / "a.rs");
  EXPECT_FALSE((*paths)[0].is_dir);
  // The slash lives on only in `is_dir`. Left on the path it would break this comparison, since
  // `src/` and `src` are different values to `fs::path`.
  EXPECT_EQ((*paths)[1].path, root / "src");
  EXPECT_TRUE((*paths)[1].is_dir);
  EXPECT_EQ((*paths)[2].path, root / "newdir");
  EXPECT_TRUE((*paths)[2].is_dir);
}

// Parsing looks at types only, element by element from the front. An empty inner list is therefore
// accepted here and refused later by request validation.
TEST(DeliveryCommandLists, TheFirstElementOfAWrongTypeDecides) {
  struct ListCase {
    const char* json;
    std::string expected;  // "=<count>" or the refusal
  };
  // The two mixed lists hold both faults in opposite order, and each returns the refusal of the
  // fault that comes first.
  const ListCase cases[] = {
      {R"([])", "=0"},
      {R"([["cargo","test"],[]])", "=2"},
      {R"(["cargo test"])", d::kCommandsNotLists},
      {R"([["cargo",1]])", d::kArgumentNotText},
      {R"([["cargo",null],"x"])", d::kArgumentNotText},
      {R"(["x",["cargo",1]])", d::kCommandsNotLists},
      {R"({"a":1})", d::kCommandsNotLists},
  };
  for (const ListCase& c : cases) {
    auto value = quelt_lib::core::json::parse(c.json);
    ASSERT_TRUE(value.ok());
    auto got = d::parse_command_lists(*value);
    // A leading `=` marks a list that parses: for `=2` the size, written as text, must equal `2`.
    if (c.expected.starts_with("=")) {
      ASSERT_TRUE(got.ok()) << c.json << ": " << got.error();
      EXPECT_EQ(std::to_string(got->size()), c.expected.substr(1)) << c.json;
    } else {
      ASSERT_FALSE(got.ok()) << c.json;
      EXPECT_EQ(got.error(), c.expected) << c.json;
    }
  }
  // Blanks inside an argument belong to it: ` lint ` comes back untrimmed.
  auto lists = d::parse_command_lists(*quelt_lib::core::json::parse(R"([["npm","run"," lint "]])"));
  EXPECT_EQ(*lists, (std::vector<std::vector<std::string>>{{"npm", "run", " lint "}}));
}

TEST(DeliverySourceBase, HeadIsReturnedAndAMovedBaseRefused) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  init_repo(repo);
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  // `git_text` hands over Git's output as it is, so the line break after the commit id is still
  // there.
  auto raw = d::git_text(repo, {"rev-parse", "HEAD"});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, head);  // not trimmed
  // Drops that line break, because the base check works with the bare id.
  const std::string commit = head.substr(0, head.size() - 1);

  // Without an expected base there is nothing to compare, and the current HEAD is returned.
  auto current = d::check_source_base(repo, std::nullopt);
  ASSERT_TRUE(current.ok()) << current.error();
  EXPECT_EQ(*current, commit);
  EXPECT_TRUE(d::check_source_base(repo, commit).ok());
  // Git would accept the first 12 digits as a name for the same commit, but the check compares
  // whole ids, so a shortened one counts as moved.
  auto stale = d::check_source_base(repo, commit.substr(0, 12));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), d::kBaseMoved);

  fs::create_directories(dir.path() / "plain");
  auto outside = d::check_source_base(dir.path() / "plain", std::nullopt);
  ASSERT_FALSE(outside.ok());
  // Only the opening words are compared; what follows is detail about the failure.
  EXPECT_TRUE(outside.error().starts_with("Git 无法读取工作树：")) << outside.error();

  // The byte 0xff cannot occur in UTF-8. It stands after `o` and `k`, at offset 2, which is the
  // index the error has to name.
  put_file(repo / "bin.txt", "ok\xff\n");
  git(repo, {"add", "bin.txt"});
  // The commit is needed because `show HEAD:bin.txt` reads the committed blob, not the working
  // file.
  git(repo, {"commit", "-q", "-m", "bytes"});
  auto bad = d::git_text(repo, {"show", "HEAD:bin.txt"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("index 2"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace quelt_test
