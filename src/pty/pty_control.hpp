// The control side of running terminals: input (typed, or sent by the application on the user's
// behalf), resize, kill, removal by other components, stop-all at quit, and the list of terminals
// an account switch waits for.
//
// Lock order: the session table first; while holding it, input may take the switch store's and the
// engineering state's locks, and removals take the ended-generations table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account_switch/account_switch_store.hpp"
#include "core/result.hpp"
#include "pty/pty_session.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::pty {

inline constexpr const char* kTerminalGone = "终端进程已退出。";
inline constexpr const char* kGenerationChanged = "终端进程代次已改变。";
inline constexpr const char* kAppInputNeedsGeneration = "应用代发必须绑定进程代次。";
inline constexpr const char* kLoginTerminalTypedOnly = "换登终端只接受人工输入。";
inline constexpr const char* kExternalTerminalTypedOnly = "外部终端只接受人工输入。";
inline constexpr const char* kDeferredDuringSwitch = "本机 agy 账号切换期间暂缓应用代发输入。";

// Nothing when application input into the tab may proceed, else kDeferredDuringSwitch. Takes the
// switch store's lock itself; callers may hold the session table.
std::optional<std::string> defer_app_input_during_switch(account_switch::AccountSwitchStore& store,
                                                         const std::string& tabId);

// Checks in this order: a session, the generation, the kind of input; a lone Ctrl-C cancels the
// tab's pending automatic continuation; then every byte is written.
core::Status pty_write(AppState& app, account_switch::AccountSwitchStore& store, const std::string& tabId,
                       const std::string& data, std::optional<uint64_t> ptyGen, bool application);

// The desktop's resize; ignored while a phone views the tab.
void pty_resize(AppState& app, const std::string& tabId, uint16_t cols, uint16_t rows);
// Any resize; 0 columns or rows change nothing.
void pty_resize_tab(AppState& app, const std::string& tabId, uint16_t cols, uint16_t rows);

// Ends the tab's engineering record and its terminal.
void pty_kill(AppState& app, const std::string& tabId);

// Takes the tab's session out of the table, marks its end as expected, then hangs it up. Does
// not wait for the process.
void pty_session_remove(AppState& app, const std::string& tabId);

// The same for every session; the table is empty before the first signal goes out.
void stop_all_ptys(AppState& app);

// Tab ids of the local agy terminals that are not login terminals, in byte order.
std::vector<std::string> pty_tabs_for_switch(AppState& app);

size_t active_session_count(AppState& app);

// What happens to a session that has left the table: optionally the hang-up signal, the
// settings file deleted (unless it is `keepSettings`), the handles closed, the relay stopped.
// The write of `pty_write` and its kin: takes the session's next turn while `table` is held, then
// releases `table` and writes, so no other terminal waits on this one.
core::Status write_in_turn(std::unique_lock<std::mutex>& table, PtySession& session, std::string_view data);

void discard_session(std::shared_ptr<PtySession> session, bool hangUp,
                     const std::optional<std::string>& keepSettings = std::nullopt);

}  // namespace quelt_lib::pty
