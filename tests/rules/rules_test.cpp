// The rule library on the configuration, the project's rule files and AGENTS.md.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "core/json.hpp"
#include "rules/agents_md.hpp"
#include "rules/rule_files.hpp"
#include "rules/rule_library.hpp"
#include "rules/rules_commands.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "support/command_body.hpp"
#include "support/config_files.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::rules {
namespace {

namespace fs = std::filesystem;
using core::json::ordered_json;
using quelt_test::file_text;
using quelt_test::put_file;

// Checks the rule library from its text helpers up to its commands. The first tests are tables
// over slugs, quoting, rendering and front matter parsing, and touch no files. The ProjectRules
// fixture then calls commands by name with JSON arguments and compares the answer text and the
// files below a temporary home. RuleLibrary extends it for commands that edit the saved
// configuration, so its tests look at the returned config, at the file on disk and at the state in
// memory, which can differ after a failed save.
TEST(RuleSlug, KeepsLettersAndNumbersOfAnyScript) {
  const struct {
    const char* name;
    const char* slug;
  } cases[] = {
      {"My Rule #1", "My-Rule-1"}, {"代码 规范", "代码-规范"}, {"--a__b--", "a-b"}, {"!!! ...", "rule"},
      {"", "rule"},                {"Café²", "Café²"},      {"a.b", "a-b"},
  };
  // A run of other characters becomes one dash and dashes at the ends go: in "My Rule #1" the
  // space and the # together give a single dash. Underscores and dots count as separators too,
  // while ² counts as a number and stays. A name with nothing left falls back to "rule", so a file
  // name is never empty.
  for (const auto& c : cases) EXPECT_EQ(rule_slug_of(c.name), c.slug) << c.name;
}

// Text is trimmed first and stays plain unless YAML would read it differently. A colon matters
// with a space after it, so "key: value" is quoted and "a:b" is not. Empty text needs quotes
// because a bare empty value is null in YAML. Inside the quotes a backslash and a double quote
// each get a backslash in front.
TEST(RuleYamlQuote, PlainOnlyWhenYamlReadsItBackUnchanged) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  plain words  ", "plain words"},
      {"一句普通的中文说明", "一句普通的中文说明"},
      {"key: value", "\"key: value\""},
      {"- item", "\"- item\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b \"c\"", "\"a\\\\b \\\"c\\\"\""},
      {"src/**/*.ts", "\"src/**/*.ts\""},
      {"a #b", "\"a #b\""},
      {"@x", "\"@x\""},
      {"", "\"\""},
      {"a:b", "a:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_yaml_quote(c.in), c.out) << c.in;
}

RuleItem rule(std::string name, std::string content, std::string trigger = "always_on", std::string description = "",
              std::string globs = "") {
  RuleItem r;
  // Must come before the move on the next line, which leaves the parameter without a reliable
  // value. The commands below look rules up by this id, for example "id-Lint Rule".
  r.id = "id-" + name;
  r.name = std::move(name);
  r.content = std::move(content);
  r.trigger = std::move(trigger);
  r.description = std::move(description);
  r.globs = std::move(globs);
  return r;
}

// Each item is rendered, compared byte for byte, then parsed again, so writer and reader are held
// to the same format. The last four columns are the exact text and what the reader must return for
// it.
TEST(RuleFileText, ByteExactFormsAndWhatTheReaderGetsBack) {
  const struct {
    const char* what;
    RuleItem item;
    const char* text;
    const char* trigger;
    const char* description;
    const char* globs;
  } cases[] = {
      {"glob with patterns", rule("TS", "\n body \n", "glob", "TypeScript files", "src/*.ts, *.tsx"),
       "---\ntrigger: glob\ndescription: TypeScript files\nglobs:\n  - \"src/*.ts\"\n  - \"*.tsx\"\n---\n\nbody\n",
       "glob", "TypeScript files", "src/*.ts, *.tsx"},
      {"model decision takes the name", rule("Name\nTwo", "b", "model_decision"),
       "---\ntrigger: model_decision\ndescription: Name Two\n---\n\nb\n", "model_decision", "Name Two", ""},
      {"always on without description", rule("x", "b"), "---\ntrigger: always_on\n---\n\nb\n", "always_on", "", ""},
      {"an unknown trigger", rule("x", "b", "Glob"), "---\ntrigger: always_on\n---\n\nb\n", "always_on", "", ""},
      {"a quoted description keeps its escapes", rule("x", "b", "manual", "say: \"hi\""),
       "---\ntrigger: manual\ndescription: \"say: \\\"hi\\\"\"\n---\n\nb\n", "manual", "say: \\\"hi\\", ""},
  };
  for (const auto& c : cases) {
    core::Result<std::string> text = rule_file_text(c.item);
    ASSERT_TRUE(text) << c.what << ": " << text.error();
    EXPECT_EQ(*text, c.text) << c.what;
    const RuleFile back = parse_rule_front_matter(*text);
    EXPECT_EQ(back.trigger, c.trigger) << c.what;
    EXPECT_EQ(back.description, c.description) << c.what;
    EXPECT_EQ(back.globs, c.globs) << c.what;
  }
  // Content that starts with its own front matter once trimmed is written as it is, with one final
  // newline. The item's trigger, always_on by default here, is not added, so the manual in the
  // content stands.
  core::Result<std::string> own = rule_file_text(rule("x", "  ---\ntrigger: manual\n---\nmine  "));
  EXPECT_EQ(*own, "---\ntrigger: manual\n---\nmine\n");
}

TEST(RuleFileText, RefusesGlobsThatWouldAddFrontMatterLines) {
  // A line break in the globs would end the list item and let the rest be read as another key,
  // here a second trigger. A carriage return and other control characters are refused on the same
  // terms.
  for (const char* globs : {"a,\nb\ntrigger: manual", "*.ts\rtrigger: manual", "x\x01y"}) {
    core::Result<std::string> text = rule_file_text(rule("Bad", "b", "glob", "", globs));
    ASSERT_FALSE(text) << globs;
    EXPECT_EQ(text.error(), "规则「Bad」的 globs 含有换行或控制字符，已拒绝写入");
  }
}

// People edit these files by hand, so the reader falls back to defaults instead of failing: it
// returns a plain RuleFile, not a Result.
TEST(RuleFrontMatter, LenientReaderCases) {
  const struct {
    const char* what;
    const char* text;
    const char* trigger;
    const char* globs;
    const char* body;
  } cases[] = {
      {"inline list with quotes", "---\nglobs: [\"a\", 'b']\n---\nB", "always_on", "a, b", "B"},
      {"block list", "---\r\nglobs:\r\n  - a\r\n  - 'b'\r\n  not an item\r\ntrigger: glob\r\n---\r\n\r\nB\r\n", "glob",
       "a, b", "B\r\n"},
      {"no closing line", "---\ntrigger: glob\nbody", "always_on", "", "---\ntrigger: glob\nbody"},
      {"no front matter", "plain", "always_on", "", "plain"},
      {"comments and an empty trigger", "---\n# trigger: glob\ntrigger:\n---\nB", "always_on", "", "B"},
  };
  // Without a closing line the whole text is body, and the trigger seen in it does not count. In
  // the block list a line without a dash is skipped and the trigger after it is still read. Front
  // matter may use CRLF, the blank line after it is dropped, and the body keeps its own line ends.
  // A commented key is ignored and an empty trigger means always_on.
  for (const auto& c : cases) {
    const RuleFile f = parse_rule_front_matter(c.text);
    EXPECT_EQ(f.trigger, c.trigger) << c.what;
    EXPECT_EQ(f.globs, c.globs) << c.what;
    EXPECT_EQ(f.body, c.body) << c.what;
  }
}

// Fixture for commands on one project folder. It does not create that folder, so a test starts
// with no rule files and no AGENTS.md.
class ProjectRules : public ::testing::Test {
 protected:
  ProjectRules() {
    install_rules_commands();
    state_ = std::make_shared<AppState>(default_config());
    // The commands find the configuration through this registry. Keeping the same pointer in
    // state_ lets a test put rules in directly and look at memory after a command.
    registry_.manage(state_);
  }
  fs::path project() const { return home_.root() / "proj"; }
  // Whether a rule is on is decided by which of these two folders holds its file; switching moves
  // the file and leaves its text alone.
  fs::path enabled(const std::string& slug) const { return project() / ".agents/rules" / (slug + ".md"); }
  fs::path disabled(const std::string& slug) const { return project() / ".agents/rules/.disabled" / (slug + ".md"); }
  // Returns the answer as JSON text, or "error: " and the message. A command without a result
  // therefore gives "null", and a string result keeps its quotes.
  std::string answer(const std::string& name, const ordered_json& args) {
    return quelt_test::answer_text(quelt_test::call_body(name, args.dump(), registry_));
  }
  // Takes its argument by value so that the project path can be added to a temporary list of
  // further arguments.
  ordered_json p(ordered_json more = ordered_json::object()) {
    more["projectPath"] = project().string();
    return more;
  }

