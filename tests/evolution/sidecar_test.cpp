// The evaluation sidecar with stand-ins on the search path: the probe, where the script is looked
// for, the run under its time limit, the result file, and the evaluation falling back to the
// built-in evaluator with its work folder removed every time.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "core/json.hpp"
#include "evolution/l2_evaluate.hpp"
#include "evolution/sidecar/sidecar.hpp"
#include "evolution_fixture.hpp"

namespace quelt_test {
namespace {

namespace evo = quelt_lib::evolution;
namespace sc = quelt_lib::evolution::sidecar;
namespace fs = std::filesystem;
namespace json = quelt_lib::core::json;

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// A python stand-in that answers its version query as told, imports gepa when told, and runs any
// script it is given with the shell (the tests' runner.py files are shell scripts).
std::string python_standin(const std::string& versionLine, int versionExit, bool gepa) {
  // The fixture narrows PATH to its own folder, so the last line puts /usr/bin:/bin back for the
  // script; without it cat, head or sleep would not be found. The exec keeps the process id, so
  // the process that was started is the one that runs the script. A versionLine of "true" gives an
  // interpreter that prints nothing.
  return "if [ \"$1\" = --version ]; then " + versionLine + "; exit " + std::to_string(versionExit) +
         "; fi\n"
         "if [ \"$1\" = -c ]; then exit " +
         (gepa ? "0" : "1") + "; fi\nPATH=/usr/bin:/bin exec /bin/sh \"$@\"\n";
}

// Enters a folder for one scope. Scopes nest, each returning to the folder it found, which must
// still exist by then: an exception from current_path inside the destructor would end the program.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Members are public because the case tables hold lambdas that set up the fixture from outside the
// class.
class Sidecar : public EvolutionProjectTest {
 public:
  // PATH holds nothing but bin, so a Python installed on the machine is never found. The comma
  // expression creates work before cwd enters it.
  Sidecar() : path("PATH", bin.string()), cwd((fs::create_directories(work), work)) {
    fs::create_directories(bin);
  }
  void python3(const std::string& versionLine, int versionExit = 0, bool gepa = false) {
    write_script(bin / "python3", python_standin(versionLine, versionExit, gepa));
  }
  void runner(const std::string& body) { write_script(ours, body); }
  std::vector<std::string> leftover_work_folders() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a runtime folder that does not exist gives an empty range and therefore
    // an empty list, not an exception.
    for (const auto& e : fs::directory_iterator(home.runtime_dir() / "quelt", ec)) {
      if (e.path().filename().string().starts_with("quelt-l2-sidecar-")) out.push_back(e.path().string());
    }
    return out;
  }
  // The paths have to be declared above path and cwd, whose initialisers use them. On the way out
  // cwd goes first and then path, both before the base class and its home.
  fs::path bin = home.root() / "bin";
  fs::path work = home.root() / "work";
  fs::path ours = home.data_home() / "quelt" / "evolution-engine" / "runner.py";
  ScopedEnv path;
  ScopedCwd cwd;
};

// Comparing the compact text checks the key order and the nulls along with the values.
std::string status_text(const sc::SidecarStatus& s) {
  return json::to_compact(sc::sidecar_status_json(s));
}

TEST_F(Sidecar, TheProbeReportsWhatAnswered) {
  const std::string base = "{\"pythonAvailable\":";
  struct Case {
    std::string name;
    std::function<void(Sidecar&)> setup;
    std::string expected;
  };
  // Shared by the rows where no interpreter counts: with Python missing, the version is null, and
  // gepa and promptfoo are both reported as absent.
  const std::string noPython =
      "false,\"pythonPath\":\"\",\"pythonVersion\":null,\"gepaAvailable\":false,\"promptfooAvailable\":false,";
  // Each expected text continues base, starting at the value of pythonAvailable. The version is
  // the first line of the answer, whether it came on stdout or stderr. An interpreter that exits
  // with 0 but prints nothing is treated as missing.
  const std::vector<Case> cases = {
      {"nothing", [](Sidecar&) {},
       noPython + "\"sidecarScriptReady\":false,\"fallbackReady\":true,\"detail\":\"未检测到 Python 环境；客户端核心功能、L1 "
                  "原生 RSI 与内置脱敏回归评测均 100% 正常运行。\"}"},
      {"script without python", [](Sidecar& t) { t.runner("exit 0\n"); },
       noPython + "\"sidecarScriptReady\":true,\"fallbackReady\":true,\"detail\":\"未检测到 Python 环境；客户端核心功能、L1 "
                  "原生 RSI 与内置脱敏回归评测均 100% 正常运行。\"}"},
      {"version on stderr, several lines", [](Sidecar& t) { t.python3("printf 'Python 3.9.2\\nmore\\n' >&2"); },
       "true,\"pythonPath\":\"python3\",\"pythonVersion\":\"Python 3.9.2\",\"gepaAvailable\":false,"
       "\"promptfooAvailable\":false,\"sidecarScriptReady\":false,\"fallbackReady\":true,\"detail\":\"已检测到 "
       "Python，当前使用内置 core 确定性回归评测（零外部依赖）。\"}"},
      {"python3 fails, python answers",
       [](Sidecar& t) {
         // python3 prints a version but exits with 1, so its answer is dropped and python is tried
         // next.
         t.python3("echo 'Python 3.12'", 1);
         // Version 2.7 is reported as available: the probe passes the version on and sets no
         // minimum.
         write_script(t.bin / "python", python_standin("echo 'Python 2.7'", 0, true));
         write_script(t.bin / "promptfoo", "exit 0\n");
         t.runner("exit 0\n");
       },
       "true,\"pythonPath\":\"python\",\"pythonVersion\":\"Python 2.7\",\"gepaAvailable\":true,"
       "\"promptfooAvailable\":true,\"sidecarScriptReady\":true,\"fallbackReady\":true,\"detail\":\"已检测到 Python 与 "
       "GEPA，可执行 L2 深度侧车进化。\"}"},
      {"script, no gepa",
       [](Sidecar& t) {
         t.python3("echo 'Python 3.11'");
         t.runner("exit 0\n");
       },
       "true,\"pythonPath\":\"python3\",\"pythonVersion\":\"Python 3.11\",\"gepaAvailable\":false,"
       "\"promptfooAvailable\":false,\"sidecarScriptReady\":true,\"fallbackReady\":true,\"detail\":\"已检测到 Python "
       "与本地 Sidecar 脚本（未安装可选 GEPA 包，自动使用侧车确定性多轮回归评测）。\"}"},
      {"silent interpreter", [](Sidecar& t) { t.python3("true"); }, noPython + "\"sidecarScriptReady\":false,"
       "\"fallbackReady\":true,\"detail\":\"未检测到 Python 环境；客户端核心功能、L1 原生 RSI 与内置脱敏回归评测均 100% "
       "正常运行。\"}"},
  };
  for (const Case& c : cases) {
    // Each row starts from an empty bin and no script. Otherwise the python3 of an earlier row
    // would answer for a later one. PATH stays valid because the folder is made again under the
    // same name.
    fs::remove_all(bin);
    fs::create_directories(bin);
    fs::remove_all(ours.parent_path());
    c.setup(*this);
    EXPECT_EQ(status_text(sc::probe_python_sidecar()), base + c.expected) << c.name;
  }
}

TEST_F(Sidecar, OnlyTheScriptInTheAppsDataFolderRuns) {
  // A window started from a folder holding a cloned repository must not run that repository's
  // script: not from the working folder, its parent, or beside it.
  python3("echo 'Python 3.11'");
  const fs::path marker = home.root() / "planted-ran";
  // Any planted script that runs leaves the marker file behind, so its absence shows that neither
  // ran.
  const std::string planted = "touch '" + marker.string() + "'\nexit 0\n";
  fs::create_directories(work / "sub");
  write_script(work / "evolution-engine/runner.py", planted);
  write_script(work / "sub/evolution-engine/runner.py", planted);
  // Started from work, the planted script lies in the working folder; started from work/sub, one
  // lies there and another in the parent.
  for (const fs::path& from : {work, work / "sub"}) {
    ScopedCwd in(from);
    EXPECT_EQ(sc::locate_sidecar_script(), std::nullopt) << from;
    EXPECT_FALSE(sc::probe_python_sidecar().sidecarScriptReady) << from;
    evo::L2JobRequest r = evo::read_l2_job_request(
        *json::parse("{\"targetAsset\":\"./.quelt/rules/rsi-learned.md\",\"candidateContent\":\"范围\",\"timeoutSecs\":5}"));
    auto reply = evo::evolution_l2_evaluate(*state, project.string(), r);
    ASSERT_TRUE(reply.ok()) << reply.error();
    // Python answers here, so only the missing script sends the evaluation to the built-in
    // evaluator.
    EXPECT_EQ((*reply)["engineUsed"], "core-deterministic-eval") << from;
    EXPECT_FALSE(fs::exists(marker)) << from;
  }
  runner("exit 0\n");
  // The working folder is work again and the planted scripts are still there, yet the one in the
  // data folder is found.
  EXPECT_EQ(sc::locate_sidecar_script(), ours);
}

TEST_F(Sidecar, RunsAreTakenOnlyFromAStrictResultFile) {
  const std::string good =
      "{\"engineUsed\":\"side\",\"oldScorePct\":12.5,\"newScorePct\":50,\"metricCallsUsed\":3,\"log\":\"x\","
      "\"caseDiffs\":[{\"id\":\"a\",\"title\":\"A\",\"oldPassed\":false,\"newPassed\":true,\"note\":\"n\"}]}";
  // The script receives the job file as its second argument and the result file as its fourth.
  // Quoting EOF stops the shell from expanding anything inside the JSON.
  const auto writes = [](const std::string& json) { return "cat > \"$4\" <<'EOF'\n" + json + "\nEOF\n"; };
  struct Case {
    std::string name, script, expected;
  };
  // A good run is summed up as engine, old score, new score, calls and number of case diffs, so
  // "side 12.5 50 3 1" has one diff. Unknown keys are ignored, and an array is read by field
  // position. The failing script writes 300 zeros to stderr and the message keeps 200. The row
  // with 1 MiB on both streams would hang if either pipe were left unread until the script ended.
  const std::vector<Case> cases = {
      {"good, with an extra key", writes(good), "side 12.5 50 3 1"},
      {"as an array", writes("[\"arr\",1,2,3,[]]"), "arr 1 2 3 0"},
      {"failing", "printf '%0300d' 0 >&2; exit 3\n", "L2 Sidecar 退出码 3：" + std::string(200, '0')},
      {"no result", "exit 0\n", "未读取到 Sidecar 结果文件：No such file or directory (os error 2)"},
      {"key missing", writes("{\"engineUsed\":\"s\",\"oldScorePct\":1,\"newScorePct\":2,\"metricCallsUsed\":3}"),
       "Sidecar 结果 JSON 无效：missing field `caseDiffs`"},
      {"note missing",
       writes("{\"engineUsed\":\"s\",\"oldScorePct\":1,\"newScorePct\":2,\"metricCallsUsed\":3,\"caseDiffs\":"
              "[{\"id\":\"a\",\"title\":\"A\",\"oldPassed\":true,\"newPassed\":true}]}"),
       "Sidecar 结果 JSON 无效：missing field `note`"},
      {"negative count",
       writes("{\"engineUsed\":\"s\",\"oldScorePct\":1,\"newScorePct\":2,\"metricCallsUsed\":-1,\"caseDiffs\":[]}"),
       "Sidecar 结果 JSON 无效：invalid value: integer `-1`, expected u32"},
      {"trailing text", writes(good + " x"), "Sidecar 结果 JSON 无效：trailing characters"},
      {"1 MiB of output then a result", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2\n" + writes(good),
       "side 12.5 50 3 1"},
      {"environment", "[ \"$PROMPTFOO_DISABLE_TELEMETRY$PYTHONDONTWRITEBYTECODE\" = 11 ] || exit 9\n" + writes(good),
       "side 12.5 50 3 1"},
  };
  python3("echo 'Python 3.11'");
  for (const Case& c : cases) {
    const fs::path script = work / "case.py";
    write_script(script, c.script);
    // The result path is shared by all rows. Without this, the "no result" row would read the file
    // of the row before it.
    fs::remove(work / "result.json");
    auto run = sc::run_l2_sidecar("python3", script, work / "job.json", work / "result.json", 5);
    std::string got;
    if (run) {
      std::ostringstream s;
      s << run->engineUsed << " " << run->oldScorePct << " " << run->newScorePct << " " << run->metricCallsUsed << " "
        << run->caseDiffs.size();
      got = s.str();
    } else {
      got = run.error();
    }
    // The decoder's messages carry the position that failed.
    EXPECT_TRUE(got == c.expected || got.starts_with(c.expected + " at line ")) << c.name << ": " << got;
  }
  EXPECT_TRUE(sc::run_l2_sidecar("no-such-python", work / "case.py", work / "j", work / "r", 5)
                  .error()
                  .starts_with("启动 Python Sidecar 失败："));
}

TEST_F(Sidecar, ASleepingSidecarIsKilledAtItsLimit) {
  python3("echo 'Python 3.11'");
  // The shell writes its own id and then becomes sleep through exec, so the recorded id is that of
  // the sleeping process itself.
  write_script(work / "slow.py", "echo $$ > \"$4.pid\"; exec sleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  auto run = sc::run_l2_sidecar("python3", work / "slow.py", work / "job.json", work / "result.json", 5);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.error(), "L2 Sidecar 评测超时，已强制终止进程。");
  EXPECT_GE(took, std::chrono::seconds(5));
  // The upper bound leaves room for a slow machine but stays well under the 30 seconds of the
  // sleep, so waiting for its natural end would fail the test.
  EXPECT_LT(took, std::chrono::seconds(15));
  std::ifstream pidFile(work / "result.json.pid");
  pid_t pid = 0;
  pidFile >> pid;
  // Guards the call below: kill with id 0 addresses the test's own process group and would
  // succeed.
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still exists, so this also needs it to be reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the sidecar outlived its limit";
}

TEST_F(Sidecar, TheEvaluationUsesTheSidecarOrFallsBackAndAlwaysRemovesItsFolder) {
  python3("echo 'Python 3.11'");
  const std::string request =
      "{\"targetAsset\":\"./.quelt/rules/rsi-learned.md\",\"candidateContent\":\"范围\",\"timeoutSecs\":1}";
  const auto evaluate = [&]() -> json::ordered_json {
    evo::L2JobRequest r = evo::read_l2_job_request(*json::parse(request));
    auto reply = evo::evolution_l2_evaluate(*state, project.string(), r);
    EXPECT_TRUE(reply.ok()) << reply.error();
    return reply ? *reply : json::ordered_json();
  };
  // The runner checks the job it was handed and keeps a copy for the test.
  runner("cp \"$2\" \"" + (work / "seen-job.json").string() +
         "\"\ncat > \"$4\" <<'EOF'\n{\"engineUsed\":\"side-engine\",\"oldScorePct\":10,\"newScorePct\":90,"
         "\"metricCallsUsed\":99,\"caseDiffs\":[]}\nEOF\n");
  const json::ordered_json viaSidecar = evaluate();
  EXPECT_EQ(viaSidecar["engineUsed"], "side-engine");
  // 99 calls against a budget of 20: the sidecar's result is kept and reported, but the gate
  // refuses it. Going over budget does not lead to the fallback.
  EXPECT_EQ(viaSidecar["budgetRespected"], false);
  EXPECT_EQ(viaSidecar["gateReason"], "评估次数（99）超出预算上限（20），禁止晋级。");
  EXPECT_EQ(json::to_compact(viaSidecar["scoreDeltaPct"]), "80.0");
  std::ifstream seen(work / "seen-job.json");
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string job((std::istreambuf_iterator<char>(seen)), {});
  // The job id matches the one in the reply, the leading "./" is gone from the target, and the
  // limit is 20 although the request names none.
  EXPECT_TRUE(job.starts_with("{\n  \"jobId\": \"" + std::string(viaSidecar["jobId"]) +
                              "\",\n  \"targetAsset\": \".quelt/rules/rsi-learned.md\",\n  \"baselineContent\": \"\","
                              "\n  \"candidateContent\": \"范围\",\n  \"maxMetricCalls\": 20,\n  \"cases\": [\n    {\n"
                              "      \"id\": \"case-scope\","))
      << job;
  EXPECT_TRUE(leftover_work_folders().empty());

  // A sidecar that leaves a background process holding its output still counts with its result.
  runner("sleep 30 &\necho $! > '" + (work / "background.pid").string() +
         "'\ncat > \"$4\" <<'EOF'\n{\"engineUsed\":\"side-engine\",\"oldScorePct\":10,\"newScorePct\":90,"
         "\"metricCallsUsed\":4,\"caseDiffs\":[]}\nEOF\n");
  // The background sleep inherits the output pipes and keeps them open for 30 seconds. Waiting for
  // them to close would run into the time limit, so the end of the runner itself has to count.
  EXPECT_EQ(evaluate()["engineUsed"], "side-engine");
  pid_t background = 0;
  std::ifstream(work / "background.pid") >> background;
  // Ends the stray process with the test. Ids 0 and 1 are left out because they mean the own
  // process group and the system's first process.
  if (background > 1) ::kill(background, SIGKILL);
  EXPECT_TRUE(leftover_work_folders().empty());

  // The three ways to fail: a bad exit code, a clean exit without a result file, and a run past
  // the time limit.
  for (const std::string& failing : {std::string("exit 2\n"), std::string("exit 0\n"), std::string("sleep 30\n")}) {
    runner(failing);
    const json::ordered_json fallback = evaluate();
    EXPECT_EQ(fallback["engineUsed"], "core-deterministic-eval") << failing;
    EXPECT_EQ(fallback["metricCallsUsed"], 8);
    EXPECT_TRUE(leftover_work_folders().empty()) << failing;
  }
}

}  // namespace
}  // namespace quelt_test
