// The merged model list: the agy account's models as agy lists them, then the gateway's.
#include "wrenko/model_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "state/app_state.hpp"
#include "support/command_body.hpp"
#include "support/gateway_stub.hpp"
#include "support/temp_home.hpp"
#include "wrenko/gateway.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace wr = quelt_lib::wrenko;

// Puts a list or an error into one string, so a case that should fail shows its models if it
// succeeds, and the other way round.
std::string show(const quelt_lib::core::Result<std::vector<quelt_lib::account_switch::OfficialModel>>& r) {
  return r.ok() ? wr::model_entries_json(*r).dump() : "error: " + r.error();
}

class ModelList : public ::testing::Test {
 protected:
  // Each case its own agy path: the account's list is kept per path for five minutes.
  std::string agy_listing(const std::string& listing) {
    const fs::path link = dir_ / ("agy-" + std::to_string(++count_));
    fs::create_symlink(fs::path(QUELT_FIXTURES) / "bin" / "agy", link);
    // emplace ends the previous setting before making the new one, so the two never overlap. Only
    // the latest listing is in force, so each call must come right before the list_models call it
    // is meant for.
    models_.emplace(std::string("QUELT_STANDIN_MODELS"), listing);
    return link.string();
  }
  // Nothing is created at this path, which stands for an account whose models cannot be read.
  std::string missing_agy() { return (dir_ / "no-such-agy").string(); }

  TempHome home_;
  TempDir dir_;
  int count_ = 0;
  std::optional<ScopedEnv> models_;
  // A missing agyPath falls back to `which agy`: keep the real one out of reach.
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
};

TEST_F(ModelList, AccountModelsThenTheGatewaysWithTheirErrorRules) {
  GatewayStub gateway;
  gateway.route(GatewayStub::kModels, 200, R"({"data": [{"id": "x", "display_name": "X"}, {"id": "wrenko/y"}]})");
  ClosedPort closed;
  const std::string down = "http://127.0.0.1:" + std::to_string(closed.port());
  // The progress line holds no model and must be skipped, and the wider gap after m2 must not end
  // up in its name.
  const std::string two = "Fetching models...\nm1 Model One\nm2   Model Two\n";
  const std::string agyTwo = R"({"id":"m1","displayName":"Model One","group":"native"},)"
                             R"({"id":"m2","displayName":"Model Two","group":"native"})";

  EXPECT_EQ(show(wr::list_models(agy_listing(two), std::nullopt)), "[" + agyTwo + "]");
  // Gateway models follow the account's, with the prefix added once and the suffix put on the
  // display name. "wrenko/y" has no display name, so its id is shown.
  EXPECT_EQ(show(wr::list_models(agy_listing(two), gateway.base())),
            "[" + agyTwo + R"(,{"id":"wrenko/x","displayName":"X · Wrenko","group":"wrenko"},)" +
                R"({"id":"wrenko/y","displayName":"wrenko/y · Wrenko","group":"wrenko"}])");
  // Without an account list the gateway's models are enough, and the agy failure is not reported.
  EXPECT_EQ(show(wr::list_models(missing_agy(), gateway.base())),
            R"([{"id":"wrenko/x","displayName":"X · Wrenko","group":"wrenko"},)"
            R"({"id":"wrenko/y","displayName":"wrenko/y · Wrenko","group":"wrenko"}])");
  // An unreachable gateway is no error while the account has models.
  EXPECT_EQ(show(wr::list_models(agy_listing(two), down)), "[" + agyTwo + "]");
  // When both sources fail, the gateway's error is the one returned.
  auto failed = wr::list_models(missing_agy(), down);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("无法读取 Wrenko 模型清单（" + down + "）：")) << failed.error();
  // Seven characters are just the "error: " that show() puts in front, so this checks for failure
  // without fixing the wording.
  EXPECT_EQ(show(wr::list_models(agy_listing(""), gateway.base() + "/nothing")).substr(0, 7), "error: ");
  gateway.route(GatewayStub::kModels, 200, R"({"data": []})");
  EXPECT_EQ(show(wr::list_models(agy_listing(""), gateway.base())), "error: Wrenko 没有可用模型，请先在 Wrenko 中启用 provider");
  // With no gateway asked, there is no gateway error to pass on, so the list has its own message
  // for having no models.
  EXPECT_EQ(show(wr::list_models(missing_agy(), std::nullopt)), "error: 没有可用模型");
}

TEST_F(ModelList, TheCommandReadsTheSettings) {
  GatewayStub gateway;
  quelt_lib::Config config;
  // The gateway's models are not set in this test, so its half of the result is the stub's default
  // catalogue.
  config.settings.agyPath = agy_listing("m1 Model One\n");
  config.settings.wrenko.enabled = true;
  config.settings.wrenko.baseUrl = " " + gateway.base() + "/ ";
  quelt_lib::StateRegistry registry;
  // Kept as a shared pointer so that the test can change the settings after the registry has taken
  // the state.
  auto state = std::make_shared<quelt_lib::AppState>(config);
  registry.manage(state);
  wr::install_wrenko_commands();
  // The arguments are empty, so the agy path, the switch and the base URL all come from the
  // settings. Both sources list m1, and both entries stay because the gateway's id is prefixed.
  EXPECT_EQ(answer_text(call_body("list_models", "{}", registry)),
            R"([{"id":"m1","displayName":"Model One","group":"native"},)"
            R"({"id":"wrenko/m1","displayName":"Model One · Wrenko","group":"wrenko"}])");
  {
    // The block releases the lock before the next command runs, since the command reads these same
    // settings.
    std::lock_guard lock(state->config.mu);
    state->config.value.settings.wrenko.enabled = false;
  }
  // The command reads the settings on each call, so switching the gateway off takes effect without
  // installing anything again.
  EXPECT_EQ(answer_text(call_body("list_models", "{}", registry)), R"([{"id":"m1","displayName":"Model One","group":"native"}])");
}

}  // namespace
}  // namespace quelt_test
