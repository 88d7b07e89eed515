// delivery.sqlite: a fresh data folder, the listing's order and exclusions, the stage setters'
// review keys, and a damaged document.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/fs.hpp"
#include "engineering/delivery/store.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace d = quelt_lib::engineering::delivery;
namespace sqlite = quelt_lib::core::sqlite;

// The goal contains the id, so requests made for two different ids also differ in content.
d::Record record(const std::string& id, const std::string& project) {
  d::Record r;
  r.task.id = id;
  r.task.projectPath = project;
  r.task.goal = "目标 " + id;
  r.task.stage = d::stage::kQueued;
  r.task.detail = "等待后台执行";
  r.request.goal = r.task.goal;
  r.request.scope = {"src/"};
  r.request.commands = {{"cargo", "test"}};
  r.source = project;
  r.base = "abc";
  return r;
}

class DeliveryStore : public ::testing::Test {
 protected:
  // Opens a new connection on each call, so the helpers see what reached the file and not the
  // state of a handle shared with the functions under test.
  sqlite::Db db() {
    auto opened = d::open_app_delivery_store();
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    return std::move(*opened);
  }

  // Inserts as the admission does; false when the key existed.
  bool insert(const d::Record& r, const std::string& key) {
    // The insert and changes() must use one connection, because SQLite counts changed rows per
    // connection. An existing key is no error: run() still succeeds, and the count is 0 instead of
    // 1.
    sqlite::Db conn = db();
    auto stmt = conn.prepare(d::kInsertTaskIfNewSql);
    EXPECT_TRUE(stmt.ok());
    stmt->bind(1, r.task.id).bind(2, r.task.projectPath).bind(3, key).bind(4, d::serialize_delivery_record(r).value());
    EXPECT_TRUE(stmt->run().ok());
    return conn.changes() == 1;
  }

  // Keeps the order the store returns; nullopt lists all projects. A failed listing is recorded as
  // a test failure and then yields an empty vector.
  std::vector<std::string> ids(const std::optional<std::string>& project) {
    auto listed = d::list_delivery_tasks(project);
    EXPECT_TRUE(listed.ok()) << (listed.ok() ? "" : listed.error());
    std::vector<std::string> out;
    if (listed.ok()) {
      for (const d::Record& r : *listed) out.push_back(r.task.id);
    }
    return out;
  }

  // Reads the raw document with its own SQL, past the store's loading and parsing. An absent row
  // gives an empty string, which LoadAndWrite relies on.
  std::string stored(const std::string& id) {
    sqlite::Db conn = db();
    auto stmt = conn.prepare("SELECT data FROM tasks WHERE id=?1");
    stmt->bind(1, id);
    auto step = stmt->step();
    return step.ok() && *step == sqlite::Step::Row ? stmt->column_text(0) : "";
  }

  TempHome home;
};

TEST_F(DeliveryStore, AFreshDataFolderGetsTheFileTablesAndViewOnTheFirstOperation) {
  const auto folder = quelt_lib::core::app_data_dir();
  // Has to come before any helper call, since the first open creates the folder and the file.
  ASSERT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(ids(std::nullopt).empty());
  ASSERT_TRUE(std::filesystem::exists(folder / "delivery.sqlite"));

  // The filter drops SQLite's own objects, such as the automatic indexes behind unique keys.
  // Sorting is by name and not by type, so the view stands before the tables.
  auto schema = [&] {
    sqlite::Db conn = db();
    auto stmt = conn.prepare("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
    std::vector<std::string> out;
    while (*stmt->step() == sqlite::Step::Row) out.push_back(stmt->column_text(0));
    return out;
  };
  const std::vector<std::string> expected = {"view current_delivery_nodes", "table delivery_groups",
                                             "table delivery_nodes", "table revision_dispatch", "table tasks"};
  EXPECT_EQ(schema(), expected);
  ASSERT_TRUE(insert(record("a", "/p"), "k"));
  EXPECT_EQ(schema(), expected);  // a later open changes nothing
  EXPECT_EQ(ids(std::nullopt), std::vector<std::string>{"a"});

  // busy_timeout belongs to a connection and is not kept in the file, so it has to be read on one
  // that the store opened.
  sqlite::Db conn = db();
  auto timeout = conn.prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(timeout.ok() && *timeout->step() == sqlite::Step::Row);
  EXPECT_EQ(timeout->column_int(0), d::kDeliveryBusyTimeoutMs);
}

TEST_F(DeliveryStore, ListingIsNewestFirstWithoutGroupAttempts) {
  ASSERT_TRUE(insert(record("a1", "/a"), d::confirmed_request_key("/a", "/a", "abc", record("a1", "/a").request)));
  ASSERT_TRUE(insert(record("b1", "/b"), "scheduler:b1"));
  // None of these records has a group_id: the request key alone marks a group attempt. The
  // scheduler and revision prefixes leave a task in the listing.
  ASSERT_TRUE(insert(record("a2", "/a"), "group:g:0:1"));
  ASSERT_TRUE(insert(record("a3", "/a"), "revision:card-1"));
  ASSERT_TRUE(insert(record("b2", "/b"), "GROUP:g:1:1"));  // LIKE ignores ASCII case, as the statement does
  ASSERT_TRUE(insert(record("a4", "/a"), "scheduler:a4"));

  // Insertion order reversed is a4, b2, a3, a2, b1, a1; without the group keys of b2 and a2, these
  // four remain.
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"a4", "a3", "b1", "a1"}));
  EXPECT_EQ(ids("/a"), (std::vector<std::string>{"a4", "a3", "a1"}));
  EXPECT_EQ(ids("/b"), std::vector<std::string>{"b1"});
  EXPECT_TRUE(ids("/a/").empty());  // the column is compared as it is
}

