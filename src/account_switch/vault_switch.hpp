// A switch to a saved login without a browser: the saved credential is written into agy's login
// item and its mirror file, agy is asked who is signed in, and only then is the switch done. The
// credential it replaces is backed up first and an intent journal (agy-switch-journal.json) is
// written ahead of every step, so a failure is rolled back at once and a crash is settled by the
// start-up reconciliation. No lock is held while the keychain or agy runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "account_switch/account_switch_store.hpp"
#include "core/result.hpp"

namespace quelt_lib::account_switch {

inline constexpr const char* kSwitchBadMode = "不支持的切换模式";
inline constexpr const char* kSwitchNoTarget = "目标账号不能为空";
inline constexpr const char* kSwitchWarningPending = "存在未处理的凭据告警，请先处理后再切换：";
inline constexpr const char* kSwitchNotSaved = "账号库中没有该账号，请先登录并保存";
inline constexpr const char* kSwitchAlreadyCurrent = "目标账号已是当前登录账号";
inline constexpr const char* kSwitchOtherMode = "已有进行中的账号切换事务（模式不同），请先完成或取消";
inline constexpr const char* kSwitchOtherTarget = "已有进行中的账号切换事务（目标账号不同），请先完成或取消";
inline constexpr const char* kSwitchProbing = "正在用官方命令核验登录结果，请稍候几秒再操作。";
inline constexpr const char* kSwitchNoRecord = "当前没有进行中的账号切换操作。";
inline constexpr const char* kSwitchWrongStage = "当前阶段不能改用账号库切换";
inline constexpr const char* kSwitchWaitExits =
    "账号库切换：仍有 {} 个受共享登录影响的本机 agy 会话在运行。请先结束这些会话（保留标签），结束后再次点击切换，将直接写入目标账号，不打开浏览器。";
inline constexpr const char* kSwitchWriting = "正在写入目标账号凭据并用官方命令核验，请稍候。";
inline constexpr const char* kSwitchStaysHint = "。事务仍停留在原阶段，可重试，或改用浏览器登录。";
inline constexpr const char* kSwitchCleanupPending = "切换已完成，备份清理将在下次启动时完成";
inline constexpr const char* kSwitchInterrupted = "切换过程异常中断，当前登录状态不确定，请核对后重试";

// Reasons of a failed swap besides the VaultError messages.
inline constexpr const char* kReasonNoSnapshot = "账号库中缺少该账号的凭据快照，请重新保存";
inline constexpr const char* kReasonJournalFailed = "意图日志写入失败";
inline constexpr const char* kReasonItemChanged = "钥匙串已被其他程序改写";
inline constexpr const char* kReasonNativeReadBack = "钥匙串读回与目标不一致";
inline constexpr const char* kReasonMirrorReadBack = "镜像文件读回与目标不一致";
inline constexpr const char* kReasonStatusFailed = "官方登录状态核验失败";
inline constexpr const char* kReasonOtherEmail = "核验邮箱与目标账号不符";
inline constexpr const char* kRollbackReadFailed = "钥匙串读取失败，无法确认当前状态";
inline constexpr const char* kRollbackForeign = "钥匙串已被其他程序改写，未覆盖";
inline constexpr const char* kRollbackReadBack = "恢复后读回与原凭据不一致";
inline constexpr const char* kRollbackMirror = "镜像文件恢复失败";

enum class JournalPhase { Prepared, NativeWritten, MirrorWritten };
std::string_view journal_phase_name(JournalPhase phase);

struct IntentJournal {
  uint32_t version = 1;
  JournalPhase phase = JournalPhase::Prepared;
  std::optional<std::string> f0Sha256;  // none: agy's item was absent
  std::string targetSha256;
  uint64_t updatedAtUnix = 0;
};

// Compact, keys in their order, through the 0600 temporary-file writer.
std::string intent_journal_text(const IntentJournal& journal);
bool write_intent_journal(const std::filesystem::path& path, const IntentJournal& journal);

enum class VaultSwitchErrorKind { Aborted, RolledBack, NoOriginal, RollbackFailed, Unsupported };
struct VaultSwitchError {
  VaultSwitchErrorKind kind = VaultSwitchErrorKind::Aborted;
  std::string reason;
};
std::string vault_switch_error_text(const VaultSwitchError& error);

// Armed while a swap runs; when the swap leaves any other way than by returning, it marks the
// record (if it is still in flight) as interrupted and saves the file. Never throws.
class VaultSwitchGuard {
 public:
  VaultSwitchGuard(AccountSwitchStore& store, std::string recordId) : store_(store), recordId_(std::move(recordId)) {}
  VaultSwitchGuard(const VaultSwitchGuard&) = delete;
  VaultSwitchGuard& operator=(const VaultSwitchGuard&) = delete;
  ~VaultSwitchGuard();
  void disarm() { armed_ = false; }

 private:
  AccountSwitchStore& store_;
  std::string recordId_;
  bool armed_ = true;
};

// The swap and its result applied to the record; the caller holds `vaultBusy`.
core::Result<AccountSwitchSnapshot> vault_switch_core(AccountSwitchStore& store, const std::string& recordId,
                                                      const std::string& targetEmail);

// The command: its checks in order, then the swap. Emits every snapshot it answers or fails with.
core::Result<AccountSwitchSnapshot> account_vault_switch(AccountSwitchStore& store, const std::string& targetEmail,
                                                         const std::string& mode);

}  // namespace quelt_lib::account_switch
