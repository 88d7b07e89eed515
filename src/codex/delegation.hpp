// agy delegation drafts: the stage-6 prompt that a terminal's user checks and sends, with the two
// in-memory reservations that keep one draft per terminal and one delegation per task.
#pragma once

#include <string>

#include "codex/codex_runs.hpp"
#include "core/result.hpp"

namespace quelt_lib::codex {

inline constexpr const char* kConfirmFirst = "请先确认本次实现者和阶段 5 已批准任务";
inline constexpr const char* kTaskBookMissingOrTooLong = "请填写已批准的任务书与验收口径（合计最多 128 KiB）";
inline constexpr const char* kProjectNotFound = "无法定位项目目录：";
inline constexpr const char* kProjectNotFolder = "项目路径不是目录";
inline constexpr const char* kDraftOpen = "请先提交或撤回此会话的 agy 草稿";
inline constexpr const char* kTaskTaken = "此项目的同一任务已有 agy 草稿、正在执行或已交付，请核对原会话";
inline constexpr const char* kDraftGone = "当前会话的 agy 委派草稿已提交、已撤回或已更换";
inline constexpr size_t kMaxDelegationBytes = 131072;

struct CodingTask {
  std::string projectPath;
  bool confirmed = false;
  std::string sourcePath;
  std::string acceptance;
  std::string task;
};

struct PreparedDraft {
  std::string id;
  std::string text;
};

// The task text as a key compares it.
std::string normalize_task_text(std::string_view task);

core::Result<PreparedDraft> prepare_agy_delegation(CodexRuns& runs, const std::string& tabId, const CodingTask& task);
// Submitted keeps the task reserved; withdrawn frees it.
core::Status finish_delegation_draft(CodexRuns& runs, const std::string& tabId, const std::string& draftId,
                                     bool submitted);

void install_codex_commands();

}  // namespace quelt_lib::codex
