/*
 * Decides whether a desktop notification is shown and with what title and text. A hook
 * notification goes through a chain of tests, from window focus to the kind's setting to the
 * cooldown of its key, and the first that fails drops it silently. The plain path tests the
 * setting alone. Settings are read under the configuration's lock and show times under the
 * cooldowns' own; the code here never holds both at once, and releases each before showing
 * anything.
 */
#include "notify/notify.hpp"

#include <chrono>
#include <string_view>
#include <vector>

#include "ipc/ui_events.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::hooks {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDoneCooldown{3000};
constexpr milliseconds kAttentionCooldown{30000};
constexpr milliseconds kPruneAge{3600000};
constexpr size_t kPruneAbove = 1024;

// The last component that is an ordinary name; "." pieces and trailing separators do not count,
// and a path that ends in ".." has none.
std::string last_component(std::string_view path) {
  std::string_view last;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(i, slash - i);
    // "/home/me/proj/./" gives "proj". A ".." is kept as a candidate, so "/a/.." ends with none
    // while "/a/../b" still gives "b".
    if (!piece.empty() && piece != ".") last = piece;
    i = slash + 1;
  }
  if (last == "..") return "";
  return std::string(last);
}

bool setting_on(AppState& app, NotifyKind kind) {
  std::lock_guard lock(app.config.mu);
  const Settings& s = app.config.value.settings;
  switch (kind) {
    case NotifyKind::Waiting: return s.notifyOnAttention;
    case NotifyKind::Done: return s.notifyOnDone;
    case NotifyKind::Error: return s.notifyOnError;
    case NotifyKind::None: break;
  }
  return false;
}

// Looks up, records and prunes under the lock; true when the notification may be shown.
bool pass_cooldown(NotifyCooldowns& cooldowns, const std::string& key, NotifyKind kind) {
  // Read before the lock is taken, so another thread may record a later time first; the test for
  // an entry later than `now` treats that as still cooling down.
  const auto now = cooldowns.clock->now();
  const milliseconds cooldown = kind == NotifyKind::Done ? kDoneCooldown : kAttentionCooldown;
  std::lock_guard lock(cooldowns.mu);
  CooldownKey k{key, kind};
  if (auto it = cooldowns.lastShown.find(k); it != cooldowns.lastShown.end()) {
    if (it->second > now) return false;
    // Strictly less: a Done shown at 10.000 s blocks one at 12.999 s and lets one at 13.000 s
    // through.
    if (std::chrono::duration_cast<milliseconds>(now - it->second) < cooldown) return false;
  }
  cooldowns.lastShown[k] = now;
  // Entries an hour old are far past either cooldown, so erasing them cannot let a notification
  // through early. Younger ones stay, even if the map remains above the threshold.
  if (cooldowns.lastShown.size() > kPruneAbove) {
    std::erase_if(cooldowns.lastShown, [now](const auto& entry) {
      return entry.second <= now && std::chrono::duration_cast<milliseconds>(now - entry.second) >= kPruneAge;
    });
  }
  return true;
}

}  // namespace

std::string notice_project_name(std::string_view path) {
  std::string name = last_component(path);
  return name.empty() ? "QUELT" : name;
}

std::string notification_title(const std::string& cwd, NotifyKind kind) {
  std::string name = last_component(cwd);
  // A path without an ordinary name, such as "/", is shown whole.
  if (name.empty()) name = cwd.empty() ? "QUELT" : cwd;
  switch (kind) {
    case NotifyKind::Waiting: return name + " - 等待处理";
    case NotifyKind::Done: return name + " - 回合结束";
    case NotifyKind::Error:
    case NotifyKind::None: break;
  }
  return name + " - 回合异常";
}

void notify_from_hook(AppState& app, NotifyCooldowns& cooldowns, const std::string& key, const std::string& cwd,
                      NotifyKind kind, const std::string& waitingText, const std::string& endText) {
  if (kind == NotifyKind::None) return;
  if (ipc::main_window_focused()) return;
  // An unwanted kind is not recorded, so turning its setting on lets the next one through.
  if (!setting_on(app, kind)) return;
  // Comes last because passing also records the time; a notification dropped by an earlier test
  // must not start a cooldown.
  if (!pass_cooldown(cooldowns, key, kind)) return;

  std::string body;
  switch (kind) {
    case NotifyKind::Waiting: body = waitingText.empty() ? kWaitingDefault : waitingText; break;
    case NotifyKind::Done: body = endText.empty() ? kDoneDefault : endText; break;
    default: body = endText.empty() ? kErrorDefault : endText; break;
  }
  ipc::show_desktop_notification(notification_title(cwd, kind), std::move(body));
}

void notify_desktop(AppState& app, bool attention, const std::string& title, const std::string& body) {
  notify_desktop(app, attention ? NotifyKind::Waiting : NotifyKind::Done, title, body);
}

void notify_desktop(AppState& app, NotifyKind kind, const std::string& title, const std::string& body) {
  bool on = false;
  {
    // The inner block ends the lock before the notification is shown.
    std::lock_guard lock(app.config.mu);
    const Settings& settings = app.config.value.settings;
    switch (kind) {
      case NotifyKind::Waiting: on = settings.notifyOnAttention; break;
      case NotifyKind::Done: on = settings.notifyOnDone; break;
      case NotifyKind::Error: on = settings.notifyOnError; break;
      case NotifyKind::None: break;
    }
  }
  if (on) ipc::show_desktop_notification(title, body);
}

}  // namespace quelt_lib::hooks
