// The account-switch store: where the switch record, the login vault index and the switch journal
// live, how the keychain items are named, and the in-memory switch state: the record of the one
// switch (active or finished), the parked prompt queues, and the terminals a switch follows.
//
// Lock order: the terminal-session table may be held while `mu` is taken; nothing here takes the
// session table while it holds `mu`. Events go out only after `mu` is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agy/credential/credential_backend.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::account_switch {

enum class AccountSwitchMode { LoginOnly, Handoff };

// In this order; every stage before Completed counts as a switch in progress.
enum class AccountSwitchStage {
  AwaitingExits,
  AwaitingLogin,
  Resuming,
  Paused,
  IdentityMismatch,
  IdentityUnverified,
  SessionInaccessible,
  Completed,
  Canceled,
};

enum class PauseReason { Switching, Restart, Canceled, NewSession };

std::string_view mode_name(AccountSwitchMode mode);
std::string_view stage_name(AccountSwitchStage stage);  // snake_case, as written
std::string_view pause_reason_name(PauseReason reason);
bool is_active(AccountSwitchStage stage);

struct SwitchQueueItem {
  std::string text;
  std::optional<uint64_t> sendAt;
};

// The session that a hand-off continues, with what its terminal still had to do.
struct AccountSwitchSource {
  std::string tabId;
  std::string projectPath;
  std::optional<std::string> worktreePath;
  std::optional<std::string> worktreeBranch;
  std::string sessionId;
  std::string title;
  std::vector<std::string> args;
  std::vector<std::string> addDirs;
  std::vector<SwitchQueueItem> queuedItems;
  std::optional<std::string> inFlightText;
  std::vector<std::string> inFlightItems;
  std::optional<std::string> sourceAccount;
};

// The record of a switch, fields in their written order.
struct AccountSwitchRecord {
  std::string id;
  AccountSwitchMode mode = AccountSwitchMode::LoginOnly;
  AccountSwitchStage stage = AccountSwitchStage::AwaitingExits;
  std::string targetAccount;
  bool forceRelogin = false;
  bool reusedExistingLogin = false;
  std::optional<AccountSwitchSource> source;
  bool queuePaused = false;
  bool loginTerminalOpened = false;
  std::optional<std::string> loginTabId;
  std::optional<uint64_t> loginPtyGen;
  std::optional<uint32_t> loginExitCode;
  std::optional<std::string> resumeTabId;
  std::optional<uint64_t> resumePtyGen;
  std::optional<uint32_t> resumeExitCode;
  std::optional<std::string> observedEmail;
  std::optional<std::string> observedSessionId;
  std::optional<std::string> observedState;
  bool loginMayHaveChanged = false;
  std::optional<AccountSwitchStage> pausedFromStage;
  std::optional<PauseReason> priorPauseReason;
  bool logoutDone = false;
  bool loginProbing = false;
  bool vaultSwitchInFlight = false;
  std::optional<std::string> vaultError;
  std::optional<std::string> vaultOutcome;
  std::string detail;
  uint64_t createdAtMs = 0;
  uint64_t updatedAtMs = 0;
};

// What a resume terminal reported and how it ended, forgotten before the next resume.
void clear_resume_signals(AccountSwitchRecord& record);

// Queued prompts, a prompt in flight or in-flight items: work a parked queue still has to send.
bool has_pending_work(const AccountSwitchSource& source);

// A terminal's prompt queue that a switch has parked; no pause reason: the queue may send.
struct QueueRecovery {
  std::string id;
  AccountSwitchSource source;
  std::string targetAccount;
  std::optional<PauseReason> pauseReason;
};

// The login last observed on this machine.
struct HostAccount {
  std::string email;
  bool verifiedLive = false;
  std::optional<std::string> tabId;
  std::optional<uint64_t> ptyGen;
  uint64_t observedAtMs = 0;
  std::optional<std::string> source;  // "cli_status" or "statusline"
};

