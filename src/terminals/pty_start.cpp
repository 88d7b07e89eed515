/*
 * Turns a filled TabStart into a child on a pseudo-terminal and follows it to its exit. With the
 * session table held, a start admits local agy tabs, displaces an older session of the same tab
 * and stores the new one. Two detached threads then take over: one reads output for the tail, the
 * phones and the page, the other waits for the child and tears the session down. They share a
 * DoneSignal, so the exit event normally follows the last output, and ptyGen ties each to its own
 * incarnation of the tab.
 */
#include "terminals/pty_start.hpp"

#include <cstdio>
#include <filesystem>

#include "account_switch/pty_exit.hpp"
#include "state/app_state.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "gitdiff/git.hpp"
#include "core/channel.hpp"
#include "terminals/engineering_link.hpp"
#include "terminals/pty_control.hpp"
#include "pty/pty_batch.hpp"
#include "ipc/ui_events.hpp"

namespace quelt_lib::terminals {

namespace fs = std::filesystem;
namespace as = account_switch;
using as::AccountSwitchStage;

namespace {

constexpr const char* kQueueNotVerified = "该会话有尚未核验的队列恢复记录，请通过「agy 账号」面板接续。";
constexpr const char* kBadGeneration = "终端代次无效。";
constexpr const char* kQueueNotSent = "原会话还有已核验但未发送的队列；请先处理或清空队列，再切换终端进程。";

struct StageText {
  const char* label;
  const char* hint;
};

StageText stage_text(AccountSwitchStage stage) {
  switch (stage) {
    case AccountSwitchStage::AwaitingExits:
      return {"等待会话退出", "先结束受影响的本机 agy 会话（在各会话执行 /exit，保留标签），或在面板取消切换"};
    case AccountSwitchStage::AwaitingLogin:
      return {"登录", "在面板点「打开换登终端」并在浏览器完成官方登录，终端结束后会自动核验；也可在面板取消切换"};
    case AccountSwitchStage::Resuming:
      return {"恢复", "等待恢复进程完成身份、会话 ID 与输入就绪核验，或在面板查看进度、取消切换"};
    case AccountSwitchStage::Paused:
      return {"已暂停", "在面板核对本机登录后继续，或取消切换"};
    case AccountSwitchStage::IdentityMismatch:
      return {"身份不符", "在面板重新打开换登终端登录目标账号，或取消切换"};
    case AccountSwitchStage::IdentityUnverified:
      return {"身份未确认", "在面板点「刷新登录状态」或重新打开换登终端，也可取消切换"};
    case AccountSwitchStage::SessionInaccessible:
      return {"会话不可访问", "在面板选择回原账号继续，或核对交接摘要后开启新会话"};
    default:
      return {"", ""};
  }
}

// Events that a start produces while the session table is held; sent once it is released.
struct PendingEvents {
  std::optional<as::AccountSwitchSnapshot> switchSnapshot;
  bool engineering = false;
};

void send_events(const PendingEvents& events, const std::string& tabId) {
  if (events.switchSnapshot) as::emit_account_switch_state(*events.switchSnapshot);
  if (events.engineering) emit_engineering_state(tabId);
}

// Step 5 of the start, on the held session table. Nothing, or the refusal; `events` receives
// the snapshot of a record that the start changed.
std::optional<std::string> admit_local_agy(as::AccountSwitchStore& store, const TabStart& start, PendingEvents& events) {
  // Another tab's paused recovery of the same session blocks the resume; the tab's own recovery is
  // left to the checks below. This lock ends with the block, before the same mutex is taken again.
  if (start.resumedSessionId) {
    std::lock_guard lock(store.mu);
    for (const auto& [tab, recovery] : store.state.recoveries) {
      if (recovery.pauseReason && recovery.source.tabId != start.tabId &&
          recovery.source.sessionId == *start.resumedSessionId) {
        return std::string(kQueueNotVerified);
      }
    }
  }
  std::lock_guard lock(store.mu);
  as::AccountSwitchState& state = store.state;
  // on_pty_exit ignores generation 0, so a session stored under it would stay in the table after
  // its process ended.
  if (start.ptyGen == 0) return std::string(kBadGeneration);
  if (auto refused = gate_by_account_switch(state, start.tabId, start.loginTerminal)) return refused;
  if (state.trackedTabs.contains(start.tabId)) {
    auto recovery = state.recoveries.find(start.tabId);
    if (recovery != state.recoveries.end() && !recovery->second.pauseReason &&
        !recovery->second.source.queuedItems.empty()) {
      return std::string(kQueueNotSent);
    }
  }
  // Written before the child exists; if the spawn fails, spawn_tab_process reports an exit for
  // this same generation. The email is emptied because the new process has not shown its account
  // yet.
  state.trackedTabs[start.tabId] = start.ptyGen;
  state.tabEmails[start.tabId] = std::nullopt;

  if (!state.record) return std::nullopt;
  as::AccountSwitchRecord& record = *state.record;
  bool applied = false;
  if (start.loginTerminal) {
    if (record.stage == AccountSwitchStage::AwaitingLogin && record.loginTabId == start.tabId) {
      record.loginPtyGen = start.ptyGen;
      record.loginExitCode.reset();
      record.loginTerminalOpened = true;
      record.updatedAtMs = core::now_ms();
      state.hostAccount.reset();
      state.hostGeneration += 1;
      applied = true;
    }
  } else if (record.stage == AccountSwitchStage::Resuming && record.resumeTabId == start.tabId && !record.resumePtyGen) {
    // Clears what an earlier process showed, so that the identity, session and state of this one
    // are judged afresh.
    record.resumePtyGen = start.ptyGen;
    record.resumeExitCode.reset();
    record.observedEmail.reset();
    record.observedSessionId.reset();
    record.observedState.reset();
    record.updatedAtMs = core::now_ms();
    applied = true;
  }
  if (applied) {
    (void)as::serialize_account_switch_file(store);
    events.switchSnapshot = as::account_switch_snapshot(store);
  }
  return std::nullopt;
}

// Trailing slashes go first, but a lone one stays: "/home/a/proj//" gives "proj", while "/" leaves
// an empty name and returns the whole. A path ending in ".." also comes back whole.
std::string last_component_or_whole(const std::string& cwd) {
  std::string_view path = cwd;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return cwd;
  return std::string(name);
}

// The phones' live path hands on pieces of at most this size, as they always came.
constexpr size_t kPhoneChunkBytes = 16384;

// False when the incarnation is no longer the tab's: then neither is fed.
bool feed_tail_and_phones(AppState& app, const std::string& tabId, uint64_t ptyGen, std::string_view bytes,
                          size_t heldAfter) {
  // Stays in scope to the end, so the tab cannot change hands while its tail and phones are fed,
  // and a late reader cannot recreate a tail that on_pty_exit has erased.
  auto current = pty::lock_session_if_current(app.sessions->mu, app.sessions->value, tabId, ptyGen);
  if (!current) return false;
  std::lock_guard tails(app.outputTails->mu);
  OutputTail& tail = app.outputTails->value[tabId];
  tail.append(bytes);
  // Set under the same lock as the append, so whoever reads the tail cannot take the new bytes for
  // ones already sent to the page.
  tail.set_held(heldAfter);
  std::lock_guard subscribers(app.phoneSubscribers->mu);
  auto it = app.phoneSubscribers->value.find(tabId);
  if (it == app.phoneSubscribers->value.end()) return true;
  // 40000 bytes go out as 16384, 16384 and 7232. A subscriber with no callback, or whose callback
  // returns false, is dropped at once and misses the remaining pieces.
  for (size_t at = 0; at < bytes.size(); at += kPhoneChunkBytes) {
    const std::string_view piece = bytes.substr(at, kPhoneChunkBytes);
    std::erase_if(it->second, [&](const PhoneSubscriber& s) { return !s.send || !s.send(piece); });
  }
  if (it->second.empty()) app.phoneSubscribers->value.erase(it);
  return true;
}

void publish_held(AppState& app, const std::string& tabId, size_t held) {
  std::lock_guard tails(app.outputTails->mu);
  auto it = app.outputTails->value.find(tabId);
  if (it != app.outputTails->value.end()) it->second.set_held(held);
}

// Reads, feeds the tail and the phones, and batches in one thread: the batcher's deadline is the
// read's time limit, so held bytes go out on time while the child is quiet, and no chunk is
// copied to another thread. At the end whatever is held goes out before `done`.
void pty_read_loop(std::shared_ptr<AppState> app, std::string tabId, uint64_t ptyGen, pty::PtyReader reader,
                   std::shared_ptr<pty::DoneSignal> done) {
  // Bytes in the tail whose event has not gone out yet; counted down just before each event.
  size_t held = 0;
  pty::PtyOutputBatcher batcher(core::MonotonicClock::system(), [&](std::string_view bytes) {
    if (held > 0) {
      // Capped because a batch can include bytes that were not counted, read after the incarnation
      // was replaced: with 10 held and a batch of 30, the count stops at 0 instead of wrapping.
      held -= std::min(held, bytes.size());
      publish_held(*app, tabId, held);
    }
    ipc::emit_ui_event_json(ipc::events::kPtyData, pty::pty_data_payload(tabId, bytes, ptyGen));
  });
  std::string buffer(READ_CHUNK_BYTES, '\0');
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> until;
    // Carries the remaining time from the batcher's clock over to steady_clock: a deadline 5 ms
    // ahead becomes now plus 5 ms. With no deadline the read gets no time limit.
    if (auto deadline = batcher.deadline()) until = std::chrono::steady_clock::now() + (*deadline - batcher.clock().now());
    const pty::PtyReader::Some got = reader.read_some(buffer.data(), buffer.size(), until);
    if (got.timedOut) {
      batcher.flush();
      continue;
    }
    if (got.bytes == 0) break;
    const std::string_view bytes(buffer.data(), got.bytes);
    // Counted before on_chunk, which may send the batch at once and take these bytes off the count
    // again.
    if (feed_tail_and_phones(*app, tabId, ptyGen, bytes, held + bytes.size())) held += bytes.size();
    // Also for an incarnation that is no longer current: its output still reaches the front end
    // under its own generation.
    batcher.on_chunk(bytes);
  }
  batcher.flush();
  done->notify();
}

struct Waiter {
  std::shared_ptr<AppState> app;
  std::shared_ptr<as::AccountSwitchStore> store;
  std::string tabId;
  std::string cwd;
  std::optional<std::string> hookToken;
  pty::PtyChild child;
  std::string engineLabel;
  uint64_t ptyGen;
  bool localAgy;
  std::shared_ptr<pty::DoneSignal> done;
};

// The session leaves the tables first, then the engineering record ends and the account switch
// hears of the exit; the page is told last.
void on_pty_exit(Waiter w) {
  const uint32_t exitCode = w.child.wait();
  // Gives the reader time to send the last output before the exit event. Bounded, since a
  // grandchild can keep the terminal open after the child is gone, and the reader then sees no
  // end.
  w.done->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(EXIT_FLUSH_WAIT_MS));

