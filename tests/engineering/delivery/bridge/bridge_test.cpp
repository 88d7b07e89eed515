// The session bridge through the real hook server: who is served, the body's limits and shapes,
// the three actions, the proposal bookkeeping and the notification cooldown.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "bridge_fixture.hpp"
#include "agent_state/agent_state_store.hpp"
#include "core/thread.hpp"
#include "engineering/delivery/bridge/bridge.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/delivery/validation.hpp"
#include "engineering/git_repo.hpp"

namespace quelt_test {
namespace {

namespace qc = quelt_lib::core;
namespace json = qc::json;
namespace d = quelt_lib::engineering::delivery;
using namespace std::chrono_literals;

constexpr const char* kStatus = R"({"action":"status"})";

// Grows a JSON object to exactly `size` bytes by putting spaces before its closing brace, which
// leaves it valid JSON with the same meaning. `size` must not be below the current length, or the
// unsigned subtraction wraps. The 19 bytes of kStatus padded to 65536 gain 65517 spaces.
std::string padded_to(std::string json, size_t size) {
  json.insert(json.size() - 1, size - json.size(), ' ');
  return json;
}

// Each body here would earn a different answer if it were read: 200, 413 or 400. Getting 401 for
// all of them shows that the token decides first.
TEST_F(BridgeTest, AWrongTokenIsRefusedBeforeTheBodyIsLookedAt) {
  const fs::path repo = git_project("p");
  const Terminal t = open_terminal("tab-1", repo);
  std::string wrong = t.token;
  // Changes only the last character, to one that surely differs, so the wrong token keeps the
  // length of the right one.
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  const std::string oversized = padded_to(kStatus, 70000);
  struct Case {
    const char* what;
    std::string tab;
    std::optional<std::string> token;
    std::string body;
  } cases[] = {
      {"wrong token", t.tab, wrong, kStatus},
      {"wrong token, oversized body", t.tab, wrong, oversized},
      {"wrong token, no JSON", t.tab, wrong, "{"},
      {"no token header", t.tab, std::nullopt, kStatus},
      {"empty token", t.tab, "", oversized},
      {"token of another tab", "tab-2", t.token, kStatus},
  };
  // In the last case the token is genuine but tab-2 was never opened, so a valid token does not
  // help under another tab's name.
  for (const Case& c : cases) {
    BridgeAnswer a = post_as(c.tab, std::to_string(t.gen), c.token, c.body);
    EXPECT_EQ(a.status, 401u) << c.what;
    EXPECT_EQ(a.error, d::kBridgeTerminalUnknown) << c.what;
  }
  // The same oversized body with the right token reaches the size check.
  EXPECT_EQ(post(t, oversized).status, 413u);
}

// The order of checks gives two refusals: 401 when the tab's record or token does not fit, 409
// when the token fits but the generation is not that of the live session.
TEST_F(BridgeTest, AStaleGenerationIsToldApartFromAnUnknownTab) {
  const fs::path repo = git_project("p");
  const Terminal t = open_terminal("tab-1", repo);
  struct Case {
    const char* what;
    std::string gen;
    unsigned status;
    const char* error;
  } cases[] = {
      {"older generation", std::to_string(t.gen - 1), 409, d::kBridgeSessionReplaced},
      {"not a number", "x1", 409, d::kBridgeSessionReplaced},
      {"zero", "0", 409, d::kBridgeSessionReplaced},
      {"current", std::to_string(t.gen), 200, ""},
  };
  // The token is right in every case, so only the generation varies. Text that is no number and
  // zero are answered like an older generation, not as a malformed request.
  for (const Case& c : cases) {
    BridgeAnswer a = post_as(t.tab, c.gen, t.token, kStatus);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.error, c.error) << c.what;
  }
  // A tab with a live session but no engineering record is unknown, whatever its generation.
  const Terminal other = open_terminal("tab-2", repo);
  // Takes away the record only; the session with its matching generation stays in the map. The
  // answer is still 401, so a live session cannot stand in for a record.
  quelt_lib::engineering::remove_engineering_tab(*engineering, other.tab, std::nullopt);
  BridgeAnswer a = post(other, kStatus);
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(a.error, d::kBridgeTerminalUnknown);
  // A record whose session has gone: the token holds, the incarnation does not.
  close_terminal(t);
  // Built by hand instead of through open_terminal, because that would also add a session.
  // Generation 7 therefore has nothing to match.
  const Terminal recorded{"tab-3", 7, add_record("tab-3", repo), repo};
  EXPECT_EQ(post(recorded, kStatus).status, 409u);
}

TEST_F(BridgeTest, OnlyEnabledProjectsAreServedAndALinkedWorktreeBelongsToItsMainWorkTree) {
  // Registered, but with in-session delivery off: the token and generation are good, and the
  // refusal is 403 for the project itself.
  const fs::path off = git_project("off", false);
  BridgeAnswer refused = post(open_terminal("tab-off", off), kStatus);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.error, d::kBridgeNotEnabled);

