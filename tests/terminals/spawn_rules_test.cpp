// The rules of pty_spawn: its refusals in the order of the checks, the gateway choice of an agy
// start, and expert launches.
#include <sys/stat.h>

#include "core/fs.hpp"
#include "core/http_client.hpp"
#include "terminals/pty_control.hpp"
#include "support/loopback_server.hpp"
#include "terminal_fixture.hpp"

namespace quelt_test {
namespace {

namespace terminals = quelt_lib::terminals;
namespace as = quelt_lib::account_switch;
namespace qc = quelt_lib::core;

// Folder for the session settings files. The tests below look in it for files named after the tab
// id, a dash and the generation number, such as "g-7.json".
fs::path settings_dir() { return test_root() / "run" / "quelt" / "session-settings"; }

class SpawnRulesTest : public TerminalTest {
 public:
  fs::path record = test_root() / "rules-record";
  // Must stay below record: members are initialised in the order of declaration, and this one
  // reads it.
  ScopedEnv recordEnv{"QUELT_STANDIN_RECORD", record.string()};
  fs::path root = make_repo("project");

  SpawnRulesTest() {
    register_project(root.string());
    // The record path is the same in each test, so a file left by an earlier one would look like a
    // program that was run in this one.
    for (const char* ext : {".argv", ".env", ".cwd"}) fs::remove(record.string() + ext);
  }

  // Replaces the whole switch record with a fresh one that change fills in. The callback runs
  // while mu is held, so it should touch only the record it is given. The local record hides the
  // fixture's path of the same name.
  void set_record(const std::function<void(as::AccountSwitchRecord&)>& change) {
    std::lock_guard lock(switchStore->mu);
    as::AccountSwitchRecord record;
    record.id = "switch";
    change(record);
    switchStore->state.record = record;
  }