  std::shared_ptr<pty::PtySession> own;
  {
    std::lock_guard lock(w.app->sessions->mu);
    auto it = w.app->sessions->value.find(w.tabId);
    // A restarted tab holds a newer session: if this is generation 7 and the table has 8, nothing
    // is erased and the new process keeps its phones and tail.
    if (w.ptyGen != 0 && it != w.app->sessions->value.end() && it->second->ptyGen == w.ptyGen) {
      own = std::move(it->second);
      w.app->sessions->value.erase(it);
      {
        // The three locks are taken one after another, not nested, so their order cannot clash
        // with feed_tail_and_phones. The session table stays held throughout, so no new
        // incarnation can slip in and lose its entries.
        std::lock_guard subscribers(w.app->phoneSubscribers->mu);
        w.app->phoneSubscribers->value.erase(w.tabId);  // closes every phone's channel
      }
      {
        std::lock_guard tails(w.app->outputTails->mu);
        w.app->outputTails->value.erase(w.tabId);
      }
      {
        std::lock_guard viewers(w.app->phoneViewers->mu);
        w.app->phoneViewers->value.erase(w.tabId);
      }
    }
  }
  discard_session(std::move(own), false);

  if (w.hookToken && end_tab_engineering(w.tabId, w.hookToken)) emit_engineering_state(w.tabId);

