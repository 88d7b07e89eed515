// search_vault_fts against the one statement that ranks every match: the same hits in the same
// order and under the same limit, over vaults where the matches are many, tied and spread over
// projects and times.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "core/fs.hpp"
#include "support/temp_home.hpp"
#include "vault/vault_search.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::vault {
namespace {

using core::sqlite::Db;

struct Row {
  std::string project;
  std::string session;
  int64_t ts = 0;
  std::string role;
  std::string text;
};

class VaultSearchOrderTest : public ::testing::Test {
 protected:
  VaultSearchOrderTest() : vault_(open_vault_db()) {}

  Db& db() { return *vault_->db; }

  void add(const std::vector<Row>& rows) {
    ASSERT_TRUE(db().exec("BEGIN"));
    auto insert = db().prepare("INSERT INTO vault_fts (project, session_id, ts_ms, role, text) VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(insert) << insert.error();
    for (const Row& r : rows) {
      (void)insert->reset();
      ASSERT_TRUE(insert->bind(1, r.project).bind(2, r.session).bind(3, r.ts).bind(4, r.role).bind(5, r.text).run());
    }
    ASSERT_TRUE(db().exec("COMMIT"));
  }

  void add_session(const std::string& project, const std::string& session, const std::string& title, int64_t mtime) {
    auto insert = db().prepare("INSERT INTO vault_sessions (session_id, project, title, mtime_ms) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(insert) << insert.error();
    ASSERT_TRUE(insert->bind(1, session).bind(2, project).bind(3, title).bind(4, mtime).run());
  }

  // The hits as the reply's JSON, which carries every field in order.
  // (Broken UTF-8 of a fixture shows replaced.)
  static std::string reply(const std::vector<VaultHit>& hits) {
    return vault_hits_json(hits).dump(-1, ' ', false, core::json::ordered_json::error_handler_t::replace);
  }

  static void expect_same_hits(const std::vector<VaultHit>& fast, const std::vector<VaultHit>& reference,
                               const std::string& what) {
    const auto fields = [](const VaultHit& h) {
      return std::tie(h.projectPath, h.sessionId, h.title, h.role, h.tsMs, h.snippet, h.mtime, h.resumable);
    };
    const bool same = std::equal(fast.begin(), fast.end(), reference.begin(), reference.end(),
                                 [&](const VaultHit& a, const VaultHit& b) { return fields(a) == fields(b); });
    EXPECT_TRUE(same) << what << "\n" << reply(fast) << "\n" << reply(reference);
  }

  void expect_same(VaultConnection& vault, const std::optional<std::string>& project, const std::string& query,
                   int64_t limit) {
    const std::vector<VaultHit> fast = search_vault_fts(vault, project, query, limit);
    const std::vector<VaultHit> reference = search_vault_fts_by_statement(vault, project, query, limit);
    expect_same_hits(fast, reference,
                     "query \"" + query + "\", limit " + std::to_string(limit) + ", project " +
                         project.value_or("(all)"));
    if (limit > 0) {
      EXPECT_LE(fast.size(), static_cast<size_t>(limit));
    }
  }

  quelt_test::TempHome home_;
  std::shared_ptr<VaultConnection> vault_;
};

// Rows from a few words, repeated and of many lengths, so that scores and times tie often.
std::vector<Row> mixed_rows(size_t count, uint32_t seed) {
  const char* const projects[] = {"/p/one", "/p/two", "/p/three"};
  const char* const words[] = {"alpha", "Alpha", "beta", "build", "rebuild", "编译", "失败", "zq", "x", "y z"};
  const char* const roles[] = {"user", "assistant", "tool", "output"};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> project(0, std::size(projects) - 1);
  std::uniform_int_distribution<size_t> word(0, std::size(words) - 1);
  std::uniform_int_distribution<size_t> role(0, std::size(roles) - 1);
  std::uniform_int_distribution<int> length(1, 12);
  std::uniform_int_distribution<int64_t> time(0, 6);
  std::vector<Row> rows;
  for (size_t i = 0; i < count; ++i) {
    Row r;
    r.project = projects[project(rng)];
    r.session = "s" + std::to_string(rng() % 5);
    r.ts = time(rng) * 1000;  // 0 for a line without a time
    r.role = roles[role(rng)];
    for (int n = length(rng); n > 0; --n) r.text += std::string(r.text.empty() ? "" : " ") + words[word(rng)];
    rows.push_back(std::move(r));
  }
  return rows;
}

TEST_F(VaultSearchOrderTest, SameHitsAsTheStatementOverManyTiedMatches) {
  add(mixed_rows(900, 7));
  add_session("/p/one", "s1", "One", 11);
  add_session("/p/two", "s2", "Two", 22);
  add_session("/p/three", "s0", "Three", 33);  // the other sessions have no row: unknown titles
  const std::optional<std::string> projects[] = {std::nullopt, "/p/one", "/p/three", "/p/none"};
  const char* const queries[] = {
      "alpha",    // most rows, often several times: BM25 ties and near ties
      "build",    // also inside "rebuild"
      "ALPHA be",  // a phrase across words
      "编译失败",  // CJK phrase
      "zq y",     // rarer
      "编译",      // two characters: newest first
      "zq",       // two characters, ASCII case ignored
      "y",        // one character
      "nowhere",  // no match at all
  };
  // 1 and 3 leave many more matches than rows chosen; 80 is the UI's limit; 5000 is more than
  // every query matches.
  for (int64_t limit : {1, 3, 80, 5000}) {
    for (const auto& project : projects) {
      for (const char* query : queries) expect_same(*vault_, project, query, limit);
    }
  }
  EXPECT_EQ(search_vault_fts(*vault_, std::nullopt, "alpha", 80).size(), 80u);
  EXPECT_EQ(search_vault_fts(*vault_, std::nullopt, "编译", 80).size(), 80u);
}

// A row with the phrase twice and one with it once, whose BM25 scores are equal on paper (the
// lengths are chosen against the average): the order between them is SQLite's own arithmetic.
TEST_F(VaultSearchOrderTest, ScoresTiedOnPaperKeepTheStatementOrder) {
  const auto row = [](const std::string& text) { return Row{"/p", "s1", 0, "tool", text}; };
  // Token counts (trigrams, the role's two included): 10, 40, 95 and 95, so the average is 60.
  add({row("xyz" + std::string(7, '.')), row("xyz" + std::string(34, '.') + "xyz"), row(std::string(95, '.')),
       row(std::string(95, '-'))});
  for (int64_t limit : {1, 2}) expect_same(*vault_, std::nullopt, "xyz", limit);
  ASSERT_EQ(search_vault_fts(*vault_, std::nullopt, "xyz", 2).size(), 2u);
}

// More rows than the newest-first walk takes before it scans the rest. The rare matches and the
// "old" lines are among the oldest rows, so that some come before where the walk stops and some
// after, and many rows share each time, so that it stops inside a run of equal times.
TEST_F(VaultSearchOrderTest, ShortQueriesPastTheNewestWalk) {
  std::vector<Row> rows;
  std::mt19937 rng(3);
  for (int i = 0; i < 18000; ++i) {
    const int64_t ts = int64_t{1000} * static_cast<int>(rng() % 12);
    Row r{i % 3 ? "/p/one" : "/p/two", "s" + std::to_string(i % 7), ts, "user", ts <= 1000 ? "old line" : "filler line"};
    if (ts <= 1000 && rng() % 25 == 0) r.text = "a rare qv";
    if (ts <= 1000 && rng() % 60 == 0) r.text = "QV upper";
    rows.push_back(std::move(r));
  }
  add(rows);
  struct Case {
    const char* query;
    std::vector<int64_t> limits;
  };
  const Case cases[] = {
      {"qv", {1, 80, 1000}},
      {"ol", {80, 5000}},  // 5000 is more than all: every match after where the walk stopped counts
      {"fi", {1, 80}},     // the walk fills the limit at once
      {"filler", {1, 80}},  // a phrase that nearly every row matches, nearly all tied
  };
  for (const Case& c : cases) {
    for (int64_t limit : c.limits) {
      for (const auto& project : {std::optional<std::string>(), std::optional<std::string>("/p/two")}) {
        expect_same(*vault_, project, c.query, limit);
      }
    }
  }
  EXPECT_EQ(search_vault_fts(*vault_, std::nullopt, "qv", 80).size(), 80u);
}

// A large vault is read in rowid ranges on several connections at once; lowered limits make these
// small vaults split the same way, into parts that end inside runs of tied rows.
TEST_F(VaultSearchOrderTest, ReadingInPartsKeepsTheStatementOrder) {
  vault_->searchParts = {7, std::chrono::microseconds(0)};
  std::vector<Row> mixed = mixed_rows(1500, 5);
  for (size_t i = 0; i < mixed.size(); i += 9) mixed[i].text += " a rare qv";
  // Among them newer rows than all of those, more than the newest-first walk takes: short queries
  // read on past it, in parts.
  std::vector<Row> rows;
  for (size_t i = 0; i < mixed.size(); ++i) {
    rows.push_back(mixed[i]);
    for (int k = 0; k < 11; ++k) rows.push_back({"/p/two", "s9", 9000, "user", "filler"});
  }
  add(rows);
  add_session("/p/one", "s1", "One", 11);
  const char* const queries[] = {"alpha", "ALPHA be", "zq y", "编译", "zq", "qv", "y", "nowhere"};
  for (const char* query : queries) {
    for (int64_t limit : {int64_t{1}, int64_t{80}, int64_t{1000}}) {
      for (const auto& project : {std::optional<std::string>(), std::optional<std::string>("/p/two")}) {
        expect_same(*vault_, project, query, limit);
      }
    }
  }
}

// Searches keep each row's size and project in memory between them; rows deleted, rowids given
// again to new rows of other sizes and projects, and rows added must all show in the next answer.
TEST_F(VaultSearchOrderTest, KeptRowFactsFollowTheRows) {
  add(mixed_rows(600, 21));
  const auto expect_all_same = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const char* query : {"alpha", "build", "ALPHA be"}) {
      for (const auto& project : {std::optional<std::string>(), std::optional<std::string>("/p/one")}) {
        expect_same(*vault_, project, query, 80);
      }
    }
  };
  expect_all_same("first");
  ASSERT_TRUE(db().exec("DELETE FROM vault_fts WHERE rowid > (SELECT max(rowid) - 50 FROM vault_fts)"));
  std::vector<Row> again = mixed_rows(50, 99);
  for (Row& r : again) r.project = "/p/one";
  add(again);
  expect_all_same("after the newest rows were replaced");
  ASSERT_TRUE(db().exec("DELETE FROM vault_fts WHERE rowid = 10"));
  expect_all_same("after a row was deleted");
  add(mixed_rows(120, 5));
  expect_all_same("after rows were added");
  // Read again without the index that gives the rows' projects.
  ASSERT_TRUE(db().exec("DROP INDEX vault_rows_by_time; DROP INDEX vault_rows_by_project_time; "
                        "DELETE FROM vault_fts WHERE rowid = 20"));
  expect_all_same("without the order indexes");
}

// Rare short queries are answered from the trigram index and the rows' last characters: matches
// at the very end of a text, whole texts of one or two characters, text after a NUL, case that
// LIKE ignores (ASCII) and case it keeps (other letters), broken UTF-8, and rows added, deleted
// and given reused rowids between searches.
TEST_F(VaultSearchOrderTest, RareShortQueriesFromTheIndex) {
  vault_->searchParts.tailsInSearch = true;
  const std::string edge_texts[] = {
      "ends with qv", "qv", "QV", "q", "xQv", "qv in front", "a qv b",
      std::string("aqv\0zz", 6),   // before the NUL: matches
      std::string("zz\0qv", 5),    // after it: LIKE stops there
      "Éq ends", "éq", "ends éq", "bad \xff" "qv", "qv\xc3", "很少", "少",
  };
  std::vector<Row> rows;
  std::mt19937 rng(17);
  for (int i = 0; i < 6000; ++i) {
    rows.push_back({i % 2 ? "/p/one" : "/p/two", "s" + std::to_string(i % 5), int64_t{1000} * static_cast<int64_t>(rng() % 9), "user",
                    "filler line"});
    if (i % 97 == 0) rows.back().text = edge_texts[(i / 97) % std::size(edge_texts)];
  }
  add(rows);
  const char* const queries[] = {"qv", "QV", "q", "v", "éq", "Éq", "少", "很少", "\xc3", "zz"};
  const auto expect_all_same = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const char* query : queries) {
      for (int64_t limit : {int64_t{1}, int64_t{80}, int64_t{1000}}) {
        for (const auto& project : {std::optional<std::string>(), std::optional<std::string>("/p/two")}) {
          expect_same(*vault_, project, query, limit);
        }
      }
    }
  };
  expect_all_same("first");
  EXPECT_FALSE(search_vault_fts(*vault_, std::nullopt, "qv", 80).empty());
  add({{"/p/two", "s1", 50000, "user", "newest qv"}, {"/p/one", "s1", 50000, "user", "Q"}});
  expect_all_same("after rows were added");
  ASSERT_TRUE(db().exec("DELETE FROM vault_fts WHERE rowid > (SELECT max(rowid) - 3 FROM vault_fts)"));
  add({{"/p/two", "s2", 40000, "user", "filler qv"}, {"/p/two", "s2", 40000, "user", "v"},
       {"/p/one", "s2", 40000, "user", "again qv"}});
  expect_all_same("after the newest rows were replaced");
  ASSERT_TRUE(db().exec("DELETE FROM vault_fts WHERE rowid = 97"));
  expect_all_same("after a row was deleted");
  // As the app runs: the tails are read beside the searches, which scan until they are there,
  // and the vault may close while they are read.
  vault_->searchParts.tailsInSearch = false;
  ASSERT_TRUE(db().exec("DELETE FROM vault_fts WHERE rowid = 194"));
  for (int round = 0; round < 3; ++round) expect_all_same("tails read beside, round " + std::to_string(round));
  ASSERT_TRUE(db().exec("DELETE FROM vault_fts WHERE rowid = 291"));
  expect_same(*vault_, std::nullopt, "qv", 80);
}

