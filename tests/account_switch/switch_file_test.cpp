// account-switch.json: what is written, what reads back, and what a start makes of it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "account_switch/account_switch_store.hpp"
#include "account_switch/switch_file.hpp"
#include "core/fs.hpp"
#include "support/temp_home.hpp"

namespace {

namespace as = quelt_lib::account_switch;
namespace fs = std::filesystem;
using as::AccountSwitchStage;
using as::PauseReason;

// A file that can't be read gives an empty string, so callers can't tell it from an empty file.
std::string read_text(const fs::path& p) { return [&] { auto r = quelt_lib::core::read_file(p); return r ? *r : std::string(); }(); }

// Fills only the plain fields. Lists and optional values stay empty, which the check for a missing
// inFlightItems key relies on.
as::AccountSwitchSource source_on(const std::string& tab) {
  as::AccountSwitchSource s;
  s.tabId = tab;
  s.projectPath = "/p";
  s.sessionId = "c1";
  s.title = "t";
  return s;
}

// Records are compared by their JSON text. A field that record_to_json() left out would not be
// noticed by this comparison.
std::string record_json(const as::AccountSwitchRecord& r) { return as::record_to_json(r).dump(); }

TEST(SwitchFile, BareRecordWritesNoOptionalKeyAndReadsBackEqual) {
  as::AccountSwitchState state;
  as::AccountSwitchRecord r;
  r.id = "id-1";
  r.detail = "d";
  r.createdAtMs = 1;
  r.updatedAtMs = 2;
  state.record = r;
  const std::string text = as::account_switch_file_text(state);
  // The keys are searched with their quotes, so "source" can't match inside a longer key.
  for (const char* key : {"source", "loginTabId", "loginPtyGen", "loginExitCode", "resumeTabId", "resumePtyGen",
                          "resumeExitCode", "observedEmail", "observedSessionId", "observedState", "pausedFromStage",
                          "priorPauseReason", "vaultError", "vaultOutcome"}) {
    EXPECT_EQ(text.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
  auto back = as::parse_account_switch_file(text);
  ASSERT_TRUE(back) << back.error();
  // Two separate things: the file parsed, and it held a record. A null record also parses.
  ASSERT_TRUE(back->record);
  EXPECT_EQ(record_json(*back->record), record_json(r));
}

TEST(SwitchFile, FullRecordAndRecoveriesRoundTrip) {
  as::AccountSwitchState state;
  as::AccountSwitchRecord r;
  r.id = "id-2";
  r.mode = as::AccountSwitchMode::Handoff;
  r.stage = AccountSwitchStage::IdentityMismatch;
  r.targetAccount = "b@x";
  r.forceRelogin = r.reusedExistingLogin = r.queuePaused = r.loginTerminalOpened = true;
  r.source = source_on("a");
  r.source->worktreePath = "/w";
  r.source->worktreeBranch = "br";
  r.source->args = {"--x"};
  r.source->addDirs = {"/d"};
  // One item without a send time and one with 99, so both forms go through the file.
  r.source->queuedItems = {{"one", std::nullopt}, {"two", 99}};
  r.source->inFlightText = "flying";
  r.source->inFlightItems = {"f1", "f2"};
  r.source->sourceAccount = "a@x";
  r.loginTabId = "login";
  // The largest 64-bit value, and below it the largest 32-bit one. Reading them through a signed
  // or floating-point number would change them.
  r.loginPtyGen = 18446744073709551615ull;
  r.loginExitCode = 4294967295u;
  r.resumeTabId = "r";
  r.resumePtyGen = 3;
  // An exit code of 0 is a value and has to come back as 0, not as absent.
  r.resumeExitCode = 0;
  r.observedEmail = "o@x";
  r.observedSessionId = "s";
  r.observedState = "idle";
  r.loginMayHaveChanged = r.logoutDone = r.loginProbing = r.vaultSwitchInFlight = true;
  r.pausedFromStage = AccountSwitchStage::Resuming;
  r.priorPauseReason = PauseReason::NewSession;
  r.vaultError = "e";
  r.vaultOutcome = "rolled_back";
  r.detail = "细节";
  r.createdAtMs = 5;
  r.updatedAtMs = 6;
  state.record = r;
  state.recoveries["a"] = {"id-2", *r.source, "b@x", PauseReason::Switching};
  as::AccountSwitchSource plain = source_on("b");
  // A recovery without a pause reason, for the case in which the queue is free.
  state.recoveries["b"] = {"id-0", plain, "c@x", std::nullopt};

  const std::string text = as::account_switch_file_text(state);
  EXPECT_NE(text.find("\"inFlightItems\""), std::string::npos);
  // A recovery's missing pause reason is written as null, while a record's missing optional fields
  // are left out altogether.
  EXPECT_NE(text.find("\"pauseReason\": null"), std::string::npos);
  auto back = as::parse_account_switch_file(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->schemaVersion, 2u);
  ASSERT_TRUE(back->record);
  EXPECT_EQ(record_json(*back->record), record_json(r));
  ASSERT_EQ(back->recoveries.size(), 2u);
  EXPECT_EQ(back->recoveries.at("a").pauseReason, PauseReason::Switching);
  EXPECT_FALSE(back->recoveries.at("b").pauseReason);
  // A source whose in-flight list is empty has no such key.
  as::AccountSwitchState onlyPlain;
  // A state of its own is needed here, because the full text above has the key through recovery
  // "a".
  onlyPlain.recoveries["b"] = state.recoveries["b"];
  EXPECT_EQ(as::account_switch_file_text(onlyPlain).find("inFlightItems"), std::string::npos);
  // Pins the exact text of an empty state: two-space indent, key order, version 2 and a null
  // record.
  EXPECT_EQ(as::account_switch_file_text(as::AccountSwitchState{}),
            "{\n  \"schemaVersion\": 2,\n  \"record\": null,\n  \"recoveries\": {}\n}");
}

TEST(SwitchFile, ReaderIsStrictWhereItMustBe) {
  // The required keys without braces, so that a row can put further keys after them inside the
  // same object.
  const std::string rec = R"("id":"i","mode":"handoff","stage":"completed","targetAccount":"","detail":"d","createdAtMs":1,"updatedAtMs":2)";
  struct Case {
    std::string name, text;
    bool loads;
  };
  // Optional values may be null or absent and unknown keys are passed over. The version and the
  // required fields must be there, a flag may not be null, and after the closing brace only white
  // space is accepted.
  const Case cases[] = {
      {"version alone", R"({"schemaVersion":1})", true},
      {"null record", R"({"schemaVersion":2,"record":null})", true},
      {"unknown keys everywhere", R"({"schemaVersion":2,"x":1,"record":{)" + rec + R"(,"later":true}})", true},
      {"null for an absent key", R"({"schemaVersion":2,"record":{)" + rec + R"(,"loginTabId":null,"source":null}})", true},
      {"white space after", R"({"schemaVersion":2}  )" "\n", true},
      {"no version", R"({"record":null})", false},
      {"negative version", R"({"schemaVersion":-1})", false},
      {"trailing text", R"({"schemaVersion":2} x)", false},
      {"bad mode", R"({"schemaVersion":2,"record":{)" + rec + R"(,"mode":"Handoff"}})", false},
      {"stage as an object", R"({"schemaVersion":2,"record":{"id":"i","mode":"handoff","stage":{"completed":null},"targetAccount":"","detail":"d","createdAtMs":1,"updatedAtMs":2}})", false},
      {"null for a flag", R"({"schemaVersion":2,"record":{)" + rec + R"(,"queuePaused":null}})", false},
      {"missing detail", R"({"schemaVersion":2,"record":{"id":"i","mode":"handoff","stage":"completed","targetAccount":"","createdAtMs":1,"updatedAtMs":2}})", false},
      {"queue item without text", R"({"schemaVersion":2,"recoveries":{"a":{"id":"i","targetAccount":"","source":{"tabId":"a","projectPath":"","sessionId":"","title":"","queuedItems":[{"sendAt":1}]}}}})", false},
  };
  for (const Case& c : cases) {
    // Only loading or not is compared, so a row says nothing about which error is given.
    EXPECT_EQ(as::parse_account_switch_file(c.text).ok(), c.loads) << c.name;
  }
}

// ---- Restore -----------------------------------------------------------------------------------

class Restore : public ::testing::Test {
 protected:
  quelt_test::TempDir dir;
  std::shared_ptr<as::AccountSwitchStore> store = as::make_account_switch_store(dir.path(), std::nullopt);

  // The assertion needs a void function and on failure leaves only seed(), not the test that
  // called it.
  void seed(const std::string& text) { ASSERT_TRUE(quelt_lib::core::atomic_write(store->switchPath, text).ok()); }
  std::string file() const { return read_text(store->switchPath); }
  // Lists the copies set aside, known by their name prefix. The order of a directory listing is
  // not fixed, so tests rely on the count or on a single entry.
  std::vector<fs::path> kept() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("account-switch.json.bad-")) out.push_back(e.path());
    }
    return out;
  }
};