  const fs::path repo = git_project("main");
  const fs::path linked = project("linked-parent") / "wt";
  git(repo, {"worktree", "add", "-q", "-b", "side", linked.string()});
  // The terminal's root is the canonical path, the same form the proposal's source_root is
  // compared with below.
  const Terminal t = open_terminal("tab-wt", fs::canonical(linked));
  EXPECT_EQ(post(t, kStatus).status, 200u);
  const std::string id = propose(t, "在工作树里改");
  ASSERT_FALSE(id.empty());
  // Taken only after the last request, since the proposals are read directly from the state shared
  // with the server. The project is the main work tree while the source stays the linked one, so
  // the two paths must differ here.
  std::lock_guard lock(delivery->proposals.mu);
  ASSERT_EQ(delivery->proposals.value.size(), 1u);
  EXPECT_EQ(delivery->proposals.value[0].project_path, repo.string());
  EXPECT_EQ(delivery->proposals.value[0].source_root, fs::canonical(linked));
}

TEST_F(BridgeTest, TheBodyIsParsedUpToItsCapAndRefusedBeyond) {
  const Terminal t = open_terminal("tab-1", git_project("p"));
  // The cap is inclusive: 65536 bytes are still parsed, and one more byte gives 413.
  EXPECT_EQ(post(t, padded_to(kStatus, 65536)).status, 200u);
  BridgeAnswer over = post(t, padded_to(kStatus, 65537));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.error, d::kBridgeBodyTooLarge);

  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {"", d::kBridgeBodyNotJson},
      {"{\"action\":", d::kBridgeBodyNotJson},
      {"{\"action\":\"status\",\"goal\":\"\xff\"}", d::kBridgeBodyNotJson},  // not UTF-8: empty
      {"{}", d::kBridgeUnknownAction},
      {"[\"status\"]", d::kBridgeUnknownAction},
      {R"({"action":1})", d::kBridgeUnknownAction},
      {R"({"action":"start"})", d::kBridgeUnknownAction},
  };
  // Two groups share status 400 but not the text. A body that does not parse is reported as not
  // JSON; one that parses, even as an array or with a numeric action, is reported as an unknown
  // action.
  for (const Case& c : cases) {
    BridgeAnswer a = post(t, c.body);
    EXPECT_EQ(a.status, 400u) << c.body;
    EXPECT_EQ(a.error, c.error) << c.body;
  }
}

