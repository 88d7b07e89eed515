// The review inbox on a temporary HOME: the card list with its reason lines and revision tasks,
// verdicts recorded once, session feedback, and the background-work list across projects.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/sqlite.hpp"
#include "engineering/delivery/admission.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/delivery/store.hpp"
#include "evolution/review_store.hpp"
#include "review/inbox.hpp"
#include "review/inbox_tasks.hpp"
#include "agy/agy_fixture.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace evo = quelt_lib::evolution;
namespace rv = quelt_lib::review;
namespace d = quelt_lib::engineering::delivery;
namespace qc = quelt_lib::core;

// Turns a status into text, so a failed comparison prints the actual error message instead of a
// bare false.
std::string error_of(const qc::Status& s) { return s ? "ok" : s.error(); }

class Inbox : public ::testing::Test {
 protected:
  // The body runs after the member initialisers, so both paths are known here. The folders are
  // made first, then registered in the config that the state is built from. conv-1 is tied to the
  // first project alone, which the feedback test relies on.
  Inbox() {
    fs::create_directories(project);
    fs::create_directories(other);
    quelt_lib::Config config = quelt_lib::default_config();
    config.projects.push_back({project.string(), "proj", std::nullopt, false});
    config.projects.push_back({other.string(), "other", std::nullopt, false});
    state.emplace(std::move(config));
    agy.add_summary(agy.cli(), {"conv-1", "t", "", "", uris_for(project.string()), "", 0, ""});
  }

  // Cards written straight to the store must carry the same project key that the list looks up, so
  // it is derived from the state and not spelled out.
  std::string key() { return evo::review_project_key(*state, project.string()).value(); }

  // Writes a pending card without going through a delivery. With delivery true, rev-a gets the
  // origin task t-rev-a at stage ready; with false there is no origin and the card counts as
  // feedback. An ASSERT here returns from this helper only, so the calling test still runs on.
  void add_card(const std::string& id, std::vector<std::string> evidence = {"任务 t1", "阶段 ready"},
                std::optional<std::string> session = std::nullopt, bool delivery = true) {
    auto db = evo::open_review_store();
    ASSERT_TRUE(db.ok());
    evo::ReviewCard card;
    card.id = id;
    card.title = "自动交付 · " + id;
    card.summary = "摘要 " + id;
    card.evidence = std::move(evidence);
    card.sessionId = std::move(session);
    std::optional<evo::DeliveryOrigin> origin;
    if (delivery) origin = evo::DeliveryOrigin{"t-" + id, "ready"};
    ASSERT_EQ(error_of(evo::record_review_episode(*db, key(), card, origin)), "ok");
  }

  std::string decide(const std::string& id, const std::string& verdict, std::optional<std::string> reason) {
    return error_of(rv::decide_review_card(*state, project.string(), id, verdict, reason));
  }

  // Gives one compact JSON text per card in list order, so a test can compare the whole list at
  // once. A failure becomes a single "error: " entry, which is why tests for failures expect a
  // size of 1.
  std::vector<std::string> listed() {
    auto cards = rv::review_list(*state, project.string());
    if (!cards) return {"error: " + cards.error()};
    std::vector<std::string> out;
    for (const auto& c : *cards) out.push_back(qc::json::to_compact(rv::review_card_json(c)));
    return out;
  }

  AgyHome agy;
  // The root is made canonical because project paths are compared as text, and a temporary folder
  // may be reached through a symbolic link. agy must stay declared above the paths, which are
  // taken from it.
  fs::path project = fs::canonical(agy.temp().root()) / "proj";
  fs::path other = fs::canonical(agy.temp().root()) / "other";
  // Optional because the state can be built only after the constructor has put both projects into
  // the config.
  std::optional<quelt_lib::AppState> state;
};

