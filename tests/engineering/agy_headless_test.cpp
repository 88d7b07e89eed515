// The headless agy runner against the stand-in agy and a stand-in gateway: what agy is started
// with, how the model is chosen, what the answer and every failure read as, and that nothing of a
// run is left behind.
#include "engineering/agy_headless/agy_headless.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "engineering/checks/command_runner.hpp"
#include "state/app_state.hpp"
#include "support/gateway_stub.hpp"
#include "support/standin.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace eng = quelt_lib::engineering;
namespace as = quelt_lib::account_switch;
namespace qc = quelt_lib::core;
using namespace std::chrono_literals;

const std::string kAgy = std::string(QUELT_FIXTURES) + "/bin/agy";
constexpr const char* kSuccess = R"({"status":"SUCCESS","response":"完成"})";

// Members are initialised in declaration order, so home has to stay ahead of the paths built from
// it, and the paths ahead of the environment variables that publish them.
class AgyHeadlessTest : public ::testing::Test {
 protected:
  // The gateway fields keep their defaults, so a test that sets no gatewayBaseUrl runs on agy's
  // own account.
  AgyHeadlessTest() {
    fs::create_directories(task);
    fs::create_directories(work);
    config.agy.program = kAgy;
  }

  // The destructor body runs after the test and before the members are destroyed, so a folder left
  // by a successful, refused or cancelled run alike fails the test that left it.
  ~AgyHeadlessTest() override {
    // Nothing of any run survives it.
    EXPECT_EQ(run_folders(), 0u);
  }

  // Counts by name prefix in the private temp folder, the same prefix the schema's parent folder
  // is checked for below. If that folder can't be had, the count is 0.
  static size_t run_folders() {
    qc::Result<fs::path> tmp = qc::private_temp_dir();
    if (!tmp) return 0;
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(*tmp)) {
      if (entry.path().filename().string().starts_with("quelt-agy-")) ++count;
    }
    return count;
  }

  // Opening truncates, so each call replaces the earlier script. The temporary stream is closed at
  // the end of the statement, which puts the text on disk before agy is started.
  void scenario(const std::string& lines) { std::ofstream(scenarioFile) << lines; }

  // Leaves model and schema unset, so their flags are missing from the arguments unless a test
  // fills them in.
  eng::AgyRunRequest request(bool readOnly = true) {
    eng::AgyRunRequest r;
    r.read_only = readOnly;
    r.task_dir = task;
    r.work_dir = work;
    r.prompt = "整理需求";
    return r;
  }

  // The cancel flag is created here and nobody else holds it, so these runs can't be cancelled.
  // The cancel test calls run_agy_headless itself for that reason.
  qc::Result<eng::AgyOutput> run(eng::AgyRunRequest r) {
    return eng::run_agy_headless(std::move(r), config, std::make_shared<std::atomic<bool>>(false));
  }

  // True as soon as one run of this test has recorded its arguments. Remove the .argv file between
  // runs, or the answer is about an earlier one.
  bool started() const { return fs::exists(record.string() + ".argv"); }
  // Entries are separated by NUL, which can't occur inside an argument, so spaces, quotes and JSON
  // come back unchanged.
  std::vector<std::string> argv() const { return split_nul(read_bytes(record.string() + ".argv")); }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> out;
    for (const std::string& entry : split_nul(read_bytes(record.string() + ".env"))) {
      const size_t eq = entry.find('=');
      // Splits at the first equals sign only: "A=b=c" gives A the value "b=c". An entry without
      // one is skipped.
      if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return out;
  }
  std::string cwd() const { return std::string(qc::text::trim(read_bytes(record.string() + ".cwd"))); }
  // The value that follows `flag` in the recorded arguments.
  std::string after(const std::string& flag) const {
    const std::vector<std::string> args = argv();
    // The bound i + 1 < size means a flag in last place has no value to read and is reported as
    // absent. With a repeated flag the first one wins.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag) return args[i + 1];
    }
    return "<absent>";
  }

  TempHome home;
  // Links in the temp path are resolved first, because the tests compare these strings with the
  // folder the child reports and with the rules built for a link and its target.
  fs::path task = fs::canonical(home.root()) / "project";
  fs::path work = fs::canonical(home.root()) / "work";
  fs::path record = home.root() / "rec";
  fs::path scenarioFile = home.root() / "scenario";
  ScopedEnv recordEnv{"QUELT_STANDIN_RECORD", record.string()};
  ScopedEnv scenarioEnv{"QUELT_STANDIN_SCENARIO", scenarioFile.string()};
  eng::AgyHeadlessConfig config;
};