TEST_F(BridgeTest, EachFieldShapeOfAProposalIsRefusedWithItsOwnText) {
  const Terminal t = open_terminal("tab-1", git_project("p"));
  // A valid goal, scope and commands without the braces, so the acceptance cases fail on
  // acceptance alone.
  const std::string ok = R"("goal":"改一处","scope":["a.txt"],"commands":[["cargo","test"]])";
  struct Case {
    std::string fields;
    std::string error;
  } cases[] = {
      {R"("goal":"g","scope":"a.txt","commands":[])", "scope 必须是字符串数组"},
      {R"("goal":"g","scope":["a.txt",1],"commands":[])", "scope 必须是字符串数组"},
      {R"("goal":"g","scope":["a.txt"])", d::kCommandsNotLists},
      {R"("goal":"g","scope":["a.txt"],"commands":{"x":1})", d::kCommandsNotLists},
      {R"("goal":"g","scope":["a.txt"],"commands":["cargo test"])", d::kCommandsNotLists},
      {R"("goal":"g","scope":["a.txt"],"commands":[["cargo",1]])", d::kArgumentNotText},
      {ok + R"(,"acceptance":"通过")", "acceptance 必须是字符串数组"},
      {ok + R"(,"acceptance":[true])", "acceptance 必须是字符串数组"},
      // Shapes first, in field order: the scope's refusal wins over the commands'.
      {R"("goal":"g","scope":7,"commands":7,"acceptance":7)", "scope 必须是字符串数组"},
      // Then the request's own validation.
      {R"("goal":"g","scope":["/etc/passwd"],"commands":[["cargo","test"]])", d::kScopeMustBeRelative},
  };
  // Every refusal is a 422 and the text is compared in full, so each case also pins which check
  // ran first. With scope, commands and acceptance all set to 7, the scope text must come back.
  for (const Case& c : cases) {
    BridgeAnswer a = post(t, R"({"action":"propose",)" + c.fields + "}");
    EXPECT_EQ(a.status, 422u) << c.fields;
    EXPECT_EQ(a.error, c.error) << c.fields;
  }
  // Checked once after the loop: had any refused case stored its proposal, it would still be in
  // the list.
  EXPECT_TRUE(proposal_ids().empty());
  // Null scope and acceptance are empty lists, and other keys are ignored.
  BridgeAnswer a = post(t, R"({"action":"propose","goal":"改一处","scope":null,"acceptance":null,"commands":[["cargo","test"]],"extra":1})");
  // The status alone would not tell a shape error from a validation error; the text does. Null
  // passed the shape check, became an empty list and was then refused for being empty.
  EXPECT_EQ(a.status, 422u);
  EXPECT_EQ(a.error, d::kCheckGoalScopeCommands) << "an empty scope is the request validation's to refuse";
}

TEST_F(BridgeTest, AProposalOutsideGitIsRefusedWithTheBaseReadersText) {
  const fs::path plain = project("plain");
  // The file named in the scope exists and the project is enabled, so the missing repository is
  // the only thing left to refuse.
  put_file(plain / "a.txt", "x\n");
  register_project(plain, true);
  BridgeAnswer a = post(open_terminal("tab-1", plain), R"({"action":"propose","goal":"改","scope":["a.txt"],"commands":[["cargo","test"]]})");
  EXPECT_EQ(a.status, 422u);
  // The text is only required to be present, not compared, because it comes from the reader of the
  // base commit.
  EXPECT_FALSE(a.error.empty());
  EXPECT_TRUE(proposal_ids().empty());
}

