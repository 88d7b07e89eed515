// The Codex and Claude Code workers against the stand-in CLIs: arguments, standard input, answer
// caps, exit texts, the time limit and cancel.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/child_guard.hpp"
#include "core/json.hpp"
#include "agy/worker/run_utils.hpp"
#include "agy/worker/worker.hpp"
#include "support/standin.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace worker = quelt_lib::runtime::worker;
namespace json = quelt_lib::core::json;
using namespace std::chrono_literals;

worker::CancelFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct Engine {
  const char* name;
  decltype(&worker::run_codex_worker) run;
};
const Engine kCodex{"codex", &worker::run_codex_worker};
const Engine kClaude{"claude", &worker::run_claude_worker};

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() : scenarioEnv_("QUELT_STANDIN_SCENARIO", scenario().string()),
                 recordEnv_("QUELT_STANDIN_RECORD", (home_.root() / "call").string()) {
    // The worktree is the working directory of the runs, so it has to exist before a child is
    // started in it.
    fs::create_directories(worktree());
  }

  fs::path scenario() const { return home_.root() / "scenario"; }
  fs::path worktree() const { return home_.root() / "worktree"; }
  fs::path at(const std::string& name) const { return home_.root() / name; }
  static fs::path bin(const char* name) { return fs::path(QUELT_FIXTURES) / "bin" / name; }

  // One string is the step list of one call; a test that runs the worker twice passes two.
  void script(const std::vector<std::string>& lists) { write_scenario(scenario(), lists); }

  worker::WorkerSpec spec(std::string prompt = "做这件事") const {
    worker::WorkerSpec s;
    s.cwd = worktree();
    s.prompt = std::move(prompt);
    return s;
  }

  // Without a flag the run gets a new one that nobody sets, so tests that don't cancel can leave
  // it out.
  quelt_lib::core::Result<worker::WorkerOutput> run(const Engine& engine, const worker::WorkerSpec& s,
                                                    const worker::CancelFlag& flag = nullptr) {
    return engine.run(s, bin(engine.name), flag ? flag : new_flag());
  }

  // The arguments are recorded with NUL between them, so one that holds blanks or newlines still
  // comes back as a single item.
  std::vector<std::string> argv() const { return split_nul(read_bytes(home_.root() / "call.argv")); }

  // Declared before the two environment members because their values are paths below it. Members
  // are built in this order and destroyed in reverse, so the folder outlives both.
  TempHome home_;
  ScopedEnv scenarioEnv_;
  ScopedEnv recordEnv_;
};

