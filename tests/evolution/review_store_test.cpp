// The review store: project keys, the review text rules, session ids, first lines, and episodes
// written with their cards.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "evolution/review_store.hpp"
#include "agy/agy_fixture.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace evo = quelt_lib::evolution;
namespace qc = quelt_lib::core;

// Folds a kept text and a refusal into one string, so a table row can expect either. The "error: "
// prefix keeps a refusal apart from a text that was let through.
std::string redacted(const std::string& text) {
  auto r = evo::redact_review_text(text);
  return r.ok() ? *r : "error: " + r.error();
}

// One hit anywhere replaces the whole text, not just the part that matched. A text without a hit
// comes back trimmed at its ends and otherwise unchanged.
TEST(RedactReviewText, KeepsOrReplacesTheWholeText) {
  struct Case {
    std::string text;
    std::string result;
  };
  const std::string R = "[已脱敏]";
  // Several rows sit on either side of a threshold. Eleven digits in a row are replaced and ten
  // stay; a run of 24 letters is replaced and 23 stay; four dotted numbers are replaced and the
  // three of 1.2.3 stay. Inner tabs and line breaks are kept, while a bell replaces the text. The
  // two bytes C2 85 are one control character: it is trimmed as white space at the ends but
  // replaces the text in the middle.
  const std::vector<Case> cases = {
      {"  修好了登录页 \n", "修好了登录页"},
      {"", ""},
      {" \t\n ", ""},
      {"用 API_KEY 调用", R},
      {"设置 Password", R},
      {"联系 a@b.cn", R},
      {"见 https://x.cn", R},
      {"mode=fast", R},
      {"在 /home/ann/x 下", R},
      {"在 /Users/ann/x 下", R},
      {"C:\\work", R},
      {"\\\\server\\share", R},
      {"访问 10.0.0.1 失败", R},
      {"拨打 13800138000", R},
      {"拨打 1380013800", "拨打 1380013800"},
      {"版本 1.2.3 发布", "版本 1.2.3 发布"},
      {"abcdefghijklmnopqrstuvw", "abcdefghijklmnopqrstuvw"},
      {"abcdefghijklmnopqrstuvwx", R},
      {"新的密钥", R},
      {"sk-abc", R},
      {"第一行\r\n\t第二行", "第一行\r\n\t第二行"},
      {"响铃\a", R},
      {"中间\xC2\x85有控制符", R},
      {"\xC2\x85两端\xC2\x85", "两端"},
  };
  for (const Case& c : cases) EXPECT_EQ(redacted(c.text), c.result) << c.text;

  std::string limit;
  // Each of these characters takes three bytes in UTF-8, so the text is 6000 bytes long and still
  // passes: the limit counts characters.
  for (int i = 0; i < 2000; ++i) limit += "字";
  EXPECT_EQ(redacted(limit), limit);
  EXPECT_EQ(redacted(limit + "token"), "error: 审核文本最多 2000 字");  // length first
  EXPECT_EQ(evo::goal_too_long_text(), "[目标过长，请查看原任务]");
}

