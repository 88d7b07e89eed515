#include "ipc/dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/thread.hpp"
#include "ipc/not_implemented.hpp"
#include "ipc/task_pool.hpp"
#include "state/state_registry.hpp"
#include "ipc/answers.hpp"

// State types of the stand-in bodies, declared rather than included: a lookup needs no more.
namespace quelt_lib {
struct AppState;
namespace account_switch {
struct AccountSwitchStore;
}
namespace engineering {
struct Engineering;
}
namespace index {
struct IndexState;
}
namespace vault {
struct VaultState;
}
}  // namespace quelt_lib

namespace quelt_lib {
namespace {

using quelt_test::Answers;
namespace json = core::json;

// Stand-ins for some modules' bodies, which this test does not link: each reads the parameters
// its command declares, in order, then answers like a command without a body. They show the
// command layer's argument and state errors as a call gets them.
CommandResult not_built() { return core::fail(kNotImplemented); }

CommandResult reads_attempt_id(CommandCall& call) {
  (void)call.arg<uint32_t>("attemptId");
  return not_built();
}

CommandResult reads_text(CommandCall& call) {
  (void)call.arg<std::string>("text");
  return not_built();
}

// The order of the reads decides which error is seen: {"enabled":true} passes the first read and
// fails on `active`, while {"active":true} already fails on `enabled`.
CommandResult reads_awake_flags(CommandCall& call) {
  (void)call.arg<bool>("enabled");
  (void)call.arg<bool>("active");
  return not_built();
}

CommandResult reads_app_state(CommandCall& call) {
  (void)call.state<AppState>("state");
  return not_built();
}

// Both states are read before the argument. With an empty registry the error names `state`, and an
// `index` key in the arguments does not stand in for the state of that name.
CommandResult reads_update_settings(CommandCall& call) {
  (void)call.state<AppState>("state");
  (void)call.state<index::IndexState>("index");
  (void)call.arg<core::json::Value>("settings");
  return not_built();
}

CommandResult reads_path(CommandCall& call) {
  (void)call.arg<std::string>("path");
  return not_built();
}

CommandResult reads_remove_project(CommandCall& call) {
  (void)call.state<AppState>("state");
  (void)call.state<index::IndexState>("index");
  (void)call.arg<std::string>("path");
  return not_built();
}

// Three states are missing in an empty registry, but only the first one read, `appState`, is named
// in the answer.
CommandResult reads_save_lessons(CommandCall& call) {
  (void)call.state<AppState>("appState");
  (void)call.state<engineering::Engineering>("state");
  (void)call.state<vault::VaultState>("vault");
  (void)call.arg<std::string>("tabId");
  (void)call.arg<std::string>("batchId");
  (void)call.arg<std::vector<uint64_t>>("selected");
  return not_built();
}

CommandResult reads_pty_write(CommandCall& call) {
  (void)call.state<AppState>("state");
  (void)call.state<account_switch::AccountSwitchStore>("accounts");
  (void)call.arg<std::string>("tabId");
  (void)call.arg<std::string>("data");
  (void)call.arg<uint64_t>("ptyGen");
  (void)call.arg<bool>("application");
  return not_built();
}

// For {"taskId":"t"} the first read succeeds and the second one reports `index` as missing.
CommandResult reads_thumbnail(CommandCall& call) {
  (void)call.arg<std::string>("taskId");
  (void)call.arg<uint64_t>("index");
  return not_built();
}

// SetUp installs this whole list, and the test for commands without a body walks it again to take
// the bodies away.
const std::pair<const char*, CommandBody> kStandIns[] = {
    {"quit_ready", &reads_attempt_id},        {"quit_cancel", &reads_attempt_id},
    {"clipboard_set_text", &reads_text},      {"awake_sync", &reads_awake_flags},
    {"take_pending_open", &reads_app_state},  {"get_config", &reads_app_state},
    {"update_settings", &reads_update_settings}, {"add_project", &reads_path},
    {"remove_project", &reads_remove_project}, {"engineering_save_lessons", &reads_save_lessons},
    {"pty_write", &reads_pty_write},          {"imagen_thumbnail", &reads_thumbnail},
};

// Every test starts with an empty registry, as before the bootstrap registers anything, and with
// the stand-ins installed; it leaves no task running and no body installed behind it.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The swap returns the registry that was in place, which is kept so that TearDown can put it
    // back.
    saved_ = replace_app_registry(std::make_shared<StateRegistry>());
    for (const auto& [name, body] : kStandIns) install(name, body);
  }
  void TearDown() override {
    // The pool goes first, so that no task is still looking up states or bodies while these are
    // being taken away.
    shutdown_task_pool();
    for (const std::string& name : installed_) install_command_body(name, nullptr);
    replace_app_registry(saved_);
  }

