// Skills of both scopes: the name rule, the two formats, enable and disable collisions, removal,
// and the folder import with its exclusions, links, self-import checks and EXISTS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"
#include "skills/skill_import.hpp"
#include "skills/skills.hpp"
#include "core/path_below.hpp"
#include "skills/skills_commands.hpp"
#include "state/state_registry.hpp"
#include "support/command_body.hpp"
#include "support/config_files.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::skills {
namespace {

namespace fs = std::filesystem;
using core::json::ordered_json;
using quelt_test::file_text;
using quelt_test::put_file;

TEST(SkillName, TheKebabRule) {
  // The longest allowed name has 64 characters; the refused list below extends it to 65.
  const std::string ok64(64, 'a');
  for (const std::string& name : {std::string("a"), std::string("my--skill"), std::string("x9-y"), ok64}) {
    EXPECT_TRUE(skill_name_check(name)) << name;
  }
  // Hyphens may not stand at either end, though a doubled one inside passed above. Letters outside
  // ASCII are refused as well.
  for (const std::string& name : {std::string(""), std::string("-a"), std::string("a-"), std::string("A"),
                                  std::string("a_b"), std::string("a b"), ok64 + "a", std::string("ü")}) {
    core::Status s = skill_name_check(name);
    ASSERT_FALSE(s) << name;
    // One message serves for each way of breaking the rule, so callers cannot tell from it which
    // part failed.
    EXPECT_EQ(s.error(), kNameRule);
  }
}

TEST(SkillMdFormat, QuotingAndTheLenientReader) {
  // Text is trimmed, then quoted only where YAML would misread it: a colon followed by a blank
  // needs quotes, while the one in a:b does not. Inside quotes, double quotes and backslashes gain
  // a backslash. Empty text stays empty instead of becoming a pair of quotes.
  const struct {
    const char* in;
    const char* out;
  } quoted[] = {{"  Plain words here ", "Plain words here"}, {"use: this", "\"use: this\""}, {"", ""},
                {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},    {"#tag", "\"#tag\""},            {"@x", "\"@x\""},
                {"a:b c", "a:b c"}};
  for (const auto& q : quoted) EXPECT_EQ(yaml_quote_scalar(q.in), q.out) << q.in;

  // An absent name and a name with no value both read as no name, while a missing description
  // reads as an empty string.
  const struct {
    const char* what;
    const char* text;
    const char* description;
    std::optional<std::string> name;
    // Without a closing line there is no header at all, so the opening dashes and the description
    // line land in the body. With CRLF endings the carriage returns must not stick to the values,
    // and single quotes are removed like double ones.
    const char* body;
  } read[] = {
      {"quoted description with a colon", "---\nname: x\ndescription: \"a: b\"\n---\n\n# Body\n\n", "a: b", "x", "# Body"},
      {"indented lines are ignored", "---\n  description: no\nname:\n---\nB", "", std::nullopt, "B"},
      {"no closing line", "---\ndescription: d\n  body  ", "", std::nullopt, "---\ndescription: d\n  body"},
      {"empty", "", "", std::nullopt, ""},
      {"CRLF", "---\r\nname: 'n'\r\ndescription: d\r\n---\r\n\r\nB\r\n", "d", "n", "B"},
  };
  for (const auto& r : read) {
    const SkillMd md = parse_skill_md(r.text);
    EXPECT_EQ(md.description, r.description) << r.what;
    EXPECT_EQ(md.name, r.name) << r.what;
    EXPECT_EQ(md.body, r.body) << r.what;
  }
}

// Gives each test its own home, registry and one registered project. Tests reach the skills either
// through the command layer with answer() or by calling the functions directly, and both work on
// the same folders.
class Skills : public ::testing::Test {
 protected:
  // The project must be in the saved configuration, since writes in project scope are refused for
  // a folder that is not listed there. The members are built before this body runs, so the
  // temporary home is in place when the configuration is saved. A fatal assertion cannot be used
  // in a constructor, hence EXPECT.
  Skills() {
    install_skills_commands();
    fs::create_directories(project());
    Config config = default_config();
    config.projects.push_back({project().string(), "proj", std::nullopt, false});
    EXPECT_TRUE(save_config_json(config));
  }
  fs::path project() const { return home_.root() / "proj"; }
  // Global skills live below the home and project skills below the project; in both, a disabled
  // skill sits in a .disabled folder at this level.
  fs::path global_dir() const { return home_.home() / ".gemini/config/skills"; }
  fs::path project_dir() const { return project() / ".agents/skills"; }
  // Returns the reply as text: JSON on success, or the message after "error: " on failure, so one
  // string comparison covers both outcomes.
  std::string answer(const std::string& name, const ordered_json& args) {
    return quelt_test::answer_text(quelt_test::call_body(name, args.dump(), registry_));
  }
  std::string p() const { return project().string(); }
  // Makes an importable folder outside both skill folders. Its own name matters, because the
  // import falls back on it when SKILL.md gives none.
  fs::path source(const std::string& name, const std::string& md) {
    const fs::path dir = home_.root() / "src" / name;
    put_file(dir / "SKILL.md", md);
    return dir;
  }