// Pins the whole argument list in order, so an added, dropped or moved flag fails here. The other
// tests look up single flags with after().
TEST_F(AgyHeadlessTest, ReadOnlyRunGetsItsArgumentsDenyRulesAndOurEnvironmentWithTheSearchPath) {
  scenario(std::string("out ") + R"({"status":"SUCCESS","response":"r","structured_output":{"goal":"g"}})" + "\n");
  eng::AgyRunRequest r = request(true);
  r.schema = qc::json::ordered_json{{"type", "object"}, {"additionalProperties", false}};
  // The surrounding spaces are there to be trimmed: the child must get "gemini-pro".
  r.model = "  gemini-pro ";
  qc::Result<eng::AgyOutput> out = run(std::move(r));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->response, "r");
  ASSERT_TRUE(out->structured_output);
  EXPECT_EQ(out->structured_output->dump(), R"({"goal":"g"})");

  const std::vector<std::string> args = argv();
  // A fatal check, since index 15 is read next. The list is 18 long: "agy" at 0, the prompt at 2,
  // the settings at 11, the schema path at 15 and the task folder at 17.
  ASSERT_EQ(args.size(), 18u);
  // The run folder's name is not known beforehand, so the path is taken from the recording and its
  // parts are checked separately below.
  const std::string schemaPath = args[15];
  // The settings need the j delimiter because the rules contain a closing parenthesis followed by
  // a quote, which would end a plain raw string.
  EXPECT_EQ(args, (std::vector<std::string>{"agy", "-p", "整理需求", "--output-format", "json", "--mode", "accept-edits",
                                            "--disable-slash-commands", "--print-timeout", "29m", "--settings",
                                            R"j({"permissions":{"deny":["write_file(*)","edit_file(*)"]}})j",
                                            "--model", "gemini-pro", "--json-schema", schemaPath, "--add-dir",
                                            task.string()}));
  EXPECT_EQ(fs::path(schemaPath).filename(), "schema.json");
  EXPECT_TRUE(fs::path(schemaPath).parent_path().filename().string().starts_with("quelt-agy-"));
  EXPECT_EQ(cwd(), work.string());
  const std::map<std::string, std::string> vars = env();
  // The child does not simply inherit our PATH; it gets the value that command_search_path builds,
  // as the acceptance checks test it.
  EXPECT_EQ(vars.at("PATH"), *eng::checks::command_search_path());
  EXPECT_EQ(vars.at("HOME"), std::getenv("HOME"));
  // These two variables belong to runs through the gateway. Setting them here would mean a run on
  // agy's own account was pointed at the gateway.
  EXPECT_EQ(vars.count("GEMINI_API_KEY"), 0u);
  EXPECT_EQ(vars.count("GOOGLE_GEMINI_BASE_URL"), 0u);
}

