// Projects under test: a temporary HOME with git's own configuration inside it, a fresh state
// registry with the objects registration and removal look up, the headless app as the shell's
// handle, and helpers for git repositories, the stores and the commands.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "ipc/command_table.hpp"
#include "config/config.hpp"
#include "ipc/invoke.hpp"
#include "app/projects.hpp"
#include "app/settings_commands.hpp"
#include "app/setup_steps.hpp"
#include "state/state_registry.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/sqlite.hpp"
#include "index/index_state.hpp"
#include "index/mcp_pool.hpp"
#include "mobile/mobile_state.hpp"
#include "platform/headless/headless_app.hpp"
#include "support/temp_home.hpp"
#include "tunnel/tunnel_state.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::projects_test {

namespace fs = std::filesystem;
using core::json::ordered_json;

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline ordered_json read_json(const fs::path& path) { return ordered_json::parse(read_text(path)); }

// Runs git in `dir`; a failing command fails the test.
inline std::string git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  core::ProcessSpec spec;
  spec.argv = std::move(args);
  spec.cwd = dir;
  spec.env_remove = {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE"};
  spec.timeout = std::chrono::seconds(60);
  auto r = core::run_process(spec);
  EXPECT_TRUE(r.ok() && r->status.success()) << "git failed in " << dir << ": " << (r ? r->stderr_bytes : r.error());
  return r ? r->stdout_bytes : "";
}

inline ProjectEntry entry(std::string path, std::string name, bool deliveryInSession = false) {
  return ProjectEntry{std::move(path), std::move(name), std::nullopt, deliveryInSession};
}

// One command's answer: ok with JSON text, or the error message.
struct Answer {
  bool ok = false;
  std::string payload;
  ordered_json json() const { return ordered_json::parse(payload); }
};

class ProjectsTest : public ::testing::Test {
 protected:
  ProjectsTest()
      : gitconfig_(home_.root() / "gitconfig"),
        git_global_("GIT_CONFIG_GLOBAL", gitconfig_.string()),
        git_nosystem_("GIT_CONFIG_NOSYSTEM", "1") {
    write_file(gitconfig_,
               "[user]\n\tname = Quelt Test\n\temail = test@example.invalid\n"
               "[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n");
    state = std::make_shared<AppState>(Config{});
    registry->manage(state);
    index::JobChannel channel = index::make_job_channel();
    jobs_ = std::make_unique<index::JobReceiver>(channel.receiver);
    index = std::make_shared<index::IndexState>(channel.sender, std::make_shared<index::StatusTable>());
    registry->manage(index);
    registry->manage(pool);
    registry->manage(mobile);
    registry->manage(tunnel);
    saved_registry_ = replace_app_registry(registry);
    saved_app_ = shell_app();
    set_shell_app(&app);
    install_project_commands();
    install_settings_commands();
    std::lock_guard<std::mutex> lock(applied_settings().mu);
    applied_settings().values.reset();
  }

  ~ProjectsTest() override {
    wait_for_vault_passes();
    for (const char* name : {"add_project", "remove_project", "get_config", "update_settings"}) {
      install_command_body(name, nullptr);
    }
    set_shell_app(saved_app_);
    replace_app_registry(saved_registry_);
  }

  // A folder of its own for one test, canonical.
  fs::path folder(const std::string& name) {
    fs::path p = home_.root() / "work" / name;
    fs::create_directories(p);
    return fs::canonical(p);
  }

