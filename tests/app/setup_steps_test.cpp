// The setup hook: its steps in their order, the tray, and the steps that already do their work
// (code-index scans, the image-service token).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "app/setup_steps.hpp"
#include "app/states.hpp"
#include "core/fs.hpp"
#include "imagen/imagen_state.hpp"
#include "shell_fixture.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::shell_test {
namespace {

// Runs the application's setup against the headless app and checks what the steps leave behind:
// the tray, queued index scans, service starts, requested threads and the image token. The fixture
// fills one SetupInput with recording callbacks, so setup_app and StagedSetup do their real work
// while thread bodies are only stored and service starts become labels. A test sets the
// configuration first, runs the setup, then reads the recorders. The recorders add up over several
// runs in one test, so a test that compares them after a repeated run clears them in between.
class Setup : public ShellTest {
 protected:
  Setup() {
    input.hookPort = 0;  // an ephemeral port: never the real application's
    input.args = {"quelt"};
    // Stores the body without running it, so no background work races the assertions. A refusal
    // returns an error text that setup_app is later expected to hand back unchanged.
    input.startThread = [this](std::string name, std::function<void()> body) -> core::Status {
      if (refuseThreads) return core::fail("Resource temporarily unavailable (os error 11)");
      started.push_back({std::move(name), std::move(body)});
      return {};
    };
    // The entries are positional: gateway, relay, tunnel. The image service's start, imagenHttp,
    // is not set here; the test that needs it assigns it.
    input.network = {[this](platform::App&) { network.push_back("gateway"); },
                     [this](platform::App&) { network.push_back("relay"); },
                     [this](platform::App&) { network.push_back("tunnel"); }};
  }
  // Start order is kept, so a comparison with a list also checks the order in which the steps
  // asked for their threads.
  std::vector<std::string> started_names() const {
    std::vector<std::string> names;
    for (const auto& t : started) names.push_back(t.name);
    return names;
  }
  std::vector<std::string> network;
  SetupInput input;
  // Threads asked for by the setup; those asked for by the quit hooks go to the base class's
  // `threads` instead.
  std::vector<Thread> started;
  // Read at each startThread call, so a test can change it between two runs with the same `input`.
  bool refuseThreads = false;
};

// Reads the step table without running it. Other tests here depend on this order: a tray failure
// can leave no scan and no thread behind because "code index" and the thread-starting steps come
// after "tray".
TEST_F(Setup, StepsRunInTheirFixedOrder) {
  std::vector<std::string> names;
  for (const SetupStep& step : setup_steps()) names.push_back(step.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "interrupted image tasks", "tray", "local state server", "pending project clean-ups",
                       "memory-root backfill", "engineering results task", "delivery recovery",
                       "scheduler", "account switch", "hook entries",
                       "code index", "vault indexing", "network services", "image service",
                       "open project"}));
}

TEST_F(Setup, TrayHasItsTooltipItemsAndHandlers) {
  ASSERT_TRUE(setup_app(app, input).ok());
  ASSERT_TRUE(app.tray().has_value());
  const platform::TrayDefinition& tray = *app.tray();
  EXPECT_EQ(tray.tooltip, "QUELT");
  ASSERT_EQ(tray.items.size(), 2u);
  EXPECT_EQ(tray.items[0].id, "show");
  EXPECT_EQ(tray.items[0].text, "显示主窗口");
  EXPECT_EQ(tray.items[1].id, "quit");
  EXPECT_EQ(tray.items[1].text, "退出");

  app.choose_tray_item("show");
  EXPECT_EQ(app.window_calls(),
            (std::vector<std::string>{"show main", "unminimise main", "focus main"}));
  // A left-button release on the icon adds three more window calls to the three from the menu
  // item, hence six below.
  app.tray_icon_event({platform::TrayIconEvent::Kind::Click, platform::TrayIconEvent::Button::Left,
                       platform::TrayIconEvent::ButtonState::Up});
  EXPECT_EQ(app.window_calls().size(), 6u);
  app.choose_tray_item("quit");
  // The one-element list also shows that the event was emitted just once.
  EXPECT_EQ(event_payloads("app-quitting"), std::vector<std::string>{"1"});
  EXPECT_EQ(shell_app(), &app);
}

TEST_F(Setup, ATrayFailureEndsTheHookBeforeTheOtherSteps) {
  const std::string project = (home.root() / "p").string();
  // Indexing is on and a project is registered, so the code index step would queue a scan if it
  // ran. Without this the empty queue below would prove nothing.
  set_config([&](Config& c) {
    c.settings.indexEnabled = true;
    c.projects = {{project, "p", {}, false}};
  });
  app.fail_tray("no tray");
  core::Status s = setup_app(app, input);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "no tray");
  // Scans, threads and the image token are traces of three different later steps; all must be
  // missing.
  EXPECT_TRUE(queued_scans().empty());
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(state->config.value.settings.imagen.token.empty());
}