TEST_F(Inbox, ListsCardsNewestFirstWithTheirReasonAndRevisionTask) {
  EXPECT_EQ(listed(), std::vector<std::string>{});
  add_card("rev-a");
  add_card("rev-b");
  add_card("fb-1", {"用户标记"}, "conv-1", false);
  // The spaces around the reason must be gone in the listed evidence line below.
  ASSERT_EQ(decide("rev-a", "rejected", "  少了测试  "), "ok");
  ASSERT_EQ(decide("rev-b", "approved", std::nullopt), "ok");
  // The revision of rev-a, as the dispatch records it.
  {
    // The inner scope closes this connection before the list is read. t-next differs from the
    // card's own task t-rev-a, so the expected revisionTask can come only from this row.
    auto db = d::open_app_delivery_store();
    ASSERT_TRUE(db.ok());
    auto stmt = db->prepare("INSERT INTO revision_dispatch(project,card,task) VALUES(?,?,?)");
    stmt->bind(1, project.string()).bind(2, "rev-a").bind(3, "t-next");
    ASSERT_TRUE(stmt->run().ok());
  }
  // The order is the reverse of insertion, and a verdict does not move a card: fb-1 is still
  // pending yet stays on top. A rejection adds its reason as a last evidence line, an approval
  // without a reason adds none, and sessionId and revisionTask are left out when the card has no
  // value for them.
  EXPECT_EQ(listed(), (std::vector<std::string>{
                          R"({"id":"fb-1","title":"自动交付 · fb-1","summary":"摘要 fb-1","status":"pending","evidence":["用户标记"],"sessionId":"conv-1"})",
                          R"({"id":"rev-b","title":"自动交付 · rev-b","summary":"摘要 rev-b","status":"approved","evidence":["任务 t1","阶段 ready"]})",
                          R"({"id":"rev-a","title":"自动交付 · rev-a","summary":"摘要 rev-a","status":"rejected","evidence":["任务 t1","阶段 ready","审核意见 · 少了测试"],"revisionTask":"t-next"})",
                      }));
  // Another project's spelling of the same folder is not the registered one.
  EXPECT_EQ(rv::review_list(*state, project.string() + "/").error(), evo::kProjectNotRegistered);
}

TEST_F(Inbox, ABrokenDeliveryStoreMattersOnlyOnceARejectedDeliveryCardExists) {
  add_card("rev-a");
  add_card("fb-1", {"用户标记"}, "conv-1", false);
  // This card is rejected but has no delivery origin, so listing it needs no lookup of a revision
  // task.
  ASSERT_EQ(decide("fb-1", "rejected", "不对"), "ok");
  std::ofstream(qc::app_data_dir() / "delivery.sqlite", std::ios::binary | std::ios::trunc) << "not a database";
  EXPECT_EQ(listed().size(), 2u);
  // Listing must leave the broken file byte for byte as it was, neither replaced nor created anew.
  EXPECT_EQ(qc::read_file(qc::app_data_dir() / "delivery.sqlite").value(), "not a database");
  // The verdict itself still succeeds with the broken store. From here on there is a rejected
  // delivery card, so the list has to look for its revision task and fails as a whole.
  ASSERT_EQ(decide("rev-a", "rejected", "不对"), "ok");
  // One entry means the error text; the two cards would give two.
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_TRUE(listed()[0].starts_with("error: ")) << listed()[0];
}