  // For starts that must succeed with a child that ends by itself; with QUELT_STANDIN_WAIT set the
  // child would stay. A refused start is reported as a failure and gives an empty Recorded, so the
  // caller's checks then run on empty data.
  Recorded run_to_end(terminals::SpawnRequest req) {
    auto gen = spawn(req);
    EXPECT_TRUE(gen.ok()) << gen.error();
    if (!gen.ok()) return {};
    // The record is read only after the exit, when the child can no longer be writing it.
    EXPECT_TRUE(ui.wait_exit(req.tabId, *gen).has_value());
    return read_record(record).value_or(Recorded{});
  }
};

// Each row takes a plain request for tab "t", breaks it in one or more ways and names the one
// message that must come back. Rows that break two rules fix the order: a bogus engine name during
// a swap of logins reports the swap, not the name.
TEST_F(SpawnRulesTest, RefusalsComeInTheOrderOfTheChecks) {
  struct Case {
    std::string name;
    // Gets the fixture as well as the request, so a row can change the switch state or files on
    // disk too.
    std::function<void(SpawnRulesTest&, terminals::SpawnRequest&)> prepare;
    std::string expected;
    // For messages with a tail that the row leaves open; the others are compared in full.
    bool prefixOnly = false;
  };
  // Fills in the engine and the registered project, so that what a row changes afterwards is what
  // gets refused.
  auto codex = [](terminals::SpawnRequest& r, const fs::path& project) {
    r.engine = "codex";
    r.projectPath = project.string();
  };
  const Case cases[] = {
      {"engine names are compared exactly", [](auto&, auto& r) { r.engine = "Codex"; }, "不支持的执行引擎：Codex"},
      {"a swap of saved logins comes before the engine name",
       [](auto& t, auto& r) {
         // The stage already reads Completed while the in-flight flag is still set; a start has to
         // be refused in this combination too.
         t.set_record([](auto& rec) { rec.stage = as::AccountSwitchStage::Completed; rec.vaultSwitchInFlight = true; });
         r.engine = "bogus";
       },
       "正在切换账号，请稍候"},
      {"mixing comes before the arguments",
       [&](auto&, auto& r) {
         codex(r, root);
         // Two faults at once: login mode and arguments. The arguments alone give a different
         // message, as the "--sandbox" row shows, so this row proves that mixing is looked at
         // first.
         r.accountLogin = true;
         r.args = {"--model", "x"};
       },
       "外部执行引擎仅支持本机普通交互会话，不可与换登、原生回退或远程接续混用。"},
      {"no native fallback for Claude Code",
       [&](auto&, auto& r) {
         codex(r, root);
         r.engine = "claude";
         r.forceNative = true;
       },
       "外部执行引擎仅支持本机普通交互会话，不可与换登、原生回退或远程接续混用。"},
      {"no remote continuation",
       [&](auto&, auto& r) {
         codex(r, root);
         r.continuation = terminals::ContinuationTarget{"h", "/x"};
       },
       "外部执行引擎仅支持本机普通交互会话，不可与换登、原生回退或远程接续混用。"},
      {"launch arguments",
       [&](auto&, auto& r) {
         codex(r, root);
         r.args = {"--sandbox"};
       },
       "外部执行引擎不接受 agy 启动参数。"},
      {"agy's start options count as launch arguments",
       [&](auto&, auto& r) {
         codex(r, root);
         // args stays empty here; the mode alone is enough for the refusal.
         r.start.mode = "plan";
       },
       "外部执行引擎不接受 agy 启动参数。"},
      {"no project", [](auto&, auto& r) { r.engine = "codex"; }, "启动外部执行引擎时必须指定已登记项目。"},
      {"blank project",
       [](auto&, auto& r) {
         r.engine = "codex";
         // Blanks count as no project, so the message is the one for a missing path and not the
         // one for an unregistered project.
         r.projectPath = "   ";
       },
       "启动外部执行引擎时必须指定已登记项目。"},
      {"unregistered project", [](auto&, auto& r) { r.engine = "codex"; r.projectPath = fresh_dir("stranger").string(); },
       "目标项目未在当前工作区登记，已拒绝启动外部执行引擎。"},
      {"a subfolder of the project",
       [&](auto&, auto& r) {
         codex(r, root);
         // The folder is created so that it exists and lies inside the project. What is refused is
         // therefore its place: only the root of the project or of a linked worktree will do.
         fs::create_directories(root / "sub");
         r.cwd = (root / "sub").string();
       },
       "工作目录不属于当前已登记项目或其关联 Git Worktree。"},
      {"a missing working folder",
       [&](auto&, auto& r) {
         codex(r, root);
         r.cwd = (root / "missing").string();
       },
       "会话工作目录不可用：", true},
      {"an unusable pin",
       [&](auto&, auto& r) {
         codex(r, root);
         // The pinned path exists but is a plain text file. A failing ASSERT in a lambda leaves
         // only the lambda, so the loop would still go on to the spawn.
         ASSERT_TRUE(qc::atomic_write(root.parent_path() / "codex-plain", "x").ok());
         // The pin lies in the application data folder and would outlive this row; the loop
         // deletes it before each row.
         ASSERT_TRUE(qc::atomic_write(qc::app_data_dir() / "cli-engines.json",
                                      "{\"paths\":{\"codex\":\"" + (root.parent_path() / "codex-plain").string() + "\"}}")
                         .ok());
       },
       "手动配置的 codex 路径无效或不可执行：" + (root.parent_path() / "codex-plain").string()},
      {"a login terminal with no switch", [](auto&, auto& r) { r.accountLogin = true; },
       "该终端未获启动授权，请通过「agy 账号」面板操作。"},
      {"a tab whose queue is held",
       [](auto& t, auto&) {
         std::lock_guard lock(t.switchStore->mu);
         as::QueueRecovery recovery;
         recovery.source.tabId = "t";
         recovery.pauseReason = as::PauseReason::Restart;
         // The key is the tab id of the request built in the loop. Under another key the recovery
         // would belong to another tab.
         t.switchStore->state.recoveries["t"] = recovery;
       },
       "该终端未获启动授权，请通过「agy 账号」面板操作。"},
      {"a switch waiting for exits",
       [](auto& t, auto&) { t.set_record([](auto& rec) { rec.stage = as::AccountSwitchStage::AwaitingExits; }); },
       "本机 agy 账号切换进行中（当前阶段：等待会话退出），已暂缓启动其他本机会话。下一步：先结束受影响的本机 agy "
       "会话（在各会话执行 /exit，保留标签），或在面板取消切换"},
      {"an expert with other arguments", [](auto&, auto& r) { r.args = {"--quelt-expert=e1:1", "--sandbox"}; },
       "专家不能与其他启动参数混用"},
      {"an expert marker without revision", [](auto&, auto& r) { r.args = {"--quelt-expert=e1"}; }, "专家标识无效"},
      {"an expert that is not saved", [](auto&, auto& r) { r.args = {"--quelt-expert=e1:1"}; },
       "专家不存在或已删除，请重新选择"},
      {"an expert launch while the switch holds application input back",
       [](auto& t, auto& r) {
         // No expert is saved, and the row above gets "not found" for the same argument. The
         // switch message here thus shows that the hold on application input is checked before the
         // expert is looked up.
         t.set_record([](auto& rec) {
           rec.stage = as::AccountSwitchStage::Resuming;
           rec.resumeTabId = "t";
         });
         r.args = {"--quelt-expert=e1:1"};
       },
       "本机 agy 账号切换期间暂缓应用代发输入。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The block ends the lock before prepare runs, because several rows take the same mutex
      // themselves.
      std::lock_guard lock(switchStore->mu);
      // Rows share one store. Without the reset, the swap flag set by the second row would decide
      // the result of the rows after it.
      switchStore->state = {};
    }
    fs::remove(qc::app_data_dir() / "cli-engines.json");
    auto req = request("t", root.string());
    c.prepare(*this, req);
    auto result = spawn(req);
    ASSERT_FALSE(result.ok());
    if (c.prefixOnly) {
      EXPECT_TRUE(result.error().starts_with(c.expected)) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.expected);
    }
    // A refusal must leave nothing behind: neither an entry among the sessions nor a child that
    // wrote its arguments.
    EXPECT_EQ(terminals::active_session_count(*app), 0u);
    EXPECT_FALSE(fs::exists(record.string() + ".argv"));
  }
}

// The first row has a dirty tree, a bad host and a relative folder all at once and must report the
// tree. The other rows have a clean tree and one fault each.
TEST_F(SpawnRulesTest, RemoteContinuationChecksTheTreeThenTheHostThenTheFolder) {
  struct Case {
    std::string host, directory;
    bool dirty;
    std::string expected;
  };
  const std::string dirty = "来源工作区有未提交改动，请先提交并同步。\n?? a.txt\n?? b.txt";
  // A host that starts with a dash would be read by ssh as an option, so "-oProxyCommand=x" has to
  // fail here, as do blanks, an empty name and a semicolon.
  const std::string badHost = "请输入有效的 SSH 主机别名或 user@host。";
  const std::string badDir = "请输入 B 环境中的绝对项目路径。";
  // The folder must be absolute and free of control characters: tab, DEL and U+0085, which is the
  // two bytes C2 85 in UTF-8. The literals are split before "b" because a hex escape takes in all
  // the hex digits that follow, and b is one.
  const Case cases[] = {
      {"-bad host", "rel", true, dirty},
      {"-oProxyCommand=x", "/b", false, badHost},
      {"a b", "/b", false, badHost},
      {"", "/b", false, badHost},
      {"host;rm", "/b", false, badHost},
      {"user@h-1.example_x", "rel", false, badDir},
      {"user@h-1.example_x", "", false, badDir},
      {"user@h-1.example_x", "/a\tb", false, badDir},
      {"user@h-1.example_x", "/a\xC2\x85" "b", false, badDir},
      {"user@h-1.example_x", "/a\x7F" "b", false, badDir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.directory);
    // Files of the dirty row would keep the tree dirty, and the tree's message would then hide the
    // one a later row expects.
    fs::remove(root / "a.txt");
    fs::remove(root / "b.txt");
    if (c.dirty) {
      ASSERT_TRUE(qc::atomic_write(root / "a.txt", "a").ok());
      ASSERT_TRUE(qc::atomic_write(root / "b.txt", "b").ok());
    }
    auto req = request("r", root.string());
    req.continuation = terminals::ContinuationTarget{c.host, c.directory};
    auto result = spawn(req);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
  }
  // The host and folder are valid, so the refusal comes from the source not being a Git
  // repository. Its wording is left open, and only an empty message fails.
  auto notRepo = request("r", fresh_dir("plain-folder").string());
  notRepo.continuation = terminals::ContinuationTarget{"h", "/b"};
  auto result = spawn(notRepo);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().empty());
  // Covers the starts above together: ssh writes its own record beside agy's, and it must not have
  // been reached.
  EXPECT_FALSE(fs::exists(record.string() + ".ssh.argv"));
}