// While agy runs, its schema lies in the run folder as compact JSON with sorted keys.
TEST_F(AgyHeadlessTest, TheSchemaIsWrittenCompactWithSortedKeysIntoTheRunFolder) {
  const fs::path go = home.root() / "go";
  scenario("wait " + go.string() + "\nout " + kSuccess + "\n");
  eng::AgyRunRequest r = request();
  // The keys are given as type, required, properties and expected back as properties, required,
  // type, so keeping the insertion order would fail the test.
  r.schema = qc::json::ordered_json{{"type", "object"}, {"required", {"goal"}}, {"properties", {{"goal", {{"type", "string"}}}}}};
  auto running = std::async(std::launch::async, [&] { return run(r); });
  // Polls for up to 400 × 25 ms = 10 s. The recording appears once agy is up, and by then its
  // schema must already be written.
  for (int i = 0; i < 400 && !started(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(started());
  const fs::path schema = after("--json-schema");
  EXPECT_EQ(read_bytes(schema), R"({"properties":{"goal":{"type":"string"}},"required":["goal"],"type":"object"})");
  // The mask keeps the nine permission bits, which must be 0700: the owner has full access and
  // nobody else has any.
  EXPECT_EQ(fs::status(schema.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Opening the file creates it even though nothing is written, and that lets agy go on to its
  // answer.
  std::ofstream(go.string()) << "";
  ASSERT_TRUE(running.get());
  // Checked only after get() has returned, because the folder has to exist for as long as agy may
  // read the schema.
  EXPECT_FALSE(fs::exists(schema.parent_path()));
}

// Agy may name a file by the link or by the resolved path, and rules that covered just one
// spelling would not match the other. Both must therefore be allowed.
TEST_F(AgyHeadlessTest, WritingRunThroughALinkIsAllowedTheLinkAndItsTargetAndGetsNoAddDir) {
  const fs::path real = fs::canonical(home.root()) / "real-project";
  fs::create_directories(real);
  const fs::path link = fs::canonical(home.root()) / "linked";
  fs::create_directory_symlink(real, link);
  scenario(std::string("out ") + kSuccess + "\n");
  eng::AgyRunRequest r = request(false);
  r.task_dir = link;
  r.work_dir = link;
  ASSERT_TRUE(run(std::move(r)));

  const std::string l = link.string(), t = real.string();
  const std::string rules = "[\"write_file(" + l + "/**)\",\"write_file(" + l + ")\",\"edit_file(" + l +
                            "/**)\",\"edit_file(" + l + ")\",\"write_file(" + t + "/**)\",\"write_file(" + t +
                            ")\",\"edit_file(" + t + "/**)\",\"edit_file(" + t + ")\"]";
  EXPECT_EQ(after("--settings"), R"({"permissions":{"allow":)" + rules + "}}");
  // The task folder is also the working folder here, unlike in the read-only test, where they
  // differ and --add-dir names the task.
  EXPECT_EQ(after("--add-dir"), "<absent>");
  EXPECT_EQ(after("--json-schema"), "<absent>");
  EXPECT_EQ(after("--model"), "<absent>");
  // The child reports the resolved folder although it was started through the link.
  EXPECT_EQ(cwd(), real.string());
}

TEST_F(AgyHeadlessTest, ThroughTheGatewayTheRunDeclaresItsModelsAndGetsTheGatewayVariables) {
  GatewayStub gateway;
  // The first entry has no display_name and must still be declared. The display name of the second
  // appears nowhere in the expected settings.
  gateway.route(GatewayStub::kModels, 200, R"({"data":[{"id":"m0"},{"id":"m1","display_name":"Model One"}]})");
  config.gatewayBaseUrl = gateway.base();
  scenario(std::string("out ") + kSuccess + "\n");
  ASSERT_TRUE(run(request(true)));
  // With no model, hint or default set, the first catalogue entry is taken, and its id gets the
  // wrenko/ prefix.
  EXPECT_EQ(after("--model"), "wrenko/m0");
  // Each catalogue entry is declared under its prefixed name, while modelName keeps the bare id.
  // The deny rules of a read-only run stay in place beside the gateway settings.
  EXPECT_EQ(after("--settings"),
            R"({"customModelsConfig":{"customModels":{"wrenko/m0":{"apiProvider":"API_PROVIDER_GOOGLE_GEMINI","modelName":"m0"},)"
            R"("wrenko/m1":{"apiProvider":"API_PROVIDER_GOOGLE_GEMINI","modelName":"m1"}}},"modelProvider":"gemini",)"
            R"j("permissions":{"deny":["write_file(*)","edit_file(*)"]}})j");
  const std::map<std::string, std::string> vars = env();
  // The configuration above sets no key, so this fixed value comes from the runner itself.
  EXPECT_EQ(vars.at("GEMINI_API_KEY"), "tolvi-brem");
  EXPECT_EQ(vars.at("GOOGLE_GEMINI_BASE_URL"), gateway.base());
}

TEST(AgyModelPick, ChoosesTheAccountAndModelAsTheSettingsAndTheCatalogueSay) {
  GatewayStub up;
  up.route(GatewayStub::kModels, 200, R"({"data":[{"id":"m0","display_name":"Zero"},{"id":"m1","display_name":"Model One"}]})");
  // A loopback port where nothing is expected to listen, so fetching the catalogue fails.
  const std::string down = "http://127.0.0.1:1";
  struct Case {
    const char* name;
    std::optional<std::string> base;
    std::string defaultModel;
    std::optional<std::string> model, hint;
    std::string want;  // "<model or -> <gateway|own>" or "error: <prefix>"
  };
  // A matching hint beats the default: with default m0, "MODEL one (high)" still gives m1,
  // ignoring case and the effort suffix. The default beats the first entry. A model the catalogue
  // lacks stays with agy unless it has the wrenko/ prefix. When the gateway is down, "gemini-pro"
  // still works on agy's own account, whereas a prefixed model or no model is an error.
  const std::vector<Case> cases = {
      {"no gateway, gateway model", std::nullopt, "", "wrenko/m1", std::nullopt,
       "error: 所选模型来自 Wrenko，但设置里没有启用 Wrenko"},
      {"no gateway, agy model trimmed", std::nullopt, "", " gemini-pro ", std::nullopt, "gemini-pro own"},
      {"no gateway, no model", std::nullopt, "", std::nullopt, "Zero", "- own"},
      {"blank model counts as none", std::nullopt, "", "   ", std::nullopt, "- own"},
      {"catalogue id", up.base(), "", "m1", std::nullopt, "wrenko/m1 gateway"},
      {"gateway-looking name outside the catalogue", up.base(), "", "wrenko/other", std::nullopt,
       "wrenko/other gateway"},
      {"a name the catalogue lacks is agy's", up.base(), "", "gemini-pro", std::nullopt, "gemini-pro own"},
      {"hint: display name in other case with an effort", up.base(), "m0", std::nullopt, "MODEL one (high)",
       "wrenko/m1 gateway"},
      {"hint: prefixed id", up.base(), "", std::nullopt, "wrenko/m1", "wrenko/m1 gateway"},
      {"hint matching nothing falls to the default", up.base(), "m1", std::nullopt, "Other", "wrenko/m1 gateway"},
      {"default model outside the catalogue", up.base(), " zzz ", std::nullopt, std::nullopt,
       "error: 设置里的 Wrenko 默认模型“zzz”不在网关清单中，请在设置里重新选择"},
      {"no default: the first entry", up.base(), "", std::nullopt, std::nullopt, "wrenko/m0 gateway"},
      {"gateway down, agy model", down, "", "gemini-pro", std::nullopt, "gemini-pro own"},
      {"gateway down, no model", down, "", std::nullopt, std::nullopt, "error: Wrenko 网关不可用："},
      {"gateway down, gateway model", down, "", "wrenko/m1", std::nullopt, "error: Wrenko 网关不可用："},
  };
  for (const Case& c : cases) {
    std::optional<eng::AgyGateway> gateway;
    if (c.base) gateway = eng::AgyGateway{*c.base, c.defaultModel};
    qc::Result<eng::ModelPick> pick = eng::pick_gateway_model(gateway, c.model, c.hint);
    std::string got;
    if (!pick) {
      got = "error: " + pick.error();
      // An expected text that ends in a full-width colon is only a prefix, because a connection
      // error follows it and its wording may vary. The result is cut to the same number of bytes
      // before comparing.
      if (std::string_view(c.want).ends_with("：")) got = got.substr(0, std::string(c.want).size());
    } else {
      got = pick->model.value_or("-") + (pick->via_gateway ? " gateway" : " own");
      // The catalogue comes back only with a pick that uses the gateway. For "gemini-pro" on a
      // working gateway it must be empty, or models would be declared for a run that doesn't use
      // them.
      EXPECT_EQ(pick->catalogue.empty(), !pick->via_gateway) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(AgyHeadlessTest, APromptOverTheLimitIsRefusedBeforeAnythingStarts) {
  scenario(std::string("out ") + kSuccess + "\n");
  std::string prompt;
  // The character takes three bytes in UTF-8, which separates a limit in characters from one in
  // bytes: 84000 bytes in the recording are 28000 characters, and that many must pass.
  for (size_t i = 0; i < eng::kAgyPromptLimit; ++i) prompt += "任";
  eng::AgyRunRequest r = request();
  r.prompt = prompt;
  ASSERT_TRUE(run(r)) << "exactly the limit passes";
  EXPECT_EQ(after("-p").size(), 84000u);
  // The run at the limit left a recording; without this removal the started() check below would
  // see it.
  fs::remove(record.string() + ".argv");
  // One more character, 28001 in all, is enough for the refusal.
  r.prompt += "务";
  qc::Result<eng::AgyOutput> over = run(r);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), eng::kAgyPromptTooLong);
  EXPECT_FALSE(started());
}

TEST_F(AgyHeadlessTest, RefusalsBeforeTheStart) {
  scenario(std::string("out ") + kSuccess + "\n");
  // Characters with a meaning in path patterns. The task folder is written into permission rules,
  // where such a name could match something other than itself.
  for (const char* name : {"a(b", "a[1]", "x*", "q?", "c{d}"}) {
    eng::AgyRunRequest r = request();
    // These folders are not created, so the refusal rests on the text of the path and not on what
    // is on disk.
    r.task_dir = task / name;
    qc::Result<eng::AgyOutput> out = run(r);
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error(), eng::kAgyTaskDirPattern) << name;
  }
  // One check covers all five names, since nothing has been recorded or removed so far in this
  // test.
  EXPECT_FALSE(started());
  eng::AgyRunRequest bang = request();
  // The counterpart: unusual characters that are no pattern must be let through. This run does
  // start agy, so its recording is removed before the next refusal.
  bang.task_dir = task / "a!#b";
  fs::create_directories(bang.task_dir);
  EXPECT_TRUE(run(bang)) << "! and # change no rule";

  fs::remove(record.string() + ".argv");
  // Upper case on purpose, to show that the name is recognised in that spelling too.
  config.agy.program = "CMD.EXE";
  qc::Result<eng::AgyOutput> shim = run(request());
  ASSERT_FALSE(shim);
  EXPECT_EQ(shim.error(), eng::kAgyCmdShim);
  EXPECT_FALSE(started());
}

TEST_F(AgyHeadlessTest, StatusAndExitTexts) {
  struct Case {
    std::string lines;
    std::string want;  // "ok:<response>" or the error
  };
  // Output before the answer is skipped, even a line that is itself JSON. A non-zero exit is
  // reported with its code and the error output. The status is compared by case, so "success" is
  // no success, and a missing status reads as an empty one.
  const std::vector<Case> cases = {
      {"out 正在读取项目\nout {\"progress\":1}\nout " + std::string(kSuccess) + "\n", "ok:完成"},
      {"err 坏了\nerr 真的坏了\nexit 3\n", "agy 执行失败（exit status: 3）\n坏了\n真的坏了"},
      {"exit 1\n", "agy 执行失败（exit status: 1）\n"},
      {"out {\"status\":\"success\",\"response\":\"小写\"}\n", "agy 返回状态 success：小写"},
      {"out {\"response\":\"无状态\"}\n", "agy 返回状态 ：无状态"},
      {"out 没有 JSON\n", "agy 输出无法解析：没有 JSON"},
      {"", "agy 输出无法解析："},
  };
  for (const Case& c : cases) {
    scenario(c.lines);
    qc::Result<eng::AgyOutput> out = run(request());
    EXPECT_EQ(out ? "ok:" + out->response : out.error(), c.want) << c.lines;
  }
}

TEST(AgyOutputParse, FindsTheAnswerAndItsFields) {
  struct Case {
    std::string text;
    std::string want;  // status|response|denied,…|structured, or the error
  };
  const std::string longLog(300, 'x');
  // The answer may be the whole text spread over several lines, or else the last JSON line of a
  // log, here "B" and not "A". A null structured_output counts as absent. Denied actions are
  // listed once each in order of appearance, and entries without a text action are dropped. An
  // unreadable text is quoted up to 200 of its 300 characters.
  const std::vector<Case> cases = {
      {"{\n  \"status\": \"SUCCESS\",\n  \"response\": \"多行\"\n}\n", "SUCCESS|多行||-"},
      {"log {\nmore\n{\"status\":\"A\"}\r\n{\"status\":\"B\",\"structured_output\":null}\r\n", "B|||-"},
      {"{\"status\":\"S\",\"structured_output\":[1,2]}", "S|||[1,2]"},
      {R"({"status":"S","denied_actions":[{"action":"run"},{"action":7},"run",{"action":"run"},{"action":"write"}]})",
       "S||run,write|-"},
      {"[1,2]", "|||-"},
      {longLog, "agy 输出无法解析：" + longLog.substr(0, 200)},
  };
  for (const Case& c : cases) {
    qc::Result<eng::AgyOutput> out = eng::parse_agy_output(c.text);
    std::string got;
    if (!out) {
      got = out.error();
    } else {
      std::string denied;
      for (const std::string& a : out->denied_actions) denied += (denied.empty() ? "" : ",") + a;
      got = out->status + "|" + out->response + "|" + denied + "|" +
            (out->structured_output ? out->structured_output->dump() : "-");
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  EXPECT_EQ(eng::denied_actions_message({"run_command", "write_file"}), "agy 拒绝了以下动作：run_command、write_file");
}

TEST_F(AgyHeadlessTest, AnAnswerThatIsNotUtf8IsUnreadable) {
  // The byte 0xff can't occur in UTF-8. The line around it is a well-formed success, so the
  // refusal is due to that byte alone.
  std::ofstream(scenarioFile) << "out {\"status\":\"SUCCESS\",\"response\":\"\xff\"}\n";
  qc::Result<eng::AgyOutput> out = run(request());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "无法读取 agy 输出：stream did not contain valid UTF-8");
}

TEST_F(AgyHeadlessTest, CancelEndsAgyAndTheGrandchildItStartedWithinAPoll) {
  const fs::path pidFile = home.root() / "grandchild.pid";
  scenario("grandchild " + pidFile.string() + "\nwait " + (home.root() / "never").string() + "\n");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto running = std::async(std::launch::async, [&] { return eng::run_agy_headless(request(), config, cancel); });
  // Cancelling before the grandchild exists would prove nothing about the group, so the test waits
  // for its pid first.
  for (int i = 0; i < 400 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(pidFile));
  const pid_t grandchild = std::stoi(read_bytes(pidFile));
  const auto start = std::chrono::steady_clock::now();
  cancel->store(true, std::memory_order_release);
  // The 5 s limit bounds how long a stuck run is waited for, while the next line holds the real
  // requirement of under 1 s.
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  qc::Result<eng::AgyOutput> out = running.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), eng::kAgyCanceled);
  // Killed with the group; what is left of it at most awaits its reaper.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    const std::string stat = read_bytes("/proc/" + std::to_string(grandchild) + "/stat");
    // An empty text means the process has gone. Otherwise the state letter follows the command
    // name, which stands in parentheses, and Z marks a zombie.
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  // Keeps a failed test from leaving the process running.
  if (!gone) ::kill(grandchild, SIGKILL);
}

TEST_F(AgyHeadlessTest, ABareProgramIsFoundOnTheChildsSearchPathNeverInTheWorkingFolder) {
  // Ours names the working folder (an empty entry) and lacks agy; the child's has ~/.local/bin.
  const fs::path bin = home.home() / ".local" / "bin";
  fs::create_directories(bin);
  fs::create_symlink(kAgy, bin / "agy");
  // The decoy prints a valid success too, so running the wrong program would show only in the
  // response text.
  const fs::path decoy = work / "agy";
  std::ofstream(decoy) << "#!/bin/sh\necho '{\"status\":\"SUCCESS\",\"response\":\"decoy\"}'\n";
  ::chmod(decoy.c_str(), 0755);
  // The leading colon makes an empty entry, which a PATH lookup takes as the current folder. A
  // search on this value could reach the decoy and would miss the real one.
  ScopedEnv path("PATH", ":/usr/bin:/bin");
  config.agy.program = "agy";
  scenario(std::string("out ") + kSuccess + "\n");
  qc::Result<eng::AgyOutput> out = run(request());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->response, "完成");
  EXPECT_EQ(env().at("PATH"), "/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin:" + bin.string());
}

TEST_F(AgyHeadlessTest, AnAccountSwitchHoldsRunsOnAgysOwnAccountOnly) {
  config.accountSwitch = as::make_account_switch_store(qc::app_data_dir(), qc::home_dir());
  scenario(std::string("out ") + kSuccess + "\n");
  struct Case {
    std::optional<as::AccountSwitchStage> stage;
    bool refused;
  };
  // Only a switch still under way holds runs back. No record at all, or one that is completed or
  // cancelled, lets them start.
  for (const Case& c : std::vector<Case>{{std::nullopt, false},
                                         {as::AccountSwitchStage::AwaitingLogin, true},
                                         {as::AccountSwitchStage::IdentityMismatch, true},
                                         {as::AccountSwitchStage::Completed, false},
                                         {as::AccountSwitchStage::Canceled, false}}) {
    {
      // The block gives the mutex back before the calls below, which read the same store. Locking
      // a std::mutex twice on one thread is undefined.
      std::lock_guard lock(config.accountSwitch->mu);
      config.accountSwitch->state.record.reset();
      if (c.stage) {
        config.accountSwitch->state.record.emplace();
        config.accountSwitch->state.record->stage = *c.stage;
      }
    }
    EXPECT_EQ(as::agy_account_switch_active(*config.accountSwitch), c.refused);
    // Earlier cases that were allowed have left a recording, which would make a refused one look
    // started.
    fs::remove(record.string() + ".argv");
    qc::Result<eng::AgyOutput> out = run(request());
    EXPECT_EQ(out ? std::string("ok") : out.error(), c.refused ? eng::kAgyAccountSwitching : "ok");
    EXPECT_EQ(started(), !c.refused);
  }
  // Through the gateway the switch does not matter.
  GatewayStub gateway;
  config.gatewayBaseUrl = gateway.base();
  {
    std::lock_guard lock(config.accountSwitch->mu);
    config.accountSwitch->state.record.emplace();
    config.accountSwitch->state.record->stage = as::AccountSwitchStage::AwaitingLogin;
  }
  EXPECT_TRUE(run(request()));
  // A gateway is configured here as well, but this model is not in its catalogue, so the run falls
  // to agy's own account and is refused again.
  eng::AgyRunRequest own = request();
  own.model = "gemini-pro";
  qc::Result<eng::AgyOutput> refused = run(own);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), eng::kAgyAccountSwitching);
}