TEST_F(WorkerTest, CodexGetsItsArgumentsAndTheWholePromptAndReturnsItsLastMessage) {
  // The stand-in keeps the schema file it was given, which goes with the run folder.
  script({"stdin " + at("stdin").string() + "\n"
          "run prev=; for a; do [ \"$prev\" = --output-schema ] && cp \"$a\" " + at("schema").string() +
          "; prev=$a; done\n"
          "answer   {\"summary\":\"完成\",\"acceptance\":[]}  \n"});
  // One MiB plus a multi-byte character at the end: a prompt cut short anywhere fails the
  // comparison of standard input below.
  worker::WorkerSpec s = spec(std::string(1 << 20, 'p') + "尾");
  s.model = "  gpt-5  ";
  s.schema = json::ordered_json{{"type", "object"}, {"additionalProperties", false}};
  auto out = run(kCodex, s);
  ASSERT_TRUE(out.ok()) << out.error();

  const std::vector<std::string> args = argv();
  // 17 is the 11 fixed arguments checked next, the answer file, the schema option with its path,
  // and then -m, gpt-5 and the final dash.
  ASSERT_EQ(args.size(), 17u);
  const std::vector<std::string> head = {"codex", "exec", "--sandbox", "workspace-write", "--ephemeral", "--color",
                                         "never", "--skip-git-repo-check", "-C", worktree().string(), "-o"};
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 11), head);
  // The folder name has a part that changes from run to run, so the test takes the folder from the
  // answer file's path and checks the prefix alone.
  const fs::path runDir = fs::path(args[11]).parent_path();
  EXPECT_EQ(runDir.filename().string().rfind("quelt-codex-worker-", 0), 0u);
  EXPECT_EQ(fs::path(args[11]).filename(), "last-message.txt");
  EXPECT_EQ(args[12], "--output-schema");
  EXPECT_EQ(args[13], (runDir / "schema.json").string());
  EXPECT_EQ(std::vector<std::string>(args.begin() + 14, args.end()), (std::vector<std::string>{"-m", "gpt-5", "-"}));
  // The run folder must be gone once the worker returns; the schema can be compared below because
  // the script copied it out.
  EXPECT_FALSE(fs::exists(runDir));
  // The expected path is resolved first, since the temporary folder may lie behind a symbolic
  // link.
  EXPECT_EQ(read_bytes(at("call.cwd")), fs::canonical(worktree()).string() + "\n");
  EXPECT_EQ(read_bytes(at("stdin")), s.prompt);
  // The keys come out sorted although the spec put type first, so the schema file doesn't depend
  // on the order in which the caller built it.
  EXPECT_EQ(read_bytes(at("schema")), "{\n  \"additionalProperties\": false,\n  \"type\": \"object\"\n}");

  EXPECT_EQ(out->text, "{\"summary\":\"完成\",\"acceptance\":[]}");
  ASSERT_TRUE(out->report);
  // The report, unlike the schema, keeps the order of the answer: summary comes before acceptance,
  // as the child wrote it.
  EXPECT_EQ(json::to_compact(json::to_nlohmann(*out->report)), out->text);
  EXPECT_FALSE(out->input_tokens || out->output_tokens);
  ASSERT_EQ(out->events.size(), 2u);
  EXPECT_EQ(out->events[0].message, "启动 Codex (workspace-write)");
  EXPECT_EQ(out->events[0].stage, "started");
  EXPECT_EQ(out->events[0].elapsed_ms, 0u);
  EXPECT_EQ(out->events[1].message, "Codex 执行完成");
  EXPECT_EQ(out->events[1].stage, "finished");
  EXPECT_EQ(out->events[1].elapsed_ms, out->duration_ms);
}

TEST_F(WorkerTest, CodexReadOnlyWithoutSchemaOrModelAndAnAnswerThatIsNotJson) {
  script({"answer 不是 JSON\n", "answer 也不是\n"});
  worker::WorkerSpec s = spec();
  s.read_only = true;
  // A model of blanks counts as none. With -m and its value gone, and the schema option and its
  // path too, 17 arguments become 13.
  s.model = "   ";
  auto out = run(kCodex, s);
  ASSERT_TRUE(out.ok()) << out.error();
  std::vector<std::string> args = argv();
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(args[3], "read-only");
  EXPECT_EQ(args.back(), "-");
  EXPECT_EQ(out->events[0].message, "启动 Codex (read-only)");
  EXPECT_TRUE(out->events[0].read_only);
  EXPECT_FALSE(out->report);  // no schema: never read as a report

  // An empty object is still a schema, so this run does try to read the answer as a report. Text
  // that doesn't parse leaves the report empty but doesn't fail the run.
  s.schema = json::ordered_json::object();
  out = run(kCodex, s);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "也不是");
  EXPECT_FALSE(out->report);  // a schema, but the answer does not parse
}

