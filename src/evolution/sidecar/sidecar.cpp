/*
 * Finds out whether an external Python evaluator can be used, and runs it on one job.
 * probe_python_sidecar gathers the availability flags and a sentence for the user;
 * sidecar_job_json produces the text of the job file, and run_l2_sidecar starts the script on that
 * file and decodes what it leaves behind. The job file is not written here, so it has to exist
 * before the run. The two sides talk through files: stdout is not read for the result, and stderr
 * serves only to explain a failed exit.
 */
#include "evolution/sidecar/sidecar.hpp"

#include <chrono>
#include <system_error>

#include "core/fs.hpp"
#include "core/json_fields.hpp"
#include "core/lines.hpp"
#include "core/process.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"

namespace quelt_lib::evolution::sidecar {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

constexpr const char* kNoPython =
    "未检测到 Python 环境；客户端核心功能、L1 原生 RSI 与内置脱敏回归评测均 100% 正常运行。";
constexpr const char* kPythonWithGepa = "已检测到 Python 与 GEPA，可执行 L2 深度侧车进化。";
constexpr const char* kPythonWithScript =
    "已检测到 Python 与本地 Sidecar 脚本（未安装可选 GEPA 包，自动使用侧车确定性多轮回归评测）。";
constexpr const char* kStartFailed = "启动 Python Sidecar 失败：";
constexpr const char* kTimedOut = "L2 Sidecar 评测超时，已强制终止进程。";
constexpr const char* kResultUnread = "未读取到 Sidecar 结果文件：";
constexpr const char* kResultInvalid = "Sidecar 结果 JSON 无效：";

// A probe that hangs (a broken interpreter, a tool waiting on the network) must not hold the page.
constexpr std::chrono::seconds kProbeLimit{10};
// 65,536 for each stream of a probe, whose answer is a version line or just an exit code.
constexpr size_t kProbeOutputLimit = 64 << 10;
constexpr size_t kSidecarOutputLimit = 1 << 20;
constexpr size_t kResultFileLimit = 16 << 20;
constexpr size_t kStderrShownChars = 200;

// Hands back the raw outcome without judging it. Callers have to test for a failed start first,
// then for the timeout, then for the exit status.
core::Result<core::ProcessResult> run_probe(std::vector<std::string> argv) {
  core::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdout_limit = kProbeOutputLimit;
  spec.stderr_limit = kProbeOutputLimit;
  spec.timeout = kProbeLimit;
  return core::run_process(spec);
}

bool exits_zero(std::vector<std::string> argv) {
  core::Result<core::ProcessResult> r = run_probe(std::move(argv));
  return r && !r->timed_out && r->status.success();
}

// The first line of the trimmed answer on stdout, else on stderr; nullopt when it did not answer.
std::optional<std::string> version_answer(const std::string& command) {
  core::Result<core::ProcessResult> r = run_probe({command, "--version"});
  if (!r || r->timed_out || !r->status.success()) return std::nullopt;
  const std::string out = core::text::from_utf8_lossy(r->stdout_bytes);
  const std::string err = core::text::from_utf8_lossy(r->stderr_bytes);
  // Python 2 prints its version on stderr, so an empty stdout is not yet a failure. The view
  // points into out or err, which both have to outlive it; the return copies the line.
  const std::string_view shown = core::text::trim(out).empty() ? core::text::trim(err) : core::text::trim(out);
  if (shown.empty()) return std::nullopt;
  return std::string(core::text::first_line(shown));
}

constexpr json::Presence kRequired = json::Presence::Required;

// One table serves both directions: read_result decodes the script's answer with it and
// case_diff_json writes replies with it, so renaming a key changes both formats at once.
const json::Record<CaseDiff> kCaseDiff{"struct CaseDiff",
                                       {
                                           json::field<&CaseDiff::id>("id", kRequired),
                                           json::field<&CaseDiff::title>("title", kRequired),
                                           json::field<&CaseDiff::oldPassed>("oldPassed", kRequired),
                                           json::field<&CaseDiff::newPassed>("newPassed", kRequired),
                                           json::field<&CaseDiff::note>("note", kRequired),
                                       }};

// Also used both ways, for reading cases and for writing them into the job file. The forbidden
// keywords are the one field not marked as required.
const json::Record<EvalCase> kEvalCase{"struct EvalCase",
                                       {
                                           json::field<&EvalCase::id>("id", kRequired),
                                           json::field<&EvalCase::title>("title", kRequired),
                                           json::field<&EvalCase::requiredKeywords>("requiredKeywords", kRequired),
                                           json::field<&EvalCase::forbiddenKeywords>("forbiddenKeywords"),
                                       }};

SidecarResult read_result(const json::Value& v) {
  SidecarResult result;
  // The names in the list and the tests in the callback have to be kept in step: a key listed
  // without a branch would be dropped silently. A value of the wrong type throws json::ReadError,
  // which run_l2_sidecar turns into a failure.
  json::read_record_or_sequence(
      v, "struct SidecarResultFile", {"engineUsed", "oldScorePct", "newScorePct", "metricCallsUsed", "caseDiffs"}, 5,
      false, [&](std::string_view key, const json::Value& value) {
        if (key == "engineUsed") result.engineUsed = json::read_string(value);
        if (key == "oldScorePct") result.oldScorePct = json::read_f64(value);
        if (key == "newScorePct") result.newScorePct = json::read_f64(value);
        if (key == "metricCallsUsed") result.metricCallsUsed = json::read_u32(value);
        if (key == "caseDiffs") {
          for (const json::Value& item : json::read_array(value)) result.caseDiffs.push_back(kCaseDiff.read(item));
        }
      });
  return result;
}

}  // namespace