TEST_F(DeliveryStore, RecentTasksAreTheFiveNewest) {
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(insert(record("t" + std::to_string(i), "/p"), "k" + std::to_string(i)));
  // This is the newest row of all. A limit applied before the project filter would pick other, t7,
  // t6, t5 and t4, and leave only four tasks for /p.
  ASSERT_TRUE(insert(record("other", "/q"), "k-other"));
  auto recent = d::recent_delivery_tasks("/p");
  ASSERT_TRUE(recent.ok()) << recent.error();
  std::vector<std::string> got;
  for (const d::Task& t : *recent) got.push_back(t.id);
  EXPECT_EQ(got, (std::vector<std::string>{"t7", "t6", "t5", "t4", "t3"}));
  auto few = d::recent_delivery_tasks("/q");
  ASSERT_TRUE(few.ok());
  EXPECT_EQ(few->size(), 1u);
}

TEST_F(DeliveryStore, ARequestKeyMakesOneTaskAndAnyChangeAnother) {
  d::Record first = record("t1", "/p");
  const std::string key = d::confirmed_request_key("/p", "/p", "abc", first.request);
  ASSERT_TRUE(insert(first, key));
  // The second record has another id and another goal, but the key decides, so no row is added and
  // t1 stays.
  EXPECT_FALSE(insert(record("t2", "/p"), key));
  sqlite::Db conn = db();
  auto found = d::find_delivery_by_request_key(conn, key);
  ASSERT_TRUE(found.ok());
  // The lookup returns the serialized document, which has to be parsed before its id can be read.
  // An unknown key is an error, not an empty result.
  EXPECT_EQ(d::deserialize_delivery_record(*found)->task.id, "t1");
  EXPECT_FALSE(d::find_delivery_by_request_key(conn, "nope").ok());

  d::Record changed = record("t3", "/p");
  changed.request.acceptance = {"一条验收"};
  EXPECT_TRUE(insert(changed, d::confirmed_request_key("/p", "/p", "abc", changed.request)));
  EXPECT_EQ(ids("/p"), (std::vector<std::string>{"t3", "t1"}));
}

