// The login vault's own commands: list the saved logins, save the login agy uses now, edit an
// entry's note and tags, remove one, clear them all, and acknowledge a credential-recovery
// warning. Every command but the list is admitted in one fixed order and holds `vaultBusy` from
// its admission to its answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "account_switch/account_switch_store.hpp"
#include "account_switch/switch_surroundings.hpp"
#include "agy/credential/vault_index.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::account_switch {

inline constexpr const char* kVaultUnsupported = "当前平台暂不支持账号库";
inline constexpr const char* kVaultConfirmFirst = "保存账号凭据前需要先确认";
inline constexpr const char* kVaultBusy = "账号库操作进行中，请稍候";
inline constexpr const char* kVaultLoginOrLogout = "换登终端或登出仍在进行，请先结束后再操作账号库";
inline constexpr const char* kVaultNeedEmail = "请指定账号邮箱";
inline constexpr const char* kVaultNoSuchEntry = "账号库中没有该账号";
inline constexpr const char* kVaultStatusUnconfirmed = "官方命令未能确认当前登录邮箱，已拒绝保存";
inline constexpr const char* kVaultNothingToSave = "当前没有可保存的登录凭据";
inline constexpr const char* kVaultWarningPending = "存在未处理的凭据恢复告警，请先处理告警";
inline constexpr const char* kVaultNoWarning = "当前没有需要处理的凭据恢复告警";
inline constexpr const char* kVaultWarningResolved = "凭据恢复告警已由用户确认处理。";

// Holds `vaultBusy` taken by swap; gives it back when it goes, on every path.
class VaultBusyHold {
 public:
  VaultBusyHold() = default;
  VaultBusyHold(const VaultBusyHold&) = delete;
  VaultBusyHold& operator=(const VaultBusyHold&) = delete;
  ~VaultBusyHold() { release(); }
  // False, and nothing held, when another operation has it.
  bool take(AccountSwitchStore& store);
  void release();

 private:
  AccountSwitchStore* store_ = nullptr;
};

struct VaultList {
  bool supported = false;
  std::vector<agy_credential::VaultIndexEntry> entries;  // sorted for the list
  std::optional<std::string> recovery;
};

// Compact; `fingerprint` for the index's `fingerprintShort`; no `lastQuota` key without a quota.
core::json::ordered_json vault_list_json(const VaultList& list);

// The first local agy login terminal, read with the terminal table held and released again.
std::optional<LoginTerminal> find_open_login_terminal();

// A vault switch in flight, an open login terminal or a running logout: the refusal.
std::optional<std::string> vault_guard(AccountSwitchStore& store, bool loginTerminalOpen);

// Trimmed, blanks dropped, order and duplicates kept.
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags);

// The entries sorted stably by e-mail with A-Z folded; none, and the index unread, when the vault
// is not supported.
core::Result<VaultList> build_vault_list(AccountSwitchStore& store);

// Stores `credential` under the e-mail's entry (its stored spelling when there is one) and
// indexes it; a new item whose entry cannot be written is deleted again.
core::Status save_current_credential(AccountSwitchStore& store, const std::string& email,
                                     const std::string& credential);

core::Result<VaultList> account_vault_list(AccountSwitchStore& store);
core::Result<VaultList> update_vault_meta(AccountSwitchStore& store, const std::string& email,
                                          const std::string& note, const std::vector<std::string>& tags);
core::Result<VaultList> account_vault_save_current(AccountSwitchStore& store, bool confirmed);
core::Result<VaultList> account_vault_remove(AccountSwitchStore& store, const std::string& email);
core::Result<VaultList> account_vault_clear(AccountSwitchStore& store);
// Emits `account-switch-state` after the list is built.
core::Result<VaultList> account_vault_resolve_recovery(AccountSwitchStore& store, bool confirmed);

void install_account_vault_commands();

}  // namespace quelt_lib::account_switch