  bool expected;
  {
    std::lock_guard lock(w.app->endedGenerations->mu);
    // A kill or a replacement has put this tab and generation into the table beforehand; erasing
    // then returns 1 and uses the mark up. Without a mark it returns 0, and a nonzero exit code
    // counts as abnormal.
    expected = w.app->endedGenerations->value.erase({w.tabId, w.ptyGen}) > 0;
  }
  if (!expected && exitCode != 0) {
    const bool focused = ipc::main_window_focused();
    bool notifyOnError;
    {
      std::lock_guard lock(w.app->config.mu);
      notifyOnError = w.app->config.value.settings.notifyOnError;
    }
    if (notifyOnError && !focused) {
      ipc::show_desktop_notification(abnormal_exit_title(w.cwd),
                                         w.engineLabel + " 进程意外结束（退出码 " + std::to_string(exitCode) + "）");
    }
  }

  // The tab list is read after this incarnation has left the table, so the switch does not go on
  // waiting for it.
  if (w.localAgy) as::account_switch_on_pty_exit(pty_tabs_for_switch(*w.app), *w.store, w.tabId, w.ptyGen, exitCode);

  core::json::ordered_json payload;
  payload["tabId"] = w.tabId;
  payload["exitCode"] = exitCode;
  payload["ptyGen"] = w.ptyGen;
  ipc::emit_ui_event(ipc::events::kPtyExit, payload);
}

}  // namespace