  // Declared before the registry, so the home outlives it at teardown.
  quelt_test::TempHome home_;
  StateRegistry registry_;
};

TEST_F(Skills, WriteListAndTheWrittenForm) {
  // The reply is the path of the written file as a JSON string. The name is trimmed, the line
  // break in the description becomes a blank so that it stays on one header line, and the colon
  // makes it quoted.
  EXPECT_EQ(answer("skills_save", {{"scope", "global"}, {"projectPath", nullptr}, {"name", " lint "},
                                   {"description", "Check: style\nfirst"}, {"body", "  steps  "}}),
            ordered_json((global_dir() / "lint/SKILL.md").string()).dump());
  EXPECT_EQ(file_text(global_dir() / "lint/SKILL.md"), "---\nname: lint\ndescription: \"Check: style first\"\n---\n\nsteps\n");
  // An empty body is replaced by a heading made from the name and a line of placeholder text.
  ASSERT_TRUE(skill_write("project", p(), "empty", "Plain words", ""));
  EXPECT_EQ(file_text(project_dir() / "empty/SKILL.md"),
            "---\nname: empty\ndescription: Plain words\n---\n\n# empty\n\n在此编写技能执行步骤与约束说明。\n");
  // Of the three folders made here, just scripts may show up among the asset folders; the hidden
  // one and node_modules are left out.
  fs::create_directories(project_dir() / "empty/scripts");
  fs::create_directories(project_dir() / "empty/.hidden");
  fs::create_directories(project_dir() / "empty/node_modules");
  // The header's name disagrees with the folder on purpose.
  put_file(project_dir() / "other/SKILL.md", "---\nname: something-else\ndescription: d\n---\nB");
  // A hidden folder among the skills must not be listed as one.
  fs::create_directories(project_dir() / ".cache/x");

  const ordered_json listed = ordered_json::parse(answer("skills_list", {{"projectPath", p()}}));
  // Three entries are expected: lint from the global scope first, then empty and other from the
  // project.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["scope"], "global");
  EXPECT_EQ(listed[0]["description"], "Check: style first") << "the reader takes back what the writer quoted";
  EXPECT_EQ(listed[0]["body"], "steps");
  // Comparing the dumped text checks the order of the keys along with their values.
  EXPECT_EQ(listed[1].dump(), ordered_json({{"scope", "project"}, {"name", "empty"}, {"description", "Plain words"},
                                            {"enabled", true}, {"path", (project_dir() / "empty/SKILL.md").string()},
                                            {"body", "# empty\n\n在此编写技能执行步骤与约束说明。"},
                                            {"assetDirs", {"scripts"}}})
                                  .dump());
  EXPECT_EQ(listed[2]["name"], "other") << "listed under its folder's name";
  // With no project chosen, the global skill alone is listed.
  EXPECT_EQ(ordered_json::parse(answer("skills_list", {{"projectPath", nullptr}})).size(), 1u);

  // One fault per row. The last row shows that scope names are case sensitive, and the row before
  // it that a project path is not accepted unless it is registered.
  const struct {
    const char* scope;
    std::optional<std::string> project;
    const char* name;
    const char* description;
    const char* error;
  } refused[] = {
      {"global", std::nullopt, "Bad_Name", "d", kNameRule},
      {"global", std::nullopt, "ok", "  ", "Skill 描述（description）不能为空"},
      {"project", std::nullopt, "ok", "d", "未选择项目"},
      {"project", "/not/registered", "ok", "d", "目标项目不在已配置项目列表中，已拒绝"},
      {"Global", std::nullopt, "ok", "d", "未知作用域: Global"},
  };
  for (const auto& r : refused) {
    core::Result<std::string> s = skill_write(r.scope, r.project, r.name, r.description, "");
    ASSERT_FALSE(s) << r.error;
    EXPECT_EQ(s.error(), r.error);
  }
  // Blanks around the path and a trailing slash still lead to the registered project.
  EXPECT_TRUE(skill_write("project", " " + p() + "/ ", "spelled", "d", "")) << "the path key matches another spelling";
}

TEST_F(Skills, AWriteThroughAPlantedLinkIsRefusedAndNothingOutsideChanges) {
  put_file(home_.root() / "outside/SKILL.md", "outside");
  fs::create_directories(project_dir());
  // Here the skill's own folder is the link; further down it is a folder above it.
  fs::create_directory_symlink(home_.root() / "outside", project_dir() / "planted");
  core::Result<std::string> through = skill_write("project", p(), "planted", "d", "body");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), core::kPathThroughLink);

  // Removing the tree deletes the link inside it, not the folder the link points at, so the
  // outside file is still there for the second half.
  fs::remove_all(project() / ".agents");
  fs::create_directory_symlink(home_.root() / "outside", project() / ".agents");
  core::Result<std::string> agents = skill_write("project", p(), "fresh", "d", "body");
  ASSERT_FALSE(agents);
  EXPECT_EQ(agents.error(), core::kPathThroughLink);
  EXPECT_EQ(file_text(home_.root() / "outside/SKILL.md"), "outside");
  // The refusal has to come before any folder is created: making .agents/skills through the link
  // would have left a skills folder outside.
  EXPECT_FALSE(fs::exists(home_.root() / "outside/skills"));
}

