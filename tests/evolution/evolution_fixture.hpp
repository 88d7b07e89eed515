// A registered project on a temporary HOME, with helpers to write its files, seed review episodes
// and read back the evolution store.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "evolution/asset_store.hpp"
#include "evolution/review_store.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {

namespace evo_fs = std::filesystem;

// Success collapses to "ok" and failure keeps its message behind a prefix, so one string
// comparison checks both the outcome and the exact error text.
inline std::string answer_of(const quelt_lib::core::Status& s) { return s ? "ok" : "error: " + s.error(); }
// The same form for results that carry a value. The value is dropped, so a caller that needs it
// has to read the result itself.
template <class T>
std::string answer_of(const quelt_lib::core::Result<T>& r) {
  return r ? "ok" : "error: " + r.error();
}

// Each test gets two registered projects under one temporary root. The keys are derived through
// the same state that the tests hand to the evolution calls, so rows read back by key are the rows
// those calls wrote.
class EvolutionProjectTest : public ::testing::Test {
 public:
  // The path members are already set when this body runs. Both projects must be in the config
  // before it is moved into the state, because the key helpers and the tests dereference that
  // state without a check.
  EvolutionProjectTest() {
    evo_fs::create_directories(project);
    evo_fs::create_directories(elsewhere);
    quelt_lib::Config config = quelt_lib::default_config();
    config.projects.push_back({project.string(), "proj", std::nullopt, false});
    config.projects.push_back({elsewhere.string(), "other", std::nullopt, false});
    state.emplace(std::move(config));
  }

  std::string key() { return quelt_lib::evolution::review_project_key(*state, project.string()).value(); }
  std::string other_key() { return quelt_lib::evolution::review_project_key(*state, elsewhere.string()).value(); }

  // Replaces the whole file, so writing "" empties it and does not remove it. Binary mode keeps
  // line feeds and invalid UTF-8 bytes as given, and the temporary stream closes before the method
  // returns.
  void write(const std::string& rel, const std::string& content) {
    const evo_fs::path path = project / rel;
    evo_fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // A missing file reads as "", the same as an empty one.
  std::string read(const std::string& rel) {
    std::ifstream in(project / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  quelt_lib::core::sqlite::Db store() { return quelt_lib::evolution::open_evolution_store().value(); }

  // (source, note, parent index or -1) of every version of `rel`, oldest first.
  struct Row {
    std::string source;
    std::string note;
    // An index is used in place of the id, so a test can state the expected chain without knowing
    // the generated version ids.
    int parent;
    std::string content;
    bool operator==(const Row&) const = default;
    // GoogleTest finds this by argument-dependent lookup and prints a readable row when a
    // comparison fails.
    friend void PrintTo(const Row& r, std::ostream* os) {
      *os << "{" << r.source << ", " << r.note << ", " << r.parent << ", " << r.content << "}";
    }
  };
  std::vector<Row> history(const std::string& rel) {
    auto db = store();
    // Versions with the same created_at fall back to insert order, which keeps the indices stable
    // when a test writes several in quick succession.
    auto stmt = db.prepare(
        "SELECT version_id, parent_version, source, note, content FROM asset_versions WHERE rel_path = ?1 "
        "AND project_key = ?2 ORDER BY created_at, rowid");
    stmt->bind(1, rel).bind(2, key());
    std::vector<std::string> ids;
    std::vector<Row> rows;
    while (*stmt->step() == quelt_lib::core::sqlite::Step::Row) {
      // The parent is looked up among earlier rows only. A chain v0, v1 on v0, v2 on v1 gives -1,
      // 0, 1.
      int parent = -1;
      if (auto p = stmt->column_text_opt(1)) {
        for (size_t i = 0; i < ids.size(); ++i) {
          if (ids[i] == *p) parent = static_cast<int>(i);
        }
        if (parent < 0) parent = -2;  // names a version that is not in the chain
      }
      ids.push_back(stmt->column_text(0));
      rows.push_back({stmt->column_text(2), stmt->column_text(3), parent, stmt->column_text(4)});
    }
    return rows;
  }

  // One episode through the store's writer; verdict, reason, stage and time set afterwards for
  // outcomes that no writer produces.
  void add_episode(const std::string& id, const std::string& stage, std::optional<std::string> verdict = std::nullopt,
                   std::optional<std::string> reason = std::nullopt, std::string feedback = "",
                   std::optional<int64_t> createdAt = std::nullopt) {
    auto db = quelt_lib::evolution::open_review_store();
    ASSERT_TRUE(db.ok()) << db.error();
    quelt_lib::evolution::ReviewCard card;
    card.id = id;
    card.title = "t";
    card.summary = "s";
    // The row has to exist first, since the statement below only updates. An ASSERT here leaves
    // this helper, not the calling test.
    ASSERT_EQ(answer_of(quelt_lib::evolution::record_review_episode(*db, key(), card,
                                                                      quelt_lib::evolution::DeliveryOrigin{"task-" + id, "ready"})),
              "ok");
    // A missing time keeps the one the writer set; a missing verdict or reason is stored as NULL.
    auto update = db->prepare(
        "UPDATE episodes SET stage = ?3, human_verdict = ?4, reason = ?5, feedback = ?6, "
        "created_at = COALESCE(?7, created_at) WHERE project_key = ?1 AND id = ?2");
    update->bind(1, key()).bind(2, id).bind(3, stage);
    if (verdict) update->bind(4, *verdict);
    else update->bind_null(4);
    if (reason) update->bind(5, *reason);
    else update->bind_null(5);
    update->bind(6, feedback);
    if (createdAt) update->bind(7, *createdAt);
    else update->bind_null(7);
    ASSERT_TRUE(update->run().ok());
  }

  // Declared first because the paths below are built from its root, and destroyed last, after the
  // state.
  TempHome home;
  // Only the root is made canonical, since it exists already while "proj" is created later, in the
  // constructor.
  evo_fs::path project = evo_fs::canonical(home.root()) / "proj";
  evo_fs::path elsewhere = evo_fs::canonical(home.root()) / "other";
  std::optional<quelt_lib::AppState> state;
};

}  // namespace quelt_test