TEST_F(DeliveryStore, LoadAndWrite) {
  auto missing = d::load_delivery_task("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::string(d::kCannotReadTask) + d::kNoSuchTask);

  d::Record r = record("t1", "/p");
  ASSERT_TRUE(insert(r, "k"));
  r.task.detail = "新的说明";
  r.implemented = true;
  ASSERT_TRUE(d::write_delivery_record(r).ok());
  auto loaded = d::load_delivery_task("t1");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // Comparing the serialized text checks all stored fields at once, not only the two edited above.
  EXPECT_EQ(d::serialize_delivery_record(*loaded).value(), d::serialize_delivery_record(r).value());

  // No row: success, and nothing stored.
  ASSERT_TRUE(d::write_delivery_record(record("ghost", "/p")).ok());
  EXPECT_EQ(stored("ghost"), "");
  EXPECT_EQ(ids(std::nullopt), std::vector<std::string>{"t1"});
}

TEST_F(DeliveryStore, StageSettersFollowTheReviewKeyRule) {
  enum Kind { Plain, GroupNode, Scheduled };
  enum Setter { SetStage, Finish };
  struct Case {
    const char* name;
    Kind kind;
    Setter setter;
    const char* stage;
    bool newKey;
  };
  // With set_task_stage, ready and completed both bring a new review key; with
  // finish_delivery_task only completed does. Group nodes and scheduled tasks keep the key they
  // had under either setter.
  const Case cases[] = {
      {"ready", Plain, SetStage, d::stage::kReady, true},
      {"completed", Plain, SetStage, d::stage::kCompleted, true},
      {"coding", Plain, SetStage, d::stage::kCoding, false},
      {"paused", Plain, SetStage, d::stage::kPaused, false},
      {"finished completed", Plain, Finish, d::stage::kCompleted, true},
      {"finished ready", Plain, Finish, d::stage::kReady, false},
      {"finished canceled", Plain, Finish, d::stage::kCanceled, false},
      {"group node ready", GroupNode, SetStage, d::stage::kReady, false},
      {"group node finished completed", GroupNode, Finish, d::stage::kCompleted, false},
      {"scheduled completed", Scheduled, SetStage, d::stage::kCompleted, false},
      {"scheduled finished completed", Scheduled, Finish, d::stage::kCompleted, false},
  };
  // The form is "rev-" and a version 4 UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  const std::regex keyForm("rev-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  int n = 0;
  for (const Case& c : cases) {
    // Each case runs without a key and with an old one. The old value tells an untouched key from
    // a cleared one, and since it does not match keyForm, it also proves a replacement.
    for (const std::optional<std::string>& old : {std::optional<std::string>(), std::optional<std::string>("rev-old")}) {
      d::Record r = record("t" + std::to_string(++n), "/p");
      if (c.kind == GroupNode) r.group_id = "g";
      if (c.kind == Scheduled) r.task.scheduled = true;
      r.review_key = old;
      ASSERT_TRUE(insert(r, "k" + std::to_string(n)));
      const auto status = c.setter == SetStage ? d::set_task_stage(r, c.stage, "说明") : d::finish_delivery_task(r, c.stage, "说明");
      ASSERT_TRUE(status.ok()) << c.name;
      auto back = d::load_delivery_task(r.task.id);
      ASSERT_TRUE(back.ok()) << c.name;
      EXPECT_EQ(back->task.stage, c.stage) << c.name;
      EXPECT_EQ(back->task.detail, "说明") << c.name;
      // The setter changes the record passed in as well as the row, so the caller's copy must
      // agree with what is loaded back.
      EXPECT_EQ(back->review_key, r.review_key) << c.name;
      if (c.newKey) {
        ASSERT_TRUE(back->review_key.has_value()) << c.name;
        EXPECT_TRUE(std::regex_match(*back->review_key, keyForm)) << c.name << ": " << *back->review_key;
      } else {
        EXPECT_EQ(back->review_key, old) << c.name;
      }
    }
  }
  EXPECT_NE(d::new_review_key(), d::new_review_key());
}

TEST_F(DeliveryStore, ADamagedDocumentFailsItsProjectsListingAndItsLoad) {
  ASSERT_TRUE(insert(record("good", "/a"), "k1"));
  ASSERT_TRUE(insert(record("other", "/b"), "k2"));
  {
    sqlite::Db conn = db();
    // Written with plain SQL because the serializer would not produce JSON that stops after the
    // first key.
    auto stmt = conn.prepare("INSERT INTO tasks (id, project, request_key, data) VALUES ('bad','/a','k3','{\"task\":')");
    ASSERT_TRUE(stmt->run().ok());
  }
  // One unreadable row fails the whole listing; it is not skipped. Project /b still lists, because
  // the project filter keeps the bad row out of its result.
  auto listed = d::list_delivery_tasks(std::string("/a"));
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error().find("EOF while parsing"), std::string::npos) << listed.error();
  EXPECT_FALSE(d::list_delivery_tasks(std::nullopt).ok());
  EXPECT_FALSE(d::recent_delivery_tasks("/a").ok());
  EXPECT_EQ(ids("/b"), std::vector<std::string>{"other"});
  auto loaded = d::load_delivery_task("bad");
  ASSERT_FALSE(loaded.ok());
  // The kCannotReadTask prefix belongs to a missing row, as LoadAndWrite shows. A row that exists
  // but does not parse reports its error without it.
  EXPECT_FALSE(loaded.error().starts_with(d::kCannotReadTask)) << loaded.error();
  EXPECT_TRUE(d::load_delivery_task("good").ok());
}

}  // namespace
}  // namespace quelt_test
