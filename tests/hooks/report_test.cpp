// Hook posts through the built relay and what the front end and the desktop hear of them: the
// `session-status` report in its fixed form, questions and their answers, turn ends with the
// transcript, stale terminals, and a real terminal running the stand-in agy.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "core/fs.hpp"
#include "hook_fixture.hpp"
#include "hooks/hook_install.hpp"
#include "ipc/command_table.hpp"
#include "hooks/session_status.hpp"
#include "terminals/pty_control.hpp"
#include "terminals/spawn.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace json = quelt_lib::core::json;
using ojson = json::ordered_json;
using namespace std::chrono_literals;

// An ofstream does not create missing folders, so the parents are made first. The stream is a
// temporary that closes at the end of its statement, so the bytes are in the file before the
// caller posts its path.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Conversation `c1` and folder `/w/proj` are fixed here, which is why the tests look up session
// `c1` and expect notification titles that begin with `proj`. The call id is what an answer must
// name to close this question.
ojson ask(const std::string& callId, ojson options = {"是", "否"}) {
  return {{"hookEventName", "PreToolUse"},
          {"conversationId", "c1"},
          {"cwd", "/w/proj"},
          {"modelName", "gemini-3"},
          {"toolCall",
           {{"name", "ask_question"},
            {"id", callId},
            {"args", {{"questions", ojson::array({{{"question", "部署到生产？"}, {"options", options}}})}}}}}};
}

// Ends an ask_question call without saying what was answered. It shares the conversation and
// folder of ask(), so the call id alone decides which question it belongs to.
ojson answered(const std::string& callId) {
  return {{"hookEventName", "PostToolUse"}, {"conversationId", "c1"}, {"cwd", "/w/proj"},
          {"toolCall", {{"name", "ask_question"}, {"id", callId}}}};
}

// Adds a real terminal to the hook server fixture. Tests that need only a live tab and generation
// register them with add_terminal; the two at the end spawn a process through start_standin and
// look at what it was given.
class ReportTest : public HookServerTest {
 protected:
  // The generation is the one the spawn returned and the folder is the canonical path sent with
  // the request, so a test can compare both with what later reaches the server.
  struct Started {
    uint64_t gen = 0;
    std::string cwd;
    std::map<std::string, std::string> env;  // as the stand-in recorded it
  };
  // A real terminal `tab` running the stand-in agy, which waits; these settings are stored first.
  std::optional<Started> start_standin(const std::string& tab, uint16_t hookPortSetting);
};

TEST_F(ReportTest, AQuestionIsReportedInTheFixedFormAndClosedOnlyByItsOwnAnswer) {
  const uint64_t gen = add_terminal("t1");
  const std::string g = std::to_string(gen);
  // The question tool itself is let through. That the agent now waits shows in the report, not in
  // this answer.
  EXPECT_EQ(hook_relay(ask("call-1").dump(), "t1", gen).out, R"({"decision":"allow"})");

  auto raw = ui.raw("session-status");
  ASSERT_EQ(raw.size(), 1u);
  const json::Value report = parse(raw[0]);
  // The comparison is ordered, so a missing, added or moved field fails here with a readable list
  // before the byte comparison further down does.
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"event", "tabId", "sessionId", "cwd", "state", "waitingKind", "decision",
                                      "subagents", "bgTasks", "interrupted", "message", "summary", "model", "effort",
                                      "contextPct", "thinking", "title", "ptyGen", "email"}));
  // The id cannot be known beforehand, so it is taken from the report and put into the expected
  // text below. Its own check is the length, and later that a repeated question gets a different
  // one.
  const std::string id = str(*report.find("decision"), "id");
  EXPECT_EQ(id.size(), 36u);
  // Compares the whole report byte for byte. This pins what a parsed comparison would miss: the
  // order of the fields, ptyGen as a bare number in both places, and an unknown contextPct as null
  // while an unknown effort is an empty string.
  EXPECT_EQ(raw[0], R"({"event":"PreToolUse","tabId":"t1","sessionId":"c1","cwd":"/w/proj","state":"waiting",)"
                    R"("waitingKind":"question","decision":{"id":")" + id +
                        R"(","question":"部署到生产？","options":["是","否"],"tabId":"t1","ptyGen":)" + g +
                        R"(},"subagents":[],"bgTasks":0,"interrupted":false,"message":"Antigravity 正在等待你回答问题",)"
                        R"("summary":"","model":"gemini-3","effort":"","contextPct":null,"thinking":false,"title":"",)"
                        R"("ptyGen":)" + g + R"(,"email":""})");
  // The title begins with the last part of the working folder: `/w/proj` gives `proj`.
  EXPECT_EQ(ui.notifications(), (std::vector<Shown>{{"proj - 等待处理", "Antigravity 正在等待你回答问题"}}));
  {
    // The server works on this map from its own threads, so it is read under its mutex. The id
    // kept in the session must equal the one the front end received.
    std::lock_guard lock(agentStates->mu);
    EXPECT_EQ(agentStates->sessions.at("c1").pendingDecision->id, id);
  }

  // The same question posted again is reported again, with a new id, but not notified again.
  hook_relay(ask("call-2").dump(), "t1", gen);
  ASSERT_EQ(statuses().size(), 2u);
  const std::string id2 = str(*statuses()[1].find("decision"), "id");
  EXPECT_NE(id2, id);
  EXPECT_EQ(ui.notifications().size(), 1u);

  hook_relay(answered("call-1").dump(), "t1", gen);  // the older question's answer
  // call-2 has replaced call-1 as the pending question, so the late answer closes nothing and
  // causes no report. The count stays at two until the answer to call-2 arrives.
  EXPECT_EQ(statuses().size(), 2u);
  hook_relay(answered("call-2").dump(), "t1", gen);
  auto reports = statuses();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(str(reports[2], "state"), "working");
  EXPECT_EQ(str(reports[2], "waitingKind"), "");
  // The field stays in the report with the value null. Were it left out, find would not give a
  // value to test here.
  EXPECT_TRUE(reports[2].find("decision")->is_null());
  EXPECT_EQ(str(reports[2], "message"), "");
}

