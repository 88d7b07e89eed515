// The independent review: a second agent CLI that may only read judges a worktree's change and
// answers with a report whose every finding is checked against the worktree (a file git lists,
// the quoted lines verbatim at the stated line) before the report counts. Engineering mode and
// delivery reach it through the acceptance runner.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/checks.hpp"
#include "engineering/common/messages.hpp"
#include "engineering/engineering.hpp"

namespace quelt_lib::engineering::codex_review {

inline constexpr const char* kReviewCanceled = "评审已取消";
inline constexpr const char* kPathNotUtf8 = "path contains invalid UTF-8 characters";
inline constexpr const char* kReportInvalid = "评审报告格式无效：";
inline constexpr const char* kReportIncomplete = "评审报告缺少摘要或发现数量超过 50 项";
inline constexpr const char* kInvalidFindingPath = "无效评审路径 ";
inline constexpr const char* kQuoteOutsideWorktree = "引用在工作树外";
inline constexpr const char* kQuotePathNotUtf8 = "引用路径不是 UTF-8";
inline constexpr const char* kInvalidQuote = "无效评审引用 ";
inline constexpr const char* kQuoteUnreadable = "无法读取文本引用或评审报告：";
inline constexpr const char* kQuotedFileTooLarge = "文本超过验证大小上限";
inline constexpr const char* kQuoteDiffers = "评审引文与当前内容不符 ";

inline constexpr const char* kCodexReviewFailed = "Codex 独立只读评审失败：";
inline constexpr const char* kCodexReviewSchemaFailed = "无法写入评审结构定义：";
inline constexpr const char* kCodexReviewLogFailed = "无法创建评审日志：";
inline constexpr const char* kCodexReviewLogDupFailed = "无法复用评审日志：";
inline constexpr const char* kReviewModelInvalid = "审核模型名称无效";
inline constexpr const char* kCodexReviewStartFailed = "无法启动 Codex 只读评审：";
inline constexpr const char* kCodexReviewStatusFailed = "读取 Codex 评审进程状态失败：";
inline constexpr const char* kCodexReviewTimedOut = "Codex 只读评审超时，已强制停止进程树";
inline constexpr const char* kCodexReviewExitCode = "Codex 评审退出码 ";
inline constexpr const char* kCodexReviewNoOutput = "Codex 未写出评审结果文件：";
inline constexpr const char* kCodexReviewTooLong = "Codex 评审结果超过 256KB 上限";
inline constexpr const char* kCodexReviewEmpty = "Codex 只读评审返回空内容";
inline constexpr const char* kCodexReviewNotJson = "Codex 评审结果不是合法 JSON：";
inline constexpr const char* kClaudePathUnavailable = "指定的 Claude Code 路径不可用：";
inline constexpr const char* kClaudeReviewFailed = "Claude Code 独立只读评审失败：";
inline constexpr const char* kClaudeReviewNoReport = "Claude Code 独立评审没有返回结构化 JSON 报告";
inline constexpr const char* kAgyReviewNoEnvironment = "评审缺少 agy 运行环境";
inline constexpr const char* kAgyReviewFailed = "独立评审模型执行失败：";
inline constexpr const char* kAgyReviewNoReport = "独立评审没有返回结构化报告";

inline constexpr std::chrono::seconds kCodexReviewTimeLimit{900};
inline constexpr std::chrono::seconds kClaudeReviewTimeLimit{1200};
inline constexpr size_t kCodexReviewLimit = 262144;
inline constexpr size_t kMaxFindings = 50;
inline constexpr size_t kMaxQuoteBytes = 8192;
inline constexpr size_t kQuotedFileLimit = 4194304;
inline constexpr size_t kMaxChangedPaths = 500;
inline constexpr size_t kPlanChars = 12000;
inline constexpr size_t kChangeListChars = 6000;

core::json::ordered_json review_schema();

// Uncommitted changes (staged, unstaged, untracked and not ignored), in byte order, the first 500.
core::Result<std::vector<std::string>> review_change_list(const std::filesystem::path& worktree);

// The same prompt for every engine; only the blocking rule depends on `backgroundDelivery`.
core::Result<std::string> review_prompt(const std::filesystem::path& worktree, const std::string& plan,
                                        const std::vector<std::string>& changes, bool backgroundDelivery);

// Reads the report and checks every finding against the worktree; one bad finding rejects it.
core::Result<CheckOutcome> parse_review_report(const std::filesystem::path& worktree, const core::json::Value& report);

// severity, title, explanation, path, line, quote, in that order.
std::string write_finding_json(const Finding& finding);
core::json::ordered_json finding_json(const Finding& finding);

core::Result<std::filesystem::path> resolve_claude_path(const std::optional<std::string>& path);

// Codex's run alone, with its time limit as a parameter (tests shorten it).
core::Result<CheckOutcome> run_codex_review(const std::filesystem::path& reviewDir, const CheckRequest& request,
                                            const std::string& prompt, const core::json::ordered_json& schema,
                                            std::chrono::nanoseconds limit = kCodexReviewTimeLimit);

// Blocking. Canceled when an engine stops while the cancel flag is set; every other end an error.
core::Result<CheckOutcome> run_independent_review(const std::filesystem::path& reviewDir, const CheckRequest& request);

// Makes this the acceptance runner's reviewer.
void install_independent_review();

}  // namespace quelt_lib::engineering::codex_review