TEST_F(WorkerTest, ClaudeGetsItsArgumentsAndEnvironmentAndReadsItsJsonAnswer) {
  // The result is itself JSON inside a string, and structured_output is null, so the report has to
  // come from parsing that string.
  script({"stdin " + at("stdin").string() + "\n"
          "answer {\"result\":\"{\\\"summary\\\":\\\"好\\\"}\",\"structured_output\":null,"
          "\"usage\":{\"input_tokens\":12,\"output_tokens\":-3}}\n"});
  worker::WorkerSpec s = spec("审阅\n全部");
  s.read_only = true;
  s.model = " sonnet ";
  s.schema = json::ordered_json{{"type", "object"}, {"additionalProperties", false}};
  auto out = run(kClaude, s);
  ASSERT_TRUE(out.ok()) << out.error();
  // Unlike Codex, Claude Code gets the schema inline as compact JSON, and the prompt appears
  // nowhere in the arguments. Read-only shows both as the plan mode and as a list of refused
  // tools.
  EXPECT_EQ(argv(), (std::vector<std::string>{"claude", "-p", "--output-format", "json", "--no-session-persistence",
                                              "--permission-prompts", "none", "--permission-mode", "plan",
                                              "--disallowedTools", "Edit,Write,NotebookEdit,Bash", "--json-schema",
                                              "{\"additionalProperties\":false,\"type\":\"object\"}", "--model",
                                              "sonnet"}));
  // The length is given because the text holds NUL bytes, at which a plain C string would end. The
  // bytes on both sides make sure that the whole variable matches, not the tail of a longer name.
  EXPECT_NE(read_bytes(at("call.env")).find(std::string("\0DISABLE_AUTOUPDATER=1\0", 23)), std::string::npos);
  EXPECT_EQ(read_bytes(at("stdin")), "审阅\n全部");
  EXPECT_EQ(out->text, "{\"summary\":\"好\"}");
  ASSERT_TRUE(out->report);
  EXPECT_EQ(json::to_compact(json::to_nlohmann(*out->report)), "{\"summary\":\"好\"}");
  EXPECT_EQ(out->input_tokens, 12u);
  EXPECT_FALSE(out->output_tokens);  // negative: not a count
  EXPECT_EQ(out->events[0].message, "启动 Claude Code (plan/read-only)");
  EXPECT_EQ(out->events[1].message, "Claude Code 执行完成");
  EXPECT_EQ(out->engine, worker::WorkerEngine::Claude);
}

TEST_F(WorkerTest, ClaudeImplementerWithoutSchemaAndAnswersThatAreNotJson) {
  // In the first answer result is a number, so the text falls back to the complete answer. The
  // second isn't JSON at all and is accepted as plain text with its outer blanks removed.
  script({"answer {\"result\":7,\"structured_output\":{\"summary\":\"x\"}}\n", "answer  纯文本 \n"});
  auto out = run(kClaude, spec());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(argv(), (std::vector<std::string>{"claude", "-p", "--output-format", "json", "--no-session-persistence",
                                              "--permission-prompts", "none", "--permission-mode", "acceptEdits"}));
  EXPECT_EQ(out->text, "{\"result\":7,\"structured_output\":{\"summary\":\"x\"}}");  // result is no string
  EXPECT_FALSE(out->report);                                                       // no schema asked
  out = run(kClaude, spec());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "纯文本");
  EXPECT_EQ(out->events[0].message, "启动 Claude Code (acceptEdits)");
}

TEST_F(WorkerTest, ModelsThatWouldReadAsOptionsAreRefusedBeforeStarting) {
  script({"exit 0\n"});
  struct Case {
    const Engine* engine;
    const char* model;
    const char* error;
  };
  // The outer blanks go first and the check follows: " --yolo" is refused for its leading dash,
  // "gpt 5" and "a\tb" for the blank inside.
  for (const Case& c : {Case{&kCodex, "-x", "Codex 模型名称无效"}, Case{&kCodex, "gpt 5", "Codex 模型名称无效"},
                        Case{&kClaude, " --yolo", "Claude Code 模型名称无效"},
                        Case{&kClaude, "a\tb", "Claude Code 模型名称无效"}}) {
    worker::WorkerSpec s = spec();
    s.model = c.model;
    auto out = run(*c.engine, s);
    ASSERT_FALSE(out.ok()) << c.model;
    EXPECT_EQ(out.error(), c.error);
  }
  // No row may have started a child, so the record of the arguments was never written.
  EXPECT_FALSE(fs::exists(at("call.argv")));
}