  // Use this rather than install_command_body for a test's own body: only names recorded here are
  // cleared by TearDown, and a body left behind would leak into the next test.
  void install(const std::string& name, CommandBody body) {
    install_command_body(name, body);
    installed_.push_back(name);
  }

  // Dispatches one call and waits for its answer.
  InvokeAnswer call(const std::string& name, std::string_view args_json) {
    Answers answers;
    // The checks here are EXPECT because the ASSERT forms return without a value, which a function
    // with a result does not allow.
    EXPECT_TRUE(dispatch_command(answers.invoke(name, args_json)));
    EXPECT_TRUE(answers.wait_for(1)) << name << " was not answered";
    std::vector<quelt_test::Answered> all = answers.all();
    EXPECT_EQ(all.size(), 1u) << name;
    // After a timeout the list is empty and front() would be undefined; the empty answer lets the
    // caller go on, with the failure already noted.
    return all.empty() ? InvokeAnswer{} : all.front().answer;
  }

  std::shared_ptr<StateRegistry> saved_;
  std::vector<std::string> installed_;
};

// Wraps a reader's reason as the command layer does for a parameter it cannot read. A missing
// state has a wording of its own, built by not_managed below.
std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string not_managed(std::string_view param, std::string_view command) {
  return "state not managed for field `" + std::string(param) + "` on command `" +
         std::string(command) + "`. You must call `.manage()` before using this command";
}

TEST_F(Dispatch, UnknownNamesAreDroppedUnanswered) {
  // Near misses of real names and plain nonsense. The last one has 12 bytes, the 11 of
  // `add_project` and a NUL, so it must not be taken for the command.
  const std::string names[] = {"mcp_savf",
                               "MCP_SAVE",
                               "mcp_save ",
                               "",
                               "x",
                               std::string(36, 'a'),
                               std::string("add_project\0", 12)};
  for (const std::string& name : names) {
    Answers answers;
    EXPECT_FALSE(dispatch_command(answers.invoke(name, "{}"))) << '"' << name << '"';
    // Shutting the pool down lets a task started by mistake finish first, so an empty list means
    // no answer at all and not one still on its way.
    shutdown_task_pool();
    EXPECT_TRUE(answers.all().empty()) << '"' << name << '"';
  }
}

TEST_F(Dispatch, ParametersFailWithTheCommandLayersMessages) {
  struct Case {
    const char* command;
    const char* args;
    std::string want;
  } cases[] = {
      // Required keys, and the first failing parameter in declaration order.
      {"add_project", "{}",
       invalid("path", "add_project", "command add_project missing required key path")},
      {"add_project", R"({"Path":"/p"})",
       invalid("path", "add_project", "command add_project missing required key path")},
      {"awake_sync", R"({"active":true})",
       invalid("enabled", "awake_sync", "command awake_sync missing required key enabled")},
      {"awake_sync", R"({"enabled":true})",
       invalid("active", "awake_sync", "command awake_sync missing required key active")},
      {"clipboard_set_text", "[]",
       invalid("text", "clipboard_set_text",
               "command clipboard_set_text missing required key text")},
      // Wrong forms: the JSON reader's own words, without positions.
      {"add_project", R"({"path":5})",
       invalid("path", "add_project", "invalid type: integer `5`, expected a string")},
      {"add_project", R"({"path":null})",
       invalid("path", "add_project", "invalid type: null, expected a string")},
      {"awake_sync", R"({"enabled":"yes","active":true})",
       invalid("enabled", "awake_sync", R"(invalid type: string "yes", expected a boolean)")},
      {"quit_cancel", R"({"attemptId":-1})",
       invalid("attemptId", "quit_cancel", "invalid value: integer `-1`, expected u32")},
      {"quit_ready", R"({"attemptId":1.5})",
       invalid("attemptId", "quit_ready", "invalid type: floating point `1.5`, expected u32")},
      {"imagen_thumbnail", R"({"taskId":"t"})",
       invalid("index", "imagen_thumbnail", "command imagen_thumbnail missing required key index")},
      {"imagen_thumbnail", R"({"taskId":"t","index":"0"})",
       invalid("index", "imagen_thumbnail", R"(invalid type: string "0", expected u64)")},
      // State parameters come first and are never taken from the arguments.
      {"get_config", "{}", not_managed("state", "get_config")},
      {"take_pending_open", R"({"state":{}})", not_managed("state", "take_pending_open")},
      {"update_settings", R"({"index":0,"settings":{}})", not_managed("state", "update_settings")},
      {"remove_project", R"({"path":"/p","index":0})", not_managed("state", "remove_project")},
      {"engineering_save_lessons", R"({"tabId":"t","batchId":"b","selected":[0]})",
       not_managed("appState", "engineering_save_lessons")},
      {"pty_write", R"({"tabId":"t","data":"x","ptyGen":1,"application":false})",
       not_managed("state", "pty_write")},
  };
  // Synchronous and asynchronous commands are mixed, such as `quit_cancel` and `quit_ready`; call
  // waits for the answer either way, so the kind makes no difference to the message.
  for (const Case& c : cases) {
    InvokeAnswer a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << ' ' << c.args;
    EXPECT_EQ(a.payload, c.want) << c.command << ' ' << c.args;
  }
}

