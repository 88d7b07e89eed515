// Starting terminals: the pseudo-terminal and its child, the agy command (arguments, settings
// file, environment), Codex and Claude Code, the remote continuation through the stand-in ssh,
// and restarts of a tab.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "terminals/agy_command.hpp"
#include "terminals/phone.hpp"
#include "terminals/pty_control.hpp"
#include "terminal_fixture.hpp"

namespace quelt_test {
namespace {

namespace terminals = quelt_lib::terminals;
namespace as = quelt_lib::account_switch;

// Where a start puts the settings file of its session. Some tests below remove this folder or put
// something else in its place.
fs::path settings_dir() { return test_root() / "run" / "quelt" / "session-settings"; }

// The status line command calls back the running program by its path, which in these tests is the
// test binary.
std::string own_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Uses lstat so that a link is judged itself and not its target. If the call fails, the zeroed
// struct gives 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class StartTest : public TerminalTest {
 protected:
  fs::path record = test_root() / "record";
  ScopedEnv recordEnv{"QUELT_STANDIN_RECORD", record.string()};

  StartTest() {
    // Removes what an earlier test recorded under the same path.
    for (const char* ext : {".argv", ".env", ".cwd"}) fs::remove(record.string() + ext);
  }

  // Returns the generation of the new session, or 0 after a refusal, which is also reported as a
  // failure. The test goes on, and its waits for generation 0 then fail too.
  uint64_t start(terminals::SpawnRequest req) {
    auto gen = spawn(std::move(req));
    EXPECT_TRUE(gen.ok()) << gen.error();
    return gen.ok() ? *gen : 0;
  }

  // Starts, waits for the end and returns what the stand-in recorded.
  Recorded run_to_end(terminals::SpawnRequest req) {
    // Taken before the request is moved away.
    const std::string tab = req.tabId;
    const uint64_t gen = start(std::move(req));
    EXPECT_TRUE(ui.wait_exit(tab, gen).has_value());
    auto r = read_record(record);
    EXPECT_TRUE(r.has_value());
    return r.value_or(Recorded{});
  }