TEST_F(Setup, IndexingQueuesOneIncrementalScanPerProjectInOrder) {
  const std::string a = (home.root() / "a").string();
  const std::string b = (home.root() / "b").string();
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  // Listed as b before a, so the expected {b, a} tells configuration order from alphabetical
  // order.
  const std::vector<ProjectEntry> projects = {{b, "b", {}, false}, {a, "a", {}, false}};
  // The disabled round comes first: the enabled one writes a/.agents/mcp_config.json, which could
  // still be there when the disabled round checks that it is absent.
  for (bool enabled : {false, true}) {
    set_config([&](Config& c) {
      c.settings.indexEnabled = enabled;
      c.projects = projects;
    });
    ASSERT_TRUE(setup_app(app, input).ok());
    std::vector<std::string> paths;
    for (const index::ScanProject& s : queued_scans()) {
      EXPECT_FALSE(s.force);
      paths.push_back(s.project);
    }
    const std::vector<std::string> expected =
        enabled ? std::vector<std::string>{b, a} : std::vector<std::string>{};
    EXPECT_EQ(paths, expected);
    // With indexing on, each project also gets its `quelt-index` MCP entry.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::path(a) / ".agents" / "mcp_config.json"),
              enabled);
  }
}

TEST_F(Setup, NetworkServicesStartAsEnabledAndTheTunnelOnlyWithTheRelay) {
  struct Case {
    bool mobile, relay, tunnel;
    std::vector<std::string> starts;
  };
  // The flags are independent except for the last: a tunnel without the relay (third row) starts
  // nothing, while with the relay (fifth row) it starts after it.
  const Case cases[] = {
      {false, false, false, {}},
      {true, false, false, {"gateway"}},
      {false, false, true, {}},
      {false, true, false, {"relay"}},
      {false, true, true, {"relay", "tunnel"}},
      {true, true, true, {"gateway", "relay", "tunnel"}},
  };
  for (const Case& c : cases) {
    network.clear();
    set_config([&](Config& cfg) {
      cfg.settings.mobileEnabled = c.mobile;
      cfg.settings.mobileRelayEnabled = c.relay;
      cfg.settings.tunnelEnabled = c.tunnel;
    });
    ASSERT_TRUE(setup_app(app, input).ok());
    // A failure prints the flags as digits, for example 011 for relay and tunnel without the
    // gateway.
    EXPECT_EQ(network, c.starts) << c.mobile << c.relay << c.tunnel;
  }
}

TEST_F(Setup, BackgroundThreadsAndAThreadThatCannotStartEndsTheStart) {
  ASSERT_TRUE(setup_app(app, input).ok());
  EXPECT_EQ(started_names(), std::vector<std::string>{"quelt-memory-roots"});  // no vault here

  started.clear();
  // With a vault state in the registry, the vault indexing step has something to work on and asks
  // for its own thread, after the memory-root one.
  registry->manage(std::make_shared<vault::VaultState>());
  ASSERT_TRUE(setup_app(app, input).ok());
  EXPECT_EQ(started_names(),
            (std::vector<std::string>{"quelt-memory-roots", "quelt-vault-index"}));

  refuseThreads = true;
  // The earlier runs filled the token. Clearing it makes a fill by the image service step visible
  // again, so the last check can show that the step was not reached.
  set_config([](Config& c) { c.settings.imagen.token.clear(); });
  core::Status s = setup_app(app, input);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Resource temporarily unavailable (os error 11)");
  EXPECT_TRUE(state->config.value.settings.imagen.token.empty());  // later steps did not run
}

// Only the instance that goes on to run does its setup: image tasks that a running instance is
// generating stay as they are while a second launch registers its state.
TEST_F(Setup, InterruptedImageTasksFailAtSetupNotAtRegistration) {
  const std::filesystem::path path = imagen::imagen_tasks_path();
  ASSERT_TRUE(core::atomic_write(path,
                                  R"([{"id":"a","prompt":"p","model":"m","size":"auto","quality":"auto","n":1,)"
                                  R"("status":"running","source":"mcp","createdAt":1}])",
                                  0600)
                  .ok());
  auto images = load_imagen_state();
  // The test keeps its own pointer to the registered object, so it sees what the setup step
  // changes in it.
  registry->manage(images);
  ASSERT_EQ(images->tasks.size(), 1u);
  EXPECT_EQ(images->tasks[0].status, "running");
  ASSERT_TRUE(setup_app(app, input).ok());
  EXPECT_EQ(images->tasks[0].status, "failed");
  // The new status must reach the file too, or the next start would read the task as running
  // again.
  EXPECT_EQ((*imagen::read_imagen_tasks(path))[0].status, "failed");
}

