// The real backend killed with SIGKILL while a delivery task is active, then started again over
// the same home: the start-up recovery pauses a task that was coding or verifying, restarts one
// that was reviewing in its first worktree, and the source checkout is never touched.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "engineering/common/version_proof.hpp"
#include "engineering/delivery/groups/handoff/handoff.hpp"
#include "engineering/delivery/policy.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/delivery/recovery.hpp"
#include "engineering/git_repo.hpp"
#include "support/harness_backend.hpp"
#include "support/standin.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace qc = quelt_lib::core;
namespace d = quelt_lib::engineering::delivery;
using json = qc::json::ordered_json;
using namespace std::chrono_literals;

// The request and the report both take the acceptance item from here, so their texts match
// exactly. report() puts it into JSON unescaped, so it must stay free of quotes and backslashes.
const char* kItem = "b.txt 写着 good";

fs::path fixtures_bin() { return fs::path(QUELT_FIXTURES) / "bin"; }

// Drops trailing line breaks so that git's one-line output compares equal to plain values such as
// "main".
std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// One backend process over a home folder that outlives it.
class Backend : public HarnessBackend {
 public:
  Backend(const fs::path& home, const std::vector<qc::EnvChange>& env) : HarnessBackend(QUELT_UI_HARNESS, home, env) {}
};

class DeliveryKill : public ::testing::Test {
 protected:
  // The git configuration gives commits an identity without touching the user's own. base and
  // proof are taken right after the repository is created, before a backend sees it, because
  // expect_source_untouched() compares against them at the end.
  DeliveryKill() {
    put_file(root / "gitconfig", "[user]\n\tname = Quelt Test\n\temail = test@example.invalid\n");
    init_repo(project);
    base = chomp(git(project, {"rev-parse", "HEAD"}));
    proof = d::worktree_version_proof(project).value();
  }
  ~DeliveryKill() override {
    // The backend died under its stand-ins and acceptance commands: end them.
    for (const fs::path& pid : pidFiles) {
      // A pid file exists only once its process has reached the scripted step, so a test that
      // failed earlier may have none to clean up.
      if (!fs::exists(pid)) continue;
      const pid_t p = static_cast<pid_t>(std::stol(read_bytes(pid)));
      // The group is looked up while the process may still exist, and is killed first so that its
      // children go too. getpgid gives -1 for a process that is gone, and the test's own group is
      // left out because killing it would end the test run.
      const pid_t group = ::getpgid(p);
      if (group > 0 && group != ::getpgrp()) ::kill(-group, SIGKILL);
      ::kill(p, SIGKILL);
    }
  }

  // Each call starts a new process over the same home, which is how a second backend finds the
  // task its killed predecessor left. The fixtures come first in PATH so that they are found
  // before installed programs of the same name.
  std::unique_ptr<Backend> backend() {
    return std::make_unique<Backend>(
        root / "backend",
        std::vector<qc::EnvChange>{{"PATH", fixtures_bin().string() + ":" + std::getenv("PATH")},
                                   {"QUELT_STANDIN_SCENARIO", scenario.string()},
                                   {"GIT_CONFIG_GLOBAL", (root / "gitconfig").string()},
                                   {"GIT_CONFIG_NOSYSTEM", "1"},
                                   {"QUELT_HARNESS_REAL_REVIEWER", "1"}});
  }

  // commands is an array of argument arrays, such as [["grep","-q","good","b.txt"]]. The default
  // scope fits the single-task test; the group test passes one folder per node.
  json request(const std::string& goal, const json& commands, const json& scope = json::array({"b.txt"})) const {
    return json{{"goal", goal},        {"scope", scope},             {"commands", commands},
                {"autoCommit", false}, {"codingModel", nullptr},     {"reviewModel", nullptr},
                {"codingFallbackModel", nullptr},                    {"reviewFallbackModel", nullptr},
                {"codingEngine", "codex"},                           {"reviewEngine", "codex"},
                {"acceptance", {kItem}}};
  }