// Puts a file together from raw JSON pieces. The text is compact while the program writes with
// indentation, so any rewrite changes the file even when its content stays the same.
std::string v(int version, const std::string& record, const std::string& recoveries = "{}") {
  return R"({"schemaVersion":)" + std::to_string(version) + R"(,"record":)" + record + R"(,"recoveries":)" +
         recoveries + "}";
}

// extra goes in just before the closing brace and has to bring its own leading comma. The default
// detail is a marker that shows whether restore replaced it.
std::string record(const std::string& stage, const std::string& extra = "", const std::string& detail = "旧") {
  return R"({"id":"sw","mode":"handoff","stage":")" + stage + R"(","targetAccount":"b@x","detail":")" + detail +
         R"(","createdAtMs":1,"updatedAtMs":2)" + extra + "}";
}

// Has no leading comma, so the callers put one before it. The sourceAccount is there for the
// version 1 rows, one of which expects it to be dropped.
const char* kSource = R"("source":{"tabId":"a","projectPath":"/p","sessionId":"c","title":"t","queuedItems":[{"text":"q"}],"sourceAccount":"a@x"})";

TEST_F(Restore, InterruptedSwitchesComeBackPaused) {
  // These are the stages in which a switch can be cut off; each one has to come back as Paused.
  for (const char* stage : {"awaiting_exits", "awaiting_login", "resuming", "identity_mismatch", "identity_unverified",
                            "session_inaccessible"}) {
    // Seeds what belonged to the run that ended: terminal generations, observations, a probe and a
    // reused login. None of it may survive a restart.
    seed(v(2, record(stage, R"(,"loginPtyGen":7,"resumePtyGen":8,"observedEmail":"o","observedSessionId":"s","observedState":"idle","reusedExistingLogin":true,"loginProbing":true,"loginTerminalOpened":true)")));
    // Tracked tabs and the host login are planted in memory, not in the file, to show that restore
    // clears them as well.
    store->state.trackedTabs["t"] = 1;
    store->state.hostAccount = as::HostAccount{"h@x"};
    // Read before restore, since the check below expects it to go up by exactly one.
    const uint64_t generation = store->state.hostGeneration;
    as::restore_account_switch_state(*store);
    ASSERT_TRUE(store->state.record) << stage;
    const as::AccountSwitchRecord& r = *store->state.record;
    EXPECT_EQ(r.stage, AccountSwitchStage::Paused) << stage;
    // The former stage is not lost: a later resume decides by pausedFromStage whether the login
    // step is already behind it.
    EXPECT_EQ(as::stage_name(*r.pausedFromStage), stage);
    EXPECT_FALSE(r.loginPtyGen || r.resumePtyGen || r.observedEmail || r.observedSessionId || r.observedState) << stage;
    EXPECT_FALSE(r.reusedExistingLogin || r.loginProbing) << stage;
    // Neither flag was in the seeded text, so restore set both. The login-only row in the table
    // below expects both to stay false.
    EXPECT_TRUE(r.logoutDone && r.queuePaused) << stage;
    EXPECT_EQ(r.detail, as::kRestartDetail);
    EXPECT_TRUE(store->state.trackedTabs.empty());
    EXPECT_FALSE(store->state.hostAccount);
    EXPECT_EQ(store->state.hostGeneration, generation + 1);
    // Written back at once.
    auto onDisk = as::parse_account_switch_file(file());
    // The file has to hold the paused stage too; otherwise it would still show the switch as
    // running.
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->record->stage, AccountSwitchStage::Paused) << stage;
  }
}

