// The store's snapshot and the page's queue edits.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "account_switch/account_switch_store.hpp"
#include "account_switch/commands.hpp"
#include "account_switch/switch_file.hpp"
#include "core/fs.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "state/state_registry.hpp"
#include "support/temp_home.hpp"
#include "support/ui_capture.hpp"

namespace {

namespace as = quelt_lib::account_switch;
namespace fs = std::filesystem;
using as::AccountSwitchStage;
using as::PauseReason;

// The fixture sets up a real store over a temporary folder and plants records and recoveries
// straight into its state, without going through a begin.
class Store : public ::testing::Test {
 protected:
  // Declared before store because members are initialised in this order and the store is built
  // from dir.path().
  quelt_test::TempDir dir;
  std::shared_ptr<as::AccountSwitchStore> store = as::make_account_switch_store(dir.path(), std::nullopt);
  UiCapture ui;

  // Each source carries one queued item and an in-flight text, so a test can tell whether an edit
  // replaced them, left them alone or was rolled back.
  as::AccountSwitchSource source(const std::string& tab) {
    as::AccountSwitchSource s;
    s.tabId = tab;
    s.sessionId = "c";
    s.queuedItems = {{"old", std::nullopt}};
    s.inFlightText = "flying";
    return s;
  }
  // Plants a hand-off record only; a test that needs a recovery adds it itself. The id matters
  // because a queue edit reaches the record only when it equals the recovery's id.
  as::AccountSwitchRecord& record(AccountSwitchStage stage, const std::string& id = "sw") {
    as::AccountSwitchRecord r;
    r.id = id;
    r.mode = as::AccountSwitchMode::Handoff;
    r.stage = stage;
    r.source = source("a");
    store->state.record = r;
    return *store->state.record;
  }
  // Takes a new snapshot on each call and so uses up one revision.
  std::string snapshot_text() { return as::serialize_account_switch_state(as::snapshot(*store)); }
};

TEST_F(Store, EmptySnapshotAndGrowingRevisions) {
  EXPECT_EQ(snapshot_text(),
            R"({"revision":1,"hostAccount":{"email":"","verifiedLive":false,"observedAtMs":0},"active":null,)"
            R"("pausedTabIds":[],"recoveries":[]})");
  // snapshot_text() above took revision 1, so this snapshot gets 2. Reading the counter afterwards
  // does not move it.
  EXPECT_EQ(as::snapshot(*store).revision, 2u);
  EXPECT_EQ(store->revision.load(), 2u);
}

TEST_F(Store, PausedTabsAndWhatCountsAsActive) {
  as::AccountSwitchRecord& r = record(AccountSwitchStage::Paused);
  r.resumeTabId = "b";
  store->state.recoveries["a"] = {"sw", source("a"), "", PauseReason::Switching};
  // A recovery without a pause reason is not a paused tab, so "c" is missing from both lists
  // below.
  store->state.recoveries["c"] = {"old", source("c"), "", std::nullopt};
  EXPECT_EQ(as::snapshot(*store).pausedTabIds, std::vector<std::string>{"a"});
  // The record's resume tab "b" counts as paused only while this flag is set. Its source tab "a"
  // is listed once, through the recovery.
  r.queuePaused = true;
  EXPECT_EQ(as::snapshot(*store).pausedTabIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(as::agy_account_switch_active(*store));
  r.stage = AccountSwitchStage::Completed;
  // A finished switch is no longer active for this check, whereas the snapshot's active field only
  // asks whether there is a record.
  EXPECT_FALSE(as::agy_account_switch_active(*store));
  EXPECT_TRUE(as::snapshot(*store).active);  // a finished record is still sent
}

TEST_F(Store, FlagsStartAsTheVaultExpects) {
  EXPECT_TRUE(store->vault_supported());
  // exchange() returns the former value: false means the flag was free and now belongs to this
  // caller.
  EXPECT_FALSE(store->vaultBusy.exchange(true));
  EXPECT_TRUE(store->vaultBusy.exchange(true));  // a second taker finds it set
  EXPECT_FALSE(store->recovery_warning());
  store->set_recovery_warning("w");
  EXPECT_EQ(store->recovery_warning(), "w");
}

TEST_F(Store, UpdateQueueRefusesAnotherSwitchsRecovery) {
  store->state.recoveries["a"] = {"sw", source("a"), "", PauseReason::Restart};
  // One pair has the right tab with the id of another switch, the other a tab without a recovery.
  // Both get the same error.
  for (auto [tab, id] : {std::pair{"a", "earlier"}, std::pair{"gone", "sw"}}) {
    auto r = as::account_switch_update_queue(*store, tab, id, {{"new", std::nullopt}}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), as::kRecoveryChanged);
  }
  EXPECT_EQ(store->state.recoveries["a"].source.queuedItems[0].text, "old");
  // The refusal comes before anything is written or sent, so there is neither a file nor an event.
  EXPECT_FALSE(fs::exists(store->switchPath));
  EXPECT_TRUE(ui.events.empty());
}

TEST_F(Store, UpdateQueueReachesTheRecordOfItsOwnSwitch) {
  record(AccountSwitchStage::Paused);
  store->state.recoveries["a"] = {"sw", source("a"), "", PauseReason::Switching};
  auto r = as::account_switch_update_queue(*store, "a", "sw", {{"x", 5}, {"y", std::nullopt}}, {"f"});
  ASSERT_TRUE(r) << r.error();
  // Recovery and record share the id "sw", so the edit has to show in both copies of the source.
  for (const as::AccountSwitchSource* s : {&r->recoveries[0].source, &*r->active->source}) {
    ASSERT_EQ(s->queuedItems.size(), 2u);
    EXPECT_EQ(s->queuedItems[0].sendAt, 5u);
    EXPECT_EQ(s->inFlightItems, std::vector<std::string>{"f"});
    // The edit brings its own in-flight list, and the older single text goes away with it.
    EXPECT_FALSE(s->inFlightText);
  }
  // Reads the file back through the parser to see that both copies were written, not just changed
  // in memory.
  auto onDisk = as::parse_account_switch_file(*quelt_lib::core::read_file(store->switchPath));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->record->source->queuedItems[1].text, "y");
  EXPECT_EQ(onDisk->recoveries.at("a").source.queuedItems[0].text, "x");
  ASSERT_EQ(ui.events.size(), 1u);
  // No snapshot was taken before this edit, so the event carries revision 1.
  EXPECT_TRUE(ui.events[0].starts_with("account-switch-state {\"revision\":1,"));