TEST_F(ReportTest, AnUnusableQuestionStillWaitsWithoutADecision) {
  const uint64_t gen = add_terminal("t1");
  // The two options differ only in the spaces around the second, which makes the question
  // unusable. The session must still show that it waits, so the state and waitingKind are set
  // while the decision stays null.
  hook_relay(ask("call-1", {"A", " A "}).dump(), "t1", gen);
  auto reports = statuses();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(str(reports[0], "state"), "waiting");
  EXPECT_EQ(str(reports[0], "waitingKind"), "question");
  EXPECT_TRUE(reports[0].find("decision")->is_null());
  // The next answer of any ask_question closes it.
  hook_relay(answered("whatever").dump(), "t1", gen);
  // With no decision held there is no call id to compare, so an answer with an unrelated id is
  // enough to bring the session back to working.
  ASSERT_EQ(statuses().size(), 2u);
  EXPECT_EQ(str(statuses()[1], "state"), "working");
}

TEST_F(ReportTest, StatusLinesAndHooksShareTheSessionsState) {
  const uint64_t gen = add_terminal("t1");
  // Report 0 comes from this hook, report 1 from the full status line and report 2 from the
  // pending confirmation. The indexes used below depend on this order.
  hook_relay(R"({"hookEventName":"PreInvocation","conversationId":"c1","cwd":"/w/proj"})", "t1", gen);
  // The status line uses other names than the report: role becomes description, name becomes
  // agentType and task_count becomes bgTasks. The spaces around the title are dropped, and the
  // subagent's id `scout-0` is made on the way, as the line has none.
  statusline_relay(R"({"conversation_id":"c1","agent_state":"working","conversation_title":" 修登录 ",)"
                   R"("model":{"display_name":"G3","effort":"high"},"context_window":{"used_percentage":42.5},)"
                   R"("subagents":[{"status":"running","name":"scout","role":"探路"}],"task_count":2})",
                   "t1", gen);
  // There is no agent_state here: the pending confirmation alone turns the session to waiting. The
  // folder comes from workspace.project_dir, in place of the cwd that hook posts carry.
  statusline_relay(R"({"conversation_id":"c1","tool_confirmation_pending":true,"workspace":{"project_dir":"/w/proj"}})",
                   "t1", gen);
  hook_relay(R"({"hookEventName":"PostInvocation","conversationId":"c1","cwd":"/w/proj"})", "t1", gen);
  auto raw = ui.raw("session-status");
  ASSERT_EQ(raw.size(), 3u);  // the PostInvocation changes nothing while the tool waits
  const std::string wanted_tail = R"("subagents":[{"id":"scout-0","agentType":"scout","description":"探路"}],"bgTasks":2,)"
                                  R"("interrupted":false,"message":"","summary":"","model":"G3","effort":"high",)"
                                  R"("contextPct":42.5,"thinking":false,"title":"修登录")";
  // Only this stretch of the text is compared, so the fields before it and the email after it may
  // change without failing this test.
  EXPECT_NE(raw[1].find(wanted_tail), std::string::npos) << raw[1];
  const json::Value waiting = parse(raw[2]);
  EXPECT_EQ(str(waiting, "state"), "waiting");
  EXPECT_EQ(str(waiting, "waitingKind"), "permission");
  EXPECT_EQ(ui.notifications(), (std::vector<Shown>{{"proj - 等待处理", "Antigravity 正在等待你的确认或输入"}}));

  // This line has an empty subagent list and no task_count, and the count of background tasks must
  // drop from 2 to 0 instead of keeping its last value.
  statusline_relay(R"({"conversation_id":"c1","agent_state":"idle","subagents":[]})", "t1", gen);
  const json::Value idle = statuses().back();
  EXPECT_EQ(str(idle, "state"), "idle");
  EXPECT_EQ(idle.find("bgTasks")->uint_value(), 0u);
  EXPECT_EQ(ui.notifications().size(), 1u);  // waiting to idle is no finished turn

  // Puts the session back to work, so that the Stop after it does end a turn. That is the
  // difference from the step to idle above, which notified nobody.
  hook_relay(R"({"hookEventName":"PreInvocation","conversationId":"c1","cwd":"/w/proj"})", "t1", gen);
  hook_relay(R"({"hookEventName":"Stop","conversationId":"c1","cwd":"/w/proj"})", "t1", gen);
  EXPECT_EQ(ui.notifications().back(), (Shown{"proj - 回合结束", "Antigravity 已完成本轮任务"}));
}