// The same terminal proposes once per case, and each proposal replaces the one before, which is
// why the list holds exactly one entry every round.
TEST_F(BridgeTest, AProposalCarriesTheRequestTheSessionModelAndTheBase) {
  const fs::path repo = git_project("p");
  const Terminal t = open_terminal("tab-1", repo);
  auto store = registry->try_get<quelt_lib::agent_state::AgentStateStore>();
  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> carried;
  } cases[] = {
      {"gemini-pro", "gemini-pro"},
      {std::nullopt, std::nullopt},
      {"bad\x7fname", std::nullopt},
      {"bad\xc2\x85name", std::nullopt},
      {std::string(129, 'm'), std::nullopt},
      {std::string(128, 'm'), std::string(128, 'm')},
  };
  // A model name that cannot be carried is dropped and the proposal still succeeds. The cases
  // cover the control characters 0x7F and U+0085 (bytes C2 85) and the length limit, where 128
  // characters are kept and 129 are not.
  for (const Case& c : cases) {
    {
      std::lock_guard lock(store->tabModelsMu);
      // Clears the previous round's model, or the case without one would see "gemini-pro" left
      // over. The lock ends with this block, before the request is posted.
      store->tabModels.erase(t.tab);
      if (c.model) store->tabModels[t.tab] = *c.model;
    }
    BridgeAnswer a = post(t, R"({"action":"propose","goal":"改一处\n细节","scope":["a.txt"],)"
                             R"("commands":[["cargo","test"]],"acceptance":["通过"]})");
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(text_of(a.json, "status"), "pending_confirmation");
    EXPECT_EQ(text_of(a.json, "message"), d::kProposalAccepted);
    // The same thirty minutes after which the proposal list drops an entry.
    EXPECT_EQ(a.json.find("validForMinutes")->uint_value(), 30u);
    std::lock_guard lock(delivery->proposals.mu);
    ASSERT_EQ(delivery->proposals.value.size(), 1u);
    const d::DeliveryProposal& p = delivery->proposals.value[0];
    EXPECT_EQ(p.id, text_of(a.json, "proposalId"));
    EXPECT_EQ(p.request.sessionModel, c.carried);
    // The raw string sent a JSON escape for the line break; here it is a real newline, so the goal
    // is stored whole, with both lines.
    EXPECT_EQ(p.request.goal, "改一处\n细节");
    EXPECT_EQ(p.request.scope, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(p.request.commands, (std::vector<std::vector<std::string>>{{"cargo", "test"}}));
    EXPECT_EQ(p.request.acceptance, std::vector<std::string>{"通过"});
    // The body mentions none of these fields: committing is on by default, while the coding model,
    // engine and source session stay unset.
    EXPECT_TRUE(p.request.autoCommit);
    EXPECT_FALSE(p.request.codingModel || p.request.codingEngine || p.request.sourceSessionId);
    // git ends its output with a newline and the stored base has none, so it is added before
    // comparing.
    EXPECT_EQ(p.base + "\n", git(repo, {"rev-parse", "HEAD"}));
  }
}

TEST_F(BridgeTest, StatusCountsTheProjectsProposalsAndListsItsFiveNewestTasks) {
  const fs::path repo = git_project("p");
  const Terminal t = open_terminal("tab-1", repo);
  BridgeAnswer empty = post(t, kStatus);
  EXPECT_EQ(empty.status, 200u);
  // Compared as a whole body, so an empty project yields a zero and an empty array, not missing
  // keys.
  EXPECT_EQ(empty.body, R"({"pendingProposals":0,"recentTasks":[]})");

  for (int i = 1; i <= 6; ++i) store_task("t" + std::to_string(i), repo, d::stage::kPaused);
  // Inserted after the six others, so it would head the list if tasks were not filtered by
  // project.
  store_task("elsewhere", project("other"), d::stage::kPaused);
  propose(t, "一");
  propose(open_terminal("tab-2", repo), "二");
  const fs::path other = git_project("other-enabled");
  // A third proposal, but for another project: the expected count below is 2, not 3.
  propose(open_terminal("tab-3", other), "别的项目");

  BridgeAnswer a = post(t, kStatus);
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.json.find("pendingProposals")->uint_value(), 2u);
  const auto& tasks = a.json.find("recentTasks")->items();
  ASSERT_EQ(tasks.size(), 5u);
  // Newest first and cut at five: of t1 to t6, t6 leads, t2 is last and t1 falls off.
  EXPECT_EQ(text_of(tasks[0], "taskId"), "t6");
  EXPECT_EQ(text_of(tasks[4], "taskId"), "t2");
  // The stored goal was "目标 t6", a CRLF and a second line; the list shows the first line without
  // the carriage return, and the detail is cut in the same way. A task without a commit reports
  // null.
  EXPECT_EQ(json::to_compact(json::to_nlohmann(tasks[0])),
            R"({"taskId":"t6","stage":"paused","detail":"详情 t6","goal":"目标 t6","commit":null})");
}