TEST_F(Skills, EnableDisableCollisionsAndRemoval) {
  ASSERT_TRUE(skill_write("global", std::nullopt, "s", "d", "one"));
  // Enabling a skill that is already enabled is a success without effect.
  EXPECT_EQ(answer("skills_set_enabled", {{"scope", "global"}, {"projectPath", nullptr}, {"name", "s"}, {"enabled", true}}),
            "null");
  EXPECT_TRUE(skill_set_enabled("global", std::nullopt, "s", false));
  // Disabling moves the whole folder under .disabled instead of marking the file.
  EXPECT_TRUE(fs::exists(global_dir() / ".disabled/s/SKILL.md"));
  ASSERT_TRUE(skill_write("global", std::nullopt, "s", "d", "edited while off"));
  EXPECT_FALSE(fs::exists(global_dir() / "s")) << "editing a disabled skill keeps it disabled";
  EXPECT_NE(file_text(global_dir() / ".disabled/s/SKILL.md").find("edited while off"), std::string::npos);

  // An enabled copy is put beside the disabled one by hand, a state the writer avoids by editing a
  // disabled skill in place.
  put_file(global_dir() / "s/SKILL.md", "---\ndescription: other\n---\n");
  // A move in either direction would now land on an existing folder. Both are refused, and both
  // copies must survive.
  core::Status on = skill_set_enabled("global", std::nullopt, "s", true);
  EXPECT_EQ(on.ok() ? "" : on.error(), "启用目录已存在同名 Skill「s」");
  core::Status off = skill_set_enabled("global", std::nullopt, "s", false);
  EXPECT_EQ(off.ok() ? "" : off.error(), "停用目录已存在同名 Skill「s」");
  EXPECT_TRUE(fs::exists(global_dir() / "s/SKILL.md"));
  EXPECT_TRUE(fs::exists(global_dir() / ".disabled/s/SKILL.md"));
  const ordered_json both = ordered_json::parse(answer("skills_list", {{"projectPath", nullptr}}));
  // Both copies are listed under the same name, the enabled one first; the flag tells them apart.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["enabled"], true);
  EXPECT_EQ(both[1]["enabled"], false);

  // A link inside a skill goes with it; what it points at stays.
  put_file(home_.root() / "keep/file", "kept");
  fs::create_directory_symlink(home_.root() / "keep", global_dir() / "s/link");
  // One removal takes the enabled and the disabled copy together.
  EXPECT_EQ(answer("skills_delete", {{"scope", "global"}, {"projectPath", nullptr}, {"name", "s"}}), "null");
  EXPECT_FALSE(fs::exists(global_dir() / "s"));
  EXPECT_FALSE(fs::exists(global_dir() / ".disabled/s"));
  EXPECT_EQ(file_text(home_.root() / "keep/file"), "kept");
  // Removing a skill that does not exist counts as success.
  EXPECT_TRUE(skill_remove("global", std::nullopt, "ghost"));
}