  // A repository with one commit.
  fs::path repo(const std::string& name) {
    fs::path dir = folder(name);
    git(dir, {"init", "-q"});
    write_file(dir / "README.md", "hello\n");
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "initial"});
    return dir;
  }

  // A linked worktree of `main` on a new branch, beside the repository.
  fs::path worktree(const fs::path& main, const std::string& branch) {
    fs::path dir = main.parent_path() / (main.filename().string() + "-" + branch);
    git(main, {"worktree", "add", "-q", "-b", branch, dir.string()});
    return fs::canonical(dir);
  }

  // Calls the command as the front end does and waits for its answer.
  Answer invoke(const std::string& name, const ordered_json& args) {
    auto promise = std::make_shared<std::promise<InvokeAnswer>>();
    std::future<InvokeAnswer> answered = promise->get_future();
    core::json::ParseOptions options;
    options.keep_duplicates = false;
    options.track_positions = false;
    Invoke call;
    call.name = name;
    call.args = core::json::parse(core::json::to_compact(args), options).value();
    call.resolve = [promise](InvokeAnswer a) { promise->set_value(std::move(a)); };
    EXPECT_TRUE(dispatch_command(std::move(call)));
    // A guard against a hung call, not a timing check.
    if (answered.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {};
    }
    InvokeAnswer a = answered.get();
    return Answer{a.ok, a.payload};
  }

  // The jobs sent to the indexer since the last look, as "scan <path>" / "drop <path>".
  std::vector<std::string> jobs() {
    std::vector<std::string> out;
    while (std::optional<index::IndexJob> job = jobs_->try_recv()) {
      if (auto* scan = std::get_if<index::ScanProject>(&*job)) {
        out.push_back((scan->force ? "full scan " : "scan ") + scan->project);
      } else if (auto* drop = std::get_if<index::DeleteIndex>(&*job)) {
        out.push_back("drop " + drop->project);
      } else {
        out.push_back("changed");
      }
    }
    return out;
  }

  Config config() {
    std::lock_guard<std::mutex> lock(state->config.mu);
    return state->config.value;
  }

  // Puts a configuration in place, in memory and on disk, as a start would have loaded it.
  void set_config(const Config& c) {
    ASSERT_TRUE(save_config_json(c).ok());
    std::lock_guard<std::mutex> lock(state->config.mu);
    state->config.value = c;
  }

  // A vault at <app data>/vault.db, registered; `open` false registers one without a connection.
  std::shared_ptr<vault::VaultState> add_vault(bool open) {
    auto v = std::make_shared<vault::VaultState>();
    if (open) v->vault = vault::open_vault_db();
    EXPECT_EQ(v->vault->db.has_value(), open);
    registry->manage(v);
    vault_ = v;
    return v;
  }

  // A registration's vault pass runs on a detached thread that holds the connection's handle;
  // wait until it lets go, so that it never outlives the temporary HOME it reads.
  void wait_for_vault_passes() {
    if (!vault_) return;
    for (int i = 0; i < 6000 && vault_->vault.use_count() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(vault_->vault.use_count(), 1) << "a vault pass did not end";
  }

  // Makes every later config.json save fail: a folder now stands where the file goes.
  void break_config_file() {
    fs::remove(config_path());
    fs::create_directories(config_path() / "blocker");
  }
  void repair_config_file() { fs::remove_all(config_path()); }

  fs::path mcp_file(const fs::path& project) { return project / ".agents" / "mcp_config.json"; }

  quelt_test::TempHome home_;
  fs::path gitconfig_;
  quelt_test::ScopedEnv git_global_;
  quelt_test::ScopedEnv git_nosystem_;

  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<AppState> state;
  std::shared_ptr<index::IndexState> index;
  std::shared_ptr<index::mcp_pool::McpPool> pool = index::mcp_pool::mcp_pool_new();
  std::shared_ptr<mobile::MobileState> mobile = std::make_shared<mobile::MobileState>();
  std::shared_ptr<tunnel::TunnelState> tunnel = std::make_shared<tunnel::TunnelState>();
  platform::headless::HeadlessApp app;

 private:
  std::unique_ptr<index::JobReceiver> jobs_;
  std::shared_ptr<vault::VaultState> vault_;
  std::shared_ptr<StateRegistry> saved_registry_;
  platform::App* saved_app_ = nullptr;
};

}  // namespace quelt_lib::projects_test