TEST_F(ReportTest, ATurnEndTakesSummaryModelThinkingAndTitleFromTheTranscript) {
  const uint64_t gen = add_terminal("t1");
  // The place matters: the path lies inside the agy folder of the test's home. The second half of
  // the test names a file outside it and expects nothing to be read.
  const fs::path transcript = home.home() / ".gemini" / "antigravity-cli" / "brain" / "c9" / ".system_generated" /
                              "logs" / "transcript.jsonl";
  // One JSON object per line. The user's input supplies the title, with its two inner spaces
  // folded into one; the model's line supplies the summary, the model and the thinking flag.
  write_text(transcript, R"({"source":"USER_EXPLICIT","type":"USER_INPUT","content":"修复  登录"})" "\n"
                         R"({"source":"MODEL","type":"PLANNER_RESPONSE","content":"改好了","model":"g-9","thinking":"嗯"})" "\n");
  const ojson stop = {{"hookEventName", "Stop"}, {"conversationId", "c9"}, {"cwd", "/w/proj"},
                      {"transcriptPath", transcript.string()}};
  hook_relay(R"({"hookEventName":"PreInvocation","conversationId":"c9"})", "t1", gen);
  hook_relay(stop.dump(), "t1", gen);
  json::Value report = statuses().back();
  EXPECT_EQ(str(report, "summary"), "改好了");
  EXPECT_EQ(str(report, "model"), "g-9");
  EXPECT_TRUE(report.find("thinking")->bool_value());
  EXPECT_EQ(str(report, "title"), "修复 登录");
  // The summary takes the place of the general text that a finished turn without a transcript
  // shows.
  EXPECT_EQ(ui.notifications().back(), (Shown{"proj - 回合结束", "改好了"}));
  {
    std::lock_guard lock(agentStates->mu);
    EXPECT_EQ(agentStates->sessions.at("c9").title, "");  // reported, not kept
    EXPECT_EQ(agentStates->sessions.at("c9").model, "");
  }
  // This event names no transcript, so the title can only come from the stored state. It is empty
  // again, which confirms that the one taken from the transcript was not saved.
  hook_relay(R"({"hookEventName":"SessionStart","conversationId":"c9"})", "t1", gen);
  EXPECT_EQ(str(statuses().back(), "title"), "");

  // The state's own model wins; a transcript outside the agy folder is not read at all.
  const fs::path outside = home.root() / "transcript.jsonl";
  write_text(outside, R"({"source":"MODEL","type":"PLANNER_RESPONSE","content":"外面","model":"x"})" "\n");
  // The link lies inside the permitted folder and points out of it. Its path as written looks
  // right, so it can be refused only by looking at where it leads.
  fs::create_symlink(outside, transcript.parent_path() / "link.jsonl");
  for (const fs::path& path : {outside, transcript.parent_path() / "link.jsonl"}) {
    ojson s = stop;
    s["transcriptPath"] = path.string();
    s["modelName"] = "mine";
    hook_relay(s.dump(), "t1", gen);
    report = statuses().back();
    // This is the check that shows the file was not read, since its text would otherwise be the
    // summary. The model proves nothing about that, because the state's own model wins anyway.
    EXPECT_EQ(str(report, "summary"), "") << path;
    EXPECT_EQ(str(report, "model"), "mine");
    EXPECT_FALSE(report.find("thinking")->bool_value());
    EXPECT_EQ(str(report, "title"), "");
  }
}