TEST_F(WorkerTest, ExitAndSignalTextsCarryTheLogTail) {
  struct Case {
    const Engine* engine;
    std::string steps;
    std::string error;
  };
  // Codex texts carry standard output and standard error together, Claude Code texts just standard
  // error, so its row that writes to output alone ends after the code. A child ended by a signal
  // has no exit code; the text says so and gives the number, 15 for TERM and 9 for KILL.
  const std::vector<Case> cases = {
      {&kCodex, "exit 2\n", "Codex 退出码 2"},
      {&kCodex, "out out\nerr 坏了 \nexit 3\n", "Codex 退出码 3：out\n坏了"},
      {&kCodex, "err 挂了\nsignal TERM\n", "Codex 退出码 无（被信号 15 结束）：挂了"},
      {&kClaude, "out 只在输出里\nexit 2\n", "Claude Code 退出码 2"},
      {&kClaude, "err 限额\nexit 1\n", "Claude Code 退出码 1：限额"},
      {&kClaude, "signal KILL\n", "Claude Code 退出码 无（被信号 9 结束）"},
  };
  for (const Case& c : cases) {
    script({c.steps});
    auto out = run(*c.engine, spec());
    ASSERT_FALSE(out.ok()) << c.steps;
    EXPECT_EQ(out.error(), c.error) << c.steps;
  }
}

TEST_F(WorkerTest, AnswersAreCappedAt512KiB) {
  struct Case {
    const Engine* engine;
    size_t bytes;
    const char* error;  // none: accepted
  };
  // 512 × 1024 = 524288 bytes still pass in full, and one byte more fails the run. The answer
  // isn't shortened to fit.
  for (const Case& c : {Case{&kCodex, 524288, nullptr}, Case{&kCodex, 524289, "Codex 输出超过 512KB 上限"},
                        Case{&kClaude, 524288, nullptr}, Case{&kClaude, 524289, "Claude Code 输出超过 512KB 上限"}}) {
    script({"answer-bytes " + std::to_string(c.bytes) + "\n"});
    auto out = run(*c.engine, spec());
    if (c.error) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), c.error);
    } else {
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(out->text.size(), c.bytes);
    }
  }
}

// A child that exits with 0 but leaves no answer is a success with empty text. Even with a schema
// there is then no report.
TEST_F(WorkerTest, AMissingAnswerIsAnEmptyText) {
  script({"exit 0\n"});
  worker::WorkerSpec s = spec();
  s.schema = json::ordered_json::object();
  auto out = run(kCodex, s);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "");
  EXPECT_FALSE(out->report);
}

TEST_F(WorkerTest, AnExecutableThatIsNoRegularFileIsRefused) {
  const fs::path missing = at("nowhere/codex");
  auto out = worker::run_codex_worker(spec(), missing, new_flag());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Codex 可执行文件不可用：" + missing.string());
  out = worker::run_claude_worker(spec(), home_.root(), new_flag());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Claude Code 可执行文件不可用：" + home_.root().string());
}

TEST_F(WorkerTest, TheTimeLimitKillsTheWholeGroup) {
  for (const Engine* engine : {&kCodex, &kClaude}) {
    // The child notes its pid and then hangs, so just the limit of one second can end it.
    script({"pid " + at("pid").string() + "\nhang\n"});
    worker::WorkerSpec s = spec();
    s.time_limit = 1s;
    auto out = run(*engine, s);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), engine == &kCodex ? "Codex 执行超时，已强制清理进程树" : "Claude Code 执行超时，已强制清理进程树");
    EXPECT_FALSE(process_alive(wait_for_pid_file(at("pid"))));
  }
}

// A child that never reads a prompt far larger than the pipe buffer: the prompt is written beside
// the poll, so cancel still takes effect at the next poll.
TEST_F(WorkerTest, AnUnreadMegabytePromptIsCanceledWithinAPoll) {
  for (const Engine* engine : {&kCodex, &kClaude}) {
    // The pid file of the engine before must go: the wait below would otherwise return at once
    // with the old pid, and the flag would be set before the new child is known to run.
    fs::remove(at("pid"));
    script({"pid " + at("pid").string() + "\nhang\n"});
    worker::CancelFlag flag = new_flag();
    // The run blocks, so it goes on its own thread. The future is declared after the flag it uses,
    // and its destructor waits for the run, so the flag stays valid until the thread is done.
    auto pending = std::async(std::launch::async, [&] { return run(*engine, spec(std::string(1 << 20, 'q')), flag); });
    const pid_t pid = wait_for_pid_file(at("pid"));
    const auto canceled = std::chrono::steady_clock::now();
    flag->store(true);
    // The 30 seconds keep a stuck run from holding up the wait itself; the stricter limit of 5
    // seconds is then measured from just before the flag was set.
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << engine->name;
    EXPECT_LT(std::chrono::steady_clock::now() - canceled, 5s);
    auto out = pending.get();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "任务已取消");
    EXPECT_FALSE(process_alive(pid));
  }
}

