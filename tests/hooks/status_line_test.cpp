// Status lines through the built relay: the quota cache, the vault copy, the agent state, the
// early and full reports, and the identity check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/fs.hpp"
#include "hook_fixture.hpp"
#include "hooks/neighbours.hpp"
#include "hooks/quota_cache.hpp"
#include "hooks/session_status.hpp"
#include "hooks/status_line.hpp"
#include "account_switch/vault_commands.hpp"
#include "agy/credential/vault_index.hpp"
#include "platform/headless/headless_services.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace hooks = quelt_lib::hooks;
namespace json = quelt_lib::core::json;
using ojson = json::ordered_json;

// A file that is missing or can't be opened yields an empty string, the same as an empty file, so
// the tests that need to tell the two apart call fs::exists instead.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first because an ofstream won't, and replaces any content already
// there. The stream is a temporary, so it is flushed and closed by the end of the statement and a
// later request sees the whole text.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file on a disk that is slow to answer: a FIFO, whose opening for reading waits until the test
// opens it for writing, so that the test knows the server is inside that very read.
class SlowFile {
 public:
  // mkfifo fails with EEXIST when the path is taken, so an earlier file is removed first; the
  // error_code overload keeps a missing file from throwing.
  explicit SlowFile(fs::path path) : path_(std::move(path)) {
    fs::create_directories(path_.parent_path());
    std::error_code ec;
    fs::remove(path_, ec);
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  }
  // After an explicit release() this does nothing, since fd_ is then -1; the same holds when no
  // reader ever came.
  ~SlowFile() { release(); }
  // True once a reader holds the file open.
  bool wait_for_reader() {
    // Gives up after 20 seconds, so a server that never opens the file makes the test fail rather
    // than spin here for good.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      // With O_NONBLOCK, opening a FIFO for writing fails until some reader has it open, so
      // success proves the reader is there. Nothing is written, so the reader's next read blocks
      // for as long as fd_ stays open. O_CLOEXEC keeps the descriptor out of programs started
      // meanwhile; an inherited copy would hold back the end of file after release().
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ >= 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The reader sees an empty file; later readers find an empty regular file in its place.
  void release() {
    if (fd_ < 0) return;
    const fs::path plain = path_.string() + ".plain";
    write_text(plain, "");
    // The plain file takes the path before the descriptor is closed. The other way round, the
    // freed reader could go on to open the path again, find the FIFO still there and block with no
    // writer left to wake it.
    fs::rename(plain, path_);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Adds two helpers for reading the quota cache back; the server, the relay runs and the recording
// ui come from HookServerTest.
class StatusLineTest : public HookServerTest {
 protected:
  // A missing or unreadable cache is recorded as a failure and an empty quota is returned, so the
  // caller's later checks run without dereferencing an empty optional.
  hooks::AccountQuota cached() {
    auto q = hooks::load_quota_cache();
    EXPECT_TRUE(q.has_value());
    return q.value_or(hooks::AccountQuota{});
  }
  // Keeps the order of the tiers, so comparing against a list checks their sorting as well as
  // their presence.
  std::vector<std::string> tier_names(const hooks::AccountQuota& q) {
    std::vector<std::string> names;
    for (const auto& t : q.tiers) names.push_back(t.name);
    return names;
  }
};

// No terminal named "nobody" was added, so neither an empty body, nor broken JSON, nor a valid
// line may change anything. The relay is run too because its output is what would be shown as the
// status line: it must succeed and print nothing.
TEST_F(StatusLineTest, TheRouteAnswersEmptyAtOnceWhateverItIsSent) {
  for (std::string body : {"", "not json", R"({"agent_state":"idle"})"}) {
    auto r = request("POST", "/quelt-statusline?tab=nobody&gen=9", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }
  RelayRun run = statusline_relay(R"({"email":"a@b.c"})", "nobody", 9);
  EXPECT_TRUE(run.status.success());
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(ui.raw("session-status").empty());
  EXPECT_FALSE(fs::exists(hooks::quota_cache_path()));  // no live terminal, no quota
}

// Compares the whole file as text, which pins key order, indentation and number format, not just
// the values. The tiers are posted as b, a, gemini-weekly, gemini-5h but expected with the two
// gemini tiers first and the rest by name.
TEST_F(StatusLineTest, TheQuotaCacheIsWrittenInItsFixedForm) {
  const uint64_t gen = add_terminal("t1");
  // Each tier covers one rule. b: 0.25 remaining gives (1 - 0.25) * 100 = 75.0. a: 1.7 used is
  // capped at 100.0, and a reset time at the epoch becomes null. gemini-weekly: the remaining
  // fraction wins over the used one, and 1 - 1.2 is raised to 0.0, where 0.9 used would have given
  // 90.0. "off" and "no-figures" are dropped, but gemini-5h stays because only a boolean true
  // disables a tier, not the string "yes". The e-mail, plan and reset time are trimmed.
  const ojson line = {
      {"email", " U@x.com "},
      {"plan_tier", " Pro "},
      {"quota",
       {{"b", {{"remaining_fraction", 0.25}, {"reset_time", "2026-01-02T00:00:00Z"}}},
        {"a", {{"used_fraction", 1.7}, {"reset_time", "1970-01-01T00:00:00Z"}}},
        {"gemini-weekly", {{"remaining_fraction", 1.2}, {"used_fraction", 0.9}}},
        {"off", {{"disabled", true}, {"used_fraction", 0.5}}},
        {"no-figures", {{"reset_time", "2026-01-03T00:00:00Z"}}},
        {"gemini-5h", {{"used_fraction", 0.5}, {"reset_time", "  2026-01-01T05:00:00Z  "}, {"disabled", "yes"}}}}}};
  statusline_relay(line.dump(), "t1", gen);
  const std::string text = read_text(hooks::quota_cache_path());
  const json::Value written = parse(text);
  // The time comes from the server's clock, so it is read back and put into the expected text.
  // Using it twice also demands that both timestamps are equal when the line names the account.
  const uint64_t at = written.find("updatedAtMs")->uint_value();
  EXPECT_GT(at, 0u);
  EXPECT_EQ(text,
            "{\n"
            "  \"status\": \"ok\",\n"
            "  \"message\": null,\n"
            "  \"tiers\": [\n"
            "    {\n      \"name\": \"gemini-5h\",\n      \"utilization\": 50.0,\n      \"resetsAt\": \"2026-01-01T05:00:00Z\"\n    },\n"
            "    {\n      \"name\": \"gemini-weekly\",\n      \"utilization\": 0.0,\n      \"resetsAt\": null\n    },\n"
            "    {\n      \"name\": \"a\",\n      \"utilization\": 100.0,\n      \"resetsAt\": null\n    },\n"
            "    {\n      \"name\": \"b\",\n      \"utilization\": 75.0,\n      \"resetsAt\": \"2026-01-02T00:00:00Z\"\n    }\n"
            "  ],\n"
            "  \"extraUsage\": null,\n"
            "  \"subscription\": {\n"
            "    \"plan\": \"Pro\",\n"
            "    \"status\": \"active\",\n"
            "    \"startedAt\": null,\n"
            "    \"trialEndsAt\": null,\n"
            "    \"tier\": \"U@x.com\"\n"
            "  },\n"
            "  \"updatedAtMs\": " + std::to_string(at) + ",\n"
            "  \"accountObservedAtMs\": " + std::to_string(at) + "\n"
            "}");
}

TEST_F(StatusLineTest, CachedDataIsCarriedOverOnlyForTheSameAccount) {
  const uint64_t gen = add_terminal("t1");
  statusline_relay(R"({"email":"U@x.com","plan_tier":"Pro","quota":{"gemini-5h":{"used_fraction":0.5}}})", "t1", gen);

  // The steps build on each other: each line meets the cache the step before it left, so their
  // order matters. For example, "Ultra" enters in the third step and is still expected in the
  // last, where an empty plan_tier counts as no plan reported.
  struct Step {
    const char* name;
    std::string line;
    std::vector<std::string> tiers;
    std::string plan;
    // Holds the account's address in its latest spelling, not a level of the plan. A change of
    // letter case or a trailing space keeps the tiers and plan; a different address drops the
    // tiers and sets the plan back to "Antigravity".
    std::optional<std::string> tier;
  } steps[] = {
      {"same account in other letters", R"({"email":"u@X.COM"})", {"gemini-5h"}, "Pro", "u@X.COM"},
      {"another account", R"({"email":"v@x.com"})", {}, "Antigravity", "v@x.com"},
      {"a plan without an account", R"({"plan_tier":"Ultra"})", {}, "Ultra", "v@x.com"},
      {"figures without account or plan", R"({"quota":{"claude-5h":{"used_fraction":0.1},"gemini-weekly":{"used_fraction":0}}})",
       {"gemini-weekly", "claude-5h"}, "Ultra", "v@x.com"},
      {"a longer address is another account", R"({"email":"v@x.com "})", {"gemini-weekly", "claude-5h"}, "Ultra", "v@x.com"},
      {"case change of the account", R"({"email":"V@X.com","plan_tier":""})", {"gemini-weekly", "claude-5h"}, "Ultra",
       "V@X.com"},
  };
  for (const Step& s : steps) {
    statusline_relay(s.line, "t1", gen);
    hooks::AccountQuota q = cached();
    EXPECT_EQ(tier_names(q), s.tiers) << s.name;
    ASSERT_TRUE(q.subscription) << s.name;
    EXPECT_EQ(q.subscription->plan, s.plan) << s.name;
    EXPECT_EQ(q.subscription->tier, s.tier) << s.name;
    EXPECT_EQ(q.subscription->status, "active") << s.name;
  }
}

TEST_F(StatusLineTest, AStatusLineThatSaysNothingOfTheAccountLeavesTheCache) {
  const uint64_t gen = add_terminal("t1");
  // A plan of blanks is trimmed to nothing and counts as not reported, so this line doesn't create
  // the cache.
  statusline_relay(R"({"agent_state":"idle","plan_tier":"  "})", "t1", gen);
  EXPECT_FALSE(fs::exists(hooks::quota_cache_path()));

  // The marker text shows whether the file is touched at all: an array in place of the quota
  // object is no quota, so not even a broken cache is rewritten.
  write_text(hooks::quota_cache_path(), "not a cache");
  statusline_relay(R"({"agent_state":"working","quota":[1]})", "t1", gen);
  EXPECT_EQ(read_text(hooks::quota_cache_path()), "not a cache");

  // An unreadable cache counts as none.
  statusline_relay(R"({"email":"a@b.c"})", "t1", gen);
  hooks::AccountQuota q = cached();
  EXPECT_TRUE(q.tiers.empty());
  EXPECT_EQ(q.subscription->plan, "Antigravity");
  EXPECT_EQ(q.accountObservedAtMs, q.updatedAtMs);
}

TEST_F(StatusLineTest, TheSavedLoginGetsTheQuotaWhenTheVaultAllowsIt) {
  const uint64_t gen = add_terminal("t1");
  const std::string index = R"({"schemaVersion":1,"entries":[{"email":"x@y.z","savedAtMs":1,"fingerprintShort":"f0","note":""},)"
                            R"({"email":"A@b.c","savedAtMs":5,"fingerprintShort":"f1","lastQuota":{"sampledAtMs":1,"status":"old"}},)"
                            R"({"email":"a@b.c","savedAtMs":1,"fingerprintShort":"f2"}]})";
  write_text(switchStore->vaultIndexPath, index);
  const std::string line = R"({"email":"a@B.c","plan_tier":"Pro","quota":{"gemini-5h":{"used_fraction":0.5}}})";

  statusline_relay(line, "t1", gen);
  EXPECT_EQ(read_text(switchStore->vaultIndexPath), index);  // not allowed yet

  hooks::HookNeighbours n;
  // The vault copy is opt-in: the same line that left the index alone above writes to it once this
  // callback returns true.
  n.vaultQuotaRefresh = [] { return true; };
  hooks::set_hook_neighbours(n);
  statusline_relay(line, "t1", gen);
  const json::Value v = parse(read_text(switchStore->vaultIndexPath));
  const auto& entries = v.find("entries")->items();
  ASSERT_EQ(entries.size(), 3u);
  // The index writer puts null where an entry has no quota.
  EXPECT_TRUE(entries[0].find("lastQuota")->is_null());
  EXPECT_TRUE(entries[2].find("lastQuota")->is_null());  // the first match only
  const json::Value* last = entries[1].find("lastQuota");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(keys_of(*last), (std::vector<std::string>{"sampledAtMs", "status", "plan", "tiers"}));
  // The copy and the cache must carry the same instant, so one reading of the clock has to serve
  // both.
  EXPECT_EQ(last->find("sampledAtMs")->uint_value(), cached().updatedAtMs);
  EXPECT_EQ(str(*last, "status"), "ok");
  EXPECT_EQ(str(*last, "plan"), "Pro");
  ASSERT_EQ(last->find("tiers")->items().size(), 1u);
  EXPECT_EQ(keys_of(last->find("tiers")->items()[0]), (std::vector<std::string>{"name", "utilization"}));
  // A quota refresh is not a save, so the entry's own savedAtMs must come through the rewrite
  // unchanged.
  EXPECT_EQ(entries[1].find("savedAtMs")->uint_value(), 5u);
  // The rewritten index must be readable and writable by its owner only (0600), whatever mode the
  // test's plain ofstream gave it.
  EXPECT_EQ(fs::status(switchStore->vaultIndexPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // No entry for the account: nothing is written.
  const std::string before = read_text(switchStore->vaultIndexPath);
  statusline_relay(R"({"email":"nobody@b.c"})", "t1", gen);
  EXPECT_EQ(read_text(switchStore->vaultIndexPath), before);
}

// Without a reported plan the copy says "", never the e-mail or null: a null plan would make the
// strict reader refuse the whole index, and with it every vault command.
TEST_F(StatusLineTest, TheVaultCopyWritesThePlanAsReportedOrEmpty) {
  const uint64_t gen = add_terminal("t1");
  // The index starts at schemaVersion 0 and is checked for 0 after each write: a quota refresh
  // carries the version over and doesn't raise it.
  write_text(switchStore->vaultIndexPath,
             R"({"schemaVersion":0,"entries":[{"email":"a@b.c","savedAtMs":5,"fingerprintShort":"f1"}]})");
  hooks::set_vault_quota_refresh([] { return true; });
  const std::string query = "?tab=t1&gen=" + std::to_string(gen);
  struct Case {
    std::string line;
    std::string plan;
  } cases[] = {
      {R"({"email":"a@b.c","quota":{"gemini-5h":{"used_fraction":0.25}}})", ""},
      {R"({"email":"a@b.c","plan_tier":" Ultra ","quota":{"gemini-5h":{"used_fraction":0.25}}})", "Ultra"},
      {R"({"email":"a@b.c"})", ""},
  };
  // The cases share one cache and one index. The last line names no plan and must yield ""
  // although the line before it reported "Ultra": the cache carries a plan over for the same
  // account, the vault copy doesn't.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    request("POST", "/quelt-statusline" + query, c.line);
    // The route's empty answer says nothing about the index, so the test settles before reading
    // the file.
    settle();
    auto index = quelt_lib::agy_credential::load_vault_index(switchStore->vaultIndexPath);
    ASSERT_TRUE(index.ok()) << read_text(switchStore->vaultIndexPath);
    EXPECT_EQ(index->schemaVersion, 0u);
    ASSERT_TRUE(index->entries[0].lastQuota);
    EXPECT_EQ(index->entries[0].lastQuota->plan, c.plan);
  }
  // The callback was installed through a free function rather than through the fixture, so the
  // test takes it out again itself.
  hooks::set_vault_quota_refresh({});
}

// The route's read-change-write and a save overlap: the saved entry must survive the burst.
TEST_F(StatusLineTest, ASaveAndABurstOfQuotaPostsNeverLoseTheEntry) {
  const uint64_t gen = add_terminal("t1");
  quelt_lib::platform::headless::HeadlessKeychain keychain;
  // Rebuilds the backend on the same places but with the local keychain. It is handed over as a
  // pointer, so the keychain must outlive the saves below.
  switchStore->credentialBackend = std::make_shared<quelt_lib::agy_credential::KeychainCredentialBackend>(
      switchStore->credentialBackend->places(), quelt_lib::agy_credential::KeychainAccess{&keychain});
  write_text(switchStore->vaultIndexPath,
             R"({"schemaVersion":1,"entries":[{"email":"a@b.c","savedAtMs":5,"fingerprintShort":"f1"}]})");
  hooks::set_vault_quota_refresh([] { return true; });
  const std::string query = "?tab=t1&gen=" + std::to_string(gen);
  // Read by the posting thread while this one clears it, so it has to be atomic.
  std::atomic<bool> saving{true};
  std::thread posts([&] {
    while (saving) {
      request("POST", "/quelt-statusline" + query, R"({"email":"a@b.c","quota":{"gemini-5h":{"used_fraction":0.5}}})");
    }
  });
  // Should a post read the index, a save add an entry and the post then write back its older
  // reading, that entry would be gone. Many saves against nonstop posts give such an overlap many
  // chances.
  constexpr int kSaves = 25;
  for (int i = 0; i < kSaves; ++i) {
    const std::string email = "s" + std::to_string(i) + "@b.c";
    ASSERT_TRUE(quelt_lib::account_switch::save_current_credential(*switchStore, email, "cred-" + std::to_string(i)).ok());
  }
  saving = false;
  posts.join();
  settle();
  auto index = quelt_lib::agy_credential::load_vault_index(switchStore->vaultIndexPath);
  ASSERT_TRUE(index.ok());
  // The seeded entry plus 25 saves make 26. The seed stays at index 0 and save i lands at i + 1,
  // so a lost, doubled or reordered entry shows up here or in the loop below.
  ASSERT_EQ(index->entries.size(), static_cast<size_t>(kSaves + 1));
  // At least one post must have got its quota into the index, otherwise the two writers never
  // competed.
  EXPECT_TRUE(index->entries[0].lastQuota);
  for (int i = 0; i < kSaves; ++i) EXPECT_EQ(index->entries[i + 1].email, "s" + std::to_string(i) + "@b.c");
  hooks::set_vault_quota_refresh({});
}

TEST_F(StatusLineTest, EarlyReportsForANewIncarnationAnAccountOrAnUndecidedLine) {
  const uint64_t gen = add_terminal("t1");
  const std::string g = std::to_string(gen);
  // project_dir wins over cwd and is reported with its blanks. The second line adds nothing new
  // for this terminal and generation, so one report is expected from the two.
  statusline_relay(R"({"workspace":{"project_dir":" /w/p "},"cwd":"/else"})", "t1", gen);
  statusline_relay(R"({"workspace":{"project_dir":" /w/p "}})", "t1", gen);
  ASSERT_EQ(ui.raw("session-status").size(), 1u);
  EXPECT_EQ(ui.raw("session-status")[0],
            R"({"event":"StatusLine","tabId":"t1","sessionId":"","cwd":" /w/p ","state":"","waitingKind":"",)"
            R"("decision":null,"subagents":[],"bgTasks":0,"interrupted":false,"message":"","summary":"",)"
            R"("model":"","effort":"","contextPct":null,"thinking":false,"title":"","ptyGen":)" + g +
                R"(,"email":""})");

  // A full report carries the session's model; an early one carries none, so "model|state|kind|email"
  // tells the two apart.
  struct Case {
    const char* name;
    std::string line;
    // The second of the two lines is the telling one. For a pending tool confirmation the first
    // gives a full report with M1 and the repeat an early one without a model; with a session id
    // both are full. "Working" with a capital is no known label and gives none.
    std::vector<std::string> reports;  // of two identical lines
  } cases[] = {
      {"an account each time", R"({"email":" a@b.c ","cwd":" /c "})", {"|||a@b.c", "|||a@b.c"}},
      {"a tool confirmation", R"({"tool_confirmation_pending":true,"model":{"display_name":"M1"}})",
       {"M1|waiting|permission|", "|waiting|permission|"}},
      {"reviewing", R"({"agent_state":"reviewing","model":{"display_name":"M2"}})",
       {"M2|waiting|notice|", "|waiting|notice|"}},
      {"working", R"({"agent_state":"working","model":{"display_name":"M3"}})", {"M3|working||", "|working||"}},
      {"working with a session id", R"({"agent_state":"working","session_id":" s1 ","model":{"display_name":"M4"}})",
       {"M4|working||", "M4|working||"}},
      {"unknown label", R"({"agent_state":"Working"})", {}},
  };
  for (const Case& c : cases) {
    // Only the recorded events are cleared. The server still remembers the terminal from the case
    // before, so the cases run in a fixed order.
    ui.clear();
    statusline_relay(c.line, "t1", gen);
    statusline_relay(c.line, "t1", gen);
    std::vector<std::string> got;
    for (const json::Value& r : statuses()) {
      EXPECT_EQ(str(r, "event"), "StatusLine");
      EXPECT_EQ(r.find("ptyGen")->uint_value(), gen);
      got.push_back(str(r, "model") + "|" + str(r, "state") + "|" + str(r, "waitingKind") + "|" + str(r, "email"));
    }
    EXPECT_EQ(got, c.reports) << c.name;
  }
  // The full report names the session trimmed; the early one as posted.
  ui.clear();
  // The first line carries no e-mail and gives the full report; the second does and gives the
  // early one.
  statusline_relay(R"({"agent_state":"working","session_id":" s1 ","cwd":" /c "})", "t1", gen);
  statusline_relay(R"({"email":"e@f.g","session_id":" s1 ","cwd":" /c "})", "t1", gen);
  auto reports = statuses();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(str(reports[0], "sessionId"), "s1");
  EXPECT_EQ(str(reports[0], "cwd"), "/c");
  EXPECT_EQ(str(reports[1], "sessionId"), " s1 ");
  EXPECT_EQ(str(reports[1], "cwd"), " /c ");
}

// Posting t0 twice gives one report, since an incarnation is announced only the first time. With
// 2049 further tabs, 2050 incarnations have been seen, which is over the limit.
TEST_F(StatusLineTest, TheSeenIncarnationsAreForgottenPast2048) {
  const uint64_t gen = add_terminal("t0");
  auto post = [&](const std::string& tab, uint64_t g) {
    request("POST", "/quelt-statusline?tab=" + tab + "&gen=" + std::to_string(g), "{}");
  };
  post("t0", gen);
  post("t0", gen);
  settle();
  EXPECT_EQ(statuses().size(), 1u);
  for (int i = 1; i <= 2049; ++i) {
    const std::string tab = "t" + std::to_string(i);
    // add_terminal runs while the arguments are evaluated, so the terminal exists before its post
    // is sent.
    post(tab, add_terminal(tab));
  }
  settle();
  ui.clear();
  post("t0", gen);  // the set was emptied when it passed 2048: this incarnation is new again
  settle();
  EXPECT_EQ(statuses().size(), 1u);
}

TEST_F(StatusLineTest, ADoneTurnIsReportedWithTheTranscriptsLastReplyAndNotified) {
  const uint64_t gen = add_terminal("t1");
  const fs::path transcript = home.home() / ".gemini" / "antigravity-cli" / "brain" / "c1" / "transcript.jsonl";
  // One JSON object per line, as the transcript reader expects. The reply holds two blanks in a
  // row to show that the summary folds them into one.
  write_text(transcript,
             R"({"source":"USER_EXPLICIT","type":"USER_INPUT","content":"修复登录"})" "\n"
             R"({"source":"MODEL","type":"PLANNER_RESPONSE","content":"已修复  登录问题","model":"g-3"})" "\n");
  const ojson working = {{"agent_state", "working"}, {"conversation_id", "c1"}, {"workspace", {{"project_dir", "/w/proj"}}}};
  ojson idle = working;
  idle["agent_state"] = "idle";
  idle["transcript_path"] = transcript.string();
  // The working line has to come first: it is the change from working to idle that ends a turn.
  statusline_relay(working.dump(), "t1", gen);
  statusline_relay(idle.dump(), "t1", gen);
  auto reports = statuses();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(str(reports[1], "state"), "idle");
  EXPECT_EQ(str(reports[1], "summary"), "已修复 登录问题");
  // The title starts with "proj", the last part of the project folder /w/proj.
  EXPECT_EQ(ui.notifications(), (std::vector<Shown>{{"proj - 回合结束", "已修复 登录问题"}}));

  // A transcript outside the agy data folder is not read.
  const fs::path outside = home.root() / "elsewhere.jsonl";
  // The same text is copied, so only the location differs. The turn is still reported and
  // notified, but with an empty summary and the fixed message in place of the reply.
  write_text(outside, read_text(transcript));
  idle["transcript_path"] = outside.string();
  idle["conversation_id"] = "c2";
  ojson working2 = working;
  working2["conversation_id"] = "c2";
  statusline_relay(working2.dump(), "t1", gen);
  statusline_relay(idle.dump(), "t1", gen);
  reports = statuses();
  // The ui isn't cleared between the turns, so the second turn's reports are at indexes 2 and 3.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(str(reports[3], "summary"), "");
  ASSERT_EQ(ui.notifications().size(), 2u);
  EXPECT_EQ(ui.notifications()[1], (Shown{"proj - 回合结束", "Antigravity 已完成本轮任务"}));
}

TEST_F(StatusLineTest, TheIdentityCheckHearsEveryCurrentStatusLine) {
  struct Heard {
    std::mutex mu;
    std::vector<std::string> calls;
  };
  // The callback is stored outside this test body and may run on a server thread, so it shares
  // ownership of the record and locks it for each call.
  auto heard = std::make_shared<Heard>();
  hooks::HookNeighbours n;
  n.identityCheck = [heard](const std::string& tab, uint64_t gen, const std::string& sid, const std::string& label,
                            const std::string& email, int source) -> std::optional<quelt_lib::account_switch::AccountSwitchSnapshot> {
    std::lock_guard lock(heard->mu);
    heard->calls.push_back(tab + "|" + std::to_string(gen) + "|" + sid + "|" + label + "|" + email + "|" +
                           std::to_string(source));
    // The two results lead to different outcomes: nullopt publishes nothing, while a snapshot is
    // sent to the ui as account-switch-state. Only the second line has an e-mail, so one event
    // with revision 41 is expected.
    if (email.empty()) return std::nullopt;
    quelt_lib::account_switch::AccountSwitchSnapshot snapshot;
    snapshot.revision = 41;
    return snapshot;
  };
  hooks::set_hook_neighbours(n);
  const uint64_t gen = add_terminal("t1");
  const std::string g = std::to_string(gen);
  // The check gets the conversation id untrimmed and in preference to the session id. In the next
  // line the conversation id is a number, so "s2" is used instead; there too "tool_use" arrives as
  // "working" and the e-mail is trimmed.
  statusline_relay(R"({"conversation_id":" c1 ","session_id":"s","agent_state":"idle"})", "t1", gen);
  statusline_relay(R"({"conversation_id":5,"session_id":"s2","email":" me@x.y ","agent_state":"tool_use"})", "t1", gen);
  // A generation other than the terminal's current one is stale or foreign, so the check must not
  // hear of it.
  statusline_relay(R"({"agent_state":"idle"})", "t1", gen + 1);
  std::lock_guard lock(heard->mu);
  EXPECT_EQ(heard->calls, (std::vector<std::string>{"t1|" + g + "| c1 |idle||1", "t1|" + g + "|s2|working|me@x.y|1"}));
  const auto switches = ui.raw("account-switch-state");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(parse(switches[0]).find("revision")->uint_value(), 41u);
}

// Typing into any terminal takes the terminal table: no post may hold it across a file that a
// slow disk takes its time with.
TEST_F(StatusLineTest, NoFileIsReadOrWrittenWhileTheTerminalTableIsHeld) {
  const uint64_t gen = add_terminal("t1");
  hooks::HookNeighbours n;
  n.vaultQuotaRefresh = [] { return true; };
  hooks::set_hook_neighbours(n);
  const std::string query = "?tab=t1&gen=" + std::to_string(gen);
  const std::string line = R"({"email":"a@b.c","plan_tier":"Pro","quota":{"gemini-5h":{"used_fraction":0.5}}})";
  struct Case {
    std::string what;
    fs::path file;
    std::string target;
    std::string body;
  } cases[] = {
      {"the quota cache", hooks::quota_cache_path(), "/quelt-statusline", line},
      {"the vault index", switchStore->vaultIndexPath, "/quelt-statusline", line},
      // A turn's transcript is not in the table: a FIFO in its place is refused, never waited on,
      // and the read runs on the report worker (AFifoNamedAsTheTranscriptHoldsUpNoLaterPost).
  };
  request("POST", "/quelt-hook" + query, R"({"hookEventName":"PreInvocation","conversationId":"c9"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so only one file is slow at a time. By the vault case the cache
    // path holds a regular file again, and the post can get past it to the index.
    SlowFile slow(c.file);
    // The post runs on another thread, as this one must be free to open the FIFO and try the lock
    // while the server is stuck.
    auto answered = std::async(std::launch::async, [&] { return request("POST", c.target + query, c.body); });
    ASSERT_TRUE(slow.wait_for_reader());
    bool free = false;
    // Tries for about two seconds (200 times 10 ms), so a brief, proper hold of the table does no
    // harm; only one that lasts as long as the file wait fails the test.
    for (int i = 0; i < 200 && !free; ++i) {
      if (app->sessions->mu.try_lock()) {
        app->sessions->mu.unlock();
        free = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_TRUE(free) << "the terminal table is held while the server waits for the file";
    // Must come before get(): an answer that waits for the file could otherwise never arrive.
    slow.release();
    EXPECT_EQ(answered.get().status, 200);
    // Lets this case's remaining work finish before the next one swaps another file for a FIFO.
    settle();
  }
}

}  // namespace
}  // namespace quelt_test