TEST_F(ReportTest, ErrorsAndCancelledTurns) {
  const uint64_t gen = add_terminal("t1");
  hook_relay(R"({"hookEventName":"Stop","conversationId":"c1","cwd":"/w/p","terminationReason":"ERROR"})", "t1", gen);
  hook_relay(R"({"hookEventName":"PreInvocation","conversationId":"c1"})", "t1", gen);
  // The reason is recognised in spite of the spaces around it. A cancelled turn is marked as
  // interrupted and shows no notification, so the list below still holds just the earlier error.
  hook_relay(R"({"hookEventName":"Stop","conversationId":"c1","terminationReason":" USER_CANCELED "})", "t1", gen);
  EXPECT_TRUE(statuses().back().find("interrupted")->bool_value());
  EXPECT_EQ(ui.notifications(), (std::vector<Shown>{{"p - 回合异常", "Antigravity 本轮执行出错"}}));
  // A second error of the same session within 30 s is held back.
  hook_relay(R"({"hookEventName":"Stop","conversationId":"c1","cwd":"/w/p","terminationReason":"ERROR"})", "t1", gen);
  EXPECT_EQ(ui.notifications().size(), 1u);
  // The fixture's clock is moved, so no real time passes. It lands exactly on the limit: an error
  // 30 s after the last one shown is notified again.
  clock->advance(30s);
  hook_relay(R"({"hookEventName":"Stop","conversationId":"c1","cwd":"/w/p","terminationReason":"ERROR"})", "t1", gen);
  EXPECT_EQ(ui.notifications().size(), 2u);
}

TEST_F(ReportTest, AFocusedWindowGetsTheReportButNoNotification) {
  const uint64_t gen = add_terminal("t1");
  ui.set_focused(true);
  hook_relay(ask("call-1").dump(), "t1", gen);
  EXPECT_EQ(statuses().size(), 1u);
  EXPECT_TRUE(ui.notifications().empty());
}

TEST_F(ReportTest, PostsOfStaleOrUnknownTerminalsChangeNothing) {
  // Registering the same tab twice gives it a new generation. The tab id alone therefore cannot
  // tell the two apart, and a process left from the first run still holds the old number.
  const uint64_t old = add_terminal("t1");
  const uint64_t gen = add_terminal("t1");  // the tab restarted
  struct Case {
    const char* name;
    std::string tab;
    uint64_t gen;
  } cases[] = {{"previous incarnation", "t1", old}, {"generation 0", "t1", 0}, {"unknown tab", "t2", gen},
               {"no tab", "", gen}};
  for (const Case& c : cases) {
    // The answer depends on the event and not on the terminal, so an agent in a stale terminal
    // still gets the reply it expects. What must not happen is a change of state, checked after
    // the loop.
    EXPECT_EQ(hook_relay(R"({"hookEventName":"Stop","conversationId":"c1"})", c.tab, c.gen).out,
              R"({"decision":"stop"})")
        << c.name;
    // This line carries an account's email as well as a state, so besides the sessions the quota
    // cache file is checked to be absent.
    statusline_relay(R"({"agent_state":"working","email":"a@b.c"})", c.tab, c.gen);
  }
  EXPECT_TRUE(ui.raw("session-status").empty());
  EXPECT_TRUE(agentStates->sessions.empty());
  EXPECT_FALSE(fs::exists(quelt_lib::core::app_data_dir() / "quota-cache.json"));
}

