/*
 * Carries input, size changes and shutdown to the terminals in the session table. Input passes in
 * two steps: admission checks the tab and takes a numbered turn under the table lock, then the
 * write itself runs without that lock. Removal works alike: sessions leave the table under the
 * lock, and discard_session ends them afterwards. Where locks nest, the session table's comes
 * first, followed by the account-switch store, the output tails or the ended generations.
 */
#include "terminals/pty_control.hpp"

#include <algorithm>
#include <filesystem>

#include "state/app_state.hpp"
#include "terminals/engineering_link.hpp"

namespace quelt_lib::terminals {

namespace fs = std::filesystem;

namespace {

// Compares path elements without touching the disk: "a//b" equals "a/b", but links and ".." are
// not resolved.
bool same_path(const std::string& a, const std::string& b) { return fs::path(a) == fs::path(b); }

}  // namespace

// The callers here take the session out of the table first. The settings file is deleted unless it
// is the one named by keepSettings, and a failed deletion is ignored.
void discard_session(std::shared_ptr<pty::PtySession> session, bool hangUp, const std::optional<std::string>& keepSettings) {
  if (!session) return;
  if (hangUp) session->kill();
  if (session->settingsPath && !(keepSettings && same_path(*session->settingsPath, *keepSettings))) {
    std::error_code ignored;
    fs::remove(*session->settingsPath, ignored);
  }
  session->master.reset();
  if (session->writer) session->writer->close();  // a write admitted earlier may still hold it
  session->writer.reset();
  session->killer.reset();
  session->relay.reset();  // the handle's end stops the relay
}

// A paused tab is deferred whatever the stage. Otherwise an active switch defers all tabs, except
// when it reuses an existing login: then only the login tab is held back.
std::optional<std::string> defer_app_input_during_switch(account_switch::AccountSwitchStore& store,
                                                         const std::string& tabId) {
  std::lock_guard lock(store.mu);
  const account_switch::AccountSwitchState& state = store.state;
  const std::vector<std::string> paused = account_switch::paused_tab_ids(state);
  if (std::find(paused.begin(), paused.end(), tabId) != paused.end()) return std::string(kDeferredDuringSwitch);
  if (!state.record || !account_switch::is_active(state.record->stage)) return std::nullopt;
  if (state.record->reusedExistingLogin && state.record->loginTabId != tabId) return std::nullopt;
  return std::string(kDeferredDuringSwitch);
}

core::Status AdmittedWrite::finish() {
  // Moving the writer out makes this a one-time step; a second call reports the terminal as gone.
  std::shared_ptr<pty::PtyWriter> writer = std::move(writer_);
  if (!writer) return core::fail(kTerminalGone);
  if (core::Status written = writer->write_all(turn_, data_); !written.ok()) return written;
  return writer->flush();
}

// `table` must be locked on entry. It is unlocked on success and left locked on failure, for the
// caller's guard to release. `session` must not be used after success, since another thread may
// then remove it.
core::Result<AdmittedWrite> take_write_turn(std::unique_lock<std::mutex>& table, pty::PtySession& session,
                                            std::string data) {
  std::shared_ptr<pty::PtyWriter> writer = session.writer;
  if (!writer) return core::fail(kTerminalGone);
  // Drawn under the table lock, so writes take their turns in the order they were admitted. The
  // shared pointer keeps the writer alive if the session is discarded before the write.
  const uint64_t turn = writer->take_turn();
  table.unlock();
  return AdmittedWrite(std::move(writer), turn, std::move(data));
}

core::Status write_admitted(core::Result<AdmittedWrite> admitted) {
  QUELT_RETURN_IF_ERROR(admitted);
  return admitted->finish();
}

core::Status write_in_turn(std::unique_lock<std::mutex>& table, pty::PtySession& session, std::string_view data) {
  return write_admitted(take_write_turn(table, session, std::string(data)));
}

core::Status pty_write(AppState& app, account_switch::AccountSwitchStore& store, const std::string& tabId,
                       const std::string& data, std::optional<uint64_t> ptyGen, bool application) {
  return write_admitted(admit_pty_write(app, store, tabId, data, ptyGen, application));
}

void cancel_continuation_on_ctrl_c(const std::string& tabId, std::string_view bytes) {
  // Only a lone Ctrl-C byte counts; the same byte within longer input cancels nothing.
  if (bytes == "\x03" && cancel_engineering_continuation(tabId)) emit_engineering_state(tabId);
}

core::Result<AdmittedWrite> admit_pty_write(AppState& app, account_switch::AccountSwitchStore& store,
                                            const std::string& tabId, std::string data,
                                            std::optional<uint64_t> ptyGen, bool application) {
  std::unique_lock lock(app.sessions->mu);
  auto it = app.sessions->value.find(tabId);
  if (it == app.sessions->value.end()) return core::fail(kTerminalGone);
  pty::PtySession& session = *it->second;
  if (ptyGen) {
    // Zero is refused as a generation of its own. A mismatch means the tab was restarted since the
    // caller last looked, and the input was meant for the earlier terminal.
    if (*ptyGen == 0 || *ptyGen != session.ptyGen) return core::fail(kGenerationChanged);
    if (application) {
      if (session.loginTerminal) return core::fail(kLoginTerminalTypedOnly);
      if (!session.localAgy) return core::fail(kExternalTerminalTypedOnly);
      if (auto refused = defer_app_input_during_switch(store, tabId)) return core::fail(*refused);
    }
  } else if (application) {
    // Input made by the application must name its incarnation, or it could land in a terminal that
    // has since replaced the intended one.
    return core::fail(kAppInputNeedsGeneration);
  }
  // Runs with the session table locked, so the engineering operations called from here must not
  // take that lock themselves.
  cancel_continuation_on_ctrl_c(tabId, data);
  return take_write_turn(lock, session, std::move(data));
}

void pty_resize(AppState& app, const std::string& tabId, uint16_t cols, uint16_t rows) {
  {
    std::lock_guard lock(app.phoneViewers->mu);
    if (app.phoneViewers->value.contains(tabId)) return;  // the phone decides the size meanwhile
  }
  // The viewer lock is already released here, so it is not held together with the session table's.
  pty_resize_tab(app, tabId, cols, rows);
}

void pty_resize_tab(AppState& app, const std::string& tabId, uint16_t cols, uint16_t rows) {
  if (cols == 0 || rows == 0) return;
  std::lock_guard lock(app.sessions->mu);
  auto it = app.sessions->value.find(tabId);
  // The order turns round here: columns come first in this function, rows first in the terminal's
  // resize.
  if (it != app.sessions->value.end() && it->second->master) (void)it->second->master->resize(rows, cols);
}

void pty_kill(AppState& app, const std::string& tabId) {
  // Without a token the tab's record goes whichever incarnation registered it.
  if (end_tab_engineering(tabId, std::nullopt)) emit_engineering_state(tabId);
  pty_session_remove(app, tabId);
}

std::optional<PageAttach> pty_page_attach(AppState& app, const std::string& tabId) {
  std::lock_guard lock(app.sessions->mu);
  auto it = app.sessions->value.find(tabId);
  if (it == app.sessions->value.end()) return std::nullopt;
  PageAttach attach{it->second->ptyGen, {}};
  // Taken while the table is still locked, so the session cannot be removed or replaced between
  // reading its generation and its tail. A tab without a tail still attaches, with nothing sent.
  std::lock_guard tails(app.outputTails->mu);
  if (auto tail = app.outputTails->value.find(tabId); tail != app.outputTails->value.end()) {
    attach.sent = tail->second.snapshot_sent();
  }
  return attach;
}

void pty_session_remove(AppState& app, const std::string& tabId) {
  std::shared_ptr<pty::PtySession> session;
  {
    std::lock_guard lock(app.sessions->mu);
    auto it = app.sessions->value.find(tabId);
    if (it == app.sessions->value.end()) return;
    session = std::move(it->second);
    app.sessions->value.erase(it);
    // Recorded before the table lock goes, so whoever finds the tab missing under that lock can
    // already find its generation among the ended ones.
    std::lock_guard ended(app.endedGenerations->mu);
    app.endedGenerations->value.emplace(tabId, session->ptyGen);
  }
  // Outside the locks, because hanging up and deleting a file may take time.
  discard_session(std::move(session), true);
}

void stop_all_ptys(AppState& app) {
  std::vector<std::shared_ptr<pty::PtySession>> taken;
  {
    std::lock_guard lock(app.sessions->mu);
    {
      std::lock_guard ended(app.endedGenerations->mu);
      // Must come before the loop below, which moves the session pointers away and leaves them
      // null.
      for (const auto& [tab, session] : app.sessions->value) app.endedGenerations->value.emplace(tab, session->ptyGen);
    }
    for (auto& [tab, session] : app.sessions->value) taken.push_back(std::move(session));
    app.sessions->value.clear();
  }
  for (auto& session : taken) discard_session(std::move(session), true);
}

std::vector<std::string> pty_tabs_for_switch(AppState& app) {
  std::vector<std::string> tabs;
  {
    std::lock_guard lock(app.sessions->mu);
    for (const auto& [tab, session] : app.sessions->value) {
      // The same two conditions that admit_pty_write sets for application input.
      if (session->localAgy && !session->loginTerminal) tabs.push_back(tab);
    }
  }
  // Sorted so that the result does not depend on the table's own order.
  std::sort(tabs.begin(), tabs.end());
  return tabs;
}

size_t active_session_count(AppState& app) {
  std::lock_guard lock(app.sessions->mu);
  return app.sessions->value.size();
}

}  // namespace quelt_lib::terminals