// The same state as in the table of local refusals, but with a valid remote target, so a remote
// start cannot slip past the swap.
TEST_F(SpawnRulesTest, SwapOfSavedLoginsRefusesRemoteStartsToo) {
  set_record([](auto& rec) { rec.stage = as::AccountSwitchStage::Completed; rec.vaultSwitchInFlight = true; });
  auto req = request("r", root.string());
  req.continuation = terminals::ContinuationTarget{"h", "/b"};
  auto result = spawn(req);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "正在切换账号，请稍候");
}

// ---- The local model gateway -----------------------------------------------------------------

class GatewayTest : public SpawnRulesTest {
 public:
  // Has to exist before the constructor's body runs, which sets its answer and puts its port into
  // the settings.
  LoopbackServer gateway;
  GatewayTest() {
    // The second id contains a slash of its own, so code that handles the "wrenko/" prefix must
    // not cut ids at just any slash.
    gateway.answer(200, R"({"data":[{"id":"m1"},{"id":"codex/gpt-6.2-sol"}]})");
    set_settings([&](quelt_lib::Settings& s) {
      s.wrenko.enabled = true;
      // The blanks and the two trailing slashes are there on purpose: the start must still reach
      // the gateway with such a value.
      s.wrenko.baseUrl = " http://127.0.0.1:" + std::to_string(gateway.port()) + "// ";
      s.wrenko.model = "m1";
    });
  }
};