// Also covers the edges of what is readable: an empty string is a text like any other, and
// 4294967295 is the largest value a u32 holds.
TEST_F(Dispatch, ReadableArgumentsReachTheBodyAndExtraKeysAreIgnored) {
  struct Case {
    const char* command;
    const char* args;
  } cases[] = {
      {"add_project", R"({"path":"/p","extra":[1,2],"projectPath":5})"},
      {"awake_sync", R"({"enabled":false,"active":true,"enabled2":"x"})"},
      {"quit_cancel", R"({"attemptId":4294967295})"},
      {"clipboard_set_text", R"({"text":""})"},
      {"imagen_thumbnail", R"({"taskId":"t","index":3})"},
      {"clipboard_get_text", R"({"anything":null})"},
      // A key written twice keeps its last value.
      {"add_project", R"({"path":1,"path":"/p"})"},
  };
  for (const Case& c : cases) {
    InvokeAnswer a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << ' ' << c.args;
    EXPECT_EQ(a.payload, kNotImplemented) << c.command << ' ' << c.args;
  }
}

TEST_F(Dispatch, ABytesPayloadFailsTheFirstKeyedArgumentOnly) {
  struct Case {
    const char* command;
    std::string want;
  } cases[] = {
      {"add_project", invalid("path", "add_project",
                              "command add_project expected a value for key path but the IPC call "
                              "used a bytes payload")},
      {"clipboard_set_text", invalid("text", "clipboard_set_text",
                                     "command clipboard_set_text expected a value for key text but "
                                     "the IPC call used a bytes payload")},
      // No keyed argument: the payload is never looked at.
      {"clipboard_get_text", kNotImplemented},
      // The state parameter comes before the keyed one.
      {"get_config", not_managed("state", "get_config")},
  };
  for (const Case& c : cases) {
    Answers answers;
    // Goes round the fixture's call helper, which can only send JSON text.
    ASSERT_TRUE(dispatch_command(answers.invoke_bytes(c.command, "\x89PNG")));
    ASSERT_TRUE(answers.wait_for(1)) << c.command;
    std::vector<quelt_test::Answered> all = answers.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].answer.ok);
    EXPECT_EQ(all[0].answer.payload, c.want) << c.command;
  }
}