TEST_F(Skills, ImportCopiesTheTreeWithoutClutterOrLinks) {
  // The folder's name would break the name rule with its capital, so the import succeeds only
  // because the name in the header takes precedence.
  const fs::path src = source("Fancy", "---\nname: fancy\ndescription: does things\n---\n\nBody\n");
  put_file(src / "scripts/run.sh", "#!/bin/sh\n");
  ::chmod((src / "scripts/run.sh").c_str(), 0755);
  put_file(src / ".env.example", "dot files travel");
  // Version control data, dependencies, bytecode and desktop metadata follow, some of it a level
  // down, so the exclusions must hold at any depth.
  put_file(src / ".git/HEAD", "x");
  put_file(src / "node_modules/m/i.js", "x");
  put_file(src / "sub/__pycache__/c.pyc", "x");
  put_file(src / "sub/mod.pyc", "x");
  put_file(src / ".DS_Store", "x");
  put_file(src / "Thumbs.db", "x");
  put_file(home_.root() / "outside/secret", "s");
  // One link to a file and one to a folder: neither the links nor the contents they lead to may
  // arrive in the copy.
  fs::create_symlink(home_.root() / "outside/secret", src / "file-link");
  fs::create_directory_symlink(home_.root() / "outside", src / "dir-link");

  const std::string imported =
      answer("skills_import_dir", {{"scope", "project"}, {"projectPath", p()}, {"srcDir", "  " + src.string() + "  "}});
  const ordered_json info = ordered_json::parse(imported);
  EXPECT_EQ(info["name"], "fancy");
  EXPECT_EQ(info["enabled"], true);
  // The folder sub is reported although its entire contents were excluded.
  EXPECT_EQ(info["assetDirs"], ordered_json({"scripts", "sub"}));
  const fs::path dest = project_dir() / "fancy";
  std::vector<std::string> copied;
  // The iterator yields folders and links as well as files, so a copied link or an empty folder
  // would show in the list. Its order is unspecified, hence the sort.
  for (const auto& e : fs::recursive_directory_iterator(dest)) copied.push_back(fs::relative(e.path(), dest).string());
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{".env.example", "SKILL.md", "scripts", "scripts/run.sh", "sub"}));
  // The execute permission must travel with the script, or it could not be run directly after the
  // import.
  EXPECT_EQ(fs::status(dest / "scripts/run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // SKILL.md is copied as it is, not rewritten in the form that the writer produces.
  EXPECT_EQ(file_text(dest / "SKILL.md"), file_text(src / "SKILL.md"));
}

TEST_F(Skills, ImportNamesExistsAndSelfImport) {
  const fs::path named = source("my-skill", "---\ndescription: d\n---\n");
  EXPECT_EQ(skill_import_dir("global", std::nullopt, named.string(), false)->name, "my-skill") << "the folder names it";
  // The fallback to the folder's name does not bypass the name rule.
  const fs::path capitals = source("Caps", "---\ndescription: d\n---\n");
  EXPECT_EQ(skill_import_dir("global", std::nullopt, capitals.string(), false).error(), kNameRule);
  // A bad name in the header is an error even when the folder's name would do; the fallback is for
  // an absent name.
  const fs::path badName = source("good-folder", "---\nname: Bad\ndescription: d\n---\n");
  EXPECT_EQ(skill_import_dir("global", std::nullopt, badName.string(), false).error(), kNameRule);
  const fs::path noDescription = source("nodesc", "---\nname: nodesc\n---\n");
  EXPECT_EQ(skill_import_dir("global", std::nullopt, noDescription.string(), false).error(), "SKILL.md 缺少 description 字段");
  fs::create_directories(home_.root() / "empty");
  EXPECT_EQ(skill_import_dir("global", std::nullopt, (home_.root() / "empty").string(), false).error(),
            "所选目录缺少 SKILL.md，请选中 Skill 根目录");
  EXPECT_EQ(skill_import_dir("global", std::nullopt, "/no/such", false).error(), "所选路径不是有效目录");

  // Installed already, enabled and disabled: EXISTS, then one enabled copy with overwrite.
  ASSERT_TRUE(skill_set_enabled("global", std::nullopt, "my-skill", false));
  // The disabled copy came from the call above, and this adds an enabled one, so the import meets
  // both.
  put_file(global_dir() / "my-skill/SKILL.md", "---\ndescription: newer\n---\n");
  put_file(named / "extra.txt", "new");
  // Leaving out overwrite means false. The reply carries the name after EXISTS, so a caller can
  // ask about that skill and send the request again.
  EXPECT_EQ(answer("skills_import_dir", {{"scope", "global"}, {"projectPath", nullptr}, {"srcDir", named.string()}}),
            "error: EXISTS:my-skill");
  // The refused import must not have copied any part of the source.
  EXPECT_FALSE(fs::exists(global_dir() / "my-skill/extra.txt"));
  // A search limited to position 0 tests for a prefix: the rest of the reply is not compared.
  EXPECT_EQ(answer("skills_import_dir",
                   {{"scope", "global"}, {"projectPath", nullptr}, {"srcDir", named.string()}, {"overwrite", true}})
                .rfind("{\"scope\":\"global\",\"name\":\"my-skill\"", 0),
            0u);
  EXPECT_EQ(file_text(global_dir() / "my-skill/extra.txt"), "new");
  // Overwriting replaces the enabled copy and also drops the disabled one, so one copy remains.
  EXPECT_FALSE(fs::exists(global_dir() / ".disabled/my-skill"));

  const struct {
    const char* what;
    fs::path src;
    const char* error;
  } self[] = {
      {"the installed copy itself", global_dir() / "my-skill", "源目录与目标目录相同，无需重复导入"},
      {"the skills folder", global_dir(), "不能将父目录导入到其子目录中"},
      {"a folder holding it", home_.home(), "不能将父目录导入到其子目录中"},
  };
  // These headers are valid so that the folders pass the earlier checks and fail on their
  // position: importing the skills folder under the name skills would copy it into itself.
  put_file(global_dir() / "SKILL.md", "---\nname: skills\ndescription: d\n---\n");
  put_file(home_.home() / "SKILL.md", "---\nname: home\ndescription: d\n---\n");
  for (const auto& c : self) {
    // Overwrite is set, so an existing target cannot be the ground for refusal.
    EXPECT_EQ(skill_import_dir("global", std::nullopt, c.src.string(), true).error(), c.error) << c.what;
  }
  EXPECT_TRUE(fs::exists(global_dir() / "my-skill/SKILL.md"));

  // An inner folder of the installed skill naming it: overwriting would delete the source first.
  put_file(global_dir() / "my-skill/inner/SKILL.md", "---\nname: my-skill\ndescription: d\n---\n");
  // The position is checked before the existing copy: even without overwrite the answer is this
  // refusal and not EXISTS.
  for (bool overwrite : {false, true}) {
    core::Result<SkillInfo> inner = skill_import_dir("global", std::nullopt, (global_dir() / "my-skill/inner").string(), overwrite);
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error(), "所选目录位于已安装的同名 Skill 内，覆盖会删除源目录，已拒绝");
  }
  EXPECT_TRUE(fs::exists(global_dir() / "my-skill/inner/SKILL.md"));
  // A skills folder not made yet inside the source still counts.
  fs::remove_all(project_dir());
  put_file(project() / "SKILL.md", "---\nname: whole\ndescription: d\n---\n");
  EXPECT_EQ(skill_import_dir("project", p(), p(), false).error(), "不能将父目录导入到其子目录中");
  // The refusal leaves no half-made destination behind.
  EXPECT_FALSE(fs::exists(project_dir()));
}

}  // namespace
}  // namespace quelt_lib::skills