json::ordered_json sidecar_status_json(const SidecarStatus& s) {
  json::ordered_json j;
  j["pythonAvailable"] = s.pythonAvailable;
  j["pythonPath"] = s.pythonPath;
  j["pythonVersion"] = json::or_null(s.pythonVersion);
  j["gepaAvailable"] = s.gepaAvailable;
  j["promptfooAvailable"] = s.promptfooAvailable;
  j["sidecarScriptReady"] = s.sidecarScriptReady;
  j["fallbackReady"] = s.fallbackReady;
  j["detail"] = s.detail;
  return j;
}

EvalCase read_eval_case(const json::Value& v) { return kEvalCase.read(v); }

json::ordered_json case_diff_json(const CaseDiff& d) { return kCaseDiff.write(d); }

std::optional<fs::path> locate_sidecar_script() {
  // Only the app's own folder: a script found from the working folder may belong to any checkout
  // that happens to lie there.
  const fs::path candidate = core::app_data_dir() / kSidecarFolder / kSidecarScript;
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling link or a folder of that name also counts
  // as present, and the problem shows only when Python is started on it. A path that cannot be
  // examined counts as absent.
  if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found && !ec) return candidate;
  return std::nullopt;
}

SidecarStatus probe_python_sidecar() {
  SidecarStatus status;
  // The first command that answers wins, and its bare name, not a resolved path, becomes
  // pythonPath. With ten seconds for each probe and at most four of them, the whole check can take
  // about 40 seconds.
  for (const char* command : {"python3", "python"}) {
    if (std::optional<std::string> version = version_answer(command)) {
      status.pythonAvailable = true;
      status.pythonPath = command;
      status.pythonVersion = std::move(version);
      break;
    }
  }
  // Looked up before the early return, so the script is reported correctly even without Python.
  // The gepa and promptfoo flags then stay false because they were not probed.
  status.sidecarScriptReady = locate_sidecar_script().has_value();
  if (!status.pythonAvailable) {
    status.detail = kNoPython;
    return status;
  }
  // Packages belong to one interpreter, so the import is tried with the command that was just
  // chosen.
  status.gepaAvailable = exits_zero({status.pythonPath, "-c", "import gepa"});
  status.promptfooAvailable = exits_zero({"promptfoo", "--version"});
  // A missing script outranks the packages: with gepa installed but no script, the sentence still
  // names the built-in evaluator. promptfoo has no influence on it.
  if (!status.sidecarScriptReady) {
    status.detail = std::string("已检测到 Python，当前使用内置 ") + kBuiltinEngineWord +
                    " 确定性回归评测（零外部依赖）。";
  } else if (status.gepaAvailable) {
    status.detail = kPythonWithGepa;
  } else {
    status.detail = kPythonWithScript;
  }
  return status;
}

std::string sidecar_job_json(const SidecarJob& job) {
  json::ordered_json j;
  j["jobId"] = job.jobId;
  j["targetAsset"] = job.targetAsset;
  j["baselineContent"] = job.baselineContent;
  j["candidateContent"] = job.candidateContent;
  j["maxMetricCalls"] = job.maxMetricCalls;
  j["cases"] = json::array_of(job.cases, [](const EvalCase& c) { return kEvalCase.write(c); });
  return json::to_pretty(j);
}

core::Result<SidecarResult> run_l2_sidecar(const std::string& python, const fs::path& script, const fs::path& jobPath,
                                           const fs::path& resultPath, uint64_t limitSecs) {
  core::ProcessSpec spec;
  spec.argv = {python, script.string(), "--job", jobPath.string(), "--out", resultPath.string()};
  spec.env_set = {{"PROMPTFOO_DISABLE_TELEMETRY", "1"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  spec.stdout_limit = kSidecarOutputLimit;
  spec.stderr_limit = kSidecarOutputLimit;
  spec.timeout = std::chrono::seconds(limitSecs);
  core::Result<core::ProcessResult> run = core::run_process(spec);
  if (!run) return core::fail(kStartFailed + run.error());
  // Tested before the exit status, because a killed process does not exit successfully either and
  // would be reported with an exit code instead of the timeout.
  if (run->timed_out) return core::fail(kTimedOut);
  if (!run->status.success()) {
    const std::string err = core::text::from_utf8_lossy(run->stderr_bytes);
    return core::fail("L2 Sidecar 退出码 " + run->status.code_text() + "：" +
                      std::string(core::text::take_chars(core::text::trim(err), kStderrShownChars)));
  }
  // Read only after a successful exit, so the output of a run that failed or was stopped is never
  // used, even if the file is there. The size limit is 16 << 20, or 16,777,216.
  core::BoundedRead read = core::read_regular_file(resultPath, kResultFileLimit);
  if (read.check != core::FileCheck::Ok) {
    const std::string why = read.check == core::FileCheck::OsError ? core::os_error_text(read.error)
                            : read.check == core::FileCheck::TooLarge ? "文件过大"
                                                                      : "不是普通文件";
    return core::fail(kResultUnread + why);
  }
  if (!core::text::is_valid_utf8(read.bytes)) return core::fail(std::string(kResultUnread) + core::text::kNotUtf8);
  core::Result<json::Value> value = json::parse(read.bytes);
  if (!value) return core::fail(kResultInvalid + value.error());
  // The decoder reports a wrong shape by throwing while callers expect a Result, so the exception
  // is converted here and gets the same prefix as a syntax error.
  try {
    return read_result(*value);
  } catch (const json::ReadError& e) {
    return core::fail(kResultInvalid + std::string(e.what()));
  }
}

}  // namespace quelt_lib::evolution::sidecar