  // Sends input as typed keys. No generation is given, so the text goes to whatever session the
  // tab has now; the restart test passes an old one to see it refused.
  void type(const std::string& tab, const std::string& text) {
    auto written = terminals::pty_write(*app, *switchStore, tab, text, std::nullopt, false);
    EXPECT_TRUE(written.ok()) << written.error();
  }
};

TEST_F(StartTest, ChildLeadsItsOwnSessionWithTheTerminalAndNoOtherDescriptor) {
  ScopedEnv tty{"QUELT_STANDIN_TTY", "1"};
  const uint64_t gen = start(request("t", fresh_dir("tty").string()));
  ASSERT_TRUE(ui.wait_exit("t", gen));
  EXPECT_NE(ui.output_of("t", gen).find("ctty:yes leader:yes fds:0 1 2 \r\n"), std::string::npos)
      << ui.output_of("t", gen);
}

TEST_F(StartTest, TerminalSizeDefaultsTo80By24) {
  struct Case {
    uint16_t cols, rows;
    std::string expected;
  };
  ScopedEnv echo{"QUELT_STANDIN_ECHO", "1"};
  for (const Case& c : {Case{0, 0, "size:24 80"}, Case{120, 0, "size:24 120"}, Case{100, 30, "size:30 100"}}) {
    auto req = request("size", fresh_dir("size").string());
    req.cols = c.cols;
    req.rows = c.rows;
    const uint64_t gen = start(req);
    // Typing starts only when the child says it is ready to read.
    ASSERT_TRUE(ui.wait_output("size", gen, "ready"));
    type("size", "size\n");
    EXPECT_TRUE(ui.wait_output("size", gen, c.expected)) << c.cols << "x" << c.rows;
    // All rows use the same tab, so each child has to end before the next one starts, or the start
    // would become a restart.
    type("size", "exit\n");
    ASSERT_TRUE(ui.wait_exit("size", gen));
  }
}

TEST_F(StartTest, AgyGetsItsSettingsFileAndTheTerminalVariables) {
  // The child must still run while the file is read, as the file goes away with the session.
  ScopedEnv wait{"QUELT_STANDIN_WAIT", "1"};
  const fs::path dir = fresh_dir("agy");
  // An id with a blank, a slash and a letter outside ASCII. It reaches the environment unchanged,
  // but the file name and the status line command get it as "tab_1__".
  auto req = request("tab 1/é", dir.string());
  req.args = {"--sandbox"};
  const uint64_t gen = start(req);
  ASSERT_TRUE(ui.wait_output("tab 1/é", gen, "waiting"));

  const fs::path settings = settings_dir() / ("tab_1__-" + std::to_string(gen) + ".json");
  auto r = read_record(record);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->argv, (std::vector<std::string>{"agy", "--settings", settings.string(), "--sandbox"}));
  EXPECT_EQ(r->cwd, dir.string());
  EXPECT_EQ(r->env["QUELT_TAB_ID"], "tab 1/é");
  EXPECT_EQ(r->env["QUELT_PTY_GEN"], std::to_string(gen));
  EXPECT_EQ(r->env["QUELT_HOOK_PORT"], "45913");
  EXPECT_EQ(r->env["QUELT_MCP_POOL_TOKEN"], quelt_lib::index::mcp_pool::mcp_pool_token_for(*pool, dir.string()));
  EXPECT_EQ(r->env["TERM"], "xterm-256color");
  // The pattern is that of a random UUID: the third group starts with the version, 4, and the
  // fourth with 8, 9, a or b.
  const std::string token = r->env["QUELT_ENGINEERING_HOOK_TOKEN"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << token;
  // The token in the child must be the one registered for its folder, so that a hook call can be
  // matched to it. Fatal, because the first entry is read next.
  ASSERT_EQ(engineering.registered().size(), 1u);
  EXPECT_EQ(engineering.registered()[0].root, dir.string());
  EXPECT_EQ(engineering.registered()[0].token, token);
  EXPECT_EQ(engineering.emitted(), std::vector<std::string>{"tab 1/é"});

  auto content = quelt_lib::core::read_file(settings);
  ASSERT_TRUE(content.ok());
  // Compared as a whole, so the order of the keys and the quotes around the program's path count
  // too. The port and generation are the same as in the child's environment.
  EXPECT_EQ(*content, "{\"colorScheme\":\"dark\",\"statusLine\":{\"command\":\"'" + own_exe() +
                          "' --statusline-relay --port 45913 --tab tab_1__ --gen " + std::to_string(gen) +
                          "\",\"enabled\":true,\"stack_with_default\":true,\"type\":\"command\"}}");
  // The file and its folder must be closed to other users.
  EXPECT_EQ(mode_of(settings), 0600u);
  EXPECT_EQ(mode_of(settings_dir()), 0700u);

  terminals::pty_kill(*app, "tab 1/é");
  ASSERT_TRUE(ui.wait_exit("tab 1/é", gen));
  // Removal belongs to the end of the session and must be done by the time the exit is reported.
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_EQ(engineering.ended().front(), "tab 1/é");
}

// Without a port the child has nothing to call, so the port, the pool token and the status line
// all go. The tab id, the generation and the engineering token stay.
TEST_F(StartTest, HookPortZeroLeavesOutTheStatusLineAndThePortVariables) {
  set_settings([](quelt_lib::Settings& s) { s.hookPort = 0; });
  app->hookPort = 0;  // as a start with this setting leaves it
  ScopedEnv wait{"QUELT_STANDIN_WAIT", "1"};
  auto req = request("t", fresh_dir("port0").string());
  req.colorScheme = "light";
  const uint64_t gen = start(req);
  ASSERT_TRUE(ui.wait_output("t", gen, "waiting"));
  auto r = read_record(record);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->env.contains("QUELT_HOOK_PORT"));
  EXPECT_FALSE(r->env.contains("QUELT_MCP_POOL_TOKEN"));
  EXPECT_TRUE(r->env.contains("QUELT_TAB_ID"));
  EXPECT_TRUE(r->env.contains("QUELT_PTY_GEN"));
  EXPECT_TRUE(r->env.contains("QUELT_ENGINEERING_HOOK_TOKEN"));
  auto content = quelt_lib::core::read_file(settings_dir() / ("t-" + std::to_string(gen) + ".json"));
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, "{\"colorScheme\":\"light\"}");
}

