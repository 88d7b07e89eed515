// Plug-ins through the stand-in agy: the argument checks, what reaches the CLI, the list parser.
#include "plugins/plugins.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "state/app_state.hpp"
#include "support/command_body.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace pl = quelt_lib::plugins;

class Plugins : public ::testing::Test {
 public:
  TempHome home;
  fs::path record = home.root() / "rec";
  ScopedEnv recordEnv{"QUELT_STANDIN_RECORD", record.string()};
  quelt_lib::StateRegistry registry;

  Plugins() {
    quelt_lib::Config config = quelt_lib::default_config();
    config.settings.agyPath = std::string(QUELT_FIXTURES) + "/bin/agy";
    // The commands get their configuration from this registry, which call() passes along with each
    // request.
    registry.manage(std::make_shared<quelt_lib::AppState>(config));
    pl::install_plugins_commands();
  }

  std::string call(const std::string& name, const std::string& args) {
    return answer_text(call_body(name, args, registry));
  }
  // The recorded arguments after the executable, or "" when the CLI never ran.
  std::string argv() {
    // A missing file is how a test sees that the CLI was not started.
    std::ifstream in(record.string() + ".argv");
    if (!in) return "";
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    // Removed after reading, so that the next call's check cannot see this run's arguments.
    fs::remove(record.string() + ".argv");
    std::string out;
    // Each argument ends in a NUL byte. While start is 0 the piece is the executable and is
    // skipped: for "agy", "plugin", "list" the NUL at index 3 only moves start to 4, and the next
    // two NULs build "plugin|list".
    for (size_t i = 0, start = 0; i < text.size(); ++i) {
      if (text[i] != '\0') continue;
      if (start != 0) out += (out.empty() ? "" : "|") + text.substr(start, i - start);
      start = i + 1;
    }
    return out;
  }
};

// Both the error text and the absence of a recorded run are checked, since a refusal that came
// after the launch would give the same text.
TEST_F(Plugins, RefusedArgumentsNeverStartTheCli) {
  const std::pair<std::string, std::string> refused[] = {
      {R"({"spec": "   "})", "error: 插件标识或路径不能为空"},
      {R"({"spec": " -rf"})", "error: 插件标识或路径不能以 - 开头"},
      {R"({"spec": "a&b"})", "error: 插件标识或路径包含不安全的 shell 元字符"},
      {R"({"spec": "a|b"})", "error: 插件标识或路径包含不安全的 shell 元字符"},
      {R"({"spec": "a\u0085b"})", "error: 插件标识或路径包含不安全的 shell 元字符"},
      {R"({"spec": "a\nb"})", "error: 插件标识或路径包含不安全的 shell 元字符"},
  };
  for (const auto& [args, expected] : refused) {
    EXPECT_EQ(call("plugins_install", args), expected) << args;
    EXPECT_EQ(argv(), "") << args;
  }
  EXPECT_EQ(call("plugins_uninstall", R"({"name": "x;y"})"), "error: 插件名包含不安全的 shell 元字符");
  EXPECT_EQ(call("plugins_set_enabled", R"({"name": "", "enabled": true})"), "error: 插件名不能为空");
  // The source is matched with its letter case, so "Claude" is refused although claude is allowed.
  EXPECT_EQ(call("plugins_import", R"({"source": "Claude"})"),
            "error: 不支持的导入来源（仅允许 claude、gemini 或留空自动检测）");
  // One check covers the three calls above, because a record left by any of them would still be
  // there.
  EXPECT_EQ(argv(), "");
}

TEST_F(Plugins, TrimmedArgumentsReachTheCli) {
  ScopedEnv out("QUELT_STANDIN_PLUGIN_INSTALL", "  installed\\n");
  // Quotes, brackets, $HOME and inner spaces must arrive unchanged within one argument; only the
  // outer spaces go. The enabled flag selects the subcommand, and a blank import source drops the
  // argument instead of passing an empty one.
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"plugins_install", R"({"spec": "  @org/pkg's [x] $HOME 插件  "})"}, "plugin|install|@org/pkg's [x] $HOME 插件"},
      {{"plugins_uninstall", R"({"name": " p "})"}, "plugin|uninstall|p"},
      {{"plugins_set_enabled", R"({"name": "p", "enabled": true})"}, "plugin|enable|p"},
      {{"plugins_set_enabled", R"({"name": "p", "enabled": false})"}, "plugin|disable|p"},
      {{"plugins_import", R"({"source": " gemini "})"}, "plugin|import|gemini"},
      {{"plugins_import", R"({"source": " "})"}, "plugin|import"},
      {{"plugins_list", "{}"}, "plugin|list|--json"},
  };
  for (const auto& [command, expected] : cases) {
    (void)call(command.first, command.second);
    EXPECT_EQ(argv(), expected) << command.second;
  }
  // The CLI's output is trimmed as well, and comes back as a JSON string, hence the quotes.
  EXPECT_EQ(call("plugins_install", R"({"spec": "x"})"), "\"installed\"");
}

