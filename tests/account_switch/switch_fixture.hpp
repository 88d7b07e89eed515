// What the switch tests share: a store in a temporary folder, the UI events it sends, and
// surroundings of their own (the running terminals, the removed ones, agy's scripted answers).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account_switch/account_switch_store.hpp"
#include "account_switch/switch_begin.hpp"
#include "account_switch/switch_surroundings.hpp"
#include "core/fs.hpp"
#include "support/temp_home.hpp"
#include "support/ui_capture.hpp"

namespace switch_test {

namespace as = quelt_lib::account_switch;
using as::AccountSwitchMode;
using as::AccountSwitchStage;
using as::PauseReason;

// Plays the outside world for the switch code. The constructor hands over callbacks that capture
// this, so the object must stay at one address, and the destructor takes them out again before the
// fields go. Tests steer the answers through the fields and read the two counters to learn whether
// agy was asked at all.
struct FakeSurroundings {
  std::mutex table;  // stands for the terminal-session table
  std::vector<std::string> affected;
  std::optional<as::LoginTerminal> login;
  std::vector<std::string> removed;
  // Fails until a test sets it, so a login check can only succeed where the test arranged an
  // answer.
  std::function<quelt_lib::core::Result<std::string>()> status = [] {
    return quelt_lib::core::Result<std::string>(quelt_lib::core::fail("未配置"));
  };
  std::function<std::optional<std::string>()> logout = [] { return std::optional<std::string>(); };
  int logouts = 0;
  int statusRuns = 0;

  FakeSurroundings() {
    as::SwitchSurroundings s;
    // The lock is held for the whole callback. The mutex is not recursive, so anything inside that
    // asks for the terminals again would hang.
    s.withTerminals = [this](const std::function<void(const as::SwitchTerminals&)>& inside) {
      std::lock_guard lock(table);
      inside(as::SwitchTerminals{affected, login});
    };
    s.removeTerminal = [this](const std::string& tab) { removed.push_back(tab); };
    s.loginStatus = [this] {
      // Counted before the answer is fetched, so a status that blocks already shows up as a run.
      ++statusRuns;
      return status();
    };
    s.logout = [this] {
      ++logouts;
      return logout();
    };
    as::set_switch_surroundings(std::move(s));
  }
  ~FakeSurroundings() { as::set_switch_surroundings({}); }
};

// Member order matters: store is built from dir, so dir comes first. Destruction runs backwards,
// so the surroundings are withdrawn while the store and the folder still exist.
class SwitchTest : public ::testing::Test {
 protected:
  quelt_test::TempDir dir;
  std::shared_ptr<as::AccountSwitchStore> store = as::make_account_switch_store(dir.path(), std::nullopt);
  UiCapture ui;
  FakeSurroundings around;

  static as::AccountSwitchSource source(const std::string& tab, const std::string& session = "conv-1") {
    as::AccountSwitchSource s;
    s.tabId = tab;
    s.projectPath = "/p";
    s.sessionId = session;
    s.title = "任务";
    // Two waiting items, so the queue of this source counts as having work left.
    s.queuedItems = {{"one", std::nullopt}, {"two", std::nullopt}};
    return s;
  }
  static as::AccountSwitchBeginReq handoff(const std::string& target, const std::string& tab = "src") {
    return {AccountSwitchMode::Handoff, target, false, source(tab)};
  }
  static as::AccountSwitchBeginReq login_only(const std::string& target) {
    return {AccountSwitchMode::LoginOnly, target, false, std::nullopt};
  }

  // The reference points into the store's record and lasts only until that record is replaced or
  // reset.
  as::AccountSwitchRecord& begin(const as::AccountSwitchBeginReq& req, std::vector<std::string> affected = {}) {
    around.affected = std::move(affected);
    auto s = as::account_switch_begin(*store, req);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    return *store->state.record;
  }
  as::AccountSwitchRecord& record() { return *store->state.record; }

  // Every later write of account-switch.json fails.
  void break_file() {
    // An ordinary file stands where the new path needs a folder, so nothing can be created beneath
    // it.
    ASSERT_TRUE(quelt_lib::core::atomic_write(dir / "blocker", "x").ok());
    store->switchPath = dir / "blocker" / "account-switch.json";
  }
  // A missing file reads as an empty string, so two calls can be compared whether or not anything
  // was written.
  std::string file_text() {
    auto text = quelt_lib::core::read_file(store->switchPath);
    return text.ok() ? *text : std::string();
  }
  size_t events() {
    // Events can arrive from a test's second thread, so the list is read under its own mutex.
    std::lock_guard lock(ui.mu);
    return ui.events.size();
  }
  std::string last_event() {
    std::lock_guard lock(ui.mu);
    return ui.events.empty() ? std::string() : ui.events.back();
  }
  void host(const std::string& email, const std::string& from, uint64_t observedAtMs,
            std::optional<std::string> tab = std::nullopt, std::optional<uint64_t> gen = std::nullopt) {
    store->state.hostAccount = as::HostAccount{email, true, tab, gen, observedAtMs, from};
  }
};

}  // namespace switch_test