// An unset part leaves its key out altogether. "Light" with a capital and an empty string both
// give "dark".
TEST(SessionSettingsJson, KeysInByteOrderAndOnlyExactlyLightIsLight) {
  struct Case {
    terminals::SessionSettings settings;
    std::string expected;
  };
  // Has every part set, so its row shows the full order of the keys. Its "Light" comes out as
  // "dark" here too.
  terminals::SessionSettings gateway;
  gateway.colorScheme = "Light";
  gateway.gatewayCatalogue = std::vector<quelt_lib::wrenko::WrenkoModel>{{"m1", "m1", "", {}}};
  gateway.statusLineCommand = "'q' --statusline-relay";
  gateway.strict = true;
  const Case cases[] = {
      {{"light", std::nullopt, std::nullopt, false}, R"({"colorScheme":"light"})"},
      {{"Light", std::nullopt, std::nullopt, false}, R"({"colorScheme":"dark"})"},
      {{"", std::nullopt, std::nullopt, false}, R"({"colorScheme":"dark"})"},
      {gateway,
       R"({"colorScheme":"dark","customModelsConfig":{"customModels":{"wrenko/m1":{"apiProvider":"API_PROVIDER_GOOGLE_GEMINI","modelName":"m1"}}},"modelProvider":"gemini","statusLine":{"command":"'q' --statusline-relay","enabled":true,"stack_with_default":true,"type":"command"},"toolPermission":"strict"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(terminals::session_settings_json(c.settings), c.expected);
}

// Counts characters, not bytes: é is two bytes in UTF-8 but gives one underscore, and 日本, six
// bytes, gives two. Different ids can end up alike, as "a.b_c" and "a_b_c" do, so the result does
// not identify a tab.
TEST(SanitizeTabId, OneUnderscorePerReplacedCharacter) {
  EXPECT_EQ(terminals::sanitize_tab_id("tab 1/é"), "tab_1__");
  EXPECT_EQ(terminals::sanitize_tab_id("Tab-9z"), "Tab-9z");
  EXPECT_EQ(terminals::sanitize_tab_id("日本"), "__");
  EXPECT_EQ(terminals::sanitize_tab_id("a.b_c"), "a_b_c");
}

// An existing option is changed where it stands, in either form. A "--model" at the end with no
// value is given one, and if the option is absent the pair is appended.
TEST(ForceModelOption, EveryFormOfTheOption) {
  using Args = std::vector<std::string>;
  struct Case {
    Args in, out;
  };
  const Case cases[] = {
      {{"--model", "m1", "--sandbox"}, {"--model", "wrenko/m1", "--sandbox"}},
      {{"--sandbox", "--model"}, {"--sandbox", "--model", "wrenko/m1"}},
      {{"--model=m1"}, {"--model=wrenko/m1"}},
      {{"--resume", "abc"}, {"--resume", "abc", "--model", "wrenko/m1"}},
      {{}, {"--model", "wrenko/m1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(terminals::force_model_option(c.in, "wrenko/m1"), c.out);
}

// A tab that brings its own settings keeps them: no file is generated and "--settings" is not
// given twice. The gateway is set up to fail the start if it were asked, so success shows it was
// left alone.
TEST_F(StartTest, ASettingsArgumentMeansNoFileAndNoGateway) {
  set_settings([](quelt_lib::Settings& s) {
    s.wrenko.enabled = true;
    s.wrenko.baseUrl = "http://127.0.0.1:1";  // would fail loudly for the wrenko/ model if asked
    s.wrenko.model = "wrenko/m9";
  });
  auto req = request("t", fresh_dir("own-settings").string());
  req.args = {"--settings=/x.json"};
  Recorded r = run_to_end(req);
  EXPECT_EQ(r.argv, (std::vector<std::string>{"agy", "--settings=/x.json"}));
  EXPECT_FALSE(r.env.contains("GEMINI_API_KEY"));
  EXPECT_FALSE(r.env.contains("GOOGLE_GEMINI_BASE_URL"));
}

TEST_F(StartTest, LoginTerminalRunsAgyLoginWithoutKeysSettingsOrGateway) {
  {
    std::lock_guard lock(switchStore->mu);
    as::AccountSwitchRecord record;
    record.id = "s1";
    // Together with the tab id on the next line this is what allows a login start. The local
    // record hides the fixture's path within this block.
    record.stage = as::AccountSwitchStage::AwaitingLogin;
    record.loginTabId = "login";
    switchStore->state.record = record;
  }
  set_settings([](quelt_lib::Settings& s) { s.wrenko.enabled = true; });
  // Set in the test's own process, from which a child would inherit them. Their absence in the
  // record below therefore means that the start took them out.
  ScopedEnv key{"GEMINI_API_KEY", "k"}, google{"GOOGLE_API_KEY", "g"}, base{"GOOGLE_GEMINI_BASE_URL", "http://x"};
  auto req = request("login", fresh_dir("login").string());
  // Must not show up after "login".
  req.args = {"--model", "x"};
  req.accountLogin = true;
  ScopedEnv wait{"QUELT_STANDIN_WAIT", "1"};
  const uint64_t gen = start(req);
  ASSERT_TRUE(ui.wait_output("login", gen, "waiting"));
  auto r = read_record(record);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->argv, (std::vector<std::string>{"agy", "login"}));
  for (const char* name : {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL"}) {
    EXPECT_FALSE(r->env.contains(name)) << name;
  }
  {
    std::lock_guard lock(switchStore->mu);
    // The start writes its generation back into the switch record, which ties the login to this
    // very process. The second start further down is refused because of it.
    EXPECT_EQ(switchStore->state.record->loginPtyGen, gen);
    EXPECT_TRUE(switchStore->state.record->loginTerminalOpened);
    EXPECT_EQ(switchStore->state.trackedTabs.at("login"), gen);
  }
  EXPECT_EQ(ui.events_named("account-switch-state").size(), 1u);
  // A second start of the login tab now finds loginPtyGen set.
  auto again = spawn(req);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("当前阶段：登录"), std::string::npos) << again.error();
}

// A link or a plain file in the folder's place does not stop an ordinary start; it only goes
// without "--settings". A real folder with too wide a mode is still used.
TEST_F(StartTest, SettingsFolderThatIsNotOursAloneIsNotUsed) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    bool used;
  };
  const fs::path elsewhere = fresh_dir("elsewhere");
  const Case cases[] = {
      {"symbolic link", [&] { fs::create_directory_symlink(elsewhere, settings_dir()); }, false},
      {"plain file", [&] { ASSERT_TRUE(quelt_lib::core::atomic_write(settings_dir(), "x").ok()); }, false},
      {"open to others", [&] {
         // The mode is set in a second step because the umask would trim it at creation.
         fs::create_directories(settings_dir());
         chmod(settings_dir().c_str(), 0777);
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parent has to exist for the rows to create their link or file in it, and the folder
    // itself must be gone.
    fs::create_directories(settings_dir().parent_path());
    fs::remove_all(settings_dir());
    c.prepare();
    Recorded r = run_to_end(request("t", fresh_dir("folder").string()));
    // The length is tested first, as a start without the file has the program name alone.
    EXPECT_EQ(r.argv.size() > 1 && r.argv[1] == "--settings", c.used);
    // Shows that nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove_all(settings_dir());
  }
}

// Starts the same tab twice while the first child is still alive. The second takes over the tab's
// entry, and the end of the first must not disturb it.
TEST_F(StartTest, RestartReplacesTheOlderIncarnation) {
  ScopedEnv wait{"QUELT_STANDIN_WAIT", "1"};
  const fs::path dir = fresh_dir("restart");
  const uint64_t first = start(request("t", dir.string()));
  ASSERT_TRUE(ui.wait_output("t", first, "waiting"));
  const fs::path firstSettings = settings_dir() / ("t-" + std::to_string(first) + ".json");
  ASSERT_TRUE(fs::exists(firstSettings));

  const uint64_t second = start(request("t", dir.string()));
  EXPECT_GT(second, first);
  {
    std::lock_guard lock(app->sessions->mu);
    ASSERT_EQ(app->sessions->value.size(), 1u);
    EXPECT_EQ(app->sessions->value.at("t")->ptyGen, second);
  }
  // The first one was hung up: its exit keeps its own generation and raises no notification.
  auto exit = ui.wait_exit("t", first);
  ASSERT_TRUE(exit);
  // A child ended by the hang-up reports code 1, yet the user gets no notice, since the restart
  // was asked for.
  EXPECT_EQ(exit->value().find("exitCode")->uint_value(), 1u);
  EXPECT_TRUE(ui.notifications().empty());
  // File names carry the generation, so clearing up after the first session cannot take the second
  // one's file.
  EXPECT_FALSE(fs::exists(firstSettings));
  EXPECT_TRUE(fs::exists(settings_dir() / ("t-" + std::to_string(second) + ".json")));
  {
    std::lock_guard lock(app->endedGenerations->mu);
    // The tab lives on, so the end of its replaced process is not entered as an ended generation.
    EXPECT_FALSE(app->endedGenerations->value.contains({"t", first}));
  }
  // Its waiter left the newer session alone.
  EXPECT_EQ(terminals::active_session_count(*app), 1u);
  // A write tied to the old generation must fail though the tab has a running session, or text
  // meant for the old process would land in the new one.
  auto stale = terminals::pty_write(*app, *switchStore, "t", "x", first, false);
  EXPECT_EQ(stale.error(), "终端进程代次已改变。");
}

TEST_F(StartTest, OutputOfAReplacedIncarnationKeepsItsGenerationAndStaysOutOfTheTail) {
  ScopedEnv wait{"QUELT_STANDIN_WAIT", "1"};
  ScopedEnv hup{"QUELT_STANDIN_HUP", "old-bye\\n"};
  const fs::path dir = fresh_dir("drain");
  const uint64_t first = start(request("t", dir.string()));
  ASSERT_TRUE(ui.wait_output("t", first, "waiting"));
  const uint64_t second = start(request("t", dir.string()));
  ASSERT_TRUE(ui.wait_output("t", first, "old-bye"));
  ASSERT_TRUE(ui.wait_output("t", second, "waiting"));
  // Waiting for the old child's exit first makes the checks below meaningful; before that, its
  // late output might just not have arrived yet.
  ASSERT_TRUE(ui.wait_exit("t", first));
  EXPECT_EQ(ui.output_of("t", second).find("old-bye"), std::string::npos);
  // The tail is looked up by tab, without a generation, so late output of the old child would mix
  // into the new session's text.
  EXPECT_EQ(terminals::pty_tail_snapshot(*app, "t").find("old-bye"), std::string::npos);
  EXPECT_EQ(terminals::active_session_count(*app), 1u);
}

// Codex and Claude Code get none of the variables meant for agy, no settings file and no
// engineering registration.
TEST_F(StartTest, ExternalEnginesGetAPlainEnvironment) {
  struct Case {
    std::string engine;
    bool disableAutoupdater;
  };
  const fs::path root = make_repo("external");
  register_project(root.string());
  for (const Case& c : {Case{"codex", false}, Case{"claude", true}}) {
    auto req = request("x-" + c.engine, root.string());
    // Blanks around the engine name, and blanks and a trailing slash on the project path, are
    // accepted. Upper and lower case still count, as the refusals of "Codex" show.
    req.engine = " " + c.engine + " ";
    req.projectPath = "  " + root.string() + "/ ";
    Recorded r = run_to_end(req);
    EXPECT_EQ(r.argv, std::vector<std::string>{c.engine});
    EXPECT_EQ(r.cwd, root.string());
    EXPECT_EQ(r.env["TERM"], "xterm-256color");
    EXPECT_EQ(r.env.contains("DISABLE_AUTOUPDATER"), c.disableAutoupdater);
    if (c.disableAutoupdater) {
      EXPECT_EQ(r.env["DISABLE_AUTOUPDATER"], "1");
    }
    for (const char* name : {"QUELT_TAB_ID", "QUELT_PTY_GEN", "QUELT_HOOK_PORT", "QUELT_MCP_POOL_TOKEN",
                             "QUELT_ENGINEERING_HOOK_TOKEN"}) {
      EXPECT_FALSE(r.env.contains(name)) << name;
    }
  }
  EXPECT_TRUE(engineering.registered().empty());
  std::lock_guard lock(switchStore->mu);
  // Sessions of other engines have no part in an agy account switch, so they are not tracked for
  // it.
  EXPECT_TRUE(switchStore->state.trackedTabs.empty());
}

// The worktree lies outside the project folder but is linked to it, so its root is accepted as
// working folder. A subfolder of the project is not.
TEST_F(StartTest, ExternalEngineStartsInALinkedWorktreeRoot) {
  const fs::path root = make_repo("worktrees");
  register_project(root.string());
  // Only the parent exists at this point; git creates "wt" itself.
  const fs::path linked = fresh_dir("linked") / "wt";
  git(root, {"worktree", "add", "-q", linked.string()});
  auto req = request("wt", linked.string());
  req.engine = "codex";
  req.projectPath = root.string();
  Recorded r = run_to_end(req);
  EXPECT_EQ(r.cwd, fs::canonical(linked).string());
}

TEST_F(StartTest, RemoteContinuationRunsAgyInTheRemoteWorkTree) {
  const fs::path local = make_repo("local");
  const fs::path remoteParent = fresh_dir("remote");
  // The second name has a quote and a blank, which must survive the quoting for the remote shell.
  for (const std::string name : {"B", "it's B"}) {
    SCOPED_TRACE(name);
    const fs::path remote = remoteParent / name;
    git(remoteParent, {"clone", "-q", local.string(), remote.string()});
    auto req = request("r", local.string());
    // Neither argument may reach the remote agy, whose list below is the program name alone.
    req.args = {"--model", "ignored", "--quelt-expert=e:1"};
    req.continuation = terminals::ContinuationTarget{"user@b-1.example_x", remote.string()};
    Recorded agy = run_to_end(req);
    EXPECT_EQ(agy.argv, std::vector<std::string>{"agy"});
    EXPECT_EQ(agy.cwd, remote.string());
    EXPECT_FALSE(agy.env.contains("QUELT_TAB_ID"));

    auto ssh = read_record(record.string() + ".ssh");
    ASSERT_TRUE(ssh);
    // The output of git ends in a line break, which would otherwise become part of the expected
    // commit.
    const std::string head(quelt_lib::core::text::trim(git(local, {"rev-parse", "HEAD"})));
    // "-tt" asks for a terminal even if ssh would not allocate one, strict checking refuses
    // unknown host keys, and "--" ends the options before the host.
    EXPECT_EQ(ssh->argv, (std::vector<std::string>{"ssh", "-tt", "-o", "StrictHostKeyChecking=yes", "-o",
                                                   "ConnectTimeout=10", "--", "user@b-1.example_x",
                                                   terminals::remote_continuation_command(remote.string(), head)}));
    EXPECT_EQ(ssh->cwd, local.string());
  }
}

TEST_F(StartTest, RemoteWorkTreeAtAnotherCommitEndsWithTheScriptsMessage) {
  const fs::path local = make_repo("ahead");
  const fs::path remote = fresh_dir("behind") / "B";
  // Cloned before the second commit, so the remote side is one commit behind the source when the
  // session starts.
  git(local.parent_path(), {"clone", "-q", local.string(), remote.string()});
  ASSERT_TRUE(quelt_lib::core::atomic_write(local / "more", "x").ok());
  git(local, {"add", "more"});
  git(local, {"commit", "-q", "-m", "second"});
  auto req = request("r", local.string());
  req.continuation = terminals::ContinuationTarget{"b", remote.string()};
  const uint64_t gen = start(req);
  auto exit = ui.wait_exit("r", gen);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->value().find("exitCode")->uint_value(), 1u);
  EXPECT_NE(ui.output_of("r", gen).find("B 工作区与来源的 Git 提交不同，请先同步。"), std::string::npos);
  // An exit with an error that nobody asked for raises a notification, unlike the hang-up in a
  // restart.
  ASSERT_EQ(ui.notifications().size(), 1u);
  EXPECT_EQ(ui.notifications()[0].body, "ssh 进程意外结束（退出码 1）");
}

TEST(RemoteContinuationScript, IsTheExactScriptQuotedForSh) {
  // The size is in bytes, and each Chinese character takes three in UTF-8. Any edit to the script,
  // even to its messages, has to be matched here.
  EXPECT_EQ(terminals::REMOTE_CONTINUATION_SCRIPT.size(), 376u);
  EXPECT_TRUE(terminals::REMOTE_CONTINUATION_SCRIPT.starts_with("cd \"$1\" || exit 1\n"));
  EXPECT_TRUE(terminals::REMOTE_CONTINUATION_SCRIPT.ends_with("\nexec agy"));
  const std::string command = terminals::remote_continuation_command("/b/it's", "abc");
  EXPECT_TRUE(command.starts_with("exec sh -c 'cd \"$1\" || exit 1\n")) << command;
  EXPECT_NE(command.find("printf '\\''%s\\n'\\'' '\\''B 工作区"), std::string::npos) << command;
  // After "sh -c" the first word becomes $0, so "quelt" fills that place and the path and the
  // commit become $1 and $2. Each quote within a quoted word is written as '\'': close, an escaped
  // quote, open again. So /b/it's becomes '/b/it'\''s'.
  EXPECT_TRUE(command.ends_with("\nexec agy' quelt '/b/it'\\''s' 'abc'")) << command;
}

}  // namespace
}  // namespace quelt_test
