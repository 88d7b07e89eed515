// The start-up thread of the login vault. It first asks the secret store once whether it answers
// at all (the vault refuses its operations on a machine without one), then settles what a vault
// switch cut short left behind: it compares what agy's login item holds now with the two digests
// of the intent journal, never the journal's phase, and completes or undoes the swap in the
// mirror file, or keeps everything and raises the credential-recovery warning.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "account_switch/account_switch_store.hpp"
#include "account_switch/vault_switch.hpp"
#include "core/result.hpp"

namespace quelt_lib::account_switch {

inline constexpr const char* kWarningJournalUnreadable = "意图日志无法读取，已保留";
inline constexpr const char* kWarningIncomplete = "对账未完成：";
inline constexpr const char* kWarningForeign = "钥匙串当前值既不是目标也不是原凭据，需人工处理；已保留备份与日志";
inline constexpr const char* kDetailStartupSettled = "启动对账已自动处理上次未完成的凭据恢复。";

enum class ReconcileOutcome { NoJournal, Completed, Reverted, Unreadable, Incomplete, Foreign, Unsupported };

// The object form (any key order, unknown keys skipped, `f0_sha256` may be missing) or an array
// of the five values in key order; the reader's error text otherwise.
core::Result<IntentJournal> read_intent_journal(std::string_view text);

// Runs on its own thread after restore_account_switch_state; waits for `vaultBusy` and holds it
// to the end.
ReconcileOutcome recover_vault_switch_journal(std::shared_ptr<AccountSwitchStore> store);

}  // namespace quelt_lib::account_switch