TEST_F(Inbox, AVerdictIsCheckedAndRecordedOnce) {
  add_card("rev-a");
  struct Case {
    const char* verdict;
    std::optional<std::string> reason;
    const char* expected;
  };
  // Verdicts are case-sensitive, a reason made of spaces and a tab counts as none, a link is
  // refused as a secret, and 2001 characters are over the length limit.
  const Case refused[] = {
      {"Approved", std::nullopt, rv::kInvalidVerdict},
      {"rejected", std::nullopt, rv::kReasonRequired},
      {"rejected", " \t ", rv::kReasonRequired},
      {"rejected", "见 https://example.invalid/x", rv::kReasonSecret},
      {"rejected", std::string(2001, 'a'), evo::kReviewTextTooLong},
  };
  for (const Case& c : refused) EXPECT_EQ(decide("rev-a", c.verdict, c.reason), c.expected) << c.verdict;
  // An unknown id gets the same error as a card that is already decided.
  EXPECT_EQ(decide("missing", "approved", std::nullopt), rv::kCardGoneOrDecided);
  // The card is still pending after all the refusals, so none of them used up its one verdict.
  EXPECT_EQ(listed()[0].find("pending") != std::string::npos, true);

  // Two at once: one verdict wins and stays.
  add_card("rev-b");
  std::atomic<int> ok{0};
  // Each thread writes its own element and the results are read after both joins, so the vector
  // needs no lock.
  std::vector<std::string> errors(2);
  std::thread a([&] { errors[0] = decide("rev-b", "approved", std::nullopt); });
  std::thread b([&] { errors[1] = decide("rev-b", "rejected", "不行"); });
  a.join();
  b.join();
  for (const std::string& e : errors) {
    // The loser must be told that the card is decided. A database lock error leaking out of the
    // race would fail here.
    if (e == "ok") ++ok;
    else EXPECT_EQ(e, rv::kCardGoneOrDecided);
  }
  EXPECT_EQ(ok.load(), 1);
  // Repeating a verdict is refused too, even when the approval was the one that won the race.
  EXPECT_EQ(decide("rev-b", "approved", std::nullopt), rv::kCardGoneOrDecided);

  ASSERT_EQ(decide("rev-a", "approved", std::nullopt), "ok");
  auto db = evo::open_review_store();
  // An approval without a reason reads back as empty text, and its decision time is set, which the
  // IS NOT NULL column reports as 1.
  auto stmt = db->prepare("SELECT reason, decided_at IS NOT NULL FROM episodes WHERE id='rev-a'");
  ASSERT_TRUE(stmt->step().ok());
  EXPECT_EQ(stmt->column_text(0), "");
  EXPECT_EQ(stmt->column_int(1), 1);
}

TEST_F(Inbox, FeedbackNeedsAConversationOfTheProjectAndAPlainText) {
  // The project is fixed here, so the calls below differ only in session and text.
  auto feedback = [&](const std::string& session, const std::string& text) {
    return error_of(rv::review_feedback(*state, project.string(), session, text));
  };
  // Read as a pattern, conv.1 would match conv-1, yet it is refused just like conv-2, which the
  // fixture never adds.
  EXPECT_EQ(feedback("conv.1", "好"), rv::kSessionNotOfProject);
  EXPECT_EQ(feedback("conv-2", "好"), rv::kSessionNotOfProject);
  EXPECT_EQ(feedback("conv-1", "  \n "), rv::kFeedbackEmpty);
  // A mail address in the text is enough to have it refused as a secret.
  EXPECT_EQ(feedback("conv-1", "发给 a@b.c"), rv::kFeedbackSecret);
  EXPECT_EQ(feedback("conv-1", std::string(2001, 'x')), evo::kReviewTextTooLong);
  // None of the refused calls may leave a card behind, or the count of one below would be wrong as
  // well.
  EXPECT_EQ(listed(), std::vector<std::string>{});

  std::string text = "反馈";  // 2000 characters exactly
  // 2 + 1998 makes 2000 characters. Each takes three bytes in UTF-8, 6000 in all, so the limit
  // must count characters and not bytes.
  for (int i = 0; i < 1998; ++i) text += "好";
  // With the two spaces and the newline the input has 2003 characters, so it passes only if the
  // text is trimmed before its length is checked.
  ASSERT_EQ(feedback("conv-1", "  " + text + "\n"), "ok");
  auto cards = rv::review_list(*state, project.string()).value();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "会话反馈");
  EXPECT_EQ(cards[0].summary, text);
  EXPECT_EQ(cards[0].evidence, std::vector<std::string>{"用户标记"});
  EXPECT_EQ(cards[0].sessionId, "conv-1");
  auto db = evo::open_review_store();
  // Session feedback has no delivery behind it, so its task_id stays null and the last column
  // reads 1.
  auto stmt = db->prepare("SELECT source, stage, feedback, task_id IS NULL FROM episodes");
  ASSERT_TRUE(stmt->step().ok());
  EXPECT_EQ(stmt->column_text(0), "session");
  EXPECT_EQ(stmt->column_text(1), "feedback");
  EXPECT_EQ(stmt->column_text(2), text);
  EXPECT_EQ(stmt->column_int(3), 1);
}

