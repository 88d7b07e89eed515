// The built-in check of a scheduled task: the "TODO" and "FIXME" markers in the source and
// document files of a folder, walked under the project's ignore rules.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace quelt_lib::scheduler {

inline constexpr const char* kScanCancelled = "已取消";
inline constexpr const char* kScanTimedOut = "项目扫描超时，请缩小工作目录";
inline constexpr size_t kScanReadLimit = 1048576;  // a larger file is skipped
inline constexpr int64_t kScanTimeLimitMs = 60000;
inline constexpr uint32_t kScanCheckEvery = 32;  // walk entries between two looks at `still_wanted`

// False for an entry named "dist", "target", "vendor" or "node_modules" (left out with all below).
bool scan_entry_filter(std::string_view name);

// "检查 <n> 个源码和文档文件，TODO <n> 处，FIXME <n> 处，跳过 <n> 项", or kScanCancelled when
// `still_wanted` says no (asked at the 1st, 33rd, 65th … walk entry), or kScanTimedOut after more
// than a minute on `clock`. `root`: the run's stored working folder.
core::Result<std::string> scan_todo_markers(const std::string& root, const std::function<bool()>& still_wanted,
                                            const core::MonotonicClock& clock);

}  // namespace quelt_lib::scheduler
