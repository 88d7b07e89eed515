// What an agy tab is started with besides the front end's own arguments: the model, the reasoning
// effort, the permission mode and the user's extra arguments, turned into agy's arguments here
// alone so that every way of opening a tab (the desktop's pickers, a phone) gets the same ones.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::terminals {

struct AgyStartOptions {
  std::string model;
  std::string effort;
  std::string mode;            // the permission mode
  std::string permissionMode;  // the same under the phone's second key
  std::string extraArgs;       // one text, split into arguments without a shell

  bool empty() const {
    return model.empty() && effort.empty() && mode.empty() && permissionMode.empty() && extraArgs.empty();
  }
};

// The permission modes a tab can be started in, each given to agy as `--mode <mode>`.
inline constexpr std::array<std::string_view, 4> kPermissionModes = {"auto", "accept-edits", "plan",
                                                                     "skip-permissions"};

inline constexpr const char kBadModel[] = "模型名称无效";
inline constexpr const char kBadEffort[] = "推理力度无效";
inline constexpr const char kUnknownMode[] = "不支持的执行模式：";
inline constexpr const char kModesDiffer[] = "执行模式与权限模式不一致";
inline constexpr const char kOpenQuote[] = "额外参数的引号未闭合或以反斜杠结尾";
inline constexpr const char kControlInArgs[] = "额外参数含有控制字符";

// In this order: "--model" m, "--effort" e, "--mode" m, then the extra arguments. A model or an
// effort that is blank, starts with "-" or holds white space or a control character is refused,
// and so is a mode outside kPermissionModes or two different modes.
core::Result<std::vector<std::string>> agy_start_args(const AgyStartOptions& options);

// Split at runs of white space, as a user types them after a command: '…' keeps its text as it
// is, inside "…" a backslash keeps a following " or \, and outside quotes it keeps any next
// character. Nothing is expanded: no variables, globs or commands.
core::Result<std::vector<std::string>> split_extra_args(std::string_view text);

}  // namespace quelt_lib::terminals
