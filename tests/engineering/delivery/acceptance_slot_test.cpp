// The acceptance slot across whole runs: a group node run by the runner and another group's
// integration node take turns with their acceptance, while a plain task checks its change beside them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "engineering/checks/acceptance.hpp"
#include "engineering/codex_review/review.hpp"
#include "engineering/delivery/runner.hpp"
#include "groups/group_repo.hpp"
#include "support/standin.hpp"

namespace quelt_test {
namespace {

using namespace group_repo;
using namespace std::chrono_literals;
namespace eng = quelt_lib::engineering;

const char* kItem = "b.txt 写着 good";

std::string implementer() {
  return "write b.txt good\nanswer "
         R"({"summary":"写好了","acceptance":[{"item":")" +
         std::string(kItem) + R"(","status":"done","evidence":"grep 通过"}],"out_of_scope":[],"notes":[]})" + "\n";
}
const char* kReviewer = R"(answer {"summary":"看过了","findings":[]})" "\n";

class AcceptanceSlot : public GroupRepo {
 protected:
  AcceptanceSlot() {
    run.cancel = std::make_shared<std::atomic<bool>>(false);
    run.codexExecutable = (fs::path(QUELT_FIXTURES) / "bin" / "codex").string();
    eng::codex_review::install_independent_review();
  }
  ~AcceptanceSlot() override { eng::checks::set_independent_reviewer({}); }

  // A command that logs its start, waits for `gate` when one is given, and logs its end.
  std::vector<std::string> logged(const std::string& who, const fs::path& gate = {}) const {
    std::string body = "echo '" + who + " start' >> '" + log.string() + "'; ";
    if (!gate.empty()) body += "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done; ";
    body += "sleep 0.3; echo '" + who + " end' >> '" + log.string() + "'";
    return {"sh", "-c", body};
  }

  std::string stage_of(const std::string& id) {
    d::Record r = stored(id);
    return r.task.stage + " " + r.task.detail;
  }

  bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::future<std::string> start(d::Record& r) {
    return std::async(std::launch::async, [this, &r] { return error_of(d::run_delivery_task(r, run)); });
  }

  fs::path log = root / "acceptance.log";
  fs::path scenario = root / "scenario";
  ScopedEnv scenarioEnv{"QUELT_STANDIN_SCENARIO", scenario.string()};
  d::RunContext run;
};

TEST_F(AcceptanceSlot, GroupAcceptancesTakeTurnsWhileAPlainTaskRunsBeside) {
  const fs::path go = root / "go";
  // The codex calls come in this order: node implements, plain implements, plain review, node review.
  write_scenario(scenario, {implementer(), implementer(), kReviewer, kReviewer});

  d::Record node = add_attempt(0, {}, 1, {"b.txt"});
  node.request.acceptance = {kItem};
  node.request.commands = {logged("node", go)};
  node.request.codingEngine = "codex";
  node.request.reviewEngine = "codex";
  ASSERT_EQ(error_of(d::write_delivery_record(node)), "ok");

  add_group("other");
  d::Record one = add_attempt(0, {});
  make_ready(one, {{"p0/x.txt", "x\n"}});
  d::Record integration = add_attempt(1, {0}, 1, {"p0/"}, true);
  integration.request.goal = "集成验收";
  integration.request.commands = {logged("integration")};
  ASSERT_EQ(error_of(d::write_delivery_record(integration)), "ok");

  d::Record plain;
  plain.task.id = "plain";
  plain.task.projectPath = repo.string();
  plain.task.stage = d::stage::kQueued;
  plain.request.goal = "写好 b.txt";
  plain.task.goal = plain.request.goal;
  plain.request.scope = {"b.txt"};
  plain.request.commands = {logged("plain")};
  plain.request.acceptance = {kItem};
  plain.request.codingEngine = "codex";
  plain.request.reviewEngine = "codex";
  plain.source = repo;
  plain.base = base;
  {
    sqlite::Db conn = db();
    exec(conn, d::kInsertTaskIfNewSql,
         {"plain", repo.string(), "k-plain", d::serialize_delivery_record(plain).value()});
  }

  auto nodeRun = start(node);
  ASSERT_TRUE(wait_until([&] { return read_bytes(log) == "node start\n"; })) << read_bytes(log);
  auto integrationRun = start(integration);
  ASSERT_TRUE(wait_until([&] { return stage_of(integration.task.id) == "verifying 等待集成验收名额"; }))
      << stage_of(integration.task.id);

  // The node holds the slot; the plain task still runs its acceptance and finishes.
  auto plainRun = start(plain);
  ASSERT_EQ(plainRun.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(plainRun.get(), "ok");
  EXPECT_EQ(stage_of("plain").substr(0, 6), "ready ");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(integrationRun.wait_for(0s), std::future_status::timeout);

  put_file(go, "");
  ASSERT_EQ(nodeRun.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(integrationRun.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(nodeRun.get(), "ok");
  EXPECT_EQ(integrationRun.get(), "ok");
  EXPECT_EQ(read_bytes(log), "node start\nplain start\nplain end\nnode end\nintegration start\nintegration end\n");
  EXPECT_EQ(stored(node.task.id).task.stage, d::stage::kReady);
  EXPECT_EQ(stored(integration.task.id).task.stage, d::stage::kIntegrated);
}

}  // namespace
}  // namespace quelt_test