  // The task's entry in the project's list, once `done` holds for it (or after a minute).
  json task_when(Backend& b, const std::string& id, const std::function<bool(const json&)>& done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    json last;
    while (std::chrono::steady_clock::now() < until) {
      for (const json& t : b.invoke("auto_delivery_list", {{"projectPath", project.string()}})) {
        // The latest entry is kept across polls, so a timeout can report where the task got stuck.
        // It stays null if the id was never listed.
        if (t["id"] == id) last = t;
      }
      if (!last.is_null() && done(last)) return last;
      std::this_thread::sleep_for(100ms);
    }
    // This failure does not stop the test: the caller gets the last entry seen, and its own
    // expectations then show what differs.
    ADD_FAILURE() << "task " << id << " stayed at " << last.dump();
    return last;
  }

  // The path is registered before any process writes it, so the destructor cleans up even when an
  // assertion ends the test early. The first test also rebuilds the same path from its case name.
  fs::path pid_file(const std::string& name) {
    pidFiles.push_back(root / (name + ".pid"));
    return pidFiles.back();
  }

  // The commit, the branch name, the status and the version proof are checked separately: a moved
  // branch, a detached HEAD or a stray untracked file would each escape some of the other checks.
  void expect_source_untouched() {
    EXPECT_EQ(chomp(git(project, {"rev-parse", "HEAD"})), base);
    EXPECT_EQ(chomp(git(project, {"symbolic-ref", "--short", "HEAD"})), "main");
    EXPECT_EQ(git(project, {"status", "--porcelain"}), "");
    EXPECT_EQ(d::worktree_version_proof(project).value(), proof);
  }

  TempDir dir;
  // Members are initialised in the order declared, so dir must precede root, and root the paths
  // built on it. Destruction runs the other way, after the destructor's body, so the pid files can
  // still be read there.
  fs::path root = fs::canonical(dir.path());
  fs::path project = root / "proj";
  fs::path scenario = root / "scenario";
  std::string base;
  std::string proof;
  std::vector<fs::path> pidFiles;
};

std::string report() {
  return R"({"summary":"写好了","acceptance":[{"item":")" + std::string(kItem) +
         R"(","status":"done","evidence":"grep 通过"}],"out_of_scope":[],"notes":[]})";
}

