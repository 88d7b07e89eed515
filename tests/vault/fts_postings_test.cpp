// column_term_hits reads the index's pages by itself; SQLite's own reading of the same index
// (the instance vocabulary) is the reference. Tiny pages make doclists and position lists run over
// many pages, and merges held off leave many segments, deleted rows and reused rowids among them.
#include "vault/fts_postings.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/temp_home.hpp"
#include "vault/vault_search.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::vault {
namespace {

using core::sqlite::Db;

class FtsPostingsTest : public ::testing::Test {
 protected:
  FtsPostingsTest() : vault_(open_vault_db()) {}

  Db& db() { return *vault_->db; }

  void exec(const std::string& sql) { ASSERT_TRUE(db().exec(sql)) << sql << ": " << db().last_error(); }

  void add(const std::string& project, const std::string& role, const std::string& text,
           std::optional<int64_t> rowid = std::nullopt) {
    auto insert = db().prepare(
        "INSERT INTO vault_fts (rowid, project, session_id, ts_ms, role, text) VALUES (?1, ?2, 's1', 0, ?3, ?4)");
    ASSERT_TRUE(insert) << insert.error();
    if (rowid) {
      insert->bind(1, *rowid);
    } else {
      insert->bind_null(1);
    }
    ASSERT_TRUE(insert->bind(2, project).bind(3, role).bind(4, text).run()) << db().last_error();
  }