TEST_F(ReportTest, SessionKeysAndWhatLeavesAnEntryBehind) {
  const uint64_t gen = add_terminal("t1");
  // A session is stored under its conversation id, or under the tab id when that is missing or
  // empty. The first three posts therefore go to `t1` and the fourth to `c1`.
  hook_relay(R"({"modelName":"m0"})", "t1", gen);                                          // no event
  // An unknown event sends no report, yet its model is kept, without the spaces. It shows up as
  // `m1` in the report of the next post, which has no model itself.
  hook_relay(R"({"hookEventName":"Mystery","modelName":" m1 "})", "t1", gen);                // unknown event
  hook_relay(R"({"hookEventName":"PreInvocation","conversationId":"","workspacePaths":["/w/a","/w/b"]})", "t1", gen);
  // Without a cwd the first workspace path is used, as `/w/a` in the post before. Here the first
  // entry is a number, which gives an empty folder instead of an error.
  hook_relay(R"({"hookEventName":"PreInvocation","conversationId":"c1","workspacePaths":[7]})", "t1", gen);
  {
    std::lock_guard lock(agentStates->mu);
    ASSERT_EQ(agentStates->sessions.size(), 2u);
    EXPECT_EQ(agentStates->sessions.at("t1").model, "m1");
    EXPECT_EQ(agentStates->sessions.at("t1").activity, quelt_lib::agent_state::Activity::Working);
    EXPECT_EQ(agentStates->sessions.at("c1").activity, quelt_lib::agent_state::Activity::Working);
  }
  auto reports = statuses();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(str(reports[0], "sessionId"), "");
  EXPECT_EQ(str(reports[0], "cwd"), "/w/a");
  EXPECT_EQ(str(reports[0], "model"), "m1");
  EXPECT_EQ(str(reports[1], "sessionId"), "c1");
  EXPECT_EQ(str(reports[1], "cwd"), "");

  // A terminal under the empty tab id without a conversation id has no key at all.
  const uint64_t anonymous = add_terminal("");
  hook_relay(R"({"hookEventName":"SessionStart"})", "", anonymous);
  std::lock_guard lock(agentStates->mu);
  EXPECT_EQ(agentStates->sessions.size(), 2u);
}

// ---- A real terminal ---------------------------------------------------------------------------

std::map<std::string, std::string> read_env_record(const fs::path& file) {
  // The entries are separated by NUL bytes and may contain line breaks, so the file is taken whole
  // and in binary instead of by lines.
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  std::map<std::string, std::string> env;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\0', at);
    // The last entry may have no NUL after it. It then runs to the end of the data, and the
    // position moves one past the size, which ends the loop.
    if (end == std::string::npos) end = all.size();
    const std::string entry = all.substr(at, end - at);
    const size_t eq = entry.find('=');
    // Splits at the first equals sign, so `A=b=c` gives A the value `b=c`. An entry without one is
    // skipped.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    at = end + 1;
  }
  return env;
}

// Stores the settings, spawns through the application's own spawn function and waits for the
// program to write down its environment. Each failure is recorded here and returned as nullopt, so
// callers need only an ASSERT on the result.
std::optional<ReportTest::Started> ReportTest::start_standin(const std::string& tab, uint16_t hookPortSetting) {
  const fs::path work = home.root() / "proj";
  fs::create_directories(work);
  const fs::path record = home.root() / ("agy-record-" + tab);
  change_settings([&](quelt_lib::Settings& s) {
    s.agyPath = std::string(QUELT_FIXTURES) + "/bin/agy";
    s.hookPort = hookPortSetting;
  });
  // The child inherits these two variables, so they must be set before the spawn. Both are taken
  // back when the function returns, which is after the record has appeared.
  ScopedEnv recordEnv("QUELT_STANDIN_RECORD", record.string());
  ScopedEnv waitEnv("QUELT_STANDIN_WAIT", "1");
  quelt_lib::terminals::SpawnRequest req;
  req.tabId = tab;
  req.cwd = fs::canonical(work).string();
  req.colorScheme = "dark";
  auto spawned = quelt_lib::terminals::pty_spawn_main(app, switchStore, "pool-token", req);
  if (!spawned) {
    ADD_FAILURE() << spawned.error();
    return std::nullopt;
  }
  const fs::path envFile = record.string() + ".env";
  // Waits up to 20 s, in 400 steps of 50 ms, and stops as soon as the file exists.
  for (int i = 0; i < 400 && !fs::exists(envFile); ++i) std::this_thread::sleep_for(50ms);
  if (!fs::exists(envFile)) {
    ADD_FAILURE() << "the stand-in recorded no environment";
    return std::nullopt;
  }
  return Started{*spawned, req.cwd, read_env_record(envFile)};
}