TEST(FirstLineEllipsis, TakesTheFirstNonBlankLine) {
  struct Case {
    std::string text;
    size_t limit;
    std::string result;
  };
  // The limit counts characters as well. Three characters at limit 3 come back whole; four are cut
  // to three plus the ellipsis, so a cut result is one character longer than the limit.
  const std::vector<Case> cases = {
      {"\n  \r\n  第三行  \n第四行", 60, "第三行"},
      {"一二三", 3, "一二三"},
      {"一二三四", 3, "一二三…"},
      {" \n\t", 5, ""},
      {"abc\r", 60, "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(evo::first_line_ellipsis(c.text, c.limit), c.result) << c.text;
}

TEST(IsKnownSessionId, NeedsTheFormAndTheCliConversation) {
  AgyHome agy;
  const std::string project = (agy.temp().root() / "proj").string();
  fs::create_directories(project);
  agy.add_summary(agy.cli(), {"conv-1_a", "t", "", "", uris_for(project), "", 0, ""});
  // This id has the right form and the right project, but its summary is stored on the app side
  // only, which is not enough to be known.
  agy.add_summary(agy.app(), {"app-only", "t", "", "", uris_for(project), "", 0, ""});
  EXPECT_TRUE(evo::is_known_session_id(project, "conv-1_a"));
  EXPECT_FALSE(evo::is_known_session_id(project, "conv-2"));
  EXPECT_FALSE(evo::is_known_session_id(project, "app-only"));
  // The project is part of the lookup: the same id is unknown for a folder below the one its
  // summary names.
  EXPECT_FALSE(evo::is_known_session_id(project + "/other", "conv-1_a"));
  EXPECT_FALSE(evo::is_known_session_id(project, "conv.1"));
  EXPECT_FALSE(evo::is_known_session_id(project, std::string(129, 'a')));
  EXPECT_FALSE(evo::is_known_session_id(project, ""));
}

class ReviewStoreTest : public ::testing::Test {
 protected:
  ReviewStoreTest() {
    fs::create_directories(project_);
    fs::create_symlink(project_, link_);
    quelt_lib::Config config = quelt_lib::default_config();
    // The canonical path is the registered one, so link_ is a second name for the same folder that
    // the config does not hold.
    config.projects.push_back({project_.string(), "proj", std::nullopt, false});
    // Registered but never created, for the case of a project whose folder has disappeared.
    config.projects.push_back({(home_.root() / "gone").string(), "gone", std::nullopt, false});
    state_.emplace(std::move(config));
  }

  size_t count(qc::sqlite::Db& db, const char* table) {
    // A table name cannot be bound as an SQL parameter, so it is joined into the text. Callers
    // pass literals only.
    auto stmt = db.prepare(std::string("SELECT count(*) FROM ") + table);
    EXPECT_TRUE(stmt.ok() && stmt->step().ok());
    return static_cast<size_t>(stmt->column_int(0));
  }

  TempHome home_;
  // Members are initialised in the order of their declaration, so home_ has to stay above the two
  // paths built from it. state_ is optional because its config is only put together in the
  // constructor body.
  fs::path project_ = fs::canonical(home_.root()) / "proj";
  fs::path link_ = fs::canonical(home_.root()) / "link";
  std::optional<quelt_lib::AppState> state_;
};

TEST_F(ReviewStoreTest, TheKeyIsOnlyForThePathAsRegistered) {
  auto key = evo::review_project_key(*state_, project_.string());
  ASSERT_TRUE(key.ok()) << key.error();
  // The key is the hash of the path's text. A link or a trailing slash would hash to another value
  // and split one project over two keys, so both are refused instead of resolved.
  EXPECT_EQ(*key, qc::sha256_hex(project_.string()));
  EXPECT_EQ(evo::review_project_key(*state_, link_.string()).error(), "项目未登记或已移除");
  EXPECT_EQ(evo::review_project_key(*state_, project_.string() + "/").error(), "项目未登记或已移除");
  auto gone = evo::review_project_key(*state_, (home_.root() / "gone").string());
  ASSERT_FALSE(gone.ok());
  EXPECT_FALSE(gone.error().empty());
  EXPECT_TRUE(evo::project_registered(*state_, project_.string()));
}

TEST_F(ReviewStoreTest, AnEpisodeIsWrittenWithItsCardAndNeverTwice) {
  auto db = evo::open_review_store();
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_TRUE(fs::is_regular_file(qc::app_data_dir() / "review.sqlite"));

  evo::ReviewCard delivery;
  delivery.id = "rev-1";
  delivery.title = "自动交付 · 修登录";
  delivery.summary = "已通过验收和独立审核，待查看产物";
  delivery.evidence = {"任务 t1", "阶段 ready", "自动返修 0 次"};
  delivery.sessionId = "conv-1";
  // The origin decides the kind of episode: with one, the row gets source "delivery" and the
  // origin's task and stage; with nullopt, as below, it becomes a "session" row with stage
  // "feedback" and no task.
  ASSERT_TRUE(evo::record_review_episode(*db, "key", delivery, evo::DeliveryOrigin{"t1", "ready"}).ok());

  evo::ReviewCard feedback;
  feedback.id = "fb-1";
  feedback.title = "会话反馈";
  feedback.summary = "回答太长";
  feedback.evidence = {"用户标记"};
  ASSERT_TRUE(evo::record_review_episode(*db, "key", feedback, std::nullopt).ok());

  // Descending ids put rev-1 before fb-1. The time is read as created_at > 0, which gives 1
  // whatever the clock says.
  auto rows = db->prepare(
      "SELECT e.id, source, task_id, session_id, stage, feedback, human_verdict, created_at > 0, title, summary, "
      "evidence FROM episodes e JOIN review_cards c USING(project_key, id) ORDER BY e.id DESC");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> seen;
  while (*rows->step() == qc::sqlite::Step::Row) {
    std::string line;
    // NULL is spelled out so that it differs from an empty column: the delivery's feedback is
    // empty and shows as two bars side by side, while its verdict is NULL.
    for (int i = 0; i < 11; ++i) line += (i ? "|" : "") + rows->column_text_opt(i).value_or("NULL");
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "rev-1|delivery|t1|conv-1|ready||NULL|1|自动交付 · 修登录|已通过验收和独立审核，待查看产物|"
                      "[\"任务 t1\",\"阶段 ready\",\"自动返修 0 次\"]",
                      "fb-1|session|NULL|NULL|feedback|回答太长|NULL|1|会话反馈|回答太长|[\"用户标记\"]"}));

  // The same id again: refused, and the stored episode and card are as they were.
  delivery.title = "改过的标题";
  // A repeated id gives the same general text as a store that cannot be opened, so callers cannot
  // tell the two apart by the message.
  EXPECT_EQ(evo::record_review_episode(*db, "key", delivery, evo::DeliveryOrigin{"t1", "paused"}).error(),
            "审核数据库读写失败");
  EXPECT_EQ(count(*db, "episodes"), 2u);
  EXPECT_EQ(count(*db, "review_cards"), 2u);
  // Another project may use the id.
  EXPECT_TRUE(evo::record_review_episode(*db, "other", delivery, evo::DeliveryOrigin{"t1", "paused"}).ok());

  // A card never stands without its episode: the foreign key holds on every connection.
  auto again = evo::open_review_store();
  // SQLite normally leaves foreign keys off until a connection turns them on, so the rule is tried
  // on a second connection and not just on the one that wrote the rows.
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->exec("INSERT INTO review_cards VALUES ('key','orphan','t','s','[]')").ok());
  // The row fb-1 exists, so the refusal comes from the value. An UPDATE that matches no row would
  // succeed.
  EXPECT_FALSE(again->exec("UPDATE episodes SET human_verdict='maybe' WHERE id='fb-1'").ok());
}

