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
#include <string_view>
#include <vector>

#include "account_switch/account_switch_store.hpp"
#include "core/result.hpp"
#include "pty/pty_session.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::terminals {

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

// A write that has passed its checks and holds its turn among the tab's writes. `finish` writes
// every byte and may wait on a terminal that stopped reading, so the command thread hands it to a
// task; a write dropped unfinished gives its turn up, and the tab's later writes go on.
class AdmittedWrite {
 public:
  AdmittedWrite(std::shared_ptr<pty::PtyWriter> writer, uint64_t turn, std::string data)
      : writer_(std::move(writer)), turn_(turn), data_(std::move(data)) {}
  AdmittedWrite(AdmittedWrite&& other) noexcept
      : writer_(std::move(other.writer_)), turn_(other.turn_), data_(std::move(other.data_)) {}
  AdmittedWrite(const AdmittedWrite&) = delete;
  AdmittedWrite& operator=(const AdmittedWrite&) = delete;
  AdmittedWrite& operator=(AdmittedWrite&&) = delete;
  ~AdmittedWrite() {
    if (writer_) writer_->give_up(turn_);
  }

  core::Status finish();

 private:
  std::shared_ptr<pty::PtyWriter> writer_;  // null once finished
  uint64_t turn_;
  std::string data_;
};

// The Ctrl-C rule, for the desktop's input and the phone's alike: exactly the byte 0x03 cancels
// the tab's pending automatic continuation.
void cancel_continuation_on_ctrl_c(const std::string& tabId, std::string_view bytes);

// Checks in this order: a session, the generation, the kind of input; the Ctrl-C rule; then the
// write takes its turn.
core::Result<AdmittedWrite> admit_pty_write(AppState& app, account_switch::AccountSwitchStore& store,
                                            const std::string& tabId, std::string data,
                                            std::optional<uint64_t> ptyGen, bool application);
// admit_pty_write, then every byte written.
core::Status pty_write(AppState& app, account_switch::AccountSwitchStore& store, const std::string& tabId,
                       const std::string& data, std::optional<uint64_t> ptyGen, bool application);

// The desktop's resize; ignored while a phone views the tab.
void pty_resize(AppState& app, const std::string& tabId, uint16_t cols, uint16_t rows);
// Any resize; 0 columns or rows change nothing.
void pty_resize_tab(AppState& app, const std::string& tabId, uint16_t cols, uint16_t rows);

// Ends the tab's engineering record and its terminal.
void pty_kill(AppState& app, const std::string& tabId);

// What a reloaded page needs to show a running tab again: its incarnation and the output sent to
// the page so far, as far back as the tail reaches. Nothing when the tab has no process.
struct PageAttach {
  uint64_t ptyGen = 0;
  std::string sent;
};
std::optional<PageAttach> pty_page_attach(AppState& app, const std::string& tabId);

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
// The turn of `pty_write` and its kin: taken while `table` is held, which is then released, so
// no other terminal waits on this one.
core::Result<AdmittedWrite> take_write_turn(std::unique_lock<std::mutex>& table, pty::PtySession& session,
                                            std::string data);
// The admitted write finished, or the reason it was not admitted.
core::Status write_admitted(core::Result<AdmittedWrite> admitted);
// take_write_turn, then the write.
core::Status write_in_turn(std::unique_lock<std::mutex>& table, pty::PtySession& session, std::string_view data);

void discard_session(std::shared_ptr<pty::PtySession> session, bool hangUp,
                     const std::optional<std::string>& keepSettings = std::nullopt);

}  // namespace quelt_lib::terminals
