/*
 * Calls the vault's command bodies by name, with JSON arguments, over a registry that holds an
 * AppState with two projects and an open vault. The sessions are written to AgyHome, and nothing
 * indexes them until vault_search is called, so vault_stats shows before and after that the search
 * itself filled the index.
 */
#include "vault/vault_commands.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "ipc/command_table.hpp"
#include "agy/agy_fixture.hpp"
#include "support/command_body.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::vault {
namespace {

using quelt_test::AgyHome;
using quelt_test::user_line;

// The two bodies, called as the dispatcher calls them, over a registry of this test's own.
class VaultCommandsTest : public ::testing::Test {
 protected:
  VaultCommandsTest() {
    install_vault_commands();
    Config config = default_config();
    config.projects.push_back({"/work/a", "a", std::nullopt, false});
    config.projects.push_back({"/work/b", "b", std::nullopt, false});
    state_ = std::make_shared<AppState>(std::move(config));
    registry_.manage(state_);
    auto vault = std::make_shared<VaultState>();
    vault->vault = open_vault_db();
    registry_.manage(vault);
  }

  CommandResult call(const std::string& name, const std::string& args) {
    return quelt_test::call_body(name, args, registry_);
  }
  std::string answer(const std::string& name, const std::string& args) {
    return quelt_test::answer_text(call(name, args));
  }

  // Declared first and so destroyed last: the registry and the vault in it are released before the
  // home.
  AgyHome agy_;
  std::shared_ptr<AppState> state_;
  StateRegistry registry_;
};

TEST_F(VaultCommandsTest, VaultSearchIndexesEveryProjectFirst) {
  agy_.add_cli_session("/work/a", "s1", "A", user_line("shared words"));
  agy_.add_cli_session("/work/b", "s2", "B", user_line("shared words too"));
  EXPECT_EQ(answer("vault_stats", "{}"), "[0,0]");
  CommandResult hits = call("vault_search", R"({"query":"shared"})");
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(hits->size(), 2u);
  EXPECT_EQ(answer("vault_stats", "{}"), "[2,2]");
  // Two letters are enough to find "shared", and the project path leaves out the session of
  // /work/a, which matches as well.
  CommandResult one = call("vault_search", R"({"projectPath":"/work/b","query":"sh"})");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]["sessionId"], "s2");
}

}  // namespace
}  // namespace quelt_lib::vault