TEST_F(ReportTest, TheRelayInsideATerminalReachesTheServerAsThatTerminal) {
  std::optional<Started> started = start_standin("tab-e2e", port());
  ASSERT_TRUE(started);
  const uint64_t gen = started->gen;
  const std::string& cwd = started->cwd;
  std::map<std::string, std::string>& env = started->env;
  EXPECT_EQ(env["QUELT_TAB_ID"], "tab-e2e");
  EXPECT_EQ(env["QUELT_PTY_GEN"], std::to_string(gen));
  EXPECT_EQ(env["QUELT_HOOK_PORT"], std::to_string(port()));

  // Port, tab, generation and token all come from the environment the child recorded, not from the
  // fixture. The post is accepted only if the spawn handed out values that the server knows.
  RelayRun r = run_quelt_relay({"--hook-relay", "--port", env["QUELT_HOOK_PORT"]},
                               R"({"hookEventName":"SessionStart","conversationId":"c-e2e","cwd":")" + cwd + R"("})",
                               {{"QUELT_TAB_ID", env["QUELT_TAB_ID"]},
                                {"QUELT_PTY_GEN", env["QUELT_PTY_GEN"]},
                                {"QUELT_ENGINEERING_HOOK_TOKEN", env["QUELT_ENGINEERING_HOOK_TOKEN"]}});
  EXPECT_EQ(r.out, "{}");
  // A post is answered before its report is queued, so the relay's exit does not mean that the
  // report has arrived.
  settle();
  auto reports = statuses();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(str(reports[0], "tabId"), "tab-e2e");
  EXPECT_EQ(reports[0].find("ptyGen")->uint_value(), gen);
  EXPECT_EQ(str(reports[0], "state"), "idle");

  quelt_lib::terminals::stop_all_ptys(*app);
  bool exited = false;
  // Stopping is not finished when the call returns. The exit event is awaited, because the post
  // below must come from an incarnation that has really ended.
  for (int i = 0; i < 400 && !exited; ++i) {
    exited = !ui.raw("pty-exit").empty();
    if (!exited) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(exited);
  // The ended incarnation is no longer heard.
  hook_relay(R"({"hookEventName":"SessionEnd","conversationId":"c-e2e"})", "tab-e2e", gen);
  EXPECT_EQ(statuses().size(), 1u);
}

// The hook port setting is stored at once but serves only from the next start: until then new
// terminals and the hook entries go on naming the port this server listens on.
TEST_F(ReportTest, AChangedHookPortLeavesTerminalsAndHookEntriesOnTheBoundPort) {
  // The changed port only has to differ from the bound one. Adding 1 to 65535 would wrap to 0 in
  // 16 bits, so 1 is taken there.
  const uint16_t changed = port() == 65535 ? 1 : port() + 1;
  // What update_settings does with a new hook port: it stores it, and nothing else.
  std::optional<Started> started = start_standin("tab-port", changed);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->env["QUELT_HOOK_PORT"], std::to_string(port()));
  quelt_lib::terminals::stop_all_ptys(*app);

  // Puts the hook commands into the command table, so that the lookup below finds the body that
  // the desktop would run.
  quelt_lib::hooks::install_hook_commands();
  quelt_lib::CommandCall call("install_hooks", json::Value::object({}), registry);
  auto installed = quelt_lib::current_body(*quelt_lib::find_command("install_hooks"))(call);
  ASSERT_TRUE(installed.ok()) << installed.error();
  std::ifstream in(quelt_lib::hooks::global_hooks_json_path());
  const std::string hooksFile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The quote after the number makes the match exact: without it, port 4000 would also be found in
  // an entry for 40001.
  EXPECT_NE(hooksFile.find("--hook-relay --port " + std::to_string(port()) + "\""), std::string::npos) << hooksFile;
  EXPECT_EQ(hooksFile.find("--port " + std::to_string(changed)), std::string::npos) << hooksFile;
  // Gives the stopped terminal up to 20 s to report its exit before the fixture is taken down.
  for (int i = 0; i < 400 && ui.raw("pty-exit").empty(); ++i) std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace quelt_test
