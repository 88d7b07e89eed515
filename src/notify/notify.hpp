// Desktop notifications about agent sessions: the hook notifications, held back while the main
// window has the focus and by per-session cooldowns, and the plain one that delivery, groups and
// the scheduler use. Neither ever reports an error.
#pragma once

#include <string>
#include <string_view>

#include "notify/notify_cooldowns.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::hooks {

inline constexpr const char* kWaitingForAnswer = "Antigravity 正在等待你回答问题";
inline constexpr const char* kWaitingDefault = "Antigravity 正在等待你的确认或输入";
inline constexpr const char* kDoneDefault = "Antigravity 已完成本轮任务";
inline constexpr const char* kErrorDefault = "Antigravity 本轮执行出错";

// The title's name part: the last ordinary component of `cwd`, else `cwd`, else "QUELT"; followed
// by " - 等待处理", " - 回合结束" or " - 回合异常".
std::string notification_title(const std::string& cwd, NotifyKind kind);

// A project's name in a notification title: its last ordinary component, else "QUELT".
std::string notice_project_name(std::string_view path);

// Shows a notification for a session unless the main window is focused, the kind's setting is
// off, or the same (key, kind) was shown within its cooldown (3 s for done, 30 s otherwise).
// A suppressed notification does not restart the cooldown. `kind` must not be None.
void notify_from_hook(AppState& app, NotifyCooldowns& cooldowns, const std::string& key, const std::string& cwd,
                      NotifyKind kind, const std::string& waitingText, const std::string& endText);

// One plain notification when `notifyOnAttention` (attention) or `notifyOnDone` is on.
void notify_desktop(AppState& app, bool attention, const std::string& title, const std::string& body);
// The same for a kind: Waiting under `notifyOnAttention`, Done under `notifyOnDone`, Error under
// `notifyOnError`; None shows nothing.
void notify_desktop(AppState& app, NotifyKind kind, const std::string& title, const std::string& body);

}  // namespace quelt_lib::hooks
