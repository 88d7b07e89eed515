// The evolution commands as the front end calls them: arguments read by their camelCase names
// (the L2 request strictly), answers in the reply's JSON form.
#include "evolution/commands.hpp"
#include "evolution_fixture.hpp"
#include "support/command_body.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;

class EvolutionCommands : public EvolutionProjectTest {
 public:
  // PATH points to an empty folder, so no program can be found through it, whatever the machine
  // has installed. The base class is built first, so home is ready for use here.
  EvolutionCommands() : path("PATH", (home.root() / "empty-bin").string()) {
    fs::create_directories(home.root() / "empty-bin");
    quelt_lib::evolution::install_evolution_commands();
    // The fixture keeps ownership of the state, so the shared pointer gets a deleter that does
    // nothing. The registry belongs to the derived class and is destroyed before the state it
    // points to.
    registry.manage(std::shared_ptr<quelt_lib::AppState>(&*state, [](quelt_lib::AppState*) {}));
  }
  std::string call(const std::string& name, const std::string& args) {
    return answer_text(call_body(name, args, registry));
  }
  // dump adds the quotes and escapes the path, so the piece can be placed into an argument object
  // as it is.
  std::string project_arg() { return "\"projectPath\":" + quelt_lib::core::json::ordered_json(project.string()).dump(); }

  ScopedEnv path;
  quelt_lib::StateRegistry registry;
};

TEST_F(EvolutionCommands, ArgumentsAndAnswers) {
  write(".quelt/rules/rsi-learned.md", "# 规则\n");
  EXPECT_EQ(call("evolution_analyze", "{" + project_arg() + "}"), "0");
  const std::string overview = call("evolution_overview", "{" + project_arg() + "}");
  EXPECT_TRUE(overview.starts_with("{\"metrics\":")) << overview;
  EXPECT_EQ(call("evolution_dismiss_proposal", "{" + project_arg() + ",\"proposalId\":\"rsi-x\"}"),
            "error: 提案不存在或已处理。");
  EXPECT_EQ(call("evolution_apply_proposal", "{" + project_arg() + "}"),
            "error: invalid args `proposalId` for command `evolution_apply_proposal`: command evolution_apply_proposal "
            "missing required key proposalId");
  // The request lacks targetAsset, and the error names both the outer argument and the missing
  // inner field.
  EXPECT_EQ(call("evolution_l2_evaluate", "{" + project_arg() + ",\"request\":{\"candidateContent\":\"x\"}}"),
            "error: invalid args `request` for command `evolution_l2_evaluate`: missing field `targetAsset`");
  const std::string evaluated = call("evolution_l2_evaluate", "{" + project_arg() +
                                                                  ",\"request\":{\"targetAsset\":\".quelt/rules/rsi-learned.md\","
                                                                  "\"candidateContent\":\"# 规则\\n\"}}");
  EXPECT_NE(evaluated.find("\"engineUsed\":\"core-deterministic-eval\""), std::string::npos) << evaluated;
  const std::string promoted =
      call("evolution_l2_promote", "{" + project_arg() +
                                       ",\"targetAsset\":\".quelt/rules/x.md\",\"proposedContent\":\"新\",\"note\":\"\"}");
  // Only the start is fixed, since the version id is created by the call.
  EXPECT_TRUE(promoted.starts_with("{\"versionId\":\"")) << promoted;
  // parentVersion is null because x.md had neither a file nor a recorded version before this
  // promotion.
  EXPECT_NE(promoted.find("\"assetKind\":\"rule\",\"relPath\":\".quelt/rules/x.md\",\"parentVersion\":null,"),
            std::string::npos)
      << promoted;
  EXPECT_EQ(call("evolution_rollback_version", "{" + project_arg() + ",\"versionId\":\"nope\"}"),
            "error: 未在本项目找到指定资产版本，拒绝跨项目回滚。");
  // Relies on the empty PATH set in the constructor; with the machine's own PATH the answer could
  // differ.
  EXPECT_TRUE(call("evolution_sidecar_status", "{}").starts_with("{\"pythonAvailable\":false,"));
}

}  // namespace
}  // namespace quelt_test