TEST_F(Setup, AnEmptyImageTokenIsFilledAndSaved) {
  ASSERT_TRUE(setup_app(app, input).ok());
  const std::string token = state->config.value.settings.imagen.token;
  EXPECT_EQ(token.size(), 36u);
  // Reads the configuration back from disk, which shows that the token was saved and not only set
  // in memory.
  EXPECT_EQ(load_app_config().settings.imagen.token, token);

  // Already set: kept, and the file is not written again.
  std::filesystem::remove(config_path());
  ASSERT_TRUE(setup_app(app, input).ok());
  EXPECT_EQ(state->config.value.settings.imagen.token, token);
  // The file was removed before this run, so its absence proves that nothing was saved; rewriting
  // equal content would otherwise go unnoticed.
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

// The image service starts after its token exists, so it never serves with none.
TEST_F(Setup, TheImageServiceStartsAfterItsTokenIsMade) {
  std::vector<std::string> tokens;
  // Takes the token at the moment the service starts. Looking at it after setup_app returned would
  // not show which came first.
  input.network.imagenHttp = [&](platform::App&) { tokens.push_back(state->config.value.settings.imagen.token); };
  ASSERT_TRUE(setup_app(app, input).ok());
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].size(), 36u);
}

// The desktop lets the page's first get_config through before the rest of the setup, and every
// other call after it.
TEST_F(Setup, TheRestOfTheSetupWaitsForTheFirstGetConfigAndPrecedesEveryOtherCall) {
  for (const std::string first : {"get_config", "list_projects"}) {
    SCOPED_TRACE(first);
    started.clear();
    // A token must be present: with none, first_screen would run the whole setup at once, as the
    // next test shows, and nothing would be left to wait.
    set_config([](Config& c) { c.settings.imagen.token = "kept"; });
    StagedSetup staged(input);
    ASSERT_TRUE(staged.first_screen(app).ok());
    ASSERT_TRUE(app.tray().has_value());
    EXPECT_EQ(started_names(), std::vector<std::string>{"quelt-setup"});  // the fallback timer

    std::vector<std::pair<std::string, std::vector<std::string>>> seen;  // call, threads started by then
    // Notes which threads had been asked for when the call reached the dispatcher. Whether
    // "quelt-memory-roots" is among them tells if the rest of the setup ran before that call.
    auto dispatch = staged.dispatch_through([&](Invoke invoke) {
      seen.emplace_back(invoke.name, started_names());
      invoke.resolve({true, "null"});
      return true;
    });
    // The second call is get_config in both rounds. After list_projects it shows that a get_config
    // arriving later finds the rest already done.
    for (const std::string& name : {first, std::string("get_config")}) {
      Invoke call;
      call.name = name;
      call.resolve = [](InvokeAnswer) {};
      EXPECT_TRUE(dispatch(std::move(call)));
    }
    const std::vector<std::string> before = {"quelt-setup"};
    const std::vector<std::string> after = {"quelt-setup", "quelt-memory-roots"};
    ASSERT_EQ(seen.size(), 2u);
    // A leading get_config sees only "quelt-setup"; a leading list_projects already sees
    // "quelt-memory-roots" as well.
    EXPECT_EQ(seen[0].second, first == "get_config" ? before : after);
    EXPECT_EQ(seen[1].second, after);
    staged.rest();  // once only
    EXPECT_EQ(started_names(), after);
  }
}

// If the first get_config were answered before steps that change the configuration, the page would
// hold outdated values. In these cases first_screen therefore leaves nothing for later.
TEST_F(Setup, TheWholeSetupRunsInTheHookWhenTheRestWouldChangeTheConfiguration) {
  const std::string project = (home.root() / "opened").string();
  std::filesystem::create_directories(project);
  struct Case {
    const char* name;
    std::function<void(Config&)> config;
    std::vector<std::string> args;
  };
  // The second case has its token already, so the project to open is its only reason for running
  // everything at once.
  const Case cases[] = {
      {"an image token to create", [](Config& c) { c.settings.imagen.token.clear(); }, {"quelt"}},
      {"a project to open", [](Config& c) { c.settings.imagen.token = "kept"; }, {"quelt", "--open", project}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started.clear();
    set_config(c.config);
    input.args = c.args;
    StagedSetup staged(input);
    ASSERT_TRUE(staged.first_screen(app).ok());
    // "quelt-memory-roots" shows that the rest ran inside first_screen, and the missing
    // "quelt-setup" that no fallback timer was needed.
    EXPECT_EQ(started_names(), std::vector<std::string>{"quelt-memory-roots"});
    EXPECT_FALSE(state->config.value.settings.imagen.token.empty());
  }
}

}  // namespace
}  // namespace quelt_lib::shell_test
