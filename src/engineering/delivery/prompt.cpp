/*
 * Builds two texts from a delivery record by plain concatenation in a fixed order: a short brief
 * for those who check the work and the full prompt for the one who does it. Optional sections
 * bring their own heading and vanish with it when they have no content. Both texts end with the
 * same handoff note, taken from the record's graph entry.
 */
#include "engineering/delivery/prompt.hpp"

#include "core/args.hpp"
#include "core/text.hpp"
#include "engineering/common/truncate.hpp"
#include "engineering/delivery/groups/handoff/handoff.hpp"
#include "engineering/delivery/task_checks.hpp"
#include "agy/worker/run_utils.hpp"

namespace quelt_lib::engineering::delivery {

namespace {

constexpr const char* kWorkingRules =
    "\n【工作纪律】\n"
    "1. 先读后写：改动前阅读相关代码与现有用法，沿用项目已有写法与结构，不凭记忆假设接口。\n"
    "2. 证据优先：任何“已完成”“已通过”的说法，必须来自你实际读到的代码或实际运行的命令输出；没有运行过就写没有运行过。\n"
    "3. 范围克制：只修改允许路径内、完成需求所必需的内容。发现范围外的问题或隐患，只记录进报告，不要顺手修改。\n"
    "4. 不偷换：不得通过删除、弱化、跳过测试或验收来“通过”，不得把需求改小来迎合现有实现。\n"
    "5. 卡住就停：遇到需求矛盾、缺少权限、必须改动范围外文件才能完成时，停止该项并在报告里如实说明，不要硬凑。\n"
    "6. 不碰版本控制：不要执行 git commit、checkout、reset、stash、branch、push 等会改变提交或分支的操作，也不要修改 .git。\n"
    "7. 不接触外部：不要联网安装依赖，不要写入任务工作区之外的路径，不要读取或输出密钥与凭据。\n"
    "8. 如实汇报：报告里的每一条结论都要能被核对。\n";

constexpr const char* kReportRules =
    "\n【交付报告】\n"
    "完成后只返回规定的 JSON：\n"
    "- summary：做了什么、为什么这样做，简明扼要。\n"
    "- acceptance：对每条验收条目给出 item（条目原文）、status（done、partial 或 not_done）、evidence（对应的文件与行号，或你运行的命令及其结果）。没有验收条目时返回空数组。\n"
    "- out_of_scope：发现但未处理的范围外问题。\n"
    "- notes：风险与未验证的部分。\n";

// Without a note this is the empty string, so both callers append it unconditionally.
std::string handoff_note(const Record& record) { return handoff_prompt_note(record.dag).value_or(""); }

}  // namespace

// An empty list gives an empty string and a single part gets no separator; {"a/", "b/"} with ", "
// gives "a/, b/".
std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string review_brief(const Record& record) {
  const Request& request = record.request;
  std::string out = request.goal + "\n允许路径：" + join_texts(request.scope, ", ") +
                    "\n验收命令：" + runtime::worker::render_argv_lists(request.commands);
  // The heading carries the first dash and the separator the others: items x and y come out as "-
  // x" and "- y" on two lines.
  if (!request.acceptance.empty()) out += "\n验收条目：\n- " + join_texts(request.acceptance, "\n- ");
  return out + handoff_note(record);
}

std::string implementer_prompt(const Record& record, const std::filesystem::path& worktree,
                               const index::ContextPack& pack) {
  const Request& request = record.request;
  std::string out = "你是自动任务的实现者，在隔离的任务工作区内完成下面的需求。任务工作区是 " + worktree.string() +
                    "，也是当前工作目录。\n\n【需求】\n" + std::string(core::text::trim(request.goal)) +
                    "\n\n【允许修改的路径】（项目相对路径，目录以 / 结尾）\n";
  for (const std::string& entry : request.scope) out += "- " + entry + "\n";

  // Works from the goal as well as the listed acceptance items, so the section can appear for a
  // request that lists none. The numbers start at 1.
  const std::vector<std::string> items = report_lines_or_first_line(request.goal, request.acceptance);
  if (!items.empty()) {
    out += "\n【验收条目】（交付报告须逐条对照）\n";
    for (size_t i = 0; i < items.size(); ++i) {
      out += std::to_string(i + 1) + ". " + std::string(core::text::trim(items[i])) + "\n";
    }
  }

  out += "\n【已批准的验收命令】（交付后由 QUELT 执行；你可以先自行运行同样的命令）\n";
  for (const std::vector<std::string>& command : request.commands) out += "- " + core::args::shell_words(command) + "\n";

  out += kWorkingRules;
  const std::string_view feedback = core::text::trim(record.feedback);
  // Long feedback keeps its end and loses its beginning, at 8000 characters. Feedback of white
  // space alone was trimmed to nothing above and adds no section.
  if (!feedback.empty()) out += "\n【返工反馈】\n" + keep_last_chars(feedback, kFeedbackChars) + "\n";
  out += kReportRules;

  // The heading quotes the pack's token estimate and build time, so it is written only together
  // with the text they describe.
  if (!pack.text.empty()) {
    out += "\n\n【预注入代码结构上下文】（Tree-sitter 符号索引，约 " + std::to_string(pack.estimatedTokens) +
           " tokens，耗时 " + std::to_string(pack.elapsedMs) + " ms）\n" + pack.text + "\n";
  }
  return out + handoff_note(record);
}

}  // namespace quelt_lib::engineering::delivery
