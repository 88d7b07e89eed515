// Sub-agent files: the writer's quoting, the lenient reader, the path guard, the model edit and
// deletion.
#include "agents/subagents.hpp"
#include "core/path_below.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace ag = quelt_lib::agents;
namespace fs = std::filesystem;
namespace qc = quelt_lib::core;

// Checks the sub-agent functions against real files under a temporary home. yaml_quote and
// parse_agent_text get plain tables of input and expected result; saving, listing, guarding, model
// edits and deletion run through the SubAgents fixture, whose saved config makes one project's
// agent folder an accepted root beside the global one. Where a test changes a file or expects a
// refusal, it reads the raw bytes back, so a refused call must also leave the file as it was.
// Steps inside one test build on the files of earlier steps, so their order matters.
std::string read(const fs::path& path) { return *qc::read_file(path); }

// Members are initialised in declaration order, and each path is built from the ones above it, so
// `home` has to stay first.
class SubAgents : public ::testing::Test {
 public:
  TempHome home;
  // The folder does not exist yet, which weakly_canonical accepts. It resolves links in the part
  // that does exist, such as a linked temp folder, so the tests and the saved config share one
  // spelling.
  fs::path project = fs::weakly_canonical(home.root() / "project");
  fs::path projectAgents = project / ".agents" / "agents";
  // Not created by the constructor. The first agents_save of a test has to make it, and a test
  // that needs it earlier creates it itself.
  fs::path globalAgents = home.home() / ".gemini" / "config" / "agents";

  SubAgents() {
    fs::create_directories(projectAgents);
    quelt_lib::Config config = quelt_lib::default_config();
    // A project's .agents/agents counts as a root only once the project is in the config. Without
    // this entry, the guard's project cases would be refused as outside.
    config.projects.push_back({project.string(), "project", std::nullopt, false});
    EXPECT_TRUE(quelt_lib::save_config_json(config).ok());
  }

  // A draft that is valid as it stands, in the global scope and without a prompt. Refusal cases
  // change one thing at a time, so the error can be traced to that change.
  ag::AgentDraft draft() const {
    ag::AgentDraft d;
    d.scope = "global";
    d.name = "reviewer";
    d.description = "审查代码";
    d.subagent = true;
    return d;
  }
  // The ASSERT only leaves this helper; the calling test carries on after a failed write. Some
  // callers name a folder that does not exist yet and rely on atomic_write to create it.
  void write(const fs::path& path, const std::string& text) { ASSERT_TRUE(qc::atomic_write(path, text).ok()); }
};