// No body is built in this tree yet: every command must fail, none may pretend to succeed, and
// each call gets its one answer — a synchronous one before dispatch returns.
TEST_F(Dispatch, EveryCommandAnswersEachCallOnceAndNeverFakesSuccess) {
  // One collector serves the whole table; the label defaults to the command name, which keeps the
  // answers apart.
  Answers answers;
  for (const CommandEntry& e : command_table()) {
    const std::string name(e.name);
    ASSERT_TRUE(dispatch_command(answers.invoke(name, "{}"))) << name;
    if (e.kind == CommandKind::Sync) {
      // Read without waiting: a synchronous command must have answered by the time the dispatch
      // returned.
      EXPECT_EQ(answers.of(name).size(), 1u) << name << " answered late";
    }
  }
  ASSERT_TRUE(answers.wait_for(command_table().size()));
  shutdown_task_pool();  // a second answer, if any, would come in by now

  std::map<std::string, int> times;
  for (const quelt_test::Answered& a : answers.all()) {
    ++times[a.label];
    EXPECT_FALSE(a.answer.ok) << a.label;
    const std::string& m = a.answer.payload;
    // Three forms of failure are accepted. rfind with position 0 can only match at the very start,
    // so it works as a test for a prefix.
    EXPECT_TRUE(m == kNotImplemented || m.rfind("invalid args `", 0) == 0 ||
                m.rfind("state not managed for field `", 0) == 0)
        << a.label << ": " << m;
  }
  for (const CommandEntry& e : command_table()) {
    // A command that never answered has no entry and is read as 0 here, so both a missing and a
    // doubled answer differ from 1.
    EXPECT_EQ(times[std::string(e.name)], 1) << e.name;
  }
}

// ---- The wrappers, with bodies of the tests' own ---------------------------------------------

struct Gate {
  // Guards `open` and `body_thread`; the condition variable waits on this mutex.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::thread::id body_thread;
};
// Global because bodies are installed as plain functions, which cannot capture a gate of the
// test's own.
Gate g_gate;

CommandResult wait_for_gate(CommandCall& call) {
  std::string tag = call.arg<std::string>("tag");
  std::unique_lock<std::mutex> lock(g_gate.mu);
  g_gate.body_thread = std::this_thread::get_id();
  // The condition is checked before sleeping as well, so a gate opened before the body gets here
  // is not missed.
  g_gate.cv.wait(lock, [] { return g_gate.open; });
  return json::ordered_json(tag);
}

CommandResult echo_tag(CommandCall& call) {
  return json::ordered_json(call.arg<std::string>("tag"));
}

TEST_F(Dispatch, AsynchronousCallsAreAnsweredInTheOrderTheyFinish) {
  {
    // The gate outlives the test, so a repeated run would find it open and the first body would
    // not wait.
    std::lock_guard<std::mutex> lock(g_gate.mu);
    g_gate.open = false;
  }
  // Both commands are asynchronous in the table. The first body holds a worker until the second
  // has answered, so the pool has to run two tasks at once; with a single worker wait_for would
  // time out.
  install("usage_stats", &wait_for_gate);
  install("usage_trend", &echo_tag);
  Answers answers;
  ASSERT_TRUE(dispatch_command(answers.invoke("usage_stats", R"({"tag":"first"})")));
  // Back at once, though the body cannot end before the gate opens.
  EXPECT_TRUE(answers.all().empty());

  // The second call's answer opens the gate, so the first can only finish after it.
  Invoke second = answers.invoke("usage_trend", R"({"tag":"second"})");
  // The original resolver is moved into the capture before the new lambda is assigned over it, so
  // the answer is still recorded.
  second.resolve = [record = std::move(second.resolve)](InvokeAnswer a) {
    // Recording comes before opening the gate; in the other order the first call could finish and
    // be recorded ahead of this one.
    record(std::move(a));
    {
      // The flag changes under the mutex, so the waiting body cannot check it, find it false and
      // then sleep through the notification.
      std::lock_guard<std::mutex> lock(g_gate.mu);
      g_gate.open = true;
    }
    g_gate.cv.notify_all();
  };
  ASSERT_TRUE(dispatch_command(std::move(second)));

  ASSERT_TRUE(answers.wait_for(2));
  std::vector<quelt_test::Answered> all = answers.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].label, "usage_trend");
  // A payload is JSON text, so a string result carries its quotes.
  EXPECT_EQ(all[0].answer.payload, R"("second")");
  EXPECT_EQ(all[1].label, "usage_stats");
  EXPECT_EQ(all[1].answer.payload, R"("first")");
  EXPECT_TRUE(all[0].answer.ok && all[1].answer.ok);
  // The body has already run, as its answer has been seen, so the recorded thread id is final
  // here.
  EXPECT_NE(g_gate.body_thread, std::this_thread::get_id());
}