  // Declared first so that it is destroyed last, after the registry and the state that were used
  // inside it.
  quelt_test::TempHome home_;
  std::shared_ptr<AppState> state_;
  StateRegistry registry_;
};

TEST_F(ProjectRules, ListingScansBothFoldersAndSkipsWhatIsNotARuleFile) {
  put_file(enabled("a"), "---\ntrigger: manual\n---\nA");
  // The same slug in both folders is listed once, as enabled, with the trigger of the enabled
  // file.
  put_file(disabled("a"), "hidden by the enabled one");
  put_file(disabled("b"), "B");
  // The listed slug is the file name without .md. It does not pass through rule_slug_of, which
  // would turn a.b into a-b.
  put_file(enabled("a.b"), "dots stay");
  // This entry and the next three must stay out of the list: another extension, the extension in
  // capitals, nothing before the extension, and a folder with a matching name.
  put_file(project() / ".agents/rules/c.txt", "");
  put_file(project() / ".agents/rules/D.MD", "");
  put_file(project() / ".agents/rules/.md", "");
  fs::create_directories(project() / ".agents/rules/dir.md");
  EXPECT_EQ(answer("list_injected_rules", p()),
            R"([{"slug":"a","enabled":true,"trigger":"manual","description":"","globs":""},)"
            R"({"slug":"a.b","enabled":true,"trigger":"always_on","description":"","globs":""},)"
            R"({"slug":"b","enabled":false,"trigger":"always_on","description":"","globs":""}])");
  // Reading looks into the disabled folder too, and a slug with no file gives empty text, not an
  // error.
  EXPECT_EQ(answer("read_injected_rule", p({{"slug", "b"}})), "\"B\"");
  EXPECT_EQ(answer("read_injected_rule", p({{"slug", "none"}})), "\"\"");
}

TEST_F(ProjectRules, InjectSwitchAndRemove) {
  {
    // The block ends the lock before the first command. A std::mutex cannot be taken twice by one
    // thread, so a command that locks the config would hang under it.
    std::lock_guard<std::mutex> lock(state_->config.mu);
    state_->config.value.rules.push_back(rule("Lint Rule", " keep it tidy "));
    // Put straight into the configuration so that injection itself has to meet globs with a line
    // break.
    state_->config.value.rules.push_back(rule("Bad", "b", "glob", "", "a\nb"));
  }
  // An older, switched-off copy. Injection must remove it, or the slug would have a file in both
  // folders.
  put_file(disabled("Lint-Rule"), "old");
  // The answer is the slug made from the rule's name, not from its id; the page needs it for the
  // later calls.
  EXPECT_EQ(answer("inject_rule", p({{"ruleId", "id-Lint Rule"}})), "\"Lint-Rule\"");
  EXPECT_EQ(file_text(enabled("Lint-Rule")), "---\ntrigger: always_on\n---\n\nkeep it tidy\n");
  EXPECT_FALSE(fs::exists(disabled("Lint-Rule"))) << "injecting again switches the rule on";
  // The front matter and the final newline belong to the file format, so neither is part of what
  // is read back.
  EXPECT_EQ(answer("read_injected_rule", p({{"slug", "Lint-Rule"}})), "\"keep it tidy\"");

  EXPECT_EQ(answer("set_rule_enabled", p({{"slug", "Lint-Rule"}, {"enabled", false}})), "null");
  // Switching off twice is no error, and the second call must not lose the file that already lies
  // in the disabled folder.
  EXPECT_EQ(answer("set_rule_enabled", p({{"slug", "Lint-Rule"}, {"enabled", false}})), "null");
  EXPECT_TRUE(fs::exists(disabled("Lint-Rule")));
  EXPECT_FALSE(fs::exists(enabled("Lint-Rule")));
  EXPECT_EQ(answer("set_rule_enabled", p({{"slug", "ghost"}, {"enabled", true}})), "null");
  // The rule is off at this point, so removal has to look in the disabled folder as well.
  EXPECT_EQ(answer("remove_injected_rule", p({{"slug", "Lint-Rule"}})), "null");
  EXPECT_FALSE(fs::exists(disabled("Lint-Rule")));
  EXPECT_EQ(answer("remove_injected_rule", p({{"slug", "ghost"}})), "null");

  EXPECT_EQ(answer("inject_rule", p({{"ruleId", "nope"}})), "error: 规则不存在");
  EXPECT_EQ(answer("inject_rule", p({{"ruleId", "id-Bad"}})), "error: 规则「Bad」的 globs 含有换行或控制字符，已拒绝写入");
  // The globs are checked while the text is built, so a refusal leaves no partly written file.
  EXPECT_FALSE(fs::exists(enabled("Bad")));
}

TEST_F(ProjectRules, ASlugWithASlashTouchesNothing) {
  // These two files lie where "../../secret" and "../secret" lead from the rules folder. Without
  // the slash check they would be read, moved or deleted.
  put_file(project() / "secret.md", "outside");
  put_file(project() / ".agents/secret.md", "outside");
  for (const char* slug : {"../secret", "../../secret", "a/b"}) {
    const std::string refused = "error: 规则标识不能包含斜杠";
    EXPECT_EQ(answer("read_injected_rule", p({{"slug", slug}})), refused) << slug;
    EXPECT_EQ(answer("set_rule_enabled", p({{"slug", slug}, {"enabled", false}})), refused) << slug;
    EXPECT_EQ(answer("remove_injected_rule", p({{"slug", slug}})), refused) << slug;
  }
  EXPECT_EQ(file_text(project() / ".agents/secret.md"), "outside");
  EXPECT_EQ(file_text(project() / "secret.md"), "outside");
  // The refusal comes before any folder is made for the switched-off rule.
  EXPECT_FALSE(fs::exists(project() / ".agents/rules/.disabled"));
}

TEST_F(ProjectRules, AgentsMdRoundTripsAndRefusesWhatItCannotShow) {
  EXPECT_EQ(answer("read_agentsmd", p()), "\"\"");
  // Spaces at both ends and the missing final newline are there to show that the text is stored as
  // given, unlike rule content, which is trimmed.
  const std::string text = "  # 说明\n\nno final newline ";
  EXPECT_EQ(answer("write_agentsmd", p({{"content", text}})), "null");
  EXPECT_EQ(file_text(project() / "AGENTS.md"), text);
  EXPECT_EQ(answer("read_agentsmd", p()), ordered_json(text).dump());
  EXPECT_EQ(answer("write_agentsmd", p({{"content", ""}})), "null");
  // Saving empty text leaves an empty file behind; it does not delete AGENTS.md.
  EXPECT_TRUE(fs::exists(project() / "AGENTS.md"));
  EXPECT_EQ(answer("write_agentsmd", {{"projectPath", (home_.root() / "new/deep").string()}, {"content", "x"}}), "null");
  EXPECT_EQ(file_text(home_.root() / "new/deep/AGENTS.md"), "x");

  // The tests compare this beginning alone, because the text after it depends on the cause.
  const std::string prefix = "读取 " + (project() / "AGENTS.md").string() + " 失败（为保护已有配置已中止）: ";
  // These two bytes are not valid UTF-8. Returning them as changed text would let the next save
  // overwrite the user's file with it.
  put_file(project() / "AGENTS.md", "\xff\xfe");
  core::Result<std::string> notUtf8 = read_agentsmd(project());
  ASSERT_FALSE(notUtf8);
  EXPECT_EQ(notUtf8.error().rfind(prefix, 0), 0u) << notUtf8.error();
  for (const quelt_test::Unreadable& kind : quelt_test::unreadable_kinds()) {
    kind.make(project() / "AGENTS.md");
    core::Result<std::string> read = read_agentsmd(project());
    ASSERT_FALSE(read) << kind.name;
    EXPECT_EQ(read.error().rfind(prefix, 0), 0u) << read.error();
  }
  // The page offers no save then; a save that came anyway does not take a folder's place.
  quelt_test::unreadable_kinds()[0].make(project() / "AGENTS.md");
  const std::string before = quelt_test::snapshot(project() / "AGENTS.md");
  EXPECT_FALSE(write_agentsmd(project(), "new"));
  EXPECT_EQ(quelt_test::snapshot(project() / "AGENTS.md"), before);
}

class RuleLibrary : public ProjectRules {
 protected:
  // Error text is not JSON and parsing it would throw, so it is returned as a JSON string. Callers
  // can then compare a result with a config or with a message.
  ordered_json library(const std::string& name, const ordered_json& args) {
    const std::string a = answer(name, args);
    if (a.rfind("error: ", 0) == 0) return a;
    return ordered_json::parse(a);
  }
  // Keeps the list's order, which is what most callers compare.
  std::vector<std::string> ids(const ordered_json& config, const char* list) {
    std::vector<std::string> out;
    for (const auto& r : config[list]) out.push_back(r["id"]);
    return out;
  }
};

TEST_F(RuleLibrary, RulesKeepTheirPlaceAndCategoriesTheirOrder) {
  library("save_rule", {{"item", {{"id", "r1"}, {"name", "One"}, {"content", "c"}, {"updatedAt", 5}}}});
  library("save_rule", {{"item", {{"id", "r2"}, {"name", "Two"}, {"content", "c"}, {"categoryId", "k1"}}}});
  // Saving a known id replaces that rule in its place, so r1 stays ahead of r2.
  ordered_json c = library("save_rule", {{"item", {{"id", "r1"}, {"name", "One again"}, {"content", "c2"}}}});
  EXPECT_EQ(ids(c, "rules"), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(c["rules"][0]["name"], "One again");
  EXPECT_EQ(c["rules"][0]["trigger"], "always_on");
  EXPECT_TRUE(c["rules"][0]["categoryId"].is_null());
  // The first save sent 5 and this one sent no stamp; the command writes its own time in
  // milliseconds.
  EXPECT_GT(c["rules"][0]["updatedAt"].get<uint64_t>(), 1700000000000u) << "the client's stamp is replaced";

  library("save_rule_category", {{"category", {{"id", "k1"}, {"name", "A"}, {"order", 2}}}});
  library("save_rule_category", {{"category", {{"id", "k2"}, {"name", "B"}, {"order", 1}}}});
  c = library("save_rule_category", {{"category", {{"id", "k3"}, {"name", "C"}, {"order", 2}}}});
  // Categories are sorted by their order number. k1 and k3 both have 2, and the one saved earlier
  // stays in front.
  EXPECT_EQ(ids(c, "ruleCategories"), (std::vector<std::string>{"k2", "k1", "k3"}));
  c = library("save_rule_category", {{"category", {{"id", "k2"}, {"name", "B"}, {"order", 3}}}});
  EXPECT_EQ(ids(c, "ruleCategories"), (std::vector<std::string>{"k1", "k3", "k2"}));

  c = library("delete_rule_category", {{"id", "k1"}});
  EXPECT_EQ(ids(c, "ruleCategories"), (std::vector<std::string>{"k3", "k2"}));
  // r2 belonged to k1. Deleting the category clears that link and keeps the rule, so no rule
  // points to a category that is gone.
  EXPECT_TRUE(c["rules"][1]["categoryId"].is_null());
  EXPECT_EQ(ids(c, "rules").size(), 2u);
  c = library("delete_rule", {{"id", "nobody"}});
  EXPECT_EQ(ids(c, "rules").size(), 2u);
  EXPECT_EQ(read_config(file_text(config_path()))->rules.size(), 2u) << "saved even when nothing changed";

  EXPECT_EQ(library("save_rule", {{"item", {{"id", "r3"}, {"content", "c"}}}}),
            "error: invalid args `item` for command `save_rule`: missing field `name`");
  // 1 shifted left by 40 is 1099511627776, a valid JSON number that is too large for this field.
  // It must be refused, not cut down to a smaller order.
  EXPECT_EQ(library("save_rule_category", {{"category", {{"id", "k"}, {"name", "n"}, {"order", 1LL << 40}}}})
                .get<std::string>()
                .rfind("error: invalid args `category`", 0),
            0u);
  // The refused saves above must not have added anything in memory either.
  std::lock_guard<std::mutex> lock(state_->config.mu);
  EXPECT_EQ(state_->config.value.rules.size(), 2u);
}

TEST_F(RuleLibrary, ARuleWithoutANameIsRefusedAndNothingSaved) {
  library("save_rule", {{"item", {{"id", "r1"}, {"name", "One"}, {"content", "c"}}}});
  const std::string before = file_text(config_path());
  // The ideographic space U+3000 counts as white space too, so trimming ASCII blanks alone would
  // let a name that looks empty through.
  for (const char* name : {"", "   ", "\t\n", "\u3000"}) {
    // A new rule, and an existing one renamed to nothing.
    for (const char* id : {"new", "r1"}) {
      EXPECT_EQ(library("save_rule", {{"item", {{"id", id}, {"name", name}, {"content", "c"}}}}), "error: 规则名称不能为空")
          << id << " [" << name << "]";
    }
  }
  EXPECT_EQ(file_text(config_path()), before);
  std::lock_guard<std::mutex> lock(state_->config.mu);
  ASSERT_EQ(state_->config.value.rules.size(), 1u);
  EXPECT_EQ(state_->config.value.rules[0].name, "One");
}

TEST_F(RuleLibrary, AFailedSaveKeepsTheChangeForTheNextSave) {
  fs::create_directories(config_path().parent_path());
  // A folder where config.json goes: the rename cannot replace it.
  fs::create_directories(config_path() / "x");
  // The answer is an error, yet the new rule stays in memory, as the next save shows.
  const ordered_json failed = library("save_rule", {{"item", {{"id", "r1"}, {"name", "One"}, {"content", "c"}}}});
  ASSERT_TRUE(failed.is_string());
  EXPECT_EQ(failed.get<std::string>().rfind("error: 原子写失败", 0), 0u) << failed;
  fs::remove_all(config_path());
  // Deleting an unknown id changes nothing but still writes the whole configuration, and this
  // carries r1 to disk.
  library("delete_rule", {{"id", "other"}});
  core::Result<Config> saved = read_config(file_text(config_path()));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->rules.size(), 1u);
  EXPECT_EQ(saved->rules[0].id, "r1");
}

TEST_F(RuleLibrary, DeletingALibraryRuleLeavesItsInjectedFile) {
  library("save_rule", {{"item", {{"id", "r1"}, {"name", "One"}, {"content", "c"}}}});
  EXPECT_EQ(answer("inject_rule", p({{"ruleId", "r1"}})), "\"One\"");
  library("delete_rule", {{"id", "r1"}});
  // The injected file is the project's own copy, so it outlives the library entry.
  EXPECT_TRUE(fs::exists(enabled("One")));
}

}  // namespace
}  // namespace quelt_lib::rules