// Follows one start through all it sets up: arguments, environment, settings file and, last, a
// request sent through the relay as agy would send it.
TEST_F(GatewayTest, AStartThroughTheGatewayGetsTheModelTheKeyAndItsRelay) {
  // Keeps the child running, since the settings file and the relay are looked at while the session
  // lives.
  ScopedEnv wait{"QUELT_STANDIN_WAIT", "1"};
  auto req = request("g", root.string());
  req.args = {"--sandbox"};
  auto gen = spawn(req);
  ASSERT_TRUE(gen.ok()) << gen.error();
  ASSERT_TRUE(ui.wait_output("g", *gen, "waiting"));
  auto r = read_record(record);
  ASSERT_TRUE(r);
  const fs::path settings = settings_dir() / ("g-" + std::to_string(*gen) + ".json");
  // The order is fixed: settings file, the tab's own arguments, then the model. The configured
  // "m1" arrives with the prefix as "wrenko/m1".
  EXPECT_EQ(r->argv, (std::vector<std::string>{"agy", "--settings", settings.string(), "--sandbox", "--model",
                                               "wrenko/m1"}));
  EXPECT_EQ(r->env["GEMINI_API_KEY"], "tolvi-brem");
  const std::string relay = r->env["GOOGLE_GEMINI_BASE_URL"];
  const std::string gatewayUrl = "http://127.0.0.1:" + std::to_string(gateway.port());
  ASSERT_TRUE(relay.starts_with("http://127.0.0.1:")) << relay;
  // The child gets the address of the relay, not of the gateway, or the search model could not be
  // swapped on the way.
  EXPECT_NE(relay, gatewayUrl);
  auto content = qc::read_file(settings);
  ASSERT_TRUE(content.ok());
  EXPECT_NE(content->find(R"("customModelsConfig":{"customModels":{"wrenko/codex/gpt-6.2-sol":)"), std::string::npos);
  EXPECT_NE(content->find(R"("modelProvider":"gemini")"), std::string::npos);

  // The relay stands between agy and the gateway and swaps the search model.
  const uint16_t relayPort = static_cast<uint16_t>(std::stoi(relay.substr(relay.rfind(':') + 1)));
  auto answer = qc::http::loopback_request(
      relayPort, {"POST", "/v1/models/gemini-3.1-flash-lite-preview:generate", {}, R"({"model":"gemini-3.1-flash-lite-preview"})"},
      std::chrono::seconds(10));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, 200);
  ASSERT_FALSE(gateway.requests().empty());
  // The last request, not the first: the gateway has already been asked for its list of models
  // during the start.
  const RecordedRequest forwarded = gateway.requests().back();
  // The name is replaced both in the path and in the body, while the ":generate" after it stays.
  EXPECT_EQ(forwarded.target, "/v1/models/codex/gpt-6.2-sol:generate");
  EXPECT_EQ(forwarded.body, R"({"model":"codex/gpt-6.2-sol"})");
}