std::thread::id g_sync_body_thread;

CommandResult record_thread(CommandCall&) {
  g_sync_body_thread = std::this_thread::get_id();
  // A default-made JSON value is null, which is why a body without a result is answered with the
  // payload "null".
  return json::ordered_json();
}

TEST_F(Dispatch, ASynchronousBodyRunsOnTheCallingThreadBeforeTheReturn) {
  install("rename_session", &record_thread);
  Answers answers;
  ASSERT_TRUE(dispatch_command(answers.invoke("rename_session", "{}")));
  // No wait_for before this: an answer that was not there when the dispatch returned would leave
  // the list empty and fail the size check.
  std::vector<quelt_test::Answered> all = answers.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(g_sync_body_thread, std::this_thread::get_id());
  EXPECT_TRUE(all[0].answer.ok);
  EXPECT_EQ(all[0].answer.payload, "null");
}

CommandResult ordered_object(CommandCall&) {
  // The keys are set out of alphabetical order on purpose for the check: the expected text begins
  // with `zeta`, so a JSON type that sorts its keys would fail.
  json::ordered_json j;
  j["zeta"] = 1;
  j["alpha"] = json::ordered_json::array({true, nullptr, "中文"});
  j["mid"] = json::ordered_json::object();
  return j;
}
CommandResult body_error(CommandCall&) { return core::fail("未选择项目"); }
CommandResult throws_runtime_error(CommandCall&) { throw std::runtime_error("磁盘已满"); }
// An int has no what() to take a message from, so the answer is the fixed text that the table
// below expects; a std::exception is answered with its own message.
CommandResult throws_non_exception(CommandCall&) { throw 42; }
// The text is expected back byte for byte as the payload, without being quoted as a JSON string.
CommandResult answers_written_text(CommandCall& call) { return call.answer_compact(R"(["a","b"])"); }
// The body's own failure outranks text it handed over before failing.
CommandResult writes_then_fails(CommandCall& call) {
  (void)call.answer_compact(R"(["a"])");
  return core::fail("未选择项目");
}

TEST_F(Dispatch, BodyOutcomesBecomeOneAnswerEitherKind) {
  struct Case {
    CommandBody body;
    bool ok;
    std::string payload;
  } cases[] = {
      {&ordered_object, true, R"({"zeta":1,"alpha":[true,null,"中文"],"mid":{}})"},
      {&record_thread, true, "null"},
      {&body_error, false, "未选择项目"},
      {&throws_runtime_error, false, "磁盘已满"},
      {&throws_non_exception, false, "命令执行异常"},
      {&answers_written_text, true, R"(["a","b"])"},
      {&writes_then_fails, false, "未选择项目"},
  };
  for (const Case& c : cases) {
    // Each body runs as both kinds, because the way to the answer differs while the answer must
    // not.
    for (CommandKind kind : {CommandKind::Sync, CommandKind::Async}) {
      // run_command takes the entry directly, so its name need not be in the table. The entry is a
      // local that lives until the pool has been shut down, so a task may still refer to it.
      const CommandEntry entry{"test_outcome", 1, kind, c.body};
      Answers answers;
      run_command(entry, answers.invoke("test_outcome", "{}"));
      ASSERT_TRUE(answers.wait_for(1)) << c.payload;
      // Any second answer would be in by the count below. The pool must also accept work again
      // after a shutdown, since the next round may start another task.
      shutdown_task_pool();
      std::vector<quelt_test::Answered> all = answers.all();
      ASSERT_EQ(all.size(), 1u) << c.payload;
      EXPECT_EQ(all[0].answer.ok, c.ok) << c.payload;
      EXPECT_EQ(all[0].answer.payload, c.payload);
    }
  }
}

// A synchronous body that hands its last step over: the dispatch returns at once, and the call is
// answered with what that step gives once it ends, errors and throws included.
std::mutex g_rest_mu;
// Signals a change of g_rest_may_go, which is guarded by g_rest_mu. These are globals for the same
// reason as the gate above.
std::condition_variable g_rest_cv;
bool g_rest_may_go = false;