// Two sources of the error text for a non-zero exit: the uninstall run sets no stderr text and its
// ordinary output is used, while the list run supplies its text on stderr.
TEST_F(Plugins, AFailingRunsErrorText) {
  ScopedEnv out("QUELT_STANDIN_PLUGIN_UNINSTALL", "未找到插件 p\\n");
  ScopedEnv code("QUELT_STANDIN_PLUGIN_UNINSTALL_EXIT", "1");
  EXPECT_EQ(call("plugins_uninstall", R"({"name": "p"})"), "error: 未找到插件 p");
  ScopedEnv err("QUELT_STANDIN_PLUGIN_LIST_STDERR", "boom\\n");
  ScopedEnv listCode("QUELT_STANDIN_PLUGIN_LIST_EXIT", "2");
  EXPECT_EQ(call("plugins_list", "{}"), "error: boom");
}

TEST(PluginList, ReadsTheShapesTheCliWrites) {
  // An array, or an object with a plugins array, is a list; other text is kept in rawOutput. An
  // entry needs a non-empty name or id. Only booleans change enabled, so "no" leaves it true. The
  // source is taken from marketplace before path. When components is present, rules beside it are
  // ignored. A string under mcpServers does not hide an array under mcp_servers, and list items
  // are strings or objects with a name.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"({"plugins":[],"rawOutput":""})"},
      {"[]", R"({"plugins":[],"rawOutput":""})"},
      {"NAME  VERSION\nfoo   1.0", R"({"plugins":[],"rawOutput":"NAME  VERSION\nfoo   1.0"})"},
      {R"({"items": []})", R"({"plugins":[],"rawOutput":"{\"items\": []}"})"},
      {R"({"plugins": [{"id": "by-id"}, {"name": "", "version": "1"}, {"version": "2"}, 3, "x"]})",
       R"({"plugins":[{"name":"by-id","enabled":true,"version":"","source":"","description":"","skills":[],)"
       R"("agents":[],"rules":[],"mcpServers":[],"hooks":[]}],"rawOutput":""})"},
      {R"([{"name": "a", "disabled": true, "marketplace": "m", "path": "/p"}, {"name": "b", "enabled": "no"}])",
       R"({"plugins":[{"name":"a","enabled":false,"version":"","source":"m","description":"","skills":[],)"
       R"("agents":[],"rules":[],"mcpServers":[],"hooks":[]},{"name":"b","enabled":true,"version":"","source":"",)"
       R"("description":"","skills":[],"agents":[],"rules":[],"mcpServers":[],"hooks":[]}],"rawOutput":""})"},
      {R"([{"name": "c", "version": "2.0", "description": "d", "components": {"skills": ["s1", {"name": "s2"}, 5],)"
       R"( "mcp_servers": [{"name": "m1"}], "hooks": "h"}, "rules": ["ignored"]}])",
       R"({"plugins":[{"name":"c","enabled":true,"version":"2.0","source":"","description":"d","skills":["s1","s2"],)"
       R"("agents":[],"rules":[],"mcpServers":["m1"],"hooks":[]}],"rawOutput":""})"},
      {R"([{"name": "d", "agents": [{"name": "a1"}], "mcpServers": "x", "mcp_servers": ["m2"]}])",
       R"({"plugins":[{"name":"d","enabled":true,"version":"","source":"","description":"","skills":[],)"
       R"("agents":["a1"],"rules":[],"mcpServers":["m2"],"hooks":[]}],"rawOutput":""})"},
  };
  for (const auto& [output, expected] : cases) {
    // Compared as text, so the order of the keys is checked too.
    EXPECT_EQ(pl::to_json(pl::parse_plugin_list(output)).dump(), expected) << output;
  }
}

}  // namespace
}  // namespace quelt_test
