// What each phone request does: the route of every kind (on the session's thread, on the
// connection's job runner, or handed to the desktop front end as `mobile-inbound`), the
// file-manager switch of the guarded kinds, and the handlers installed into the session's table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "mobile/client_msg.hpp"
#include "mobile/mobile_state.hpp"
#include "sessions/session_list.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::mobile {

enum class Runs { Session, Loop, Worker, Desktop };

struct Route {
  Runs runs = Runs::Loop;
  // The `op` of the refusal while the file-manager switch is off; none for unguarded kinds.
  std::optional<std::string> fsOp;
};

Route phone_route(MsgKind kind);

// Registers a folder as a project the way the desktop's own command does (installed by the roof).
struct AddedProject {
  std::string path;
  std::string name;
  bool isNew = false;
};
using AddProjectFn = std::function<core::Result<AddedProject>(const std::string& path)>;
void install_add_project(AddProjectFn add);

// The folder a git-diff request may review: the tab's worktree or project folder, or a registered
// project that the request's folder resolves to; else the refusal text.
core::Result<std::string> mobile_git_diff(const std::string& tabId, const std::string& projectPath,
                                          const std::vector<MobileSessionMeta>& sessions,
                                          const std::vector<std::string>& projectPaths);

inline constexpr const char* kDiffTabGone = "会话已结束或不存在，请返回列表后重试";
inline constexpr const char* kDiffNoFolder = "会话没有可用的工作目录";
inline constexpr const char* kDiffNoProject = "未指定项目目录";
inline constexpr const char* kDiffUnreachable = "目录不存在或无法访问";
inline constexpr const char* kDiffNotRegistered = "只能查看已登记项目的差异";
inline constexpr const char* kRemoteRefused = "窗口远控仅支持 Windows";

// The model list and the quota, each sent as one frame (their failures are data in it).
void mobile_models_job(const std::string& agyPath, const OutboundSender& sender);
void mobile_quota_job(const OutboundSender& sender);

// The phone offers only sessions it can resume; the order stays.
std::vector<sessions::SessionEntry> keep_resumable_sessions(std::vector<sessions::SessionEntry> entries);

// Fills the session's table with every kind's handler.
void install_phone_handlers();

// The `data` frame of the tab's output tail, encoded from the ring in place; empty when there is
// no tail. Sent first when a phone attaches.
std::string tail_data_frame(AppState& app, const std::string& tabId);

}  // namespace quelt_lib::mobile
