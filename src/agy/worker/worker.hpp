// The Codex and Claude Code workers: one headless run of the CLI in a worktree, its task text on
// standard input, its final answer read back from a file under a fixed cap. The delivery runner
// calls them as implementers, the independent review calls Claude Code read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "agy/worker/headless.hpp"

namespace quelt_lib::runtime::worker {

inline constexpr std::chrono::seconds kImplementerTimeLimit{1200};
inline constexpr size_t kAnswerLimit = 524288;

inline constexpr const char* kWorkerCanceled = "任务已取消";
inline constexpr const char* kCodexUnavailable = "Codex 可执行文件不可用：";
inline constexpr const char* kCodexLogFailed = "无法创建 Codex 日志：";
inline constexpr const char* kCodexLogDupFailed = "无法复用 Codex 日志：";
inline constexpr const char* kSchemaWriteFailed = "无法写入结构定义：";
inline constexpr const char* kCodexModelInvalid = "Codex 模型名称无效";
inline constexpr const char* kCodexStartFailed = "无法启动 Codex 任务：";
inline constexpr const char* kCodexStatusFailed = "读取 Codex 进程状态失败：";
inline constexpr const char* kCodexExitCode = "Codex 退出码 ";
inline constexpr const char* kCodexTimedOut = "Codex 执行超时，已强制清理进程树";
inline constexpr const char* kCodexAnswerTooLong = "Codex 输出超过 512KB 上限";
inline constexpr const char* kClaudeUnavailable = "Claude Code 可执行文件不可用：";
inline constexpr const char* kClaudeOutputFailed = "无法创建 Claude 输出文件：";
inline constexpr const char* kClaudeLogFailed = "无法创建 Claude 日志文件：";
inline constexpr const char* kClaudeModelInvalid = "Claude Code 模型名称无效";
inline constexpr const char* kClaudeStartFailed = "无法启动 Claude Code 任务：";
inline constexpr const char* kClaudeStatusFailed = "读取 Claude Code 进程状态失败：";
inline constexpr const char* kClaudeExitCode = "Claude Code 退出码 ";
inline constexpr const char* kClaudeTimedOut = "Claude Code 执行超时，已强制清理进程树";
inline constexpr const char* kClaudeAnswerTooLong = "Claude Code 输出超过 512KB 上限";

enum class WorkerEngine { Codex, Claude };

struct WorkerSpec {
  std::filesystem::path cwd;
  std::string prompt;
  std::optional<std::string> model;
  std::chrono::nanoseconds time_limit = kImplementerTimeLimit;
  std::optional<core::json::ordered_json> schema;
  bool read_only = false;
};

struct WorkerEvent {
  std::string message;
  std::string stage;  // "started" or "finished"
  uint64_t elapsed_ms = 0;
  bool read_only = false;
  WorkerEngine engine = WorkerEngine::Codex;
};

struct WorkerOutput {
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  uint64_t duration_ms = 0;
  std::string text;
  std::vector<WorkerEvent> events;
  std::optional<core::json::Value> report;
  WorkerEngine engine = WorkerEngine::Codex;
};

// Blocking, on the caller's thread; the cancel flag is read before every 120 ms poll.
core::Result<WorkerOutput> run_codex_worker(const WorkerSpec& spec, const std::filesystem::path& executable,
                                            const CancelFlag& cancel);
core::Result<WorkerOutput> run_claude_worker(const WorkerSpec& spec, const std::filesystem::path& executable,
                                             const CancelFlag& cancel);

// structured_output when present and not null; else `result` parsed as JSON when it is a string
// that parses; else the whole answer when it has a `summary`; none for a non-object answer.
std::optional<core::json::Value> extract_claude_report(const core::json::Value& answer);

}  // namespace quelt_lib::runtime::worker