TEST_F(Inbox, AnEvidenceTextThatIsNotAListFailsTheWholeList) {
  add_card("rev-a");
  auto db = evo::open_review_store();
  // [1] is valid JSON, but it holds a number where the evidence needs texts. The card is not shown
  // without its evidence; the whole list fails.
  ASSERT_TRUE(db->exec("UPDATE review_cards SET evidence='[1]'").ok());
  EXPECT_EQ(listed(), std::vector<std::string>{"error: " + std::string(evo::kReviewStoreFailed)});
}

// ---- Background work across projects -------------------------------------------------------------

class InboxTasks : public Inbox {
 protected:
  // Stores the record under its own task id and project path. The order of the calls matters to
  // the list test, since later rows are shown first.
  void store(const d::Record& record, const std::string& requestKey) {
    auto db = d::open_app_delivery_store();
    ASSERT_TRUE(db.ok());
    auto stmt = db->prepare(d::kInsertTaskIfNewSql);
    stmt->bind(1, record.task.id).bind(2, record.task.projectPath).bind(3, requestKey);
    stmt->bind(4, d::serialize_delivery_record(record).value());
    ASSERT_TRUE(stmt->run().ok());
  }

  // The stage is set directly, so a test can have a task in a given state without running it. The
  // verification, review and implementation texts are filled in so that the list test can show
  // that they are left out.
  d::Record task(const std::string& id, const std::string& projectPath, const std::string& stage,
                 bool scheduled = false) {
    d::Request request;
    request.goal = "目标 " + id;
    request.scope = {"a.txt"};
    request.commands = {{"true"}};
    d::Record r = d::new_delivery_record(id, projectPath, projectPath, "base", request, scheduled);
    r.task.stage = stage;
    r.task.verification = "验证";
    r.task.review = "审核";
    r.task.implementation = "实现";
    r.task.worktree = "/wt/" + id;
    return r;
  }

  // Builds a group row and, for each stage, a task with its node row. For g-int with
  // {"integrated", "ready"} that gives the tasks g-int-n0 and g-int-n1 at positions 0 and 1, with
  // the request keys group:g-int:0 and group:g-int:1.
  void group(const std::string& id, const std::string& mode, const std::vector<std::string>& stages) {
    auto db = d::open_app_delivery_store();
    auto g = db->prepare("INSERT INTO delivery_groups(id,project,source,goal,base,mode) VALUES(?,?,?,?,?,?)");
    g->bind(1, id).bind(2, project.string()).bind(3, project.string()).bind(4, "组 " + id).bind(5, "b").bind(6, mode);
    ASSERT_TRUE(g->run().ok());
    for (size_t i = 0; i < stages.size(); ++i) {
      d::Record node = task(id + "-n" + std::to_string(i), project.string(), stages[i]);
      node.group_id = id;
      store(node, "group:" + id + ":" + std::to_string(i));
      auto n = db->prepare("INSERT INTO delivery_nodes(parent,position,attempt,task) VALUES(?,?,0,?)");
      n->bind(1, id).bind(2, static_cast<int64_t>(i)).bind(3, node.task.id);
      ASSERT_TRUE(n->run().ok());
    }
  }

  // Shortens each entry to id, stage and project path. The active or idle suffix appears just when
  // groupActive is set, so a plain task ends with its path.
  std::vector<std::string> shown() {
    auto tasks = rv::inbox_tasks(*state);
    if (!tasks) return {"error: " + tasks.error()};
    std::vector<std::string> out;
    for (const auto& t : *tasks) {
      out.push_back(t.id + " " + t.stage + " " + t.projectPath +
                    (t.groupActive ? (*t.groupActive ? " active" : " idle") : ""));
    }
    return out;
  }
};

