// Reading expert presets: the store's strict form and the validation run before every use.
#include "agents/experts.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace ag = quelt_lib::agents;
namespace fs = std::filesystem;
namespace qc = quelt_lib::core;

class Experts : public ::testing::Test {
 public:
  TempHome home;
  fs::path root = fs::weakly_canonical(home.root() / "project");

  Experts() {
    fs::create_directories(root / "sub");
    quelt_lib::Config config = quelt_lib::default_config();
    config.projects.push_back({root.string(), "project", std::nullopt, false});
    EXPECT_TRUE(quelt_lib::save_config_json(config).ok());
  }

  ag::ExpertPreset preset() const {
    ag::ExpertPreset p;
    p.id = "e1";
    p.revision = "r1";
    p.name = "审查员";
    p.workingDir = ".";
    p.prompt = "看代码";
    p.permission = "standard";
    p.output = "列表";
    return p;
  }
  void write(const fs::path& path, const std::string& text) { ASSERT_TRUE(qc::atomic_write(path, text).ok()); }
};

TEST_F(Experts, StoreIsReadStrictly) {
  EXPECT_TRUE(ag::experts_store_load()->empty());
  const std::string good = R"({"id":"e1","revision":"r","name":"n","workingDir":".","prompt":"p","model":"",)"
                           R"("skills":[],"mcp":[],"permission":"plan","output":"o")";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{\"" + root.string() + "\": [" + good + "}]}", true},
      {"", false},
      {"   ", false},
      {"{\"p\": [{\"id\":\"e1\"}]}", false},
      {"{\"p\": [" + good + ",\"extra\":1}]}", false},
      {"{\"p\": [" + good + ",\"id\":\"again\"}]}", false},
      {"{\"p\": [" + good.substr(0, good.size() - 3) + "1}]}", false},
  };
  for (const Case& c : cases) {
    write(ag::experts_path(), c.text);
    auto store = ag::experts_store_load();
    ASSERT_EQ(store.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_TRUE(store.error().starts_with("专家配置损坏：")) << store.error();
    }
  }
  write(ag::experts_path(), "{\"" + root.string() + "\": [" + good + "}]}");
  auto found = ag::find_expert_preset(root.string(), "e1");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->workingDir, root.string());
  EXPECT_EQ(ag::find_expert_preset(root.string(), "e2").error(), "专家不存在或已删除，请重新选择");
  EXPECT_EQ(ag::find_expert_preset(root.string() + "/", "e1").error(), "专家所属项目未登记");
}

TEST_F(Experts, ValidationChecksInOrder) {
  fs::create_directories(home.root() / "outside");
  fs::create_directory_symlink(home.root() / "outside", root / "escape");
  write(root / "file.txt", "x");
  write(home.home() / ".gemini/config/skills/global-skill/SKILL.md", "---\nname: g\n---\n");
  write(root / "sub/.agents/skills/.disabled/off/SKILL.md", "x");
  write(root / "sub/.agents/skills/on/SKILL.md", "x");
  write(home.home() / ".gemini/config/mcp_config.json",
        R"({"mcpServers":{"g":{"command":"x"},"shadowed":{"command":"x"},"remote":{"command":" ","url":"https://m"}}})");
  write(root / "sub/.agents/mcp_config.json",
        R"({"mcpServers":{"shadowed":{"command":"x","disabled":true},"texty":{"command":"x","disabled":"no"}}})");
  const std::string incomplete = "请填写名称、目录、角色提示和输出格式，提示总长不超过 24000 字节";
  struct Case {
    std::string name;
    std::function<void(ag::ExpertPreset&)> change;
    std::string expected;  // "" : valid
  };
  const size_t fixed = ag::expert_preamble(preset()).size() - preset().prompt.size();
  const Case cases[] = {
      {"as it is", [](auto&) {}, ""},
      {"readonly", [](auto& p) { p.permission = "readonly"; }, "当前 CLI 无法保证严格只读，已拒绝执行。计划模式也允许写入。"},
      {"a mode in other letters", [](auto& p) { p.permission = "Plan"; }, "当前 CLI 无法执行该权限限制"},
      {"a blank name", [](auto& p) { p.name = " \t"; }, incomplete},
      {"a blank folder", [](auto& p) { p.workingDir = ""; }, incomplete},
      {"a model like an option", [](auto& p) { p.model = "-x"; }, incomplete},
      {"a preamble of 24000 bytes", [&](auto& p) { p.prompt = std::string(24000 - fixed, 'p'); }, ""},
      {"one byte more", [&](auto& p) { p.prompt = std::string(24001 - fixed, 'p'); }, incomplete},
      {"a missing folder", [](auto& p) { p.workingDir = "nope"; }, "专家工作目录不可用："},
      {"the parent folder", [](auto& p) { p.workingDir = ".."; }, "工作目录必须位于当前项目内"},
      {"a file", [](auto& p) { p.workingDir = "file.txt"; }, "工作目录必须位于当前项目内"},
      {"a link out of the project", [](auto& p) { p.workingDir = "escape"; }, "工作目录必须位于当前项目内"},
      {"an absolute folder inside", [&](auto& p) { p.workingDir = (root / "sub").string(); }, ""},
      {"skills that are there", [](auto& p) { p.workingDir = "sub"; p.skills = {"global-skill", "on"}; }, ""},
      {"a disabled skill", [](auto& p) { p.workingDir = "sub"; p.skills = {"off"}; }, "技能不存在或已停用：off"},
      {"a skill of another folder", [](auto& p) { p.skills = {"on"}; }, "技能不存在或已停用：on"},
      {"servers that are usable", [](auto& p) { p.workingDir = "sub"; p.mcp = {"g", "remote"}; }, ""},
      {"a folder's disabled server hides the global one",
       [](auto& p) { p.workingDir = "sub"; p.mcp = {"shadowed"}; }, "MCP 服务不存在、配置无效或已停用：shadowed"},
      {"disabled given as text", [](auto& p) { p.workingDir = "sub"; p.mcp = {"texty"}; },
       "MCP 服务不存在、配置无效或已停用：texty"},
      {"a gateway model while the gateway is off", [](auto& p) { p.model = "wrenko/m"; }, "模型不可用：wrenko/m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ag::ExpertPreset p = preset();
    c.change(p);
    auto result = ag::expert_validate_and_build(root.string(), p);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().starts_with(c.expected)) << result.error();
    }
  }
}

TEST(ExpertPreamble, NamePromptSkillsServersOutput) {
  ag::ExpertPreset p;
  p.name = "n";
  p.prompt = "p";
  p.output = "o";
  EXPECT_EQ(ag::expert_preamble(p), "专家角色：n\np\n输出格式：o");
  p.skills = {"a", "b"};
  p.mcp = {"x"};
  EXPECT_EQ(ag::expert_preamble(p), "专家角色：n\np\n请加载技能：a、b\n请使用 MCP 服务：x\n输出格式：o");
}

}  // namespace
}  // namespace quelt_test
