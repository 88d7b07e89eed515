// Card summaries against the gateway stub: the material sent, the loopback address rule, a
// disabled gateway, a late answer, and no caching.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"
#include "evolution/review_store.hpp"
#include "review/summaries.hpp"
#include "support/gateway_stub.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace evo = quelt_lib::evolution;
namespace rv = quelt_lib::review;
using namespace std::chrono_literals;

// The material is title, summary and evidence, one per line. Evidence lines for the task and the
// local commit are dropped, while stage and review reason stay. The summary holds a link, so the
// whole part is replaced by the redaction mark.
TEST(SummaryMaterial, LeavesOutTheTaskAndCommitLinesAndRedactsEachPart) {
  evo::ReviewCard card;
  card.title = "自动交付 · 改一行";
  card.summary = "见 https://example.invalid";
  card.evidence = {"任务 t1", "阶段 ready", "本地提交 0123456789ab", "审核意见 · 少了测试"};
  EXPECT_EQ(rv::summary_material(card).value(), "自动交付 · 改一行\n[已脱敏]\n阶段 ready\n审核意见 · 少了测试");
  card.evidence = {"任务 t1", "本地提交 0123456789ab"};
  EXPECT_EQ(rv::summary_material(card).value(), "自动交付 · 改一行\n[已脱敏]");
  // A part that is too long is an error; it is not cut to fit.
  card.evidence = {std::string(2001, 'x')};
  EXPECT_EQ(rv::summary_material(card).error(), evo::kReviewTextTooLong);
}

TEST(LoopbackGatewayAddress, TakesOnlyPlainHttpToALoopbackNameWithAPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:3425/", "http://127.0.0.1:3425"},
      {"  http://127.0.0.1:+80 ", "http://127.0.0.1:80"},
      {"http://[::1]:65535", "http://[::1]:65535"},
      {"", "http://127.0.0.1:3425"},
      {"https://127.0.0.1:3425", nullptr},
      {"http://example.invalid:3425", nullptr},
      {"http://127.0.0.2:3425", nullptr},
      {"http://localhost", nullptr},
      {"http://localhost:0", nullptr},
      {"http://localhost:65536", nullptr},
      {"http://localhost:3425/v1", nullptr},
      {"http://localhost:34a5", nullptr},
      {"http://::1:3425", nullptr},
  };
  for (const auto& [given, expected] : cases) {
    auto address = rv::loopback_gateway_address(given);
    if (expected) EXPECT_EQ(address.ok() ? *address : address.error(), expected) << given;
    else EXPECT_EQ(address.ok() ? *address : address.error(), rv::kLoopbackOnly) << given;
  }
}

class Summaries : public ::testing::Test {
 protected:
  // The gateway member already exists here, so its port can go into the settings. The address is
  // written with localhost and a final slash, so each request also depends on the normalising
  // tested above.
  Summaries() {
    fs::create_directories(project);
    quelt_lib::Config config = quelt_lib::default_config();
    config.projects.push_back({project.string(), "proj", std::nullopt, false});
    config.settings.wrenko.enabled = true;
    config.settings.wrenko.baseUrl = "http://localhost:" + std::to_string(gateway.port()) + "/";
    config.settings.wrenko.model = "m1";
    state.emplace(std::move(config));
    auto db = evo::open_review_store();
    evo::ReviewCard card;
    card.id = "rev-1";
    card.title = "自动交付 · 改一行";
    card.summary = "已通过验收和独立审核，待查看产物";
    card.evidence = {"任务 t1", "阶段 ready"};
    EXPECT_TRUE(evo::record_review_episode(*db, key(), card, evo::DeliveryOrigin{"t1", "ready"}).ok());
  }

  std::string key() { return evo::review_project_key(*state, project.string()).value(); }
  // The limit is a parameter so that the timeout test can shorten it.
  std::string summarize(const std::string& id = "rev-1", std::chrono::milliseconds limit = rv::kSummaryLimit) {
    auto r = rv::review_summarize(&*state, project.string(), id, limit);
    return r.ok() ? *r : "error: " + r.error();
  }
  // Counts by target, so requests to other paths of the stub do not disturb the number.
  size_t completions() const {
    size_t n = 0;
    for (const auto& r : gateway.requests()) n += r.target == GatewayStub::kCompletions;
    return n;
  }

  // Declared first because the project path is taken from it, and so destroyed last, after the
  // state and the gateway.
  TempHome home;
  fs::path project = fs::canonical(home.root()) / "proj";
  GatewayStub gateway;
  std::optional<quelt_lib::AppState> state;
};

TEST_F(Summaries, SendsTheMaterialToTheLoopbackGatewayEachTime) {
  // The model's answer is itself JSON inside the completion; the spaces around its summary must be
  // trimmed.
  gateway.route(GatewayStub::kCompletions, 200, GatewayStub::completion(R"({"summary":"  目标已完成  "})"));
  EXPECT_EQ(summarize(), "目标已完成");
  EXPECT_EQ(summarize(), "目标已完成");
  // A cached second answer would leave this at 1.
  ASSERT_EQ(completions(), 2u);
  const auto body = nlohmann::json::parse(gateway.requests().back().body);
  EXPECT_EQ(body["model"], "m1");
  // The user material is the second message, and the card's task line is missing from it.
  EXPECT_EQ(body["messages"][1]["content"], "自动交付 · 改一行\n已通过验收和独立审核，待查看产物\n阶段 ready");
  EXPECT_EQ(summarize("rev-other"), std::string("error: ") + rv::kCardNotInProject);
}

TEST_F(Summaries, ADisabledGatewayOrAForeignAddressSendsNothing) {
  state->config.value.settings.wrenko.enabled = false;
  EXPECT_EQ(summarize(), std::string("error: ") + rv::kGatewayDisabled);
  state->config.value.settings.wrenko.enabled = true;
  // The port is that of the running stub, so the refusal can rest only on the host name.
  state->config.value.settings.wrenko.baseUrl = "http://example.invalid:" + std::to_string(gateway.port());
  EXPECT_EQ(summarize(), std::string("error: ") + rv::kLoopbackOnly);
  // Counts requests to all paths, not just completions, so even a probe of the gateway would fail
  // here.
  EXPECT_EQ(gateway.requests().size(), 0u);
}

TEST_F(Summaries, AnAnswerAfterTheTimeLimitIsDiscarded) {
  gateway.on_target(GatewayStub::kCompletions, [](LoopbackServer& s) {
    // The answer comes after 600 ms against a limit of 200 ms. The bound of 550 ms below leaves
    // room for a slow machine, yet a call that waited for the answer would still exceed it.
    s.delay(600ms);
    s.answer(200, GatewayStub::completion(R"({"summary":"迟到的摘要"})"));
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(summarize("rev-1", 200ms), "error: 摘要请求超时");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 550ms);
  // The worker that was given up on ends by its own deadline; it must not outlive the test.
  std::this_thread::sleep_for(800ms);
}

}  // namespace
}  // namespace quelt_test