TEST_F(InboxTasks, ListsTheUsersAndScheduledTasksThenTheGroupsWithTheirDisplayState) {
  EXPECT_EQ(shown(), std::vector<std::string>{});
  // t-old and t-new are stored with trailing slashes, but the list must show the registered path.
  // t-cancel is left out for its stage, and t-gone for a folder that is neither created nor
  // registered.
  store(task("t-old", project.string() + "/", "ready"), "k1");
  store(task("t-sched", project.string(), "ready", true), "k2");
  store(task("t-cancel", project.string(), "canceled"), "k3");
  store(task("t-gone", (project.parent_path() / "removed").string(), "ready"), "k4");
  store(task("t-new", other.string() + "//", "coding"), "k5");
  // The shown state comes from the mode and the node stages together. Under running, all nodes
  // ready gives ready, an integrated node gives integrated, an interrupted one attention and a
  // queued one running. The modes canceled and paused show as they are, whatever the nodes say.
  group("g-ready", "running", {"ready", "ready"});
  group("g-int", "running", {"integrated", "ready"});
  group("g-cancel", "canceled", {"ready", "ready"});
  group("g-paused", "paused", {"coding", "ready"});
  group("g-attn", "running", {"interrupted", "ready"});
  group("g-run", "running", {"queued", "ready"});
  {
    auto db = d::open_app_delivery_store();
    // A group without nodes must not be listed at all, although its mode is running.
    auto g = db->prepare("INSERT INTO delivery_groups(id,project,source,goal,base,mode) VALUES('g-empty',?,?,'空','b','running')");
    g->bind(1, project.string()).bind(2, project.string());
    ASSERT_TRUE(g->run().ok());
  }
  const std::string p = project.string(), o = other.string();
  // Plain tasks come first and groups after them, each part with the newest row on top. A canceled
  // group stays in the list, unlike a canceled task, and the paused group still counts as active
  // with its node in coding.
  EXPECT_EQ(shown(), (std::vector<std::string>{
                         "t-new coding " + o,
                         "t-sched ready " + p,
                         "t-old ready " + p,
                         "group:g-run running " + p + " active",
                         "group:g-attn attention " + p + " idle",
                         "group:g-paused paused " + p + " active",
                         "group:g-cancel canceled " + p + " idle",
                         "group:g-int integrated " + p + " idle",
                         "group:g-ready ready " + p + " idle",
                     }));
  const auto tasks = rv::inbox_tasks(*state).value();
  // tasks[2] is t-old. task() gave it all three texts, so they are empty here because the list
  // drops them, while the worktree is kept.
  EXPECT_FALSE(tasks[2].verification || tasks[2].review || tasks[2].implementation);
  EXPECT_EQ(tasks[2].worktree, "/wt/t-old");
  EXPECT_TRUE(tasks[1].scheduled);
  // A group is passed off as a task: its id gets the prefix group:, its own goal is used, and what
  // a group does not have is written as null and not left out.
  EXPECT_EQ(d::serialize_delivery_task(tasks[3]),
            R"({"id":"group:g-run","projectPath":")" + p +
                R"(","goal":"组 g-run","stage":"running","detail":"","worktree":null,"commit":null,)"
                R"("verification":null,"review":null,"scheduled":false,"groupActive":true})");
}

TEST_F(InboxTasks, OneUnreadableRecordFailsTheListAndIsNamedOnStandardError) {
  store(task("t-ok", project.string(), "ready"), "k1");
  {
    auto db = d::open_app_delivery_store();
    // The data is valid JSON, but its task is a number and not an object. Its project 'p' is not
    // registered either, and still the row is not skipped but fails the list.
    ASSERT_TRUE(db->exec("INSERT INTO tasks(id,project,request_key,data) VALUES('t-bad','p','k2','{\"task\":1}')").ok());
  }
  // The capture is ended before the first ASSERT, since an early return would leave standard error
  // captured for the tests that follow.
  testing::internal::CaptureStderr();
  const auto listed = shown();
  const std::string err = testing::internal::GetCapturedStderr();
  // The readable task t-ok is not shown beside the error.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].starts_with("error: ")) << listed[0];
  EXPECT_NE(err.find("t-bad"), std::string::npos) << err;
}

}  // namespace
}  // namespace quelt_test