TEST_F(BridgeTest, CancelReachesOnlyARunningTaskAmongTheFiveNewest) {
  const fs::path repo = git_project("p");
  const Terminal t = open_terminal("tab-1", repo);
  // All six are stored as coding except t5, which is completed; t6 is the newest and t1 the sixth
  // newest.
  for (int i = 1; i <= 6; ++i) store_task("t" + std::to_string(i), repo, i == 5 ? d::stage::kCompleted : d::stage::kCoding);
  // Registers a cancel flag without starting any work, so the test can watch the flag itself. t1
  // gets one too, to show that running is not enough when the task is outside the five newest.
  auto running = d::register_running_delivery(*delivery, "t6");
  ASSERT_TRUE(running);
  auto oldest = d::register_running_delivery(*delivery, "t1");
  ASSERT_TRUE(oldest);
  struct Case {
    const char* taskId;
    unsigned status;
    const char* error;
  } cases[] = {
      {"t5", 409, d::kBridgeTaskNotRunning},     // one of the newest, finished
      {"t1", 404, d::kBridgeNoSuchRecentTask},   // running, but the sixth newest
      {"nope", 404, d::kBridgeNoSuchRecentTask},
      {"", 404, d::kBridgeNoSuchRecentTask},
  };
  // Membership in the recent list is decided before the running state: t1 is running and still
  // gets 404, while t5 is listed but finished and gets 409.
  for (const Case& c : cases) {
    BridgeAnswer a = post(t, std::string(R"({"action":"cancel","taskId":)") + quoted(c.taskId) + "}");
    EXPECT_EQ(a.status, c.status) << c.taskId;
    EXPECT_EQ(a.error, c.error) << c.taskId;
  }
  // None of the refused cancels may have touched a flag, neither t6's nor that of t1, which was
  // asked for by name.
  EXPECT_FALSE((*running)->load());
  EXPECT_FALSE((*oldest)->load());
  BridgeAnswer a = post(t, R"({"action":"cancel","taskId":"t6"})");
  EXPECT_EQ(a.status, 200u);
  // The answer says "canceling" because the request only raises the flag; stopping is up to
  // whoever holds the task.
  EXPECT_EQ(a.body, R"({"status":"canceling"})");
  EXPECT_TRUE((*running)->load());
}

TEST_F(BridgeTest, ATabReplacesItsOwnProposalAndAProjectKeepsItsEightNewest) {
  const fs::path repo = git_project("p");
  const fs::path other = git_project("q");
  const Terminal t = open_terminal("tab-1", repo);
  const std::string first = propose(t, "第一版");
  const std::string second = propose(t, "第二版");
  EXPECT_NE(first, second);
  // The second proposal from tab-1 took the place of the first, and it has a new id, so an answer
  // to the first id cannot reach the second.
  EXPECT_EQ(proposal_ids(), std::vector<std::string>{second});

  const std::string foreign = propose(open_terminal("tab-q", other), "别的项目");
  std::vector<std::string> ids = {second};
  // Tabs 2 to 8 add seven proposals to the one of tab-1, which fills the project's eight. With the
  // foreign one the list holds nine.
  for (int i = 2; i <= 8; ++i) ids.push_back(propose(open_terminal("tab-" + std::to_string(i), repo), "提议"));
  EXPECT_EQ(proposal_ids().size(), 9u);
  const std::string ninth = propose(open_terminal("tab-9", repo), "第九个");
  std::vector<std::string> left = proposal_ids();
  // Still nine: the project's ninth proposal came in and its oldest, the second one of tab-1, went
  // out. The limit counts per project, so the foreign proposal is not considered although it is
  // older than most.
  EXPECT_EQ(left.size(), 9u);
  EXPECT_EQ(std::count(left.begin(), left.end(), second), 0) << "the project's oldest goes";
  EXPECT_EQ(std::count(left.begin(), left.end(), foreign), 1) << "another project's stays";
  // New proposals go to the end of the list, which is what makes its front the oldest.
  EXPECT_EQ(left.back(), ninth);
}

