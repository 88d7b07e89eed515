// The checks a delivery run makes between its steps: that the worktree is still the task's own, which
// paths its change touches and whether they stay inside the approved scope, that a commit on the
// task branch is the confirmed task commit, the handoff tree of a group node, and the repair
// budget. Each one is blocking, holds no lock, and changes the record only when it succeeds.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "engineering/agy_headless/agy_headless.hpp"
#include "engineering/common/version_proof.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/delivery/validation.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr const char* kBranchChanged = "任务 Worktree 或分支已变化";
inline constexpr const char* kTooManyChangedPaths = "改动文件超过自动评审上限";
inline constexpr const char* kProtectedChangePrefix = "实际改动涉及敏感入口：";
inline constexpr const char* kProtectedChangeSuffix = "。请将该文件单独列入允许范围，重新核对并确认后再执行。";
inline constexpr const char* kOutOfScopePrefix = "改动超出批准范围：";
inline constexpr const char* kCannotReadCommit = "无法读取当前提交";
inline constexpr const char* kUnconfirmedCommit = "任务分支存在未经确认的提交或改动，请检查 Worktree";
inline constexpr const char* kCommittedDetail = "已通过验证和独立审核，并提交到本地任务分支";
inline constexpr const char* kHandoffGitFailed = "构造交接树失败：";
inline constexpr const char* kNothingToHandOff = "本节点没有可交接的实际改动";
inline constexpr const char* kChangedDuringHandoff = "生成交接树时内容发生变化，已暂停";
inline constexpr const char* kRepeatedFailure = "检测到重复失败，已触发同错熔断并停止返修：\n";
inline constexpr const char* kRepairLimit = "自动返修已达上限。最后一次结果：\n";
inline constexpr const char* kRepairDetail = "准备自动返修";
inline constexpr const char* kRunCanceled = kAgyCanceled;

inline constexpr size_t kMaxReviewedPaths = 500;
inline constexpr uint8_t kMaxRepairs = 2;
inline constexpr size_t kFingerprintChars = 240;
inline constexpr size_t kFirstLineItemChars = 120;

// Repository-relative paths as git prints them with -z: byte order, no duplicates, no empties.
using PathSet = std::set<std::string>;

// "quelt/delivery-<id>".
std::string task_branch(const Record& record);
// "QUELT-Delivery: <id>".
std::string commit_trailer(const Record& record);

// HEAD is the task branch, the worktree belongs to the source's repository, and it is a linked
// worktree that is neither the main work tree nor the source folder: an implementer never works
// in the user's own checkout, even when that checkout was switched to the task branch.
core::Status check_task_branch(const std::filesystem::path& worktree, const Record& record);

// Worktree against index, then untracked (not ignored) paths.
core::Result<PathSet> worktree_unstaged_paths(const std::filesystem::path& worktree);
// The same and index against HEAD: everything that differs from HEAD.
core::Result<PathSet> task_changed_paths(const std::filesystem::path& worktree);

// More than 500 paths fail before any is resolved; each path must resolve inside the worktree, lie
// within the scope, and a protected one must be listed by name. Returns the set unchanged.
core::Result<PathSet> review_gate_check(const std::filesystem::path& worktree, const std::vector<AllowedPath>& scope,
                                        const PathSet& paths);
// The task's changes through the gate; for a group node the predecessors' changes staged in the
// index (the `input` tree) are not its own.
core::Result<PathSet> check_change_scope(const Record& record, const std::filesystem::path& worktree,
                                         const std::vector<AllowedPath>& scope);

// False when HEAD is still the base. True when HEAD is the one-parent commit on the base with the
// tree `commit_tree`, the trailer line, and nothing left changed: the record then gets `commit` and
// stage completed (saved).
core::Result<bool> commit_task_branch(const std::filesystem::path& worktree, Record& record);

// git in the worktree with GIT_INDEX_FILE set to `indexFile`; its trimmed standard output.
core::Result<std::string> git_with_index(const std::filesystem::path& worktree, const std::filesystem::path& indexFile,
                                         const std::vector<std::string>& args);

// A group node's handoff: its own changes staged onto the `input` tree in a temporary index, the
// tree written, gated, and bound to `approvedVersion`; sets `output` and `verified` of `dag` (the
// caller saves). Without `dag` nothing happens.
core::Status stage_predecessor_handoff(Record& record, const std::filesystem::path& worktree,
                                       const std::string& approvedVersion, const std::vector<AllowedPath>& scope);

// "repair:" and the failure with its white space collapsed and trimmed, its first 240 characters.
std::string failure_fingerprint(std::string_view failure);
// Plans another implementation cycle with the failure as feedback (stage queued, saved), or refuses
// a failure that repeats the last one and a third repair.
core::Status plan_auto_repair(Record& record, const std::string& failure);

// "用户取消了运行" once the flag is set.
core::Status canceled_error(const CancelFlag& cancel);

// The acceptance items, or when there are none the goal's first non-blank line (trimmed, 120
// characters at most).
std::vector<std::string> report_lines_or_first_line(std::string_view goal, const std::vector<std::string>& items);
// The first line that is not blank, untrimmed, a trailing carriage return removed.
std::optional<std::string> first_nonblank_line(std::string_view text);

}  // namespace quelt_lib::engineering::delivery
