// In-session delivery as the automatic-task page manages it: the per-project switch that installs
// the managed `auto-task` skill and the `quelt-index` MCP entry, what of it is in place, and the
// pending proposals of agent sessions (listed with their danger flags, or dismissed).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/engineering.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr const char* kManagedSkillMarker = "<!-- quelt-managed:delivery v1 -->";
inline constexpr const char* kManagedSkillName = "auto-task";
inline constexpr const char* kEarlierSkillName = "quelt-delivery";
inline constexpr const char* kManagedSkillDescription =
    "自动任务：把对话里已确认的需求整理成提议，交给 QUELT 用 agy 与 Wrenko 模型在隔离工作区实现并独立评审。"
    "用户说自动任务、自动交付、交给后台完成时使用。";
inline constexpr const char* kManagedSkillBody =
    "<!-- quelt-managed:delivery v1 -->\n"
    "# 自动任务\n"
    "\n"
    "用户要求把已经讨论清楚的改动交给后台自动完成时，使用本技能。你只能提议，不能自行开始：真正启动需要用户在 QUELT "
    "会话栏头“工程”抽屉的“自动任务”页中确认。\n"
    "\n"
    "## 步骤\n"
    "\n"
    "1. 先确认需求已经清楚。仍有产品取舍没有定下来时，先向用户提问，不要提议。\n"
    "2. 阅读代码，列出允许修改的项目相对路径，目录以 / 结尾。范围要小而准，不要写整个项目。\n"
    "3. 写出验收条目：每条是一个可以逐条核对的行为，例如“登录失败时给出明确提示”。\n"
    "4. 选择验收命令：优先使用项目已有的测试与检查命令，写成参数数组，例如 [\"cargo\", \"test\", "
    "\"--lib\"]。不要使用 shell、解释器内联脚本或联网命令。\n"
    "5. 调用 MCP 工具 delivery_propose，参数为 goal、scope、commands、acceptance。\n"
    "6. 把返回结果如实告诉用户：提议已提交，请到 QUELT 的自动任务面板核对并确认。需要了解进度时调用 "
    "delivery_status。\n"
    "\n"
    "## 约束\n"
    "\n"
    "- 不要自己动手修改工作区文件来代替交付。\n"
    "- 提议被拒绝或已失效时，说明原因，由用户决定是否重新提议。\n"
    "- 任务完成或暂停时 QUELT 会发系统通知，不需要轮询。\n";

inline constexpr const char* kProjectRemoved = "项目已从列表移除";
inline constexpr const char* kForeignSkill = "项目里已有同名技能 auto-task，且不是 QUELT 创建的，已拒绝覆盖";
inline constexpr const char* kCannotDeleteSkill = "无法删除技能文件：";

// Skill files and the MCP configuration are read up to this many bytes; a longer one counts as
// unreadable, so that a huge file planted under such a name cannot exhaust memory.
inline constexpr size_t kProjectFileReadLimit = size_t(4) << 20;

struct DeliverySessionStatus {
  bool enabled = false;
  bool skillInstalled = false;
  bool mcpRegistered = false;
  bool mcpPathMismatch = false;
};
core::json::ordered_json to_json(const DeliverySessionStatus& status);

// <project>/.agents/skills/auto-task/SKILL.md and <project>/.agents/skills/.disabled/auto-task/SKILL.md.
std::filesystem::path managed_skill_path(const std::filesystem::path& project);
std::filesystem::path disabled_skill_path(const std::filesystem::path& project);

// Something exists at the path (a dangling link too) and it is not a readable regular file whose
// text holds the marker. Opened without blocking, so a FIFO planted there is foreign at once.
bool is_foreign_skill(const std::filesystem::path& path);

// What is in place; never fails, anything unreadable counts as absent.
DeliverySessionStatus session_status_of(const std::string& projectPath, bool enabled);

// Turns in-session delivery on or off for a registered project (by exact path): the managed skill
// and the MCP entry when on, the managed skill files off when off, then the saved flag.
core::Result<DeliverySessionStatus> delivery_session_set(AppState& app, const std::string& projectPath, bool enabled);

// The project's pending proposals, oldest first, after dropping those whose terminal closed or
// whose source folder moved off its base (git runs outside the proposals' lock).
core::json::ordered_json delivery_proposals(Delivery& delivery, Engineering& engineering,
                                            const std::string& projectPath);

// The commands delivery_session_set, delivery_session_status, delivery_proposals and
// delivery_proposal_dismiss, and the hook server's bridge.
void install_delivery_session_commands();

}  // namespace quelt_lib::engineering::delivery
