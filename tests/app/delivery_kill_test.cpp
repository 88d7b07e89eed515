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
#include "engineering/delivery/policy.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/delivery/recovery.hpp"
#include "engineering/delivery/version_proof.hpp"
#include "engineering/git_repo.hpp"
#include "support/standin.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace qc = quelt_lib::core;
namespace d = quelt_lib::engineering::delivery;
using json = qc::json::ordered_json;
using namespace std::chrono_literals;

const char* kItem = "b.txt 写着 good";

fs::path fixtures_bin() { return fs::path(QUELT_FIXTURES) / "bin"; }

std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// One backend process over a home folder that outlives it.
class Backend {
 public:
  Backend(const fs::path& home, const std::vector<qc::EnvChange>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    qc::SpawnSpec spec;
    spec.argv = {QUELT_UI_HARNESS, "--home", home.string()};
    spec.env = env;
    spec.fds = {qc::ChildFd::dup(0, in[0]), qc::ChildFd::dup(1, out[1])};
    auto child = qc::spawn_child(spec);
    ::close(in[0]);
    ::close(out[1]);
    if (!child) throw std::runtime_error(child.error());
    child_ = *child;
    stdin_ = in[1];
    stdout_ = out[0];
    const std::string line = read_line(60s);
    auto ready = json::parse(line, nullptr, false);
    if (ready.is_discarded() || !ready.contains("port")) throw std::runtime_error("the harness said " + line);
    port_ = ready["port"].get<uint16_t>();
    token_ = ready["token"].get<std::string>();
  }
  ~Backend() {
    if (stdin_ >= 0) close();
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The call's value; an error answer fails the test and gives null.
  json invoke(const std::string& cmd, const json& args) {
    auto answer = try_invoke(cmd, args);
    EXPECT_TRUE(answer.ok()) << cmd << ": " << (answer.ok() ? "" : answer.error());
    return answer.ok() ? *answer : json();
  }
  qc::Result<json> try_invoke(const std::string& cmd, const json& args) {
    qc::http::Request request;
    request.method = "POST";
    request.target = "/invoke";
    request.body = json{{"token", token_}, {"cmd", cmd}, {"args", args.dump()}}.dump();
    auto reply = qc::http::loopback_request(port_, request, 60s);
    if (!reply) return qc::fail(reply.error());
    auto settled = json::parse(reply->body, nullptr, false);
    if (settled.is_discarded()) return qc::fail(reply->body);
    if (!settled.value("ok", false)) return qc::fail(settled["error"].dump());
    return settled["value"];
  }

  void kill() {
    (void)child_->signal(SIGKILL);
    child_->wait();
    ::close(stdin_);
    stdin_ = -1;
  }
  // Standard input closed: the backend quits as the window would.
  void close() {
    ::close(stdin_);
    stdin_ = -1;
    auto status = child_->wait();
    EXPECT_TRUE(status && status->success()) << (status ? status->to_string() : "lost");
  }

 private:
  std::string read_line(std::chrono::milliseconds limit) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + limit;
    char c;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  std::optional<qc::Child> child_;
  int stdin_ = -1;
  int stdout_ = -1;
  uint16_t port_ = 0;
  std::string token_;
};

class DeliveryKill : public ::testing::Test {
 protected:
  DeliveryKill() {
    put_file(root / "gitconfig", "[user]\n\tname = Quelt Test\n\temail = test@example.invalid\n");
    init_repo(project);
    base = chomp(git(project, {"rev-parse", "HEAD"}));
    proof = d::worktree_version_proof(project).value();
  }
  ~DeliveryKill() override {
    // The backend died under its stand-ins and acceptance commands: end them.
    for (const fs::path& pid : pidFiles) {
      if (!fs::exists(pid)) continue;
      const pid_t p = static_cast<pid_t>(std::stol(read_bytes(pid)));
      const pid_t group = ::getpgid(p);
      if (group > 0 && group != ::getpgrp()) ::kill(-group, SIGKILL);
      ::kill(p, SIGKILL);
    }
  }