std::string abnormal_exit_title(const std::string& cwd) { return last_component_or_whole(cwd) + " - 会话异常退出"; }

// While a switch is active, the one tab its stage waits for is admitted, and just until its
// generation is filled in: in Resuming with resumeTabId "a", the first start of "a" passes, a
// second is refused, and so is "b". Without an active switch, login terminals and tabs with a
// paused recovery are refused and others pass. A vault switch in flight refuses them all.
std::optional<std::string> gate_by_account_switch(const as::AccountSwitchState& state, const std::string& tabId,
                                                  bool loginTerminal) {
  if (state.record && state.record->vaultSwitchInFlight) return std::string(kSwitchingAccounts);
  if (!state.record || !as::is_active(state.record->stage)) {
    if (loginTerminal) return std::string(kNotAuthorised);
    auto recovery = state.recoveries.find(tabId);
    if (recovery != state.recoveries.end() && recovery->second.pauseReason) return std::string(kNotAuthorised);
    return std::nullopt;
  }
  const as::AccountSwitchRecord& record = *state.record;
  if (loginTerminal) {
    if (record.stage == AccountSwitchStage::AwaitingLogin && record.loginTabId == tabId && !record.loginPtyGen) {
      return std::nullopt;
    }
  } else if (record.stage == AccountSwitchStage::Resuming && record.resumeTabId == tabId && !record.resumePtyGen) {
    return std::nullopt;
  }
  const StageText text = stage_text(record.stage);
  return std::string("本机 agy 账号切换进行中（当前阶段：") + text.label + "），已暂缓启动其他本机会话。下一步：" + text.hint;
}