  // What SQLite itself reads from the index: each row's instances of the term in the text column.
  std::vector<std::pair<int64_t, int32_t>> reference(const std::string& term) {
    std::vector<std::pair<int64_t, int32_t>> out;
    EXPECT_TRUE(db().exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.instances USING fts5vocab(main, vault_fts, instance)"));
    auto stmt = db().prepare(
        "SELECT doc, count(*) FROM temp.instances WHERE term = ?1 AND col = 'text' GROUP BY doc ORDER BY doc");
    EXPECT_TRUE(stmt) << stmt.error();
    if (!stmt) return out;
    stmt->bind(1, term);
    while (true) {
      auto step = stmt->step();
      if (!step || *step != core::sqlite::Step::Row) break;
      out.emplace_back(stmt->column_int(0), static_cast<int32_t>(stmt->column_int(1)));
    }
    return out;
  }

  void expect_walk_reads_as_sqlite(const std::string& when) {
    SCOPED_TRACE(when);
    // Common, rare, only in other columns, before and after every term, absent.
    for (const std::string term : {"abc", "bc ", "zzq", "/p/", "   ", "~~~", "qqq"}) {
      const std::optional<std::vector<TermHits>> walked = column_term_hits(db(), term, 4);
      ASSERT_TRUE(walked.has_value()) << "term \"" << term << "\"";
      std::vector<std::pair<int64_t, int32_t>> got;
      for (const TermHits& h : *walked) got.emplace_back(h.rowid, h.hits);
      EXPECT_EQ(got, reference(term)) << "term \"" << term << "\"";
      // Rows left out by the caller's filter are stepped over, the others counted as before.
      const std::optional<std::vector<TermHits>> odd =
          column_term_hits(db(), term, 4, [](int64_t rowid) { return rowid % 2 == 1; });
      ASSERT_TRUE(odd.has_value());
      std::erase_if(got, [](const auto& hit) { return hit.first % 2 == 0; });
      std::vector<std::pair<int64_t, int32_t>> odd_got;
      for (const TermHits& h : *odd) odd_got.emplace_back(h.rowid, h.hits);
      EXPECT_EQ(odd_got, got) << "term \"" << term << "\", odd rowids";
    }
    for (const char* query : {"abc", "ABC", "zzq", "c a"}) {
      // A project of few rows reads its own runs instead of the pages.
      for (const auto& project : {std::optional<std::string>(), std::optional<std::string>("/p/one"),
                                  std::optional<std::string>("/p/small")}) {
        for (int64_t limit : {1, 80}) {
          EXPECT_EQ(vault_hits_json(search_vault_fts(*vault_, project, query, limit)),
                    vault_hits_json(search_vault_fts_by_statement(*vault_, project, query, limit)))
              << query << " " << project.value_or("(all)") << " " << limit;
        }
      }
    }
  }

  quelt_test::TempHome home_;
  std::shared_ptr<VaultConnection> vault_;
};

TEST_F(FtsPostingsTest, ReadsTheIndexAsSqliteDoes) {
  exec("INSERT INTO vault_fts(vault_fts, rank) VALUES ('pgsz', 64)");
  exec("INSERT INTO vault_fts(vault_fts, rank) VALUES ('automerge', 0)");
  exec("INSERT INTO vault_fts(vault_fts, rank) VALUES ('crisismerge', 60)");
  std::mt19937 rng(11);
  const char* const words[] = {"abc", "ABC", "xabcx", "zzq", "filler", "more filler", "bc a"};
  const auto text = [&](int words_in) {
    std::string out;
    for (int i = 0; i < words_in; ++i) out += std::string(out.empty() ? "" : " ") + words[rng() % std::size(words)];
    return out;
  };
  // One segment per transaction, rows of many lengths; some rows hold the term so often that
  // their position lists alone fill several pages.
  for (int batch = 0; batch < 8; ++batch) {
    exec("BEGIN");
    for (int i = 0; i < 40; ++i) {
      const std::string project = i % 2 ? "/p/one" : "/p/two";
      add(project, i % 5 ? "user" : "abc role", i % 13 == 0 ? std::string(400, 'a') + " abc abc" : text(1 + i % 9));
    }
    add("/p/one", "user", text(300));
    add("/p/small", "user", text(5));
    exec("COMMIT");
  }
  expect_walk_reads_as_sqlite("segments apart");

  // Deleted rows and rowids given again leave entries of one rowid in several segments.
  exec("DELETE FROM vault_fts WHERE rowid % 7 = 0");
  expect_walk_reads_as_sqlite("after deletes");
  exec("BEGIN");
  for (int64_t rowid = 14; rowid < 200; rowid += 14) add("/p/one", "user", "abc " + text(4), rowid);
  exec("COMMIT");
  exec("UPDATE vault_fts SET text = 'no match here' WHERE rowid % 11 = 0");
  exec("BEGIN");
  exec("DELETE FROM vault_fts WHERE rowid = 30");
  add("/p/two", "user", "abc abc abc", 30);
  exec("COMMIT");
  expect_walk_reads_as_sqlite("after rows came back");

  // A merge left half done: its inputs start at later pages.
  exec("INSERT INTO vault_fts(vault_fts, rank) VALUES ('merge', 3)");
  expect_walk_reads_as_sqlite("during a merge");
  exec("INSERT INTO vault_fts(vault_fts) VALUES ('optimize')");
  expect_walk_reads_as_sqlite("one segment");
}

// The table's own settings: many small commits leave merges half done along the way, as passes
// that index a few transcripts at a time do.
TEST_F(FtsPostingsTest, ManySmallCommitsWithTheTableSettings) {
  std::mt19937 rng(5);
  for (int commit = 0; commit < 60; ++commit) {
    exec("BEGIN");
    for (int i = 0; i < 30; ++i) {
      std::string text;
      for (int n = 1 + static_cast<int>(rng() % 40); n > 0; --n) text += rng() % 3 ? "abc xyz " : "filler zzq ";
      add(i % 3 ? "/p/one" : "/p/two", "user", text);
    }
    if (commit % 10 == 9) exec("DELETE FROM vault_fts WHERE rowid % 17 = " + std::to_string(commit % 17));
    exec("COMMIT");
    if (commit % 20 == 19) expect_walk_reads_as_sqlite("after commit " + std::to_string(commit));
  }
}

TEST_F(FtsPostingsTest, AnEmptyIndexHasNoHits) {
  // Nothing written yet: no hits, or nothing to read so that the caller asks SQLite.
  const std::optional<std::vector<TermHits>> walked = column_term_hits(db(), "abc", 4);
  EXPECT_TRUE(!walked || walked->empty());
  add("/p", "user", "abc");
  ASSERT_TRUE(column_term_hits(db(), "abc", 4).has_value());
  EXPECT_EQ(column_term_hits(db(), "abc", 4)->size(), 1u);
}

}  // namespace
}  // namespace quelt_lib::vault