// Here the start goes ahead without the gateway instead of failing. The test after this one has
// the opposite case, where the model names the gateway by its prefix.
TEST_F(GatewayTest, NoGatewayWhenItCannotServeTheWantedModel) {
  struct Case {
    std::string name;
    std::function<void(GatewayTest&, terminals::SpawnRequest&)> prepare;
  };
  const Case cases[] = {
      {"a model the gateway does not list", [](auto&, auto& r) { r.args = {"--model", "other"}; }},
      {"native on request", [](auto&, auto& r) { r.forceNative = true; }},
      {"the bare prefix names no model", [](auto&, auto& r) { r.args = {"--model", "wrenko/"}; }},
      // Last: it leaves the gateway unreachable.
      {"the gateway is not running and the model is not one of its ids",
       [](auto& t, auto&) {
         // "plain" has no prefix, so an unreachable gateway is no reason to refuse the start.
         t.set_settings([](quelt_lib::Settings& s) {
           s.wrenko.baseUrl = "http://127.0.0.1:1";
           s.wrenko.model = "plain";
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request("g", root.string());
    c.prepare(*this, req);
    Recorded r = run_to_end(req);
    EXPECT_FALSE(r.env.contains("GEMINI_API_KEY"));
    EXPECT_FALSE(r.env.contains("GOOGLE_GEMINI_BASE_URL"));
    // The configured model must not creep in either: a request for the bare "wrenko/" may not be
    // turned into "wrenko/m1".
    EXPECT_EQ(std::count(r.argv.begin(), r.argv.end(), "wrenko/m1"), 0);
  }
}

// With the prefix only the gateway can serve the model, so falling back to plain agy would quietly
// run another one. The start is refused instead.
TEST_F(GatewayTest, AGatewayModelThatCannotBeListedFailsTheStart) {
  ClosedPort closed;
  set_settings([&](quelt_lib::Settings& s) {
    s.wrenko.baseUrl = "http://127.0.0.1:" + std::to_string(closed.port());
    // The leading blank must not keep the prefix from being recognised.
    s.wrenko.model = " wrenko/m9";
  });
  auto result = spawn(request("g", root.string()));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("无法读取 Wrenko 模型清单（http://127.0.0.1:" + std::to_string(closed.port()) +
                                         "）："))
      << result.error();
  EXPECT_EQ(terminals::active_session_count(*app), 0u);
}

// ---- Expert launches -------------------------------------------------------------------------

class ExpertTest : public SpawnRulesTest {
 public:
  // Writes one expert, id "e1" at revision "3", under the project's path as key. Hence
  // "--quelt-expert=e1:3" matches and any other revision does not. The values go into the JSON as
  // they are, so they must hold no quotes or backslashes.
  void save_expert(const std::string& permission, const std::string& model) {
    fs::create_directories(root / "sub");
    const std::string presets = R"({")" + root.string() + R"(": [{"id": "e1", "revision": "3", "name": "审查员",
      "workingDir": "sub", "prompt": "看代码", "model": ")" + model + R"(", "skills": [], "mcp": [],
      "permission": ")" + permission + R"(", "output": "列表"}]})";
    ASSERT_TRUE(qc::atomic_write(qc::app_data_dir() / "experts.json", presets).ok());
  }
  // Names "m", the model the plan expert asks for. The doubled backslash puts a backslash and an n
  // into the variable, not a line break.
  ScopedEnv models{"QUELT_STANDIN_OUTPUT", "m  Model M\\n"};
};

