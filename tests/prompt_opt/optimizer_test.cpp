// The prompt optimiser against the stand-in agy (which records its arguments, environment and
// working folder) and the gateway stub.
#include "prompt_opt/optimizer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "state/app_state.hpp"
#include "support/command_body.hpp"
#include "support/gateway_stub.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace po = quelt_lib::prompt_opt;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Expects each piece, the last included, to end in a NUL: "a\0b\0" gives a and b, with no empty
// piece after them. An empty piece between two NULs is kept, so an empty argument holds its place
// in the list.
std::vector<std::string> split0(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\0', start);
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Written out here instead of taken from the optimiser, so a change of a single character in its
// system prompt fails Assemblies.
const std::string kSystem =
    "你是 Antigravity 的提示词优化器。用户是开发者，正在终端中使用 AI 编程助手。请把用户的原始想法改写为一条高质量开发指令："
    "保留原意、不臆造需求；补齐目标、涉及范围（文件/模块）、约束条件与验收标准；信息不足时做出合理假设并在指令中显式说明；"
    "使用与用户相同的语言，精炼直接、命令式语气。重要约束：严禁调用任何工具、读取文件或执行命令；只输出优化后的指令正文，"
    "不要解释、不要前后缀、不要引号或 Markdown 代码块包裹。\n\n";
// The raw strings need the j delimiter because the text itself contains )" after each (*), which
// would end a plain raw string. Each tool is listed twice, with (*) and bare, and the order counts
// since the settings are compared as text.
const std::string kDeny =
    R"j({"deny":["read_file(*)","write_file(*)","edit_file(*)","run_command(*)","manage_task(*)","search_web(*)",)j"
    R"j("invoke_subagent(*)","call_mcp_tool(*)","read_file","write_file","edit_file","run_command","manage_task",)j"
    R"j("search_web","invoke_subagent","call_mcp_tool"]})j";

// Sections come in the order context, idea, previous result, feedback. Each is trimmed, and one
// that is blank after trimming is dropped together with its tags. Feedback also adds the closing
// instruction line.
TEST(OptimizerPrompt, Assemblies) {
  std::string longContext;
  // Each character takes 3 bytes in UTF-8, so this is 60000 bytes. The expected 12000 * 3 = 36000
  // bytes show that the context limit counts characters, and that no character is cut in half.
  for (int i = 0; i < 20000; ++i) longContext += "文";
  struct Case {
    // Filled by position throughout these tests: raw, feedback, context, model, previous.
    po::OptimizeReq req;
    std::string expected;  // after the system prompt
  };
  const Case cases[] = {
      {{" idea ", "", "", "", ""}, "<原始想法>\nidea\n</原始想法>"},
      {{"idea", "", "  ctx \n", "", ""}, "<当前对话上下文>\nctx\n</当前对话上下文>\n\n<原始想法>\nidea\n</原始想法>"},
      {{"idea", "", " \n ", "", ""}, "<原始想法>\nidea\n</原始想法>"},
      {{"idea", "", longContext, "", ""},
       "<当前对话上下文>\n" + longContext.substr(0, 12000 * 3) + "\n</当前对话上下文>\n\n<原始想法>\nidea\n</原始想法>"},
      {{"idea", " shorter ", "", "", ""},
       "<原始想法>\nidea\n</原始想法>\n\n<修改反馈>\nshorter\n</修改反馈>\n\n请按<修改反馈>调整上面的优化稿，仍只输出调整后的指令正文："},
      {{"idea", "shorter", "", "", " v1 "},
       "<原始想法>\nidea\n</原始想法>\n\n<上一版优化稿>\nv1\n</上一版优化稿>\n\n<修改反馈>\nshorter\n</修改反馈>\n\n"
       "请按<修改反馈>调整上面的优化稿，仍只输出调整后的指令正文："},
      // A previous result without feedback is left out.
      {{"idea", "  ", "", "", "v1"}, "<原始想法>\nidea\n</原始想法>"},
  };
  // The label is cut to 40 bytes so that the long-context case does not flood the output.
  for (const Case& c : cases) EXPECT_EQ(po::optimizer_prompt(c.req), kSystem + c.expected) << c.expected.substr(0, 40);
}

TEST(ReadOptimizeReq, RawRequiredStringsOnlyNoRepeats) {
  namespace json = quelt_lib::core::json;
  // Folds both outcomes into one string, the five fields joined by | or the error text. The parse
  // result is dereferenced unchecked, so the texts given here must be valid JSON.
  auto read = [](const std::string& text) -> std::string {
    try {
      po::OptimizeReq r = po::read_optimize_req(*json::parse(text));
      return r.raw + "|" + r.feedback + "|" + r.context + "|" + r.model + "|" + r.previous;
    } catch (const json::ReadError& e) {
      return std::string("error: ") + e.what();
    }
  };
  // Unknown keys are ignored and absent optional fields become empty strings.
  EXPECT_EQ(read(R"({"raw":"r","model":"m","other":1})"), "r|||m|");
  EXPECT_EQ(read(R"({"raw":"r","feedback":"f","context":"c","model":"m","previous":"p"})"), "r|f|c|m|p");
  EXPECT_TRUE(read(R"({"model":"m"})").starts_with("error: missing field `raw`"));
  EXPECT_TRUE(read(R"({"raw":"r","raw":"s"})").starts_with("error: duplicate field `raw`"));
  EXPECT_TRUE(read(R"({"raw":"r","context":5})").starts_with("error: invalid type"));
  // A null raw counts as a value of the wrong type, not as a missing field.
  EXPECT_TRUE(read(R"({"raw":null})").starts_with("error: invalid type"));
}

class Optimizer : public ::testing::Test {
 protected:
  Optimizer() : record_(home_.root() / "rec") {}

  struct Recorded {
    std::vector<std::string> argv;  // without the program
    std::map<std::string, std::string> env;
    std::string cwd;
  };
  // A file that does not exist reads as empty, so without a record every part of the result is
  // empty and the comparisons fail instead of throwing.
  Recorded recorded() const {
    Recorded r;
    r.argv = split0(read_all(record_.string() + ".argv"));
    if (!r.argv.empty()) r.argv.erase(r.argv.begin());  // the stand-in's own name
    for (const std::string& line : split0(read_all(record_.string() + ".env"))) {
      // Only the first = separates name from value, so a value may contain more of them.
      const size_t eq = line.find('=');
      if (eq != std::string::npos) r.env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    r.cwd = read_all(record_.string() + ".cwd");
    if (!r.cwd.empty() && r.cwd.back() == '\n') r.cwd.pop_back();
    return r;
  }
  bool ran() const { return fs::exists(record_.string() + ".argv"); }

  // Gives the optimised text or "error: " plus the message, so one string comparison covers both
  // outcomes. Without a gateway address the run is a plain one.
  std::string run(po::OptimizeReq req, const std::string& setting = "", std::optional<std::string> gateway = std::nullopt,
                  std::chrono::milliseconds limit = po::kRunTimeLimit) {
    auto r = po::run_prompt_optimizer(req, setting, agy_, gateway, limit);
    return r.ok() ? *r : "error: " + r.error();
  }

  TempHome home_;
  // Must stay declared after home_ and before recordEnv_: members are initialised in this order,
  // and each of them uses the one before.
  fs::path record_;
  std::string agy_ = (fs::path(QUELT_FIXTURES) / "bin" / "agy").string();
  ScopedEnv recordEnv_{"QUELT_STANDIN_RECORD", record_.string()};
  // With these two unset around the test, a value found in a recorded environment must have been
  // put there by the optimiser.
  ScopedEnv gemini_{"GEMINI_API_KEY", std::nullopt};
  ScopedEnv base_{"GOOGLE_GEMINI_BASE_URL", std::nullopt};
};

TEST_F(Optimizer, ArgumentsEnvironmentFolderAndSettingsOfAPlainRun) {
  ScopedEnv print("QUELT_STANDIN_PRINT", "  优化后的指令 \n\n");
  EXPECT_EQ(run({"idea", "", "", "", ""}, " m1 "), "优化后的指令");
  Recorded r = recorded();
  const std::vector<std::string> expected = {"-p", po::optimizer_prompt({"idea", "", "", "", ""}),
                                             "--disable-slash-commands", "--output-format", "text", "--print-timeout",
                                             "90s", "--settings", R"({"permissions":)" + kDeny + "}", "--model", "m1"};
  EXPECT_EQ(r.argv, expected);
  // The recorded folder is compared with the canonical path because the runtime folder may be
  // reached through a symbolic link.
  EXPECT_EQ(r.cwd, fs::canonical(home_.runtime_dir()).string() + "/quelt/prompt-opt");
  // count() is used because operator[] would insert the missing name.
  EXPECT_EQ(r.env.count("GEMINI_API_KEY"), 0u);
  EXPECT_EQ(r.env.count("GOOGLE_GEMINI_BASE_URL"), 0u);
  EXPECT_EQ(r.env["HOME"], home_.home().string());

  // The request's model before the setting; none at all: no --model.
  EXPECT_EQ(run({"idea", "", "", " mine ", ""}, "m1"), "优化后的指令");
  const std::vector<std::string> mine = recorded().argv;
  EXPECT_EQ(std::vector<std::string>(mine.end() - 2, mine.end()), (std::vector<std::string>{"--model", "mine"}));
  // A blank setting is the same as none, so the argument list ends with the settings text.
  EXPECT_EQ(run({"idea", "", "", "", ""}, "  "), "优化后的指令");
  EXPECT_EQ(recorded().argv.back(), R"({"permissions":)" + kDeny + "}");
}

TEST_F(Optimizer, ThroughTheGatewayWhenTheModelIsOneOfItsModels) {
  ScopedEnv print("QUELT_STANDIN_PRINT", "ok");
  GatewayStub gateway;
  gateway.route(GatewayStub::kModels, 200, R"({"data": [{"id": "gpt-x"}]})");
  const std::string gatewayed = R"({"customModelsConfig":{"customModels":{"wrenko/gpt-x":{"apiProvider":)"
                                R"("API_PROVIDER_GOOGLE_GEMINI","modelName":"gpt-x"}}},"modelProvider":"gemini",)"
                                R"("permissions":)" + kDeny + "}";
  // The bare and the prefixed name lead to the same run: --model gets the prefixed form, while
  // modelName in the settings stays gpt-x.
  for (const std::string model : {"gpt-x", "wrenko/gpt-x"}) {
    EXPECT_EQ(run({"idea", "", "", model, ""}, "", gateway.base()), "ok");
    Recorded r = recorded();
    // Stops the test before end() - 3 could step in front of the first element.
    ASSERT_GE(r.argv.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(r.argv.end() - 3, r.argv.end()),
              (std::vector<std::string>{gatewayed, "--model", "wrenko/gpt-x"}));
    EXPECT_EQ(r.env["GEMINI_API_KEY"], "tolvi-brem");
    EXPECT_EQ(r.env["GOOGLE_GEMINI_BASE_URL"], gateway.base());
  }
  // Not one of its models: a plain run with the model as it was.
  EXPECT_EQ(run({"idea", "", "", "other", ""}, "", gateway.base()), "ok");
  Recorded plain = recorded();
  EXPECT_EQ(std::vector<std::string>(plain.argv.end() - 3, plain.argv.end()),
            (std::vector<std::string>{R"({"permissions":)" + kDeny + "}", "--model", "other"}));
  EXPECT_EQ(plain.env.count("GEMINI_API_KEY"), 0u);

  // An unreachable gateway refuses a gateway model before agy starts; any other model runs plain.
  ClosedPort closed;
  const std::string down = "http://127.0.0.1:" + std::to_string(closed.port());
  // Earlier runs in this test left their record, which would make ran() true below.
  fs::remove(record_.string() + ".argv");
  const std::string refused = run({"idea", "", "", "wrenko/gpt-x", ""}, "", down);
  EXPECT_TRUE(refused.starts_with("error: 无法读取 Wrenko 模型清单（" + down + "）：")) << refused;
  EXPECT_FALSE(ran());
  // Here the model comes from the setting. Without the wrenko/ prefix it is not refused, even
  // though the model list cannot be read.
  EXPECT_EQ(run({"idea", "", "", "", ""}, "other", down), "ok");
  EXPECT_EQ(recorded().argv.back(), "other");
}

TEST_F(Optimizer, FailureTexts) {
  std::string longErr;
  // 300 characters of 3 bytes each. The message keeps the first 240 of them, 720 bytes, so this
  // limit counts characters too.
  for (int i = 0; i < 300; ++i) longErr += "错";
  struct Case {
    std::string stdoutText, stderrText, exitCode;
    std::string expected;
  };
  // On a failing exit the message quotes stderr, or stdout when stderr is empty. Exit code 0 with
  // blank stdout is still an error, and then stderr is not quoted.
  const Case cases[] = {
      {"", "  boom  \n", "2", "error: agy 优化调用失败（退出码 2）：boom"},
      {" only out ", "", "3", "error: agy 优化调用失败（退出码 3）：only out"},
      {"", longErr, "1", "error: agy 优化调用失败（退出码 1）：" + longErr.substr(0, 240 * 3)},
      {" \n \n", "", "0", "error: agy 未返回优化文本，请确认已完成 Google 账号登录"},
      {"", "warning only", "0", "error: agy 未返回优化文本，请确认已完成 Google 账号登录"},
  };
  for (const Case& c : cases) {
    ScopedEnv out("QUELT_STANDIN_PRINT", c.stdoutText);
    ScopedEnv err("QUELT_STANDIN_PRINT_STDERR", c.stderrText);
    ScopedEnv code("QUELT_STANDIN_PRINT_EXIT", c.exitCode);
    EXPECT_EQ(run({"idea", "", "", "", ""}), c.expected);
  }

  fs::remove(record_.string() + ".argv");
  // U+3000, the ideographic space, counts as blank like the tab, and the refusal comes before any
  // process starts.
  EXPECT_EQ(run({" \t\u3000", "f", "c", "m", "p"}), "error: 请先填写原始想法");
  EXPECT_FALSE(ran());

  // With the configured file absent, the message names plain agy and not the path. This PATH keeps
  // an agy installed on the test machine from being started instead.
  ScopedEnv path("PATH", "/nonexistent");
  agy_ = (home_.root() / "no-agy").string();
  EXPECT_TRUE(run({"idea", "", "", "", ""}).starts_with("error: 无法启动 agy CLI（agy）：")) << run({"idea", "", "", "", ""});
}

TEST_F(Optimizer, ARunThatNeverEndsIsKilledAtTheTimeLimit) {
  ScopedEnv err("QUELT_STANDIN_PRINT_STDERR", "still thinking");
  ScopedEnv hang("QUELT_STANDIN_PRINT_HANG", "1");
  const auto start = std::chrono::steady_clock::now();
  // A killed run has no exit code, so the message says so in its place. What was written to stderr
  // before the kill is still quoted.
  EXPECT_EQ(run({"idea", "", "", "", ""}, "", std::nullopt, 800ms), "error: agy 优化调用失败（退出码 无退出码）：still thinking");
  // Far above the 800 ms limit to tolerate a slow machine, yet far below the default 120 s, so
  // ignoring the given limit would show.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(po::kRunTimeLimit, 120s);
  EXPECT_EQ(po::kOutputCap, size_t{1} << 20);
}

// send() locks because a sender may be on another thread. The test reads frames without the lock,
// which relies on both jobs having sent their frame before they return.
class RecordingQueue : public po::OutboundQueue {
 public:
  void send(std::string frame) override {
    std::lock_guard lock(mu);
    frames.push_back(std::move(frame));
  }
  std::mutex mu;
  std::vector<std::string> frames;
};

TEST_F(Optimizer, ThePhoneGetsOneFramePerRequest) {
  ScopedEnv print("QUELT_STANDIN_PRINT", "text \"q\"");
  auto queue = std::make_shared<RecordingQueue>();
  po::optimize_result_job(queue, {"idea", "", "", "", ""}, "7", {agy_, "", std::nullopt});
  // A blank idea still produces a frame, carrying error instead of text, so the request with id 8
  // gets its answer.
  po::optimize_result_job(queue, {"  ", "", "", "", ""}, "8", {agy_, "", std::nullopt});
  EXPECT_EQ(queue->frames, (std::vector<std::string>{R"({"reqId":"7","text":"text \"q\"","type":"optimizeResult"})",
                                                      R"({"error":"请先填写原始想法","reqId":"8","type":"optimizeResult"})"}));
}