// The cases run one after another over one home and one project. Each starts a new task and
// follows it by id, so tasks left by earlier cases do not disturb the lookup.
TEST_F(DeliveryKill, EachActiveStageEndsAsTheStartUpRecoverySaysAfterAKill) {
  const std::string writes = "stdin /dev/null\nwrite b.txt good\nanswer " + report() + "\n";
  const std::string review = R"(answer {"summary":"看过了","findings":[]})" "\n";
  const json grep = json::array({json::array({"grep", "-q", "good", "b.txt"})});
  // name must equal the name given to pid_file(), because the loop waits for name + ".pid".
  struct Case {
    std::string name;
    std::vector<std::string> turns;  // before the kill
    json commands;
    std::string stageAtKill;
    std::string stageAfter;
    std::vector<std::string> turnsAfter;  // after the start again
  };
  const fs::path coding = pid_file("coding");
  const fs::path verifying = pid_file("verifying");
  const fs::path reviewing = pid_file("reviewing");
  // Each case hangs one step further on. The coding turn itself hangs; or coding answers and the
  // acceptance command sleeps; or coding answers, grep passes and the review turn hangs. In the
  // shell command, exec keeps the process id, so the number written by echo is that of the sleep.
  const std::vector<Case> cases = {
      {"coding", {"pid " + coding.string() + "\nhang\n"}, grep, "coding", "paused", {}},
      {"verifying", {writes}, json::array({json::array({"bash", "-c", "echo $$ > " + verifying.string() + "; exec sleep 60"})}),
       "verifying", "paused", {}},
      {"reviewing", {writes, "pid " + reviewing.string() + "\nhang\n"}, grep, "reviewing", "ready", {review}},
  };

  {
    // Registers the project once and closes normally, so that the backends started in the loop
    // find it in the home and no two run over that home together.
    auto first = backend();
    first->invoke("add_project", {{"path", project.string()}});
    first->close();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_scenario(scenario, c.turns);
    auto running = backend();
    const json req = request("写好 b.txt（" + c.name + "）", c.commands);
    // The flags are computed from the very request that is sent, so each case acknowledges what
    // its own commands raise, with no fixed list to maintain.
    json acks = json::array();
    for (const auto& f : d::request_danger_flags(d::deserialize_delivery_request(req.dump()).value())) {
      acks.push_back(f.code);
    }
    const json started = running->invoke(
        "auto_delivery_start",
        {{"projectPath", project.string()}, {"sourcePath", project.string()}, {"request", req}, {"ackFlags", acks}});
    // A reply without an id becomes an empty string, which the assertion turns into a clear stop
    // instead of a minute of waiting for a task that does not exist.
    const std::string id = started.value("id", "");
    ASSERT_FALSE(id.empty());
    // The pid file shows that the step is really under way. Killing on a timer instead could hit
    // the task before or after the stage under test.
    const fs::path pid = root / (c.name + ".pid");
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (read_bytes(pid).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(read_bytes(pid).empty()) << "the stand-in never reached its step";
    // The predicate accepts any entry, so this is a snapshot of the task just before the kill; its
    // worktree is compared again after the restart.
    const json before = task_when(*running, id, [](const json&) { return true; });
    EXPECT_EQ(before["stage"], c.stageAtKill);
    running->kill();

    // The turns are replaced between the kill and the new start, so a restarted review meets an
    // answer and not the hang again. The reviewing case supplies no coding turn here: reaching
    // "ready" has to build on the code already written.
    write_scenario(scenario, c.turnsAfter);
    auto again = backend();
    const json after = task_when(*again, id, [&](const json& t) { return t["stage"] == c.stageAfter; });
    EXPECT_EQ(after["stage"], c.stageAfter) << after.dump();
    // A paused task must carry the crash detail, which tells it from a task paused for another
    // reason. A restarted review must keep its worktree, with the coded file still in it.
    if (c.stageAfter == "paused") {
      EXPECT_EQ(after["detail"], d::kCrashPausedDetail);
    } else {
      EXPECT_EQ(after["worktree"], before["worktree"]);
      EXPECT_EQ(read_bytes(fs::path(after["worktree"].get<std::string>()) / "b.txt"), "good\n");
    }
    // The backend is closed before the source is checked, and before the next case opens another
    // one over the same home.
    again->close();
    expect_source_untouched();
  }
}

// A group of two nodes and its integration node, the backend killed while node 2 hands off and
// again while the integration node runs its commands: each time the node is interrupted, a retry
// runs a new attempt in a fresh worktree, and node 1 and the source stay as they were.
TEST_F(DeliveryKill, AGroupNodeKilledWhileHandingOffOrIntegratingIsRetriedInAFreshWorktree) {
  // git stops in the first handoff merge (read-tree --trivial) once HOLD exists: node 2's.
  const fs::path gitBin = root / "gitbin";
  // While this file exists the git wrapper stops at a trivial merge. The wrapper deletes it before
  // sleeping, so one merge hangs and the same merge passes when the node is retried.
  const fs::path hold = root / "HOLD";
  const fs::path handoffPid = pid_file("handoff");
  const fs::path integrationPid = pid_file("integration");
  const fs::path marker = root / "integrate";
  // Other git calls pass straight through. The real git is named by its full path because a plain
  // "git" would find this wrapper again through PATH and loop.
  put_file(gitBin / "git", "#!/bin/bash\nfor a in \"$@\"; do\n  if [ \"$a\" = --trivial ] && [ -e '" + hold.string() +
                               "' ]; then rm -f '" + hold.string() + "'; echo $$ > '" + handoffPid.string() +
                               "'; exec sleep 60; fi\ndone\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(gitBin / "git", fs::perms::owner_all);
  // Same settings as backend(), but with the wrapper's folder ahead of the fixtures and the system
  // folders.
  auto start = [&] {
    return std::make_unique<Backend>(
        root / "backend",
        std::vector<qc::EnvChange>{
            {"PATH", gitBin.string() + ":" + fixtures_bin().string() + ":" + std::getenv("PATH")},
            {"QUELT_STANDIN_SCENARIO", scenario.string()},
            {"GIT_CONFIG_GLOBAL", (root / "gitconfig").string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"QUELT_HARNESS_REAL_REVIEWER", "1"}});
  };
  const auto writes = [](const std::string& path) {
    return "stdin /dev/null\nwrite " + path + " good\nanswer " + report() + "\n";
  };
  const std::string review = R"(answer {"summary":"看过了","findings":[]})" "\n";
  // The last read decides the result, so a pid written just as the time runs out still counts.
  // Returning a bool lets each caller assert with its own message.
  const auto wait_pid = [](const fs::path& pid) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (read_bytes(pid).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return !read_bytes(pid).empty();
  };
  // The group's entry once `done` holds for it (or after a minute).
  const auto group_when = [&](Backend& b, const std::function<bool(const json&)>& done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    json last;
    while (std::chrono::steady_clock::now() < until) {
      const json groups = b.invoke("delivery_group_list", {{"projectPath", project.string()}});
      // The test starts a single group in this project, so the first entry is the one wanted.
      if (!groups.empty()) last = groups[0];
      if (!last.is_null() && done(last)) return last;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the group stayed at " << last.dump();
    return last;
  };
  // Retries append attempts, so the last one is current and the earlier ones stay readable.
  // Positions count from 0: node 2 is position 1 and the integration node is position 2.
  const auto current = [](const json& group, size_t position) { return group["nodes"][position]["attempts"].back(); };
  const auto stage_is = [&](size_t position, const std::string& stage) {
    // position and stage are copied because the returned predicate outlives this call; only the
    // helper current is held by reference.
    return [&, position, stage](const json& g) { return current(g, position)["stage"] == stage; };
  };
  // A retry of the interrupted node; the group paused by the start-up recovery goes on.
  const auto retry = [&](Backend& b, const json& group, size_t position) {
    b.invoke("delivery_group_control", {{"id", group["id"]},
                                        {"action", "retry"},
                                        {"taskId", current(group, position)["id"]},
                                        {"confirmedStopped", true}});
    // Reads the group once more after the retry and resumes it only if it is still paused.
    if (group_when(b, [](const json&) { return true; })["stage"] == "paused") {
      b.invoke("delivery_group_control", {{"id", group["id"]}, {"action", "resume"}, {"taskId", nullptr},
                                          {"confirmedStopped", nullptr}});
    }
  };

  {
    auto first = start();
    first->invoke("add_project", {{"path", project.string()}});
    first->close();
  }
  // Four turns for two nodes: code then review for node 1, then the same for node 2. The fixed
  // order works because node 2 depends on node 1 and cannot start beside it.
  write_scenario(scenario, {writes("p0/a.txt"), review, writes("p1/b.txt"), review});
  put_file(hold, "");
  auto running = start();
  const json requests = json::array(
      {request("节点 1", json::array({json::array({"test", "-s", "p0/a.txt"})}), json::array({"p0/"})),
       request("节点 2", json::array({json::array({"test", "-s", "p1/b.txt"})}), json::array({"p1/"}))});
  // Without the marker the command records its pid and hangs, giving the second kill its moment.
  // With the marker it checks that both nodes' files arrived in the integration worktree.
  const json integration = json::array({json::array(
      {"bash", "-c", "if [ -e '" + marker.string() + "' ]; then test -s p0/a.txt && test -s p1/b.txt; else echo $$ > '" +
                         integrationPid.string() + "'; exec sleep 60; fi"})});
  // The dependencies are lists of node positions: [[], [0]] leaves node 1 free to start and makes
  // node 2 wait for it. The token and the flags in the reply are what the start call sends back.
  const json preview = running->invoke("delivery_group_preview", {{"projectPath", project.string()},
                                                                   {"sourcePath", project.string()},
                                                                   {"goal", "两步加集成"},
                                                                   {"requests", requests},
                                                                   {"dependencies", json::array({json::array(), json::array({0})})},
                                                                   {"integrationCommands", integration}});
  json acks = json::array();
  for (const json& f : preview["flags"]) acks.push_back(f["code"]);
  running->invoke("delivery_group_start",
                  {{"token", preview["token"]}, {"ackFlags", acks}, {"independent", true}, {"baseline", true}});

  // Killed in node 2's handoff.
  ASSERT_TRUE(wait_pid(handoffPid)) << "node 2 never reached its handoff";
  // A node that is handing off is still listed as "queued", so the detail has to show that the
  // handoff had begun.
  const json handingOff = group_when(*running, stage_is(1, "queued"));
  EXPECT_EQ(current(handingOff, 1)["detail"], d::kHandoffDetail);
  const json one = current(handingOff, 0);
  ASSERT_EQ(one["stage"], "ready");
  // Taken before the first kill, so the comparison at the end covers both crashes and both
  // retries.
  const std::string oneProof = d::worktree_version_proof(one["worktree"].get<std::string>()).value();
  running->kill();

  auto again = start();
  json interrupted = group_when(*again, stage_is(1, d::stage::kInterrupted));
  EXPECT_EQ(current(interrupted, 1)["detail"], d::kNodeInterruptedDetail);
  const std::string oldWorktree = current(interrupted, 1)["worktree"].get<std::string>();
  retry(*again, interrupted, 1);
  // Node 2 again, in a new worktree with node 1's change; then the integration node hangs.
  ASSERT_TRUE(wait_pid(integrationPid)) << "the integration node never ran its commands";
  const json integrating = group_when(*again, stage_is(2, "verifying"));
  const json two = current(integrating, 1);
  EXPECT_EQ(integrating["nodes"][1]["attempts"].size(), 2u);
  EXPECT_EQ(two["stage"], "ready");
  // Together with the attempt count of two, a different path shows that the retry left the
  // interrupted worktree alone and did not continue in it.
  EXPECT_NE(two["worktree"], oldWorktree);
  // Node 2 itself writes p1/b.txt only; p0/a.txt can be here because the handoff brought in node
  // 1's change.
  EXPECT_EQ(read_bytes(fs::path(two["worktree"].get<std::string>()) / "p0/a.txt"), "good\n");
  again->kill();

  // No turns are left: the integration node runs commands, so its retry must finish without
  // another coding or review turn.
  write_scenario(scenario, {});
  auto last = start();
  interrupted = group_when(*last, stage_is(2, d::stage::kInterrupted));
  const std::string oldIntegration = current(interrupted, 2)["worktree"].get<std::string>();
  // The marker must exist before the retry, or the integration command would hang again.
  put_file(marker, "");
  retry(*last, interrupted, 2);
  const json done = group_when(*last, stage_is(2, d::stage::kIntegrated));
  EXPECT_EQ(done["nodes"][2]["attempts"].size(), 2u);
  EXPECT_NE(current(done, 2)["worktree"], oldIntegration);
  EXPECT_EQ(done["stage"], "integrated");
  // Node 1 was never run again, and its reviewed change is as it was.
  EXPECT_EQ(done["nodes"][0]["attempts"].size(), 1u);
  EXPECT_EQ(current(done, 0)["stage"], "ready");
  EXPECT_EQ(d::worktree_version_proof(one["worktree"].get<std::string>()).value(), oneProof);
  last->close();
  expect_source_untouched();
}

}  // namespace
}  // namespace quelt_test