TEST_F(ExpertTest, APlanExpertBecomesAgyArgumentsInItsFolder) {
  save_expert("plan", "m");
  auto req = request("e", root.string());
  req.args = {"--quelt-expert=e1:3"};
  Recorded r = run_to_end(req);
  // Program, "--settings" and its path make three, the expert's own arguments six. Fatal, because
  // the lines below index into the list.
  ASSERT_EQ(r.argv.size(), 9u);
  EXPECT_EQ(r.argv[1], "--settings");
  EXPECT_EQ(std::vector<std::string>(r.argv.begin() + 3, r.argv.end()),
            (std::vector<std::string>{"--mode", "plan", "--model", "m", "--prompt-interactive",
                                      "专家角色：审查员\n看代码\n输出格式：列表"}));
  // The request names the project root, but the expert's relative "sub" decides where agy runs.
  EXPECT_EQ(r.cwd, (root / "sub").string());
}

// Strict approval reaches agy through the settings file. An ordinary start does without that file
// when it cannot be written, but a strict one must then be refused, or it would run with looser
// approval.
TEST_F(ExpertTest, AStrictExpertNeedsItsSettingsFile) {
  save_expert("strict", "");
  auto req = request("e", root.string());
  req.args = {"--quelt-expert=e1:3"};
  ScopedEnv wait{"QUELT_STANDIN_WAIT", "1"};
  auto gen = spawn(req);
  ASSERT_TRUE(gen.ok()) << gen.error();
  ASSERT_TRUE(ui.wait_output("e", *gen, "waiting"));
  auto content = qc::read_file(settings_dir() / ("e-" + std::to_string(*gen) + ".json"));
  ASSERT_TRUE(content.ok());
  EXPECT_NE(content->find(R"("toolPermission":"strict")"), std::string::npos);
  // The first session has to be gone before its folder is replaced, and so that the count at the
  // end can be zero.
  terminals::pty_kill(*app, "e");
  ASSERT_TRUE(ui.wait_exit("e", *gen));

  // A settings folder that is not ours: no file, so no strict start.
  fs::remove_all(settings_dir());
  // The real folder was removed just before, as a link cannot be created over an existing entry.
  fs::create_directory_symlink(fresh_dir("foreign"), settings_dir());
  auto refused = spawn(req);
  // Removes the link itself, not the folder it points to, and does so before the assertions, so
  // that a failing one does not leave the link for later tests.
  fs::remove(settings_dir());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "无法应用专家逐项审批配置");
  EXPECT_EQ(terminals::active_session_count(*app), 0u);
}

// The id matches and only the revision differs, 2 against the saved 3, and this has its own
// message, apart from that of a deleted expert.
TEST_F(ExpertTest, AnExpertOfAnotherRevisionIsRefused) {
  save_expert("standard", "");
  auto req = request("e", root.string());
  req.args = {"--quelt-expert=e1:2"};
  auto result = spawn(req);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "专家已更新，请重新选择");
}

}  // namespace
}  // namespace quelt_test
