// The optional evaluation sidecar: a Python script, evolution-engine/runner.py in the app's data
// folder, that scores an L2 job in place of the built-in evaluator. How Python, the optional tools and the script are found,
// the job file written for it, the run under a time limit and the result file it must leave.
// Every failure here only sends the evaluation back to the built-in evaluator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::evolution::sidecar {

// The built-in evaluator: its name in replies, and the word for it in sentences.
inline constexpr const char* kBuiltinEngineName = "core-deterministic-eval";
inline constexpr const char* kBuiltinEngineWord = "core";
inline constexpr const char* kSidecarFolder = "evolution-engine";
inline constexpr const char* kSidecarScript = "runner.py";

struct SidecarStatus {
  bool pythonAvailable = false;
  std::string pythonPath;
  std::optional<std::string> pythonVersion;
  bool gepaAvailable = false;
  bool promptfooAvailable = false;
  bool sidecarScriptReady = false;
  bool fallbackReady = true;
  std::string detail;
};
core::json::ordered_json sidecar_status_json(const SidecarStatus& status);

struct EvalCase {
  std::string id;
  std::string title;
  std::vector<std::string> requiredKeywords;
  std::vector<std::string> forbiddenKeywords;
};
// Strict: `id`, `title` and `requiredKeywords` required, other keys skipped (throws ReadError).
EvalCase read_eval_case(const core::json::Value& v);

struct CaseDiff {
  std::string id;
  std::string title;
  bool oldPassed = false;
  bool newPassed = false;
  std::string note;
};
core::json::ordered_json case_diff_json(const CaseDiff& diff);

struct SidecarJob {
  std::string jobId;
  std::string targetAsset;
  std::string baselineContent;
  std::string candidateContent;
  uint32_t maxMetricCalls = 0;
  std::vector<EvalCase> cases;
};

struct SidecarResult {
  std::string engineUsed;
  double oldScorePct = 0;
  double newScorePct = 0;
  uint32_t metricCallsUsed = 0;
  std::vector<CaseDiff> caseDiffs;
};

// app_data_dir()/evolution-engine/runner.py when anything is there, else nothing.
std::optional<std::filesystem::path> locate_sidecar_script();

// Up to four short processes: python3 (else python) --version, the gepa import, promptfoo.
SidecarStatus probe_python_sidecar();

// Pretty-printed job.json.
std::string sidecar_job_json(const SidecarJob& job);

// `<python> <script> --job <job> --out <result>`, killed at `limitSecs`; the result file decoded
// strictly, or the reason the run is not to be used.
core::Result<SidecarResult> run_l2_sidecar(const std::string& python, const std::filesystem::path& script,
                                           const std::filesystem::path& jobPath,
                                           const std::filesystem::path& resultPath, uint64_t limitSecs);

}  // namespace quelt_lib::evolution::sidecar