TEST(YamlQuote, QuotesWhatYamlWouldMisread) {
  // Quotes are added only where YAML would read something else: a colon followed by a space, a
  // space before #, or a leading indicator such as - or @. That is why a:b stays plain while key:
  // value is quoted. Outer blanks are trimmed first, so padding alone needs no quotes.
  const std::pair<std::string, std::string> cases[] = {
      {"plain words", "plain words"},
      {"  padded  ", "padded"},
      {"", ""},
      {"key: value", "\"key: value\""},
      {"a #comment", "\"a #comment\""},
      {"back\\slash \"quote\"", "\"back\\\\slash \\\"quote\\\"\""},
      {"- a list?", "\"- a list?\""},
      {"@mention", "\"@mention\""},
      {"`tick", "\"`tick\""},
      {"a:b", "a:b"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(ag::yaml_quote(value), expected) << value;
}

TEST(AgentReader, ReadsTheWritersFormAndHandWrittenVariants) {
  struct Case {
    std::string name;
    std::string text;
    // A function per case, since each case looks at different fields of the result.
    std::function<void(const ag::AgentInfo&)> check;
  };
  const Case cases[] = {
      {"quoted description keeps its escapes",
       "---\nname: a\ndescription: \"x \\\\ \\\"y\\\"\"\nmodel: inherit\n---\n\n\n  body\n\n",
       [](const ag::AgentInfo& a) {
         // Escapes are not decoded, and quote characters are stripped from the ends. The stored
         // value ends in an escaped quote followed by the closing quote; both go, so the backslash
         // before them is left as the last character.
         EXPECT_EQ(a.description, "x \\\\ \\\"y\\");
         // The word inherit reads as an empty model, the same as having no model line.
         EXPECT_EQ(a.model, "");
         // Blank lines around the body are dropped, but the indentation of its first text line
         // stays.
         EXPECT_EQ(a.prompt, "  body");
       }},
      {"inline tools with both quotes",
       "---\ntools: [read_file, \"edit_file\", 'run_command', ]\n---\n",
       [](const ag::AgentInfo& a) {
         // Both quote styles are removed, and the trailing comma adds no empty tool.
         EXPECT_EQ(a.tools, (std::vector<std::string>{"read_file", "edit_file", "run_command"}));
       }},
      {"a block list, CRLF",
       "---\r\ntools:\r\n  - read_file\r\n  - \"write_file\"\r\n  -\r\n# note\r\nmodel: m\r\n  - ignored\r\n---\r\nhi\r\n",
       [](const ag::AgentInfo& a) {
         // The bare dash adds nothing, and the item after the model line does not go back into
         // tools. The carriage returns must not end up in any value.
         EXPECT_EQ(a.tools, (std::vector<std::string>{"read_file", "write_file"}));
         EXPECT_EQ(a.model, "m");
         EXPECT_EQ(a.prompt, "hi");
       }},
      {"an empty tools key without items", "---\ntools:\n---\n",
       [](const ag::AgentInfo& a) { EXPECT_TRUE(a.tools.empty()); }},
      {"flags", "---\nmainAgent: TRUE\nsubagent: No\n---\n",
       [](const ag::AgentInfo& a) {
         EXPECT_TRUE(a.mainAgent);
         // The two flags read differently. mainAgent turns on for true in any letter case, while
         // subagent stays on for a word like No.
         EXPECT_TRUE(a.subagent);
       }},
      {"flags off", "---\nmainAgent: yes\nsubagent: FALSE\n---\n",
       [](const ag::AgentInfo& a) {
         // The reverse of the case above: yes is not enough to turn mainAgent on, and only the
         // word false, in any letter case, turns subagent off.
         EXPECT_FALSE(a.mainAgent);
         EXPECT_FALSE(a.subagent);
       }},
      {"no closing marker", "---\nname: x\ndescription: d\n",
       [](const ag::AgentInfo& a) {
         // Without a closing marker no key is read. The name comes from the fallback argument and
         // the whole text, markers included, becomes the prompt.
         EXPECT_EQ(a.name, "fallback");
         EXPECT_EQ(a.description, "");
         EXPECT_EQ(a.prompt, "---\nname: x\ndescription: d");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = ag::parse_agent_text(c.text, "/p.md", "global", "fallback");
    ASSERT_TRUE(info.has_value());
    c.check(*info);
  }
  // The byte 0xff cannot occur in UTF-8, so there is no text to parse and the result is empty
  // rather than an agent with defaults.
  EXPECT_FALSE(ag::parse_agent_text("\xff", "/p.md", "global", "f").has_value());
}

TEST_F(SubAgents, WritesListsAndRefusesInOrder) {
  ag::AgentDraft d = draft();
  // The line feed has to become a space, or the second line would land in the frontmatter as a
  // line of its own.
  d.description = "第一行\n第二行";
  d.model = " flash ";
  d.mainAgent = true;
  d.subagent = false;
  d.tools = {"read_file", "invoke_subagent"};
  auto path = ag::agents_save(d);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (globalAgents / "reviewer.md").string());
  // The draft has no prompt, so the writer fills in a default body from the name and the joined
  // description. Both flags are written here because each differs from its default.
  EXPECT_EQ(read(*path),
            "---\nname: reviewer\ndescription: 第一行 第二行\nmodel: flash\nmainAgent: true\nsubagent: false\n"
            "tools: [read_file, invoke_subagent]\n---\n\n你是 reviewer，负责第一行 第二行。\n\n工作原则：\n"
            "- 先阅读相关上下文与源码再行动\n- 改动保持精炼并与既有架构一致\n- 完成后简明汇报变更与验证结论\n");

  fs::create_directories(projectAgents / "folder-agent");
  write(projectAgents / "folder-agent" / "agent.md", "---\ndescription: d\n---\nbody\n");
  write(projectAgents / "notes.txt", "x");
  // This folder does hold an agent.md, so only its leading dot keeps it out of the list. The
  // folder named empty is skipped for having no agent.md.
  fs::create_directories(projectAgents / ".hidden");
  write(projectAgents / ".hidden" / "agent.md", "x");
  fs::create_directories(projectAgents / "empty");
  std::vector<ag::AgentInfo> listed = ag::agents_list(project.string());
  // Two agents remain: reviewer.md from the save above and folder-agent. Global agents come before
  // those of the project.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].scope, "global");
  // The frontmatter has no name key, so the folder's name is used.
  EXPECT_EQ(listed[1].name, "folder-agent");
  EXPECT_EQ(listed[1].prompt, "body");

  // Written out as it is, this value would add a tools line of its own to the frontmatter.
  const std::string model = "m\ntools: [run_command]";
  // The global reviewer already exists at this point, so a row that keeps that name and still gets
  // another message shows that its check runs before the one for existing agents. The model rows
  // use the free name fresh, which also lets the test confirm afterwards that nothing was written.
  const std::pair<std::function<void(ag::AgentDraft&)>, std::string> refused[] = {
      {[](auto& x) { x.name = "Bad"; }, "名称需为小写字母、数字或连字符（kebab-case），且不以连字符开头或结尾"},
      {[](auto& x) { x.name = "-x"; }, "名称需为小写字母、数字或连字符（kebab-case），且不以连字符开头或结尾"},
      {[](auto& x) { x.name = "browser"; }, "「browser」为 Antigravity 内置代理保留名，请更换其他名称"},
      {[](auto& x) { x.subagent = false; }, "mainAgent 与 subagent 至少需要启用一项"},
      {[](auto& x) { x.description = " \n "; }, "描述不能为空"},
      {[](auto& x) { x.tools = {"read_file", "Read_File"}; }, "未知工具名「Read_File」"},
      {[&](auto& x) { x.name = "fresh"; x.model = model; }, "模型名不能包含换行或其他控制字符"},
      {[](auto& x) { x.name = "fresh"; x.model = "m\x1b"; }, "模型名不能包含换行或其他控制字符"},
      {[](auto& x) { x.scope = "project"; }, "未选择项目"},
      {[](auto& x) { x.scope = "Global"; }, "未知作用域: Global"},
      {[](auto&) {}, "代理「reviewer」已存在"},
      {[](auto& x) { x.existingPath = "/elsewhere/a.md"; },
       "目标不在全局（~/.gemini/config/agents）或已配置项目（.agents/agents）目录内，已拒绝"},
  };
  for (const auto& [change, expected] : refused) {
    ag::AgentDraft x = draft();
    change(x);
    auto result = ag::agents_save(x);
    ASSERT_FALSE(result.ok()) << expected;
    EXPECT_EQ(result.error(), expected);
  }
  ag::AgentDraft inFolder = draft();
  inFolder.scope = "project";
  inFolder.projectPath = "  " + project.string() + " ";
  inFolder.name = "folder-agent";
  // The project path is trimmed before use. There is no folder-agent.md in that project, yet the
  // name is taken, because the folder holding agent.md counts too.
  EXPECT_EQ(ag::agents_save(inFolder).error(), "代理「folder-agent」已存在");
  EXPECT_FALSE(fs::exists(globalAgents / "fresh.md"));

  // An existing file keeps its place under a new name.
  ag::AgentDraft renamed = draft();
  renamed.name = "other";
  renamed.existingPath = *path;
  renamed.prompt = "  做事  ";
  ASSERT_TRUE(ag::agents_save(renamed).ok());
  // The file is rewritten from the draft alone, so the earlier model, tools and mainAgent lines
  // are gone. Flags at their defaults are left out, and the given prompt is trimmed.
  EXPECT_EQ(read(*path), "---\nname: other\ndescription: 审查代码\n---\n\n做事\n");
}

TEST_F(SubAgents, GuardPassesOnlyAgentFilesOfTheRoots) {
  fs::create_directories(globalAgents);
  // A link from elsewhere into a root. A path through it passes, since it resolves to an agent
  // file of the project.
  fs::create_directory_symlink(projectAgents, home.root() / "link");
  fs::create_directories(home.root() / "outside");
  const std::string outside = "目标不在全局（~/.gemini/config/agents）或已配置项目（.agents/agents）目录内，已拒绝";
  // Two shapes pass: a .md file directly in a root, and agent.md one folder below it. The files
  // need not exist. A file named just .md has no extension in std::filesystem terms, so it gets
  // the same error as a.txt.
  const std::pair<fs::path, std::string> cases[] = {
      {globalAgents / "a.md", ""},
      {globalAgents / "a" / "agent.md", ""},
      {projectAgents / "a.md", ""},
      {home.root() / "link" / "a.md", ""},
      {projectAgents / "sub" / "a.md", outside},
      {projectAgents / "a" / "b" / "agent.md", outside},
      {home.root() / "outside" / "a.md", outside},
      {projectAgents / "a.txt", "目标文件必须是 .md 格式"},
      {projectAgents / ".md", "目标文件必须是 .md 格式"},
      {"/agent.md", "非法代理文件路径"},
  };
  for (const auto& [path, expected] : cases) {
    auto guarded = ag::agent_path_guard(path.string());
    if (expected.empty()) {
      EXPECT_TRUE(guarded.ok()) << path << ": " << guarded.error();
    } else {
      ASSERT_FALSE(guarded.ok()) << path;
      EXPECT_EQ(guarded.error(), expected) << path;
    }
  }
}

TEST_F(SubAgents, PlantedLinksAndClimbingPathsAreRefusedByEveryWriter) {
  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside / "x");
  write(outside / "agent.md", "---\nname: o\n---\nkeep\n");
  write(outside / "x" / "agent.md", "---\nname: o\n---\nkeep\n");
  write(project / ".agents" / "agent.md", "---\nname: p\n---\nkeep\n");
  // The link has the accepted shape, a folder in the root holding agent.md, but leads to a file
  // outside. Only a look at the link itself can tell the two apart.
  fs::create_directory_symlink(outside / "x", projectAgents / "planted");
  const std::string linked = (projectAgents / "planted" / "agent.md").string();
  // Names .agents/agent.md, one level above the agents folder. That file exists, so a wrong write
  // or deletion would show in the final reads.
  const std::string climbing = (projectAgents / ".." / "agent.md").string();
  for (const std::string& path : {linked, climbing}) {
    SCOPED_TRACE(path);
    const std::string expected = path == linked ? qc::kPathThroughLink : qc::kPathClimbs;
    EXPECT_EQ(ag::agents_set_model(path, "m").error(), expected);
    EXPECT_EQ(ag::agents_delete(path).error(), expected);
    ag::AgentDraft d = draft();
    // With existingPath set, saving targets that file, so this third writer must refuse it with
    // the same error.
    d.existingPath = path;
    EXPECT_EQ(ag::agents_save(d).error(), expected);
  }
  // The agents folder itself replaced by a link to an outside folder.
  fs::remove_all(projectAgents);
  fs::create_directory_symlink(outside, projectAgents);
  write(outside / "o.md", "---\nname: o\n---\nkeep\n");
  EXPECT_EQ(ag::agents_delete((projectAgents / "o.md").string()).error(), qc::kPathThroughLink);
  EXPECT_EQ(ag::agents_set_model((projectAgents / "o.md").string(), "m").error(), qc::kPathThroughLink);
  EXPECT_EQ(read(outside / "o.md"), "---\nname: o\n---\nkeep\n");
  EXPECT_EQ(read(outside / "agent.md"), "---\nname: o\n---\nkeep\n");
  EXPECT_EQ(read(outside / "x" / "agent.md"), "---\nname: o\n---\nkeep\n");
  EXPECT_EQ(read(project / ".agents" / "agent.md"), "---\nname: p\n---\nkeep\n");
}

TEST_F(SubAgents, ModelEditKeepsLineEndsAndTheFinalNewlineState) {
  const fs::path file = projectAgents / "a.md";
  struct Case {
    std::string before;
    std::string model;
    std::string after;  // "" : refused with `error`
    std::string error;
  };
  // An existing model line is replaced in place, and a new one goes just before the closing
  // marker. An indented model key belongs to something else and is left alone. Setting inherit or
  // an empty model removes the top-level line, or changes nothing if there is none. Each case also
  // pins its line ends and whether the last line ends in a newline.
  const Case cases[] = {
      {"---\r\nname: a\r\nmodel: old\r\n---\r\nbody\r\n", "new", "---\r\nname: a\r\nmodel: new\r\n---\r\nbody\r\n", ""},
      {"---\nname: a\n---\nbody", "new", "---\nname: a\nmodel: new\n---\nbody", ""},
      {"---\nname: a\n  model: nested\nmodel: old\n---\n", " inherit ", "---\nname: a\n  model: nested\n---\n", ""},
      {"---\nname: a\n---\n", "", "---\nname: a\n---\n", ""},
      {"---\nname: a\n", "m", "", "frontmatter 未闭合"},
      {"name: a\n", "m", "", "该文件缺少标准 YAML frontmatter（---）"},
      {"---\nname: a\n---\n", "m\r\ntools: [run_command]", "", "模型名不能包含换行或其他控制字符"},
  };
  for (const Case& c : cases) {
    write(file, c.before);
    qc::Status s = ag::agents_set_model(file.string(), c.model);
    if (c.after.empty()) {
      ASSERT_FALSE(s.ok()) << c.before;
      EXPECT_EQ(s.error(), c.error);
      EXPECT_EQ(read(file), c.before);
    } else {
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_EQ(read(file), c.after);
    }
  }
  // Only the prefix is compared, leaving the reason that follows it open.
  EXPECT_TRUE(ag::agents_set_model((projectAgents / "missing.md").string(), "m").error().starts_with("读取失败: "));
}

TEST_F(SubAgents, DeletingAFolderAgentRemovesItsEmptiedFolder) {
  write(projectAgents / "alone" / "agent.md", "x");
  write(projectAgents / "kept" / "agent.md", "x");
  write(projectAgents / "kept" / "notes.md", "x");
  write(projectAgents / "flat.md", "x");
  ASSERT_TRUE(ag::agents_delete((projectAgents / "alone" / "agent.md").string()).ok());
  ASSERT_TRUE(ag::agents_delete((projectAgents / "kept" / "agent.md").string()).ok());
  ASSERT_TRUE(ag::agents_delete((projectAgents / "flat.md").string()).ok());
  // The folder goes only when agent.md was its last entry; notes.md keeps the other one alive. For
  // flat.md the parent is the root itself, which must stay.
  EXPECT_FALSE(fs::exists(projectAgents / "alone"));
  EXPECT_TRUE(fs::exists(projectAgents / "kept" / "notes.md"));
  EXPECT_TRUE(fs::exists(projectAgents));
  // Deleting the same file a second time is an error, not a silent success.
  EXPECT_TRUE(ag::agents_delete((projectAgents / "flat.md").string()).error().starts_with("删除失败: "));
}

}  // namespace
}  // namespace quelt_test