  std::unique_ptr<Backend> backend() {
    return std::make_unique<Backend>(
        root / "backend",
        std::vector<qc::EnvChange>{{"PATH", fixtures_bin().string() + ":" + std::getenv("PATH")},
                                   {"QUELT_STANDIN_SCENARIO", scenario.string()},
                                   {"GIT_CONFIG_GLOBAL", (root / "gitconfig").string()},
                                   {"GIT_CONFIG_NOSYSTEM", "1"},
                                   {"QUELT_HARNESS_REAL_REVIEWER", "1"}});
  }

  json request(const std::string& goal, const json& commands) const {
    return json{{"goal", goal},        {"scope", {"b.txt"}},         {"commands", commands},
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
        if (t["id"] == id) last = t;
      }
      if (!last.is_null() && done(last)) return last;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "task " << id << " stayed at " << last.dump();
    return last;
  }

  fs::path pid_file(const std::string& name) {
    pidFiles.push_back(root / (name + ".pid"));
    return pidFiles.back();
  }

  void expect_source_untouched() {
    EXPECT_EQ(chomp(git(project, {"rev-parse", "HEAD"})), base);
    EXPECT_EQ(chomp(git(project, {"symbolic-ref", "--short", "HEAD"})), "main");
    EXPECT_EQ(git(project, {"status", "--porcelain"}), "");
    EXPECT_EQ(d::worktree_version_proof(project).value(), proof);
  }

  TempDir dir;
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

TEST_F(DeliveryKill, EachActiveStageEndsAsTheStartUpRecoverySaysAfterAKill) {
  const std::string writes = "stdin /dev/null\nwrite b.txt good\nanswer " + report() + "\n";
  const std::string review = R"(answer {"summary":"看过了","findings":[]})" "\n";
  const json grep = json::array({json::array({"grep", "-q", "good", "b.txt"})});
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
  const std::vector<Case> cases = {
      {"coding", {"pid " + coding.string() + "\nhang\n"}, grep, "coding", "paused", {}},
      {"verifying", {writes}, json::array({json::array({"bash", "-c", "echo $$ > " + verifying.string() + "; exec sleep 60"})}),
       "verifying", "paused", {}},
      {"reviewing", {writes, "pid " + reviewing.string() + "\nhang\n"}, grep, "reviewing", "ready", {review}},
  };

  {
    auto first = backend();
    first->invoke("add_project", {{"path", project.string()}});
    first->close();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_scenario(scenario, c.turns);
    auto running = backend();
    const json req = request("写好 b.txt（" + c.name + "）", c.commands);
    json acks = json::array();
    for (const auto& f : d::request_danger_flags(d::deserialize_delivery_request(req.dump()).value())) {
      acks.push_back(f.code);
    }
    const json started = running->invoke(
        "auto_delivery_start",
        {{"projectPath", project.string()}, {"sourcePath", project.string()}, {"request", req}, {"ackFlags", acks}});
    const std::string id = started.value("id", "");
    ASSERT_FALSE(id.empty());
    const fs::path pid = root / (c.name + ".pid");
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (read_bytes(pid).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(read_bytes(pid).empty()) << "the stand-in never reached its step";
    const json before = task_when(*running, id, [](const json&) { return true; });
    EXPECT_EQ(before["stage"], c.stageAtKill);
    running->kill();

    write_scenario(scenario, c.turnsAfter);
    auto again = backend();
    const json after = task_when(*again, id, [&](const json& t) { return t["stage"] == c.stageAfter; });
    EXPECT_EQ(after["stage"], c.stageAfter) << after.dump();
    if (c.stageAfter == "paused") {
      EXPECT_EQ(after["detail"], d::kCrashPausedDetail);
    } else {
      EXPECT_EQ(after["worktree"], before["worktree"]);
      EXPECT_EQ(read_bytes(fs::path(after["worktree"].get<std::string>()) / "b.txt"), "good\n");
    }
    again->close();
    expect_source_untouched();
  }
}

}  // namespace
}  // namespace quelt_test