TEST_F(BridgeTest, TwoProposalsRacingFromOneTabLeaveOne) {
  const Terminal t = open_terminal("tab-1", git_project("p"));
  // Repeated to give the two threads several chances to interleave. From the second round on, a
  // proposal of the previous round is present too, and it must also be gone.
  for (int round = 0; round < 5; ++round) {
    auto a = std::async(std::launch::async, [&] { return propose(t, "甲"); });
    auto b = std::async(std::launch::async, [&] { return propose(t, "乙"); });
    // Both answers are awaited before the list is read, so either request may have finished last
    // and either id is accepted.
    const std::string ida = a.get();
    const std::string idb = b.get();
    std::vector<std::string> left = proposal_ids();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0] == ida || left[0] == idb);
  }
}

// The timeline in seconds: at 0 proj-n is notified; at 59 proj-n stays silent while proj-m, with
// its own minute, is notified; at 60 proj-n is notified again. The silent proposal at 59 does not
// start a new minute, or the one at 60 would be silent as well.
TEST_F(BridgeTest, EveryProposalIsAnnouncedAndNotifiedOncePerMinuteAndProject) {
  const fs::path repo = git_project("proj-n");
  const fs::path other = git_project("proj-m");
  const Terminal t = open_terminal("tab-1", repo);
  const std::string id = propose(t, "一");
  clock->advance(59s);
  propose(open_terminal("tab-2", repo), "二");
  propose(open_terminal("tab-3", other), "别的项目");
  clock->advance(1s);
  propose(t, "三");

  const auto events = ui_events("delivery-proposal");
  // Four proposals give four UI events: the cooldown holds back desktop notifications only.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(json::to_compact(json::to_nlohmann(events[0])),
            json::to_compact(json::ordered_json{{"projectPath", repo.string()}, {"proposalId", id}}));
  const auto shown = notifications();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].first, "proj-n - 有待确认的自动任务");
  EXPECT_EQ(shown[0].second, d::kProposalNoticeText);
  EXPECT_EQ(shown[1].first, "proj-m - 有待确认的自动任务");
  EXPECT_EQ(shown[2].first, "proj-n - 有待确认的自动任务");

  // With the setting off nothing is shown.
  {
    std::lock_guard lock(app->config.mu);
    app->config.value.settings.notifyOnAttention = false;
  }
  // A full minute after the last notification of proj-n, so the cooldown has run out and the
  // setting is the only reason for silence.
  clock->advance(60s);
  propose(t, "四");
  EXPECT_EQ(notifications().size(), 3u);
}

TEST_F(BridgeTest, TheNinthRequestInFlightIsRefused) {
  const Terminal t = open_terminal("tab-1", git_project("p"));
  // Counts the bridge's request threads by their thread name, which tells the test that requests
  // are truly in flight and not just sent.
  auto in_flight = [] {
    int n = 0;
    for (const std::string& name : qc::running_thread_names()) n += name == "quelt-delivery-http" ? 1 : 0;
    return n;
  };
  // Declared outside the locked block on purpose. The destructor of such a future waits for its
  // request, so if the assertion below returns early, the records must be unlocked before these
  // are destroyed, or the test would hang.
  std::vector<std::future<BridgeAnswer>> held;
  {
    // Every request waits at its token check while the records are locked.
    std::unique_lock records(engineering->tabs.mu);
    for (int i = 0; i < 8; ++i) held.push_back(std::async(std::launch::async, [&] { return post(t, kStatus); }));
    // Waits at most 400 times 25 ms, ten seconds, which stays below the 20 seconds after which the
    // held requests would time out.
    for (int wait = 0; wait < 400 && in_flight() < 8; ++wait) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(in_flight(), 8);
    // Answered although the records are still locked, so the refusal comes before the token check
    // and does not wait behind the eight others.
    BridgeAnswer refused = post(t, kStatus);
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.error, "请求过多，请稍后重试");
  }
  // With the lock gone the eight finish normally, and the request after them is served because
  // their places are free again.
  for (auto& f : held) EXPECT_EQ(f.get().status, 200u);
  EXPECT_EQ(post(t, kStatus).status, 200u);
}

}  // namespace
}  // namespace quelt_test