// A file without the order indexes, as the code before them wrote it: opened read-only it is
// searched all the same; reopened it keeps its rows, and the indexes are added in place.
TEST_F(VaultSearchOrderTest, FilesWithoutTheOrderIndexes) {
  add(mixed_rows(300, 11));
  const auto stats = vault_stats(*vault_);
  ASSERT_TRUE(db().exec("DROP INDEX vault_rows_by_time; DROP INDEX vault_rows_by_project_time"));
  const std::filesystem::path path = core::app_data_dir() / "vault.db";

  {
    core::sqlite::Db::Options read_only;
    read_only.read_only = true;
    auto opened = Db::open(path, read_only);
    ASSERT_TRUE(opened) << opened.error();
    VaultConnection other;
    other.db.emplace(std::move(opened.value()));
    for (const char* query : {"alpha", "编译", "build"}) {
      for (int64_t limit : {1, 80}) {
        for (const auto& project : {std::optional<std::string>(), std::optional<std::string>("/p/two")}) {
          const std::vector<VaultHit> fast = search_vault_fts(other, project, query, limit);
          expect_same_hits(fast, search_vault_fts_by_statement(*vault_, project, query, limit), query);
          EXPECT_FALSE(fast.empty()) << query;
        }
      }
    }
  }

  vault_.reset();
  vault_ = open_vault_db();
  ASSERT_TRUE(vault_->db);
  EXPECT_EQ(vault_stats(*vault_), stats);
  const auto order_indexes = [&] {
    auto stmt = db().prepare(
        "SELECT count(*) FROM sqlite_master WHERE type = 'index' "
        "AND name IN ('vault_rows_by_time', 'vault_rows_by_project_time')");
    EXPECT_TRUE(stmt);
    if (!stmt || !stmt->step()) return int64_t{-1};
    return stmt->column_int(0);
  };
  EXPECT_EQ(order_indexes(), 0);  // a vault with rows gets them from the indexing thread
  expect_same(*vault_, std::nullopt, "编译", 80);
  add_order_indexes(db());
  EXPECT_EQ(order_indexes(), 2);
  EXPECT_EQ(vault_stats(*vault_), stats);
  expect_same(*vault_, std::nullopt, "编译", 80);
  expect_same(*vault_, std::string("/p/two"), "编译", 80);
}

}  // namespace
}  // namespace quelt_lib::vault
