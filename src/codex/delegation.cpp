/*
 * Turns an approved task into the text of a draft prompt and keeps it reserved until the user
 * sends or withdraws it. prepare_agy_delegation checks the input, then enters the draft under its
 * tab and the task's key in CodexRuns, both under one lock. finish_delegation_draft removes the
 * draft and, when it was withdrawn, the key as well. The two command functions only carry
 * arguments and answers between the IPC call and these.
 */
#include "codex/delegation.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/lines.hpp"
#include "core/text.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_table.hpp"

namespace quelt_lib::codex {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

constexpr const char* kDraftOpening =
    "继续 /coding 阶段 6，由原会话按现有 /coding 审批与子代理流程安排一位 agy 隔离实现者。请先核对阶段 5 的批准记录，使用任务书限定的改动范围，等待交付后由原会话按验收口径检查。";

CodingTask read_coding_task(const json::Value& v) {
  json::RecordReader reader(v, "struct CodingTask");
  CodingTask task;
  // A new member needs its name here, in the handler and in the `require` list below.
  reader.each({"projectPath", "confirmed", "sourcePath", "acceptance", "task"},
              [&](std::string_view key, const json::Value& value) {
                if (key == "projectPath") task.projectPath = json::read_string(value);
                if (key == "confirmed") task.confirmed = json::read_bool(value);
                if (key == "sourcePath") task.sourcePath = json::read_string(value);
                if (key == "acceptance") task.acceptance = json::read_string(value);
                if (key == "task") task.task = json::read_string(value);
              });
  reader.require({"projectPath", "confirmed", "sourcePath", "acceptance", "task"});
  return task;
}

// The task goes in with only its ends trimmed; the normalized form serves the key alone. The paths
// appear as the caller sent them, not in canonical form.
std::string draft_text(const CodingTask& task, std::string_view trimmedTask, std::string_view trimmedAcceptance) {
  std::string text = kDraftOpening;
  text += "\n\n项目路径：" + task.projectPath;
  text += "\n来源会话工作目录：" + task.sourcePath;
  text += "\n\n已批准任务书\n";
  text += trimmedTask;
  text += "\n\n验收口径\n";
  text += trimmedAcceptance;
  return text;
}

CommandResult prepare_agy_delegation_command(CommandCall& call) {
  auto runs = call.state<CodexRuns>("runs");
  const std::string tabId = call.arg<std::string>("tabId");
  const CodingTask task = call.arg_with("task", read_coding_task);
  core::Result<PreparedDraft> draft = prepare_agy_delegation(*runs, tabId, task);
  QUELT_RETURN_IF_ERROR(draft);
  json::ordered_json answer;
  answer["id"] = draft->id;
  answer["text"] = draft->text;
  return answer;
}

CommandResult finish_agy_delegation_command(CommandCall& call) {
  auto runs = call.state<CodexRuns>("runs");
  const std::string tabId = call.arg<std::string>("tabId");
  const std::string draftId = call.arg<std::string>("draftId");
  const bool submitted = call.arg<bool>("submitted");
  return from_status(finish_delegation_draft(*runs, tabId, draftId, submitted));
}

}  // namespace

// "  fix a  \n b \n" becomes "fix a\n b": trailing blanks go, while the indentation of later lines
// stays and still tells two tasks apart.
std::string normalize_task_text(std::string_view task) {
  const std::vector<std::string_view> lines =
      core::text::split_lines(core::text::trim(task), core::text::LastLine::KeepEmpty);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += core::text::trim_end(lines[i]);
  }
  return out;
}

core::Result<PreparedDraft> prepare_agy_delegation(CodexRuns& runs, const std::string& tabId, const CodingTask& task) {
  if (!task.confirmed) return core::fail(kConfirmFirst);
  const std::string_view body = core::text::trim(task.task);
  const std::string_view acceptance = core::text::trim(task.acceptance);
  // The limit counts bytes after trimming, not characters, and exactly kMaxDelegationBytes still
  // passes.
  if (body.empty() || acceptance.empty() || body.size() + acceptance.size() > kMaxDelegationBytes) {
    return core::fail(kTaskBookMissingOrTooLong);
  }
  // The system call would end the path at the NUL and look up a different, shorter one.
  if (task.projectPath.find('\0') != std::string::npos) {
    return core::fail(std::string(kProjectNotFound) + core::kPathHoldsNul);
  }
  std::error_code ec;
  // Resolves links and "..", so that two spellings of one folder give the same key.
  const fs::path project = fs::canonical(task.projectPath, ec);
  if (ec) return core::fail(kProjectNotFound + core::os_error_text(ec.value()));
  if (!fs::is_directory(project, ec)) return core::fail(kProjectNotFolder);

  // Key and text are built before the lock, which then covers only the table work.
  DelegationDraft draft{core::uuid_v4(), DelegationKey{project, normalize_task_text(body)}};
  PreparedDraft prepared{draft.draftId, draft_text(task, body, acceptance)};
  std::lock_guard lock(runs.mu);
  // Both checks come before either insert and under the same lock, so a refusal leaves both tables
  // untouched and two calls cannot take the same task.
  if (runs.drafts.contains(tabId)) return core::fail(kDraftOpen);
  if (runs.tasks.contains(draft.key)) return core::fail(kTaskTaken);
  runs.tasks.insert(draft.key);
  runs.drafts.emplace(tabId, std::move(draft));
  return prepared;
}

core::Status finish_delegation_draft(CodexRuns& runs, const std::string& tabId, const std::string& draftId,
                                     bool submitted) {
  std::lock_guard lock(runs.mu);
  auto it = runs.drafts.find(tabId);
  // The id is compared too, so a late answer for an earlier draft cannot finish the one now open
  // in that tab.
  if (it == runs.drafts.end() || it->second.draftId != draftId) return core::fail(kDraftGone);
  // Must come before the draft is erased, because the key is read from that entry.
  if (!submitted) runs.tasks.erase(it->second.key);
  runs.drafts.erase(it);
  return {};
}

void install_codex_commands() {
  install_command_body("prepare_agy_delegation", prepare_agy_delegation_command);
  install_command_body("finish_agy_delegation", finish_agy_delegation_command);
}

}  // namespace quelt_lib::codex
