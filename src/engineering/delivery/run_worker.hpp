// The implementer step of a delivery run: the engine the request names (agy, Codex or Claude
// Code) runs the prompt in the task worktree with the report schema, and its delivery report is
// checked against the task's acceptance items. Lives here, not in runtime, so that the runtime
// workers never reach back into engineering.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "engineering/agy_headless/config.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/records.hpp"
#include "agy/worker/report.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr const char* kAgyChangedNothing = "实现没有产生改动。";

struct ImplementRequest {
  AgyHeadlessConfig agy;
  const Record* record = nullptr;  // goal, acceptance, codingEngine, sessionModel
  std::filesystem::path worktree;
  std::string prompt;
  CancelFlag cancel;
  std::optional<std::string> codexPath;  // none: found as the engine settings find it
  std::optional<std::string> model;      // none: the engine's default
};

// Blocking, on the run's own thread.
core::Result<runtime::worker::ReportCheck> run_worker(const ImplementRequest& request);

}  // namespace quelt_lib::engineering::delivery