struct AccountSwitchState {
  std::optional<HostAccount> hostAccount;
  std::optional<AccountSwitchRecord> record;
  std::map<std::string, QueueRecovery> recoveries;             // by tab id, byte order
  std::map<std::string, uint64_t> trackedTabs;                 // local agy terminals: tab → ptyGen
  std::map<std::string, std::optional<std::string>> tabEmails;  // tab → e-mail its status line reported
  uint64_t hostGeneration = 0;
  bool logoutRunning = false;
};

struct AccountSwitchStore {
  std::filesystem::path switchPath;      // account-switch.json
  std::filesystem::path vaultIndexPath;  // vault-index.json
  std::filesystem::path journalPath;     // agy-switch-journal.json
  // Every keychain and mirror-file access; it clears `vaultSupported` when no secret store answers.
  std::shared_ptr<agy_credential::CredentialBackend> credentialBackend;
  std::mutex mu;
  AccountSwitchState state;  // no switch under way, no paused tabs

  // Outside `mu`. The busy flags are taken by swap: whoever finds one set fails at once.
  std::atomic<uint64_t> revision{0};  // of the last snapshot handed out
  std::atomic<bool> statusCheckRunning{false};
  std::atomic<bool> vaultBusy{false};
  std::shared_ptr<std::atomic<bool>> vaultSupported = std::make_shared<std::atomic<bool>>(true);

  bool vault_supported() const { return vaultSupported->load(); }
  std::optional<std::string> recovery_warning() const;
  void set_recovery_warning(std::optional<std::string> warning);

  // Bytes of an unreadable account-switch.json that no write has replaced yet (kept aside first).
  std::optional<std::string> unreadFile;

 private:
  mutable std::mutex recoveryWarningMu_;
  std::optional<std::string> recoveryWarning_;
};

// Built from the app data folder and the home folder (none: the mirror path is a path that
// cannot exist, so nothing is ever read or written in its place).
std::shared_ptr<AccountSwitchStore> make_account_switch_store(
    const std::filesystem::path& dataDir, const std::optional<std::filesystem::path>& home);

// A snapshot shows a switch in progress. Headless agy runs on agy's own account wait for it to end.
bool agy_account_switch_active(AccountSwitchStore& store);

// ---- Operations on the locked state -----------------------------------------------------------

// The tabs whose prompt queue must not send: recoveries with a pause reason, and, while the
// record holds its queue paused, the source tab and the resume tab. Each once.
std::vector<std::string> paused_tab_ids(const AccountSwitchState& state);

// account-switch.json: {schemaVersion: 2, record, recoveries}, pretty, through atomic_write.
std::string account_switch_file_text(const AccountSwitchState& state);
core::Status serialize_account_switch_file(const std::filesystem::path& path, const AccountSwitchState& state);
// The same for the store's own file; before the first write over a file that could not be read,
// its bytes are kept beside it as "account-switch.json.bad-<ms>" (0600), so a newer version's
// parked prompts survive a downgrade.
core::Status serialize_account_switch_file(AccountSwitchStore& store);

struct AccountSwitchSnapshot {
  uint64_t revision = 0;
  HostAccount hostAccount;
  std::optional<AccountSwitchRecord> active;
  std::vector<std::string> pausedTabIds;
  std::vector<QueueRecovery> recoveries;
};

// Builds the snapshot and advances the revision; the caller holds `store.mu`.
AccountSwitchSnapshot account_switch_snapshot(AccountSwitchStore& store);
// Locks `mu` and takes a snapshot.
AccountSwitchSnapshot snapshot(AccountSwitchStore& store);

// Compact JSON, keys in the snapshot's order.
std::string serialize_account_switch_state(const AccountSwitchSnapshot& snapshot);
core::json::ordered_json account_switch_state_json(const AccountSwitchSnapshot& snapshot);

// Emits `account-switch-state`; call after `mu` is released.
void emit_account_switch_state(const AccountSwitchSnapshot& snapshot);

core::json::ordered_json record_to_json(const AccountSwitchRecord& record);

}  // namespace quelt_lib::account_switch
