// The start of an account switch: the request checked, the login the machine has reused when it
// is trusted and is the target, the one active record created with its first stage, and for a
// hand-off the source terminal's prompt queue parked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account_switch/account_switch_store.hpp"
#include "agy/credential/vault_index.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::account_switch {

inline constexpr const char* kHandoffNeedsTarget = "切换并接续必须先指定目标邮箱。";
inline constexpr const char* kHandoffNeedsSource = "切换并接续当前任务需要指定来源会话。";
inline constexpr const char* kHandoffNeedsSession =
    "当前会话尚未生成会话记录，无法恢复历史；请先发送首条消息或改用「切换本机登录」。";

inline constexpr const char* kBeginLoginWaitExits =
    "等待 {} 个受共享登录影响的本机 agy 会话退出后，再打开官方换登终端。";
inline constexpr const char* kBeginLoginNoSessions = "当前没有运行中的本机 agy 会话，请打开官方换登终端完成登录。";
inline constexpr const char* kBeginLoginReused =
    "当前本机已登录 {}（已核验），可直接复用该登录启动后续会话，无需中断现有任务。";
inline constexpr const char* kBeginHandoffWaitExits = "等待 {} 个受共享登录影响的本机 agy 会话退出，期间待发队列已暂停。";
inline constexpr const char* kBeginHandoffNoSessions =
    "受影响的本机 agy 会话已全部退出，请打开官方换登终端登录目标账号。";
inline constexpr const char* kBeginHandoffReuseExit =
    "当前有效登录 {} 可直接复用（无需退出其他会话），请先在原会话执行 /exit 结束后自动恢复。";
inline constexpr const char* kBeginHandoffReuseResume =
    "当前有效登录 {} 已核验匹配，跳过换登并直接恢复原会话，核验通过后恢复队列。";

// A login read by `agy login --status` is trusted this long.
inline constexpr uint64_t kCliStatusTrustMs = 60000;

struct AccountSwitchBeginReq {
  AccountSwitchMode mode = AccountSwitchMode::LoginOnly;
  std::string targetAccount;
  bool forceRelogin = false;
  std::optional<AccountSwitchSource> source;
};

// The command's `req`; other keys are ignored. Throws core::json::ReadError.
AccountSwitchBeginReq read_begin_req(const core::json::Value& v);

using agy_credential::emails_match;

// With `store.mu` held. A switch in progress is left as it is (its snapshot comes back); a failed
// write puts the old record and the replaced recovery back and answers with the write's text.
core::Result<AccountSwitchSnapshot> create_account_switch_record(AccountSwitchStore& store,
                                                                 const AccountSwitchBeginReq& req,
                                                                 const std::vector<std::string>& affectedTabs,
                                                                 uint64_t nowMs);

// The terminal table, then the store; emits the snapshot after both are released.
core::Result<AccountSwitchSnapshot> account_switch_begin(AccountSwitchStore& store, const AccountSwitchBeginReq& req);

}  // namespace quelt_lib::account_switch