CommandResult hands_over_a_wait(CommandCall& call) {
  // Read before the hand-over, so an argument error still comes from the body itself and not from
  // the later step.
  const std::string outcome = call.arg<std::string>("outcome");
  // The outcome is captured by value because the step runs on after this body has returned and its
  // locals are gone.
  return call.answer_later([outcome]() -> CommandResult {
    std::unique_lock lock(g_rest_mu);
    g_rest_cv.wait(lock, [] { return g_rest_may_go; });
    if (outcome == "error") return core::fail("终端进程已退出。");
    if (outcome == "throw") throw std::runtime_error("磁盘已满");
    return json::ordered_json("written");
  });
}

TEST_F(Dispatch, ASynchronousBodyMayFinishFromATask) {
  const CommandEntry entry{"test_hands_over", 1, CommandKind::Sync, &hands_over_a_wait};
  const std::pair<const char*, InvokeAnswer> cases[] = {
      {"ok", {true, R"("written")"}},
      {"error", {false, "终端进程已退出。"}},
      {"throw", {false, "磁盘已满"}},
  };
  for (const auto& [outcome, expected] : cases) {
    // No step is waiting at this point: the one from the round before had finished with the flag
    // before its answer was seen.
    g_rest_may_go = false;
    Answers answers;
    // For the first case this sends {"outcome":"ok"}; any outcome other than "error" and "throw"
    // ends in the written result.
    run_command(entry, answers.invoke("test_hands_over", std::string(R"({"outcome":")") + outcome + "\"}"));
    // The entry is synchronous, yet there can be no answer so far, since the step is held until
    // the flag is set below. A dispatch that waited for the step would never get here.
    EXPECT_TRUE(answers.all().empty()) << outcome;
    {
      std::lock_guard lock(g_rest_mu);
      g_rest_may_go = true;
    }
    g_rest_cv.notify_all();
    ASSERT_TRUE(answers.wait_for(1)) << outcome;
    const std::vector<quelt_test::Answered> all = answers.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].answer.ok, expected.ok) << outcome;
    EXPECT_EQ(all[0].answer.payload, expected.payload) << outcome;
  }
}

CommandResult runs_long(CommandCall& call) {
  // The step answers with the name of the thread it runs on, so the payload itself proves where it
  // ran.
  return call.answer_on_thread("quelt-test-long", [] { return CommandResult(json::ordered_json(core::current_thread_name())); });
}

TEST_F(Dispatch, ALongRestRunsOnANamedThreadOfItsOwn) {
  const CommandEntry entry{"test_runs_long", 1, CommandKind::Async, &runs_long};
  Answers answers;
  run_command(entry, answers.invoke("test_runs_long", "{}"));
  ASSERT_TRUE(answers.wait_for(1));
  const std::vector<quelt_test::Answered> all = answers.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].answer.ok);
  EXPECT_EQ(all[0].answer.payload, R"("quelt-test-long")");
}

TEST_F(Dispatch, InstalledBodiesReplaceTheStandInUntilTakenBack) {
  // The installed body reads its own parameters: the stand-in's `path` is no longer asked for.
  install("add_project", &ordered_object);
  EXPECT_EQ(call("add_project", "{}").payload, R"({"zeta":1,"alpha":[true,null,"中文"],"mid":{}})");
  EXPECT_EQ(current_body(*find_command("add_project")), &ordered_object);
  // Other commands keep theirs.
  EXPECT_EQ(call("remove_project", "{}").payload, not_managed("state", "remove_project"));

  // Taken back, the command has no body at all and reads nothing.
  install_command_body("add_project", nullptr);
  EXPECT_EQ(call("add_project", "{}").payload, kNotImplemented);
}

TEST_F(Dispatch, InstallingAnUnknownNameFailsLoudlyWithTheName) {
  for (const char* name : {"no_such_command", "ADD_PROJECT", "add_project ", ""}) {
    try {
      // Has to throw before anything is installed; the failure line after it is reached only when
      // it does not.
      install_command_body(name, &body_error);
      ADD_FAILURE() << "installed '" << name << "'";
    } catch (const std::logic_error& e) {
      // The name is looked for in its backticks, which keeps the check meaningful for the empty
      // name: the message must then contain two backticks in a row.
      EXPECT_NE(std::string(e.what()).find("`" + std::string(name) + "`"), std::string::npos) << e.what();
    }
  }
}