TEST_F(Optimizer, TheCommandReadsTheSettingsAndItsArgument) {
  ScopedEnv print("QUELT_STANDIN_PRINT", "done");
  GatewayStub gateway;
  quelt_lib::Config config;
  config.settings.agyPath = agy_;
  config.settings.promptOptimizerModel = "m1";
  config.settings.wrenko.enabled = true;
  // The added slash must be gone again in the address handed to the program, as the check against
  // gateway.base() shows.
  config.settings.wrenko.baseUrl = gateway.base() + "/";
  quelt_lib::StateRegistry registry;
  registry.manage(std::make_shared<quelt_lib::AppState>(config));
  po::install_prompt_opt_commands();
  // The answer is JSON text, hence the quotes around done. No model list is routed in this test,
  // so the wrenko/m1 expected below rests on what the stub answers by itself.
  EXPECT_EQ(answer_text(call_body("optimize_prompt", R"({"req":{"raw":"idea"}})", registry)), R"("done")");
  Recorded r = recorded();
  EXPECT_EQ(r.argv.back(), "wrenko/m1");
  EXPECT_EQ(r.env["GOOGLE_GEMINI_BASE_URL"], gateway.base());
  EXPECT_TRUE(answer_text(call_body("optimize_prompt", R"({"req":{"raw":1}})", registry))
                  .starts_with("error: invalid args `req` for command `optimize_prompt`"));
  EXPECT_TRUE(answer_text(call_body("optimize_prompt", R"({})", registry)).starts_with("error: invalid args `req`"));
}

}  // namespace
}  // namespace quelt_test