TEST_F(WorkerTest, QuittingKillsTheChildOfARunInFlight) {
  script({"pid " + at("pid").string() + "\nhang\n"});
  auto pending = std::async(std::launch::async, [&] { return run(kCodex, spec()); });
  const pid_t pid = wait_for_pid_file(at("pid"));
  // Kills the child from outside the run. The run's cancel flag stays unset, so it reports signal
  // 9 and not the text for a canceled task.
  quelt_lib::core::kill_running_children();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto out = pending.get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "Codex 退出码 无（被信号 9 结束）");
  EXPECT_FALSE(process_alive(pid));
}

// The child leaves while most of the 4 MiB prompt is still unwritten, since a pipe holds far less.
// The broken pipe must neither fail the run nor end the test process; the exit code and the answer
// decide.
TEST_F(WorkerTest, AChildThatExitsWithoutReadingItsPromptIsJudgedByItsExit) {
  script({"answer 没读\n"});
  auto out = run(kCodex, spec(std::string(4 << 20, 'r')));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "没读");
}

// Both engines draw from the same row of lists: the two Codex runs take the first two and the
// Claude run takes the third. A fourth call finds none left and yields an empty answer.
TEST_F(WorkerTest, EachCallTakesTheNextStepList) {
  script({"answer 一\n", "answer 二\n", "answer {\"summary\":\"三\"}\n"});
  worker::WorkerSpec s = spec();
  s.schema = json::ordered_json::object();
  EXPECT_EQ(run(kCodex, s)->text, "一");
  EXPECT_EQ(run(kCodex, s)->text, "二");
  auto third = run(kClaude, s);
  ASSERT_TRUE(third.ok());
  ASSERT_TRUE(third->report);  // the whole answer, for its summary
  EXPECT_EQ(json::to_compact(json::to_nlohmann(*third->report)), "{\"summary\":\"三\"}");
  EXPECT_EQ(run(kCodex, s)->text, "");  // past the last list
}

TEST(ExtractClaudeReport, TakesTheFirstFormThatHoldsAReport) {
  struct Case {
    const char* answer;
    const char* report;  // none: no report
  };
  // The rows follow the order of preference: structured_output unless it is null, then result if
  // its string parses as JSON, then the whole answer if it is an object with a summary. A
  // structured_output of false still counts as a report, and an array isn't searched for a
  // summary.
  const Case cases[] = {
      {R"({"structured_output":{"a":1},"result":"{\"b\":2}"})", R"({"a":1})"},
      {R"({"structured_output":null,"result":" {\"b\":2} "})", R"({"b":2})"},
      {R"({"result":"[1,2]"})", "[1,2]"},
      {R"({"result":"不是","summary":"s"})", R"({"result":"不是","summary":"s"})"},
      {R"({"result":"不是"})", nullptr},
      {R"({"structured_output":false})", "false"},
      {R"([{"summary":"s"}])", nullptr},
  };
  for (const Case& c : cases) {
    auto answer = json::parse(c.answer);
    ASSERT_TRUE(answer.ok());
    std::optional<json::Value> report = worker::extract_claude_report(*answer);
    if (!c.report) {
      EXPECT_FALSE(report) << c.answer;
    } else {
      ASSERT_TRUE(report) << c.answer;
      EXPECT_EQ(json::to_compact(json::to_nlohmann(*report)), c.report);
    }
  }
}

}  // namespace
}  // namespace quelt_test