TEST_F(Restore, Table) {
  // rewritten says whether restore has to write the file back; check looks at the state it leaves
  // in memory.
  struct Case {
    std::string name;
    std::string text;
    bool rewritten;
    std::function<void(const as::AccountSwitchState&)> check;
  };
  const Case cases[] = {
      {"already paused keeps its former stage",
       v(2, record("paused", R"(,"pausedFromStage":"identity_mismatch")")), true,
       [](const as::AccountSwitchState& s) {
         // Restoring a second time must not overwrite this with Paused, or the stage the switch
         // was really in would be lost.
         EXPECT_EQ(s.record->pausedFromStage, AccountSwitchStage::IdentityMismatch);
         EXPECT_EQ(s.record->stage, AccountSwitchStage::Paused);
       }},
      {"login only leaves the queue flag", v(2, R"({"id":"sw","mode":"login_only","stage":"awaiting_login","targetAccount":"","detail":"d","createdAtMs":1,"updatedAtMs":2})"),
       true, [](const as::AccountSwitchState& s) { EXPECT_FALSE(s.record->queuePaused); EXPECT_FALSE(s.record->logoutDone); }},
      {"a finished switch with a vault write in flight", v(2, record("completed", R"(,"vaultSwitchInFlight":true)")), true,
       [](const as::AccountSwitchState& s) {
         // Only the in-flight flag is cleared. A finished switch keeps its stage and its old
         // detail and does not become Paused.
         EXPECT_EQ(s.record->stage, AccountSwitchStage::Completed);
         EXPECT_FALSE(s.record->vaultSwitchInFlight);
         EXPECT_EQ(s.record->detail, "旧");
       }},
      {"a finished switch is left alone", v(2, record("canceled")), false,
       [](const as::AccountSwitchState& s) { EXPECT_EQ(s.record->stage, AccountSwitchStage::Canceled); }},
      {"version 1 hand-off with a summary", v(1, record("completed", std::string(",") + kSource, "已生成原会话交接摘要并填入新会话草稿；原会话终端输出继续保留供回看。")), true,
       [](const as::AccountSwitchState& s) {
         // The version 1 text has no recoveries, so this one is built from the record, with its
         // id, target and source. The summary text in detail is what makes the reason NewSession;
         // the next row has another detail and a paused queue and gets Switching.
         const as::QueueRecovery& q = s.recoveries.at("a");
         EXPECT_EQ(q.pauseReason, PauseReason::NewSession);
         EXPECT_EQ(q.id, "sw");
         EXPECT_EQ(q.targetAccount, "b@x");
         // The seeded source names a@x, but an account from a version 1 file is not kept, neither
         // in the recovery nor in the record.
         EXPECT_FALSE(q.source.sourceAccount);
         EXPECT_FALSE(s.record->source->sourceAccount);
       }},
      {"version 1 paused queue without a summary", v(1, record("completed", std::string(",") + kSource + R"(,"queuePaused":true)")), true,
       [](const as::AccountSwitchState& s) { EXPECT_EQ(s.recoveries.at("a").pauseReason, PauseReason::Switching); }},
      {"version 1 canceled with a paused queue", v(1, record("canceled", std::string(",") + kSource + R"(,"queuePaused":true)")), true,
       [](const as::AccountSwitchState& s) { EXPECT_EQ(s.recoveries.at("a").pauseReason, PauseReason::Canceled); }},
      {"version 1 free queue with work is held for the restart", v(1, record("completed", std::string(",") + kSource)), true,
       [](const as::AccountSwitchState& s) { EXPECT_EQ(s.recoveries.at("a").pauseReason, PauseReason::Restart); }},
      {"recoveries with and without work",
       v(2, "null", R"({"a":{"id":"x","targetAccount":"","pauseReason":null,"source":{"tabId":"a","projectPath":"","sessionId":"","title":"","queuedItems":[{"text":"q","sendAt":5}]}},)"
                    R"("b":{"id":"y","targetAccount":"","source":{"tabId":"b","projectPath":"","sessionId":"","title":"","inFlightItems":["f"]}},)"
                    R"("c":{"id":"z","targetAccount":"","pauseReason":null,"source":{"tabId":"c","projectPath":"","sessionId":"","title":""}}})"),
       true,
       [](const as::AccountSwitchState& s) {
         // Work is held after a restart: "a" has a queued item with a null reason, "b" only an
         // in-flight item and no reason key at all. "c" has nothing to send and stays free.
         EXPECT_EQ(s.recoveries.at("a").pauseReason, PauseReason::Restart);
         EXPECT_EQ(s.recoveries.at("b").pauseReason, PauseReason::Restart);
         EXPECT_FALSE(s.recoveries.at("c").pauseReason);
         EXPECT_FALSE(s.record);
       }},
      {"unknown keys load", v(2, record("completed", R"(,"fromTheFuture":{"x":1})")), false,
       [](const as::AccountSwitchState& s) { EXPECT_TRUE(s.record); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same store serves all rows, so what the last one restored is cleared first.
    store->state = {};
    seed(c.text);
    as::restore_account_switch_state(*store);
    if (c.rewritten) {
      // Any write shows as a difference here, because the seeded text is compact and written text
      // is indented.
      EXPECT_NE(file(), c.text);
      EXPECT_TRUE(as::parse_account_switch_file(file()).ok());
    } else {
      // The text has to be the same to the last character, which also keeps keys this program
      // doesn't know.
      EXPECT_EQ(file(), c.text);
    }
    c.check(store->state);
    EXPECT_FALSE(store->unreadFile);
  }
  // Every row loaded, so no copy may have been set aside in the whole run.
  EXPECT_TRUE(kept().empty());
}

TEST_F(Restore, AFileThatDoesNotLoadIsKeptAsideBeforeTheFirstWrite) {
  // Three ways not to load: a newer schema version, a mode that isn't known, and text after the
  // JSON.
  const std::string cases[] = {
      v(3, record("awaiting_login"), R"({"a":{"future":true}})"),
      v(2, record("awaiting_login", R"(,"mode":"relay")")),
      v(2, record("completed")) + "garbage",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // Clears the copies of the last round, so that the count of one below belongs to this text.
    // kept() returns a finished list, so removing files doesn't disturb the listing.
    for (const fs::path& p : kept()) fs::remove(p);
    seed(text);
    // Something already in memory, to show that a failed load still leaves the state empty.
    store->state.recoveries["old"] = {};
    as::restore_account_switch_state(*store);
    EXPECT_FALSE(store->state.record);
    EXPECT_TRUE(store->state.recoveries.empty());
    EXPECT_EQ(file(), text);  // nothing written at start
    EXPECT_TRUE(kept().empty());

    // The write is called with the store's mutex held. The lock ends with the loop body, so the
    // next round's restore runs without it.
    std::lock_guard lock(store->mu);
    ASSERT_TRUE(as::serialize_account_switch_file(*store).ok());
    auto copies = kept();
    ASSERT_EQ(copies.size(), 1u);
    // The copy has to hold the unreadable text unchanged, because the file itself is replaced by
    // this write.
    EXPECT_EQ(read_text(copies[0]), text);
    struct stat st {};
    ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
    // The mask leaves just the permission bits: the owner may read and write, nobody else has
    // access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(as::parse_account_switch_file(file()).ok());
    // Only the first write keeps a copy.
    ASSERT_TRUE(as::serialize_account_switch_file(*store).ok());
    // The second write replaces a file this program wrote itself, so there is nothing more to set
    // aside.
    EXPECT_EQ(kept().size(), 1u);
  }
}

TEST_F(Restore, NoFileOrBlankFileStartsEmptyAndKeepsNothing) {
  as::restore_account_switch_state(*store);
  // Starting without a file must not create one.
  EXPECT_FALSE(fs::exists(store->switchPath));
  // White space only is treated like no file: the store is not marked as having an unread file,
  // and the write below makes no copy.
  seed(" \n\t");
  as::restore_account_switch_state(*store);
  EXPECT_FALSE(store->unreadFile);
  std::lock_guard lock(store->mu);
  ASSERT_TRUE(as::serialize_account_switch_file(*store).ok());
  EXPECT_TRUE(kept().empty());
}

TEST_F(Restore, AFailedWriteBackIsReportedAndTheStateKept) {
  // Folder permissions don't hold root back, so the write would succeed and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  // The file reads fine, but its folder takes no temporary file.
  store->switchPath = dir / "ro" / "account-switch.json";
  fs::create_directories(dir / "ro");
  // Has to come before the folder is locked, since seeding writes there too.
  seed(v(2, record("resuming")));
  // Read and search rights still let the existing file be opened, but no new file can be created
  // in the folder.
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  // Captures just the restore call, so the text checked below is what restore itself printed.
  testing::internal::CaptureStderr();
  as::restore_account_switch_state(*store);
  const std::string err = testing::internal::GetCapturedStderr();
  // The right to write comes back before the checks, as files in the folder can't be deleted
  // without it.
  fs::permissions(dir / "ro", fs::perms::owner_all);
  EXPECT_TRUE(err.starts_with(as::kRestoreFailed)) << err;
  EXPECT_EQ(err.back(), '\n');
  // The state in memory is Paused even though the file could not be updated and still says
  // resuming.
  EXPECT_EQ(store->state.record->stage, AccountSwitchStage::Paused);
}

}  // namespace
