// The start of a switch: stages and texts by mode and terminals, the reuse window, the hand-off's
// refusals in their order, the parked queue, and a failed write leaving nothing behind.
#include "core/json.hpp"
#include "switch_fixture.hpp"

namespace switch_test {
namespace {

// The clock handed to create, in milliseconds. It is fixed, so createdAtMs and the edges of the
// reuse window can be checked to the millisecond.
constexpr uint64_t kNow = 1'000'000;

class Begin : public SwitchTest {
 protected:
  // Calls the record builder directly, so a test can choose the affected tabs and the time itself;
  // account_switch_begin takes neither. The caller holds the store's mutex around the builder,
  // hence the lock here.
  quelt_lib::core::Result<as::AccountSwitchSnapshot> create(const as::AccountSwitchBeginReq& req,
                                                             const std::vector<std::string>& affected,
                                                             uint64_t now = kNow) {
    std::lock_guard lock(store->mu);
    return as::create_account_switch_record(*store, req, affected, now);
  }
};

TEST_F(Begin, FirstStageByModeReuseAndTerminals) {
  struct Case {
    const char* name;
    as::AccountSwitchBeginReq req;
    std::vector<std::string> affected;
    bool hostIsTarget;
    AccountSwitchStage stage;
    std::string detail;
  };
  const Case cases[] = {
      {"login, terminals", login_only("   "), {"t1"}, false, AccountSwitchStage::AwaitingExits,
       "等待 1 个受共享登录影响的本机 agy 会话退出后，再打开官方换登终端。"},
      {"login, none", login_only("t@x.com"), {}, false, AccountSwitchStage::AwaitingLogin, as::kBeginLoginNoSessions},
      {"login, reused", login_only("T@X.com"), {"t1"}, true, AccountSwitchStage::Completed,
       "当前本机已登录 t@x.com（已核验），可直接复用该登录启动后续会话，无需中断现有任务。"},
      {"handoff, terminals", handoff("t@x.com"), {"src", "t2"}, false, AccountSwitchStage::AwaitingExits,
       "等待 2 个受共享登录影响的本机 agy 会话退出，期间待发队列已暂停。"},
      {"handoff, none", handoff("t@x.com"), {}, false, AccountSwitchStage::AwaitingLogin, as::kBeginHandoffNoSessions},
      {"handoff, reused, source runs", handoff("t@x.com"), {"src"}, true, AccountSwitchStage::AwaitingExits,
       "当前有效登录 t@x.com 可直接复用（无需退出其他会话），请先在原会话执行 /exit 结束后自动恢复。"},
      {"handoff, reused, source not local", handoff("t@x.com"), {"other"}, true, AccountSwitchStage::Resuming,
       "当前有效登录 t@x.com 已核验匹配，跳过换登并直接恢复原会话，核验通过后恢复队列。"},
  };
  for (const Case& c : cases) {
    // Drops the record, recoveries and host account of the row before, so a row without a host
    // login cannot reuse an old one.
    store->state = {};
    // Seen at time 0, the login is 1,000,000 ms old when create runs. It is still reused, because
    // a status line observation is not held to the sixty seconds that a cli_status one is.
    if (c.hostIsTarget) host("t@x.com", "statusline", 0);
    ASSERT_TRUE(create(c.req, c.affected).ok()) << c.name;
    const as::AccountSwitchRecord& r = record();
    EXPECT_EQ(r.stage, c.stage) << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
    EXPECT_EQ(r.reusedExistingLogin, c.hostIsTarget) << c.name;
    EXPECT_EQ(r.id.size(), 36u);
    EXPECT_EQ(r.createdAtMs, kNow);
    const bool handoffMode = c.req.mode == AccountSwitchMode::Handoff;
    EXPECT_EQ(r.queuePaused, handoffMode) << c.name;
    EXPECT_EQ(r.source.has_value(), handoffMode) << c.name;
    // Only the login-only switch that completes at once records the reused address as observed; a
    // reused handoff leaves it empty at this point.
    EXPECT_EQ(r.observedEmail.has_value(), c.stage == AccountSwitchStage::Completed) << c.name;
    EXPECT_EQ(r.resumeTabId.has_value(), c.stage == AccountSwitchStage::Resuming) << c.name;
    EXPECT_EQ(store->state.recoveries.count("src"), handoffMode ? 1u : 0u) << c.name;
  }
  // The last row listed only "other" as affected, so the tab to resume comes from the request's
  // source.
  EXPECT_EQ(record().resumeTabId, "src");
}

TEST_F(Begin, TheCliStatusIsTrustedForSixtySecondsAndForceReloginNeverReuses) {
  struct Case {
    const char* from;
    uint64_t age;
    bool verified, force, reused;
  };
  // The window includes its edge: at 60000 ms a cli_status login is reused, at 60001 ms it is not.
  // An unverified login is refused at any age shown, even 0, and forceRelogin overrides a fresh
  // verified one.
  const Case cases[] = {
      {"cli_status", 60000, true, false, true},  {"cli_status", 60001, true, false, false},
      {"cli_status", 10, false, false, false},   {"statusline", 10'000'000 - 1, true, false, true},
      {"statusline", 0, false, false, false},    {"statusline", 0, true, true, false},
  };
  for (const Case& c : cases) {
    store->state = {};
    // The subtraction is unsigned. An age of 9,999,999 would wrap below zero, so it is capped at
    // kNow, which puts the observation at time 0.
    host("t@x.com", c.from, kNow - std::min<uint64_t>(c.age, kNow));
    // Set after host(), which has just filled in the account, so that the row's value is the one
    // create sees.
    store->state.hostAccount->verifiedLive = c.verified;
    as::AccountSwitchBeginReq req = login_only("t@x.com");
    req.forceRelogin = c.force;
    ASSERT_TRUE(create(req, {}).ok());
    EXPECT_EQ(record().reusedExistingLogin, c.reused) << c.from << " " << c.age;
  }
  // A clock that reads before the observation counts as age 0.
  store->state = {};
  // The observation lies 5000 ms ahead of the clock. A plain unsigned subtraction would wrap to a
  // huge age and refuse the reuse.
  host("t@x.com", "cli_status", kNow + 5000);
  ASSERT_TRUE(create(login_only("t@x.com"), {}).ok());
  EXPECT_TRUE(record().reusedExistingLogin);
}

TEST_F(Begin, HandoffRefusalsInTheirOrderLeaveTheStoreUntouched) {
  // Lacks both the target and the source, so the target error it gets shows that the target is
  // checked before the source. A target of spaces counts as missing.
  as::AccountSwitchBeginReq noTarget = handoff(" ");
  noTarget.source.reset();
  as::AccountSwitchBeginReq noSource = handoff("t@x.com");
  noSource.source.reset();
  as::AccountSwitchBeginReq noSession = handoff("t@x.com");
  // A session id of spaces is refused here by the begin itself; one that is left out altogether
  // already fails in read_begin_req.
  noSession.source->sessionId = "  ";
  EXPECT_EQ(create(noTarget, {}).error(), as::kHandoffNeedsTarget);
  EXPECT_EQ(create(noSource, {}).error(), as::kHandoffNeedsSource);
  EXPECT_EQ(create(noSession, {}).error(), as::kHandoffNeedsSession);
  // The refusals come before any change: no record, no parked queue, and no switch file on disk.
  EXPECT_FALSE(store->state.record);
  EXPECT_TRUE(store->state.recoveries.empty());
  EXPECT_FALSE(std::filesystem::exists(store->switchPath));
}

TEST_F(Begin, ASwitchInProgressIsReportedUnchanged) {
  const as::AccountSwitchRecord first = begin(handoff("t@x.com"), {});
  const size_t before = events();
  // Asks for another mode and another target on purpose. The call still succeeds, but it answers
  // with the running switch and drops the new request.
  auto again = as::account_switch_begin(*store, login_only("other@x.com"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(record().id, first.id);
  EXPECT_EQ(record().createdAtMs, first.createdAtMs);
  EXPECT_EQ(store->state.recoveries.at("src").id, first.id);
  // The repeated begin sends one more event although the record did not change.
  EXPECT_EQ(events(), before + 1);
  // Once finished, a begin replaces it.
  record().stage = AccountSwitchStage::Canceled;
  EXPECT_NE(begin(login_only("")).id, first.id);
}

// An address claimed in the request is dropped. The account is taken from what the store knows of
// the tab: its status line address, or the account of a recovery already parked for it. With
// neither, it stays empty.
TEST_F(Begin, SourceAccountAndPriorPauseComeFromTheStoreNotTheRequest) {
  as::AccountSwitchBeginReq req = handoff("t@x.com");
  req.source->sourceAccount = "claimed@x.com";
  begin(req);
  EXPECT_EQ(record().source->sourceAccount, std::nullopt);

  for (auto [fromLine, parked, want] : {std::tuple{true, false, "line@x.com"}, {false, true, "parked@x.com"}}) {
    store->state = {};
    if (fromLine) store->state.tabEmails["src"] = "line@x.com";
    if (parked) {
      as::AccountSwitchSource old = source("src");
      old.sourceAccount = "parked@x.com";
      // A recovery parked earlier under the same tab. The new switch takes over its slot: the
      // entry gets the new id and the reason Switching, while the old reason Restart is kept in
      // priorPauseReason.
      store->state.recoveries["src"] = {"old-id", old, "", PauseReason::Restart};
    }
    begin(req);
    EXPECT_EQ(record().source->sourceAccount, want);
    EXPECT_EQ(record().priorPauseReason, parked ? std::optional(PauseReason::Restart) : std::nullopt);
    EXPECT_EQ(store->state.recoveries.at("src").pauseReason, PauseReason::Switching);
    EXPECT_EQ(store->state.recoveries.at("src").id, record().id);
  }
}

TEST_F(Begin, AFailedWritePutsTheOldRecordAndRecoveryBack) {
  // Both the finished record and this recovery would be replaced by a successful begin, so both
  // must be restored when the write fails.
  store->state.recoveries["src"] = {"old-id", source("src"), "", PauseReason::Restart};
  as::AccountSwitchRecord finished;
  finished.id = "done";
  finished.stage = AccountSwitchStage::Completed;
  store->state.record = finished;
  break_file();
  const size_t before = events();
  auto r = as::account_switch_begin(*store, handoff("t@x.com"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(record().id, "done");
  EXPECT_EQ(store->state.recoveries.at("src").id, "old-id");
  EXPECT_EQ(store->state.recoveries.at("src").pauseReason, PauseReason::Restart);
  // No event goes out for a begin that was undone, so listeners never see the record that did not
  // last.
  EXPECT_EQ(events(), before);

  // With no earlier recovery for the tab, undoing means erasing the new entry, not putting an old
  // one back.
  store->state.recoveries.clear();
  ASSERT_FALSE(as::account_switch_begin(*store, handoff("t@x.com")).ok());
  EXPECT_TRUE(store->state.recoveries.empty());
}

}  // namespace
}  // namespace switch_test

namespace switch_test {
namespace {

// The request is read before anything is done: a wrong mode, a missing required field or a value
// of the wrong type fails the arguments; other keys are ignored.
TEST(BeginRequest, ReadStrictlyWhereItMatters) {
  // Flattens a request to mode|target|force|tab/queue length, so one comparison covers all the
  // fields. The parse is checked separately, so "refused" means the reader rejected valid JSON.
  auto read = [](const std::string& text) -> std::string {
    auto parsed = quelt_lib::core::json::parse(text);
    EXPECT_TRUE(parsed);
    try {
      const as::AccountSwitchBeginReq req = as::read_begin_req(*parsed);
      return std::string(as::mode_name(req.mode)) + "|" + req.targetAccount + "|" + (req.forceRelogin ? "force" : "") +
             "|" + (req.source ? req.source->tabId + "/" + std::to_string(req.source->queuedItems.size()) : "");
    } catch (const quelt_lib::core::json::ReadError&) {
      return "refused";
    }
  };
  EXPECT_EQ(read(R"({"mode":"login_only","extra":1})"), "login_only|||");
  // The spaces around the target survive the reading; this step checks types and presence and does
  // not trim.
  EXPECT_EQ(read(R"({"mode":"handoff","targetAccount":" a@x ","forceRelogin":true,)"
                 R"("source":{"tabId":"t","projectPath":"/p","sessionId":"c","title":"x","queuedItems":[{"text":"q"}]}})"),
            "handoff| a@x |force|t/1");
  // In order: no mode, an unknown mode, a number for the target, a source without sessionId, and a
  // queued item without text. The last two show that nested objects are held to the same
  // strictness.
  for (const char* bad : {R"({})", R"({"mode":"both"})", R"({"mode":"handoff","targetAccount":3})",
                          R"({"mode":"handoff","source":{"tabId":"t","projectPath":"/p","title":"x"}})",
                          R"({"mode":"handoff","source":{"tabId":"t","projectPath":"/p","sessionId":"c","title":"x","queuedItems":[{"sendAt":1}]}})"}) {
    EXPECT_EQ(read(bad), "refused") << bad;
  }
}

}  // namespace
}  // namespace switch_test