  // Empty lists empty the queue; a record of another switch is left alone.
  record(AccountSwitchStage::Completed, "next");
  // The recovery is still that of "sw" while the record is now "next". The recovery's queue
  // becomes empty and the record keeps "old" and "flying".
  r = as::account_switch_update_queue(*store, "a", "sw", {}, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->recoveries[0].source.queuedItems.empty());
  EXPECT_EQ(r->active->source->queuedItems[0].text, "old");
  EXPECT_EQ(r->active->source->inFlightText, "flying");
}

TEST_F(Store, AFailedWriteRollsBothBack) {
  record(AccountSwitchStage::Paused);
  store->state.recoveries["a"] = {"sw", source("a"), "", PauseReason::Switching};
  ASSERT_TRUE(quelt_lib::core::atomic_write(dir / "file", "x").ok());
  // A plain file stands where the folder should be, so the write has to fail, whatever rights the
  // user has.
  store->switchPath = dir / "file" / "account-switch.json";
  auto r = as::account_switch_update_queue(*store, "a", "sw", {{"new", std::nullopt}}, {"f"});
  ASSERT_FALSE(r);
  // Memory is changed in two places before the write, so both have to return to their old lists
  // and in-flight text.
  for (const as::AccountSwitchSource* s : {&store->state.recoveries["a"].source, &*store->state.record->source}) {
    ASSERT_EQ(s->queuedItems.size(), 1u);
    EXPECT_EQ(s->queuedItems[0].text, "old");
    EXPECT_EQ(s->inFlightText, "flying");
    EXPECT_TRUE(s->inFlightItems.empty());
  }
  EXPECT_TRUE(ui.events.empty());
  // A failed edit takes no snapshot, so the revision stays 0 and the page sees no gap.
  EXPECT_EQ(store->revision.load(), 0u);
}

// The commands through the layer: arguments checked, the snapshot text answered as it is.
TEST_F(Store, CommandsAnswerTheSnapshotText) {
  quelt_lib::StateRegistry registry;
  // The registry gets the fixture's own store, so the commands see what the test plants in
  // store->state.
  registry.manage(store);
  as::install_account_switch_commands();
  // Runs a command by name and turns its outcome into one string: "error: " for a refusal, "param:
  // " for bad arguments, otherwise the answer's text.
  auto call = [&](const std::string& name, const std::string& args) -> std::string {
    auto parsed = quelt_lib::core::json::parse(args);
    EXPECT_TRUE(parsed);
    quelt_lib::CommandCall c(name, *parsed, registry);
    try {
      quelt_lib::CommandResult r = quelt_lib::current_body(*quelt_lib::find_command(name))(c);
      if (!r) return "error: " + r.error();
      // Ready-made compact text is taken when the command left some; otherwise the JSON result is
      // dumped.
      return c.take_compact().value_or(r->dump());
    } catch (const quelt_lib::ParamError& e) {
      return std::string("param: ") + e.what();
    }
  };
  EXPECT_TRUE(call("account_switch_status", "{}").starts_with(R"({"revision":1,"hostAccount")"));
  // Every status call takes a snapshot, hence 2 here and 3 for the edit that follows.
  EXPECT_TRUE(call("account_switch_status", "{}").starts_with(R"({"revision":2,)"));
  store->state.recoveries["a"] = {"sw", source("a"), "", PauseReason::Restart};
  EXPECT_TRUE(call("account_switch_update_queue", R"({"tabId":"a","recoveryId":"sw","queuedItems":[{"text":"n","sendAt":3}],"inFlightItems":[]})")
                  .starts_with(R"({"revision":3,)"));
  EXPECT_EQ(call("account_switch_update_queue", R"({"tabId":"a","recoveryId":"x","queuedItems":[],"inFlightItems":[]})"),
            std::string("error: ") + as::kRecoveryChanged);
  // A queue item without text, a text that is a number and a missing list: all three fail while
  // the arguments are read.
  for (const char* bad : {R"({"tabId":"a","recoveryId":"sw","queuedItems":[{"sendAt":3}],"inFlightItems":[]})",
                          R"({"tabId":"a","recoveryId":"sw","queuedItems":[{"text":1}],"inFlightItems":[]})",
                          R"({"tabId":"a","recoveryId":"sw","queuedItems":[]})"}) {
    EXPECT_TRUE(call("account_switch_update_queue", bad).starts_with("param: ")) << bad;
  }
  // "n" came from the one good edit; neither the refused edit nor the bad arguments replaced it.
  EXPECT_EQ(store->state.recoveries["a"].source.queuedItems[0].text, "n");
}

}  // namespace