// A page call is found only when the table has no such name, answers like a command of its kind
// and is gone once taken back; a name of the table cannot become one.
TEST_F(Dispatch, PageCallsBesideTheTableAnswerUntilTakenBack) {
  // Static storage keeps the entries alive for as long as the installed page call can refer to
  // them.
  static const CommandEntry kCall{"page_call_for_test", 8, CommandKind::Async, &ordered_object};
  // Same name, but another kind and a body that fails, so the `ok` flag alone tells which of the
  // two installs answered.
  static const CommandEntry kAgain{"page_call_for_test", 8, CommandKind::Sync, &body_error};
  install_page_call(kCall);
  EXPECT_EQ(call("page_call_for_test", "{}").payload, R"({"zeta":1,"alpha":[true,null,"中文"],"mid":{}})");
  install_page_call(kAgain);
  EXPECT_FALSE(call("page_call_for_test", "{}").ok) << "the second install replaced the first";
  // TearDown clears only the bodies recorded in installed_, so the page call has to be removed by
  // the test that added it.
  remove_page_call("page_call_for_test");
  Answers answers;
  EXPECT_FALSE(dispatch_command(answers.invoke("page_call_for_test", "{}")));

  static const CommandEntry kShadow{"add_project", 2, CommandKind::Sync, &ordered_object};
  EXPECT_THROW(install_page_call(kShadow), std::logic_error);
}

// A command without a body answers kNotImplemented whatever it was sent: no argument is read, so
// no argument error can stand in for the missing body.
TEST_F(Dispatch, ACommandWithoutABodyReadsNoArgument) {
  // Undoes what SetUp installed, so that the whole table is without bodies for the loop below.
  for (const auto& [name, body] : kStandIns) install_command_body(name, nullptr);
  for (const CommandEntry& e : command_table()) {
    for (bool bytes : {false, true}) {
      Answers answers;
      const std::string name(e.name);
      // Both payloads would upset a body that reads by key: [1] is an array and has no keys, and
      // bytes have none either. An argument read too early would therefore show up as an error in
      // place of kNotImplemented.
      ASSERT_TRUE(dispatch_command(bytes ? answers.invoke_bytes(name, "\x89PNG") : answers.invoke(name, "[1]")));
      ASSERT_TRUE(answers.wait_for(1)) << name;
      const std::vector<quelt_test::Answered> all = answers.all();
      ASSERT_EQ(all.size(), 1u) << name;
      EXPECT_FALSE(all[0].answer.ok) << name;
      EXPECT_EQ(all[0].answer.payload, kNotImplemented) << name << (bytes ? " (bytes)" : "");
    }
  }
}

// The bootstrap's registry is read at the moment of the call, so states registered after start
// (and before the first call) are found.
struct Recorder {
  std::string seen;
};

CommandResult uses_recorder(CommandCall& call) {
  // The state is read before the text, so without a recorder the call fails here and the argument
  // is not looked at.
  std::shared_ptr<Recorder> recorder = call.state<Recorder>("recorder");
  recorder->seen = call.arg<std::string>("text");
  return json::ordered_json();
}

TEST_F(Dispatch, StateParametersComeFromTheRegistryOfTheProcess) {
  const CommandEntry entry{"test_uses_recorder", 1, CommandKind::Async, &uses_recorder};
  {
    Answers answers;
    run_command(entry, answers.invoke("test_uses_recorder", R"({"text":"a"})"));
    ASSERT_TRUE(answers.wait_for(1));
    // Nothing was registered for the first run, so the same entry that succeeds below has to fail
    // here with the parameter's name.
    EXPECT_EQ(answers.all()[0].answer.payload, not_managed("recorder", "test_uses_recorder"));
  }
  auto recorder = std::make_shared<Recorder>();
  // Registers in the fixture's own registry, which TearDown swaps out again, so the recorder is
  // not found by later tests.
  ASSERT_TRUE(app_registry().manage(recorder));
  {
    Answers answers;
    run_command(entry, answers.invoke("test_uses_recorder", R"({"text":"a"})"));
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_TRUE(answers.all()[0].answer.ok);
    // The body stored the text before its answer was recorded, and wait_for took the same mutex as
    // the recording, so the value can be read here without a lock of its own.
    EXPECT_EQ(recorder->seen, "a");
  }
}

}  // namespace
}  // namespace quelt_lib