core::Result<uint64_t> spawn_tab_process(const std::shared_ptr<AppState>& app,
                                         const std::shared_ptr<as::AccountSwitchStore>& store, TabStart start) {
  const uint16_t rows = start.rows == 0 ? kDefaultRows : start.rows;
  const uint16_t cols = start.cols == 0 ? kDefaultCols : start.cols;
  auto pair = pty::PtyPair::open(rows, cols);
  QUELT_RETURN_IF_ERROR(pair);
  auto reader = pair->take_reader();
  QUELT_RETURN_IF_ERROR(reader);
  auto writer = pair->take_writer();
  QUELT_RETURN_IF_ERROR(writer);

  PendingEvents events;
  std::optional<std::string> failure;
  std::optional<pty::PtyChild> child;
  {
    // Held from the admission to the insertion, so two starts of one tab cannot interleave. A
    // refusal returns before the older session is touched, and that one keeps running.
    std::unique_lock lock(app->sessions->mu);
    if (start.localAgy) {
      if (auto refused = admit_local_agy(*store, start, events)) return core::fail(*refused);
    }

    if (auto it = app->sessions->value.find(start.tabId); it != app->sessions->value.end()) {
      std::shared_ptr<pty::PtySession> older = std::move(it->second);
      app->sessions->value.erase(it);
      {
        std::lock_guard ended(app->endedGenerations->mu);
        // Marked before the hang-up, so the older process's waiter finds the mark and raises no
        // abnormal-exit notification.
        app->endedGenerations->value.emplace(start.tabId, older->ptyGen);
      }
      // The new child may use the same settings file as the old one, so that path is spared from
      // deletion.
      discard_session(std::move(older), true, start.settingsPath);
    }

    if (start.hookToken) {
      auto root = gitdiff::canonical_work_dir(start.cwd);
      if (!root.ok()) {
        failure = root.error();
      } else {
        register_tab_engineering(start.tabId, root->string(), *start.hookToken);
        events.engineering = true;
      }
    }

    if (!failure) {
      auto spawned = pair->spawn(start.command);
      if (!spawned.ok()) {
        failure = spawned.error();
      } else {
        child.emplace(std::move(*spawned));
        // The child has its own copy. With this one left open, the reader would not see the end of
        // the output after the child exits.
        pair->close_slave();
        auto session = std::make_shared<pty::PtySession>();
        session->settingsPath = start.settingsPath;
        session->relay = std::move(start.relay);
        session->writer = std::move(*writer);
        session->killer = child->killer();
        session->ptyGen = start.ptyGen;
        session->localAgy = start.localAgy;
        session->loginTerminal = start.loginTerminal;
        session->master = std::make_unique<pty::PtyMaster>(pair->into_master());
        // Stored last: other threads can use the session as soon as the table is released, so its
        // fields must be complete.
        app->sessions->value[start.tabId] = std::move(session);
      }
    }
  }
  send_events(events, start.tabId);

  if (failure) {
    // No waiter exists yet to report the end, so the start itself reports exit code 1 for the
    // generation that admit_local_agy recorded.
    if (start.localAgy) as::account_switch_on_pty_exit(pty_tabs_for_switch(*app), *store, start.tabId, start.ptyGen, 1);
    if (start.hookToken) {
      (void)end_tab_engineering(start.tabId, start.hookToken);
      emit_engineering_state(start.tabId);
    }
    return core::fail(*failure);
  }

  auto done = std::make_shared<pty::DoneSignal>();
  // Held through shared pointers: a thread body is copyable, the reader and the child are not.
  auto ownReader = std::make_shared<pty::PtyReader>(std::move(*reader));
  auto waiter = std::make_shared<Waiter>(Waiter{app, store, start.tabId, start.cwd, start.hookToken, std::move(*child),
                                                start.engineLabel, start.ptyGen, start.localAgy, done});
  core::Status started = core::spawn_named_detached("quelt-pty-read", [app, tabId = start.tabId, ptyGen = start.ptyGen,
                                                                       ownReader, done] {
    pty_read_loop(app, tabId, ptyGen, std::move(*ownReader), done);
  });
  if (started) started = core::spawn_named_detached("quelt-pty-exit", [waiter] { on_pty_exit(std::move(*waiter)); });
  if (!started) {
    core::log_line("终端工作线程无法启动");
    pty_session_remove(*app, start.tabId);
    return core::fail("终端工作线程无法启动：" + started.error());
  }
  return start.ptyGen;
}

}  // namespace quelt_lib::terminals