TEST_F(ReviewStoreTest, AStoreThatCannotBeOpenedGivesOneText) {
  fs::create_directories(qc::app_data_dir() / "review.sqlite");  // a folder where the file goes
  auto db = evo::open_review_store();
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error(), "审核数据库读写失败");
}

TEST(DeliveryReviewCard, FollowsTheFinalStage) {
  AgyHome agy;
  const std::string project = (agy.temp().root() / "proj").string();
  agy.add_summary(agy.cli(), {"conv-1", "t", "", "", uris_for(project), "", 0, ""});
  evo::DeliveryCardInput task;
  task.taskId = "t1";
  task.stage = "completed";
  // The title trims the goal at both ends but keeps its inner line break.
  task.goal = "\n  修复登录页的跳转\n第二行";
  task.repairs = 2;
  // Evidence shows the first 12 of these 40 characters.
  task.commit = std::string(40, 'a');
  task.checkLines = {"验收命令 [\"make\"] → exit status: 0"};
  task.reviewKey = "rev-k";
  task.sourceSessionId = "conv-1";
  task.projectPath = project;
  auto card = evo::delivery_review_card(task);
  ASSERT_TRUE(card.ok()) << card.error();
  EXPECT_EQ(card->id, "rev-k");
  EXPECT_EQ(card->title, "自动交付 · 修复登录页的跳转\n第二行");
  EXPECT_EQ(card->summary, "已通过验收和独立审核，已提交至本地任务分支");
  EXPECT_EQ(card->status, "pending");
  EXPECT_EQ(card->evidence, (std::vector<std::string>{"任务 t1", "阶段 completed", "自动返修 2 次", "本地提交 aaaaaaaaaaaa",
                                                      "验收命令 [\"make\"] → exit status: 0",
                                                      "验收已通过，独立评审无阻断项"}));
  EXPECT_EQ(card->sessionId, "conv-1");

  task.stage = "paused";
  task.scheduled = true;
  task.goal = "token 在这里";
  task.commit = "abc";
  // No summary exists for conv-2, so the card below carries no session id.
  task.sourceSessionId = "conv-2";
  card = evo::delivery_review_card(task);
  ASSERT_TRUE(card.ok());
  EXPECT_NE(card->id, "rev-k");  // only a passed task keeps its review key
  EXPECT_EQ(card->title, "调度任务 · [已脱敏]");
  EXPECT_EQ(card->summary, "任务暂停，请在原任务中检查原因并决定是否恢复");
  EXPECT_EQ(card->evidence.size(), 4u);
  EXPECT_FALSE(card->sessionId);

  task.goal = std::string(2001, 'g');
  // The goal is one character over the limit of 2000. The card is still made, with the fixed text
  // in place of the goal.
  EXPECT_EQ(evo::delivery_review_card(task)->title, "调度任务 · [目标过长，请查看原任务]");
  task.goal = "  ";
  // A blank goal drops the separator too, not just the text after it.
  EXPECT_EQ(evo::delivery_review_card(task)->title, "调度任务");
  std::string hundred, first96;
  for (int i = 0; i < 100; ++i) hundred += "字";
  for (int i = 0; i < 96; ++i) first96 += "字";
  task.goal = hundred;
  // 100 characters are cut to 96, and no ellipsis marks the cut.
  EXPECT_EQ(evo::delivery_review_card(task)->title, "调度任务 · " + first96);
  task.stage = "integrated";
  EXPECT_EQ(evo::delivery_review_card(task).error(), "任务尚未结束");
}

}  // namespace
}  // namespace quelt_test