// The locator may wait on `which` for seconds: the configuration is copied first and released, so
// no reader of the configuration waits behind a child.
TEST(AgyHeadlessConfig, LocatesAgyAfterReleasingTheConfiguration) {
  TempHome home;
  const fs::path bin = home.root() / "slow-bin";
  fs::create_directories(bin);
  const fs::path entered = home.root() / "entered", released = home.root() / "released";
  // A fake which: it creates the first marker, then looks for the second one for up to 100 × 0.1 s
  // = 10 s. It exits with 1 either way, meaning agy was not found.
  std::ofstream(bin / "which") << "#!/bin/sh\n: > '" << entered.string() << "'\nfor i in $(seq 100); do [ -e '"
                               << released.string() << "' ] && exit 1; sleep 0.1; done\nexit 1\n";
  ::chmod((bin / "which").c_str(), 0755);
  const char* oldPath = std::getenv("PATH");
  // The slow folder goes first so that its which is the one found. The old entries stay because
  // the script itself needs seq and sleep.
  ScopedEnv path("PATH", bin.string() + ":" + (oldPath ? oldPath : "/usr/bin:/bin"));
  quelt_lib::Config loaded = quelt_lib::default_config();
  loaded.settings.wrenko.enabled = true;
  loaded.settings.wrenko.baseUrl = " http://127.0.0.1:9/ ";
  loaded.settings.wrenko.model = " m1 ";
  auto app = std::make_shared<quelt_lib::AppState>(std::move(loaded));

  auto config = std::async(std::launch::async, [&] { return eng::agy_headless_config(*app); });
  for (int i = 0; i < 200 && !fs::exists(entered); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(entered)) << "the locator asked which";
  // The lock is tried on its own thread, so a lock that is still held shows up as a timeout and
  // not as a test that hangs.
  auto reader = std::async(std::launch::async, [&] {
    std::lock_guard lock(app->config.mu);
    return true;
  });
  // Five seconds is shorter than the ten the script can last, so a lock held across the lookup
  // would be noticed.
  const bool free = reader.wait_for(5s) == std::future_status::ready;
  // Releases the script before the result is checked, so that the locator can finish whether or
  // not the check holds.
  std::ofstream(released.string()) << "";
  EXPECT_TRUE(free);
  const eng::AgyHeadlessConfig got = config.get();
  // The address loses its spaces and its trailing slash, while the model is passed on as typed.
  // Trimming the model is left to pick_gateway_model, which reports " zzz " as "zzz" above.
  EXPECT_EQ(got.gatewayBaseUrl, "http://127.0.0.1:9");
  EXPECT_EQ(got.gatewayModel, " m1 ");
}

}  // namespace
}  // namespace quelt_test
